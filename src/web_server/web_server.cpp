#include "web_server/web_server.hpp"

#include "parts/config.hpp"
#include "platform/docker_client.hpp"
#include "platform/encoding.hpp"
#include "platform/logging.hpp"
#include "platform/runtime.hpp"
#include "web_server/embedded.hpp"
#include "web_server/tunnel_mark.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/write.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/span_body.hpp>
#include <nlohmann/json.hpp>

#include <unistd.h>

#include <boost/asio/post.hpp>

#include <algorithm>
#include <array>
#include <deque>
#include <map>
#include <mutex>

namespace korvane::web_server {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using asio::ip::tcp;
using parts::assets::BodyEnd;
using parts::assets::Chunk;
using parts::assets::UploadError;
using platform::Err;

namespace {

constexpr logging::Target TARGET{"korvane::web_server"};
constexpr auto tuple_awaitable = asio::as_tuple(asio::use_awaitable);

bool valid_header_value(std::string_view v) {
  return std::all_of(v.begin(), v.end(), [](char ch) {
    auto c = static_cast<unsigned char>(ch);
    return c == '\t' || (c >= 0x20 && c != 0x7f);
  });
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

using platform::encoding::debug_quote;

// A connection's socket with one timer that cancels whatever operation is
// outstanding when it fires. Both live on the connection's strand, so the
// timer's handler never runs beside the coroutine that uses the socket.
struct Connection : std::enable_shared_from_this<Connection> {
  explicit Connection(tcp::socket s) : socket(std::move(s)), timer(socket.get_executor()) {}

  void arm(std::chrono::milliseconds limit) {
    timed_out = false;
    std::uint64_t gen = ++generation;
    timer.expires_after(limit);
    timer.async_wait([self = shared_from_this(), gen](boost::system::error_code ec) {
      if (ec || gen != self->generation) return;
      self->timed_out = true;
      boost::system::error_code ignored;
      self->socket.cancel(ignored);
    });
  }

  void disarm() {
    ++generation;
    timer.cancel();
  }

  // Ends the connection from outside its coroutine: whatever it waits for on
  // the socket fails, and so does everything it tries afterwards.
  void evict() {
    asio::post(socket.get_executor(), [self = shared_from_this()] {
      boost::system::error_code ignored;
      self->socket.shutdown(tcp::socket::shutdown_both, ignored);
      self->socket.close(ignored);
    });
  }

  tcp::socket socket;
  asio::steady_timer timer;
  bool timed_out = false;
  std::uint64_t generation = 0;
};

using Parser = http::request_parser<http::buffer_body>;

// The request body as the upload reads it: one chunk per read, each read
// bounded by the stall limit.
class ConnectionBody final : public parts::assets::UploadBody {
 public:
  ConnectionBody(Connection& conn, beast::flat_buffer& buffer, Parser& parser, std::chrono::milliseconds stall)
      : conn_(conn), buffer_(buffer), parser_(parser), stall_(stall) {}

  asio::awaitable<Chunk> next_chunk() override {
    if (!storage_) storage_ = std::make_unique<std::array<char, 65536>>();
    if (!continued_) {
      continued_ = true;
      // A client that waits for permission (curl does above 1 KiB) gets it
      // only once the body is really wanted.
      auto expect = parser_.get().find(http::field::expect);
      if (expect != parser_.get().end() && beast::iequals(expect->value(), "100-continue") && !parser_.is_done()) {
        static constexpr std::string_view CONTINUE = "HTTP/1.1 100 Continue\r\n\r\n";
        conn_.arm(stall_);
        auto [ec, n] = co_await asio::async_write(conn_.socket, asio::buffer(CONTINUE), tuple_awaitable);
        conn_.disarm();
        (void)n;
        if (ec) {
          failed_ = true;
          co_return Chunk{UploadError{UploadError::Kind::Stream, 0, 0, ec.message()}};
        }
      }
    }
    for (;;) {
      if (parser_.is_done()) co_return Chunk{BodyEnd{}};
      auto& body = parser_.get().body();
      body.data = storage_->data();
      body.size = storage_->size();
      body.more = true;
      conn_.arm(stall_);
      auto [ec, n] = co_await http::async_read_some(conn_.socket, buffer_, parser_, tuple_awaitable);
      conn_.disarm();
      (void)n;
      if (ec == http::error::need_buffer) ec = {};
      if (ec) {
        failed_ = true;
        if (conn_.timed_out) co_return Chunk{UploadError{UploadError::Kind::Stalled, 0, 0, {}}};
        co_return Chunk{UploadError{UploadError::Kind::Stream, 0, 0, ec.message()}};
      }
      std::size_t got = storage_->size() - parser_.get().body().size;
      if (got > 0) co_return Chunk{std::string(storage_->data(), got)};
    }
  }

  bool failed() const { return failed_; }

 private:
  Connection& conn_;
  beast::flat_buffer& buffer_;
  Parser& parser_;
  std::chrono::milliseconds stall_;
  std::unique_ptr<std::array<char, 65536>> storage_;
  bool failed_ = false;
  bool continued_ = false;
};

// Sends a stored file after its head, one buffer at a time, under the
// response's time limit that the caller has armed.
asio::awaitable<bool> write_file_body(Connection& conn, const parts::assets::StoredFile& file) {
  auto buf = std::make_unique<std::array<char, 65536>>();
  std::uint64_t offset = 0;
  while (offset < file.size()) {
    long n = file.read_at(offset, buf->data(), buf->size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) co_return false;  // shorter than announced: the connection must end
    auto [ec, written] = co_await asio::async_write(conn.socket, asio::buffer(buf->data(), static_cast<size_t>(n)),
                                                    tuple_awaitable);
    (void)written;
    if (ec) co_return false;
    offset += static_cast<std::uint64_t>(n);
  }
  co_return true;
}

// The time one response may take: the grace, plus its bytes at the minimum
// rate. A limit per piece would let a reader that takes one piece a minute
// hold the connection for hours.
std::chrono::milliseconds response_limit(const Limits& limits, std::uint64_t bytes) {
  auto rate = std::max<std::uint64_t>(limits.min_rate, 1);
  return limits.write + std::chrono::milliseconds(bytes * 1000 / rate);
}

// Writes `res`; for a HEAD request the head alone, with the length the body
// would have had.
asio::awaitable<bool> write_response(Connection& conn, const Response& res, bool head_only, bool keep_alive,
                                     const Limits& limits) {
  auto* file = std::get_if<std::shared_ptr<const parts::assets::StoredFile>>(&res.body);
  std::string_view body = res.body_view();
  const bool with_body = !head_only && res.status != 304;
  http::response<http::span_body<const char>> msg;
  msg.result(res.status);
  msg.version(11);
  for (const auto& [name, value] : res.headers) msg.insert(name, value);
  if (res.status != 304 && res.status != 204 && !(res.status >= 100 && res.status < 200)) {
    msg.content_length(file ? (*file)->size() : body.size());
  }
  msg.keep_alive(keep_alive);
  msg.body() = boost::span<const char>(body.data(), body.size());
  http::response_serializer<http::span_body<const char>> sr(msg);
  conn.arm(response_limit(limits, with_body ? (file ? (*file)->size() : body.size()) : 0));
  boost::system::error_code ec;
  if (!with_body || file) {
    std::tie(ec, std::ignore) = co_await http::async_write_header(conn.socket, sr, tuple_awaitable);
  } else {
    std::tie(ec, std::ignore) = co_await http::async_write(conn.socket, sr, tuple_awaitable);
  }
  bool ok = !ec;
  if (ok && file && with_body) ok = co_await write_file_body(conn, **file);
  conn.disarm();
  co_return ok;
}

// Skips what is left of a request body, up to `budget` bytes.
asio::awaitable<bool> drain(ConnectionBody& body, std::size_t budget) {
  std::size_t seen = 0;
  for (;;) {
    Chunk chunk = co_await body.next_chunk();
    if (std::holds_alternative<BodyEnd>(chunk)) co_return true;
    auto* bytes = std::get_if<std::string>(&chunk);
    if (!bytes) co_return false;
    seen += bytes->size();
    if (seen > budget) co_return false;
  }
}

// Closes politely: the peer may still be sending a body we will not read, and
// closing with unread data would reset the connection before our answer
// arrives.
asio::awaitable<void> linger_close(Connection& conn) {
  boost::system::error_code ec;
  conn.socket.shutdown(tcp::socket::shutdown_send, ec);
  std::array<char, 16384> sink;
  std::size_t seen = 0;
  conn.arm(std::chrono::milliseconds(2000));
  while (seen < (1u << 20)) {
    auto [rec, n] = co_await conn.socket.async_read_some(asio::buffer(sink), tuple_awaitable);
    if (rec) break;
    seen += n;
  }
  conn.disarm();
  conn.socket.close(ec);
}

asio::awaitable<void> serve_connection(std::shared_ptr<WebServer> server, std::shared_ptr<Connection> conn) {
  const Limits& limits = server->limits();
  beast::flat_buffer buffer;
  // Set when we stop reading while the client may still be sending.
  bool unread = false;
  for (;;) {
    Parser parser;
    parser.header_limit(static_cast<std::uint32_t>(limits.header_bytes));
    // The upload counts its own bytes against its cap.
    parser.body_limit(boost::none);
    conn->arm(limits.idle);
    auto [ec, n] = co_await http::async_read_header(conn->socket, buffer, parser, tuple_awaitable);
    conn->disarm();
    // The parser checks its limit only while a head is incomplete; one that
    // arrived whole in a single read is measured here.
    if (!ec && n > limits.header_bytes) ec = http::error::header_limit;
    if (ec) {
      if (ec == http::error::header_limit) {
        Response res = plain(431, "Request Header Fields Too Large");
        co_await write_response(*conn, res, false, false, limits);
        unread = true;
      }
      break;
    }
    const RequestHead& head = parser.get().base();
    ConnectionBody body(*conn, buffer, parser, limits.body_stall);
    Response res = co_await server->handle_request(head, body);
    bool keep_alive = parser.get().keep_alive() && !res.close && !body.failed();
    if (keep_alive && !parser.is_done()) keep_alive = co_await drain(body, limits.drain_bytes);
    bool head_only = head.method() == http::verb::head;
    if (!co_await write_response(*conn, res, head_only, keep_alive, limits)) break;
    if (!keep_alive) {
      unread = !parser.is_done() && !body.failed();
      break;
    }
  }
  if (unread) {
    co_await linger_close(*conn);
  } else {
    boost::system::error_code ignored;
    conn->socket.shutdown(tcp::socket::shutdown_both, ignored);
    conn->socket.close(ignored);
  }
}

// Which connections each client address holds. The cap is shared: one
// address may fill it while nobody else asks, but a newcomer that holds fewer
// than its share takes the place of the oldest connection of the address
// holding the most. One host on the network thus cannot lock the others out,
// and a benchmark from one address still gets every slot.
class ConnectionTable {
 public:
  // False: the new connection is to be refused.
  bool admit(const asio::ip::address& addr, std::shared_ptr<Connection> conn, const Limits& limits) {
    std::shared_ptr<Connection> evicted;
    {
      std::lock_guard lock(mutex_);
      if (total_ >= limits.max_connections) {
        auto mine = by_address_.find(addr);
        std::size_t held = mine == by_address_.end() ? 0 : mine->second.size();
        if (held >= limits.per_address) return false;
        auto heaviest = std::max_element(by_address_.begin(), by_address_.end(), [](const auto& a, const auto& b) {
          return a.second.size() < b.second.size();
        });
        if (heaviest == by_address_.end() || heaviest->second.size() <= limits.per_address) return false;
        evicted = std::move(heaviest->second.front());
        heaviest->second.pop_front();
        if (heaviest->second.empty()) by_address_.erase(heaviest);
        --total_;
      }
      by_address_[addr].push_back(std::move(conn));
      ++total_;
    }
    if (evicted) evicted->evict();
    return true;
  }

  // A connection that ended; nothing when it had been evicted.
  void release(const asio::ip::address& addr, const Connection* conn) {
    std::lock_guard lock(mutex_);
    auto it = by_address_.find(addr);
    if (it == by_address_.end()) return;
    auto& list = it->second;
    auto pos = std::find_if(list.begin(), list.end(), [conn](const auto& c) { return c.get() == conn; });
    if (pos == list.end()) return;
    list.erase(pos);
    --total_;
    if (list.empty()) by_address_.erase(it);
  }

 private:
  std::mutex mutex_;
  std::map<asio::ip::address, std::deque<std::shared_ptr<Connection>>> by_address_;
  std::size_t total_ = 0;
};

// "host[:port]" of a Host header split into its host; empty when malformed.
std::string host_of(std::string_view authority, bool& ip_literal) {
  ip_literal = false;
  std::string_view host = authority;
  std::string_view port;
  if (!host.empty() && host.front() == '[') {
    auto close = host.find(']');
    if (close == std::string_view::npos) return {};
    port = host.substr(close + 1);
    host = host.substr(1, close - 1);
    if (!port.empty() && port.front() != ':') return {};
    boost::system::error_code ec;
    asio::ip::make_address_v6(std::string(host), ec);
    if (ec) return {};
    ip_literal = true;
  } else {
    auto colon = host.find(':');
    if (colon != std::string_view::npos) {
      port = host.substr(colon);
      host = host.substr(0, colon);
    }
    boost::system::error_code ec;
    asio::ip::make_address_v4(std::string(host), ec);
    ip_literal = !ec;
  }
  if (!port.empty()) {
    port.remove_prefix(1);
    if (port.empty() || port.size() > 5 || !std::all_of(port.begin(), port.end(), [](char c) {
          return c >= '0' && c <= '9';
        }))
      return {};
  }
  return std::string(host);
}

}  // namespace

std::string_view Response::body_view() const {
  if (auto* s = std::get_if<std::string>(&body)) return *s;
  if (auto* v = std::get_if<std::string_view>(&body)) return *v;
  return {};
}

Response plain(unsigned status, std::string_view text) {
  Response res;
  res.status = status;
  res.headers.emplace_back("Content-Type", "text/plain; charset=utf-8");
  res.body = std::string(text);
  return res;
}

bool etag_matches(std::string_view header, std::string_view etag) {
  while (true) {
    auto comma = header.find(',');
    std::string_view piece = trim(header.substr(0, comma));
    if (piece == "*") return true;
    while (piece.substr(0, 2) == "W/") piece.remove_prefix(2);
    if (piece == etag) return true;
    if (comma == std::string_view::npos) return false;
    header.remove_prefix(comma + 1);
  }
}

std::string_view content_type_for(std::string_view path) {
  auto dot = path.rfind('.');
  std::string_view ext = dot == std::string_view::npos ? path : path.substr(dot + 1);
  static constexpr std::pair<std::string_view, std::string_view> TYPES[] = {
      {"js", "application/javascript"}, {"css", "text/css"},   {"png", "image/png"},
      {"jpg", "image/jpeg"},            {"jpeg", "image/jpeg"}, {"html", "text/html"},
      {"json", "application/json"},
  };
  for (const auto& [e, type] : TYPES) {
    if (e == ext) return type;
  }
  return "application/octet-stream";
}

std::string header_text(const RequestHead& req, std::string_view name) {
  auto it = req.find(beast::string_view(name.data(), name.size()));
  if (it == req.end()) return {};
  std::string_view v(it->value().data(), it->value().size());
  for (char ch : v) {
    auto c = static_cast<unsigned char>(ch);
    if (c != '\t' && (c < 0x20 || c > 0x7e)) return {};
  }
  return std::string(v);
}

bool origin_allowed(const RequestHead& req) {
  auto m = req.method();
  if (m != http::verb::post && m != http::verb::put && m != http::verb::delete_) return true;
  auto origin_it = req.find(http::field::origin);
  if (origin_it == req.end()) return true;  // not sent by a browser on another page
  std::string origin = ascii_lower(trim(std::string_view(origin_it->value().data(), origin_it->value().size())));
  std::string host = ascii_lower(trim(header_text(req, "host")));
  if (host.empty()) return false;

  // "scheme://host[:port]" against "host[:port]", default ports filled in.
  auto sep = origin.find("://");
  if (sep == std::string::npos) return false;  // "null" and the like
  std::string scheme = origin.substr(0, sep);
  std::string authority = origin.substr(sep + 3);
  if (authority.empty() || authority.find('/') != std::string::npos) return false;
  std::string default_port = scheme == "https" ? "443" : scheme == "http" ? "80" : "";
  if (default_port.empty()) return false;
  auto with_port = [&](const std::string& a) {
    // An IPv6 literal ends with "]"; only a ":" after it starts a port.
    auto colon = a.rfind(':');
    auto bracket = a.rfind(']');
    if (colon == std::string::npos || (bracket != std::string::npos && colon < bracket)) {
      return a + ":" + default_port;
    }
    return a;
  };
  return with_port(authority) == with_port(host);
}

bool host_allowed(const RequestHead& req) {
  auto m = req.method();
  if (m != http::verb::post && m != http::verb::put && m != http::verb::delete_) return true;
  bool ip_literal = false;
  std::string host = host_of(ascii_lower(trim(header_text(req, "host"))), ip_literal);
  if (host.empty()) return false;
  return ip_literal || names_this_device(host);
}

bool names_this_device(std::string_view host) {
  std::string name = ascii_lower(host);
  if (name == "localhost") return true;
  // Read each time: the host name may be changed while the agent runs.
  std::array<char, 256> own{};
  if (::gethostname(own.data(), own.size() - 1) != 0 || own[0] == '\0') return false;
  std::string mine = ascii_lower(own.data());
  return name == mine || name == mine + ".local";
}

platform::Result<std::string, std::string> apps_body(const nlohmann::json& containers,
                                                     const std::string& device_name) {
  if (!containers.is_array()) return Err{std::string("Failed to list containers: the container list is not an array")};
  nlohmann::json list = nlohmann::json::array();
  for (const auto& c : containers) {
    if (!c.is_object()) return Err{std::string("Failed to list containers: a container is not an object")};
    auto labels = c.find("Labels");
    if (labels == c.end() || labels->is_null()) {
      std::string names = "None";
      if (auto n = c.find("Names"); n != c.end() && n->is_array()) {
        std::string inner;
        for (const auto& name : *n) {
          if (!inner.empty()) inner += ", ";
          inner += name.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
        }
        names = "Some([" + inner + "])";
      }
      ZLOG_ERROR(TARGET, "Container skipped (no labels): {}", names);
      continue;
    }
    if (!labels->is_object()) return Err{std::string("Failed to list containers: a label map is not an object")};
    for (const auto& [k, v] : labels->items()) {
      if (!v.is_string()) return Err{std::string("Failed to list containers: a label value is not a string")};
      (void)k;
    }
    auto url = labels->find("zbk.app.appUrl");
    auto visible = labels->find("zbk.app.isVisible");
    if (url == labels->end() || visible == labels->end()) {
      std::string map;
      for (const auto& [k, v] : labels->items()) {
        if (!map.empty()) map += ", ";
        map += debug_quote(k) + ": " + v.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
      }
      ZLOG_ERROR(TARGET, "Container skipped due to missing required labels: {{{}}}", map);
      continue;
    }
    nlohmann::json app;
    app["appUrl"] = *url;
    app["isVisible"] = visible->get_ref<const std::string&>() == "true";
    auto name = labels->find("zbk.app.appName");
    app["name"] = name == labels->end() ? nlohmann::json("Unnamed") : *name;
    auto icon = labels->find("zbk.app.appIcon");
    app["appIcon"] = icon == labels->end() ? nlohmann::json("none") : *icon;
    list.push_back(std::move(app));
  }
  nlohmann::json doc;
  doc["apps"]["deviceName"] = device_name;
  doc["apps"]["list"] = std::move(list);
  try {
    return doc.dump();
  } catch (const std::exception& e) {
    return Err{std::string("Failed to serialize app info: ") + e.what()};
  }
}

WebServer::WebServer(tcp::endpoint listen_addr, parts::cc::cc_global::ConnectionModeHandle connection_mode,
                     Limits limits)
    : listen_addr_(std::move(listen_addr)), connection_mode_(std::move(connection_mode)), limits_(limits) {}

asio::awaitable<void> WebServer::start(std::shared_ptr<WebServer> self) {
  auto ex = co_await asio::this_coro::executor;
  tcp::acceptor acceptor(ex);
  boost::system::error_code ec;
  acceptor.open(self->listen_addr_.protocol(), ec);
  if (!ec) acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) acceptor.bind(self->listen_addr_, ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    ZLOG_ERROR(TARGET, "Web server error: could not bind {}:{}: {}", self->listen_addr_.address().to_string(),
               self->listen_addr_.port(), ec.message());
    co_return;
  }
  self->bound_port_.store(acceptor.local_endpoint(ec).port());
  set_own_port(self->bound_port_.load());
  auto table = std::make_shared<ConnectionTable>();
  for (;;) {
    auto [aec, socket] = co_await acceptor.async_accept(asio::make_strand(ex), tuple_awaitable);
    if (aec) {
      // Running out of descriptors or memory passes; anything else ends the server.
      if (aec == asio::error::no_descriptors || aec == asio::error::no_buffer_space ||
          aec == asio::error::no_memory || aec == asio::error::connection_aborted) {
        ZLOG_WARN(TARGET, "Web server could not accept a connection: {}", aec.message());
        co_await platform::sleep_for_ms(200);
        continue;
      }
      ZLOG_ERROR(TARGET, "Web server error: {}", aec.message());
      co_return;
    }
    boost::system::error_code pec;
    auto peer = socket.remote_endpoint(pec).address();
    if (pec) {
      boost::system::error_code ignored;
      socket.close(ignored);
      continue;
    }
    auto conn = std::make_shared<Connection>(std::move(socket));
    if (!table->admit(peer, conn, self->limits_)) {
      boost::system::error_code ignored;
      conn->socket.close(ignored);
      continue;
    }
    auto strand = conn->socket.get_executor();
    auto task = serve_connection(self, conn);
    asio::co_spawn(strand, std::move(task), [table, peer, raw = conn.get()](std::exception_ptr e) {
      table->release(peer, raw);
      if (!e) return;
      try {
        std::rethrow_exception(e);
      } catch (const std::exception& ex) {
        ZLOG_ERROR(TARGET, "Web connection ended with an error: {}", ex.what());
      } catch (...) {
      }
    });
  }
}

asio::awaitable<Response> WebServer::handle_request(const RequestHead& req, parts::assets::UploadBody& body) {
  std::string_view target(req.target().data(), req.target().size());
  // An absolute-form target ("http://host/apps") routes by its path; the
  // scheme is compared without regard to letter case.
  for (std::string_view scheme : {"http://", "https://"}) {
    if (ascii_lower(target.substr(0, scheme.size())) == scheme) {
      auto slash = target.find('/', scheme.size());
      target = slash == std::string_view::npos ? std::string_view() : target.substr(slash);
    }
  }
  std::string_view path = target.substr(0, target.find('?'));
  if (path.empty()) path = "/";

  if (path == "/") {
    const embedded::Entry* index = embedded::find("index.html");
    if (!index || index->is_dir) {
      ZLOG_ERROR(TARGET, "Error reading index.html");
      Response res;
      res.status = 500;
      res.body = std::string("Internal Server Error");
      co_return res;
    }
    static const std::string page = platform::encoding::to_utf8_lossy(index->data);
    Response res;
    res.body = std::string_view(page);
    co_return res;
  }
  if (path == "/apps") co_return co_await serve_apps(req);
  if (path == "/state") co_return co_await serve_state();
  if (path == HEADER_LOGO_PATH) {
    // The tunnel's own requests carry the cloud page's Origin; the cloud has
    // authenticated them, so only the Host check applies to them.
    if (!host_allowed(req) || (!is_tunnel_mark(header_text(req, TUNNEL_MARK_HEADER)) && !origin_allowed(req))) {
      Response res = plain(403, "Forbidden: cross-origin request");
      res.close = true;
      co_return res;
    }
    switch (req.method()) {
      case http::verb::get:
      case http::verb::head: co_return co_await serve_header_logo(req);
      case http::verb::post:
      case http::verb::put: co_return co_await accept_header_logo(req, body);
      case http::verb::delete_: co_return co_await delete_header_logo();
      default: co_return plain(405, "Method not allowed");
    }
  }

  std::string_view wanted = path.substr(1);
  const embedded::Entry* file = embedded::find(wanted);
  if (!file || file->is_dir) {
    ZLOG_ERROR(TARGET, "File not found: {}", debug_quote(path));
    Response res;
    res.status = 404;
    res.body = std::string("Not Found");
    co_return res;
  }
  Response res;
  res.headers.emplace_back("Content-Type", std::string(content_type_for(path)));
  res.body = file->data;
  co_return res;
}

asio::awaitable<Response> WebServer::serve_state() {
  bool online;
  {
    auto mode = co_await connection_mode_->lock();
    online = *mode == parts::cc::cc_global::ConnectionMode::Online;
  }
  Response res;
  res.body = std::string(online ? R"({"state":"online"})" : R"({"state":"offline"})");
  co_return res;
}

namespace {

// What the app list is made of: the engine's running containers and the
// configured device name, read after the request arrived.
struct AppSources {
  nlohmann::json containers;
  std::string device_name;
};
// Shared, not copied, by the requests of one batch; or the message to log.
using Listing = platform::Result<std::shared_ptr<const AppSources>, std::string>;

asio::awaitable<Listing> list_running_containers() {
  try {
    auto client = platform::docker::Client::from_local_defaults();
    if (!client) co_return Err{"Failed to connect to Docker: " + client.error().display()};
    auto containers = co_await client->list_containers(false);
    if (!containers) co_return Err{"Failed to list containers: " + containers.error().display()};
    auto read_name = [] {
      auto name = parts::config::AgentConfig::new_().get_device_name();
      return name ? *name : std::string("Zembrik");
    };
    std::string device_name = co_await platform::run_blocking(std::move(read_name));
    auto sources = std::make_shared<AppSources>();
    sources->containers = std::move(*containers);
    sources->device_name = std::move(device_name);
    co_return std::shared_ptr<const AppSources>(std::move(sources));
  } catch (const std::exception& e) {
    co_return Err{std::string("Failed to list containers: ") + e.what()};
  }
}

// Many pages polling at once would each ask the engine for the same list.
// At most two listings run at a time; requests that arrive meanwhile join the
// next one, which starts after they arrived, so no answer is older than its
// request. The first request of each batch runs that batch's listing.
class ListingBatches {
 public:
  asio::awaitable<Listing> list() {
    std::unique_lock lock(mutex_);
    if (running_ < MAX_RUNNING) {
      ++running_;
      lock.unlock();
      Listing result = co_await list_running_containers();
      hand_on();
      co_return result;
    }
    if (!next_) next_ = std::make_shared<Batch>();
    auto batch = next_;
    auto waiter = std::make_shared<Waiter>(co_await asio::this_coro::executor);
    batch->waiters.push_back(waiter);
    lock.unlock();

    co_await waiter->signal.async_receive(asio::use_awaitable);
    if (!waiter->lead) co_return std::move(waiter->result);
    Listing result = co_await list_running_containers();
    for (auto& other : batch->waiters) {
      if (other == waiter) continue;
      other->result = result;
      other->signal.try_send(boost::system::error_code{});
    }
    hand_on();
    co_return result;
  }

