// A program's log-position file: what is accepted is what the document says
// (read independently from nlohmann's DOM), and it is written back to a file
// that reads the same.
#include "check.hpp"
#include "parts/logs/program_logs.hpp"

namespace {

using korvane::parts::cc::program_logs::LogPositions;
using nlohmann::json;

// The record the document describes, or nothing. A repeated key keeps its
// last value here; the reader under test refuses some repeats instead.
std::optional<std::pair<std::map<std::string, std::string>, bool>> model(const json& doc) {
  if (!doc.is_object() || !doc.contains("last_position") || !doc.contains("refresh_tailing")) return std::nullopt;
  const json& positions = doc["last_position"];
  const json& tailing = doc["refresh_tailing"];
  if (!positions.is_object() || !tailing.is_boolean()) return std::nullopt;
  std::map<std::string, std::string> out;
  for (const auto& [id, entry] : positions.items()) {
    if (!entry.is_object() || !entry.contains("timestamp") || !entry["timestamp"].is_string()) return std::nullopt;
    out[id] = entry["timestamp"].get<std::string>();
  }
  return std::pair{out, tailing.get<bool>()};
}

std::pair<std::map<std::string, std::string>, bool> contents(const LogPositions& record) {
  std::map<std::string, std::string> out;
  for (const auto& [id, data] : record.last_position) out[id] = data.timestamp;
  return {out, record.refresh_tailing};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto text = fuzz::as_text(data, size);
  auto record = LogPositions::from_json(text);
  auto reference = fuzz::reference_parse(text);
  auto expected = reference ? model(*reference) : std::nullopt;
  if (record) {
    FUZZ_CHECK(expected && *expected == contents(*record));
    auto again = LogPositions::from_json(record->to_json());
    FUZZ_CHECK(again && contents(*again) == contents(*record));
  } else if (expected) {
    // Refused although the document holds a record: only for a repeated key.
    FUZZ_CHECK(fuzz::repeated_keys(text, "").any);
  }
  return 0;
}
