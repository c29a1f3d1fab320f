/*
 * Carries an outgoing connection from URL text to an open stream, and puts its failures into
 * words. split_url() yields the UrlParts that connect() takes its host and port from and
 * prepare_session() its peer name. connect() gets its addresses from a literal or from resolve()
 * and tries them in turn, while connect_unix() makes a single attempt on a path. Both create the
 * descriptor themselves and hand it to the stream, which owns it from then on. Connection failures
 * travel as error codes, which error_text() translates.
 */
#include "platform/net.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <memory>
#include <vector>

namespace korvane::platform::net {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace urls = boost::urls;
using tcp = asio::ip::tcp;
using boost::system::error_code;

Result<UrlParts> split_url(std::string_view text) {
  auto parsed = urls::parse_uri(text);
  // Boost.URL takes "http://host:80x/" as port 80 and path "x/"; a path after
  // an authority must begin with "/".
  if (!parsed || !parsed->has_authority() ||
      (!parsed->encoded_path().empty() && parsed->encoded_path().front() != '/'))
    return fail(Error::Kind::Parse, "invalid URL");
  const urls::url_view& u = *parsed;

  UrlParts parts;
  std::uint16_t default_port = 0;
  const auto scheme = u.scheme();
  // Only the URL's scheme is lowered, so `s` must be given in lower case; "HTTPS" matches "https".
  auto is = [&](std::string_view s) {
    return scheme.size() == s.size() &&
           std::equal(scheme.begin(), scheme.end(), s.begin(),
                      [](char a, char b) { return std::tolower(static_cast<unsigned char>(a)) == b; });
  };
  if (is("http") || is("ws")) {
    default_port = 80;
  } else if (is("https") || is("wss")) {
    parts.secure = true;
    default_port = 443;
  } else {
    return fail(Error::Kind::Parse, "unsupported URL scheme");
  }

  switch (u.host_type()) {
    case urls::host_type::ipv4:
    case urls::host_type::ipv6:
      parts.ip_literal = true;
      break;
    case urls::host_type::name:
      break;
    default:
      return fail(Error::Kind::Parse, "invalid URL host");
  }
  // The host without brackets serves for connecting and for the certificate check; `authority`
  // below keeps them, so "[::1]" gives host "::1" and authority "[::1]".
  parts.host = u.host_address();
  if (parts.host.empty()) return fail(Error::Kind::Parse, "URL without host");

  parts.port = default_port;
  parts.authority = std::string(u.encoded_host());
  if (u.has_port() && !u.port().empty()) {
    // port_number() wraps numbers above 65535 instead of refusing them.
    unsigned long port = 0;
    const auto digits = u.port();
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), port);
    // Zero is refused as well as overflow. A default port written out, such as 443 for https, is
    // accepted but stays out of `authority`.
    if (ec != std::errc() || end != digits.data() + digits.size() || port == 0 || port > 65535)
      return fail(Error::Kind::Parse, "invalid URL port");
    parts.port = static_cast<std::uint16_t>(port);
    if (parts.port != default_port) parts.authority += ":" + std::to_string(parts.port);
  }

  const auto found = u.encoded_authority();
  const auto last_at = text.rfind('@');
  parts.authority_in_doubt = last_at != std::string_view::npos &&
                             last_at >= static_cast<std::size_t>(found.data() - text.data()) + found.size();

  parts.target = std::string(u.encoded_target());
  if (parts.target.empty() || parts.target.front() == '?') parts.target.insert(0, "/");
  return parts;
}

namespace {

// After 30 idle seconds the kernel probes every 10 seconds and drops the connection after 3
// unanswered probes, so a vanished peer is noticed in about a minute. Failures to set an option
// are ignored.
void set_keepalive(int fd) {
  int on = 1, idle = 30, interval = 10, probes = 3;
  ::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval);
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &probes, sizeof probes);
}

struct Resolution {
  error_code ec;
  std::vector<tcp::endpoint> endpoints;
};

// asio resolves names with a blocking getaddrinfo on a helper thread, and a
// started lookup cannot be cancelled. So the caller waits on a timer that the
// lookup cancels when it finishes; on the deadline the caller walks away and
// the shared state lives until the lookup returns.
asio::awaitable<Resolution> resolve(const std::string& host, std::uint16_t port,
                                    Clock::time_point deadline) {
  // Held by both the coroutine and the lookup's handler, so a handler that runs after the deadline
  // still writes to live memory.
  struct State {
    explicit State(const asio::any_io_executor& ex) : resolver(ex), timer(ex) {}
    tcp::resolver resolver;
    asio::steady_timer timer;
    bool done = false;
    Resolution result;
  };
  auto ex = co_await asio::this_coro::executor;
  auto state = std::make_shared<State>(ex);
  state->timer.expires_at(deadline);
  state->resolver.async_resolve(
      host, std::to_string(port), [state](error_code ec, tcp::resolver::results_type results) {
        state->done = true;
        state->result.ec = ec;
        for (const auto& entry : results) state->result.endpoints.push_back(entry.endpoint());
        state->timer.cancel();
      });
  // The handler runs on this same executor. On a strand it cannot run before the coroutine
  // suspends here; otherwise its cancel() could come before the wait began, and the wait would
  // last until the deadline.
  co_await state->timer.async_wait(asio::as_tuple(asio::use_awaitable));
  // `done` decides, not the wait's error code: the timer may expire just as the lookup finishes,
  // and a finished result is still used.
  if (!state->done) {
    state->resolver.cancel();
    co_return Resolution{beast::error::timeout, {}};
  }
  co_return std::move(state->result);
}

}  // namespace

