#pragma once
// The agent's one Docker Engine client: HTTP/1.1 over the engine's Unix
// socket, one connection per request. The API version is negotiated once per
// client (and shared by its copies) on the first request. A request's time
// limit covers connecting and the response head. Pull progress then fails
// when no byte arrives within the client's inactivity limit (a pull may last
// long, a silent one is stalled); a followed container log may stay quiet for
// ever.
//
// Every operation may be called from many coroutines at once.
#include "platform/result.hpp"

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace korvane::platform::docker {

// Its kind follows the cause: ServerError and StreamError (the engine's
// answer) are Refused, IoError Network, JsonError Parse, Other Invalid; its
// text is display().
struct EngineError : Error {
  enum class Cause { ServerError, StreamError, IoError, JsonError, Other };
  EngineError(Cause cause, std::uint16_t status_code, std::string message);

  Cause cause;
  std::uint16_t status_code = 0;  // ServerError only
  std::string message;

  // The text shown to people and put into logs.
  std::string display() const;
  // Names the kind and its fields, e.g. ServerError { status_code: 404, message: "..." }.
  std::string debug() const;
};

// Credentials for a pull. Sent as "X-Registry-Auth": the present fields as a
// compact JSON object, Base64 with the URL-safe alphabet. Secrets: they are
// never logged.
struct RegistryCredentials {
  std::optional<std::string> username, password, auth, email, serveraddress, identitytoken,
      registrytoken;
};

class LogStream;

namespace detail {
struct ClientState;
}

class Client {
 public:
  static constexpr const char* AGENT_API_VERSION = "1.53";
  static constexpr std::chrono::milliseconds PULL_INACTIVITY_LIMIT{std::chrono::seconds(120)};

  // The socket named by DOCKER_HOST when it starts with "unix://", otherwise
  // /var/run/docker.sock. Opens nothing.
  static Result<Client, EngineError> from_local_defaults();
  // Fails for an empty path or one too long for a Unix socket address.
  static Result<Client, EngineError> at_socket(
      std::string socket_path,
      std::chrono::milliseconds pull_inactivity_limit = PULL_INACTIVITY_LIMIT);

  const std::string& socket_path() const;

  // The API version this client speaks with its engine, negotiated on first
  // use; for requests written without this client.
  boost::asio::awaitable<Result<std::string, EngineError>> api_version();

  // GET /containers/json: the engine's JSON array.
  boost::asio::awaitable<Result<nlohmann::json, EngineError>> list_containers(bool all);
  // Every container, running or not, with its list entry under the name the
  // agent gives it: the first of its names without the leading "/". An entry
  // without a name cannot be addressed and is left out; of two with one name
  // the first counts. A reply that is not an array is an error: read as "no
  // containers" it would make every program missing.
  boost::asio::awaitable<Result<std::map<std::string, nlohmann::json>, EngineError>> containers_by_name();
  boost::asio::awaitable<Result<nlohmann::json, EngineError>> inspect_container(
      const std::string& name);
  // Returns the new container's id. The body's members are sent in their
  // order.
  boost::asio::awaitable<Result<std::string, EngineError>> create_container(
      const std::string& name, const nlohmann::ordered_json& body);
  // A container that is already running counts as started.
  boost::asio::awaitable<Status<EngineError>> start_container(const std::string& name);
  // A container that is already stopped counts as stopped.
  boost::asio::awaitable<Status<EngineError>> stop_container(const std::string& name);
  boost::asio::awaitable<Status<EngineError>> remove_container(const std::string& name, bool v,
                                                               bool force, bool link);
  // Reads the engine's progress stream to its end; an error record in it
  // becomes a StreamError, and a stream silent for the inactivity limit an
  // IoError.
  boost::asio::awaitable<Status<EngineError>> pull_image(
      const std::string& from_image, const std::optional<RegistryCredentials>& creds);
  // Follows the container's standard output and error, with time stamps, from
  // `since` (the engine's "since" parameter, seconds since the epoch).
  boost::asio::awaitable<Result<std::unique_ptr<LogStream>, EngineError>> follow_logs(
      const std::string& name, const std::string& since);

 private:
  explicit Client(std::shared_ptr<detail::ClientState> state);
  std::shared_ptr<detail::ClientState> state_;
};

// A followed container log, as the engine sends it: the multiplexed frames of
// standard output and standard error decoded (a container with a terminal has
// one raw stream instead).
class LogStream {
 public:
  struct Impl;
  explicit LogStream(std::shared_ptr<Impl> impl);
  LogStream(const LogStream&) = delete;
  LogStream& operator=(const LogStream&) = delete;
  virtual ~LogStream();

  // The next complete line without its trailing "\n" (a line split across
  // frames is joined; a terminal's "\r" stays). At the end of the stream a
  // last unterminated line is returned as it is; then nullopt, also after an
  // error or cancel().
  boost::asio::awaitable<std::optional<std::string>> next_line();
  // Like next_line, but the lines that have already arrived at once (at
  // least one): no more than `max_lines`, and no more once they hold
  // `max_bytes`; the rest wait in the stream. Empty where next_line gives
  // nullopt.
  static constexpr std::size_t MAX_LINES_AT_ONCE = 1000;
  static constexpr std::size_t MAX_BYTES_AT_ONCE = std::size_t{1} << 20;
  boost::asio::awaitable<std::vector<std::string>> next_lines(std::size_t max_lines = MAX_LINES_AT_ONCE,
                                                              std::size_t max_bytes = MAX_BYTES_AT_ONCE);

  // Abandons the stream: closes the connection, so a pending next_line ends.
  // Safe from any thread.
  void cancel();

  // Once next_line has returned nullopt: why the stream ended, or nothing
  // when the engine ended it normally (the container stopped) or cancel() did.
  std::optional<EngineError> failure() const;
  // True when the container has a terminal: its output is one raw stream, not
  // standard output and error.
  bool raw() const;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace korvane::platform::docker
