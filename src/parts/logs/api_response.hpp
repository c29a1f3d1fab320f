#pragma once
// The cloud's program-log channel grants.
#include "platform/result.hpp"

#include <string>
#include <string_view>
#include <vector>

namespace korvane::channel_manager::api_response {

struct ChannelType {
  std::string type;
  std::string program_id;
};

struct ChannelGrant {
  std::string url;  // carries credentials in its query: never logged
  std::string channel_name;
  ChannelType channel_type;
};

// Reads a grants reply: a JSON array of grants, each an object
// {"url","channelName","channelType":{"type","programId"}} or the array of
// those values in that order. Unknown keys are skipped; a missing or repeated
// key, a wrong type, anything but white space after the array fails the whole
// reply with a short reason.
platform::Result<std::vector<ChannelGrant>> decode_channel_grants(std::string_view body);

}  // namespace korvane::channel_manager::api_response
