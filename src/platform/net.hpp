#pragma once
// Plumbing shared by the agent's outgoing connections (HTTP and WebSocket):
// splitting a URL into what a connection needs, opening the TCP or Unix-socket
// connection under a deadline, and the process-wide TLS client context.
#include "platform/result.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/beast/core/basic_stream.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/system/error_code.hpp>

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

struct ssl_st;

namespace boost::asio::ssl {
class context;
}

namespace korvane::platform::net {

using Clock = std::chrono::steady_clock;

// An absolute http, https, ws or wss URL taken apart.
struct UrlParts {
  bool secure = false;    // https or wss
  std::string host;       // without IPv6 brackets, percent-decoded
  bool ip_literal = false;
  std::uint16_t port = 0; // the default port of the scheme when none is given
  std::string target;     // path and query as written, "/" when the path is empty
  std::string authority;  // for the Host header: host as written, ":port" only when not the default
  // The text holds an "@" past the authority found: a password with an
  // unencoded "/", "?" or "#" may have been taken for host and port, which
  // then must not be named in an error text.
  bool authority_in_doubt = false;
};

// Fails (kind Parse) for anything but an absolute URL of those schemes with a
// host. The error text never repeats the URL (its query may hold a token).
Result<UrlParts> split_url(std::string_view url);

// Resolves `host` and connects `stream` to the first address that accepts,
// all before `deadline` (beast::error::timeout when it passes). Each socket is
// opened close-on-exec; `keepalive` turns on TCP keep-alive with short probe
// times. The caller's coroutine must run on the stream's executor, and that
// executor must be a strand (the stream's timer closes the socket on it).
boost::asio::awaitable<boost::system::error_code> connect(boost::beast::tcp_stream& stream,
                                                          const std::string& host,
                                                          std::uint16_t port,
                                                          Clock::time_point deadline,
                                                          bool keepalive);

using UnixStream = boost::beast::basic_stream<boost::asio::local::stream_protocol>;

// Connects `stream` to the Unix socket at `path` before `deadline`
// (beast::error::timeout when it passes), its socket opened close-on-exec. The
// deadline stays set on the stream for whatever the caller does next. Same
// executor rules as connect() above.
boost::asio::awaitable<boost::system::error_code> connect_unix(UnixStream& stream, const std::string& path,
                                                               Clock::time_point deadline);

// The one client TLS context: peers are verified against the system trust
// store (SSL_CERT_FILE and SSL_CERT_DIR apply; read on first use), TLS 1.2 at
// least. Built on first use; safe to share between threads.
boost::asio::ssl::context& client_context();

// Prepares a TLS session before its handshake: the peer's certificate must
// match `host` (its IP address for an IP literal), and the name goes out as SNI
// (never an IP literal). Returns false when OpenSSL refuses the name.
bool prepare_session(ssl_st* session, const UrlParts& url);

// A short human text for a connection failure; for a failed certificate check
// it says why (for example "hostname mismatch") when `session` is given.
std::string error_text(const boost::system::error_code& ec, ssl_st* session = nullptr);

}  // namespace korvane::platform::net
