#pragma once
// One open program-log channel and the map that holds them.
#include "platform/async_mutex.hpp"

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>

namespace korvane::platform::ws {
class Connection;
}

namespace korvane::channel_manager::sockets {

struct Socket {
  // Dropping the last reference closes the connection without a close frame.
  std::shared_ptr<platform::ws::Connection> stream;
  // Pings sent since the last frame came from the cloud.
  std::uint16_t pings_in_flight = 0;
  // Where the keep-alive's last ping stands among the bytes of the
  // connection: how many had been written once it went out; how many the
  // peer had acknowledged at the keep-alive's last look, and when that last
  // grew. A ping that still waits behind bytes that keep moving cannot have
  // been answered yet.
  std::uint64_t ping_written_at = 0;
  std::uint64_t acknowledged = 0;
  std::chrono::steady_clock::time_point moved_at{};
};

// A socket behind its own lock, with the program it serves. The program is
// fixed when the channel opens and so is kept outside the lock: finding a
// program's sockets never waits for another program's send.
class LockedSocket : public platform::AsyncMutex<Socket> {
 public:
  LockedSocket(std::string program_id, Socket socket)
      : platform::AsyncMutex<Socket>(std::move(socket)), program_id(std::move(program_id)) {}

  const std::string program_id;
};

using SharedSocket = std::shared_ptr<LockedSocket>;
// Keyed by the grant's channel name.
using SocketMap = std::unordered_map<std::string, SharedSocket>;
using SharedSocketMap = platform::SharedMutex<SocketMap>;

}  // namespace korvane::channel_manager::sockets
