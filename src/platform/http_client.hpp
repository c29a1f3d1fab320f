#pragma once
// The agent's one HTTP client: one request per connection, over TCP or TLS
// (peer and host name verified against the system trust store).
#include "platform/result.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace korvane::platform::http {

struct Header {
  std::string name;
  std::string value;
};

struct Request {
  std::string method = "GET";  // any HTTP token; extension methods are sent unchanged
  std::string url;             // absolute http:// or https:// URL
  // Sent in this order, names exactly as given. The client writes "Host" and
  // "Content-Length" itself; such headers given here are dropped, and so is
  // "Transfer-Encoding", so the framing can never disagree with the body.
  std::vector<Header> headers;
  std::optional<std::string> body;  // Content-Length is sent whenever a body is present
};

struct Response;

struct Options {
  // Name resolution, TCP connect and TLS handshake together; always applied.
  std::chrono::milliseconds connect_timeout{30000};
  // The whole exchange, response body included; none = no limit.
  std::optional<std::chrono::milliseconds> total_timeout;
  // Longest silence after the connection is up: no byte written or read for
  // this long (request, head or body) fails the exchange; none = no limit.
  std::optional<std::chrono::milliseconds> inactivity_timeout;
  // Off for every cloud call: a 3xx is then returned like any other status.
  bool follow_redirects = false;
  int max_redirects = 10;
  std::size_t body_limit = 16 * 1024 * 1024;
  // When set, the body limit is decided once the head has arrived, from the
  // status and headers (the body is still empty), in place of `body_limit`.
  // It is awaited before the first byte of the body is read, so it may wait
  // (for memory to hold the body, say). Not called when the head leaves no
  // body to read.
  std::function<boost::asio::awaitable<std::size_t>(const Response& head)> body_limit_for;
  // When set, the body goes here piece by piece as it arrives instead of into
  // `Response::body`; returning false stops the read (a body error).
  std::function<bool(std::string_view piece)> body_sink;
  // Called when the whole request has been written, before the answer is
  // read: with follow_redirects off, the client holds nothing of the request
  // body from then on (with it on, it keeps the body for the next hop).
  std::function<void()> on_request_written;
  bool tcp_keepalive = true;
};

// Texts are short and never hold the URL's query or a header value. Kinds:
// TimedOut (a time limit passed), TooLarge (the body passed `body_limit`;
// reading stopped there), Io (the body's reader refused it), Invalid (a
// request that cannot be sent), Parse (a URL that is not one), Network (the
// rest).
using Error = platform::Error;

struct Response {
  unsigned status = 0;
  std::vector<Header> headers;      // as received, in order
  std::string body;                 // the bytes read
  std::optional<std::uint64_t> content_length;  // as announced by the server
  std::optional<Error> body_error;  // the head arrived but reading the body failed
};

// An error when nothing usable arrived (bad URL or request, resolution,
// connect or TLS failure, the time limit before the status line, a broken
// head). Safe to call from any number of coroutines at once.
boost::asio::awaitable<Result<Response, Error>> send(Request request, Options options);

// ---- streamed downloads ----

struct StreamOptions {
  // Name resolution, TCP connect and TLS handshake together.
  std::chrono::milliseconds connect_timeout{30000};
  // The longest wait for the next bytes, from the request on; there is no
  // overall limit, so a large body on a slow link still arrives.
  std::chrono::milliseconds inactivity_timeout{120000};
  bool follow_redirects = true;
  int max_redirects = 10;
  bool tcp_keepalive = true;
};

struct StreamHead {
  unsigned status = 0;
  std::string reason;
};

// Receives the body chunk by chunk; returning false abandons the download,
// which then fails with `abandoned` set.
using BodySink = std::function<bool(std::string_view chunk)>;

struct StreamError : Error {
  bool abandoned = false;  // the sink refused a chunk
  bool in_body = false;    // the head had arrived
};

// Sends `request` and hands a 2xx reply's body to `sink` as it arrives. Any
// other final status returns its head without reading the body. Only http and
// https URLs are accepted, on every redirect too.
boost::asio::awaitable<Result<StreamHead, StreamError>> stream_body(Request request, StreamOptions options,
                                                                    BodySink sink);

}  // namespace korvane::platform::http
