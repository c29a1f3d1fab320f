/*
 * Talks to the Docker Engine's HTTP API over a Unix socket, with a connection of its own for each
 * request made here. Client methods build a request and pass it to a helper that expects either
 * JSON or a bare status. Both helpers first put the API version into the path, asking the engine
 * for it on first use and remembering the answer in the state shared by copies of the client.
 * Engine refusals, transport failures and unusable JSON all come back as `EngineError` values.
 */
#include "platform/docker_client.hpp"

#include "platform/docker_connection.hpp"
#include "platform/encoding.hpp"
#include "platform/runtime.hpp"
#include "platform/strict_json.hpp"

#include <boost/asio/this_coro.hpp>
#include <boost/beast/http/verb.hpp>
#include <fmt/format.h>

#include <sys/un.h>

#include <charconv>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <utility>

namespace korvane::platform::docker {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using asio::awaitable;
using namespace detail;

namespace {

constexpr const char* DEFAULT_SOCKET = "/var/run/docker.sock";
// An engine that does not say which version it speaks gets 1.41 (Docker
// 20.10's) rather than our own: engines serve versions older than theirs but
// refuse newer ones outright.
constexpr const char* FALLBACK_API_VERSION = "1.41";


// "major.minor" as two numbers, for comparing API versions.
std::optional<std::pair<unsigned, unsigned>> parse_api_version(std::string_view v) {
  auto dot = v.find('.');
  if (dot == std::string_view::npos) return std::nullopt;
  auto number = [](std::string_view s) -> std::optional<unsigned> {
    unsigned n = 0;
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
    // The whole text must be digits: "1.41" gives 1 and 41, while "1.4x" and "1.2.3" are refused
    // because parsing stops before the end.
    if (s.empty() || ec != std::errc{} || end != s.data() + s.size()) return std::nullopt;
    return n;
  };
  auto major = number(v.substr(0, dot));
  auto minor = number(v.substr(dot + 1));
  if (!major || !minor) return std::nullopt;
  return std::pair{*major, *minor};
}

// Picks the lower of the two versions. They are compared as numbers, so 1.9 ranks below 1.41,
// which a text comparison would get wrong. `AGENT_API_VERSION` is dereferenced unchecked and must
// stay in the "major.minor" form.
std::string choose_api_version(std::string_view reported) {
  auto ours = *parse_api_version(Client::AGENT_API_VERSION);
  auto theirs = parse_api_version(reported);
  if (!theirs) return FALLBACK_API_VERSION;
  if (*theirs < ours) return fmt::format("{}.{}", theirs->first, theirs->second);
  return Client::AGENT_API_VERSION;
}

std::string flag(bool b) { return b ? "true" : "false"; }

struct Reply {
  unsigned status = 0;
  std::string api_version;
  std::string body;
};

// Both parameters are taken by value because the coroutine is created first and started later on a
// strand; its frame has to own them. The connection lives only as long as this one exchange.
awaitable<Result<Reply, EngineError>> plain_exchange(std::string socket_path, Request req) {
  Connection c(co_await asio::this_coro::executor);
  auto head = co_await send_and_read_head(c, socket_path, req);
  if (!head) co_return Err{head.error()};
  // These bodies are small and come at once, so the time limit still runs.
  auto body = co_await read_whole_body(c);
  if (!body) co_return Err{body.error()};
  co_return Reply{c.status(), c.header("Api-Version"), std::move(*body)};
}

}  // namespace

// ---- Client ----

namespace {

// The version is looked up twice: once without the lock for the usual case, and again after it,
// because a caller that waited there may find that the one before it has already stored the
// answer. Several first requests at once thus lead to one successful ping, not one each.
awaitable<Result<std::string, EngineError>> negotiated_version(State st) {
  if (auto v = st->known_version()) co_return *v;
  auto guard = co_await st->negotiation.lock();
  if (auto v = st->known_version()) co_return *v;

  auto strand = new_strand(co_await asio::this_coro::executor);
  // This request goes out without a version prefix, since its reply is what decides the prefix.
  Request req{http::verb::get, "/_ping", {}, {}};
  auto exchange = plain_exchange(st->socket_path, std::move(req));
  auto ping = co_await platform::run_on(strand, std::move(exchange));
  // Nothing is remembered when the engine could not be asked: the next
  // request asks again.
  if (!ping) co_return Err{ping.error()};
  std::string chosen = choose_api_version(ping->api_version);
  {
    // Held for the assignment alone and never across a suspension; `negotiation` is the lock that
    // spans the exchange.
    std::lock_guard lock(st->version_mutex);
    st->version = chosen;
  }
  co_return chosen;
}

}  // namespace

// Turns "/containers/web/json" into "/v1.41/containers/web/json" when 1.41 was agreed. Call it
// once per request, as a second call would add a second prefix. On failure the target is left as
// it was. Both arguments are references and must outlive the wait.
awaitable<Status<EngineError>> detail::add_version(const State& st, Request& req) {
  auto version = co_await negotiated_version(st);
  if (!version) co_return Err{version.error()};
  req.target = fmt::format("/v{}{}", *version, req.target);
  co_return Unit{};
}

namespace {

// Sends `req` under the negotiated version and reads the whole reply.
awaitable<Result<Reply, EngineError>> call(State st, Request req) {
  // When no version can be settled, the request itself is never sent.
  if (auto versioned = co_await add_version(st, req); !versioned) co_return Err{versioned.error()};
  // Each request gets a new strand, so its own steps run one at a time without holding up other
  // requests.
  auto strand = new_strand(co_await asio::this_coro::executor);
  auto exchange = plain_exchange(st->socket_path, std::move(req));
  co_return co_await platform::run_on(strand, std::move(exchange));
}

// Sends `req` and expects a success status without a body worth reading.
awaitable<Status<EngineError>> call_for_status(State st, Request req,
                                               bool not_modified_is_success) {
  auto reply = co_await call(std::move(st), std::move(req));
  if (!reply) co_return Err{reply.error()};
  // The engine answers 304 when a container is already in the wanted state; the caller decides
  // whether that counts as done.
  if (is_success(reply->status) || (not_modified_is_success && reply->status == 304)) {
    co_return Unit{};
  }
  co_return Err{server_error(reply->status, reply->body)};
}

}  // namespace

awaitable<Result<nlohmann::json, EngineError>> detail::call_for_json(State st, Request req) {
  auto reply = co_await call(std::move(st), std::move(req));
  if (!reply) co_return Err{reply.error()};
  // The status comes before parsing, so a refusal is reported with the engine's own body and not
  // as a JSON error.
  if (!is_success(reply->status)) co_return Err{server_error(reply->status, reply->body)};
  auto parsed = json::parse_lenient(reply->body);
  if (!parsed) co_return Err{json_error(std::move(parsed.error().text))};
  co_return std::move(*parsed);
}

// Only the name is encoded. `rest` is appended as given and must bring its own slash: "web" and
// "/json" give "/containers/web/json".
std::string detail::container_path(const std::string& name, std::string_view rest) {
  return fmt::format("/containers/{}{}", encoding::percent_encode_path_segment(name), rest);
}

Client::Client(std::shared_ptr<detail::ClientState> state) : state_(std::move(state)) {}

Result<Client, EngineError> Client::from_local_defaults() {
  std::string path = DEFAULT_SOCKET;
  if (const char* host = std::getenv("DOCKER_HOST")) {
    std::string_view value(host);
    constexpr std::string_view scheme = "unix://";
    if (value.starts_with(scheme)) path = std::string(value.substr(scheme.size()));
  }
  return at_socket(std::move(path));
}

// Checks only the path's length and does not connect, so an engine that is not running shows up at
// the first request.
Result<Client, EngineError> Client::at_socket(std::string socket_path,
                                              std::chrono::milliseconds pull_inactivity_limit) {
  if (socket_path.empty()) {
    return Err{EngineError{EngineError::Cause::Other, 0, "The Docker socket path is empty"}};
  }
  // sun_path also holds the terminating NUL.
  if (socket_path.size() >= sizeof(sockaddr_un::sun_path)) {
    return Err{EngineError{EngineError::Cause::Other, 0,
                           fmt::format("The Docker socket path is longer than {} bytes",
                                       sizeof(sockaddr_un::sun_path) - 1)}};
  }
  return Client(
      std::make_shared<detail::ClientState>(std::move(socket_path), pull_inactivity_limit));
}

// The reference points into the shared state and is valid only while something still holds that
// state.
const std::string& Client::socket_path() const { return state_->socket_path; }

awaitable<Result<std::string, EngineError>> Client::api_version() {
  co_return co_await negotiated_version(state_);
}

awaitable<Result<nlohmann::json, EngineError>> Client::list_containers(bool all) {
  std::string target =
      "/containers/json?" + encoding::form_encode_pairs({{"all", flag(all)}, {"size", "false"}});
  Request req{http::verb::get, std::move(target), {}, {}};
  co_return co_await call_for_json(state_, std::move(req));
}

// Stopped containers are included. An entry without a usable first name is skipped and does not
// fail the whole list.
awaitable<Result<std::map<std::string, nlohmann::json>, EngineError>> Client::containers_by_name() {
  auto listed = co_await list_containers(true);
  if (!listed) co_return Err{listed.error()};
  if (!listed->is_array()) co_return Err{json_error("the container list is not an array")};
  std::map<std::string, nlohmann::json> out;
  for (auto& entry : *listed) {
    auto names = entry.find("Names");
    if (names == entry.end() || !names->is_array() || names->empty() || !(*names)[0].is_string()) continue;
    std::string name = (*names)[0].get<std::string>();
    // The engine lists names with a leading slash: "/web" becomes "web", the form the other
    // methods take.
    name.erase(0, name.find_first_not_of('/'));
    // If a name appears twice, the first entry is kept. `names` points into `entry`, so it must
    // not be used after this move.
    out.try_emplace(std::move(name), std::move(entry));
  }
  co_return out;
}

awaitable<Result<nlohmann::json, EngineError>> Client::inspect_container(const std::string& name) {
  Request req{http::verb::get, container_path(name, "/json"), {}, {}};
  co_return co_await call_for_json(state_, std::move(req));
}

awaitable<Result<std::string, EngineError>> Client::create_container(const std::string& name,
                                                                     const nlohmann::ordered_json& body) {
  std::string target =
      "/containers/create?" + encoding::form_encode_pairs({{"name", name}, {"platform", ""}});
  // Invalid UTF-8 in the body is replaced; the default handler would throw out of the coroutine.
  Request req{http::verb::post, std::move(target),
              body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace), {}};
  auto reply = co_await call_for_json(state_, std::move(req));
  if (!reply) co_return Err{reply.error()};
  auto id = reply->find("Id");
  // `find` on a value that is not an object returns `end()`, so calling it before the type check
  // does no harm.
  if (!reply->is_object() || id == reply->end() || !id->is_string()) {
    co_return Err{json_error("the reply to a container creation has no \"Id\" text")};
  }
  co_return id->get<std::string>();
}

// Starting a container that already runs succeeds, so a repeated call is harmless.
awaitable<Status<EngineError>> Client::start_container(const std::string& name) {
  Request req{http::verb::post, container_path(name, "/start"), {}, {}};
  co_return co_await call_for_status(state_, std::move(req), true);
}

// Stopping a stopped container succeeds too. No grace period is sent, which leaves the engine to
// apply its default.
awaitable<Status<EngineError>> Client::stop_container(const std::string& name) {
  Request req{http::verb::post, container_path(name, "/stop"), {}, {}};
  co_return co_await call_for_status(state_, std::move(req), true);
}

awaitable<Status<EngineError>> Client::remove_container(const std::string& name, bool v,
                                                        bool force, bool link) {
  std::string target =
      container_path(name) + "?" +
      encoding::form_encode_pairs({{"v", flag(v)}, {"force", flag(force)}, {"link", flag(link)}});
  Request req{http::verb::delete_, std::move(target), {}, {}};
  // Unlike start and stop, a 304 is an error here, and so is the 404 for a container that does not
  // exist.
  co_return co_await call_for_status(state_, std::move(req), false);
}

}  // namespace korvane::platform::docker
