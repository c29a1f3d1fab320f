#pragma once
// Client of the cloud REST API: the login and the device's programs.
#include "parts/config.hpp"
#include "platform/http_client.hpp"
#include "platform/result.hpp"

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json_fwd.hpp>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace korvane::parts::api {

struct CommandAndControlChannelResponse {
  std::string channel;
  std::string token;
};

struct TellaryTunnelResponse {
  std::string consumer_token;
  std::string producer_token;
};

struct TerminalTunnelResponse {
  std::optional<std::string> requests_channel;
  std::string requests_token;
  std::optional<std::string> responses_channel;
  std::string responses_token;
  std::optional<std::string> consume_ws_url;
  std::optional<std::string> produce_ws_url;
};

struct AuthorizeResponse {
  CommandAndControlChannelResponse command_and_control_channel;
  TellaryTunnelResponse tellary_tunnel;
  std::optional<TerminalTunnelResponse> terminal_tunnel;
};

struct DeviceProgram {
  std::string id;
  std::string name;
  bool hard_realtime = false;
};

// Decoders of the cloud's replies; the error says why one is not decodable.
platform::Result<AuthorizeResponse> decode_authorize_response(const nlohmann::json& j);
platform::Result<std::vector<DeviceProgram>> decode_device_programs(const nlohmann::json& j);

// "linux" or "windows"; any other operating system is fatal.
std::string get_operating_system_name();

// A cloud call that did not end in a 200 reply. Unsent: the HTTP client's
// error; Refused and Status: kind Refused, text "HTTP <status>".
struct CallFailure : platform::Error {
  enum class Cause {
    Unsent,   // no reply status arrived (connection, TLS, name, the time limit)
    Refused,  // 401
    Status,   // any other status
  } cause;
  unsigned status = 0;
  std::vector<platform::http::Header> headers;  // Refused and Status: as received
  // Refused and Status: the reply body as far as it could be read, and why
  // not all of it could be.
  std::string body;
  std::optional<platform::Error> body_error;
  // Refused: the cloud's "message", or why the body could not be decoded.
  bool refusal_decoded = false;
  std::string refusal;
};

class AgentApi {
 public:
  explicit AgentApi(config::AgentConfig config) : config_(std::move(config)) {}

  // The login, or why it failed: Network when the exchange did not complete,
  // Refused for a status other than 200, the decoder's kind for a reply that
  // cannot be read. Only a reply that never came goes unlogged here.
  boost::asio::awaitable<platform::Result<AuthorizeResponse>> authorize() const;

  // The device's programs, or why the request failed (the same kinds); every
  // failure is logged here.
  boost::asio::awaitable<platform::Result<std::vector<DeviceProgram>>> get_device_programs() const;

  // Sends a program-state report (a JSON text). Nothing is logged here: the
  // caller says what a failure means.
  boost::asio::awaitable<platform::Status<CallFailure>> report_program_state(std::string body) const;

  // The channel grants, limited to 30 s for the whole exchange. Nothing is
  // logged here: the grants reader says what a reply means.
  boost::asio::awaitable<platform::Result<platform::http::Response, CallFailure>> get_channel_grants() const;

  // The build-log calls: a JSON text POSTed to "/agent/authenticated/builds/"
  // followed by `what` ("add-log", "set-status/failed", ...). Nothing is
  // logged here.
  boost::asio::awaitable<platform::Status<CallFailure>> post_build_call(std::string_view what,
                                                                        std::string body) const;

 private:
  enum class Auth { None, Agent, ChannelGrants };
  // Every call to the cloud's REST API: its headers, its time limit for the
  // whole exchange (reply body included), no redirects, keep-alive, and the
  // 200 / 401 / other ladder. A 200 reply is returned as it came, its body
  // possibly incomplete (`body_error`).
  boost::asio::awaitable<platform::Result<platform::http::Response, CallFailure>> call(
      std::string_view method, std::string_view path, Auth auth, std::optional<std::string> body,
      std::chrono::milliseconds limit) const;

  config::AgentConfig config_;
};

}  // namespace korvane::parts::api
