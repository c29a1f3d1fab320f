#include "platform/http_client.hpp"

#include "platform/runtime.hpp"
#include "platform/net.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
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
#include <memory>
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
constexpr std::size_t BODY_PIECE = 64 * 1024;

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

// With `take_body` the body moves into the message instead of being copied
// (no redirect can need it again).
// `take_body`, when given, is the request's own body, moved into the message
// instead of copied.
Result<bhttp::request<bhttp::string_body>, Error> build_message(const Request& request, const net::UrlParts& url,
                                                                std::optional<std::string>* take_body = nullptr) {
  if (!is_token(request.method)) return Err{Error{Error::Kind::Invalid, "invalid request method"}};
  bhttp::request<bhttp::string_body> msg;
  msg.version(11);
  msg.method_string(request.method);
  msg.target(url.target);
  msg.set(bhttp::field::host, url.authority);
  for (const auto& h : request.headers) {
    if (!is_token(h.name)) return Err{Error{Error::Kind::Invalid, "invalid header name"}};
    if (!is_field_value(h.value)) return Err{Error{Error::Kind::Invalid, "invalid header value"}};
    if (is_framing_header(h.name)) continue;
    msg.insert(h.name, h.value);
  }
  if (request.body) {
    msg.content_length(request.body->size());
    if (take_body)
      msg.body() = std::move(**take_body);
    else
      msg.body() = *request.body;
  }
  return msg;
}

// " (host:port)" for an error text, or nothing when that may be a piece of
// a password.
std::string peer_name(const net::UrlParts& url) {
  if (url.authority_in_doubt) return "";
  auto host = url.host.find(':') != std::string::npos ? "[" + url.host + "]" : url.host;
  return " (" + host + ":" + std::to_string(url.port) + ")";
}

Error connect_error(const error_code& ec, const net::UrlParts& url, ssl_st* session = nullptr) {
  return Error{ec == beast::error::timeout ? Error::Kind::TimedOut : Error::Kind::Network,
               net::error_text(ec, session) + peer_name(url)};
}

Error exchange_error(const error_code& ec) {
  return Error{ec == beast::error::timeout ? Error::Kind::TimedOut : Error::Kind::Network, net::error_text(ec)};
}

Error too_large_error() { return Error{Error::Kind::TooLarge, "response body too large"}; }

// Sets the expiry for the next step of the exchange: the inactivity limit from
// now, never beyond the overall deadline.
void arm(beast::tcp_stream& lowest, const Options& options, Clock::time_point total_deadline) {
  auto deadline = options.total_timeout ? total_deadline : Clock::time_point::max();
  if (options.inactivity_timeout) deadline = std::min(deadline, Clock::now() + *options.inactivity_timeout);
  if (deadline == Clock::time_point::max())
    lowest.expires_never();
  else
    lowest.expires_at(deadline);
}

