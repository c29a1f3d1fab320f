#include "parts/api/api.hpp"

#include "parts/constants.hpp"
#include "parts/errors.hpp"
#include "parts/system_info.hpp"
#include "platform/endpoints.hpp"
#include "platform/logging.hpp"
#include "platform/runtime.hpp"
#include "platform/strict_json.hpp"

#include <nlohmann/json.hpp>

#include <fstream>
#include <sstream>

namespace korvane::parts::api {

using errors::ErrorCode;
using nlohmann::json;

namespace {

constexpr logging::Target TARGET{"korvane::parts::api"};
constexpr auto LOGIN_TIME_LIMIT = std::chrono::seconds(30);
constexpr auto GRANTS_TIME_LIMIT = std::chrono::seconds(30);

// Reads a required string member.
bool take_string(const json& obj, const char* key, std::string& out, std::string& error) {
  auto it = obj.find(key);
  if (it == obj.end()) {
    error = fmt::format("missing field `{}`", key);
    return false;
  }
  if (!it->is_string()) {
    error = fmt::format("invalid type for field `{}`: expected a string", key);
    return false;
  }
  out = it->get<std::string>();
  return true;
}

// Reads an optional string member; null counts as absent.
bool take_optional_string(const json& obj, const char* key, std::optional<std::string>& out, std::string& error) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return true;
  if (!it->is_string()) {
    error = fmt::format("invalid type for field `{}`: expected a string", key);
    return false;
  }
  out = it->get<std::string>();
  return true;
}

const json* object_member(const json& obj, const char* key, bool required, std::string& error) {
  auto it = obj.find(key);
  if (it == obj.end() || (!required && it->is_null())) {
    if (required) error = fmt::format("missing field `{}`", key);
    return nullptr;
  }
  if (!it->is_object()) {
    error = fmt::format("invalid type for field `{}`: expected an object", key);
    return nullptr;
  }
  return &*it;
}

std::string body_error_text(const platform::http::Response& response, std::string_view what) {
  if (response.body_error) return response.body_error->text;
  auto parsed = platform::json::parse_lenient(response.body);
  if (!parsed) return fmt::format("error decoding {}: not valid JSON", what);
  return {};
}

// Reads a reply body with `decode`; on failure `error` says why.
template <class Decode>
auto decode_body(const platform::http::Response& response, std::string_view what, Decode decode, std::string& error)
    -> decltype(decode(std::declval<const json&>(), error)) {
  error = body_error_text(response, what);
  if (!error.empty()) return std::nullopt;
  return decode(*platform::json::parse_lenient(response.body), error);
}

// The description ends with a period and the form adds ". ": two periods.
std::string undecodable_message(std::string_view what, const std::string& error) {
  return fmt::format("{} - {}. Could not decode {}: {}", errors::code(ErrorCode::UnhandledAuthenticationError),
                     errors::description(ErrorCode::UnhandledAuthenticationError), what, error);
}

// A 401 reply: the cloud's "message", or why the body could not be decoded.
struct Refusal {
  bool decoded = false;
  std::string text;
};

Refusal read_refusal(const platform::http::Response& response) {
  std::string error = body_error_text(response, "401 response body");
  if (!error.empty()) return {false, error};
  auto parsed = platform::json::parse_lenient(response.body);
  std::string message;
  if (parsed->is_object() && take_string(*parsed, "message", message, error)) return {true, message};
  return {false, error.empty() ? "invalid type: expected an object" : error};
}

// Logs a 401 reply at `level`: the login logs refusals at debug level, the
// program fetch at error level.
void log_refusal(logging::Level level, const platform::http::Response& response) {
  auto refusal = read_refusal(response);
  if (refusal.decoded) ZLOG(level, TARGET, "Error: {}", refusal.text);
  else ZLOG(level, TARGET, "Error: 401 with an undecodable body: {}", refusal.text);
}

}  // namespace

