#include "parts/cc/cc.hpp"

#include "platform/logging.hpp"

namespace korvane::parts::cc {

namespace {
constexpr logging::Target TARGET{"korvane::parts::cc"};
constexpr int C2C_RECONNECT_TIME_SECONDS = 4;
}  // namespace

CommandControl CommandControl::new_() { return CommandControl(config::AgentConfig::new_()); }

boost::asio::awaitable<void> CommandControl::initialize(
    const cc_global::ConnectionModeHandle& connection_mode,
    const cc_global::RefreshProgramLogsHandle& refresh_program_logs) {
  (void)connection_mode;
  (void)refresh_program_logs;
  ZLOG_INFO(TARGET, "Parameter 'c2c_reconnect_time' set to {} seconds", C2C_RECONNECT_TIME_SECONDS);
  co_return;
}

}  // namespace korvane::parts::cc
