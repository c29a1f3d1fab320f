#include "platform/ws_client.hpp"

#include "platform/async_mutex.hpp"
#include "platform/bounded_queue.hpp"
#include "platform/runtime.hpp"
#include "platform/net.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/compose.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_cat.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <fmt/format.h>

#include <linux/sockios.h>
#include <openssl/rand.h>
#include <sys/ioctl.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <cctype>
#include <exception>
#include <functional>
#include <mutex>
#include <type_traits>

namespace korvane::platform::ws {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using boost::system::error_code;
using Clock = std::chrono::steady_clock;

namespace {

// Control frames are queued even when messages have used up the queue's room
// (a Pong must not wait behind unread messages), up to this many frames in
// all; beyond it pings and pongs are answered but not reported.
constexpr std::size_t kControlFramesFactor = 2;
// The closing handshake, ours or the peer's.
constexpr std::chrono::seconds kCloseLimit{3};

constexpr std::size_t kMaxControlPayload = 125;
// A message is read in pieces of at most this size.
constexpr std::size_t kReadPiece = 64 * 1024;
// How often a message of several frames looks again for the room its next
// frame needs.
constexpr std::chrono::milliseconds kGrowLookAgain{50};

const std::string kDropped = "connection dropped";

bool is_message(Frame::Kind kind) { return kind == Frame::Kind::Text || kind == Frame::Kind::Binary; }

enum class Outgoing { Text, Binary, Ping, Pong };

// What a group of frames may gather before it goes to the layer below in one
// write: one TLS record at most.
constexpr std::size_t kGatherBytes = 16 * 1024;

// Sits between Beast's WebSocket stream and the connection. While a group of
// frames is written, what Beast writes for them is held back here and goes to
// the connection in one write, with the group's last frame or as soon as
// kGatherBytes have gathered: one TLS record and one send for many small
// frames instead of one each. Every byte Beast writes passes through here in
// Beast's own order, its automatic pong and close replies included, so the
// framing stays Beast's and a reply that comes in the middle of a group goes
// out whole with it. Reads pass straight through. Used on the strand only.
template <class Next>
class GatherStream {
 public:
  using executor_type = typename Next::executor_type;

  template <class... Args>
  explicit GatherStream(Args&&... args) : next_(std::forward<Args>(args)...) {}

  executor_type get_executor() noexcept { return next_.get_executor(); }
  Next& next_layer() noexcept { return next_; }
  const Next& next_layer() const noexcept { return next_; }

  // On: writes are held back (up to kGatherBytes). Off: the next write takes
  // whatever is held with it.
  void gather(bool on) { gathering_ = on; }
  // After a failed write the connection is lost; nothing held may follow.
  void discard() { std::string().swap(held_); }
  bool holding() const { return !held_.empty(); }
  // Where whole frames encoded by the caller wait for the next write, which
  // takes them with it. Only ever appended to between Beast's writes.
  std::string& held() { return held_; }

  template <class Buffers, class Token>
  auto async_read_some(const Buffers& buffers, Token&& token) {
    return next_.async_read_some(buffers, std::forward<Token>(token));
  }

  template <class Buffers, class Token>
  auto async_write_some(const Buffers& buffers, Token&& token) {
    return asio::async_compose<Token, void(error_code, std::size_t)>(WriteOp<Buffers>{*this, buffers}, token,
                                                                      next_);
  }

 private:
  template <class Buffers>
  struct WriteOp {
    GatherStream& s;
    Buffers buffers;
    std::unique_ptr<std::string> owned{};
    std::size_t size = 0;
    bool started = false;
    bool whole = false;  // reports `size` on success rather than what the layer below took

