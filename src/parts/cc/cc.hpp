#pragma once
// The root of the command-and-control subsystem.
#include "parts/cc/cc_global.hpp"
#include "parts/config.hpp"

#include <boost/asio/awaitable.hpp>

namespace korvane::parts::cc {

class CommandControl {
 public:
  // Loads the configuration; a missing or malformed file is fatal.
  static CommandControl new_();

  // Starts the subsystem's long-running tasks and returns.
  boost::asio::awaitable<void> initialize(const cc_global::ConnectionModeHandle& connection_mode,
                                          const cc_global::RefreshProgramLogsHandle& refresh_program_logs);

 private:
  explicit CommandControl(config::AgentConfig config) : config_(std::move(config)) {}
  config::AgentConfig config_;
};

}  // namespace korvane::parts::cc
