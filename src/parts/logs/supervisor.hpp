#pragma once
// The program-logs supervisor.
#include "parts/cc_global.hpp"
#include "parts/logs/manager.hpp"

#include <boost/asio/awaitable.hpp>

namespace korvane::parts::cc::cc_handler {

// The program-logs supervisor: runs log forwarding while online, stops it
// while autonomous, restarts it when RefreshProgramLogs asks. Never returns.
boost::asio::awaitable<void> send_program_logs(cc_global::ConnectionModeHandle connection_mode,
                                               cc_global::RefreshProgramLogsHandle refresh_program_logs,
                                               channel_manager::manager::SharedChannelManager channel_manager);

}  // namespace korvane::parts::cc::cc_handler
