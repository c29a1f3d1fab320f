/*
 * Sends a hand-written pull request over the engine's Unix socket and turns the streamed reply
 * into a status. The entry coroutine prepares the auth header, asks the engine for its API
 * version, formats the request and runs exchange on a strand. There each piece read goes to a
 * PullReplyReader, whose verdict judge_pull then logs and maps to a result. A connect, write or
 * read failure is returned as an IoError without reaching judge_pull. The functions that take a
 * finished body or reply run the same decoders without a socket.
 */
#include "parts/deploy/docker_pull.hpp"

#include "parts/deploy/docker.hpp"
#include "platform/encoding.hpp"
#include "platform/logging.hpp"
#include "platform/net.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/error.hpp>
#include <fmt/format.h>

namespace korvane::parts::deploy::docker {

namespace asio = boost::asio;
namespace beast = boost::beast;
using asio::awaitable;

namespace {

constexpr logging::Target TARGET{"korvane::parts::deploy::docker"};
// Errors come back as values instead of exceptions, so exchange can treat end of stream as a
// normal end and put the time limit into its message.
constexpr auto tuple_awaitable = asio::as_tuple(asio::use_awaitable);
constexpr std::size_t READ_PIECE = 16 * 1024;

EngineError io_error(std::string text) { return {EngineError::Cause::IoError, 0, std::move(text)}; }

// `limit` must be the one in force for the failed step, since it is printed on a timeout: 120000
// ms reads "120 seconds". The division drops fractions, so 1500 ms reads "1 seconds".
EngineError io_error(const boost::system::error_code& ec, std::chrono::milliseconds limit) {
  if (ec == beast::error::timeout) {
    return io_error(fmt::format("Docker did not answer within {} seconds", limit.count() / 1000));
  }
  return io_error(ec.message());
}

// Sends the request and reads the reply through a PullReplyReader. Runs on a
// strand: the stream's timer closes the socket on its executor.
awaitable<Result<PullVerdict, EngineError>> exchange(std::string request, RawPullOptions options) {
  platform::net::UnixStream stream(co_await asio::this_coro::executor);
  auto deadline = platform::net::Clock::now() + options.connect_write_limit;
  auto connect_ec = co_await platform::net::connect_unix(stream, options.socket_path, deadline);
  if (connect_ec) co_return platform::Err{io_error(connect_ec, options.connect_write_limit)};
  // `request` is taken by value and so lives in this coroutine's frame, which keeps the buffer
  // valid while the write is suspended.
  auto [write_ec, written] = co_await asio::async_write(stream, asio::buffer(request), tuple_awaitable);
  if (write_ec) co_return platform::Err{io_error(write_ec, options.connect_write_limit)};
  if (written == 0) co_return platform::Err{io_error("Docker took none of the pull request")};

  PullReplyReader reader;
  std::string piece(READ_PIECE, '\0');
  for (;;) {
    // A pull may take long, but the engine reports progress all along: only
    // silence counts against it.
    stream.expires_after(options.inactivity_limit);
    auto [read_ec, n] = co_await stream.async_read_some(asio::buffer(piece), tuple_awaitable);
    // Feeding comes before the error checks, so bytes delivered together with an error still
    // count. Only the first n bytes belong to this read; the rest of `piece` is left from earlier
    // ones.
    reader.feed(std::string_view(piece).substr(0, n));
    // For a reply that is not chunked this is the regular way out, as settled() then turns true
    // only on an invalid reply. Whether the reply may end here is left to finish().
    if (read_ec == asio::error::eof) break;
    if (read_ec) co_return platform::Err{io_error(read_ec, options.inactivity_limit)};
    // The rest of a settled reply cannot change the outcome.
    if (reader.settled()) break;
  }
  stream.close();
  co_return reader.finish();
}

}  // namespace

// `api_version` comes without its "v": "1.43" gives "/v1.43/images/create". "Connection: close"
// asks the engine to end the stream after the reply, which the read loop in exchange relies on.
std::string raw_pull_request(const std::string& api_version, const std::string& reference,
                             const std::string& auth_header) {
  return fmt::format(
      "POST /v{}/images/create?fromImage={} HTTP/1.1\r\n"
      "Host: docker\r\n"
      "User-Agent: zembrik-agent\r\n"
      "X-Registry-Auth: {}\r\n"
      "Content-Length: 0\r\n"
      "Connection: close\r\n"
      "\r\n",
      api_version, platform::encoding::form_encode(reference), auth_header);
}

// "3\r\nabc\r\n0\r\n" gives "abc". "5\r\nabc" still lacks two data bytes at finish() and fails
// with CHUNK_EXCEEDS_RESPONSE; what was decoded until then is dropped.
Result<std::string, EngineError> decode_chunked_response(std::string_view body) {
  ChunkedDecoder decoder;
  std::string out;
  decoder.feed(body, out);
  decoder.finish();
  if (decoder.error()) return platform::Err{io_error(decoder.error())};
  return out;
}

// Only a ServerError carries an HTTP status; the other failures report 0. An invalid reply is
// returned without a log line here.
Status<EngineError> judge_pull(const std::string& reference, const PullVerdict& verdict) {
  using Kind = PullVerdict::Kind;
  switch (verdict.kind) {
    case Kind::InvalidReply:
      return platform::Err{io_error(verdict.message)};
    case Kind::ServerError:
      ZLOG_ERROR(TARGET, "Failed to pull image: {}. Server responded with status code {}: {}", reference,
                 verdict.status, verdict.message);
      return platform::Err{EngineError{EngineError::Cause::ServerError, verdict.status, verdict.message}};
    case Kind::StreamError:
      ZLOG_ERROR(TARGET, "Failed to pull image: {}. {}", reference, verdict.message);
      return platform::Err{EngineError{EngineError::Cause::StreamError, 0, verdict.message}};
    case Kind::Success:
      break;
  }
  ZLOG_INFO(TARGET, "Successfully pulled image: {}", reference);
  return platform::Unit{};
}

Status<EngineError> handle_pull_response(const std::string& reference, std::string_view reply) {
  PullReplyReader reader;
  reader.feed(reply);
  return judge_pull(reference, reader.finish());
}

// Both references are kept as references in the coroutine frame, so the caller's objects must live
// until the pull has finished.
awaitable<Status<EngineError>> pull_image_reference_with_registry_auth(const std::string& reference,
                                                                       const RegistryCredentials& creds) {
  RawPullOptions options;
  co_return co_await pull_image_reference_with_registry_auth(reference, creds, std::move(options));
}

awaitable<Status<EngineError>> pull_image_reference_with_registry_auth(const std::string& reference,
                                                                       const RegistryCredentials& creds,
                                                                       RawPullOptions options) {
  ZLOG_INFO(TARGET, "Attempting to pull image: {}", reference);
  auto header = registry_auth_header(creds);
  if (!header) co_return platform::Err{header.error()};
  // The engine refuses requests under an API version newer than its own.
  auto client = platform::docker::Client::at_socket(options.socket_path);
  if (!client) co_return platform::Err{client.error()};
  auto version = co_await client->api_version();
  if (!version) co_return platform::Err{version.error()};
  // The default tag goes into the request only: "nginx" is requested as "nginx:latest" but logged
  // as "nginx".
  std::string request = raw_pull_request(*version, with_default_tag(reference), *header);

  auto strand = asio::make_strand(co_await asio::this_coro::executor);
  auto talk = exchange(std::move(request), std::move(options));
  // Spawning on the strand makes it the executor that exchange sees, so its stream and timer
  // handlers cannot run at the same time. This coroutine resumes on its own executor afterwards.
  auto verdict = co_await asio::co_spawn(strand, std::move(talk), asio::use_awaitable);
  if (!verdict) co_return platform::Err{verdict.error()};
  co_return judge_pull(reference, *verdict);
}

}  // namespace korvane::parts::deploy::docker
