#pragma once
// The deployment manifest: the whole description of one deployment, as the
// cloud sends it in the data of a "deploy:advise" command. Read only.
#include "platform/result.hpp"

#include <nlohmann/json_fwd.hpp>

#include <map>
#include <optional>
#include <string>

namespace korvane::parts::manifest {

struct DeploymentManifestRegistry {
  std::string host;
  std::string username;
  std::string password;
};

struct DeploymentManifestProgram {
  std::string id;
  std::string name;
  std::optional<std::string> bundle_url;
  std::string image_name;
  std::map<std::string, std::string> environment_variables;
};

struct DeploymentManifestAccessibility {
  bool is_visible_on_device_app_screen = false;
  std::optional<std::string> device_screen_app_url;
  std::optional<std::string> app_icon;
};

struct ExternalContainerImageCredentials {
  std::optional<std::string> username;
  std::optional<std::string> access_token;
  std::optional<std::string> aws_account_id;
  std::optional<std::string> region;
  std::optional<std::string> aws_access_key_id;
  std::optional<std::string> aws_secret_access_key;
  std::optional<std::string> client_id;
  std::optional<std::string> client_secret;
};

struct ExternalContainerImageSource {
  std::string provider;
  std::string registry_host;
  std::string repository_path;
  std::string image_tag;
  std::string image_reference;
  std::optional<ExternalContainerImageCredentials> credentials;
};

struct DeploymentManifest {
  std::optional<std::string> deployment_type;
  std::string device_name;
  std::string build_id;
  std::optional<DeploymentManifestRegistry> registry;
  DeploymentManifestProgram program;
  std::optional<ExternalContainerImageSource> image_source;
  DeploymentManifestAccessibility accessibility;

  // Every record may come as an object (keys in any order, unknown keys
  // ignored) or as an array of its values in field order. Required values
  // must have their exact JSON type; optional ones may be null. The error
  // text is for the developer only.
  static platform::Result<DeploymentManifest> from_json(const nlohmann::json& value);
};

inline constexpr const char* EXTERNAL_CONTAINER_IMAGE = "external-container-image";

}  // namespace korvane::parts::manifest
