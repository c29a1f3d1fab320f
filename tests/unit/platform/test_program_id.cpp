/*
 * Pins down which strings pass as a program id, with one table that must be accepted and one that
 * must be refused. Length is tested at its edge, 128 characters against 129, and `log_positions`
 * is refused only in that exact spelling, since a suffix, a capital or a missing letter makes it
 * acceptable.
 */
#include "platform/program_id.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using korvane::platform::is_valid_program_id;

namespace {

TEST(ProgramId, AcceptsContainerNames) {
  for (const std::string& id : std::vector<std::string>{
           "42",
           "a",
           "Z",
           "my-program_1.v2",
           "a.b",
           "a-",
           "a_",
           "a.",
           "0-._x",
           "log_positions2",
           "Log_positions",
           "log_position",
           std::string(128, 'x'),
       }) {
    EXPECT_TRUE(is_valid_program_id(id)) << id;
  }
}

TEST(ProgramId, RejectsUnsafeNames) {
  // Strings with a NUL give their length, because the constructor from a plain literal would stop
  // there and leave a valid `a`.
  for (const std::string& id : std::vector<std::string>{
           std::string(""),
           std::string(129, 'x'),
           std::string("."),
           std::string(".."),
           std::string("a..b"),
           std::string("a.."),
           std::string("-a"),  // must start with a letter or digit
           std::string("_a"),
           std::string(".hidden"),
           std::string("a/b"),
           std::string("../etc"),
           std::string("a\\b"),
           std::string("a b"),
           std::string("a:b"),
           std::string("a%2Fb"),
           std::string("a\nb"),
           std::string("a\0b", 3),
           std::string("a\0", 2),
           std::string("\xc3\xa9t\xc3\xa9"),
           std::string("log_positions"),
       }) {
    EXPECT_FALSE(is_valid_program_id(id)) << id;
  }
}

}  // namespace
