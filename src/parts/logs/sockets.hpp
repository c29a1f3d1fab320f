#pragma once
// One open program-log channel and the map that holds them.
#include "platform/async_mutex.hpp"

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
  std::string program_id;
  // Pings sent since the last frame came from the cloud.
  std::uint16_t pings_in_flight = 0;
};

using SharedSocket = platform::SharedMutex<Socket>;
// Keyed by the grant's channel name.
using SocketMap = std::unordered_map<std::string, SharedSocket>;
using SharedSocketMap = platform::SharedMutex<SocketMap>;

}  // namespace korvane::channel_manager::sockets
