// The strict JSON reader against nlohmann's own parser: the same documents
// accepted (minus those nested deeper than the limit), the same values read,
// and a repeated key refused exactly where one occurs.
#include "check.hpp"
#include "platform/strict_json.hpp"


namespace {

using nlohmann::json;
namespace pj = korvane::platform::json;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto text = fuzz::as_text(data, size);
  auto reference = fuzz::reference_parse(text);
  bool readable = reference && fuzz::depth(*reference) <= pj::MAX_DEPTH;

  auto lenient = pj::parse_lenient(text);
  FUZZ_CHECK(lenient.ok() == readable);
  if (!readable) {
    FUZZ_CHECK(!pj::parse_strict(text).ok());
    FUZZ_CHECK(!pj::parse_refusing_duplicates(text, {"id"}).ok());
    return 0;
  }
  FUZZ_CHECK(*lenient == *reference);

  auto repeats = fuzz::repeated_keys(text, "id");
  auto strict = pj::parse_strict(text);
  FUZZ_CHECK(strict.ok() == !repeats.any);
  if (strict) FUZZ_CHECK(*strict == *reference);
  auto watching = pj::parse_refusing_duplicates(text, {"id"});
  FUZZ_CHECK(watching.ok() == !repeats.watched);
  if (watching) FUZZ_CHECK(*watching == *reference);
  return 0;
}
