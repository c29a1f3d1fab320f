#pragma once
// The local HTTP/1.1 server: the built-in web page, the device's app list,
// the online state and the header logo. No TLS, no users, no CORS. This file
// owns the listening socket and the connections; routes.hpp what they answer.
#include "web_server/routes.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>

namespace korvane::web_server {

// What one client may hold of the server.
struct Limits {
  std::size_t header_bytes = 8192;                      // request line and headers
  std::chrono::milliseconds idle{30000};                // waiting for a request head
  std::chrono::milliseconds body_stall{30000};          // waiting for the next body chunk
  // Writing one response: this grace plus its length at `min_rate`, so a
  // reader that takes its bytes slowly cannot keep a connection for hours.
  std::chrono::milliseconds write{60000};
  std::size_t min_rate = 32768;                         // bytes per second
  std::size_t max_connections = 64;                     // open at once; more are closed at once
  // Each client address is sure of this many of them; see ConnectionTable.
  std::size_t per_address = 16;
  std::size_t drain_bytes = 65536;                      // unread body skipped to keep a connection
};

class WebServer : public std::enable_shared_from_this<WebServer> {
 public:
  WebServer(boost::asio::ip::tcp::endpoint listen_addr, parts::cc::cc_global::ConnectionModeHandle connection_mode,
            Limits limits = {});

  // Binds and serves until the server fails; logs the failure and returns.
  static boost::asio::awaitable<void> start(std::shared_ptr<WebServer> self);

  // Every outcome is a response. `body` yields the request body on demand.
  boost::asio::awaitable<Response> handle_request(const RequestHead& req, parts::assets::UploadBody& body);

  const Limits& limits() const { return limits_; }
  // The port the server listens on once it is bound (0 before).
  std::uint16_t port() const { return bound_port_.load(); }

 private:
  boost::asio::ip::tcp::endpoint listen_addr_;
  Routes routes_;
  Limits limits_;
  std::atomic<std::uint16_t> bound_port_{0};
};

}  // namespace korvane::web_server
