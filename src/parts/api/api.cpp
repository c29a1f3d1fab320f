/*
 * Builds the requests to the cloud, sends them through AgentApi::call and turns each outcome into
 * a value or a failure. A 401 has its body read as soon as it arrives, so that later steps can log
 * or convert the refusal without parsing it again. The login and the program list continue through
 * decode_body to typed results, and their failures are reduced by call_error to a plain
 * platform::Error. The other calls pass the full CallFailure to their caller. The client's one
 * piece of state is its configuration, and its calls need no particular order.
 */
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

namespace sj = platform::json;
using platform::Err;
using platform::Result;
using Kind = platform::Error::Kind;

constexpr logging::Target TARGET{"korvane::parts::api"};
// The limit covers connecting, sending and reading the login reply together; the device
// information gathered before the request does not count against it.
constexpr auto LOGIN_TIME_LIMIT = std::chrono::seconds(30);
// For every call whose own limit is not fixed: a cloud that accepts a request
// and never finishes its reply must not hold anything up for ever.
constexpr auto CALL_TIME_LIMIT = std::chrono::seconds(60);
constexpr auto GRANTS_TIME_LIMIT = std::chrono::seconds(30);

// A reply body read with `decode`, or why it could not be.
template <class Decode>
auto decode_body(const platform::http::Response& response, std::string_view what, Decode decode)
    -> decltype(decode(std::declval<const json&>())) {
  // A 200 reply can still have a body that broke off. Testing this first reports it as Network;
  // parsing the partial text would show it as a Parse error instead.
  if (response.body_error) return platform::fail(Kind::Network, response.body_error->text);
  auto parsed = sj::parse_lenient(response.body);
  if (!parsed) return platform::fail(Kind::Parse, fmt::format("error decoding {}: {}", what, parsed.error().text));
  // The decoder's result passes through unchanged, so valid JSON of the wrong shape keeps the
  // decoder's error kind and does not become Parse.
  return decode(*parsed);
}

// The description ends with a period and the form adds ". ": two periods.
std::string undecodable_message(std::string_view what, const platform::Error& error) {
  return fmt::format("{} - {}. Could not decode {}: {}", errors::code(ErrorCode::UnhandledAuthenticationError),
                     errors::description(ErrorCode::UnhandledAuthenticationError), what, error.text);
}

// A 401 reply: the cloud's "message", or why the body could not be decoded.
void read_refusal(CallFailure& failure) {
  // The body may be cut short here, so the read error takes the place of the message and
  // refusal_decoded stays false.
  if (failure.body_error) {
    failure.refusal = failure.body_error->text;
    return;
  }
  auto parsed = sj::parse_lenient(failure.body);
  if (!parsed) {
    failure.refusal = "error decoding 401 response body: " + parsed.error().text;
    return;
  }
  // A body such as [] is valid JSON and gets past the parser, yet it has no members to look up.
  if (!parsed->is_object()) {
    failure.refusal = "invalid type: expected an object";
    return;
  }
  auto message = sj::take_string(*parsed, "message");
  // This flag tells later code how to read refusal: the cloud's own words when true, the reason
  // for the failed decoding when false.
  failure.refusal_decoded = message.ok();
  failure.refusal = message ? std::move(*message) : std::move(message.error().text);
}

// Logs a 401 reply at `level`: the login logs refusals at debug level, the
// program fetch at error level.
void log_refusal(logging::Level level, const CallFailure& failure) {
  if (failure.refusal_decoded) ZLOG(level, TARGET, "Error: {}", failure.refusal);
  else ZLOG(level, TARGET, "Error: 401 with an undecodable body: {}", failure.refusal);
}

// Why a call failed, for the callers that take a platform::Error.
platform::Error call_error(const CallFailure& failure) {
  switch (failure.cause) {
    case CallFailure::Cause::Unsent:
      // The HTTP client's error is the base part of the failure; copying just that part keeps its
      // kind and text and leaves the reply fields behind.
      return static_cast<const platform::Error&>(failure);
    case CallFailure::Cause::Refused:
      if (failure.refusal_decoded) return {Kind::Refused, failure.refusal};
      return {Kind::Refused, "401 with an undecodable body: " + failure.refusal};
    case CallFailure::Cause::Status:
      break;
  }
  // Replaces the "HTTP 503" text set by call with "the cloud answered with status 503".
  return {Kind::Refused, fmt::format("the cloud answered with status {}", failure.status)};
}

