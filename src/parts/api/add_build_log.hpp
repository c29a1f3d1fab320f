#pragma once
// The build-log calls: a deployment reports its progress to the cloud as the
// build log of the manifest's build, and finally the build's status. Each call
// logs its own outcome; only a request that was not sent at all comes back to
// the caller as an error (the HTTP client's text).
#include "platform/result.hpp"

#include <boost/asio/awaitable.hpp>

#include <string>

namespace korvane::parts::api::add_build_log {

using platform::Result;
using platform::Status;

// Sends "[Agent] " + `message` as an "info" or "error" line. An error line the
// cloud accepts also marks the build failed.
boost::asio::awaitable<Status<>> add_log_to_build_deployment(const std::string& build_id,
                                                             const std::string& message, bool is_error);

boost::asio::awaitable<Status<>> mark_build_deployment_as_failed(const std::string& build_id);

boost::asio::awaitable<Status<>> mark_build_deployment_as_completed(const std::string& build_id);

}  // namespace korvane::parts::api::add_build_log
