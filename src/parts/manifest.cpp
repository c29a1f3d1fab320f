/*
 * Turns an already parsed JSON value into a typed deployment manifest, or into the error of the
 * first field that cannot be read. Each record may come as an object with named members or as an
 * array in field order; `fields_of` reduces both to one list of pointers, and the record readers
 * pick their values from it by position. Control runs from `from_json` into `read_manifest`, which
 * calls a reader for each nested record, and the image source reader calls one for its
 * credentials. Every reader fills a local record and returns it only when all its fields were
 * read, so a caller gets no half-filled result.
 */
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
using platform::fail;
using Kind = platform::Error::Kind;
template <class T>
using Read = platform::Result<T>;
using sj::put;

// The values of one record in its field order, from either form; nullptr for
// a value that is absent. `min_array` is the shortest array form accepted.
Read<std::vector<const json*>> fields_of(const json& value, const char* record,
                                         std::initializer_list<const char*> keys, std::size_t min_array) {
  // The pointers lead into `value`, so the list must not outlive it.
  std::vector<const json*> out;
  if (value.is_object()) {
    // Follows the order of `keys`, not that of the object. Members not named there are ignored
    // without an error.
    for (const char* key : keys) {
      auto it = value.find(key);
      // An absent member gives nullptr, while a JSON null gives a pointer to that null; the
      // readers rely on the difference.
      out.push_back(it == value.end() ? nullptr : &*it);
    }
    return out;
  }
  if (value.is_array()) {
    // For a program, with five keys and a minimum of 4, arrays of 4 or 5 elements pass, while 3 or
    // 6 are refused. Unlike unknown object members, surplus elements are an error.
    if (value.size() < min_array || value.size() > keys.size()) {
      return fail(Kind::Invalid, fmt::format("{}: an array of {} elements", record, value.size()));
    }
    // Pads a short array with nullptr, so both forms return exactly one entry per key and the
    // fixed subscripts in the readers stay in range.
    for (std::size_t i = 0; i < keys.size(); ++i) out.push_back(i < value.size() ? &value[i] : nullptr);
    return out;
  }
  return fail(Kind::Invalid, fmt::format("{}: expected an object or an array", record));
}

// Without a minimum the array form must be complete: a registry array needs exactly three
// elements.
Read<std::vector<const json*>> fields_of(const json& value, const char* record,
                                         std::initializer_list<const char*> keys) {
  return fields_of(value, record, keys, keys.size());
}

// False for both an absent value and a JSON null, so an optional record may be left out either
// way.
bool given(const json* v) { return v && !v->is_null(); }

// Refuses only an absent value. A JSON null passes here and fails later in `fields_of`, as neither
// an object nor an array.
Read<const json*> required_record(const json* v, const char* key) {
  if (!v) return fail(Kind::Invalid, sj::missing_field(key));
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
  // The subscripts are positions in the key list above, which is also the element order of the
  // array form, so the list and the subscripts must change together. After a failure the remaining
  // reads are skipped, and `read` keeps the first error.
  auto read = put(sj::string_value((*f)[0], "host"), r.host);
  if (read) read = put(sj::string_value((*f)[1], "username"), r.username);
  if (read) read = put(sj::string_value((*f)[2], "password"), r.password);
  if (!read) return Err{std::move(read.error())};
  return r;
}

Read<DeploymentManifestProgram> read_program(const json& value) {
  // The array form may stop after the image name.
  auto f = fields_of(value, "program", {"id", "name", "bundleUrl", "imageName", "environmentVariables"}, 4);
  if (!f) return Err{std::move(f.error())};
  DeploymentManifestProgram p;
  auto read = put(sj::string_value((*f)[0], "id"), p.id);
  if (read) read = put(sj::string_value((*f)[1], "name"), p.name);
  if (read) read = put(sj::optional_string_value((*f)[2], "bundleUrl"), p.bundle_url);
  if (read) read = put(sj::string_value((*f)[3], "imageName"), p.image_name);
  // A four-element array leaves this entry nullptr, which gives an empty map.
  if (read) read = put(environment((*f)[4]), p.environment_variables);
  if (!read) return Err{std::move(read.error())};
  return p;
}

