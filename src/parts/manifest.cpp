#include "parts/manifest.hpp"

#include <nlohmann/json.hpp>

#include <fmt/format.h>

#include <initializer_list>
#include <stdexcept>
#include <vector>

namespace korvane::parts::manifest {

using nlohmann::json;

namespace {

// Thrown inside the reader only, and caught by from_json: one unreadable
// value makes the whole manifest unreadable.
struct Unreadable : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// The values of one record in its field order, from either form; nullptr for a
// value that is absent. `min_array` is the shortest array form accepted.
std::vector<const json*> fields_of(const json& value, const char* record, std::initializer_list<const char*> keys,
                                   std::size_t min_array) {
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
      throw Unreadable(fmt::format("{}: an array of {} elements", record, value.size()));
    }
    for (std::size_t i = 0; i < keys.size(); ++i) out.push_back(i < value.size() ? &value[i] : nullptr);
    return out;
  }
  throw Unreadable(fmt::format("{}: expected an object or an array", record));
}

std::vector<const json*> fields_of(const json& value, const char* record, std::initializer_list<const char*> keys) {
  return fields_of(value, record, keys, keys.size());
}

bool given(const json* v) { return v && !v->is_null(); }

std::string required_string(const json* v, const char* key) {
  if (!v) throw Unreadable(fmt::format("missing field `{}`", key));
  if (!v->is_string()) throw Unreadable(fmt::format("field `{}`: expected a string", key));
  return v->get<std::string>();
}

std::optional<std::string> optional_string(const json* v, const char* key) {
  if (!given(v)) return std::nullopt;
  if (!v->is_string()) throw Unreadable(fmt::format("field `{}`: expected a string", key));
  return v->get<std::string>();
}

bool required_bool(const json* v, const char* key) {
  if (!v) throw Unreadable(fmt::format("missing field `{}`", key));
  if (!v->is_boolean()) throw Unreadable(fmt::format("field `{}`: expected a boolean", key));
  return v->get<bool>();
}

const json& required_record(const json* v, const char* key) {
  if (!v) throw Unreadable(fmt::format("missing field `{}`", key));
  return *v;
}

// Absent means no variables; null, or a value that is not a string, is
// unreadable.
std::map<std::string, std::string> environment(const json* v) {
  std::map<std::string, std::string> out;
  if (!v) return out;
  if (!v->is_object()) throw Unreadable("field `environmentVariables`: expected an object");
  for (const auto& [key, value] : v->items()) {
    if (!value.is_string()) throw Unreadable("field `environmentVariables`: expected string values");
    out.emplace(key, value.get<std::string>());
  }
  return out;
}

DeploymentManifestRegistry read_registry(const json& value) {
  auto f = fields_of(value, "registry", {"host", "username", "password"});
  return {required_string(f[0], "host"), required_string(f[1], "username"), required_string(f[2], "password")};
}

DeploymentManifestProgram read_program(const json& value) {
  // The array form may stop after the image name.
  auto f = fields_of(value, "program", {"id", "name", "bundleUrl", "imageName", "environmentVariables"}, 4);
  DeploymentManifestProgram p;
  p.id = required_string(f[0], "id");
  p.name = required_string(f[1], "name");
  p.bundle_url = optional_string(f[2], "bundleUrl");
  p.image_name = required_string(f[3], "imageName");
  p.environment_variables = environment(f[4]);
  return p;
}

DeploymentManifestAccessibility read_accessibility(const json& value) {
  auto f = fields_of(value, "accessibility", {"isVisibleOnDeviceAppScreen", "deviceScreenAppUrl", "appIcon"});
  return {required_bool(f[0], "isVisibleOnDeviceAppScreen"), optional_string(f[1], "deviceScreenAppUrl"),
          optional_string(f[2], "appIcon")};
}

ExternalContainerImageCredentials read_credentials(const json& value) {
  auto f = fields_of(value, "credentials",
                     {"username", "accessToken", "awsAccountId", "region", "awsAccessKeyId", "awsSecretAccessKey",
                      "clientId", "clientSecret"});
  return {optional_string(f[0], "username"),       optional_string(f[1], "accessToken"),
          optional_string(f[2], "awsAccountId"),   optional_string(f[3], "region"),
          optional_string(f[4], "awsAccessKeyId"), optional_string(f[5], "awsSecretAccessKey"),
          optional_string(f[6], "clientId"),       optional_string(f[7], "clientSecret")};
}

ExternalContainerImageSource read_image_source(const json& value) {
  auto f = fields_of(value, "imageSource",
                     {"provider", "registryHost", "repositoryPath", "imageTag", "imageReference", "credentials"});
  ExternalContainerImageSource s;
  s.provider = required_string(f[0], "provider");
  s.registry_host = required_string(f[1], "registryHost");
  s.repository_path = required_string(f[2], "repositoryPath");
  s.image_tag = required_string(f[3], "imageTag");
  s.image_reference = required_string(f[4], "imageReference");
  if (given(f[5])) s.credentials = read_credentials(*f[5]);
  return s;
}

DeploymentManifest read_manifest(const json& value) {
  auto f = fields_of(value, "manifest",
                     {"deploymentType", "deviceName", "buildId", "registry", "program", "imageSource",
                      "accessibility"});
  DeploymentManifest m;
  m.deployment_type = optional_string(f[0], "deploymentType");
  m.device_name = required_string(f[1], "deviceName");
  m.build_id = required_string(f[2], "buildId");
  if (given(f[3])) m.registry = read_registry(*f[3]);
  m.program = read_program(required_record(f[4], "program"));
  if (given(f[5])) m.image_source = read_image_source(*f[5]);
  m.accessibility = read_accessibility(required_record(f[6], "accessibility"));
  return m;
}

}  // namespace

platform::Result<DeploymentManifest, std::string> DeploymentManifest::from_json(const json& value) {
  try {
    return read_manifest(value);
  } catch (const Unreadable& e) {
    return platform::Err{std::string(e.what())};
  }
}

}  // namespace korvane::parts::manifest
