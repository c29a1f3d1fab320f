#include "platform/http_client.hpp"

#include "platform/net.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/stream_traits.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include <algorithm>
#include <array>
#include <string_view>

namespace korvane::platform::http {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = beast::http;
namespace ssl = asio::ssl;
using net::Clock;
using boost::system::error_code;
using Outcome = Result<Response, Error>;

constexpr std::size_t HEAD_LIMIT = 64 * 1024;

bool is_token(std::string_view s) {
  constexpr std::string_view extra = "!#$%&'*+-.^_`|~";
  return !s.empty() && std::all_of(s.begin(), s.end(), [&](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || extra.find(c) != std::string_view::npos;
  });
}

// Visible characters, blanks and obs-text; no control character can end the
// line early and smuggle another header in.
bool is_field_value(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char ch) {
    auto c = static_cast<unsigned char>(ch);
    return c == '\t' || (c >= 0x20 && c != 0x7f);
  });
}

bool is_framing_header(std::string_view name) {
  constexpr std::array<std::string_view, 3> owned{"host", "content-length", "transfer-encoding"};
  return std::any_of(owned.begin(), owned.end(),
                     [&](std::string_view o) { return beast::iequals(name, o); });
}

Result<bhttp::request<bhttp::string_body>, Error> build_message(const Request& request,
                                                                const net::UrlParts& url) {
  if (!is_token(request.method)) return Err{Error{"invalid request method"}};
  bhttp::request<bhttp::string_body> msg;
  msg.version(11);
  msg.method_string(request.method);
  msg.target(url.target);
  msg.set(bhttp::field::host, url.authority);
  for (const auto& h : request.headers) {
    if (!is_token(h.name)) return Err{Error{"invalid header name"}};
    if (!is_field_value(h.value)) return Err{Error{"invalid header value"}};
    if (is_framing_header(h.name)) continue;
    msg.insert(h.name, h.value);
  }
  if (request.body) {
    msg.body() = *request.body;
    msg.content_length(request.body->size());
  }
  return msg;
}

std::string peer_name(const net::UrlParts& url) {
  auto host = url.host.find(':') != std::string::npos ? "[" + url.host + "]" : url.host;
  return host + ":" + std::to_string(url.port);
}

Error connect_error(const error_code& ec, const net::UrlParts& url, ssl_st* session = nullptr) {
  return Error{net::error_text(ec, session) + " (" + peer_name(url) + ")",
               ec == beast::error::timeout};
}

Error exchange_error(const error_code& ec) {
  return Error{net::error_text(ec), ec == beast::error::timeout};
}

// Writes the request and reads the response on a connected stream; the time
// limit, if any, is already set on its socket.
template <class Stream>
asio::awaitable<Outcome> talk(Stream& stream, bhttp::request<bhttp::string_body>& msg,
                              const Options& options) {
  auto [write_ec, written] = co_await bhttp::async_write(stream, msg, asio::as_tuple(asio::use_awaitable));
  (void)written;
  if (write_ec) co_return Err{exchange_error(write_ec)};

  beast::flat_buffer buffer;
  std::optional<bhttp::response_parser<bhttp::string_body>> parser;
  for (;;) {
    parser.emplace();
    parser->header_limit(HEAD_LIMIT);
    // Checked below, so that a body known to be too large is a body error.
    parser->body_limit(boost::none);
    if (beast::iequals(msg.method_string(), "HEAD")) parser->skip(true);
    auto [ec, n] = co_await bhttp::async_read_header(stream, buffer, *parser,
                                                     asio::as_tuple(asio::use_awaitable));
    (void)n;
    if (ec) co_return Err{exchange_error(ec)};
    // Interim answers ("100 Continue") come before the real one.
    auto status = parser->get().result_int();
    if (status < 100 || status >= 200 || status == 101) break;
  }

  Response response;
  response.status = parser->get().result_int();
  for (const auto& field : parser->get())
    response.headers.push_back({std::string(field.name_string()), std::string(field.value())});

  if (auto length = parser->content_length(); length && *length > options.body_limit) {
    response.body_error = Error{"response body too large"};
  } else if (!parser->is_done()) {
    parser->body_limit(options.body_limit);
    auto [ec, n] = co_await bhttp::async_read(stream, buffer, *parser, asio::as_tuple(asio::use_awaitable));
    (void)n;
    // Many TLS servers close without close_notify; for a body that ends with
    // the connection, that close is still its end.
    if (ec == ssl::error::stream_truncated && parser->need_eof()) {
      error_code eof_ec;
      parser->put_eof(eof_ec);
      ec = eof_ec;
    }
    if (ec) response.body_error = exchange_error(ec);
  }
  response.body = std::move(parser->get().body());
  co_return response;
}