asio::awaitable<error_code> connect(beast::tcp_stream& stream, const std::string& host,
                                    std::uint16_t port, Clock::time_point deadline,
                                    bool keepalive) {
  Resolution resolution;
  error_code ec;
  // An IP literal parses here and skips the lookup; a name sets `ec` and goes to resolve().
  auto address = asio::ip::make_address(host, ec);
  if (!ec) {
    resolution.endpoints.emplace_back(address, port);
  } else {
    resolution = co_await resolve(host, port, deadline);
    if (resolution.ec) co_return resolution.ec;
  }

  // Returned as it is when the lookup gives no addresses.
  error_code last = asio::error::host_not_found;
  for (const auto& endpoint : resolution.endpoints) {
    error_code ignored;
    // Closes the socket of the previous attempt; assign() below fails on a stream whose socket is
    // already open.
    stream.socket().close(ignored);
    // asio would open the socket without SOCK_CLOEXEC; a child spawned in
    // between must not inherit it.
    int fd = ::socket(endpoint.protocol().family(), SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
    if (fd < 0) {
      last = error_code(errno, boost::system::system_category());
      continue;
    }
    stream.socket().assign(endpoint.protocol(), fd, ec);
    // The stream takes ownership of the descriptor only when assign() succeeds, so on failure it
    // is closed by hand.
    if (ec) {
      ::close(fd);
      last = ec;
      continue;
    }
    if (keepalive) set_keepalive(fd);
    // Each attempt gets the same absolute deadline, so several slow addresses share the time
    // instead of adding it up.
    stream.expires_at(deadline);
    auto [connect_ec] = co_await stream.async_connect(endpoint, asio::as_tuple(asio::use_awaitable));
    // The expiry set above stays on the stream after success; the caller sets a new one for its
    // next operation.
    if (!connect_ec) co_return error_code{};
    last = connect_ec;
    // The shared deadline has passed, so the remaining addresses would have no time left.
    if (connect_ec == beast::error::timeout) break;
  }
  error_code ignored;
  stream.socket().close(ignored);
  co_return last;
}

asio::awaitable<error_code> connect_unix(UnixStream& stream, const std::string& path,
                                         Clock::time_point deadline) {
  // asio would open the socket without SOCK_CLOEXEC; a child spawned in
  // between must not inherit it.
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) co_return error_code(errno, boost::system::system_category());
  error_code ec;
  // As in connect(), the descriptor belongs to the stream once this succeeds and is closed by hand
  // if it does not.
  stream.socket().assign(asio::local::stream_protocol(), fd, ec);
  if (ec) {
    ::close(fd);
    co_return ec;
  }
  stream.expires_at(deadline);
  const asio::local::stream_protocol::endpoint peer(path);
  auto [connect_ec] = co_await stream.async_connect(peer, asio::as_tuple(asio::use_awaitable));
  co_return connect_ec;
}

asio::ssl::context& client_context() {
  // Never destroyed: sessions may still be open on worker threads at exit.
  static auto* context = [] {
    auto* ctx = new asio::ssl::context(asio::ssl::context::tls_client);
    error_code ignored;  // without a trust store every handshake fails, with a clear text
    ctx->set_default_verify_paths(ignored);
    ctx->set_verify_mode(asio::ssl::verify_peer, ignored);
    ::SSL_CTX_set_min_proto_version(ctx->native_handle(), TLS1_2_VERSION);
    // Most connections sit idle between short exchanges (a log channel per
    // program, the command link): their 16 KiB record buffers are given back
    // in between, about 0.8 MB at 20 programs.
    ::SSL_CTX_set_mode(ctx->native_handle(), SSL_MODE_RELEASE_BUFFERS);
    return ctx;
  }();
  return *context;
}

bool prepare_session(ssl_st* session, const UrlParts& url) {
  ::SSL_set_hostflags(session, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
  // An address must match an IP entry of the certificate, which is a separate check from the name
  // match below. The flag set above concerns names: "*.example.com" may match, "w*.example.com"
  // may not.
  if (url.ip_literal) {
    return ::X509_VERIFY_PARAM_set1_ip_asc(::SSL_get0_param(session), url.host.c_str()) == 1;
  }
  return ::SSL_set1_host(session, url.host.c_str()) == 1 &&
         ::SSL_set_tlsext_host_name(session, url.host.c_str()) == 1;
}

// The specific codes are tested first, then the TLS library's own errors, and whatever is left
// falls back to the code's own message.
std::string error_text(const error_code& ec, ssl_st* session) {
  namespace http = beast::http;
  if (ec == beast::error::timeout) return "operation timed out";
  if (ec == asio::error::connection_refused) return "connection refused";
  if (ec == asio::error::connection_reset) return "connection reset by peer";
  if (ec == asio::error::host_not_found || ec == asio::error::host_not_found_try_again ||
      ec == asio::error::no_data)
    return "could not resolve host name";
  if (ec == asio::error::eof || ec == http::error::end_of_stream)
    return "connection closed by peer";
  if (ec == http::error::partial_message) return "connection closed before the message was complete";
  if (ec == http::error::body_limit) return "response body too large";
  if (ec == http::error::header_limit) return "response head too large";
  if (ec == asio::ssl::error::stream_truncated) return "TLS stream truncated";
  if (ec.category() == asio::error::get_ssl_category()) {
    if (session) {
      // A rejected certificate surfaces as a general handshake error; the session's verify result
      // holds the actual cause, so it is asked before the reason text.
      long verify = ::SSL_get_verify_result(session);
      if (verify != X509_V_OK)
        return std::string("certificate verify failed: ") + ::X509_verify_cert_error_string(verify);
    }
    // OpenSSL returns null for a code it has no text for, which leads to the fallback below.
    if (const char* reason = ::ERR_reason_error_string(static_cast<unsigned long>(ec.value())))
      return reason;
  }
  return ec.message();
}

}  // namespace korvane::platform::net