Read<DeploymentManifestAccessibility> read_accessibility(const json& value) {
  auto f = fields_of(value, "accessibility", {"isVisibleOnDeviceAppScreen", "deviceScreenAppUrl", "appIcon"});
  if (!f) return Err{std::move(f.error())};
  DeploymentManifestAccessibility a;
  auto read = put(sj::bool_value((*f)[0], "isVisibleOnDeviceAppScreen"), a.is_visible_on_device_app_screen);
  if (read) read = put(sj::optional_string_value((*f)[1], "deviceScreenAppUrl"), a.device_screen_app_url);
  if (read) read = put(sj::optional_string_value((*f)[2], "appIcon"), a.app_icon);
  if (!read) return Err{std::move(read.error())};
  return a;
}

Read<ExternalContainerImageCredentials> read_credentials(const json& value) {
  static constexpr const char* KEYS[] = {"username",       "accessToken",        "awsAccountId", "region",
                                         "awsAccessKeyId", "awsSecretAccessKey", "clientId",     "clientSecret"};
  // An initializer list cannot be built from an array, so the keys are spelled out. A key added to
  // KEYS must be added here too, or the loop below would read past the end of `f`.
  auto f = fields_of(value, "credentials",
                     {KEYS[0], KEYS[1], KEYS[2], KEYS[3], KEYS[4], KEYS[5], KEYS[6], KEYS[7]});
  if (!f) return Err{std::move(f.error())};
  ExternalContainerImageCredentials c;
  // Runs parallel to KEYS: index 3, for example, reads "region" into `c.region`. A swapped entry
  // would still compile and store the value in the wrong field.
  std::optional<std::string>* const into[] = {&c.username,       &c.access_token,          &c.aws_account_id,
                                              &c.region,         &c.aws_access_key_id,     &c.aws_secret_access_key,
                                              &c.client_id,      &c.client_secret};
  for (std::size_t i = 0; i < std::size(KEYS); ++i) {
    auto read = put(sj::optional_string_value((*f)[i], KEYS[i]), *into[i]);
    if (!read) return Err{std::move(read.error())};
  }
  return c;
}

Read<ExternalContainerImageSource> read_image_source(const json& value) {
  auto f = fields_of(value, "imageSource",
                     {"provider", "registryHost", "repositoryPath", "imageTag", "imageReference", "credentials"});
  if (!f) return Err{std::move(f.error())};
  ExternalContainerImageSource s;
  auto read = put(sj::string_value((*f)[0], "provider"), s.provider);
  if (read) read = put(sj::string_value((*f)[1], "registryHost"), s.registry_host);
  if (read) read = put(sj::string_value((*f)[2], "repositoryPath"), s.repository_path);
  if (read) read = put(sj::string_value((*f)[3], "imageTag"), s.image_tag);
  if (read) read = put(sj::string_value((*f)[4], "imageReference"), s.image_reference);
  // The array form still needs all six elements, so a source without credentials has null in the
  // last place.
  if (read && given((*f)[5])) read = put(read_credentials(*(*f)[5]), s.credentials);
  if (!read) return Err{std::move(read.error())};
  return s;
}

Read<DeploymentManifest> read_manifest(const json& value) {
  auto f = fields_of(value, "manifest",
                     {"deploymentType", "deviceName", "buildId", "registry", "program", "imageSource",
                      "accessibility"});
  if (!f) return Err{std::move(f.error())};
  DeploymentManifest m;
  // Set by `required_record` and dereferenced only while `read` still holds success, so neither is
  // followed while null.
  const json* program = nullptr;
  const json* accessibility = nullptr;
  auto read = put(sj::optional_string_value((*f)[0], "deploymentType"), m.deployment_type);
  if (read) read = put(sj::string_value((*f)[1], "deviceName"), m.device_name);
  if (read) read = put(sj::string_value((*f)[2], "buildId"), m.build_id);
  if (read && given((*f)[3])) read = put(read_registry(*(*f)[3]), m.registry);
  // A manifest without a program fails here, before the image source or accessibility is looked
  // at.
  if (read) read = put(required_record((*f)[4], "program"), program);
  if (read) read = put(read_program(*program), m.program);
  if (read && given((*f)[5])) read = put(read_image_source(*(*f)[5]), m.image_source);
  if (read) read = put(required_record((*f)[6], "accessibility"), accessibility);
  if (read) read = put(read_accessibility(*accessibility), m.accessibility);
  if (!read) return Err{std::move(read.error())};
  return m;
}

}  // namespace

// The one entry point: the readers above are local to this source file.
platform::Result<DeploymentManifest> DeploymentManifest::from_json(const json& value) {
  return read_manifest(value);
}

}  // namespace korvane::parts::manifest