// A reply that could not be decoded: logged, and returned with the same text.
platform::Error log_undecodable(std::string_view what, const platform::Error& error) {
  // The kind is carried over, so a caller can still tell a broken transfer from bad JSON although
  // the text is wrapped.
  platform::Error out{error.kind, undecodable_message(what, error)};
  ZLOG_ERROR(TARGET, "{}", out.text);
  return out;
}

using sj::put;

}  // namespace

// Reads the fields as a chain in which each step runs only if the one before it succeeded. The
// first bad field therefore decides the error, and no partly filled response is returned.
Result<AuthorizeResponse> decode_authorize_response(const json& j) {
  if (!j.is_object()) return platform::fail(Kind::Invalid, "invalid type: expected an object");
  AuthorizeResponse r;
  const json* c2c = nullptr;
  const json* tunnel = nullptr;
  const json* terminal = nullptr;
  // The next two lines dereference c2c, so they depend on this step having succeeded; tunnel
  // follows the same pattern further down.
  auto read = put(sj::take_object(j, "commandAndControlChannel"), c2c);
  if (read) read = put(sj::take_string(*c2c, "channel"), r.command_and_control_channel.channel);
  if (read) read = put(sj::take_string(*c2c, "token"), r.command_and_control_channel.token);
  if (read) read = put(sj::take_object(j, "tellaryTunnel"), tunnel);
  if (read) read = put(sj::take_string(*tunnel, "consumerToken"), r.tellary_tunnel.consumer_token);
  if (read) read = put(sj::take_string(*tunnel, "producerToken"), r.tellary_tunnel.producer_token);
  if (read) read = put(sj::take_optional_object(j, "terminalTunnel"), terminal);
  // A null terminal means the reply has no such object: terminal_tunnel stays empty and the login
  // still succeeds. Once the object is present its two tokens are required, and a bad one fails
  // the whole reply.
  if (read && terminal) {
    TerminalTunnelResponse t;
    read = put(sj::take_optional_string(*terminal, "requestsChannel"), t.requests_channel);
    if (read) read = put(sj::take_string(*terminal, "requestsToken"), t.requests_token);
    if (read) read = put(sj::take_optional_string(*terminal, "responsesChannel"), t.responses_channel);
    if (read) read = put(sj::take_string(*terminal, "responsesToken"), t.responses_token);
    if (read) read = put(sj::take_optional_string(*terminal, "consumeWsUrl"), t.consume_ws_url);
    if (read) read = put(sj::take_optional_string(*terminal, "produceWsUrl"), t.produce_ws_url);
    // Also runs after a failed field, but r is then dropped by the error return below.
    r.terminal_tunnel = std::move(t);
  }
  if (!read) return Err{std::move(read.error())};
  return r;
}

// One undecodable program fails the whole list, so a caller cannot mistake a partial list for the
// device's full set. An empty array is a success with no programs.
Result<std::vector<DeviceProgram>> decode_device_programs(const json& j) {
  if (!j.is_object()) return platform::fail(Kind::Invalid, "invalid type: expected an object");
  auto list = sj::take_array(j, "programs");
  if (!list) return Err{std::move(list.error())};
  std::vector<DeviceProgram> programs;
  // Two dereferences: the first opens the Result, the second follows the pointer to the array
  // inside it.
  for (const auto& item : **list) {
    if (!item.is_object()) return platform::fail(Kind::Invalid, "invalid type for a program: expected an object");
    DeviceProgram p;
    auto read = put(sj::take_string(item, "id"), p.id);
    if (read) read = put(sj::take_string(item, "name"), p.name);
    if (read) read = put(sj::take_bool(item, "hardRealtime", false), p.hard_realtime);
    if (!read) return Err{std::move(read.error())};
    programs.push_back(std::move(p));
  }
  return programs;
}

