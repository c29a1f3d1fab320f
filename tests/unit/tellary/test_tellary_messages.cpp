/*
 * Checks the text form of tunnel messages in both directions. Going out, a request or response
 * becomes compact JSON, is base64-encoded and sits as `payload` in a Pulsar producer frame; coming
 * in, a consumer frame is taken apart through the same layers and yields a message or an error
 * with a kind and a text. The tests compare whole strings on the writing side, and outcome, kind
 * and part of the text on the reading side. The last test holds the piecewise frame writer to the
 * output of the one-shot functions.
 */
#include "parts/tellary/messages.hpp"
#include "platform/encoding.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <string>

using namespace korvane;
using namespace korvane::parts::tellary;
using platform::encoding::base64_encode;

namespace {

// The id is pasted in unescaped, so callers must pass one that needs no JSON escaping. The inner
// text may be anything, even broken JSON or bytes after a NUL, because base64 hides it from the
// outer frame.
std::string consumer_frame(const std::string& message_id, const std::string& inner_json) {
  return R"({"messageId":")" + message_id + R"(","payload":")" + base64_encode(inner_json) + R"("})";
}

// Sets each response member that the expected texts show, optional ones included. The body member
// holds base64 text, not raw bytes: "hello" is stored as "aGVsbG8=" and is written out unchanged.
TunnelResponse sample_response() {
  TunnelResponse r;
  r.request_id = "r-1";
  r.status = 200;
  r.headers = {{"content-type", "text/plain"}};
  r.header_pairs = std::vector<std::pair<std::string, std::string>>{{"content-type", "text/plain"}};
  r.body = base64_encode("hello");
  return r;
}

}  // namespace

TEST(TellaryMessages, WritesKeysInOrderAndCompactly) {
  struct Case {
    const char* name;
    TunnelMessage message;
    std::string expected;
  };
  TunnelResponse bare;
  bare.request_id = "r-2";
  bare.status = 502;
  TunnelResponse empty_pairs = bare;
  // An optional that holds an empty list differs from one that holds nothing: the first writes
  // `"header_pairs":[]`, the second leaves the key out. An unset body, by contrast, is still
  // written as null.
  empty_pairs.header_pairs.emplace();
  TunnelRequest request{"q\"1", "g", "http://h:1", "get", "/p?x=1", {{"a", "b\\c"}}, std::nullopt};
  std::vector<Case> cases = {
      {"response with everything", TunnelMessage{sample_response()},
       R"({"type":"response","request_id":"r-1","status":200,"headers":{"content-type":"text/plain"},)"
       R"("header_pairs":[["content-type","text/plain"]],"body":"aGVsbG8="})"},
      {"no header_pairs key at all, body null", TunnelMessage{bare},
       R"({"type":"response","request_id":"r-2","status":502,"headers":{},"body":null})"},
      {"empty header_pairs is written", TunnelMessage{empty_pairs},
       R"({"type":"response","request_id":"r-2","status":502,"headers":{},"header_pairs":[],"body":null})"},
      {"request, escaped strings", TunnelMessage{request},
       R"({"type":"request","request_id":"q\"1","guid":"g","forward_url":"http://h:1","method":"get",)"
       R"("path":"/p?x=1","headers":{"a":"b\\c"},"body":null})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Comparing whole strings pins the key order, the lack of spaces and the escaping all at once;
    // parsing both sides would let a change in any of them pass.
    EXPECT_EQ(write_tunnel_message(c.message), c.expected);
  }
}

TEST(TellaryMessages, ProducerFrameAndAckAreValidJsonWithEscapes) {
  // The context has six characters, two of which need escaping, so it takes eight in the frame.
  // The length function must count the escaped form to agree with the real frame size.
  auto frame = wrap_for_pulsar(TunnelMessage{sample_response()}, "ctx\"\\1");
  auto json = write_tunnel_message(TunnelMessage{sample_response()});
  EXPECT_EQ(frame, R"({"payload":")" + base64_encode(json) + R"(","context":"ctx\"\\1"})");
  EXPECT_EQ(producer_frame_length(json.size(), "ctx\"\\1"), frame.size());
  // Sizes 0 to 4 cover each remainder modulo three on both sides of a base64 group: they encode to
  // 0, 4, 4, 4 and 8 characters. In the same way 100 gives 136 and 1001 gives 1336.
  for (std::size_t n : {0u, 1u, 2u, 3u, 4u, 100u, 1001u}) {
    std::string text(n, 'x');
    EXPECT_EQ(producer_frame_length(n, "c"), wrap_json_for_pulsar(text, "c").size()) << n;
  }
  EXPECT_EQ(ack_frame("m\"1\\"), R"({"messageId":"m\"1\\"})");
  // A raw newline is not allowed inside a JSON string, so this holds only if control characters
  // are escaped too. Which escape is used is left open.
  EXPECT_TRUE(nlohmann::json::accept(ack_frame("m\"1\\\n")));
}

