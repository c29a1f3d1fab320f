/*
 * These tests feed small hand-written inputs to the decoders for server replies, to the code that
 * builds the consumer URL, envelopes and acks of the command link, and to the helper that gives an
 * image reference a tag. The functions under test return their result directly, so no connection
 * is opened. Most tests walk a table or list and stream the failing row's input or name into the
 * message. Where a result can fail, its value is read after a success check and its error after a
 * failed one.
 */
#include "parts/api/api.hpp"
#include "parts/cc/cc_handler.hpp"
#include "parts/deploy/docker.hpp"
#include "platform/endpoints.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

using namespace korvane::parts;
using nlohmann::json;

TEST(ApiDecoding, AuthorizeResponseTable) {
  // The smallest reply that decodes, plus an unknown "extra" key to show that such keys are
  // ignored. Each row below edits its own copy of it, so a row differs from a good reply in one
  // place only.
  const json good = json::parse(R"({"commandAndControlChannel":{"channel":"c","token":"t"},
                                    "tellaryTunnel":{"consumerToken":"a","producerToken":"b"},"extra":1})");
  struct Case {
    const char* name;
    json reply;
    bool decodes;
  } cases[] = {
      {"no terminalTunnel", good, true},
      {"terminalTunnel null", [&] { json j = good; j["terminalTunnel"] = nullptr; return j; }(), true},
      {"terminalTunnel with required tokens",
       [&] { json j = good; j["terminalTunnel"] = {{"requestsToken", "x"}, {"responsesToken", "y"}}; return j; }(), true},
      {"terminalTunnel lacking a token",
       [&] { json j = good; j["terminalTunnel"] = {{"requestsToken", "x"}}; return j; }(), false},
      {"terminalTunnel not an object", [&] { json j = good; j["terminalTunnel"] = 3; return j; }(), false},
      {"no tellaryTunnel", [&] { json j = good; j.erase("tellaryTunnel"); return j; }(), false},
      {"token not a string", [&] { json j = good; j["commandAndControlChannel"]["token"] = 5; return j; }(), false},
      {"not an object", json::array(), false},
  };
  for (const auto& c : cases) {
    auto decoded = api::decode_authorize_response(c.reply);
    // The error text is read only when decoding failed, since a successful result holds no error.
    EXPECT_EQ(decoded.ok(), c.decodes) << c.name << ": " << (decoded ? "" : decoded.error().text);
    if (!c.decodes) {
      EXPECT_FALSE(decoded.error().text.empty()) << c.name;
    }
  }
  auto decoded = api::decode_authorize_response(good);
  ASSERT_TRUE(decoded);
  EXPECT_EQ(decoded->command_and_control_channel.channel, "c");
  EXPECT_EQ(decoded->tellary_tunnel.producer_token, "b");
}

TEST(ApiDecoding, DeviceProgramsTable) {
  // The first program leaves out hardRealtime and must read as false; the second sets it. An empty
  // list is a valid answer, not an error.
  auto programs = api::decode_device_programs(
      json::parse(R"({"programs":[{"id":"p1","name":"One"},{"id":"p2","name":"Two","hardRealtime":true}]})"));
  ASSERT_TRUE(programs);
  ASSERT_EQ(programs->size(), 2u);
  EXPECT_FALSE((*programs)[0].hard_realtime);
  EXPECT_TRUE((*programs)[1].hard_realtime);
  EXPECT_TRUE(api::decode_device_programs(json::parse(R"({"programs":[]})"))->empty());
  for (const char* bad : {R"({})", R"({"programs":{}})", R"({"programs":[{"id":"p"}]})",
                          R"({"programs":[{"id":"p","name":"n","hardRealtime":"yes"}]})", R"([1])"}) {
    // In order: the key is missing, the list is an object, a program lacks its name, the flag is a
    // string rather than a boolean, and the root is an array.
    EXPECT_FALSE(api::decode_device_programs(json::parse(bad))) << bad;
  }
}