    template <class Self>
    void operator()(Self& self, error_code ec = {}, std::size_t written = 0) {
      if (started) {
        self.complete(ec, ec || !whole ? written : size);
        return;
      }
      started = true;
      size = asio::buffer_size(buffers);
      whole = true;
      if (s.gathering_ && s.held_.size() + size <= kGatherBytes) {
        append(s.held_);
        // Never completes inside the call that started it.
        asio::post(s.get_executor(), std::move(self));
        return;
      }
      if (s.held_.empty()) {
        whole = false;
        s.next_.async_write_some(buffers, std::move(self));
        return;
      }
      owned = std::make_unique<std::string>(std::move(s.held_));
      s.held_.clear();
      if (owned->size() + size <= kGatherBytes) {
        append(*owned);
        asio::async_write(s.next_, asio::buffer(*owned), std::move(self));
      } else {
        asio::async_write(s.next_, beast::buffers_cat(asio::const_buffer(owned->data(), owned->size()), buffers),
                          std::move(self));
      }
    }

    void append(std::string& to) const {
      for (auto it = asio::buffer_sequence_begin(buffers); it != asio::buffer_sequence_end(buffers); ++it) {
        asio::const_buffer b = *it;
        to.append(static_cast<const char*>(b.data()), b.size());
      }
    }
  };

  Next next_;
  std::string held_;
  bool gathering_ = false;
};

// Beast tears a connection down through the layer it was given.
template <class Next, class Handler>
void async_teardown(beast::role_type role, GatherStream<Next>& stream, Handler&& handler) {
  using boost::beast::websocket::async_teardown;
  async_teardown(role, stream.next_layer(), std::forward<Handler>(handler));
}

template <class Next>
void teardown(beast::role_type role, GatherStream<Next>& stream, error_code& ec) {
  using boost::beast::websocket::teardown;
  teardown(role, stream.next_layer(), ec);
}

// Sits right above the TCP stream, below TLS, and counts every byte the
// socket takes, write by write: on a slow uplink a TLS record or a gathered
// write is out only after many seconds, but its bytes move all the while.
// Reads pass straight through. Used on the strand only.
template <class Next>
class CountingStream {
 public:
  using executor_type = typename Next::executor_type;

  template <class... Args>
  explicit CountingStream(Args&&... args) : next_(std::forward<Args>(args)...) {}

  executor_type get_executor() noexcept { return next_.get_executor(); }
  Next& next_layer() noexcept { return next_; }
  const Next& next_layer() const noexcept { return next_; }

  // Asio's TLS stream asks its next layer for these.
  using lowest_layer_type = typename Next::socket_type;
  lowest_layer_type& lowest_layer() noexcept { return next_.socket(); }
  const lowest_layer_type& lowest_layer() const noexcept { return next_.socket(); }

  void count_into(std::atomic<std::uint64_t>* counter) { counter_ = counter; }

  template <class Buffers, class Token>
  auto async_read_some(const Buffers& buffers, Token&& token) {
    return next_.async_read_some(buffers, std::forward<Token>(token));
  }

  template <class Buffers, class Token>
  auto async_write_some(const Buffers& buffers, Token&& token) {
    return asio::async_compose<Token, void(error_code, std::size_t)>(WriteOp<Buffers>{*this, buffers}, token,
                                                                      next_);
  }

 private:
  template <class Buffers>
  struct WriteOp {
    CountingStream& s;
    Buffers buffers;
    bool started = false;

    template <class Self>
    void operator()(Self& self, error_code ec = {}, std::size_t written = 0) {
      if (!started) {
        started = true;
        s.next_.async_write_some(buffers, std::move(self));
        return;
      }
      if (written > 0 && s.counter_) s.counter_->fetch_add(written, std::memory_order_relaxed);
      self.complete(ec, written);
    }
  };

