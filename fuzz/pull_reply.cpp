// The raw pull's reply reader: the verdict on a reply does not depend on how
// its bytes were cut into reads; nor does the chunked decoding beneath it.
#include "check.hpp"
#include "parts/deploy/pull_reply.hpp"

namespace {

namespace d = korvane::parts::deploy::docker;

struct Verdict {
  d::PullVerdict::Kind kind;
  std::uint16_t status;
  std::string message;
  bool operator==(const Verdict&) const = default;
};

Verdict judge(const fuzz::Pieces& pieces) {
  d::PullReplyReader reader;
  for (auto piece : pieces) {
    // A caller may stop reading once the verdict is settled.
    if (reader.settled()) break;
    reader.feed(piece);
  }
  auto v = reader.finish();
  return {v.kind, v.status, v.message};
}

std::pair<std::string, const char*> dechunk(const fuzz::Pieces& pieces) {
  d::ChunkedDecoder decoder;
  std::string out;
  for (auto piece : pieces) decoder.feed(piece, out);
  decoder.finish();
  return {out, decoder.error()};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto reply = fuzz::as_text(data, size);
  // The first cut is the whole reply at once: the others must agree with it.
  auto cuts = fuzz::splits(reply);
  auto verdict = judge(cuts.front());
  for (std::size_t i = 1; i < cuts.size(); ++i) FUZZ_CHECK(judge(cuts[i]) == verdict);

  // The same bytes as a chunked body on their own.
  auto body = dechunk(cuts.front());
  for (std::size_t i = 1; i < cuts.size(); ++i) FUZZ_CHECK(dechunk(cuts[i]) == body);
  return 0;
}
