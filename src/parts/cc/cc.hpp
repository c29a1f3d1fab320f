#pragma once
// The root of the command-and-control subsystem.
#include "parts/logs/manager.hpp"
#include "parts/cc_global.hpp"
#include "parts/api/api.hpp"
#include "parts/config.hpp"
#include "parts/deploy/service.hpp"

#include <boost/asio/awaitable.hpp>

#include <nlohmann/json.hpp>

#include <memory>
#include <string>

namespace korvane::parts::cc {

class CommandControl {
 public:
  // Loads the configuration; a missing or malformed file is fatal.
  static CommandControl new_();

  // Starts the subsystem's long-running tasks and returns.
  boost::asio::awaitable<void> initialize(const cc_global::ConnectionModeHandle& connection_mode,
                                          const cc_global::RefreshProgramLogsHandle& refresh_program_logs);

 private:
  explicit CommandControl(config::AgentConfig config) : api_(config), config_(std::move(config)) {}
  api::AgentApi api_;
  config::AgentConfig config_;
};

// Reads a deployment manifest from `data` and runs the deployment to its end.
boost::asio::awaitable<void> handle_deployment_advise_message(
    nlohmann::json data, const channel_manager::manager::SharedChannelManager& channel_manager,
    const cc_global::RefreshProgramLogsHandle& refresh_program_logs);

// Reads one command ({"type": ..., "data": ...}) and runs its handler to the
// end. Every outcome is logged. True when the text was a command (an object
// with a string "type"), whether or not a handler knew it.
boost::asio::awaitable<bool> parse_and_switch_message(const std::string& message,
                                                      const channel_manager::manager::SharedChannelManager& channel_manager,
                                                      const cc_global::RefreshProgramLogsHandle& refresh_program_logs);

}  // namespace korvane::parts::cc
