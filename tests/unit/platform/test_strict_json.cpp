#include "platform/strict_json.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <map>

namespace sj = korvane::platform::json;

namespace {

TEST(StrictJson, ParsesDocumentsLikeTheDomParser) {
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
    ASSERT_TRUE(strict.ok());
    EXPECT_EQ(*strict, nlohmann::json::parse(text));
    EXPECT_EQ(*sj::parse_lenient(text), nlohmann::json::parse(text));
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
    auto strict = sj::parse_strict(text);
    ASSERT_FALSE(strict.ok());
    EXPECT_NE(strict.error().text.find("duplicate key"), std::string::npos) << strict.error().text;
    EXPECT_TRUE(sj::parse_lenient(text).ok());
  }
  // The same key in sibling or nested objects is not a duplicate.
  EXPECT_TRUE(sj::parse_strict(R"({"a":{"a":{"a":1}},"b":[{"a":1},{"a":2}]})").ok());
}

TEST(StrictJson, LenientKeepsTheLastDuplicate) {
  auto doc = sj::parse_lenient(R"({"a":1,"x":{"b":1,"b":2},"a":3})");
  ASSERT_TRUE(doc.ok());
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
    EXPECT_NO_THROW({
      auto strict = sj::parse_strict(text);
      ASSERT_FALSE(strict.ok());
      EXPECT_FALSE(strict.error().text.empty());
      EXPECT_FALSE(sj::parse_lenient(text).ok());
    });
  }
}

// JSON allows a NUL byte nowhere: not as white space, not raw inside a
// string. The library's lexer takes one for the end of the text, so without a
// check of our own whatever follows it (a second document, the rest of a
// number, a repeated key) would go unseen.
TEST(StrictJson, EveryReaderRefusesANulByteWherever) {
  using namespace std::string_literals;
  auto readers = [](const std::string& text) {
    return std::vector<std::pair<const char*, bool>>{
        {"strict", sj::parse_strict(text).ok()},
        {"lenient", sj::parse_lenient(text).ok()},
        {"refusing id", sj::parse_refusing_duplicates(text, {"id"}).ok()},
        {"large string k", sj::parse_with_large_string(text, "k", {"k"}).ok()},
    };
  };
  const std::string cases[] = {
      "{\"id\":\"a\"}\0{\"id\":\"b\"} trailing garbage"s,
      "{\"id\":\"a\"}\0"s,
      "12\0" "34"s,  // a number cut short
      "{\"id\":\"a\"}\0,\"id\":\"b\"}"s,
      "\"a\0b\""s,  // raw inside a string
      "\0{}"s,
      "{\"k\":\""s + std::string(5000, 'A') + "\"}\0{}"s,
  };
  for (const auto& text : cases) {
    for (const auto& [reader, ok] : readers(text)) EXPECT_FALSE(ok) << reader << ": " << text.substr(0, 24);
  }
  // A NUL put in at any point of a valid document, or in place of any of its
  // bytes, is refused (inside the long string member, at every 97th point).
  const std::string documents[] = {
      R"({"id":"a","n":-12.5e3,"l":[true,false,null],"o":{}})",
      R"( [ 1 , "x" ] )",
      R"({"k":")" + std::string(4100, 'B') + R"(","id":7})",
  };
  for (const auto& doc : documents) {
    for (const auto& [reader, ok] : readers(doc)) ASSERT_TRUE(ok) << reader << ": " << doc.substr(0, 24);
    for (std::size_t i = 0; i <= doc.size(); ++i) {
      if (i > 64 && i + 64 < doc.size() && i % 97 != 0) continue;
      std::string inserted = doc.substr(0, i) + '\0' + doc.substr(i);
      for (const auto& [reader, ok] : readers(inserted)) EXPECT_FALSE(ok) << reader << ", NUL put in at " << i;
      if (i == doc.size()) break;
      std::string replaced = doc;
      replaced[i] = '\0';
      for (const auto& [reader, ok] : readers(replaced)) EXPECT_FALSE(ok) << reader << ", NUL in place of " << i;
    }
  }
  auto refused = sj::parse_strict("{\"id\":\"a\"}\n\0{}"s);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, korvane::platform::Error::Kind::Parse);
  EXPECT_NE(refused.error().text.find("line 2, column 1"), std::string::npos) << refused.error().text;
}

