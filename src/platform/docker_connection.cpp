/*
 * Runs one HTTP/1.1 exchange over a Unix socket and hands out the reply body in pieces as it
 * arrives. Bytes that come in along with the response head stay in the connection's buffer, and
 * the body readers parse those before they turn to the socket. Parser and buffer thus carry the
 * position in the reply from call to call, so the order is fixed: the head first, then pieces
 * until an empty one. Failures come back as EngineError values.
 */
#include "platform/docker_connection.hpp"

#include "platform/strict_json.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <fmt/format.h>

#include <algorithm>

namespace korvane::platform::docker::detail {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using asio::awaitable;

namespace {

constexpr auto REQUEST_TIME_LIMIT = std::chrono::seconds(120);
// Delivers the error code as part of the result, so a failed read or write is checked by the
// caller and does not throw.
constexpr auto tuple_awaitable = asio::as_tuple(asio::use_awaitable);

}  // namespace

EngineError io_error(std::string text) { return {EngineError::Cause::IoError, 0, std::move(text)}; }
EngineError io_error(const boost::system::error_code& ec) { return io_error(ec.message()); }
EngineError json_error(std::string text) {
  return {EngineError::Cause::JsonError, 0, std::move(text)};
}

awaitable<Status<EngineError>> send_and_read_head(Connection& c, const std::string& socket_path,
                                                  const Request& req) {
  // One fixed point in time, not a fresh allowance per step: a slow connect leaves less time for
  // the response head.
  auto deadline = net::Clock::now() + REQUEST_TIME_LIMIT;
  auto connect_ec = co_await net::connect_unix(c.stream, socket_path, deadline);
  if (connect_ec) co_return Err{io_error(connect_ec)};

  http::request<http::string_body> request{req.method, req.target, 11};
  request.set(http::field::host, "docker");
  if (req.registry_auth) request.set("X-Registry-Auth", *req.registry_auth);
  if (!req.json_body.empty()) {
    request.set(http::field::content_type, "application/json");
    request.body() = req.json_body;
  }
  // Must follow the body assignment, because it derives Content-Length from the body.
  request.prepare_payload();
  auto [write_ec, written] = co_await http::async_write(c.stream, request, tuple_awaitable);
  if (write_ec) co_return Err{io_error(write_ec)};

  auto [head_ec, read] = co_await http::async_read_header(c.stream, c.buffer, c.parser,
                                                          tuple_awaitable);
  if (head_ec) co_return Err{io_error(head_ec)};
  co_return Unit{};
}

awaitable<Status<EngineError>> open_stream(Connection& c, const std::string& socket_path, const Request& req) {
  auto head = co_await send_and_read_head(c, socket_path, req);
  if (!head) co_return Err{head.error()};
  if (!is_success(c.status())) {
    // Reads the error text with the request's deadline still in force, since read_whole_body sets
    // none; that is why the deadline is lifted only after this branch.
    auto body = co_await read_whole_body(c);
    if (!body) co_return Err{body.error()};
    co_return Err{server_error(c.status(), *body)};
  }
  c.stream.expires_never();
  co_return Unit{};
}

constexpr std::size_t BODY_PIECE = 16 * 1024;

// The engine sends a followed log as one small chunk per line, so most lines
// are parsed here, with no hand-off to another thread.
Result<std::optional<std::string>, EngineError> take_buffered_piece(Connection& c) {
  char piece[BODY_PIECE];
  while (c.buffer.size() > 0 && !c.parser.is_done()) {
    // The parser writes into `piece` and lowers `size` by what it wrote: 100 body bytes leave
    // 16284 of 16384, so `got` is 100.
    auto& body = c.parser.get().body();
    body.data = piece;
    body.size = sizeof piece;
    boost::system::error_code ec;
    std::size_t used = c.parser.put(c.buffer.data(), ec);
    c.buffer.consume(used);
    std::size_t got = sizeof piece - c.parser.get().body().size;
    // The parser outlives this call's local array and must not keep a pointer to it.
    c.parser.get().body().data = nullptr;
    if (got > 0) return std::optional<std::string>(std::string(piece, got));
    // A step may use up chunk framing alone and yield no body byte, hence the loop; need_more
    // means that the buffer ends inside an element.
    if (ec == http::error::need_more) break;
    if (ec && ec != http::error::need_buffer) return Err{io_error(ec)};
    // Without progress the same bytes would be parsed for ever.
    if (used == 0) break;
  }
  return std::optional<std::string>();
}

// A read that waits takes no more than the socket holds, and at least this
// much: an idle stream (a followed log, most of the time) keeps this small
// a buffer, not a whole piece.
constexpr std::size_t LEAST_READ = 1024;

awaitable<Result<std::string, EngineError>> read_body_piece(Connection& c, Inactivity limit) {
  while (!c.parser.is_done()) {
    auto buffered = take_buffered_piece(c);
    if (!buffered) co_return Err{buffered.error()};
    if (*buffered) co_return std::move(**buffered);
    // The closing chunk can complete the body without yielding a byte; reading on would wait for
    // data that need not come.
    if (c.parser.is_done()) break;
    boost::system::error_code available_ec;
    // With nothing waiting this asks for 1024 bytes, with 5000 waiting for 5000; read_into_buffer
    // cuts 40000 down to 16384.
    std::size_t want = std::max(c.stream.socket().available(available_ec), LEAST_READ);
    // Restarted before each read, so the limit measures silence and not the length of the whole
    // body.
    if (limit) c.stream.expires_after(*limit);
    auto ec = co_await read_into_buffer(c, want);
    if (ec == beast::error::timeout && limit) {
      co_return Err{io_error(fmt::format("The Docker Engine sent nothing for {} ms",
                                         limit->count()))};
    }
    if (ec == asio::error::eof) {
      // A body that runs to the end of the connection is complete; one that
      // announced its length or chunks is cut short.
      boost::system::error_code eof_ec;
      c.parser.put_eof(eof_ec);
      if (eof_ec) co_return Err{io_error(eof_ec)};
      continue;
    }
    if (ec) co_return Err{io_error(ec)};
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

awaitable<boost::system::error_code> read_into_buffer(Connection& c, std::size_t most) {
  most = std::min(most, BODY_PIECE);
  // Whatever a burst made the buffer grow to is given back once it is
  // parsed.
  if (c.buffer.size() == 0 && c.buffer.capacity() > most) c.buffer.shrink_to_fit();
  auto space = c.buffer.prepare(most);
  auto [ec, n] = co_await c.stream.async_read_some(space, tuple_awaitable);
  // Only the bytes that really arrived become readable, however much room was prepared.
  c.buffer.commit(n);
  co_return ec;
}

bool is_success(unsigned status) { return status >= 200 && status < 300; }

EngineError server_error(unsigned status, const std::string& body) {
  // The raw body stands unless a JSON object with a string "message" replaces it, so a plain-text
  // or malformed reply still reaches the caller.
  std::string message = body;
  auto parsed = json::parse_lenient(body);
  if (parsed && parsed->is_object()) {
    auto it = parsed->find("message");
    if (it != parsed->end() && it->is_string()) message = it->get<std::string>();
  }
  return {EngineError::Cause::ServerError, static_cast<std::uint16_t>(status), std::move(message)};
}

// A new strand per call, so separate connections do not hold each other up.
asio::any_io_executor new_strand(const asio::any_io_executor& ex) { return asio::make_strand(ex); }

}  // namespace korvane::platform::docker::detail
