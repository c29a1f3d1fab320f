// The engine's container-log stream: the records (and the failure) do not
// depend on how the body was cut into reads, and match a plain reading of the
// whole body: a record per whole stdout or stderr frame, or per raw line. The
// first byte picks the framing.
#include "check.hpp"
#include "platform/docker_stream.hpp"

namespace {

using korvane::platform::docker::LogDecoder;

struct Outcome {
  std::vector<std::string> lines;
  bool failed = false;
  std::string error;
  bool operator==(const Outcome&) const = default;
};

Outcome decode(LogDecoder::Framing framing, const fuzz::Pieces& pieces) {
  LogDecoder decoder(framing);
  Outcome out;
  for (auto piece : pieces) {
    decoder.feed(piece);
    while (auto line = decoder.next_line()) out.lines.push_back(std::move(*line));
  }
  decoder.finish();
  while (auto line = decoder.next_line()) out.lines.push_back(std::move(*line));
  out.failed = decoder.failed();
  out.error = decoder.error();
  return out;
}

// The whole body at once, frame by frame (inputs are far below the line and
// frame bounds).
Outcome expected(LogDecoder::Framing framing, std::string_view body) {
  std::string text;
  Outcome out;
  if (framing == LogDecoder::Framing::Raw) {
    text = body;
  } else {
    while (!body.empty() && !out.failed) {
      if (body.size() < 8) {
        out.failed = true;
        out.error = "the log stream ended inside a frame";
        break;
      }
      auto h = reinterpret_cast<const unsigned char*>(body.data());
      std::uint32_t length = (std::uint32_t(h[4]) << 24) | (h[5] << 16) | (h[6] << 8) | h[7];
      if (h[0] > 3 || h[1] || h[2] || h[3] || length > LogDecoder::MAX_FRAME) {
        out.failed = true;
        out.error = "the log stream is not in the engine's framing";
        break;
      }
      auto payload = body.substr(8, length);
      body.remove_prefix(8 + payload.size());
      // A whole stdout or stderr frame is one record, exactly as framed.
      bool whole = payload.size() == length;
      if ((h[0] == 1 || h[0] == 2) && whole && !payload.empty()) out.lines.emplace_back(payload);
      if (h[0] == 3) {
        out.failed = true;
        if (!payload.empty()) {
          out.error = payload.substr(0, LogDecoder::MAX_ERROR_TEXT);
        } else {
          out.error = length ? "the log stream ended inside a frame" : "the engine reported an error without a text";
        }
      } else if (!whole) {
        out.failed = true;
        out.error = "the log stream ended inside a frame";
      }
    }
  }
  if (framing == LogDecoder::Framing::Multiplexed) return out;
  std::size_t start = 0;
  for (std::size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1) {
    out.lines.push_back(text.substr(start, nl - start));
  }
  if (!out.failed && start < text.size()) out.lines.push_back(text.substr(start));
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  auto framing = data[0] & 1 ? LogDecoder::Framing::Raw : LogDecoder::Framing::Multiplexed;
  auto body = fuzz::as_text(data + 1, size - 1);
  auto want = expected(framing, body);
  for (const auto& pieces : fuzz::splits(body)) FUZZ_CHECK(decode(framing, pieces) == want);
  return 0;
}
