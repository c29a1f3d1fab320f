#pragma once
// Reports of the state of the device's programs to the cloud.
#include "parts/api/api.hpp"
#include "parts/deploy/docker.hpp"
#include "platform/result.hpp"

#include <boost/asio/awaitable.hpp>

#include <map>
#include <string>
#include <vector>

namespace korvane::parts::cc {

// Gathers the state of the device's programs and sends it to the cloud.
// Failures are logged; the result is an error when nothing was accepted.
boost::asio::awaitable<platform::Status<>> handle_request_program_overview_message();

namespace program_state {

// The report body: every program the cloud lists, in its order, with its
// container's state ("not-deployed" when it has none).
std::string program_overview_body(const std::vector<api::DeviceProgram>& programs,
                                  const std::map<std::string, deploy::docker::ProgramStatus>& containers);

// Sends a report body; an error (Network: not sent, Refused: not accepted)
// when it was not accepted.
boost::asio::awaitable<platform::Status<>> push_local_programs_state_to_cloud(std::string body);

}  // namespace program_state
}  // namespace korvane::parts::cc