  Next next_;
  std::atomic<std::uint64_t>* counter_ = nullptr;
};

template <class Next, class Handler>
void async_teardown(beast::role_type role, CountingStream<Next>& stream, Handler&& handler) {
  using boost::beast::websocket::async_teardown;
  async_teardown(role, stream.next_layer(), std::forward<Handler>(handler));
}

template <class Next>
void teardown(beast::role_type role, CountingStream<Next>& stream, error_code& ec) {
  using boost::beast::websocket::teardown;
  teardown(role, stream.next_layer(), ec);
}

using CountedTcp = CountingStream<beast::tcp_stream>;

std::string close_text(const websocket::close_reason& reason) {
  if (reason.code == websocket::close_code::none) return {};
  std::string text = std::to_string(static_cast<unsigned>(reason.code));
  if (!reason.reason.empty()) {
    text += ' ';
    text.append(reason.reason.data(), reason.reason.size());
  }
  return text;
}

bool is_websocket_scheme(std::string_view url) {
  auto colon = url.find(':');
  if (colon == std::string_view::npos) return false;
  std::string scheme(url.substr(0, colon));
  std::transform(scheme.begin(), scheme.end(), scheme.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return scheme == "ws" || scheme == "wss";
}

}  // namespace

namespace detail {

// Everything of one connection that does not depend on TLS. All work on the
// stream runs on `strand`; a Beast stream must never see two threads at once.
class Core : public std::enable_shared_from_this<Core> {
 public:
  using Strand = asio::strand<asio::any_io_executor>;

  Core(Strand s, const ConnectOptions& options)
      : strand(std::move(s)),
        queue(strand, QueueLimits{options.max_queued_messages, options.max_queued_bytes}),
        control_cap(kControlFramesFactor * options.max_queued_messages),
        max_message_size(options.max_message_size),
        message_budget(options.message_budget),
        message_budget_wait(options.message_budget_wait),
        on_over_limit(options.on_over_limit),
        on_arrival(options.on_arrival),
        max_frame_size(options.max_frame_size),
        tcp_keepalive(options.tcp_keepalive),
        write_buffer_bytes(options.write_buffer_bytes),
        socket_send_buffer(options.socket_send_buffer),
        headers(options.headers) {}
  virtual ~Core() = default;

  // Connects, shakes hands and leaves the stream ready; on the strand.
  virtual asio::awaitable<std::optional<Error>> open_stream(net::UrlParts url,
                                                           Clock::time_point deadline) = 0;
  virtual void start_reader() = 0;
  virtual asio::awaitable<error_code> write_one(Outgoing kind, std::string_view data) = 0;
  // See GatherStream.
  virtual void gather(bool on) = 0;
  virtual void discard_gathered() = 0;
  virtual bool holding_gathered() const = 0;
  // Encodes a text frame straight into what is held for the next write,
  // when it fits in the gathering budget; false (and nothing held) when not.
  virtual bool hold_text(std::string_view data) = 0;
  virtual asio::awaitable<error_code> close_handshake() = 0;
  virtual void close_socket() = 0;
  // Bytes the socket holds that the peer has not acknowledged yet; nothing
  // when the socket is closed or cannot tell.
  virtual std::optional<std::uint64_t> unacknowledged() = 0;

  // On the strand. The FIFO lock keeps writes whole and in order: Beast allows
  // only one write operation on a stream at a time.
  asio::awaitable<std::optional<Error>> send([[maybe_unused]] std::shared_ptr<Core> self,
                                             Outgoing kind, std::vector<std::string> payloads) {
    auto guard = co_await write_lock.lock();
    if (dropped) co_return Error{Error::Kind::Network, kDropped};
    // Frames count as written once their bytes left for the socket, not
    // while they are held back with a group.
    std::uint64_t pending = 0;
    for (std::size_t i = 0; i < payloads.size(); ++i) {
      bool last = i + 1 == payloads.size();
      // A small text frame that is not the last is framed here, without an
      // operation of Beast's and its hand-off through the strand; the next
      // frame Beast writes carries it.
      if (kind == Outgoing::Text && !last && hold_text(payloads[i])) {
        ++pending;
        continue;
      }
      // The last frame takes the held ones with it.
      gather(!last);
      auto ec = co_await write_one(kind, payloads[i]);
      if (ec) {
        gather(false);
        discard_gathered();
        co_return Error{Error::Kind::Network, dropped ? kDropped : net::error_text(ec)};
      }
      ++pending;
      if (!holding_gathered()) {
        frames_written.fetch_add(pending, std::memory_order_relaxed);
        pending = 0;
      }
    }
    co_return std::nullopt;
  }

