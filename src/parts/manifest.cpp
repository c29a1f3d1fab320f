#include "parts/manifest.hpp"

#include "platform/strict_json.hpp"

#include <nlohmann/json.hpp>

#include <fmt/format.h>

#include <initializer_list>
#include <vector>

namespace korvane::parts::manifest {

using nlohmann::json;

namespace {

namespace sj = platform::json;
using platform::Err;
template <class T>
using Read = platform::Result<T, std::string>;
using sj::put;

// The values of one record in its field order, from either form; nullptr for
// a value that is absent. `min_array` is the shortest array form accepted.
Read<std::vector<const json*>> fields_of(const json& value, const char* record,
                                         std::initializer_list<const char*> keys, std::size_t min_array) {
  std::vector<const json*> out;
  if (value.is_object()) {
    for (const char* key : keys) {
      auto it = value.find(key);
      out.push_back(it == value.end() ? nullptr : &*it);
    }
    return out;
  }
  if (value.is_array()) {
    if (value.size() < min_array || value.size() > keys.size()) {
      return Err{fmt::format("{}: an array of {} elements", record, value.size())};
    }
    for (std::size_t i = 0; i < keys.size(); ++i) out.push_back(i < value.size() ? &value[i] : nullptr);
    return out;
  }
  return Err{fmt::format("{}: expected an object or an array", record)};
}

Read<std::vector<const json*>> fields_of(const json& value, const char* record,
                                         std::initializer_list<const char*> keys) {
  return fields_of(value, record, keys, keys.size());
}

bool given(const json* v) { return v && !v->is_null(); }

Read<const json*> required_record(const json* v, const char* key) {
  if (!v) return Err{sj::missing_field(key)};
  return v;
}

// Absent means no variables; null, or a value that is not a string, is
// unreadable.
Read<std::map<std::string, std::string>> environment(const json* v) {
  if (!v) return std::map<std::string, std::string>();
  return sj::string_map_value(v, "environmentVariables");
}

Read<DeploymentManifestRegistry> read_registry(const json& value) {
  auto f = fields_of(value, "registry", {"host", "username", "password"});
  if (!f) return Err{std::move(f.error())};
  DeploymentManifestRegistry r;
  std::string error;
  if (!put(sj::string_value((*f)[0], "host"), r.host, error) ||
      !put(sj::string_value((*f)[1], "username"), r.username, error) ||
      !put(sj::string_value((*f)[2], "password"), r.password, error)) {
    return Err{std::move(error)};
  }
  return r;
}

Read<DeploymentManifestProgram> read_program(const json& value) {
  // The array form may stop after the image name.
  auto f = fields_of(value, "program", {"id", "name", "bundleUrl", "imageName", "environmentVariables"}, 4);
  if (!f) return Err{std::move(f.error())};
  DeploymentManifestProgram p;
  std::string error;
  if (!put(sj::string_value((*f)[0], "id"), p.id, error) || !put(sj::string_value((*f)[1], "name"), p.name, error) ||
      !put(sj::optional_string_value((*f)[2], "bundleUrl"), p.bundle_url, error) ||
      !put(sj::string_value((*f)[3], "imageName"), p.image_name, error) ||
      !put(environment((*f)[4]), p.environment_variables, error)) {
    return Err{std::move(error)};
  }
  return p;
}

Read<DeploymentManifestAccessibility> read_accessibility(const json& value) {
  auto f = fields_of(value, "accessibility", {"isVisibleOnDeviceAppScreen", "deviceScreenAppUrl", "appIcon"});
  if (!f) return Err{std::move(f.error())};
  DeploymentManifestAccessibility a;
  std::string error;
  if (!put(sj::bool_value((*f)[0], "isVisibleOnDeviceAppScreen"), a.is_visible_on_device_app_screen, error) ||
      !put(sj::optional_string_value((*f)[1], "deviceScreenAppUrl"), a.device_screen_app_url, error) ||
      !put(sj::optional_string_value((*f)[2], "appIcon"), a.app_icon, error)) {
    return Err{std::move(error)};
  }
  return a;
}

Read<ExternalContainerImageCredentials> read_credentials(const json& value) {
  static constexpr const char* KEYS[] = {"username",       "accessToken",        "awsAccountId", "region",
                                         "awsAccessKeyId", "awsSecretAccessKey", "clientId",     "clientSecret"};
  auto f = fields_of(value, "credentials",
                     {KEYS[0], KEYS[1], KEYS[2], KEYS[3], KEYS[4], KEYS[5], KEYS[6], KEYS[7]});
  if (!f) return Err{std::move(f.error())};
  ExternalContainerImageCredentials c;
  std::optional<std::string>* const into[] = {&c.username,       &c.access_token,          &c.aws_account_id,
                                              &c.region,         &c.aws_access_key_id,     &c.aws_secret_access_key,
                                              &c.client_id,      &c.client_secret};
  std::string error;
  for (std::size_t i = 0; i < std::size(KEYS); ++i) {
    if (!put(sj::optional_string_value((*f)[i], KEYS[i]), *into[i], error)) return Err{std::move(error)};
  }
  return c;
}

Read<ExternalContainerImageSource> read_image_source(const json& value) {
  auto f = fields_of(value, "imageSource",
                     {"provider", "registryHost", "repositoryPath", "imageTag", "imageReference", "credentials"});
  if (!f) return Err{std::move(f.error())};
  ExternalContainerImageSource s;
  std::string error;
  if (!put(sj::string_value((*f)[0], "provider"), s.provider, error) ||
      !put(sj::string_value((*f)[1], "registryHost"), s.registry_host, error) ||
      !put(sj::string_value((*f)[2], "repositoryPath"), s.repository_path, error) ||
      !put(sj::string_value((*f)[3], "imageTag"), s.image_tag, error) ||
      !put(sj::string_value((*f)[4], "imageReference"), s.image_reference, error)) {
    return Err{std::move(error)};
  }
  if (given((*f)[5]) && !put(read_credentials(*(*f)[5]), s.credentials, error)) return Err{std::move(error)};
  return s;
}

Read<DeploymentManifest> read_manifest(const json& value) {
  auto f = fields_of(value, "manifest",
                     {"deploymentType", "deviceName", "buildId", "registry", "program", "imageSource",
                      "accessibility"});
  if (!f) return Err{std::move(f.error())};
  DeploymentManifest m;
  std::string error;
  const json* program = nullptr;
  const json* accessibility = nullptr;
  if (!put(sj::optional_string_value((*f)[0], "deploymentType"), m.deployment_type, error) ||
      !put(sj::string_value((*f)[1], "deviceName"), m.device_name, error) ||
      !put(sj::string_value((*f)[2], "buildId"), m.build_id, error) ||
      (given((*f)[3]) && !put(read_registry(*(*f)[3]), m.registry, error)) ||
      !put(required_record((*f)[4], "program"), program, error) || !put(read_program(*program), m.program, error) ||
      (given((*f)[5]) && !put(read_image_source(*(*f)[5]), m.image_source, error)) ||
      !put(required_record((*f)[6], "accessibility"), accessibility, error) ||
      !put(read_accessibility(*accessibility), m.accessibility, error)) {
    return Err{std::move(error)};
  }
  return m;
}

}  // namespace

platform::Result<DeploymentManifest, std::string> DeploymentManifest::from_json(const json& value) {
  return read_manifest(value);
}

}  // namespace korvane::parts::manifest
