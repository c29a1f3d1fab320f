#pragma once
// The pull of an image with registry credentials: one raw HTTP/1.1 request
// over the engine's local socket, its reply judged line by line as it streams.
#include "parts/deploy/pull_reply.hpp"
#include "platform/docker_client.hpp"
#include "platform/registry_auth.hpp"
#include "platform/result.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <string>
#include <string_view>

namespace korvane::parts::deploy::docker {

using platform::Result;
using platform::Status;
using platform::docker::EngineError;
using platform::docker::insert_string;
using platform::docker::registry_auth_header;
using platform::docker::RegistryCredentials;

struct RawPullOptions {
  // Always the local engine, whatever DOCKER_HOST names.
  std::string socket_path = "/var/run/docker.sock";
  // Connecting and writing the request, as every engine request.
  std::chrono::milliseconds connect_write_limit{120000};
  // The longest silence of the engine while the image is pulled.
  std::chrono::milliseconds inactivity_limit{120000};
};

// The request's bytes: the head alone, there is no body. `auth_header` is
// the "X-Registry-Auth" value.
std::string raw_pull_request(const std::string& api_version, const std::string& reference,
                             const std::string& auth_header);

// The data of a whole chunked body, or an IoError with one of the failure
// texts of pull_reply.hpp.
Result<std::string, EngineError> decode_chunked_response(std::string_view body);

// Judges a whole reply to the pull of `reference`, logging the outcome.
Status<EngineError> handle_pull_response(const std::string& reference, std::string_view reply);

// Logs and turns a verdict into the pull's result.
Status<EngineError> judge_pull(const std::string& reference, const PullVerdict& verdict);

// Pulls `reference` (":latest" when it names no tag or digest) with `creds`.
boost::asio::awaitable<Status<EngineError>> pull_image_reference_with_registry_auth(
    const std::string& reference, const RegistryCredentials& creds);
boost::asio::awaitable<Status<EngineError>> pull_image_reference_with_registry_auth(
    const std::string& reference, const RegistryCredentials& creds, RawPullOptions options);

}  // namespace korvane::parts::deploy::docker
