#include "web_server/web_server.hpp"

#include "platform/logging.hpp"
#include "platform/runtime.hpp"
#include "web_server/tunnel_mark.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/span_body.hpp>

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

namespace {

constexpr logging::Target TARGET{"korvane::web_server"};
constexpr auto tuple_awaitable = asio::as_tuple(asio::use_awaitable);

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
  // Since when the connection has waited for a complete request head (the
  // steady clock's count); 0 while a request is being served. Read by the
  // table from other threads.
  std::atomic<std::chrono::steady_clock::rep> waiting_since{0};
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
          co_return Chunk{UploadError{UploadError::Cause::Stream, 0, 0, ec.message()}};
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
        if (conn_.timed_out) co_return Chunk{UploadError{UploadError::Cause::Stalled, 0, 0, {}}};
        co_return Chunk{UploadError{UploadError::Cause::Stream, 0, 0, ec.message()}};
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
    conn->waiting_since = std::max<std::chrono::steady_clock::rep>(
        std::chrono::steady_clock::now().time_since_epoch().count(), 1);
    auto [ec, n] = co_await http::async_read_header(conn->socket, buffer, parser, tuple_awaitable);
    conn->waiting_since = 0;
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
// holding the most. When no address holds more than its share (a few hosts,
// or one host with a few addresses, each within it), the newcomer takes the
// place of the connection that has waited longest for a complete request
// head, whatever its address: a crowd of unfinished heads cannot lock the
// others out either. A benchmark from one address still gets every slot.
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
        evicted = take_place(limits);
        if (!evicted) return false;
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
  // The connection that makes room, taken out of the table: the oldest of
  // the address holding the most when that is more than its share, else the
  // one waiting longest for a request head. Nothing when every connection is
  // busy with a request within its address's share.
  std::shared_ptr<Connection> take_place(const Limits& limits) {
    auto heaviest = std::max_element(by_address_.begin(), by_address_.end(), [](const auto& a, const auto& b) {
      return a.second.size() < b.second.size();
    });
    if (heaviest == by_address_.end()) return nullptr;
    auto owner = heaviest;
    auto victim = heaviest->second.begin();
    if (heaviest->second.size() <= limits.per_address) {
      owner = by_address_.end();
      std::chrono::steady_clock::rep longest = 0;
      for (auto it = by_address_.begin(); it != by_address_.end(); ++it) {
        for (auto c = it->second.begin(); c != it->second.end(); ++c) {
          const auto since = (*c)->waiting_since.load();
          if (since != 0 && (longest == 0 || since < longest)) {
            longest = since;
            owner = it;
            victim = c;
          }
        }
      }
      if (owner == by_address_.end()) return nullptr;
    }
    auto evicted = std::move(*victim);
    owner->second.erase(victim);
    if (owner->second.empty()) by_address_.erase(owner);
    --total_;
    return evicted;
  }

  std::mutex mutex_;
  std::map<asio::ip::address, std::deque<std::shared_ptr<Connection>>> by_address_;
  std::size_t total_ = 0;
};

}  // namespace

WebServer::WebServer(tcp::endpoint listen_addr, parts::cc::cc_global::ConnectionModeHandle connection_mode,
                     Limits limits)
    : listen_addr_(std::move(listen_addr)), routes_(std::move(connection_mode)), limits_(limits) {}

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
  return routes_.handle(req, body);
}

}  // namespace korvane::web_server
