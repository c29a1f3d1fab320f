#include "platform/docker_client.hpp"

#include "platform/async_mutex.hpp"
#include "platform/docker_stream.hpp"
#include "platform/runtime.hpp"
#include "platform/encoding.hpp"
#include "platform/registry_auth.hpp"
#include "platform/strict_json.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/basic_stream.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <fmt/format.h>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdlib>
#include <limits>
#include <mutex>
#include <system_error>
#include <utility>
#include <vector>

namespace korvane::platform::docker {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using unix_socket = asio::local::stream_protocol;
using asio::awaitable;
using asio::use_awaitable;

namespace {

constexpr auto REQUEST_TIME_LIMIT = std::chrono::seconds(120);
constexpr const char* DEFAULT_SOCKET = "/var/run/docker.sock";
// An engine that does not say which version it speaks gets 1.41 (Docker
// 20.10's) rather than our own: engines serve versions older than theirs but
// refuse newer ones outright.
constexpr const char* FALLBACK_API_VERSION = "1.41";
constexpr auto tuple_awaitable = asio::as_tuple(use_awaitable);

EngineError io_error(std::string text) { return {EngineError::Kind::IoError, 0, std::move(text)}; }
EngineError io_error(const boost::system::error_code& ec) { return io_error(ec.message()); }
EngineError json_error(std::string text) {
  return {EngineError::Kind::JsonError, 0, std::move(text)};
}

using platform::encoding::debug_quote;

// "major.minor" as two numbers, for comparing API versions.
std::optional<std::pair<unsigned, unsigned>> parse_api_version(std::string_view v) {
  auto dot = v.find('.');
  if (dot == std::string_view::npos) return std::nullopt;
  auto number = [](std::string_view s) -> std::optional<unsigned> {
    unsigned n = 0;
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
    if (s.empty() || ec != std::errc{} || end != s.data() + s.size()) return std::nullopt;
    return n;
  };
  auto major = number(v.substr(0, dot));
  auto minor = number(v.substr(dot + 1));
  if (!major || !minor) return std::nullopt;
  return std::pair{*major, *minor};
}

std::string choose_api_version(std::string_view reported) {
  auto ours = *parse_api_version(Client::AGENT_API_VERSION);
  auto theirs = parse_api_version(reported);
  if (!theirs) return FALLBACK_API_VERSION;
  if (*theirs < ours) return fmt::format("{}.{}", theirs->first, theirs->second);
  return Client::AGENT_API_VERSION;
}

std::string flag(bool b) { return b ? "true" : "false"; }

// ---- one HTTP exchange over the engine's socket ----

struct Request {
  http::verb method;
  std::string target;  // without the version prefix
  std::string json_body;
  std::optional<std::string> registry_auth;
};

struct Connection {
  explicit Connection(const asio::any_io_executor& strand) : stream(strand) {
    // Log streams and pull progress may run for the life of a container.
    parser.body_limit(std::numeric_limits<std::uint64_t>::max());
  }

  unsigned status() const { return parser.get().result_int(); }
  std::string header(std::string_view name) const {
    auto it = parser.get().find(name);
    return it == parser.get().end() ? std::string() : std::string(it->value());
  }

  beast::basic_stream<unix_socket> stream;
  beast::flat_buffer buffer;
  http::response_parser<http::buffer_body> parser;
};

// Connects, sends `req` and reads the response head, all within the request's
// time limit, which is left running; whoever streams the body ends it.
// Runs on the connection's strand.
awaitable<Status<EngineError>> send_and_read_head(Connection& c, const std::string& socket_path,
                                                  const Request& req) {
  // Asio's own open() leaves the descriptor inheritable by spawned processes.
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) co_return Err{io_error(std::system_category().message(errno))};
  boost::system::error_code ec;
  c.stream.socket().assign(unix_socket(), fd, ec);
  if (ec) {
    ::close(fd);
    co_return Err{io_error(ec)};
  }

  c.stream.expires_after(REQUEST_TIME_LIMIT);
  const unix_socket::endpoint engine(socket_path);
  auto [connect_ec] = co_await c.stream.async_connect(engine, tuple_awaitable);
  if (connect_ec) co_return Err{io_error(connect_ec)};

