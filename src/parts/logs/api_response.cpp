/*
 * Reads a grants reply strictly into a list of grants. The text is parsed first, then each array
 * element is read as a grant, which in turn reads its nested channel type; both records may be
 * objects with named keys or arrays in fixed order. The first error stops the reading and is
 * passed up, so the caller gets all the grants or none. The reasons made here name keys, lengths
 * and expected types but not string values, as a url carries credentials.
 */
#include "parts/logs/api_response.hpp"

#include "platform/strict_json.hpp"

#include <nlohmann/json.hpp>

#include <fmt/format.h>

namespace korvane::channel_manager::api_response {

namespace {

using nlohmann::json;
using platform::Err;
using platform::Error;
using platform::fail;
using platform::Status;
using platform::Unit;

// Every reason below is a well-formed reply that is not a grants record.
Err<Error> invalid(std::string text) { return fail(Error::Kind::Invalid, std::move(text)); }

// One field of a record: its key, and where its string goes (or, for the
// nested type, nothing).
Status<> read_string(const json& value, const char* key, std::string& out) {
  if (!value.is_string()) return invalid(fmt::format("invalid type for field `{}`: expected a string", key));
  out = value.get<std::string>();
  return Unit{};
}

Status<> read_channel_type(const json& j, ChannelType& out) {
  if (j.is_array()) {
    // The array form has no room for extras, unlike the object form: three elements fail with
    // "invalid length 3, expected struct ChannelType with 2 elements".
    if (j.size() != 2) {
      return invalid(fmt::format("invalid length {}, expected struct ChannelType with 2 elements", j.size()));
    }
    auto read = read_string(j[0], "type", out.type);
    // A later field is read only after the earlier ones succeeded, so the first error is the one
    // returned.
    if (read) read = read_string(j[1], "programId", out.program_id);
    return read;
  }
  if (!j.is_object()) return invalid("invalid type for field `channelType`: expected struct ChannelType");
  for (const char* key : {"type", "programId"}) {
    if (!j.contains(key)) return invalid(fmt::format("missing field `{}`", key));
  }
  auto read = read_string(j.at("type"), "type", out.type);
  if (read) read = read_string(j.at("programId"), "programId", out.program_id);
  return read;
}

Status<> read_grant(const json& j, ChannelGrant& out) {
  if (j.is_array()) {
    if (j.size() != 3) {
      return invalid(fmt::format("invalid length {}, expected struct ChannelGrant with 3 elements", j.size()));
    }
    auto read = read_string(j[0], "url", out.url);
    if (read) read = read_string(j[1], "channelName", out.channel_name);
    if (read) read = read_channel_type(j[2], out.channel_type);
    return read;
  }
  if (!j.is_object()) return invalid("invalid type: expected struct ChannelGrant");
  // All keys are checked before any value, so a missing key is reported ahead of a wrong type. A
  // null url passes here and fails in read_string.
  for (const char* key : {"url", "channelName", "channelType"}) {
    if (!j.contains(key)) return invalid(fmt::format("missing field `{}`", key));
  }
  auto read = read_string(j.at("url"), "url", out.url);
  if (read) read = read_string(j.at("channelName"), "channelName", out.channel_name);
  if (read) read = read_channel_type(j.at("channelType"), out.channel_type);
  return read;
}

}  // namespace

platform::Result<std::vector<ChannelGrant>> decode_channel_grants(std::string_view body) {
  // A record's own keys may not repeat; other keys are skipped, whatever
  // they hold.
  auto doc = platform::json::parse_refusing_duplicates(body, {"url", "channelName", "channelType", "type", "programId"});
  if (!doc) {
    // A parse error without a text gets one here; one that has a text keeps it and its kind.
    if (doc.error().text.empty()) return fail(Error::Kind::Parse, "not valid JSON");
    return Err{std::move(doc.error())};
  }
  // An empty array passes and gives an empty list, which is a success.
  if (!doc->is_array()) return invalid("invalid type: expected a sequence of channel grants");
  std::vector<ChannelGrant> grants;
  grants.reserve(doc->size());
  for (const auto& item : *doc) {
    ChannelGrant grant;
    if (auto read = read_grant(item, grant); !read) return Err{std::move(read.error())};
    grants.push_back(std::move(grant));
  }
  return grants;
}

}  // namespace korvane::channel_manager::api_response