std::optional<AuthorizeResponse> decode_authorize_response(const json& j, std::string& error) {
  if (!j.is_object()) {
    error = "invalid type: expected an object";
    return std::nullopt;
  }
  AuthorizeResponse r;
  const json* c2c = object_member(j, "commandAndControlChannel", true, error);
  if (!c2c) return std::nullopt;
  if (!take_string(*c2c, "channel", r.command_and_control_channel.channel, error) ||
      !take_string(*c2c, "token", r.command_and_control_channel.token, error)) {
    return std::nullopt;
  }
  const json* tunnel = object_member(j, "tellaryTunnel", true, error);
  if (!tunnel) return std::nullopt;
  if (!take_string(*tunnel, "consumerToken", r.tellary_tunnel.consumer_token, error) ||
      !take_string(*tunnel, "producerToken", r.tellary_tunnel.producer_token, error)) {
    return std::nullopt;
  }
  error.clear();
  const json* terminal = object_member(j, "terminalTunnel", false, error);
  if (!error.empty()) return std::nullopt;
  if (terminal) {
    TerminalTunnelResponse t;
    if (!take_optional_string(*terminal, "requestsChannel", t.requests_channel, error) ||
        !take_string(*terminal, "requestsToken", t.requests_token, error) ||
        !take_optional_string(*terminal, "responsesChannel", t.responses_channel, error) ||
        !take_string(*terminal, "responsesToken", t.responses_token, error) ||
        !take_optional_string(*terminal, "consumeWsUrl", t.consume_ws_url, error) ||
        !take_optional_string(*terminal, "produceWsUrl", t.produce_ws_url, error)) {
      return std::nullopt;
    }
    r.terminal_tunnel = std::move(t);
  }
  return r;
}

std::optional<std::vector<DeviceProgram>> decode_device_programs(const json& j, std::string& error) {
  if (!j.is_object()) {
    error = "invalid type: expected an object";
    return std::nullopt;
  }
  auto it = j.find("programs");
  if (it == j.end()) {
    error = "missing field `programs`";
    return std::nullopt;
  }
  if (!it->is_array()) {
    error = "invalid type for field `programs`: expected an array";
    return std::nullopt;
  }
  std::vector<DeviceProgram> programs;
  for (const auto& item : *it) {
    if (!item.is_object()) {
      error = "invalid type for a program: expected an object";
      return std::nullopt;
    }
    DeviceProgram p;
    if (!take_string(item, "id", p.id, error) || !take_string(item, "name", p.name, error)) return std::nullopt;
    auto hr = item.find("hardRealtime");
    if (hr != item.end()) {
      if (!hr->is_boolean()) {
        error = "invalid type for field `hardRealtime`: expected a boolean";
        return std::nullopt;
      }
      p.hard_realtime = hr->get<bool>();
    }
    programs.push_back(std::move(p));
  }
  return programs;
}

std::string get_operating_system_name() {
  std::ifstream in("/proc/sys/kernel/ostype");
  std::stringstream text;
  if (in) text << in.rdbuf();
  std::string name = text.str();
  if (!in || name.empty()) errors::fatal_error(errors::message(ErrorCode::OperatingSystemNotDetected));
  name.pop_back();  // the line feed
  if (name == "Linux") return "linux";
  if (name == "Windows") return "windows";
  errors::fatal_error(fmt::format("{} - {} You had {}.", errors::code(ErrorCode::UnsupportedOperatingSystem),
                                  errors::description(ErrorCode::UnsupportedOperatingSystem), name));
}

std::vector<platform::http::Header> authenticated_headers(const config::AgentConfig& config) {
  return {
      {"Content-Type", "application/json"},
      {"Accept", "application/json"},
      {"Agent-Id", config.get_agent_id()},
      {"Agent-Secret", config.get_agent_secret()},
  };
}

platform::http::Options cloud_call_options() {
  platform::http::Options options;
  options.follow_redirects = false;
  options.tcp_keepalive = true;
  return options;
}

boost::asio::awaitable<platform::Result<platform::http::Response, platform::http::Error>> fetch_channel_grants(
    const std::string& base_url, const std::string& agent_id, const std::string& agent_secret) {
  platform::http::Request request;
  request.method = "GET";
  request.url = base_url + "/agent/authenticated/web-socket-channels";
  request.headers = {{"Accept", "application/json"}, {"Agent-ID", agent_id}, {"Agent-Secret", agent_secret}};
  auto options = cloud_call_options();
  options.total_timeout = GRANTS_TIME_LIMIT;
  co_return co_await platform::http::send(std::move(request), options);
}