  http::request<http::string_body> request{req.method, req.target, 11};
  request.set(http::field::host, "docker");
  if (req.registry_auth) request.set("X-Registry-Auth", *req.registry_auth);
  if (!req.json_body.empty()) {
    request.set(http::field::content_type, "application/json");
    request.body() = req.json_body;
  }
  request.prepare_payload();
  auto [write_ec, written] = co_await http::async_write(c.stream, request, tuple_awaitable);
  if (write_ec) co_return Err{io_error(write_ec)};

  auto [head_ec, read] = co_await http::async_read_header(c.stream, c.buffer, c.parser,
                                                          tuple_awaitable);
  if (head_ec) co_return Err{io_error(head_ec)};
  co_return Unit{};
}

using Inactivity = std::optional<std::chrono::milliseconds>;

constexpr std::size_t BODY_PIECE = 16 * 1024;

// Body bytes parsed out of what has already been read, without any I/O:
// nothing when the buffered bytes end before the next body byte does (or the
// body is complete). The engine sends a followed log as one small chunk per
// line, so most lines are parsed here, with no hand-off to another thread.
Result<std::optional<std::string>, EngineError> take_buffered_piece(Connection& c) {
  char piece[BODY_PIECE];
  while (c.buffer.size() > 0 && !c.parser.is_done()) {
    auto& body = c.parser.get().body();
    body.data = piece;
    body.size = sizeof piece;
    boost::system::error_code ec;
    std::size_t used = c.parser.put(c.buffer.data(), ec);
    c.buffer.consume(used);
    std::size_t got = sizeof piece - c.parser.get().body().size;
    c.parser.get().body().data = nullptr;
    if (got > 0) return std::optional<std::string>(std::string(piece, got));
    if (ec == http::error::need_more) break;
    if (ec && ec != http::error::need_buffer) return Err{io_error(ec)};
    if (used == 0) break;
  }
  return std::optional<std::string>();
}

// The next bytes of the response body; empty once the body is complete. With
// an inactivity limit, a read that gets no byte within it fails.
awaitable<Result<std::string, EngineError>> read_body_piece(Connection& c, Inactivity limit) {
  while (!c.parser.is_done()) {
    auto buffered = take_buffered_piece(c);
    if (!buffered) co_return Err{buffered.error()};
    if (*buffered) co_return std::move(**buffered);
    if (c.parser.is_done()) break;
    std::string piece(BODY_PIECE, '\0');
    auto& body = c.parser.get().body();
    body.data = piece.data();
    body.size = piece.size();
    if (limit) c.stream.expires_after(*limit);
    auto [ec, n] = co_await http::async_read_some(c.stream, c.buffer, c.parser, tuple_awaitable);
    std::size_t got = piece.size() - c.parser.get().body().size;
    c.parser.get().body().data = nullptr;
    if (ec == http::error::need_buffer) ec = {};
    if (ec == beast::error::timeout && limit) {
      co_return Err{io_error(fmt::format("The Docker Engine sent nothing for {} ms",
                                         limit->count()))};
    }
    if (ec) co_return Err{io_error(ec)};
    if (got > 0) {
      piece.resize(got);
      co_return piece;
    }
  }
  co_return std::string();
}

awaitable<Result<std::string, EngineError>> read_whole_body(Connection& c) {
  std::string body;
  for (;;) {
    auto piece = co_await read_body_piece(c, std::nullopt);
    if (!piece) co_return Err{piece.error()};
    if (piece->empty()) co_return body;
    body += *piece;
  }
}

bool is_success(unsigned status) { return status >= 200 && status < 300; }

// The engine explains a refusal as {"message": "..."}; anything else is
// passed on as it came.
EngineError server_error(unsigned status, const std::string& body) {
  std::string message = body;
  auto parsed = json::parse_lenient(body);
  if (parsed && parsed->is_object()) {
    auto it = parsed->find("message");
    if (it != parsed->end() && it->is_string()) message = it->get<std::string>();
  }
  return {EngineError::Kind::ServerError, static_cast<std::uint16_t>(status), std::move(message)};
}

struct Reply {
  unsigned status = 0;
  std::string api_version;
  std::string body;
};

awaitable<Result<Reply, EngineError>> plain_exchange(std::string socket_path, Request req) {
  Connection c(co_await asio::this_coro::executor);
  auto head = co_await send_and_read_head(c, socket_path, req);
  if (!head) co_return Err{head.error()};
  // These bodies are small and come at once, so the time limit still runs.
  auto body = co_await read_whole_body(c);
  if (!body) co_return Err{body.error()};
  co_return Reply{c.status(), c.header("Api-Version"), std::move(*body)};
}

// Every operation on one connection, its time limit included, runs on the
// connection's strand (platform::run_on).
asio::any_io_executor new_strand(const asio::any_io_executor& ex) { return asio::make_strand(ex); }

}  // namespace

