#pragma once
// The local HTTP/1.1 server: the built-in web page, the device's app list,
// the online state and the header logo. No TLS, no users, no CORS.
#include "parts/assets/assets.hpp"
#include "parts/cc_global.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>
#include <nlohmann/json_fwd.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace korvane::web_server {

inline constexpr std::string_view HEADER_LOGO_PATH = "/device-assets/header-logo";

// What one client may hold of the server.
struct Limits {
  std::size_t header_bytes = 8192;                      // request line and headers
  std::chrono::milliseconds idle{30000};                // waiting for a request head
  std::chrono::milliseconds body_stall{30000};          // waiting for the next body chunk
  std::chrono::milliseconds write{60000};               // writing one response
  std::size_t max_connections = 64;                     // open at once; more are closed at once
  std::size_t drain_bytes = 65536;                      // unread body skipped to keep a connection
};

using RequestHead = boost::beast::http::request_header<>;

struct Response {
  unsigned status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  // Owned bytes, a view of data that lives as long as the process, or an open
  // stored file sent in pieces.
  std::variant<std::string, std::string_view, std::shared_ptr<const parts::assets::StoredFile>> body;
  // The request's body was left unread on purpose: close after answering.
  bool close = false;

  // The bytes of an in-memory body; empty for a file.
  std::string_view body_view() const;
};

// A response with one header "Content-Type: text/plain; charset=utf-8".
Response plain(unsigned status, std::string_view text);

// "If-None-Match" matching for the app list: a comma-separated list, "*",
// and weak tags ("W/") compared as strong ones.
bool etag_matches(std::string_view header, std::string_view etag);

// The "Content-Type" for an embedded file, from the text after the last ".".
std::string_view content_type_for(std::string_view path);

// A request header's value as text: empty when absent or when it holds a byte
// other than TAB and 0x20..0x7E.
std::string header_text(const RequestHead& req, std::string_view name);

// False when a request that changes state carries an "Origin" that names
// another host (or port) than its "Host" header: a page elsewhere must not
// upload or remove the logo through the user's browser.
bool origin_allowed(const RequestHead& req);

// The app list's JSON body from the engine's container list; skipped
// containers are logged. Fails with the message to log.
platform::Result<std::string, std::string> apps_body(const nlohmann::json& containers,
                                                     const std::string& device_name);

class WebServer : public std::enable_shared_from_this<WebServer> {
 public:
  WebServer(boost::asio::ip::tcp::endpoint listen_addr, parts::cc::cc_global::ConnectionModeHandle connection_mode,
            Limits limits = {});

  // Binds and serves until the server fails; logs the failure and returns.
  static boost::asio::awaitable<void> start(std::shared_ptr<WebServer> self);

  // Every outcome is a response. `body` yields the request body on demand.
  boost::asio::awaitable<Response> handle_request(const RequestHead& req, parts::assets::UploadBody& body);

  const Limits& limits() const { return limits_; }

 private:
  boost::asio::awaitable<Response> serve_apps(const RequestHead& req);
  boost::asio::awaitable<Response> serve_state();
  boost::asio::awaitable<Response> serve_header_logo(const RequestHead& req);
  boost::asio::awaitable<Response> delete_header_logo();
  boost::asio::awaitable<Response> accept_header_logo(const RequestHead& req, parts::assets::UploadBody& body);

  boost::asio::ip::tcp::endpoint listen_addr_;
  parts::cc::cc_global::ConnectionModeHandle connection_mode_;
  Limits limits_;

 public:
  // Connections being served; internal to the accept loop.
  std::atomic<std::size_t> open_connections{0};
};

}  // namespace korvane::web_server