  // On the strand. A peer that does not answer is cut off at the limit.
  asio::awaitable<void> close(std::shared_ptr<Core> self) {
    asio::steady_timer limit(strand, kCloseLimit);
    limit.async_wait([self](error_code ec) {
      if (!ec) self->close_socket();
    });
    {
      auto guard = co_await write_lock.lock();
      if (!dropped) co_await close_handshake();
    }
    limit.cancel();
  }

  void drop() {
    if (dropped.exchange(true)) return;
    open = false;
    finish(kDropped, false);
    asio::post(strand, [self = shared_from_this()] { self->close_socket(); });
  }

  // The end of the stream: only the first call counts.
  void finish(std::string reason, bool over_limit) {
    {
      std::lock_guard lock(end_mutex);
      if (end) return;
      end = Frame{Frame::Kind::End, std::move(reason), over_limit};
    }
    queue.close();
  }

  // A control frame from the peer; a Close is never left out.
  void push_control(Frame frame) {
    auto bytes = frame.data.size();
    if (frame.kind == Frame::Kind::Close) {
      queue.push(std::move(frame), bytes);
    } else {
      queue.offer(std::move(frame), bytes, control_cap);
    }
    if (on_arrival) on_arrival();
  }

  // The next frame; once the queue is closed and empty, the end.
  std::optional<Frame> frame_or_end(std::optional<Frame> frame) {
    if (frame || !queue.closed()) return frame;
    std::lock_guard lock(end_mutex);
    if (!end) return std::nullopt;
    return Frame{end->kind, end->data, end->over_limit};
  }

  Strand strand;
  BoundedQueue<Frame> queue;
  const std::size_t control_cap;
  std::mutex end_mutex;
  std::optional<Frame> end;
  AsyncMutex<Unit> write_lock;
  std::atomic<std::uint64_t> frames_written{0};
  std::atomic<std::uint64_t> bytes_written{0};
  std::atomic<bool> dropped{false};
  std::atomic<bool> open{false};
  const std::size_t max_message_size;
  const std::optional<ByteBudget> message_budget;
  const std::chrono::milliseconds message_budget_wait;
  const std::function<void()> on_over_limit;
  const std::function<void()> on_arrival;
  const std::size_t max_frame_size;
  const bool tcp_keepalive;
  const std::size_t write_buffer_bytes;
  const std::size_t socket_send_buffer;
  const std::vector<std::pair<std::string, std::string>> headers;
};

namespace {

template <class NextLayer>
class Session final : public Core {
  static constexpr bool kSecure = !std::is_same_v<NextLayer, CountedTcp>;

 public:
  template <class... TlsArgs>
  Session(Strand s, const ConnectOptions& options, TlsArgs&... tls)
      : Core(s, options), ws_(s, tls...) {
    if constexpr (kSecure) {
      ws_.next_layer().next_layer().next_layer().count_into(&bytes_written);
    } else {
      ws_.next_layer().next_layer().count_into(&bytes_written);
    }
  }

