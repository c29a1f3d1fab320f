#pragma once
// Client of the cloud REST API: the login and the device's programs.
#include "parts/config.hpp"
#include "platform/http_client.hpp"

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json_fwd.hpp>

#include <optional>
#include <string>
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

// Decoders of the cloud's replies. On failure they return nothing and put a
// short reason into `error`.
std::optional<AuthorizeResponse> decode_authorize_response(const nlohmann::json& j, std::string& error);
std::optional<std::vector<DeviceProgram>> decode_device_programs(const nlohmann::json& j, std::string& error);

// "linux" or "windows"; any other operating system is fatal.
std::string get_operating_system_name();

// The agent's own request headers for authenticated calls, in their order.
std::vector<platform::http::Header> authenticated_headers(const config::AgentConfig& config);

// Connect-and-handshake limit and keep-alive for cloud calls that carry no
// overall time limit.
platform::http::Options cloud_call_options();

// GET <base_url>/agent/authenticated/web-socket-channels with the grants'
// own headers ("Accept", "Agent-ID", "Agent-Secret"), limited to 30 s for the
// whole exchange. The reply is returned as it came; its reader decides.
boost::asio::awaitable<platform::Result<platform::http::Response, platform::http::Error>> fetch_channel_grants(
    const std::string& base_url, const std::string& agent_id, const std::string& agent_secret);

class AgentApi {
 public:
  explicit AgentApi(config::AgentConfig config) : config_(std::move(config)) {}

  // The login; nothing when it failed for any reason (already logged).
  boost::asio::awaitable<std::optional<AuthorizeResponse>> authorize() const;

  // The device's programs; nothing when the request failed (already logged).
  boost::asio::awaitable<std::optional<std::vector<DeviceProgram>>> get_device_programs() const;

 private:
  config::AgentConfig config_;
};

}  // namespace korvane::parts::api