// ---- EngineError ----

std::string EngineError::display() const {
  switch (kind) {
    case Kind::ServerError:
      return fmt::format("Docker responded with status code {}: {}", status_code, message);
    case Kind::StreamError: return fmt::format("Docker stream error: {}", message);
    case Kind::IoError: return message;
    case Kind::JsonError: return fmt::format("Failed to deserialize JSON: {}", message);
    case Kind::Other: return message;
  }
  return message;
}

std::string EngineError::debug() const {
  switch (kind) {
    case Kind::ServerError:
      return fmt::format("ServerError {{ status_code: {}, message: {} }}", status_code,
                         debug_quote(message));
    case Kind::StreamError:
      return fmt::format("StreamError {{ message: {} }}", debug_quote(message));
    case Kind::IoError: return fmt::format("IoError {{ message: {} }}", debug_quote(message));
    case Kind::JsonError: return fmt::format("JsonError {{ message: {} }}", debug_quote(message));
    case Kind::Other: return fmt::format("Other {{ message: {} }}", debug_quote(message));
  }
  return message;
}

// ---- Client ----

namespace detail {

struct ClientState {
  ClientState(std::string path, std::chrono::milliseconds pull_limit)
      : socket_path(std::move(path)), pull_inactivity_limit(pull_limit) {}

  std::optional<std::string> known_version() {
    std::lock_guard lock(version_mutex);
    return version;
  }

  const std::string socket_path;
  const std::chrono::milliseconds pull_inactivity_limit;
  std::mutex version_mutex;  // guards `version` only; never held across an await
  std::optional<std::string> version;
  AsyncMutex<Unit> negotiation;  // one /_ping at a time
};

}  // namespace detail

namespace {

using State = std::shared_ptr<detail::ClientState>;

awaitable<Result<std::string, EngineError>> negotiated_version(State st) {
  if (auto v = st->known_version()) co_return *v;
  auto guard = co_await st->negotiation.lock();
  if (auto v = st->known_version()) co_return *v;

  auto strand = new_strand(co_await asio::this_coro::executor);
  Request req{http::verb::get, "/_ping", {}, {}};
  auto exchange = plain_exchange(st->socket_path, std::move(req));
  auto ping = co_await platform::run_on(strand, std::move(exchange));
  // Nothing is remembered when the engine could not be asked: the next
  // request asks again.
  if (!ping) co_return Err{ping.error()};
  std::string chosen = choose_api_version(ping->api_version);
  {
    std::lock_guard lock(st->version_mutex);
    st->version = chosen;
  }
  co_return chosen;
}

// Puts the negotiated version in front of the request's target.
awaitable<Status<EngineError>> add_version(const State& st, Request& req) {
  auto version = co_await negotiated_version(st);
  if (!version) co_return Err{version.error()};
  req.target = fmt::format("/v{}{}", *version, req.target);
  co_return Unit{};
}

// Sends `req` under the negotiated version and reads the whole reply.
awaitable<Result<Reply, EngineError>> call(State st, Request req) {
  if (auto versioned = co_await add_version(st, req); !versioned) co_return Err{versioned.error()};
  auto strand = new_strand(co_await asio::this_coro::executor);
  auto exchange = plain_exchange(st->socket_path, std::move(req));
  co_return co_await platform::run_on(strand, std::move(exchange));
}

// Sends `req` and expects a success status without a body worth reading.
awaitable<Status<EngineError>> call_for_status(State st, Request req,
                                               bool not_modified_is_success) {
  auto reply = co_await call(std::move(st), std::move(req));
  if (!reply) co_return Err{reply.error()};
  if (is_success(reply->status) || (not_modified_is_success && reply->status == 304)) {
    co_return Unit{};
  }
  co_return Err{server_error(reply->status, reply->body)};
}

awaitable<Result<nlohmann::json, EngineError>> call_for_json(State st, Request req) {
  auto reply = co_await call(std::move(st), std::move(req));
  if (!reply) co_return Err{reply.error()};
  if (!is_success(reply->status)) co_return Err{server_error(reply->status, reply->body)};
  auto parsed = json::parse_lenient(reply->body);
  if (!parsed) co_return Err{json_error(std::move(parsed.error().text))};
  co_return std::move(*parsed);
}

std::string container_path(const std::string& name, std::string_view rest = {}) {
  return fmt::format("/containers/{}{}", encoding::percent_encode_path_segment(name), rest);
}

}  // namespace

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

