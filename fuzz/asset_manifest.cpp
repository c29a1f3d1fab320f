// The asset store's manifest: an accepted manifest names the document's
// entries, and is written back to a text that reads the same.
#include "check.hpp"
#include "parts/assets/assets.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace assets = korvane::parts::assets;
  auto text = fuzz::as_text(data, size);
  auto manifest = assets::parse_manifest(text);
  if (!manifest) return 0;
  auto reference = fuzz::reference_parse(text);
  FUZZ_CHECK(reference && reference->is_object() && reference->size() == manifest->size());
  for (const auto& [name, entry] : *manifest) {
    const auto& given = (*reference)[name];
    FUZZ_CHECK(given.is_object() || (given.is_array() && given.size() == 5));
    auto bytes = given.is_array() ? given[3] : given["bytes"];
    FUZZ_CHECK(bytes.is_number_integer() && bytes.get<std::uint64_t>() == entry.bytes);
  }
  std::string written = assets::write_manifest(*manifest);
  auto again = assets::parse_manifest(written);
  FUZZ_CHECK(again && *again == *manifest);
  FUZZ_CHECK(assets::write_manifest(*again) == written);
  return 0;
}