// Writes the request and reads the response on a connected stream, one step at
// a time, so that each step gets the inactivity limit afresh.
template <class Stream>
asio::awaitable<Outcome> talk(Stream& stream, beast::tcp_stream& lowest, bhttp::request<bhttp::string_body>& msg,
                              const Options& options, Clock::time_point total_deadline) {
  bhttp::request_serializer<bhttp::string_body> serializer(msg);
  while (!serializer.is_done()) {
    arm(lowest, options, total_deadline);
    auto [ec, n] = co_await bhttp::async_write_some(stream, serializer, asio::as_tuple(asio::use_awaitable));
    (void)n;
    if (ec) co_return Err{exchange_error(ec)};
  }
  // Sent: a large upload need not stay in memory while the answer comes.
  std::string().swap(msg.body());
  if (options.on_request_written) options.on_request_written();

  beast::flat_buffer buffer;
  // Beast reads no more than the buffer's free capacity: without room made
  // here, a large body would arrive 512 bytes per read.
  buffer.reserve(BODY_PIECE);
  // The body passes through a buffer of its own, piece by piece, so that a
  // sink can take it without the whole body ever being held here.
  std::optional<bhttp::response_parser<bhttp::buffer_body>> parser;
  for (;;) {
    parser.emplace();
    parser->header_limit(HEAD_LIMIT);
    // Checked below, so that a body known to be too large is a body error.
    parser->body_limit(boost::none);
    if (beast::iequals(msg.method_string(), "HEAD")) parser->skip(true);
    while (!parser->is_header_done()) {
      arm(lowest, options, total_deadline);
      auto [ec, n] = co_await bhttp::async_read_some(stream, buffer, *parser, asio::as_tuple(asio::use_awaitable));
      (void)n;
      if (ec) co_return Err{exchange_error(ec)};
    }
    // Interim answers ("100 Continue") come before the real one.
    auto status = parser->get().result_int();
    if (status < 100 || status >= 200 || status == 101) break;
  }

  Response response;
  response.status = parser->get().result_int();
  for (const auto& field : parser->get())
    response.headers.push_back({std::string(field.name_string()), std::string(field.value())});
  if (auto length = parser->content_length()) response.content_length = *length;
  if (parser->is_done()) co_return response;

  const std::size_t body_limit =
      options.body_limit_for ? co_await options.body_limit_for(response) : options.body_limit;
  if (auto length = parser->content_length(); length && *length > body_limit) {
    response.body_error = too_large_error();
    co_return response;
  }
  parser->body_limit(body_limit);
  if (!options.body_sink && response.content_length) response.body.reserve(*response.content_length);
  auto take = [&](std::string_view piece) {
    if (piece.empty()) return true;
    if (options.body_sink) return options.body_sink(piece);
    response.body.append(piece);
    return true;
  };
  std::vector<char> piece(BODY_PIECE);
  while (!parser->is_done()) {
    auto& body = parser->get().body();
    body.data = piece.data();
    body.size = piece.size();
    arm(lowest, options, total_deadline);
    auto [ec, n] = co_await bhttp::async_read_some(stream, buffer, *parser, asio::as_tuple(asio::use_awaitable));
    (void)n;
    const std::size_t filled = piece.size() - parser->get().body().size;
    parser->get().body().data = nullptr;
    if (ec == bhttp::error::need_buffer) ec = {};
    // Many TLS servers close without close_notify; for a body that ends with
    // the connection, that close is still its end.
    if (ec == ssl::error::stream_truncated && parser->need_eof()) {
      error_code eof_ec;
      parser->put_eof(eof_ec);
      ec = eof_ec;
    }
    if (!take(std::string_view(piece.data(), filled))) {
      response.body_error = Error{Error::Kind::Io, "response body refused by its reader"};
      break;
    }
    if (ec == bhttp::error::body_limit) {
      response.body_error = too_large_error();
      break;
    }
    if (ec) {
      response.body_error = exchange_error(ec);
      break;
    }
  }
  co_return response;
}