TEST(TellaryMessages, WrappedPayloadReadsBackAsAnEqualMessage) {
  TunnelRequest request{"r", "g", "https://x", "PROPFIND", "/a", {{"x-k", "v"}}, base64_encode("body")};
  for (const TunnelMessage& message : {TunnelMessage{request}, TunnelMessage{sample_response()}}) {
    auto frame = nlohmann::json::parse(wrap_for_pulsar(message, "ctx"));
    // A producer frame carries a context but no message id, so only its payload is moved into a
    // consumer frame built here. `publishTime` is a key the reader has no use for and must skip
    // without failing.
    nlohmann::ordered_json consumer = {{"messageId", "m-7"}, {"payload", frame["payload"]}, {"publishTime", "x"}};
    auto back = unwrap_from_pulsar(consumer.dump());
    // Stops the test on failure, since the lines below dereference the result.
    ASSERT_TRUE(back) << back.error().text;
    EXPECT_EQ(back->message_id, "m-7");
    EXPECT_EQ(back->message, message);
  }
}

TEST(TellaryMessages, ReadingIsStrict) {
  const std::string ok_request =
      R"({"type":"request","request_id":"r","guid":"g","forward_url":"http://h","method":"GET","path":"/","headers":{}})";
  struct Case {
    const char* name;
    std::string frame;
    bool ok;
    const char* error_part;  // a part of the error text when it fails
    // Text the parser refuses is Parse; a document of the wrong shape, Invalid.
    platform::Error::Kind kind = platform::Error::Kind::Invalid;
  };
  using enum platform::Error::Kind;
  // Successful rows leave the error part empty, and failing rows without a kind expect Invalid.
  // Limits are tested from both sides: status 65535 fits u16 and is read, 65536 and -1 are
  // refused. In the rows with a NUL, a reader that stopped at that byte would see a complete,
  // valid document and accept it. The base64 rows hold a symbol outside the standard alphabet, a
  // text of three characters and one with a space inside.
  std::vector<Case> cases = {
      {"plain request", consumer_frame("m", ok_request), true, ""},
      {"extra keys in frame and message",
       R"({"messageId":"m","x":1,"payload":")" +
           base64_encode(R"({"extra":[1],"type":"request","request_id":"r","guid":"g","forward_url":"u","method":"m","path":"p","headers":{}})") +
           R"("})",
       true, ""},
      {"not JSON", "{nope", false, "parse error", Parse},
      {"a second frame after a NUL", consumer_frame("m", ok_request) + '\0' + consumer_frame("n", ok_request) + " x",
       false, "parse error", Parse},
      {"text after a NUL in the message", consumer_frame("m", ok_request + '\0' + R"(,"request_id":"s"})"), false,
       "parse error", Parse},
      {"frame without payload", R"({"messageId":"m"})", false, "`payload` in struct PulsarConsumerMessage"},
      {"messageId twice", R"({"messageId":"m","messageId":"n","payload":""})", false, "duplicate", Parse},
      {"payload a number", R"({"messageId":"m","payload":5})", false, "`payload`"},
      {"bad base64 symbol", R"({"messageId":"m","payload":"e30-"})", false, "Invalid", Parse},
      {"base64 without padding", R"({"messageId":"m","payload":")" + base64_encode("{}x").substr(0, 3) + R"("})",
       false, "Invalid", Parse},
      {"base64 with whitespace", R"({"messageId":"m","payload":"e3 0="})", false, "Invalid", Parse},
      {"duplicate key in message",
       consumer_frame("m", R"({"type":"request","request_id":"r","request_id":"s","guid":"g","forward_url":"u","method":"m","path":"p","headers":{}})"),
       false, "duplicate", Parse},
      {"status as a string",
       consumer_frame("m", R"({"type":"response","request_id":"r","status":"200","headers":{}})"), false,
       "`status`: expected u16 in struct variant TunnelMessage::Response"},
      {"status above 65535", consumer_frame("m", R"({"type":"response","request_id":"r","status":65536,"headers":{}})"),
       false, "`status`"},
      {"status negative", consumer_frame("m", R"({"type":"response","request_id":"r","status":-1,"headers":{}})"),
       false, "`status`"},
      {"status 65535", consumer_frame("m", R"({"type":"response","request_id":"r","status":65535,"headers":{}})"),
       true, ""},
      {"unknown type", consumer_frame("m", R"({"type":"ping"})"), false, "variant identifier"},
      {"no type", consumer_frame("m", R"({"request_id":"r"})"), false, "internally tagged enum TunnelMessage"},
      {"request without headers",
       consumer_frame("m", R"({"type":"request","request_id":"r","guid":"g","forward_url":"u","method":"m","path":"p"})"),
       false, "missing field `headers` in struct variant TunnelMessage::Request"},
      {"headers null",
       consumer_frame("m", R"({"type":"request","request_id":"r","guid":"g","forward_url":"u","method":"m","path":"p","headers":null})"),
       false, "`headers`"},
      {"header value not a string",
       consumer_frame("m", R"({"type":"request","request_id":"r","guid":"g","forward_url":"u","method":"m","path":"p","headers":{"a":1}})"),
       false, "`headers`"},
      {"body a number",
       consumer_frame("m", R"({"type":"request","request_id":"r","guid":"g","forward_url":"u","method":"m","path":"p","headers":{},"body":1})"),
       false, "`body`"},
      {"header_pairs not pairs",
       consumer_frame("m", R"({"type":"response","request_id":"r","status":1,"headers":{},"header_pairs":[["a"]]})"),
       false, "`header_pairs`"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto result = unwrap_from_pulsar(c.frame);
    EXPECT_EQ(result.ok(), c.ok) << (result ? "" : result.error().text);
    // The second condition keeps error() from being called when a frame was accepted against
    // expectation. The check above has already recorded that failure, and the loop goes on to the
    // remaining rows.
    if (!c.ok && !result) {
      EXPECT_NE(result.error().text.find(c.error_part), std::string::npos) << result.error().text;
      EXPECT_EQ(result.error().kind, c.kind) << result.error().text;
    }
  }
}