Result<Client, EngineError> Client::at_socket(std::string socket_path,
                                              std::chrono::milliseconds pull_inactivity_limit) {
  if (socket_path.empty()) {
    return Err{EngineError{EngineError::Kind::Other, 0, "The Docker socket path is empty"}};
  }
  // sun_path also holds the terminating NUL.
  if (socket_path.size() >= sizeof(sockaddr_un::sun_path)) {
    return Err{EngineError{EngineError::Kind::Other, 0,
                           fmt::format("The Docker socket path is longer than {} bytes",
                                       sizeof(sockaddr_un::sun_path) - 1)}};
  }
  return Client(
      std::make_shared<detail::ClientState>(std::move(socket_path), pull_inactivity_limit));
}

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

awaitable<Result<nlohmann::json, EngineError>> Client::inspect_container(const std::string& name) {
  Request req{http::verb::get, container_path(name, "/json"), {}, {}};
  co_return co_await call_for_json(state_, std::move(req));
}

awaitable<Result<std::string, EngineError>> Client::create_container(const std::string& name,
                                                                     const nlohmann::ordered_json& body) {
  std::string target =
      "/containers/create?" + encoding::form_encode_pairs({{"name", name}, {"platform", ""}});
  Request req{http::verb::post, std::move(target),
              body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace), {}};
  auto reply = co_await call_for_json(state_, std::move(req));
  if (!reply) co_return Err{reply.error()};
  auto id = reply->find("Id");
  if (!reply->is_object() || id == reply->end() || !id->is_string()) {
    co_return Err{json_error("the reply to a container creation has no \"Id\" text")};
  }
  co_return id->get<std::string>();
}

awaitable<Status<EngineError>> Client::start_container(const std::string& name) {
  Request req{http::verb::post, container_path(name, "/start"), {}, {}};
  co_return co_await call_for_status(state_, std::move(req), true);
}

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
  co_return co_await call_for_status(state_, std::move(req), false);
}

// ---- image pull ----

namespace {

// Sends a request whose reply body is a stream and reads its head: an error
// status becomes the engine's error; on success the request's time limit ends
// (a pull or a followed log may last far longer than a request) and the
// reader of the body sets its own.
awaitable<Status<EngineError>> open_stream(Connection& c, const std::string& socket_path, const Request& req) {
  auto head = co_await send_and_read_head(c, socket_path, req);
  if (!head) co_return Err{head.error()};
  if (!is_success(c.status())) {
    auto body = co_await read_whole_body(c);
    if (!body) co_return Err{body.error()};
    co_return Err{server_error(c.status(), *body)};
  }
  c.stream.expires_never();
  co_return Unit{};
}

awaitable<Status<EngineError>> pull_exchange(std::string socket_path, Request req,
                                             std::chrono::milliseconds inactivity_limit) {
  Connection c(co_await asio::this_coro::executor);
  auto opened = co_await open_stream(c, socket_path, req);
  if (!opened) co_return opened;
  PullProgress progress;
  for (;;) {
    auto piece = co_await read_body_piece(c, inactivity_limit);
    if (!piece) co_return Err{piece.error()};
    if (piece->empty()) break;
    if (auto error = progress.feed(*piece)) co_return Err{std::move(*error)};
  }
  if (auto error = progress.finish()) co_return Err{std::move(*error)};
  co_return Unit{};
}

}  // namespace