TEST(CommandLink, ConsumerUrlEncodesChannelAndQuery) {
  using cc::cc_handler::consumer_url;
  const std::string base = korvane::platform::endpoints::BROKER_CONSUMER_URL;
  // The slashes of the channel stay as path separators while the text between them is
  // percent-encoded, so "top ic%" becomes "top%20ic%25". The token is encoded by query rules
  // instead: its space turns into "+", and its real "+" must therefore become "%2B" to stay
  // distinguishable.
  auto url = consumer_url("persistent/t?x/ns#1/top ic%", "a&b=c+d e", "Sub0123456");
  ASSERT_TRUE(url);
  EXPECT_EQ(*url, base + "/persistent/t%3Fx/ns%231/top%20ic%25/Sub0123456"
                         "?subscriptionType=Key_Shared&receiverQueueSize=50&token=a%26b%3Dc%2Bd+e");
  // Empty, "." and ".." segments are refused rather than encoded, because URL handling may
  // collapse them and so address another path. A leading or trailing slash counts too, as it
  // leaves an empty segment at that end.
  for (const char* bad : {"", "/persistent/a", "persistent//a", "persistent/./a", "persistent/..", "a/"}) {
    auto refused = consumer_url(bad, "t", "s");
    ASSERT_FALSE(refused) << bad;
    EXPECT_EQ(refused.error().kind, korvane::platform::Error::Kind::Invalid) << bad;
  }
}

TEST(CommandLink, EnvelopeAndAck) {
  using cc::cc_handler::MessageEnvelope;
  auto env = MessageEnvelope::from_json(R"({"messageId":"m1","payload":"eyJ0eXBlIjoieCJ9","other":[1,1]})");
  ASSERT_TRUE(env);
  EXPECT_EQ(*env->decode_payload(), R"({"type":"x"})");
  // The texts are logged as they are.
  struct Bad {
    const char* payload;
    const char* text_start;
  };
  // The "-" belongs to the URL-safe base64 alphabet, so the standard decoder refuses it. "/w==" is
  // valid base64 for the single byte 0xFF, which can never occur in UTF-8, so it gets past the
  // first step and fails at the second.
  for (const auto& bad : {Bad{"e30-", "Message envelope base64 decode error: "},
                          Bad{"/w==", "Could not convert decoded bytes to utf8: invalid utf-8 sequence"}}) {
    auto command = MessageEnvelope{"m", bad.payload}.decode_payload();
    ASSERT_FALSE(command) << bad.payload;
    EXPECT_EQ(command.error().kind, korvane::platform::Error::Kind::Parse) << bad.payload;
    // With a start position of 0, rfind can only match at the beginning, which makes this a prefix
    // test.
    EXPECT_EQ(command.error().text.rfind(bad.text_start, 0), 0u) << command.error().text;
  }
  // A repeated messageId is refused instead of letting one of the two values win.
  for (const char* bad : {R"({"messageId":"m","messageId":"n","payload":""})", R"({"payload":""})",
                          R"({"messageId":1,"payload":""})", R"(["m"])", "not json"}) {
    EXPECT_FALSE(MessageEnvelope::from_json(bad)) << bad;
  }
  // The JSON library's lexer ends the text at a NUL: a second envelope after
  // one is text after the document.
  using namespace std::string_literals;
  // The s suffix keeps the literal's full length. As a plain C string it would end at the NUL, and
  // the text after it would never reach the parser.
  EXPECT_FALSE(MessageEnvelope::from_json("{\"messageId\":\"m\",\"payload\":\"\"}\0{\"messageId\":\"n\"} x"s));
  // The id holds a quote and a backslash, and both must come out escaped for the frame to remain
  // valid JSON.
  EXPECT_EQ(cc::cc_handler::ack_frame("q\"u\\o"), R"({"ack":true,"messageId":"q\"u\\o"})");
}

TEST(ImageReference, GetsDefaultTagWhenItHasNone) {
  using deploy::docker::with_default_tag;
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"busybox", "busybox:latest"},
      {"busybox:1", "busybox:1"},
      {"myregistry:5000/app", "myregistry:5000/app:latest"},
      {"myregistry:5000/app:1.2", "myregistry:5000/app:1.2"},
      {"app@sha256:abc", "app@sha256:abc"},
  };
  // A colon marks a tag only after the last slash: in "myregistry:5000/app" it belongs to the
  // port, so ":latest" is still added. A reference pinned by digest is left alone.
  for (const auto& c : cases) EXPECT_EQ(with_default_tag(c.in), c.out) << c.in;
}