TEST(TellaryMessages, BodyNullAbsentAndEmptyAreDistinguished) {
  // Left open on purpose: the outer brace is closed by each tail, which can first add a body
  // member.
  const std::string head =
      R"({"type":"request","request_id":"r","guid":"g","forward_url":"u","method":"m","path":"p","headers":{})";
  struct Case {
    std::string tail;
    std::optional<std::string> body;
  };
  // A missing body and a null one both read as nullopt; only `"body":""` gives a set, empty
  // string. Code that tests whether a body is present depends on that difference.
  for (const auto& c : std::vector<Case>{{"}", std::nullopt}, {R"(,"body":null})", std::nullopt},
                                         {R"(,"body":""})", std::string()}}) {
    auto result = unwrap_from_pulsar(consumer_frame("m", head + c.tail));
    ASSERT_TRUE(result) << result.error().text;
    EXPECT_EQ(std::get<TunnelRequest>(result->message.value).body, c.body) << c.tail;
  }
}

TEST(TellaryMessages, ErrorTextsNeverRepeatTheMessage) {
  // A header value or a half-read token must not reach the log through an error.
  const std::string secret = "Bearer-SECRET-77";
  // Each frame fails at a different point: a header of the wrong type with the secret in a later
  // member, a syntax error after the secret was read as a header value, and the secret as a bare
  // token, first in the message and then in the outer frame.
  std::vector<std::string> frames = {
      consumer_frame("m", R"({"type":"request","request_id":"r","guid":"g","forward_url":"u","method":"m","path":"p","headers":{"authorization":5},"x":")" + secret + R"("})"),
      consumer_frame("m", R"({"type":"request","headers":{"authorization":")" + secret + R"("} tru)"),
      consumer_frame("m", "{\"a\":" + secret + "}"),
      R"({"messageId":)" + secret + "}",
  };
  for (const auto& frame : frames) {
    auto result = unwrap_from_pulsar(frame);
    ASSERT_FALSE(result);
    // Looks for the middle part only, so an error that quotes a shortened piece of the token is
    // still caught as long as that part is in it.
    EXPECT_EQ(result.error().text.find("SECRET"), std::string::npos) << result.error().text;
  }
}