awaitable<Status<EngineError>> Client::pull_image(const std::string& from_image,
                                                  const std::optional<RegistryCredentials>& creds) {
  std::optional<std::string> auth_header;
  if (creds) {
    auto header = registry_auth_header(*creds);
    if (!header) co_return Err{header.error()};
    auth_header = std::move(*header);
  }
  Request req{http::verb::post,
              "/images/create?" + encoding::form_encode_pairs({{"fromImage", from_image}}),
              {},
              std::move(auth_header)};
  State st = state_;
  if (auto versioned = co_await add_version(st, req); !versioned) co_return Err{versioned.error()};
  auto strand = new_strand(co_await asio::this_coro::executor);
  auto exchange = pull_exchange(st->socket_path, std::move(req), st->pull_inactivity_limit);
  co_return co_await platform::run_on(strand, std::move(exchange));
}

// ---- log stream ----

struct LogStream::Impl {
  explicit Impl(asio::any_io_executor s) : strand(std::move(s)), conn(strand) {}

  void close() {
    ended = true;
    cancelled = true;
    boost::system::error_code ec;
    conn.stream.socket().shutdown(unix_socket::socket::shutdown_both, ec);
    conn.stream.close();
  }

  // Reads until at least one line is ready or the stream has ended. Runs on
  // the strand.
  awaitable<void> fill() {
    while (!decoder->has_line() && !ended) take(co_await read_body_piece(conn, std::nullopt));
  }

  // Takes in the outcome of one read: a failure ends the stream, an empty
  // piece is the end of the body, anything else goes to the decoder.
  void take(Result<std::string, EngineError> piece) {
    if (!piece) {
      // A broken or cancelled stream ends here; an unfinished line is lost.
      if (!cancelled) failure = piece.error();
      close();
    } else if (piece->empty()) {
      decoder->finish();
      if (decoder->failed()) failure = decoder_failure();
      ended = true;
    } else {
      decoder->feed(*piece);
      if (decoder->failed()) {
        failure = decoder_failure();
        close();
      }
    }
  }

  // Feeds the decoder what the buffered bytes hold, without any I/O; false
  // when they hold no further body byte.
  bool feed_buffered() {
    if (ended) return false;
    auto buffered = take_buffered_piece(conn);
    if (!buffered) {
      take(Err{buffered.error()});
    } else if (*buffered) {
      take(std::move(**buffered));
    } else {
      return false;
    }
    return true;
  }

  EngineError decoder_failure() const {
    return EngineError{EngineError::Kind::StreamError, 0, decoder->error()};
  }

  // Runs on the strand.
  awaitable<std::optional<std::string>> next() {
    co_await fill();
    co_return decoder->next_line();
  }

  static constexpr std::size_t MAX_LINES_AT_ONCE = 1000;
  static constexpr std::size_t MAX_BYTES_AT_ONCE = std::size_t{1} << 20;

  // Runs on the strand.
  awaitable<std::vector<std::string>> next_all() {
    std::vector<std::string> out;
    std::size_t bytes = 0;
    co_await fill();
    // The engine sends every line as a chunk of its own: take in whatever
    // has arrived already, without waiting for more, up to a bound in lines
    // and in bytes.
    auto full = [&] { return out.size() >= MAX_LINES_AT_ONCE || bytes >= MAX_BYTES_AT_ONCE; };
    for (;;) {
      while (!full()) {
        auto line = decoder->next_line();
        if (!line) break;
        bytes += line->size();
        out.push_back(std::move(*line));
      }
      if (out.empty() || ended || full()) break;
      if (feed_buffered()) continue;
      // What is left in the buffer is an unfinished chunk, whose rest may
      // not have been sent yet: read on only when bytes are waiting.
      boost::system::error_code ec;
      if (conn.stream.socket().available(ec) == 0 || ec) break;
      co_await fill();
    }
    co_return out;
  }

