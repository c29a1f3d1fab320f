// Tunnel messages and the broker frames around them: a message that is read
// is written back to a text that reads the same, and travels through the
// producer and consumer frames unchanged; a consumer frame decoded in place
// reads as it does over copies. The first byte picks whether the rest is a
// message or a consumer frame.
#include "check.hpp"
#include "json_grammar.hpp"
#include "parts/tellary/messages.hpp"
#include "platform/encoding.hpp"
#include "platform/strict_json.hpp"

namespace {

namespace t = korvane::parts::tellary;
namespace enc = korvane::platform::encoding;
using nlohmann::json;

// A text that was read is JSON, by a check that shares nothing with the
// library's lexer.
bool is_json(std::string_view text) {
  return fuzz::JsonGrammar::accepts(text, korvane::platform::json::MAX_DEPTH);
}

void check_round_trip(const t::TunnelMessage& message, const std::string& message_id) {
  std::string text = t::write_tunnel_message(message);
  auto again = t::read_tunnel_message(text);
  FUZZ_CHECK(again && *again == message);
  FUZZ_CHECK(t::write_tunnel_message(*again) == text);

  // Out through a producer frame.
  std::string context = message_id;
  std::string produced = t::wrap_for_pulsar(message, context);
  FUZZ_CHECK(produced.size() == t::producer_frame_length(text.size(), context));
  auto frame = fuzz::reference_parse(produced);
  FUZZ_CHECK(frame && (*frame)["context"] == context);
  auto payload = enc::base64_decode((*frame)["payload"].get<std::string>());
  FUZZ_CHECK(payload && *payload == text);

  // In through a consumer frame.
  json consumer = {{"messageId", message_id}, {"payload", enc::base64_encode(text)}};
  auto unwrapped = t::unwrap_from_pulsar(consumer.dump());
  FUZZ_CHECK(unwrapped && unwrapped->message == message && unwrapped->message_id == message_id);
}

// A consumer frame as the tunnel reads it (each layer decoded where it lies,
// the body keeping the frame's room) and step by step over copies, through
// the reference parser: the same message either way.
void check_read_in_place(std::string_view text, const t::Unwrapped& unwrapped) {
  auto frame = fuzz::reference_parse(text);
  FUZZ_CHECK(frame && frame->is_object() && (*frame)["payload"].is_string());
  FUZZ_CHECK((*frame)["messageId"] == unwrapped.message_id);
  auto payload = enc::base64_decode((*frame)["payload"].get<std::string>());
  FUZZ_CHECK(payload);
  auto message = t::read_tunnel_message(*payload);
  FUZZ_CHECK(message && *message == unwrapped.message);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  auto text = fuzz::as_text(data + 1, size - 1);
  if (data[0] & 1) {
    auto unwrapped = t::unwrap_from_pulsar(text);
    if (unwrapped) {
      FUZZ_CHECK(is_json(text));
      auto frame = fuzz::reference_parse(text);
      FUZZ_CHECK(frame && is_json(*enc::base64_decode((*frame)["payload"].get<std::string>())));
      check_read_in_place(text, *unwrapped);
      check_round_trip(unwrapped->message, unwrapped->message_id);
    }
    return 0;
  }
  auto message = t::read_tunnel_message(text);
  if (message) {
    FUZZ_CHECK(is_json(text));
    check_round_trip(*message, "ctx-1");
  }
  return 0;
}