asio::awaitable<Outcome> exchange(const Request& request, const Options& options,
                                  Clock::time_point total_deadline) {
  auto url = net::split_url(request.url);
  if (!url) co_return Err{Error{url.error()}};
  auto msg = build_message(request, *url);
  if (!msg) co_return Err{msg.error()};

  auto ex = co_await asio::this_coro::executor;
  const auto connect_deadline = std::min(Clock::now() + options.connect_timeout, total_deadline);
  beast::tcp_stream tcp(ex);
  if (auto ec = co_await net::connect(tcp, url->host, url->port, connect_deadline, options.tcp_keepalive))
    co_return Err{connect_error(ec, *url)};

  auto arm_total = [&](beast::tcp_stream& s) {
    if (options.total_timeout)
      s.expires_at(total_deadline);
    else
      s.expires_never();
  };

  if (!url->secure) {
    arm_total(tcp);
    co_return co_await talk(tcp, *msg, options);
  }

  ssl::stream<beast::tcp_stream> tls(std::move(tcp), net::client_context());
  if (!net::prepare_session(tls.native_handle(), *url))
    co_return Err{Error{"invalid TLS peer name (" + peer_name(*url) + ")"}};
  tls.next_layer().expires_at(connect_deadline);
  auto [hs_ec] = co_await tls.async_handshake(ssl::stream_base::client, asio::as_tuple(asio::use_awaitable));
  if (hs_ec) co_return Err{connect_error(hs_ec, *url, tls.native_handle())};
  arm_total(tls.next_layer());
  co_return co_await talk(tls, *msg, options);
}

bool is_redirect(unsigned status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

const Header* find_header(const std::vector<Header>& headers, std::string_view name) {
  for (const auto& h : headers)
    if (beast::iequals(h.name, name)) return &h;
  return nullptr;
}

std::optional<std::string> redirect_target(const std::string& from, const std::string& location) {
  auto base = boost::urls::parse_uri(from);
  auto ref = boost::urls::parse_uri_reference(location);
  if (!base || !ref) return std::nullopt;
  boost::urls::url dest;
  if (!boost::urls::resolve(*base, *ref, dest)) return std::nullopt;
  return std::string(dest.buffer());
}

// Runs on a strand of its own: the sockets' timers close them on that strand,
// never concurrently with this coroutine.
asio::awaitable<void> perform(Request request, Options options, std::optional<Outcome>& outcome) {
  const auto total_deadline = options.total_timeout ? Clock::now() + *options.total_timeout
                                                    : Clock::time_point::max();
  for (int redirects = 0;; ++redirects) {
    auto result = co_await exchange(request, options, total_deadline);
    const Header* location = nullptr;
    if (result && options.follow_redirects && is_redirect(result->status))
      location = find_header(result->headers, "Location");
    if (!location) {
      outcome.emplace(std::move(result));
      co_return;
    }
    if (redirects >= options.max_redirects) {
      outcome.emplace(Err{Error{"too many redirects"}});
      co_return;
    }
    auto next = redirect_target(request.url, location->value);
    if (!next) {
      outcome.emplace(Err{Error{"invalid redirect location"}});
      co_return;
    }
    request.url = std::move(*next);
    if (result->status == 303 && !beast::iequals(request.method, "HEAD")) {
      request.method = "GET";
      request.body.reset();
    }
  }
}

}  // namespace

asio::awaitable<Result<Response, Error>> send(Request request, Options options) {
  auto strand = asio::make_strand(co_await asio::this_coro::executor);
  std::optional<Outcome> outcome;
  co_await asio::co_spawn(strand, perform(std::move(request), options, outcome), asio::use_awaitable);
  co_return std::move(*outcome);
}

}  // namespace korvane::platform::http
