#pragma once
// What the web server answers, apart from how it talks to its clients: one
// request head (and its body on demand) in, one response out. The connection
// handling in web_server.cpp knows nothing else of the routes.
#include "parts/assets/assets.hpp"
#include "parts/cc_global.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>
#include <nlohmann/json_fwd.hpp>

#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace korvane::web_server {

inline constexpr std::string_view HEADER_LOGO_PATH = "/device-assets/header-logo";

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

// False when a request that changes state names a "Host" other than an IP
// literal, "localhost" or this device's own host name (also with ".local"):
// a page whose name was rebound to the device's address sends its own name,
// and would otherwise pass the origin check as same-origin.
bool host_allowed(const RequestHead& req);
// "localhost" or this device's host name, also with ".local"; any letter case.
bool names_this_device(std::string_view host);

// The app list's JSON body from the engine's container list; skipped
// containers are logged. Fails with the message to log.
platform::Result<std::string> apps_body(const nlohmann::json& containers, const std::string& device_name);

// The built-in web page, the app list, the online state and the header logo.
class Routes {
 public:
  explicit Routes(parts::cc::cc_global::ConnectionModeHandle connection_mode);

  // Every outcome is a response. `body` yields the request body on demand.
  boost::asio::awaitable<Response> handle(const RequestHead& req, parts::assets::UploadBody& body);

 private:
  boost::asio::awaitable<Response> serve_apps(const RequestHead& req);
  boost::asio::awaitable<Response> serve_state();
  boost::asio::awaitable<Response> serve_header_logo(const RequestHead& req);
  boost::asio::awaitable<Response> delete_header_logo();
  boost::asio::awaitable<Response> accept_header_logo(const RequestHead& req, parts::assets::UploadBody& body);

  parts::cc::cc_global::ConnectionModeHandle connection_mode_;
};

}  // namespace korvane::web_server
