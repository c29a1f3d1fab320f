// The engine's pull progress through the engine client: the first error
// reported does not depend on how the body was cut into reads, and is the one
// that nlohmann's reading of the lines finds.
#include "check.hpp"
#include "platform/docker_stream.hpp"
#include "platform/encoding.hpp"
#include "platform/strict_json.hpp"
#include "platform/text.hpp"

namespace {

using korvane::platform::docker::PullProgress;

std::optional<std::string> first_error(const fuzz::Pieces& pieces) {
  PullProgress progress;
  for (auto piece : pieces) {
    if (auto error = progress.feed(piece)) return error->message;
  }
  if (auto error = progress.finish()) return error->message;
  return std::nullopt;
}

// The error of one record: "errorDetail"."message", else "error". The record
// is read without its surrounding ASCII white space, and bytes that are not
// UTF-8 are replaced: such a record still reports its error. A line that
// holds a NUL byte is no JSON text (the library would read what precedes it).
std::optional<std::string> record_error(std::string_view line) {
  auto text = korvane::platform::encoding::to_utf8_lossy(korvane::platform::trim(line));
  if (text.find('\0') != std::string::npos) return std::nullopt;
  auto record = fuzz::reference_parse(text);
  if (!record || !record->is_object() || fuzz::depth(*record) > korvane::platform::json::MAX_DEPTH) {
    return std::nullopt;
  }
  auto detail = record->find("errorDetail");
  if (detail != record->end() && detail->is_object() && detail->contains("message") &&
      (*detail)["message"].is_string()) {
    return (*detail)["message"].get<std::string>();
  }
  if (record->contains("error") && (*record)["error"].is_string()) return (*record)["error"].get<std::string>();
  return std::nullopt;
}

std::optional<std::string> expected(std::string_view body) {
  for (;;) {
    auto nl = body.find('\n');
    if (auto error = record_error(body.substr(0, nl))) return error;
    if (nl == std::string_view::npos) return std::nullopt;
    body.remove_prefix(nl + 1);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto body = fuzz::as_text(data, size);
  auto want = expected(body);
  for (const auto& pieces : fuzz::splits(body)) FUZZ_CHECK(first_error(pieces) == want);
  return 0;
}
