#pragma once
// The "X-Registry-Auth" header that carries registry credentials to the
// Docker Engine with a pull. Its value is a secret: it is never logged and
// never part of an error text.
#include "platform/docker_client.hpp"
#include "platform/result.hpp"

#include <nlohmann/json_fwd.hpp>

#include <optional>
#include <string>

namespace korvane::platform::docker {

// Adds `key` with `value` to `object` when the value is given (an empty text
// counts as given); otherwise leaves the object as it is.
void insert_string(nlohmann::json& object, const char* key, const std::optional<std::string>& value);

// The present fields as a compact JSON object, keys in byte order, in
// URL-safe Base64 with "=" padding. `auth` goes in only when `username` or
// `password` is absent: the engine prefers `auth` and would otherwise ignore a
// differing user name and password. A JsonError when a text is not UTF-8.
Result<std::string, EngineError> registry_auth_header(const RegistryCredentials& creds);

}  // namespace korvane::platform::docker
