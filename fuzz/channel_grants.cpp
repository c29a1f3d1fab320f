// The cloud's channel grants: a reply that is accepted reads back the same
// from both forms of its records, and holds one grant per element.
#include "parts/logs/api_response.hpp"
#include "check.hpp"

namespace {

using korvane::channel_manager::api_response::ChannelGrant;
using korvane::channel_manager::api_response::decode_channel_grants;
using nlohmann::json;

json write(const std::vector<ChannelGrant>& grants, bool as_array) {
  json out = json::array();
  for (const auto& g : grants) {
    if (as_array) {
      out.push_back({g.url, g.channel_name, {g.channel_type.type, g.channel_type.program_id}});
    } else {
      out.push_back({{"url", g.url},
                     {"channelName", g.channel_name},
                     {"channelType", {{"type", g.channel_type.type}, {"programId", g.channel_type.program_id}}}});
    }
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto text = fuzz::as_text(data, size);
  auto grants = decode_channel_grants(text);
  if (!grants) return 0;
  auto reference = fuzz::reference_parse(text);
  FUZZ_CHECK(reference && reference->is_array() && reference->size() == grants->size());
  json canonical = write(*grants, false);
  for (bool as_array : {false, true}) {
    auto again = decode_channel_grants(write(*grants, as_array).dump());
    FUZZ_CHECK(again && write(*again, false) == canonical);
  }
  return 0;
}
