/*
 * Checks the manifest's client id and secret and copies them into an engine record, without
 * contacting Azure; the first value that is missing or empty ends the call with its message.
 */
#include "parts/deploy/registry/azure.hpp"

namespace korvane::parts::deploy::registry::azure {

CredentialsResult credentials(const ExternalContainerImageSource& source) {
  if (!source.credentials) {
    return platform::fail(platform::Error::Kind::Invalid,
                          "imageSource.credentials is required for Azure Container Registry.");
  }
  const auto& given = *source.credentials;
  auto client_id = require_string(given.client_id, "imageSource.credentials.clientId");
  if (!client_id) return platform::Err{std::move(client_id.error())};
  auto client_secret = require_string(given.client_secret, "imageSource.credentials.clientSecret");
  if (!client_secret) return platform::Err{std::move(client_secret.error())};

  RegistryCredentials record;
  record.username = std::move(*client_id);
  record.password = std::move(*client_secret);
  // The host is copied as the manifest gives it, with no scheme or path added.
  record.serveraddress = source.registry_host;
  return std::optional<RegistryCredentials>(std::move(record));
}

}  // namespace korvane::parts::deploy::registry::azure