std::string get_operating_system_name() {
  std::ifstream in("/proc/sys/kernel/ostype");
  std::stringstream text;
  if (in) text << in.rdbuf();
  std::string name = text.str();
  // Has to come before pop_back, which is undefined on an empty string. A normal read of "Linux"
  // plus its line feed passes and is trimmed to "Linux" below.
  if (!in || name.empty()) errors::fatal_error(errors::message(ErrorCode::OperatingSystemNotDetected));
  name.pop_back();  // the line feed
  if (name == "Linux") return "linux";
  if (name == "Windows") return "windows";
  // No return follows, so this function relies on fatal_error not coming back.
  errors::fatal_error(fmt::format("{} - {} You had {}.", errors::code(ErrorCode::UnsupportedOperatingSystem),
                                  errors::description(ErrorCode::UnsupportedOperatingSystem), name));
}

// Copies both views into the request before its single await, then sorts the outcome by status.
// The endpoint methods below differ in path, header set, body and time limit, and share everything
// else here.
boost::asio::awaitable<Result<platform::http::Response, CallFailure>> AgentApi::call(
    std::string_view method, std::string_view path, Auth auth, std::optional<std::string> body,
    std::chrono::milliseconds limit) const {
  platform::http::Request request;
  request.method = std::string(method);
  request.url = std::string(platform::endpoints::API_ORIGIN) + std::string(path);
  if (auth == Auth::ChannelGrants) {
    // The grants request has its own header set and spelling.
    request.headers = {{"Accept", "application/json"},
                       {"Agent-ID", config_.get_agent_id()},
                       {"Agent-Secret", config_.get_agent_secret()}};
  } else {
    request.headers = {{"Content-Type", "application/json"}, {"Accept", "application/json"}};
  }
  // Adds the credentials to the JSON headers chosen above; Auth::None goes without them, and the
  // grants branch has already set its own.
  if (auth == Auth::Agent) {
    request.headers.push_back({"Agent-Id", config_.get_agent_id()});
    request.headers.push_back({"Agent-Secret", config_.get_agent_secret()});
  }
  request.body = std::move(body);
  platform::http::Options options;
  // A 3xx reply is not followed, so it ends below as a Status failure and the credential headers
  // are not sent on to another address.
  options.follow_redirects = false;
  options.tcp_keepalive = true;
  options.total_timeout = limit;

  auto sent = co_await platform::http::send(std::move(request), options);
  if (!sent) co_return Err{CallFailure{std::move(sent.error()), CallFailure::Cause::Unsent}};
  if (sent->status == 200) co_return std::move(*sent);

  // Every status but 200 arrives here, other success codes such as 204 included: 401 becomes
  // Refused, 204 or 503 becomes Status.
  CallFailure failure{{Kind::Refused, "HTTP " + std::to_string(sent->status)},
                      sent->status == 401 ? CallFailure::Cause::Refused : CallFailure::Cause::Status};
  failure.status = sent->status;
  failure.headers = std::move(sent->headers);
  failure.body = std::move(sent->body);
  failure.body_error = std::move(sent->body_error);
  // Must follow the moves above, because it reads failure.body and failure.body_error.
  if (failure.cause == CallFailure::Cause::Refused) read_refusal(failure);
  co_return Err{std::move(failure)};
}