boost::asio::awaitable<std::optional<AuthorizeResponse>> AgentApi::authorize() const {
  std::string operating_system = get_operating_system_name();

  std::string device_info, kernel_config;
  auto uname = co_await system_info::get_uname_info();
  if (auto* err = std::get_if<system_info::SystemError>(&uname)) {
    ZLOG_DEBUG(TARGET, "Error fetching uname info: {}", err->text);
  } else {
    auto& texts = std::get<std::pair<std::string, std::string>>(uname);
    device_info = std::move(texts.first);
    auto read_config = [release = std::move(texts.second)] { return system_info::get_kernel_config(release); };
    auto config_text = co_await platform::run_blocking(std::move(read_config));
    if (auto* err = std::get_if<system_info::SystemError>(&config_text)) {
      ZLOG_DEBUG(TARGET, "{}", err->text);
    } else {
      kernel_config = std::move(std::get<std::string>(config_text));
    }
  }

  nlohmann::ordered_json body;
  body["agentId"] = config_.get_agent_id();
  body["agentSecret"] = config_.get_agent_secret();
  body["agentVersion"] = constants::AGENT_VERSION;
  body["architecture"] = constants::AGENT_ARCHITECTURE;
  body["capabilities"] = nlohmann::ordered_json::array();
  for (auto c : constants::AGENT_CAPABILITIES) body["capabilities"].push_back(c);
  body["deviceInfo"] = device_info;
  body["kernelConfig"] = kernel_config;
  body["operatingSystem"] = operating_system;
  body["variant"] = constants::AGENT_VARIANT;

  platform::http::Request request;
  request.method = "POST";
  request.url = std::string(platform::endpoints::API_ORIGIN) + "/agent/authenticate";
  request.headers = {{"Content-Type", "application/json"}, {"Accept", "application/json"}};
  request.body = body.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
  auto options = cloud_call_options();
  options.total_timeout = LOGIN_TIME_LIMIT;

  auto sent = co_await platform::http::send(std::move(request), options);
  if (!sent) co_return std::nullopt;  // no reply: the caller only sees autonomous mode
  const auto& response = *sent;

  if (response.status == 200) {
    std::string error;
    if (auto decoded = decode_body(response, "authenticate response body", decode_authorize_response, error)) {
      co_return decoded;
    }
    ZLOG_ERROR(TARGET, "{}", undecodable_message("authenticate response body", error));
    co_return std::nullopt;
  }
  if (response.status == 401) {
    log_refusal(logging::Level::Debug, response);
    co_return std::nullopt;
  }
  ZLOG_DEBUG(TARGET, "Error: {}, {}. Dest: {}", response.status,
             errors::message(ErrorCode::UnhandledAuthenticationError), platform::endpoints::API_ORIGIN);
  co_return std::nullopt;
}

boost::asio::awaitable<std::optional<std::vector<DeviceProgram>>> AgentApi::get_device_programs() const {
  platform::http::Request request;
  request.method = "GET";
  request.url = std::string(platform::endpoints::API_ORIGIN) + "/agent/authenticated/programs";
  request.headers = authenticated_headers(config_);

  auto options = cloud_call_options();
  auto sent = co_await platform::http::send(std::move(request), options);
  if (!sent) {
    ZLOG_ERROR(TARGET, "Error: {}", errors::message(ErrorCode::UnhandledAuthenticationError));
    co_return std::nullopt;
  }
  const auto& response = *sent;
  if (response.status == 200) {
    std::string error;
    if (auto programs = decode_body(response, "programs response body", decode_device_programs, error)) {
      co_return programs;
    }
    ZLOG_ERROR(TARGET, "{}", undecodable_message("programs response body", error));
    co_return std::nullopt;
  }
  if (response.status == 401) {
    log_refusal(logging::Level::Error, response);
    co_return std::nullopt;
  }
  ZLOG_ERROR(TARGET, "Error: {}", errors::message(ErrorCode::UnhandledAuthenticationError));
  co_return std::nullopt;
}

}  // namespace korvane::parts::api