asio::awaitable<Outcome> exchange(Request& request, const Options& options,
                                  Clock::time_point total_deadline) {
  auto url = net::split_url(request.url);
  if (!url) co_return Err{std::move(url.error())};
  auto msg = build_message(request, *url, options.follow_redirects ? nullptr : &request.body);
  if (!msg) co_return Err{msg.error()};

  auto ex = co_await asio::this_coro::executor;
  const auto connect_deadline = std::min(Clock::now() + options.connect_timeout, total_deadline);
  beast::tcp_stream tcp(ex);
  if (auto ec = co_await net::connect(tcp, url->host, url->port, connect_deadline, options.tcp_keepalive))
    co_return Err{connect_error(ec, *url)};

  if (!url->secure) co_return co_await talk(tcp, tcp, *msg, options, total_deadline);

  ssl::stream<beast::tcp_stream> tls(std::move(tcp), net::client_context());
  if (!net::prepare_session(tls.native_handle(), *url))
    co_return Err{Error{Error::Kind::Invalid, "invalid TLS peer name" + peer_name(*url)}};
  tls.next_layer().expires_at(connect_deadline);
  auto [hs_ec] = co_await tls.async_handshake(ssl::stream_base::client, asio::as_tuple(asio::use_awaitable));
  if (hs_ec) co_return Err{connect_error(hs_ec, *url, tls.native_handle())};
  co_return co_await talk(tls, tls.next_layer(), *msg, options, total_deadline);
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
asio::awaitable<Outcome> perform(Request request, Options options) {
  const auto total_deadline = options.total_timeout ? Clock::now() + *options.total_timeout
                                                    : Clock::time_point::max();
  for (int redirects = 0;; ++redirects) {
    auto result = co_await exchange(request, options, total_deadline);
    const Header* location = nullptr;
    if (result && options.follow_redirects && is_redirect(result->status))
      location = find_header(result->headers, "Location");
    if (!location) co_return std::move(result);
    if (redirects >= options.max_redirects) co_return Err{Error{Error::Kind::Network, "too many redirects"}};
    auto next = redirect_target(request.url, location->value);
    if (!next) co_return Err{Error{Error::Kind::Parse, "invalid redirect location"}};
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
  co_return co_await run_on(strand, perform(std::move(request), options));
}

}  // namespace korvane::platform::http

// ---------------------------------------------------------------------------
// Streamed downloads: the body goes to a sink as it arrives, never whole into
// memory, and each wait for bytes has its own limit.

namespace korvane::platform::http {

namespace {

using StreamOutcome = Result<StreamHead, StreamError>;

StreamError stream_error(Error e, bool in_body = false) { return StreamError{std::move(e), false, in_body}; }

// Watches a body download for inactivity. A timer per read (the stream's
// own time limit) costs more than the reads of a fast download themselves,
// so one watchdog looks at the time of the last progress instead and closes
// the socket when it is older than the limit. Lives on the stream's strand.
struct InactivityWatch {
  InactivityWatch(asio::any_io_executor ex, std::chrono::milliseconds limit) : timer(ex), limit(limit) {}
  asio::steady_timer timer;
  std::chrono::milliseconds limit;
  Clock::time_point last = Clock::now();
  beast::tcp_stream* stream = nullptr;  // null once the download is over
  bool fired = false;
};

asio::awaitable<void> watch_inactivity(std::shared_ptr<InactivityWatch> w) {
  for (;;) {
    w->timer.expires_at(w->last + w->limit);
    // Woken early or late, the time since the last byte decides.
    co_await w->timer.async_wait(asio::as_tuple(asio::use_awaitable));
    if (!w->stream) co_return;
    if (Clock::now() - w->last >= w->limit) {
      w->fired = true;
      w->stream->close();
      co_return;
    }
  }
}

template <class Stream>
asio::awaitable<StreamOutcome> talk_streaming(Stream& stream, beast::tcp_stream& timed,
                                              bhttp::request<bhttp::string_body>& msg,
                                              const StreamOptions& options, const BodySink& sink,
                                              std::string& location) {
  timed.expires_after(options.inactivity_timeout);
  auto [write_ec, written] = co_await bhttp::async_write(stream, msg, asio::as_tuple(asio::use_awaitable));
  (void)written;
  if (write_ec) co_return Err{stream_error(exchange_error(write_ec))};

  beast::flat_buffer buffer;
  // Beast reads no more than the buffer's free capacity: without room made
  // here, a large body would arrive 512 bytes per read.
  buffer.reserve(64 * 1024);
  std::optional<bhttp::response_parser<bhttp::buffer_body>> parser;
  for (;;) {
    parser.emplace();
    parser->header_limit(HEAD_LIMIT);
    parser->body_limit(boost::none);
    timed.expires_after(options.inactivity_timeout);
    auto [ec, n] = co_await bhttp::async_read_header(stream, buffer, *parser, asio::as_tuple(asio::use_awaitable));
    (void)n;
    if (ec) co_return Err{stream_error(exchange_error(ec))};
    auto status = parser->get().result_int();
    if (status < 100 || status >= 200 || status == 101) break;
  }
  StreamHead head{parser->get().result_int(), std::string(parser->get().reason())};
  if (auto it = parser->get().find(bhttp::field::location); it != parser->get().end())
    location = std::string(it->value());
  if (head.status < 200 || head.status >= 300) co_return head;

  // Chunks are handed over full (or at the body's end): fewer, larger
  // writes for the sink. A TLS read yields one record of at most 16 KiB.
  std::vector<char> chunk(256 * 1024);
  std::size_t filled = 0;
  timed.expires_never();
  auto watch = std::make_shared<InactivityWatch>(co_await asio::this_coro::executor, options.inactivity_timeout);
  watch->stream = &timed;
  struct EndWatch {
    InactivityWatch& w;
    ~EndWatch() {
      w.stream = nullptr;
      w.timer.cancel();
    }
  } end_watch{*watch};
  asio::co_spawn(co_await asio::this_coro::executor, watch_inactivity(watch), asio::detached);
  while (!parser->is_done()) {
    auto& body = parser->get().body();
    body.data = chunk.data() + filled;
    body.size = chunk.size() - filled;
    auto [ec, n] = co_await bhttp::async_read_some(stream, buffer, *parser, asio::as_tuple(asio::use_awaitable));
    (void)n;
    watch->last = Clock::now();
    filled = chunk.size() - parser->get().body().size;
    parser->get().body().data = nullptr;
    if (ec == bhttp::error::need_buffer) ec = {};
    if (ec && watch->fired) ec = beast::error::timeout;
    if (ec == ssl::error::stream_truncated && parser->need_eof()) {
      error_code eof_ec;
      parser->put_eof(eof_ec);
      ec = eof_ec;
    }
    if (ec) {
      if (filled > 0) sink(std::string_view(chunk.data(), filled));
      co_return Err{stream_error(exchange_error(ec), true)};
    }
    if ((filled == chunk.size() || parser->is_done()) && filled > 0) {
      if (!sink(std::string_view(chunk.data(), filled))) {
        co_return Err{StreamError{Error{Error::Kind::Io, "download abandoned"}, true, true}};
      }
      filled = 0;
    }
  }
  co_return head;
}

asio::awaitable<StreamOutcome> stream_exchange(const Request& request, const StreamOptions& options,
                                               const BodySink& sink, std::string& location) {
  auto url = net::split_url(request.url);
  if (!url) co_return Err{stream_error(std::move(url.error()))};
  auto scheme_end = request.url.find(':');
  auto scheme = std::string_view(request.url).substr(0, scheme_end);
  if (!beast::iequals(scheme, "http") && !beast::iequals(scheme, "https"))
    co_return Err{stream_error(Error{Error::Kind::Invalid, "only http and https URLs are accepted"})};
  auto msg = build_message(request, *url);
  if (!msg) co_return Err{stream_error(msg.error())};

  auto ex = co_await asio::this_coro::executor;
  const auto connect_deadline = Clock::now() + options.connect_timeout;
  beast::tcp_stream tcp(ex);
  if (auto ec = co_await net::connect(tcp, url->host, url->port, connect_deadline, options.tcp_keepalive))
    co_return Err{stream_error(connect_error(ec, *url))};
  if (!url->secure) co_return co_await talk_streaming(tcp, tcp, *msg, options, sink, location);

  ssl::stream<beast::tcp_stream> tls(std::move(tcp), net::client_context());
  if (!net::prepare_session(tls.native_handle(), *url))
    co_return Err{stream_error(Error{Error::Kind::Invalid, "invalid TLS peer name" + peer_name(*url)})};
  tls.next_layer().expires_at(connect_deadline);
  auto [hs_ec] = co_await tls.async_handshake(ssl::stream_base::client, asio::as_tuple(asio::use_awaitable));
  if (hs_ec) co_return Err{stream_error(connect_error(hs_ec, *url, tls.native_handle()))};
  co_return co_await talk_streaming(tls, tls.next_layer(), *msg, options, sink, location);
}

asio::awaitable<void> perform_streaming(Request request, StreamOptions options, BodySink sink,
                                        std::optional<StreamOutcome>& outcome) {
  for (int redirects = 0;; ++redirects) {
    std::string location;
    auto result = co_await stream_exchange(request, options, sink, location);
    if (!result || !options.follow_redirects || !is_redirect(result->status) || location.empty()) {
      outcome.emplace(std::move(result));
      co_return;
    }
    if (redirects >= options.max_redirects) {
      outcome.emplace(Err{stream_error(Error{Error::Kind::Network, "too many redirects"})});
      co_return;
    }
    auto next = redirect_target(request.url, location);
    if (!next) {
      outcome.emplace(Err{stream_error(Error{Error::Kind::Parse, "invalid redirect location"})});
      co_return;
    }
    request.url = std::move(*next);
    if (result->status == 303) {
      request.method = "GET";
      request.body.reset();
    }
  }
}

}  // namespace

asio::awaitable<Result<StreamHead, StreamError>> stream_body(Request request, StreamOptions options, BodySink sink) {
  auto strand = asio::make_strand(co_await asio::this_coro::executor);
  std::optional<StreamOutcome> outcome;
  auto work = perform_streaming(std::move(request), options, std::move(sink), outcome);
  co_await asio::co_spawn(strand, std::move(work), asio::use_awaitable);
  co_return std::move(*outcome);
}

}  // namespace korvane::platform::http