 private:
  struct Waiter {
    explicit Waiter(const asio::any_io_executor& ex) : signal(ex, 1) {}
    asio::experimental::concurrent_channel<void(boost::system::error_code)> signal;
    bool lead = false;
    Listing result;
  };
  struct Batch {
    std::vector<std::shared_ptr<Waiter>> waiters;
  };

  // Starts the next batch, if any, by making its first request the leader.
  // A batch waits only while MAX_RUNNING listings run.
  void hand_on() {
    std::shared_ptr<Batch> batch;
    {
      std::lock_guard lock(mutex_);
      batch = std::exchange(next_, nullptr);
      if (!batch) {
        --running_;
        return;
      }
    }
    batch->waiters.front()->lead = true;
    batch->waiters.front()->signal.try_send(boost::system::error_code{});
  }

  static constexpr int MAX_RUNNING = 4;
  std::mutex mutex_;
  int running_ = 0;
  std::shared_ptr<Batch> next_;
};

}  // namespace

asio::awaitable<Response> WebServer::serve_apps(const RequestHead& req) {
  static auto* batches = new ListingBatches();
  std::string failure;
  std::string body;
  Listing sources = co_await batches->list();
  if (!sources) {
    failure = std::move(sources.error());
  } else {
    auto built = apps_body((*sources)->containers, (*sources)->device_name);
    if (built) {
      body = std::move(*built);
    } else {
      failure = std::move(built.error());
    }
  }
  if (!failure.empty()) {
    ZLOG_ERROR(TARGET, "{}", failure);
    co_return plain(500, "Failed to fetch app info");
  }

  std::string etag = "\"" + platform::encoding::sha256_hex(body) + "\"";
  Response res;
  if (etag_matches(header_text(req, "if-none-match"), etag)) {
    res.status = 304;
    res.headers = {{"Cache-Control", "no-cache"}, {"ETag", etag}};
    co_return res;
  }
  res.headers = {{"Content-Type", "application/json"}, {"Cache-Control", "no-cache"}, {"ETag", etag}};
  res.body = std::move(body);
  co_return res;
}

asio::awaitable<Response> WebServer::serve_header_logo(const RequestHead& req) {
  auto logo = co_await parts::assets::load_header_logo();
  if (!logo) co_return plain(404, "No header logo set");
  std::string etag = "\"" + logo->entry.sha256 + "\"";
  // Values from stored data: refuse to put a broken one on the wire.
  if (!valid_header_value(etag) || !valid_header_value(logo->entry.mime)) {
    co_return plain(500, "Failed to build response");
  }
  Response res;
  if (header_text(req, "if-none-match") == etag) {
    res.status = 304;
    res.headers = {{"ETag", etag}};
    co_return res;
  }
  res.headers = {{"Content-Type", logo->entry.mime},
                 {"X-Content-Type-Options", "nosniff"},
                 {"Content-Disposition", "inline"},
                 {"Cache-Control", "no-cache"},
                 {"ETag", etag}};
  // Sent from the open file; for HEAD the writer sends the head alone.
  res.body = std::move(logo->file);
  co_return res;
}

asio::awaitable<Response> WebServer::delete_header_logo() {
  auto removed = co_await parts::assets::remove_header_logo();
  if (!removed) {
    ZLOG_ERROR(TARGET, "Could not remove the header logo: {}", removed.error().debug());
    co_return plain(500, "Could not remove the image");
  }
  Response res;
  res.headers = {{"Content-Type", "application/json"}};
  res.body = std::string(*removed ? R"({"ok":true,"removed":true})" : R"({"ok":true,"removed":false})");
  co_return res;
}

asio::awaitable<Response> WebServer::accept_header_logo(const RequestHead& req, parts::assets::UploadBody& body) {
  std::string announced = header_text(req, "content-length");
  if (!announced.empty()) {
    std::string_view digits = announced;
    if (digits.front() == '+') digits.remove_prefix(1);
    std::uint64_t value = 0;
    bool parsed = !digits.empty();
    for (char c : digits) {
      if (c < '0' || c > '9' || value > (UINT64_MAX - 9) / 10) {
        parsed = false;
        break;
      }
      value = value * 10 + static_cast<unsigned>(c - '0');
    }
    if (parsed && value > parts::assets::MAX_UPLOAD_BYTES) {
      Response res = plain(413, "Image exceeds the maximum upload size");
      res.close = true;
      co_return res;
    }
  }

  auto stored = co_await parts::assets::store_header_logo(body);
  if (!stored) {
    ZLOG_WARN(TARGET, "Header logo upload rejected: {}", stored.error().debug());
    Response res = plain(stored.error().status(), stored.error().reply_text());
    // What is left of the body is not worth reading after these.
    auto kind = stored.error().kind;
    res.close = kind == UploadError::Kind::TooLarge || kind == UploadError::Kind::Stalled ||
                kind == UploadError::Kind::Stream;
    co_return res;
  }
  nlohmann::ordered_json doc;
  doc["bytes"] = stored->bytes;
  doc["mime"] = stored->mime;
  doc["ok"] = true;
  doc["sha256"] = stored->sha256;
  doc["uploadedAt"] = stored->uploaded_at;
  Response res;
  res.headers = {{"Content-Type", "application/json"}};
  res.body = doc.dump();
  co_return res;
}

}  // namespace korvane::web_server
