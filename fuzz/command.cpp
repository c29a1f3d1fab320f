// A frame of the command link as the broker delivers it, down to the command
// switch's payloads: the envelope, its base64 payload, the command, and the
// readers of each command's data (the manifest, the program id).
#include "check.hpp"
#include "json_grammar.hpp"
#include "manifest_writer.hpp"
#include "parts/cc/cc_handler.hpp"
#include "parts/cc/program_control.hpp"
#include "platform/encoding.hpp"
#include "platform/program_id.hpp"
#include "platform/strict_json.hpp"

#include <regex>

namespace {

using nlohmann::json;
namespace pj = korvane::platform::json;

// Docker's container-name grammar, at most 128 characters, never "..", never
// a name of the agent's own.
bool expected_valid_id(const std::string& id) {
  static const std::regex grammar("[a-zA-Z0-9][a-zA-Z0-9_.-]{0,127}");
  return std::regex_match(id, grammar) && id.find("..") == std::string::npos && id != "log_positions";
}

// The command's data, as the switch hands it to the handlers.
void check_command(std::string_view text) {
  auto command = pj::parse_lenient(text);
  if (command) FUZZ_CHECK(fuzz::JsonGrammar::accepts(text, pj::MAX_DEPTH));
  if (!command || !command->is_object()) return;
  auto type = command->find("type");
  if (type == command->end() || !type->is_string()) return;
  json data = command->value("data", json());
  const auto& name = type->get_ref<const std::string&>();
  if (name == "deploy:advise") {
    auto manifest = fuzz::DeploymentManifest::from_json(data);
    if (manifest) FUZZ_CHECK(fuzz::reads_back(*manifest));
    return;
  }
  auto id = korvane::parts::cc::program_control::read_program_id(data);
  const json* given = nullptr;
  if (data.is_object() && data.contains("programId")) given = &data["programId"];
  if (data.is_array() && data.size() == 1) given = &data[0];
  bool readable = given && given->is_string() && expected_valid_id(given->get<std::string>());
  FUZZ_CHECK(id.has_value() == readable);
  if (id) FUZZ_CHECK(*id == given->get<std::string>());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using korvane::parts::cc::cc_handler::MessageEnvelope;
  namespace enc = korvane::platform::encoding;
  auto text = fuzz::as_text(data, size);
  if (auto envelope = MessageEnvelope::from_json(text)) {
    FUZZ_CHECK(fuzz::JsonGrammar::accepts(text, pj::MAX_DEPTH));
    auto reference = fuzz::reference_parse(text);
    FUZZ_CHECK(reference && reference->is_object());
    FUZZ_CHECK((*reference)["messageId"] == envelope->message_id);
    FUZZ_CHECK((*reference)["payload"] == envelope->payload);
    auto command = envelope->decode_payload();
    if (command) {
      // Strict base64: only the encoder's own text decodes.
      FUZZ_CHECK(enc::base64_encode(*command) == envelope->payload);
      FUZZ_CHECK(enc::is_valid_utf8(*command));
      check_command(*command);
    }
  }
  // The same bytes as a command straight away, so the fuzzer need not find
  // its way through base64 first.
  check_command(text);
  return 0;
}
