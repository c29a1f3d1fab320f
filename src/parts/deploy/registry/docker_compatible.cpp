/*
 * Builds the engine record from a user name and access token in the manifest, or lets the pull go
 * ahead without one when no credentials are given.
 */
#include "parts/deploy/registry/docker_compatible.hpp"

namespace korvane::parts::deploy::registry::docker_compatible {

CredentialsResult credentials(const ExternalContainerImageSource& source) {
  if (!source.credentials) return std::optional<RegistryCredentials>();
  const auto& given = *source.credentials;
  auto username = require_string(given.username, "imageSource.credentials.username");
  if (!username) return platform::Err{std::move(username.error())};
  auto token = require_string(given.access_token, "imageSource.credentials.accessToken");
  if (!token) return platform::Err{std::move(token.error())};

  RegistryCredentials record;
  // `auth` is built first, because the moves below give up both strings.
  record.auth = docker_auth_value(*username, *token);
  // Other providers keep the manifest's host.
  record.serveraddress = source.provider == "docker-hub" ? std::string(DOCKER_HUB_INDEX) : source.registry_host;
  record.username = std::move(*username);
  record.password = std::move(*token);
  return std::optional<RegistryCredentials>(std::move(record));
}

}  // namespace korvane::parts::deploy::registry::docker_compatible
