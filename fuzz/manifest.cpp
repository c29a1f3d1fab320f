// The deployment manifest: whatever it accepts reads back the same from its
// object form and from its array form.
#include "check.hpp"
#include "manifest_writer.hpp"
#include "platform/strict_json.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto doc = korvane::platform::json::parse_lenient(fuzz::as_text(data, size));
  if (!doc) return 0;
  auto manifest = fuzz::DeploymentManifest::from_json(*doc);
  if (manifest) FUZZ_CHECK(fuzz::reads_back(*manifest));
  return 0;
}