// A copy or comparison of a document recurses once per level: a deep one from
// a peer must be refused before it becomes a value.
TEST(StrictJson, EveryReaderRefusesNestingBeyondTheLimit) {
  auto nested = [](std::size_t depth, char open, char close) {
    return std::string(depth, open) + std::string(depth, close);
  };
  auto command = [](std::size_t depth) {
    return R"({"type":"request:none","data":)" + std::string(depth, '[') + std::string(depth, ']') + "}";
  };
  struct Case {
    std::string text;
    bool accepted;
  };
  const Case cases[] = {
      {nested(sj::MAX_DEPTH, '[', ']'), true},
      {nested(sj::MAX_DEPTH + 1, '[', ']'), false},
      {command(sj::MAX_DEPTH - 1), true},
      {command(sj::MAX_DEPTH), false},
      {command(1000), false},
      {command(100000), false},
      {std::string(100000, '['), false},  // unterminated as well
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text.substr(0, 80) + " (" + std::to_string(c.text.size()) + " bytes)");
    auto strict = sj::parse_strict(c.text);
    auto lenient = sj::parse_lenient(c.text);
    EXPECT_EQ(strict.ok(), c.accepted);
    EXPECT_EQ(lenient.ok(), c.accepted);
    EXPECT_EQ(sj::parse_refusing_duplicates(c.text, {"type"}).ok(), c.accepted);
    if (!c.accepted && c.text.back() != '[') {
      EXPECT_EQ(strict.error().text, "nesting deeper than 64 levels");
      EXPECT_EQ(lenient.error().text, "nesting deeper than 64 levels");
    }
  }
  std::string deep_object;
  for (int i = 0; i < 100000; ++i) deep_object += R"({"a":)";
  EXPECT_FALSE(sj::parse_lenient(deep_object + "1" + std::string(100000, '}')).ok());
}

TEST(StrictJson, MemberReadersNameTheMemberInTheirErrors) {
  const auto doc = *sj::parse_strict(R"({"s":"text","n":null,"i":7,"b":true,"o":{"k":1},"a":[1]})");
  EXPECT_EQ(*sj::take_string(doc, "s"), "text");
  EXPECT_EQ(sj::take_string(doc, "x").error().text, "missing field `x`");
  EXPECT_EQ(sj::take_string(doc, "i").error().text, "invalid type for field `i`: expected a string");
  EXPECT_EQ(*sj::take_optional_string(doc, "n"), std::nullopt);
  EXPECT_EQ(*sj::take_optional_string(doc, "x"), std::nullopt);
  EXPECT_EQ(**sj::take_optional_string(doc, "s"), "text");
  EXPECT_FALSE(sj::take_optional_string(doc, "b"));
  EXPECT_TRUE(*sj::take_bool(doc, "b", false));
  EXPECT_TRUE(*sj::take_bool(doc, "x", true));
  EXPECT_EQ(sj::take_bool(doc, "s", false).error().text, "invalid type for field `s`: expected a boolean");
  EXPECT_EQ((*sj::take_object(doc, "o"))->at("k"), 1);
  EXPECT_EQ(sj::take_object(doc, "a").error().text, "invalid type for field `a`: expected an object");
  EXPECT_EQ(*sj::take_optional_object(doc, "n"), nullptr);
  EXPECT_FALSE(sj::take_optional_object(doc, "s"));
  EXPECT_EQ((*sj::take_array(doc, "a"))->size(), 1u);
  EXPECT_EQ(sj::take_array(doc, "x").error().text, "missing field `x`");

  // Text that is not JSON and a member of the wrong shape are told apart.
  using Kind = korvane::platform::Error::Kind;
  EXPECT_EQ(sj::parse_strict(R"({"a":1,"a":2})").error().kind, Kind::Parse);
  EXPECT_EQ(sj::parse_lenient("{").error().kind, Kind::Parse);
  EXPECT_EQ(sj::take_string(doc, "x").error().kind, Kind::Invalid);
  EXPECT_EQ(sj::take_bool(doc, "s", false).error().kind, Kind::Invalid);
}

