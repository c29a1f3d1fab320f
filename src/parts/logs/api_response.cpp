#include "parts/logs/api_response.hpp"

#include "platform/strict_json.hpp"

#include <nlohmann/json.hpp>

#include <fmt/format.h>

namespace korvane::channel_manager::api_response {

namespace {

using nlohmann::json;
using platform::Err;

// One field of a record: its key, and where its string goes (or, for the
// nested type, nothing).
bool read_string(const json& value, const char* key, std::string& out, std::string& error) {
  if (!value.is_string()) {
    error = fmt::format("invalid type for field `{}`: expected a string", key);
    return false;
  }
  out = value.get<std::string>();
  return true;
}

bool read_channel_type(const json& j, ChannelType& out, std::string& error) {
  if (j.is_array()) {
    if (j.size() != 2) {
      error = fmt::format("invalid length {}, expected struct ChannelType with 2 elements", j.size());
      return false;
    }
    return read_string(j[0], "type", out.type, error) && read_string(j[1], "programId", out.program_id, error);
  }
  if (!j.is_object()) {
    error = "invalid type for field `channelType`: expected struct ChannelType";
    return false;
  }
  for (const char* key : {"type", "programId"}) {
    if (!j.contains(key)) {
      error = fmt::format("missing field `{}`", key);
      return false;
    }
  }
  return read_string(j.at("type"), "type", out.type, error) &&
         read_string(j.at("programId"), "programId", out.program_id, error);
}

bool read_grant(const json& j, ChannelGrant& out, std::string& error) {
  if (j.is_array()) {
    if (j.size() != 3) {
      error = fmt::format("invalid length {}, expected struct ChannelGrant with 3 elements", j.size());
      return false;
    }
    return read_string(j[0], "url", out.url, error) &&
           read_string(j[1], "channelName", out.channel_name, error) &&
           read_channel_type(j[2], out.channel_type, error);
  }
  if (!j.is_object()) {
    error = "invalid type: expected struct ChannelGrant";
    return false;
  }
  for (const char* key : {"url", "channelName", "channelType"}) {
    if (!j.contains(key)) {
      error = fmt::format("missing field `{}`", key);
      return false;
    }
  }
  return read_string(j.at("url"), "url", out.url, error) &&
         read_string(j.at("channelName"), "channelName", out.channel_name, error) &&
         read_channel_type(j.at("channelType"), out.channel_type, error);
}

}  // namespace

platform::Result<std::vector<ChannelGrant>, std::string> decode_channel_grants(std::string_view body) {
  std::string error;
  // A record's own keys may not repeat; other keys are skipped, whatever
  // they hold.
  auto doc = platform::json::parse_refusing_duplicates(body, {"url", "channelName", "channelType", "type", "programId"});
  if (!doc) return Err{doc.error().text.empty() ? std::string("not valid JSON") : std::move(doc.error().text)};
  if (!doc->is_array()) return Err{std::string("invalid type: expected a sequence of channel grants")};
  std::vector<ChannelGrant> grants;
  grants.reserve(doc->size());
  for (const auto& item : *doc) {
    ChannelGrant grant;
    if (!read_grant(item, grant, error)) return Err{error};
    grants.push_back(std::move(grant));
  }
  return grants;
}

}  // namespace korvane::channel_manager::api_response