  asio::awaitable<std::optional<Error>> open_stream(net::UrlParts url, Clock::time_point deadline) override {
    auto failed = [&](std::string_view what, const error_code& ec, ssl_st* session = nullptr) {
      return Error{ec == beast::error::timeout ? Error::Kind::TimedOut : Error::Kind::Network,
                   fmt::format(fmt::runtime(what), url.authority, net::error_text(ec, session))};
    };
    auto& tcp = beast::get_lowest_layer(ws_);
    // The stream's own expiry, set by the connect, bounds the TLS handshake too.
    if (auto ec = co_await net::connect(tcp, url.host, url.port, deadline, tcp_keepalive)) {
      co_return failed("cannot connect to {}: {}", ec);
    }
    if (socket_send_buffer > 0) {
      error_code ignored;
      tcp.socket().set_option(asio::socket_base::send_buffer_size(static_cast<int>(socket_send_buffer)), ignored);
    }
    if constexpr (kSecure) {
      ssl_st* session = ws_.next_layer().next_layer().native_handle();
      if (!net::prepare_session(session, url)) {
        co_return Error{Error::Kind::Invalid, fmt::format("cannot set up TLS for {}", url.authority)};
      }
      auto [ec] = co_await ws_.next_layer().next_layer().async_handshake(asio::ssl::stream_base::client,
                                                            asio::as_tuple(asio::use_awaitable));
      if (ec) co_return failed("TLS handshake with {} failed: {}", ec, session);
    }
    // From here on Beast's own timer bounds the handshakes; a connection that
    // is up has no idle limit (the callers ping at their own pace).
    tcp.expires_never();
    auto remaining = deadline - Clock::now();
    if (remaining <= Clock::duration::zero()) {
      co_return failed("WebSocket upgrade with {} failed: {}", beast::error::timeout);
    }
    websocket::stream_base::timeout limits;
    limits.handshake_timeout = remaining;
    limits.idle_timeout = websocket::stream_base::none();
    limits.keep_alive_pings = false;
    ws_.set_option(limits);
    // Fragments are cut by write_one; Beast's write buffer stays small.
    ws_.auto_fragment(false);
    // The read loop holds messages to the limit itself (see there).
    ws_.read_message_max(0);
    ws_.write_buffer_bytes(std::max<std::size_t>(write_buffer_bytes, 8));
    if (!headers.empty()) {
      ws_.set_option(websocket::stream_base::decorator([this](websocket::request_type& request) {
        for (const auto& [name, value] : headers) request.set(name, value);
      }));
    }
    ws_.control_callback([this](websocket::frame_type kind, std::string_view payload) {
      switch (kind) {
        case websocket::frame_type::ping:
          push_control(Frame{Frame::Kind::Ping, std::string(payload)});
          break;
        case websocket::frame_type::pong:
          push_control(Frame{Frame::Kind::Pong, std::string(payload)});
          break;
        case websocket::frame_type::close:
          push_control(Frame{Frame::Kind::Close, close_text(ws_.reason())});
          break;
      }
    });
    websocket::response_type response;
    auto [ec] = co_await ws_.async_handshake(response, url.authority, url.target,
                                             asio::as_tuple(asio::use_awaitable));
    if (ec) {
      if (ec == websocket::error::upgrade_declined) {
        co_return Error{Error::Kind::Refused, fmt::format("WebSocket upgrade with {} refused: HTTP {}",
                                                          url.authority, response.result_int())};
      }
      co_return failed("WebSocket upgrade with {} failed: {}", ec);
    }
    limits.handshake_timeout = kCloseLimit;
    ws_.set_option(limits);
    co_return std::nullopt;
  }

  void start_reader() override {
    open = true;
    asio::co_spawn(strand, read_loop(std::static_pointer_cast<Session>(shared_from_this())),
                   asio::detached);
  }

  asio::awaitable<error_code> write_one(Outgoing kind, std::string_view data) override {
    if (kind == Outgoing::Ping || kind == Outgoing::Pong) {
      websocket::ping_data payload(data.data(), data.size());
      // Not a conditional expression (see the g++ 12 note in runtime.hpp).
      if (kind == Outgoing::Ping) {
        auto [ec] = co_await ws_.async_ping(payload, asio::as_tuple(asio::use_awaitable));
        co_return ec;
      }
      auto [ec] = co_await ws_.async_pong(payload, asio::as_tuple(asio::use_awaitable));
      co_return ec;
    }
    ws_.text(kind == Outgoing::Text);
    if (max_frame_size == 0 || data.size() <= max_frame_size) {
      auto [ec, n] = co_await ws_.async_write(asio::buffer(data), asio::as_tuple(asio::use_awaitable));
      co_return ec;
    }
    while (!data.empty()) {
      auto fragment = data.substr(0, max_frame_size);
      data.remove_prefix(fragment.size());
      auto [ec, n] = co_await ws_.async_write_some(data.empty(), asio::buffer(fragment),
                                                   asio::as_tuple(asio::use_awaitable));
      if (ec) co_return ec;
    }
    co_return error_code{};
  }

