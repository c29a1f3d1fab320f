#pragma once
// Inside the Docker client: one HTTP exchange over the engine's Unix socket
// (connecting, the request, the response head, the body piece by piece) and
// the client state that its requests and its streams share. For the client's
// own files only.
#include "platform/async_mutex.hpp"
#include "platform/docker_client.hpp"
#include "platform/net.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/verb.hpp>
#include <boost/system/error_code.hpp>
#include <nlohmann/json.hpp>

#include <chrono>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace korvane::platform::docker::detail {

EngineError io_error(std::string text);
EngineError io_error(const boost::system::error_code& ec);
EngineError json_error(std::string text);

// ---- one HTTP exchange over the engine's socket ----

struct Request {
  boost::beast::http::verb method;
  std::string target;  // without the version prefix
  std::string json_body;
  std::optional<std::string> registry_auth;
};

struct Connection {
  explicit Connection(const boost::asio::any_io_executor& strand) : stream(strand) {
    // Log streams and pull progress may run for the life of a container.
    parser.body_limit(std::numeric_limits<std::uint64_t>::max());
  }

  unsigned status() const { return parser.get().result_int(); }
  std::string header(std::string_view name) const {
    auto it = parser.get().find(name);
    return it == parser.get().end() ? std::string() : std::string(it->value());
  }

  net::UnixStream stream;
  boost::beast::flat_buffer buffer;
  boost::beast::http::response_parser<boost::beast::http::buffer_body> parser;
};

// Connects, sends `req` and reads the response head, all within the request's
// time limit, which is left running; whoever streams the body ends it.
// Runs on the connection's strand.
boost::asio::awaitable<Status<EngineError>> send_and_read_head(Connection& c, const std::string& socket_path,
                                                               const Request& req);

// Sends a request whose reply body is a stream and reads its head: an error
// status becomes the engine's error; on success the request's time limit ends
// (a pull or a followed log may last far longer than a request) and the
// reader of the body sets its own.
boost::asio::awaitable<Status<EngineError>> open_stream(Connection& c, const std::string& socket_path,
                                                        const Request& req);

using Inactivity = std::optional<std::chrono::milliseconds>;

// Body bytes parsed out of what has already been read, without any I/O:
// nothing when the buffered bytes end before the next body byte does (or the
// body is complete).
Result<std::optional<std::string>, EngineError> take_buffered_piece(Connection& c);
// The next bytes of the response body; empty once the body is complete. With
// an inactivity limit, a read that gets no byte within it fails.
boost::asio::awaitable<Result<std::string, EngineError>> read_body_piece(Connection& c, Inactivity limit);
boost::asio::awaitable<Result<std::string, EngineError>> read_whole_body(Connection& c);
// One read of at most `most` bytes (and at most a body piece) into the
// connection's buffer, for take_buffered_piece to parse: unlike
// read_body_piece it does not go on reading until a body byte comes, so asked
// for the bytes the socket holds, it never waits. A buffer that parsing left
// empty keeps no more room than the read needs.
boost::asio::awaitable<boost::system::error_code> read_into_buffer(Connection& c, std::size_t most);

bool is_success(unsigned status);
// The engine explains a refusal as {"message": "..."}; anything else is
// passed on as it came.
EngineError server_error(unsigned status, const std::string& body);

// Every operation on one connection, its time limit included, runs on the
// connection's strand (platform::run_on).
boost::asio::any_io_executor new_strand(const boost::asio::any_io_executor& ex);

// ---- the client's shared state and its requests ----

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

using State = std::shared_ptr<ClientState>;

// Puts the negotiated version in front of the request's target.
boost::asio::awaitable<Status<EngineError>> add_version(const State& st, Request& req);
// Sends `req` under the negotiated version and expects a JSON reply.
boost::asio::awaitable<Result<nlohmann::json, EngineError>> call_for_json(State st, Request req);
std::string container_path(const std::string& name, std::string_view rest = {});

}  // namespace korvane::platform::docker::detail