boost::asio::awaitable<Result<AuthorizeResponse>> AgentApi::authorize() const {
  // Comes first because an unsupported system ends the process, and then no login is sent.
  std::string operating_system = get_operating_system_name();

  std::string device_info, kernel_config;
  // The device description is optional: if uname or the kernel configuration cannot be read, the
  // reason is logged at debug level, the field stays an empty string and the login goes ahead.
  auto uname = co_await system_info::get_uname_info();
  if (!uname) {
    ZLOG_DEBUG(TARGET, "Error fetching uname info: {}", uname.error().text);
  } else {
    device_info = std::move(uname->first);
    // The closure owns the release string, so the blocking read does not depend on uname, whose
    // second part has been moved away.
    auto read_config = [release = std::move(uname->second)] { return system_info::get_kernel_config(release); };
    auto config_text = co_await platform::run_blocking(std::move(read_config));
    if (!config_text) {
      ZLOG_DEBUG(TARGET, "{}", config_text.error().text);
    } else {
      kernel_config = std::move(*config_text);
    }
  }

  // An ordered_json writes its keys in the order they are set here; a plain json object would sort
  // them by name.
  nlohmann::ordered_json body;
  body["agentId"] = config_.get_agent_id();
  body["agentSecret"] = config_.get_agent_secret();
  body["agentVersion"] = constants::AGENT_VERSION;
  body["architecture"] = constants::AGENT_ARCHITECTURE;
  // Set before the loop so that an empty capability list is sent as [] and the key is not left
  // out.
  body["capabilities"] = nlohmann::ordered_json::array();
  for (auto c : constants::AGENT_CAPABILITIES) body["capabilities"].push_back(c);
  // Text read from the device may contain invalid UTF-8. The replace handler in the dump below
  // turns such bytes into U+FFFD, where the default handler would throw.
  body["deviceInfo"] = device_info;
  body["kernelConfig"] = kernel_config;
  body["operatingSystem"] = operating_system;
  body["variant"] = constants::AGENT_VARIANT;

  // The credentials are in the body: the login carries no credential headers.
  std::string text = body.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
  auto reply = co_await call("POST", "/agent/authenticate", Auth::None, std::move(text), LOGIN_TIME_LIMIT);
  if (reply) {
    auto decoded = decode_body(*reply, "authenticate response body", decode_authorize_response);
    if (decoded) co_return std::move(*decoded);
    co_return Err{log_undecodable("authenticate response body", decoded.error())};
  }
  const auto& failure = reply.error();
  switch (failure.cause) {
    case CallFailure::Cause::Unsent:  // the caller only sees autonomous mode
      break;
    case CallFailure::Cause::Refused:
      log_refusal(logging::Level::Debug, failure);
      break;
    case CallFailure::Cause::Status:
      ZLOG_DEBUG(TARGET, "Error: {}, {}. Dest: {}", failure.status,
                 errors::message(ErrorCode::UnhandledAuthenticationError), platform::endpoints::API_ORIGIN);
      break;
  }
  // The switch above only picks the log line; all three causes leave through this conversion.
  co_return Err{call_error(failure)};
}

boost::asio::awaitable<Result<std::vector<DeviceProgram>>> AgentApi::get_device_programs() const {
  auto reply = co_await call("GET", "/agent/authenticated/programs", Auth::Agent, std::nullopt, CALL_TIME_LIMIT);
  if (reply) {
    auto programs = decode_body(*reply, "programs response body", decode_device_programs);
    if (programs) co_return std::move(*programs);
    co_return Err{log_undecodable("programs response body", programs.error())};
  }
  if (reply.error().cause == CallFailure::Cause::Refused) {
    log_refusal(logging::Level::Error, reply.error());
  } else {
    // The client's own error and the status are not logged.
    ZLOG_ERROR(TARGET, "Error: {}", errors::message(ErrorCode::UnhandledAuthenticationError));
  }
  // A request that was not sent and a status such as 500 share one log line above; the returned
  // error is what tells them apart.
  co_return Err{call_error(reply.error())};
}

// Success means status 200 and nothing more: the reply's body is dropped, even if reading it
// failed. A failure is handed over whole, with its status, headers and body.
boost::asio::awaitable<platform::Status<CallFailure>> AgentApi::report_program_state(std::string body) const {
  auto reply = co_await call("POST", "/agent/authenticated/programs/report-status", Auth::Agent, std::move(body),
                             CALL_TIME_LIMIT);
  if (!reply) co_return Err{std::move(reply.error())};
  co_return platform::Unit{};
}

// The 200 response is returned undecoded, so the caller has to look at body_error before relying
// on the body.
boost::asio::awaitable<Result<platform::http::Response, CallFailure>> AgentApi::get_channel_grants() const {
  co_return co_await call("GET", "/agent/authenticated/web-socket-channels", Auth::ChannelGrants, std::nullopt,
                          GRANTS_TIME_LIMIT);
}

boost::asio::awaitable<platform::Status<CallFailure>> AgentApi::post_build_call(std::string_view what,
                                                                                std::string body) const {
  // The suffix is appended as it stands and must not begin with a slash: "add-log" gives
  // "/agent/authenticated/builds/add-log".
  std::string path = "/agent/authenticated/builds/";
  path += what;
  // call takes the path as a view; the local string stays alive in this coroutine's frame until
  // the await is over.
  auto reply = co_await call("POST", path, Auth::Agent, std::move(body), CALL_TIME_LIMIT);
  if (!reply) co_return Err{std::move(reply.error())};
  co_return platform::Unit{};
}

}  // namespace korvane::parts::api
