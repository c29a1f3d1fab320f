/*
 * Turns a deployment manifest back into JSON and tests that reading this JSON gives the same
 * manifest. reads_back drives it: write_manifest builds nested values through record and optional,
 * from_json reads them, and the result is written once more for comparison. One flag goes down to
 * each nested record, so a document is wholly in object form or wholly in array form, except for
 * the environment variables.
 */
#pragma once
// A deployment manifest written back as JSON, in the object form or the array
// form, so the targets can read what was read once more and compare.
#include "parts/manifest.hpp"

#include <nlohmann/json.hpp>

namespace fuzz {

using korvane::parts::manifest::DeploymentManifest;
using nlohmann::json;

// An absent string becomes null instead of being left out, so in array form the fields after it
// keep their positions. An empty string stays "" and remains distinct from absent.
inline json optional(const std::optional<std::string>& v) { return v ? json(*v) : json(nullptr); }

// Fields in the record's field order; an object when `as_array` is false.
inline json record(std::initializer_list<std::pair<const char*, json>> fields, bool as_array) {
  json out = as_array ? json::array() : json::object();
  for (const auto& [key, value] : fields) {
    if (as_array) {
      // The key is dropped and position alone identifies the value: host, username and password
      // become [host, username, password]. Reordering a caller's list therefore changes the array
      // form.
      out.push_back(value);
    } else {
      out[key] = value;
    }
  }
  return out;
}

inline json write_manifest(const DeploymentManifest& m, bool as_array) {
  json registry = nullptr;
  if (m.registry) {
    registry = record({{"host", m.registry->host}, {"username", m.registry->username}, {"password", m.registry->password}},
                      as_array);
  }
  // Variable names are data, not fixed fields, so this stays an object in both forms.
  json env = json::object();
  for (const auto& [k, v] : m.program.environment_variables) env[k] = v;
  json program = record({{"id", m.program.id},
                         {"name", m.program.name},
                         {"bundleUrl", optional(m.program.bundle_url)},
                         {"imageName", m.program.image_name},
                         {"environmentVariables", env}},
                        as_array);
  // Stays null when there is no image source, which still fills its slot between program and
  // accessibility.
  json source = nullptr;
  if (m.image_source) {
    const auto& s = *m.image_source;
    json creds = nullptr;
    if (s.credentials) {
      const auto& c = *s.credentials;
      creds = record({{"username", optional(c.username)},
                      {"accessToken", optional(c.access_token)},
                      {"awsAccountId", optional(c.aws_account_id)},
                      {"region", optional(c.region)},
                      {"awsAccessKeyId", optional(c.aws_access_key_id)},
                      {"awsSecretAccessKey", optional(c.aws_secret_access_key)},
                      {"clientId", optional(c.client_id)},
                      {"clientSecret", optional(c.client_secret)}},
                     as_array);
    }
    source = record({{"provider", s.provider},
                     {"registryHost", s.registry_host},
                     {"repositoryPath", s.repository_path},
                     {"imageTag", s.image_tag},
                     {"imageReference", s.image_reference},
                     {"credentials", creds}},
                    as_array);
  }
  json access = record({{"isVisibleOnDeviceAppScreen", m.accessibility.is_visible_on_device_app_screen},
                        {"deviceScreenAppUrl", optional(m.accessibility.device_screen_app_url)},
                        {"appIcon", optional(m.accessibility.app_icon)}},
                       as_array);
  return record({{"deploymentType", optional(m.deployment_type)},
                 {"deviceName", m.device_name},
                 {"buildId", m.build_id},
                 {"registry", registry},
                 {"program", program},
                 {"imageSource", source},
                 {"accessibility", access}},
                as_array);
}

// What was read from `value` reads the same again from both of its forms.
inline bool reads_back(const DeploymentManifest& m) {
  // Both rounds are compared in object form, so the array round is also measured against named
  // fields. A field that write_manifest omits would go uncompared.
  json canonical = write_manifest(m, false);
  for (bool as_array : {false, true}) {
    auto again = DeploymentManifest::from_json(write_manifest(m, as_array));
    // A refused document counts as a failure, just like a changed value.
    if (!again || write_manifest(*again, false) != canonical) return false;
  }
  return true;
}

}  // namespace fuzz