  asio::awaitable<error_code> close_handshake() override {
    auto [ec] = co_await ws_.async_close(websocket::close_code::normal, asio::as_tuple(asio::use_awaitable));
    co_return ec;
  }

  void gather(bool on) override { ws_.next_layer().gather(on); }

  bool hold_text(std::string_view data) override {
    // The frame as Beast writes it: final, text, masked, no extension.
    std::string& held = ws_.next_layer().held();
    std::size_t header = data.size() < 126 ? 6 : data.size() < 65536 ? 8 : 14;
    if (data.size() > max_frame_size || held.size() + header + data.size() > kGatherBytes) return false;
    if (mask_bytes_used_ + 4 > sizeof mask_bytes_) {
      if (::RAND_bytes(mask_bytes_, sizeof mask_bytes_) != 1) return false;
      mask_bytes_used_ = 0;
    }
    const unsigned char* key = mask_bytes_ + mask_bytes_used_;
    mask_bytes_used_ += 4;
    std::size_t start = held.size();
    held.resize(start + header + data.size());
    auto* out = reinterpret_cast<unsigned char*>(held.data() + start);
    *out++ = 0x81;
    if (data.size() < 126) {
      *out++ = static_cast<unsigned char>(0x80 | data.size());
    } else {
      // Only frames up to the gathering budget come here: 16 bits suffice.
      *out++ = 0x80 | 126;
      *out++ = static_cast<unsigned char>(data.size() >> 8);
      *out++ = static_cast<unsigned char>(data.size());
    }
    std::memcpy(out, key, 4);
    out += 4;
    for (std::size_t i = 0; i < data.size(); ++i) out[i] = static_cast<unsigned char>(data[i]) ^ key[i & 3];
    return true;
  }
  void discard_gathered() override { ws_.next_layer().discard(); }
  bool holding_gathered() const override { return ws_.next_layer().holding(); }

  void close_socket() override { beast::get_lowest_layer(ws_).close(); }

  std::optional<std::uint64_t> unacknowledged() override {
    auto& socket = beast::get_lowest_layer(ws_).socket();
    if (!socket.is_open()) return std::nullopt;
    int queued = 0;
    if (::ioctl(socket.native_handle(), SIOCOUTQ, &queued) != 0 || queued < 0) return std::nullopt;
    return static_cast<std::uint64_t>(queued);
  }

 private:
  // Each message gets a string of its own, which moves into the frame: the
  // connection keeps no read buffer between messages.
  // A message longer than the limit ends the connection at once, as soon as
  // its frames announce it, before the rest is read. (Beast's own limit would
  // first run a closing handshake, and a drop meanwhile would hide why the
  // stream ended.) With a budget, Beast reads only into the room the message
  // already has; all of its room is made by make_room, within its share, and
  // its first piece goes into the string's own inline bytes.
  asio::awaitable<void> read_loop([[maybe_unused]] std::shared_ptr<Session> self) {
    std::string reason;
    bool over_limit = false;
    try {
      while (!over_limit && !queue.closed()) {
        std::string message;
        ByteBudget::Share share;
        bool first_piece = true;
        error_code ec;
        do {
          auto buffer = message_budget ? asio::dynamic_buffer(message, message.capacity())
                                       : asio::dynamic_buffer(message);
          auto [read_ec, n] = co_await ws_.async_read_some(buffer, kReadPiece, asio::as_tuple(asio::use_awaitable));
          ec = read_ec;
          if (ec) break;
          // The message's length as far as its frames have announced it.
          const std::uint64_t known =
              message.size() + (ws_.is_message_done() ? 0 : std::uint64_t{ws_.read_size_hint(1)});
          over_limit = known > max_message_size;
          if (!over_limit && message_budget && (first_piece || known > message.capacity())) {
            if (!co_await make_room(message, share, static_cast<std::size_t>(known), first_piece)) {
              reason = fmt::format("no memory for a message of {} bytes", known);
              close_socket();
              break;
            }
            first_piece = false;
          }
        } while (!over_limit && !ws_.is_message_done());
        if (ec) {
          reason = net::error_text(ec);
          break;
        }
        if (!reason.empty()) break;
        if (over_limit) {
          reason = fmt::format("a message was longer than {} bytes", max_message_size);
          close_socket();
          break;
        }
        auto bytes = message.size();
        Frame frame{ws_.got_text() ? Frame::Kind::Text : Frame::Kind::Binary, std::move(message), false,
                    std::move(share)};
        // The reader reads no further until the message has its room.
        if (!co_await queue.send(std::move(frame), bytes)) break;
        if (on_arrival) on_arrival();
      }
    } catch (const std::exception& e) {
      reason = e.what();
    }
    open = false;
    if (over_limit && on_over_limit) on_over_limit();
    if (dropped) finish(kDropped, false);
    else finish(std::move(reason), over_limit);
  }

