/*
 * Picks the credential builder for an image source's provider and holds the helpers the builders
 * draw on: the test for required values and the `auth` encoding. Of the branches, the Amazon ECR
 * one alone waits on the network; the others work from the manifest.
 */
#include "parts/deploy/registry/registry.hpp"

#include "parts/deploy/registry/azure.hpp"
#include "parts/deploy/registry/docker_compatible.hpp"
#include "parts/deploy/registry/ecr.hpp"
#include "platform/encoding.hpp"

#include <fmt/format.h>

namespace korvane::parts::deploy::registry {

platform::Result<std::string> require_string(const std::optional<std::string>& value, std::string_view key) {
  // A value made of blanks alone passes.
  if (!value || value->empty()) {
    return platform::fail(platform::Error::Kind::Invalid, fmt::format("{} is required.", key));
  }
  return *value;
}

std::string docker_auth_value(std::string_view username, std::string_view password) {
  std::string joined;
  joined.reserve(username.size() + 1 + password.size());
  // "user" and "pass" give "dXNlcjpwYXNz".
  joined.append(username).append(":").append(password);
  return platform::encoding::base64_encode(joined);
}

boost::asio::awaitable<CredentialsResult> external_image_credentials(const ExternalContainerImageSource& source) {
  if (source.provider == "docker-hub" || source.provider == "custom") {
    co_return docker_compatible::credentials(source);
  }
  if (source.provider == "azure-container-registry") co_return azure::credentials(source);
  if (source.provider == "amazon-ecr") co_return co_await ecr::credentials(source);
  // "Docker-Hub" or an empty name ends here too.
  co_return platform::fail(platform::Error::Kind::Invalid,
                           fmt::format("Unsupported external container image provider '{}'.", source.provider));
}

}  // namespace korvane::parts::deploy::registry