TEST(TellaryMessages, LargePayloadsAndBodiesReadLikeSmallOnes) {
  // Large members take a path of their own past the JSON reader's working
  // copies; whatever the form of the text, the outcome must be the reader's.
  const std::string big_body = base64_encode(std::string(9000, 'q'));
  const std::string inner = R"({"type":"request","request_id":"r","guid":"g","forward_url":"u","method":"m","path":"p","headers":{"x":"y"},"body":")" + big_body + R"("})";
  const std::string payload = base64_encode(inner);
  // The same text with its first character written as a \u escape.
  const std::string escaped_first = fmt::format("\\u{:04x}", static_cast<int>(payload[0])) + payload.substr(1);
  struct Case {
    const char* name;
    std::string frame;
    bool ok;
  };
  std::vector<Case> cases = {
      {"plain", R"({"messageId":"m","payload":")" + payload + R"("})", true},
      {"spaced, payload first", " {\n \"payload\" : \"" + payload + "\" ,\t\"messageId\":\"m\" }\n", true},
      {"escape inside", R"({"messageId":"m","payload":")" + escaped_first + R"("})", true},
      {"nested member of the same name",
       R"({"x":{"payload":")" + payload + R"(","y":[1,{"z":"}"}]},"messageId":"m","payload":")" + payload + R"("})", true},
      {"payload twice", R"({"messageId":"m","payload":")" + payload + R"(","payload":")" + payload + R"("})", false},
      {"payload twice, once escaped",
       R"({"messageId":"m","payload":")" + payload + R"(","pay\u006coad":")" + payload + R"("})", false},
      {"text after the object", R"({"messageId":"m","payload":")" + payload + R"("} x)", false},
      {"text after a NUL", R"({"messageId":"m","payload":")" + payload + std::string("\"}\0{}", 5), false},
      {"unterminated", R"({"messageId":"m","payload":")" + payload, false},
      {"messageId missing", R"({"payload":")" + payload + R"("})", false},
      {"bad syntax elsewhere", R"({"messageId":"m",,"payload":")" + payload + R"("})", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto result = unwrap_from_pulsar(c.frame);
    ASSERT_EQ(result.ok(), c.ok) << (result ? "" : result.error().text);
    if (!c.ok) continue;
    EXPECT_EQ(result->message_id, "m");
    const auto& request = std::get<TunnelRequest>(result->message.value);
    // The body comes back as the base64 text that was sent, not as the 9000 decoded bytes.
    EXPECT_EQ(request.body, big_body);
    EXPECT_EQ(request.headers.at("x"), "y");
  }
  // The body member inside the message takes the same path.
  for (const std::string& message : {R"({"type":"request","body":")" + big_body + R"(","body":"x"})",
                                     R"({"type":"request","request_id":"r","body":")" + big_body + R"("})"}) {
    // Both messages lack required members such as `guid`, and the first also repeats `body`.
    // Handling the large body separately must not let either of them through.
    auto result = unwrap_from_pulsar(R"({"messageId":"m","payload":")" + base64_encode(message) + R"("})");
    EXPECT_FALSE(result);
  }
}

TEST(TellaryMessages, FrameWrittenAsTheBodyArrivesIsTheWrappedOne) {
  // Whatever the pieces, the frame is the one wrap_for_pulsar builds for the
  // whole response, and its length is known before the body arrives.
  TunnelResponse head = sample_response();
  head.request_id = "r-\"quoted\"";
  // The writer gets the body in pieces through add_body, so the response it starts from carries
  // none.
  head.body.reset();
  TunnelResponse bare;
  bare.request_id = "r";
  bare.status = 204;
  bare.header_pairs.emplace();
  std::string body;
  // Gives ten bytes on both sides of 0x7F, such as 0xF5, 0xE8 and 0x64, so an encoder that treats
  // char as signed would show up. The cast keeps the low eight bits when i * 29 passes 255.
  for (int i = 0; i < 10; ++i) body += static_cast<char>(0xF5 ^ (i * 29));
  for (const auto& [response, context] : {std::pair{head, std::string("ctx\\1")}, std::pair{bare, std::string()}}) {
    for (std::size_t length = 0; length <= body.size(); ++length) {
      const std::string whole = body.substr(0, length);
      TunnelResponse expected = response;
      // With no bytes the body stays unset and the wrapped frame says null, not an empty string.
      // The writer has to end the same way when only empty pieces were added.
      if (length > 0) expected.body = base64_encode(whole);
      const std::string wrapped = wrap_for_pulsar(TunnelMessage{expected}, context);
      // Tries each split, empty pieces included, which makes 66 runs per response. Base64 works in
      // groups of three bytes, so cutting 4 bytes after the first must not put padding in the
      // middle: the leftover has to be carried into the next piece.
      for (std::size_t cut = 0; cut <= length; ++cut) {
        ResponseFrameWriter writer(response, context);
        // Asked before any body is added, since the length must be known from the byte count
        // alone.
        EXPECT_EQ(writer.length_for(length), wrapped.size());
        writer.add_body(std::string_view(whole).substr(0, cut));
        writer.add_body(std::string_view(whole).substr(cut));
        EXPECT_EQ(writer.body_bytes(), length);
        ASSERT_EQ(writer.finish(), wrapped) << length << " cut at " << cut;
      }
    }
  }
}