  // Room for the `known` bytes of the message, and a share of the budget
  // that covers all of it. The first piece waits its turn for the share; a
  // later frame grows it at once or looks again shortly, so that a reader
  // never waits in line holding bytes. The room at least doubles as it grows
  // (a quarter more when doubling does not fit at once), so that a message in
  // many small frames moves and grows its share a few times, not once per
  // frame. A move holds the old room and the new for a moment; the share
  // counts the new.
  asio::awaitable<bool> make_room(std::string& message, ByteBudget::Share& share, std::size_t known,
                                  bool first_piece) {
    const std::size_t now = message.capacity();
    auto room_adding = [&](std::uint64_t more) {
      return static_cast<std::size_t>(
          std::min<std::uint64_t>(max_message_size, std::max<std::uint64_t>(known, now + more)));
    };
    std::size_t room = known > now ? room_adding(now) : 0;
    if (first_piece) {
      // A first piece within the string's inline bytes needs no room made.
      auto taken = co_await message_budget->take(std::max(room, known), message_budget_wait);
      if (!taken) co_return false;
      share = std::move(*taken);
    } else if (!share.try_grow_to(room)) {
      room = room_adding(now / 4);
      const auto deadline = Clock::now() + message_budget_wait;
      while (!share.try_grow_to(room)) {
        if (dropped || Clock::now() >= deadline) co_return false;
        asio::steady_timer pause(strand, kGrowLookAgain);
        co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
      }
    }
    if (room > now) {
      // Exactly this room: the string's own growth could take twice as much.
      std::string larger;
      larger.reserve(room);
      larger.append(message);
      message.swap(larger);
    }
    co_return true;
  }

