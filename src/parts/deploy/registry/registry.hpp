#pragma once
// Registry credentials for an external container image: the provider named by
// the image source turns its credentials into the record the engine gets with
// the pull, into the decision to pull without credentials, or into a failure
// message for the build log. Failure messages never hold a credential value.
#include "parts/manifest.hpp"
#include "platform/docker_client.hpp"
#include "platform/result.hpp"

#include <boost/asio/awaitable.hpp>

#include <optional>
#include <string>
#include <string_view>

namespace korvane::parts::deploy::registry {

using platform::docker::RegistryCredentials;

// The manifest's own image source: the providers read it as it was received.
using manifest::ExternalContainerImageCredentials;
using manifest::ExternalContainerImageSource;

// A record (pull with it), no record (pull without credentials), or a failure
// whose text is the message: Invalid for credentials the manifest lacks or
// gives wrongly, Network and Refused for a provider's service that could not
// be reached or said no.
using CredentialsResult = platform::Result<std::optional<RegistryCredentials>>;

// A copy of `value` when it is given and not empty; otherwise the failure
// "{key} is required.".
platform::Result<std::string> require_string(const std::optional<std::string>& value, std::string_view key);

// "user:password" in standard Base64, the engine's `auth` value.
std::string docker_auth_value(std::string_view username, std::string_view password);

// Chooses the provider by `source.provider` (exact, case-sensitive) and
// returns its result unchanged.
boost::asio::awaitable<CredentialsResult> external_image_credentials(const ExternalContainerImageSource& source);

}  // namespace korvane::parts::deploy::registry
