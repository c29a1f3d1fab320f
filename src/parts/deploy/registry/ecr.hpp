#pragma once
// Amazon ECR: the registry password comes from the service's
// GetAuthorizationToken operation, called with the deployment's static AWS
// credentials.
#include "parts/deploy/registry/registry.hpp"
#include "platform/encoding.hpp"

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace korvane::parts::deploy::registry::ecr {

struct EcrOptions {
  // The service's address; "{region}" stands for the region.
  std::string endpoint;
  // Connecting, the TLS handshake and the whole exchange.
  std::chrono::milliseconds time_limit{30000};
  // The signing time; the system clock when not given.
  std::optional<platform::encoding::Instant> now;
};

// The compiled-in endpoint and limits.
EcrOptions default_options();

// Lower-case letters, digits and dashes, 1 to 32 of them: safe inside a host
// name.
bool is_valid_region(std::string_view region);

// `endpoint` with every "{region}" replaced by `region`. The China regions
// ("cn-...") are served under "amazonaws.com.cn": a host ending in
// "amazonaws.com" gets the ".cn" for them.
std::string endpoint_for_region(std::string_view endpoint, std::string_view region);

// The user name and password in a GetAuthorizationToken token, or a failure
// message.
platform::Result<std::pair<std::string, std::string>> decode_authorization_token(std::string_view token);

// Credentials are required, and so are "awsAccountId", "region",
// "awsAccessKeyId" and "awsSecretAccessKey", tested in this order before any
// request is made.
boost::asio::awaitable<CredentialsResult> credentials(const ExternalContainerImageSource& source);
boost::asio::awaitable<CredentialsResult> credentials(const ExternalContainerImageSource& source,
                                                      EcrOptions options);

}  // namespace korvane::parts::deploy::registry::ecr