  websocket::stream<GatherStream<NextLayer>> ws_;
  // Mask keys for hold_text, drawn from the system's random generator a
  // batch at a time.
  unsigned char mask_bytes_[256] = {};
  std::size_t mask_bytes_used_ = sizeof mask_bytes_;
};

}  // namespace
}  // namespace detail

namespace {

asio::awaitable<Status<Error>> send_on(std::shared_ptr<detail::Core> core, Outgoing kind,
                                       std::vector<std::string> payloads) {
  auto error = co_await run_on(core->strand, core->send(core, kind, std::move(payloads)));
  if (error) co_return Err{std::move(*error)};
  co_return Unit{};
}

std::vector<std::string> one(std::string payload) {
  std::vector<std::string> payloads;
  payloads.push_back(std::move(payload));
  return payloads;
}

}  // namespace

asio::awaitable<Result<std::shared_ptr<Connection>, Error>> Connection::connect(std::string url,
                                                                                ConnectOptions options) {
  if (!is_websocket_scheme(url))
    co_return Err{Error{Error::Kind::Invalid, "unsupported URL scheme (ws or wss expected)"}};
  auto parts = net::split_url(url);
  if (!parts) co_return Err{std::move(parts.error())};

  auto strand = asio::make_strand(co_await asio::this_coro::executor);
  std::shared_ptr<detail::Core> core;
  if (parts->secure) {
    core = std::make_shared<detail::Session<beast::ssl_stream<CountedTcp>>>(strand, options,
                                                                                  net::client_context());
  } else {
    core = std::make_shared<detail::Session<CountedTcp>>(strand, options);
  }
  // The limit is for the peer; the first TLS connection's one-time set-up of
  // the TLS library (slow on a small device) does not eat into it.
  const auto deadline = Clock::now() + options.connect_timeout;
  auto error = co_await run_on(strand, core->open_stream(std::move(*parts), deadline));
  if (error) {
    core->drop();
    co_return Err{std::move(*error)};
  }
  core->start_reader();
  co_return std::make_shared<Connection>(Private{}, std::move(core));
}

Connection::Connection(Private, std::shared_ptr<detail::Core> core) : core_(std::move(core)) {}

Connection::~Connection() {
  if (core_) core_->drop();
}

asio::awaitable<std::optional<Frame>> Connection::next_frame(std::chrono::milliseconds timeout) {
  auto core = core_;
  auto frame = co_await core->queue.pop(timeout);
  co_return core->frame_or_end(std::move(frame));
}

std::optional<Frame> Connection::try_next_frame() { return core_->frame_or_end(core_->queue.try_pop()); }

std::vector<Frame> Connection::take_control_frames() {
  return core_->queue.take_if([](const Frame& frame) { return !is_message(frame.kind); });
}

asio::awaitable<Status<Error>> Connection::send_text(std::string text) {
  return send_on(core_, Outgoing::Text, one(std::move(text)));
}

asio::awaitable<Status<Error>> Connection::send_binary(std::string bytes) {
  return send_on(core_, Outgoing::Binary, one(std::move(bytes)));
}

asio::awaitable<Status<Error>> Connection::send_ping(std::string payload) {
  if (payload.size() > kMaxControlPayload)
    co_return Err{Error{Error::Kind::Invalid, "ping payload longer than 125 bytes"}};
  co_return co_await send_on(core_, Outgoing::Ping, one(std::move(payload)));
}

asio::awaitable<Status<Error>> Connection::send_pong(std::string payload) {
  if (payload.size() > kMaxControlPayload)
    co_return Err{Error{Error::Kind::Invalid, "pong payload longer than 125 bytes"}};
  co_return co_await send_on(core_, Outgoing::Pong, one(std::move(payload)));
}

asio::awaitable<Status<Error>> Connection::send_texts(std::vector<std::string> texts) {
  return send_on(core_, Outgoing::Text, std::move(texts));
}

asio::awaitable<void> Connection::close() {
  auto core = core_;
  if (!core->dropped) co_await run_on(core->strand, core->close(core));
  core->drop();
}

void Connection::drop() { core_->drop(); }

std::uint64_t Connection::frames_written() const { return core_->frames_written.load(std::memory_order_relaxed); }
std::uint64_t Connection::bytes_written() const { return core_->bytes_written.load(std::memory_order_relaxed); }

asio::awaitable<std::optional<Delivery>> Connection::delivery() {
  auto core = core_;
  auto look = [](std::shared_ptr<detail::Core> core) -> asio::awaitable<std::optional<Delivery>> {
    // Read on the strand, where the socket is closed: the count and the
    // socket's queue belong to one moment, and the descriptor is still ours.
    auto unacknowledged = core->unacknowledged();
    if (!unacknowledged) co_return std::nullopt;
    std::uint64_t written = core->bytes_written.load(std::memory_order_relaxed);
    co_return Delivery{written, std::min(*unacknowledged, written)};
  };
  co_return co_await run_on(core->strand, look(core));
}

bool Connection::is_open() const { return core_->open && !core_->dropped; }

}  // namespace korvane::platform::ws