TEST(StrictJson, ValueReadersNameTheMemberAndItsRecord) {
  auto doc = *sj::parse_strict(R"({"s":"text","n":null,"i":7,"b":true,"m":{"k":"v"},"bad":{"k":1}})");
  auto at = [&](const char* key) -> const nlohmann::json* { return doc.contains(key) ? &doc[key] : nullptr; };
  EXPECT_EQ(*sj::string_value(at("s"), "s"), "text");
  EXPECT_EQ(sj::string_value(at("x"), "x", "struct R").error().text, "missing field `x` in struct R");
  EXPECT_EQ(sj::string_value(at("n"), "n").error().text, "invalid type for field `n`: expected a string");
  EXPECT_EQ(*sj::optional_string_value(at("n"), "n"), std::nullopt);
  EXPECT_EQ(sj::optional_string_value(at("i"), "i", "R").error().text,
            "invalid type for field `i`: expected a string in R");
  EXPECT_TRUE(*sj::bool_value(at("b"), "b"));
  EXPECT_EQ(sj::bool_value(at("x"), "x").error().text, "missing field `x`");
  EXPECT_EQ(*sj::string_map_value(at("m"), "m"), (std::map<std::string, std::string>{{"k", "v"}}));
  for (const char* key : {"bad", "s", "n"}) {
    EXPECT_EQ(sj::string_map_value(at(key), "h", "R").error().text,
              "invalid type for field `h`: expected a map of strings in R")
        << key;
  }

  // The movers say null is allowed.
  EXPECT_EQ(*sj::move_string(doc, "s"), "text");
  EXPECT_EQ(sj::move_string(doc, "x", "R").error().text, "missing field `x` in R");
  EXPECT_EQ(*sj::move_optional_string(doc, "n"), std::nullopt);
  EXPECT_EQ(sj::move_optional_string(doc, "i", "R").error().text,
            "invalid type for field `i`: expected a string or null in R");
}

TEST(StrictJson, LargeStringMemberReadsLikeTheWholeText) {
  // Whatever form the large member takes, the result must be the one the
  // ordinary parse gives: same document, or a failure in both.
  const std::string big(5000, 'A');
  const std::string cases[] = {
      R"({"k":")" + big + R"(","o":1})",
      R"(  { "o" : [1,{"k":"x"}] , "k" : ")" + big + R"(" }  )",
      R"({"k":")" + big + R"(","k":"y"})",            // given twice
      R"({"k":")" + big + R"(\n"})",                  // escaped: the parser's own path
      R"({"k":")" + big + "\xc3\xa9" + R"("})",       // not ASCII
      R"({"o":{"k":")" + big + R"("}})",              // not at the top level
      R"({"k":")" + big + R"("} trailing)",
      R"({"k":")" + big + R"(",})",
      R"({"k":")" + big,                              // unterminated
      R"({"\u006b":")" + big + R"(","k":"y"})",       // an escaped name that spells the key
      R"({"k":")" + big.substr(0, 100) + R"("})",     // small: not cut out
  };
  for (const auto& text : cases) {
    SCOPED_TRACE(text.size() > 120 ? text.substr(0, 60) + "..." + text.substr(text.size() - 40) : text);
    auto cut = sj::parse_with_large_string(text, "k", {"k"});
    auto whole = sj::parse_refusing_duplicates(text, {"k"});
    ASSERT_EQ(cut.ok(), whole.ok());
    if (whole.ok()) {
      EXPECT_EQ(*cut, *whole);
    }
    // Taking the text's own room reads the same; the text is given up only
    // when its member was taken.
    std::string given = text;
    auto taken = sj::parse_taking_large_string(given, "k", {"k"});
    ASSERT_EQ(taken.ok(), whole.ok());
    if (whole.ok()) {
      EXPECT_EQ(*taken, *whole);
    }
    EXPECT_TRUE(given == text || (given.empty() && taken.ok())) << given.size();
  }
}

}  // namespace
