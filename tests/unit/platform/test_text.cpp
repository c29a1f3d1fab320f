// The shared text helpers.
#include "platform/text.hpp"

#include <gtest/gtest.h>

namespace {

TEST(Text, TrimTakesAsciiWhiteSpaceFromBothEndsOnly) {
  struct Case {
    std::string_view in, out;
  };
  const Case cases[] = {
      {"", ""},
      {" \t\n\r\f\v", ""},
      {"6.1.0-rpi7\n", "6.1.0-rpi7"},
      {"\v\f a b \r\n", "a b"},
      {"x", "x"},
      {"\xc2\xa0x\xc2\xa0", "\xc2\xa0x\xc2\xa0"},  // no-break space is not ASCII white space
  };
  for (const auto& c : cases) EXPECT_EQ(korvane::platform::trim(c.in), c.out) << c.in;
}

}  // namespace