  asio::any_io_executor strand;
  Connection conn;
  // Made once the framing is known: from the reply's Content-Type, or from
  // the container's terminal setting when the engine names none.
  std::optional<LogDecoder> decoder;
  bool ended = false;
  bool cancelled = false;
  std::optional<EngineError> failure;
};

LogStream::LogStream(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

LogStream::~LogStream() { cancel(); }

awaitable<std::optional<std::string>> LogStream::next_line() {
  auto impl = impl_;  // keeps the state alive while the read runs
  auto read = impl->next();
  co_return co_await platform::run_on(impl->strand, std::move(read));
}

awaitable<std::vector<std::string>> LogStream::next_lines() {
  auto impl = impl_;
  auto read = impl->next_all();
  co_return co_await platform::run_on(impl->strand, std::move(read));
}

void LogStream::cancel() {
  asio::post(impl_->strand, [impl = impl_] { impl->close(); });
}

// Read after next_line has returned, which handed the strand's writes over.
std::optional<EngineError> LogStream::failure() const { return impl_->failure; }

bool LogStream::raw() const { return impl_->decoder && impl_->decoder->framing() == LogDecoder::Framing::Raw; }

namespace {

using LogImpl = LogStream::Impl;

// Opens the log request; on success the stream is positioned at the body.
awaitable<Result<std::shared_ptr<LogImpl>, EngineError>> open_logs(std::string socket_path,
                                                                   Request req) {
  auto impl = std::make_shared<LogImpl>(co_await asio::this_coro::executor);
  auto& c = impl->conn;
  auto opened = co_await open_stream(c, socket_path, req);
  if (!opened) co_return Err{opened.error()};
  // Engines before API 1.42 send no Content-Type; the caller then asks the
  // container whether it has a terminal.
  std::string type = c.header("Content-Type");
  if (type.starts_with("application/vnd.docker.multiplexed-stream")) {
    impl->decoder.emplace(LogDecoder::Framing::Multiplexed);
  } else if (type.starts_with("application/vnd.docker.raw-stream")) {
    impl->decoder.emplace(LogDecoder::Framing::Raw);
  }
  co_return impl;
}

}  // namespace

awaitable<Result<std::unique_ptr<LogStream>, EngineError>> Client::follow_logs(
    const std::string& name, const std::string& since) {
  Request req{http::verb::get,
              container_path(name, "/logs") + "?" +
                  encoding::form_encode_pairs({{"follow", "true"},
                                               {"stdout", "true"},
                                               {"stderr", "true"},
                                               {"timestamps", "true"},
                                               {"tail", "all"},
                                               {"since", since}}),
              {},
              {}};
  std::string container = name;
  State st = state_;
  if (auto versioned = co_await add_version(st, req); !versioned) co_return Err{versioned.error()};
  auto strand = new_strand(co_await asio::this_coro::executor);
  auto open = open_logs(st->socket_path, std::move(req));
  auto opened = co_await platform::run_on(strand, std::move(open));
  if (!opened) co_return Err{opened.error()};
  auto stream = std::make_unique<LogStream>(*opened);

  if (!(*opened)->decoder) {
    Request inspect{http::verb::get, container_path(container, "/json"), {}, {}};
    auto inspected = co_await call_for_json(st, std::move(inspect));
    if (!inspected) co_return Err{inspected.error()};  // the stream's destructor closes it
    bool tty = false;
    auto config = inspected->find("Config");
    if (config != inspected->end() && config->is_object()) {
      auto t = config->find("Tty");
      if (t != config->end() && t->is_boolean()) tty = t->get<bool>();
    }
    // Nothing has touched the stream since it was opened on its strand and
    // nobody else holds it yet; the next read's hand-off to the strand orders
    // this write before it.
    auto framing = tty ? LogDecoder::Framing::Raw : LogDecoder::Framing::Multiplexed;
    (*opened)->decoder.emplace(framing);
  }
  co_return stream;
}

}  // namespace korvane::platform::docker
