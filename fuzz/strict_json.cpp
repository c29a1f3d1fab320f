// The strict JSON reader against an independent grammar check (which texts
// are JSON) and nlohmann's own parser (what they hold): the same documents
// accepted (minus those nested deeper than the limit), the same values read,
// and a repeated key refused exactly where one occurs.
#include "check.hpp"
#include "json_grammar.hpp"
#include "platform/strict_json.hpp"


namespace {

using nlohmann::json;
namespace pj = korvane::platform::json;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto text = fuzz::as_text(data, size);
  bool readable = fuzz::JsonGrammar::accepts(text, pj::MAX_DEPTH);

  auto lenient = pj::parse_lenient(text);
  FUZZ_CHECK(lenient.ok() == readable);
  if (!readable) {
    FUZZ_CHECK(!pj::parse_strict(text).ok());
    FUZZ_CHECK(!pj::parse_refusing_duplicates(text, {"id"}).ok());
    FUZZ_CHECK(!pj::parse_with_large_string(text, "id", {"id"}).ok());
    return 0;
  }
  // The library reads a text that holds no NUL byte (JSON never does) as it
  // is: its document is the reference for the values.
  auto reference = fuzz::reference_parse(text);
  FUZZ_CHECK(reference && fuzz::depth(*reference) <= pj::MAX_DEPTH);
  FUZZ_CHECK(*lenient == *reference);

  auto repeats = fuzz::repeated_keys(text, "id");
  auto strict = pj::parse_strict(text);
  FUZZ_CHECK(strict.ok() == !repeats.any);
  if (strict) FUZZ_CHECK(*strict == *reference);
  auto watching = pj::parse_refusing_duplicates(text, {"id"});
  FUZZ_CHECK(watching.ok() == !repeats.watched);
  if (watching) FUZZ_CHECK(*watching == *reference);
  auto cut = pj::parse_with_large_string(text, "id", {"id"});
  FUZZ_CHECK(cut.ok() == watching.ok());
  if (cut) FUZZ_CHECK(*cut == *reference);
  return 0;
}
