/*
 * Compares a strict and a lenient JSON parser with each other and with nlohmann's own parse. On
 * valid text without repeated keys both must give the same document. Repeated keys are refused by
 * the strict one alone, and invalid text makes both return an empty optional instead of throwing.
 */
#include "platform/strict_json.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace sj = korvane::platform::json;

namespace {

TEST(StrictJson, ParsesDocumentsLikeTheDomParser) {
  // The value of "i" is 2^64 - 1, which fits an unsigned 64-bit integer but not a signed one.
  for (const char* text : {
           R"({"a":1,"b":[1,2,{"c":null}],"d":{"e":"f","g":true},"h":-1.5,"i":18446744073709551615})",
           R"([{"a":1},{"a":2},[[{"a":3}]]])",
           R"(  "text"  )",
           "42",
           "null",
           "{}",
           "[]",
           R"({"a":{},"b":{"a":{}},"c":[{},{}]})",
       }) {
    SCOPED_TRACE(text);
    auto strict = sj::parse_strict(text);
    ASSERT_TRUE(strict.has_value());
    EXPECT_EQ(*strict, nlohmann::json::parse(text));
    EXPECT_EQ(sj::parse_lenient(text), nlohmann::json::parse(text));
  }
}

TEST(StrictJson, RejectsDuplicateKeysAtAnyDepth) {
  for (const char* text : {
           R"({"a":1,"a":2})",
           R"({"a":1,"b":2,"a":1})",
           R"({"x":{"a":1,"a":2}})",
           R"([1,{"a":[{"b":0,"b":0}]}])",
           R"({"a":{"b":1},"a":{"c":2}})",
           R"({"a":1,"\u0061":2})",  // the same key once decoded
       }) {
    SCOPED_TRACE(text);
    std::string error;
    EXPECT_EQ(sj::parse_strict(text, &error), std::nullopt);
    // The message is checked so that a refusal for some other reason does not pass; the lenient
    // parse below shows that the text is otherwise valid.
    EXPECT_NE(error.find("duplicate key"), std::string::npos) << error;
    EXPECT_TRUE(sj::parse_lenient(text).has_value());
  }
  // The same key in sibling or nested objects is not a duplicate.
  EXPECT_TRUE(sj::parse_strict(R"({"a":{"a":{"a":1}},"b":[{"a":1},{"a":2}]})").has_value());
}

TEST(StrictJson, LenientKeepsTheLastDuplicate) {
  auto doc = sj::parse_lenient(R"({"a":1,"x":{"b":1,"b":2},"a":3})");
  ASSERT_TRUE(doc.has_value());
  EXPECT_EQ((*doc)["a"], 3);
  EXPECT_EQ((*doc)["x"]["b"], 2);
}

TEST(StrictJson, BothRejectInvalidTextWithoutThrowing) {
  for (const char* text : {
           "",
           "   ",
           "{",
           R"({"a":1} x)",
           R"({"a":1}{})",
           "[1,2,]",
           "{'a':1}",
           "nul",
           "1e999",
           "\"\xff\"",
           "[1] // comment",
       }) {
    SCOPED_TRACE(text);
    std::string error;
    // The cases include a number too large for a double and a string holding a byte that is not
    // valid UTF-8.
    EXPECT_NO_THROW({
      EXPECT_EQ(sj::parse_strict(text, &error), std::nullopt);
      EXPECT_EQ(sj::parse_lenient(text), std::nullopt);
    });
    EXPECT_FALSE(error.empty());
  }
}

}  // namespace
