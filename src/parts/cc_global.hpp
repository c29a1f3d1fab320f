/*
 * Builds the two shared flags behind their mutexes. Each call makes a separate flag, so tasks that
 * are to see the same one must share its handle.
 */
#pragma once
// The two one-byte flags that coordinate the command-and-control tasks.
#include "platform/async_mutex.hpp"

#include <cstdint>
#include <memory>

namespace korvane::parts::cc::cc_global {

enum class ConnectionMode : std::uint8_t { Online = 0, Autonomous = 1 };
enum class RefreshProgramLogs : std::uint8_t { Requested = 0, Current = 1 };

using ConnectionModeHandle = platform::SharedMutex<ConnectionMode>;
using RefreshProgramLogsHandle = platform::SharedMutex<RefreshProgramLogs>;

inline ConnectionModeHandle make_connection_mode() {
  // Given explicitly, since a zero-initialised flag would read Online.
  return std::make_shared<platform::AsyncMutex<ConnectionMode>>(ConnectionMode::Autonomous);
}

inline RefreshProgramLogsHandle make_refresh_program_logs() {
  // Explicit for the same reason: zero would mean Requested.
  return std::make_shared<platform::AsyncMutex<RefreshProgramLogs>>(RefreshProgramLogs::Current);
}

}  // namespace korvane::parts::cc::cc_global
