#include "platform/registry_auth.hpp"

#include "platform/encoding.hpp"

#include <nlohmann/json.hpp>

namespace korvane::platform::docker {

void insert_string(nlohmann::json& object, const char* key, const std::optional<std::string>& value) {
  if (value) object[key] = *value;
}

Result<std::string, EngineError> registry_auth_header(const RegistryCredentials& creds) {
  // nlohmann's object keeps its keys in std::less order, which for these
  // ASCII names is byte order, whatever order they are inserted in.
  nlohmann::json object = nlohmann::json::object();
  insert_string(object, "username", creds.username);
  insert_string(object, "password", creds.password);
  if (!creds.username || !creds.password) insert_string(object, "auth", creds.auth);
  insert_string(object, "email", creds.email);
  insert_string(object, "serveraddress", creds.serveraddress);
  insert_string(object, "identitytoken", creds.identitytoken);
  insert_string(object, "registrytoken", creds.registrytoken);
  std::string text;
  try {
    text = object.dump();
  } catch (const nlohmann::json::exception&) {
    // The library's text quotes the offending bytes, which may be a password.
    return Err{EngineError{EngineError::Cause::JsonError, 0, "a registry credential is not valid UTF-8"}};
  }
  return encoding::base64url_encode(text, true);
}

}  // namespace korvane::platform::docker
