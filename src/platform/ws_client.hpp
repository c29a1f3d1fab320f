#pragma once
// The agent's WebSocket client (ws:// and wss://). A background reader takes
// every frame off the connection into a bounded queue, so that "wait at most N
// ms for a frame" is a timed pop that never cancels a read on the stream and
// never loses a frame. Writes are serialised in the order they were requested.
// Every operation may be called from any thread of the runtime.
#include "platform/byte_budget.hpp"
#include "platform/result.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace korvane::platform::ws {

struct Frame {
  // End: the stream ended or failed (data holds the reason). Ping and Pong
  // carry their payload. Close carries the peer's close code in decimal,
  // followed by a space and the reason when one was given; it is empty when
  // the peer sent no code.
  enum class Kind { Text, Binary, Ping, Pong, Close, End } kind;
  std::string data;
  // End only: a message was longer than the connection's limit.
  bool over_limit = false;
  // Text and Binary, with a message budget: the bytes the message holds of it.
  ByteBudget::Share share;
};

// How far what was written on a connection has got.
struct Delivery {
  // Bytes the socket took so far (TLS records, handshakes, pings and replies
  // included).
  std::uint64_t written = 0;
  // Of those, the bytes the peer has not acknowledged yet: still in the
  // socket's queue or on their way.
  std::uint64_t unacknowledged = 0;
  std::uint64_t acknowledged() const { return written - unacknowledged; }
};

// Texts never contain the URL's query or any header value. Kinds: TimedOut
// (the connect limit passed), Refused (the peer declined the upgrade), Invalid
// (a request that cannot be sent), Parse (a URL that is not one), Network (the
// rest).
using Error = platform::Error;

struct ConnectOptions {
  std::chrono::milliseconds connect_timeout{30000};  // DNS + TCP + TLS + upgrade
  // A longer incoming message ends the connection (an End frame with
  // `over_limit`).
  std::size_t max_message_size = 64 << 20;
  // Called once, on the connection's own strand, when an incoming message
  // was over the limit, even if the connection is dropped meanwhile.
  std::function<void()> on_over_limit;
  // Called on the connection's strand each time a frame from the peer was
  // queued (control frames included): lets a reader wait for arrivals instead
  // of looking again and again.
  std::function<void()> on_arrival;
  // Messages read ahead of the caller: the reader stops reading (and TCP flow
  // control holds the peer back) while this many messages, or this many bytes,
  // wait to be taken. At most one message more than the byte budget is held.
  std::size_t max_queued_messages = 256;
  std::size_t max_queued_bytes = 64 << 20;
  // When set, a message is read only once its bytes fit this budget: the
  // reader takes the share its frame announces after the first piece, waiting
  // at most `message_budget_wait` (then the stream ends), and the message
  // keeps it in its Frame until the caller lets go. The share covers all the
  // room the message's string holds. The budget must hold `max_message_size`.
  std::optional<ByteBudget> message_budget;
  std::chrono::milliseconds message_budget_wait{300000};
  // Outgoing messages longer than this go out in fragments of this size.
  std::size_t max_frame_size = 16 << 20;
  bool tcp_keepalive = true;
  // Outgoing messages are masked in pieces of this size. A lone message's
  // pieces are one write on the socket each (one TLS record at most); the
  // frames of send_texts go out gathered, up to 16 KiB a write.
  std::size_t write_buffer_bytes = 4096;
  // The kernel's send buffer for the connection (0: the system's own, which
  // grows to megabytes). A small one keeps what waits to go out, and with it
  // the delay of a ping behind it, short on a slow uplink.
  std::size_t socket_send_buffer = 0;
  std::vector<std::pair<std::string, std::string>> headers;  // extra upgrade headers
};

namespace detail {
class Core;
}

class Connection : public std::enable_shared_from_this<Connection> {
  struct Private {};

 public:
  // `url` is a complete ws:// or wss:// URL, already percent-encoded; its path
  // and query are sent as the request target exactly as given.
  static boost::asio::awaitable<Result<std::shared_ptr<Connection>, Error>> connect(
      std::string url, ConnectOptions options);

  // The next frame, waiting at most `timeout`; nullopt when none arrived in
  // time. A wait that times out never costs a frame. Once the stream has ended
  // every call returns an End frame.
  boost::asio::awaitable<std::optional<Frame>> next_frame(std::chrono::milliseconds timeout);
  // A frame that is already waiting, without waiting.
  std::optional<Frame> try_next_frame();
  // Every Ping, Pong and Close frame already waiting, in their order, taken
  // from among the waiting messages, which stay in theirs.
  std::vector<Frame> take_control_frames();

  boost::asio::awaitable<Status<Error>> send_text(std::string text);
  boost::asio::awaitable<Status<Error>> send_binary(std::string bytes);
  // Payloads of control frames are limited to 125 bytes.
  boost::asio::awaitable<Status<Error>> send_ping(std::string payload = {});
  boost::asio::awaitable<Status<Error>> send_pong(std::string payload = {});
  // Text frames written back to back with no other write in between (the
  // peer's pings are still answered), gathered into few writes on the
  // connection and flushed as a whole; stops at the first failed write.
  boost::asio::awaitable<Status<Error>> send_texts(std::vector<std::string> texts);

  // Closing handshake, bounded by a few seconds; the connection is dropped
  // afterwards whatever its outcome.
  boost::asio::awaitable<void> close();
  // Closes the TCP connection at once, without a closing handshake. Pending and
  // later sends fail; a pending next_frame returns End. Idempotent.
  void drop();
  bool is_open() const;
  // Frames written so far, whole: how a sender sees that a slow peer still
  // takes data in.
  std::uint64_t frames_written() const;
  // Bytes the socket took so far, counted as each write on it completes
  // (after TLS; handshakes, pings and replies included): a frame or a
  // gathered write that takes the uplink a while shows its progress here
  // byte by byte, long before it counts as written.
  std::uint64_t bytes_written() const;
  // What was written and how much of it the peer has acknowledged, read at
  // one moment; nothing once the socket is closed. A frame written when
  // `written` was N has reached the peer once `acknowledged()` is N or more.
  boost::asio::awaitable<std::optional<Delivery>> delivery();

  Connection(Private, std::shared_ptr<detail::Core> core);
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  ~Connection();  // drops the connection

 private:
  std::shared_ptr<detail::Core> core_;
};

}  // namespace korvane::platform::ws
