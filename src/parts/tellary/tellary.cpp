#include "parts/tellary/tellary.hpp"

#include "parts/api/api.hpp"
#include "parts/config.hpp"
#include "platform/encoding.hpp"
#include "platform/endpoints.hpp"
#include "platform/keep_alive.hpp"
#include "platform/logging.hpp"
#include "platform/runtime.hpp"
#include "platform/ws_client.hpp"

#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include <exception>
#include <random>
#include <variant>

namespace korvane::parts::tellary {

namespace {

constexpr logging::Target TARGET{"korvane::parts::tellary"};

using cc::cc_global::ConnectionMode;
using Clock = std::chrono::steady_clock;
using Kind = platform::ws::Frame::Kind;

constexpr std::size_t WS_MESSAGE_LIMIT = 64 * 1024 * 1024;
constexpr auto WS_CONNECT_LIMIT = std::chrono::seconds(30);
constexpr std::size_t WS_BUFFER_BYTES = 128 * 1024;
constexpr std::size_t LARGE_MESSAGE = 1000000;
constexpr std::size_t RECEIPT_LOG_BYTES = 120;
// The consumer and producer sockets deliver their frames to a queue of the
// WebSocket client; the loops look at the other sources at least this often.
constexpr auto LOOK_AGAIN = std::chrono::milliseconds(200);
const std::string CLOSED_BY_PEER = "connection closed by peer";
// Each socket pings the broker on a beat of its own; the broker's answers are
// not counted: a dead connection shows itself when a send fails.
constexpr platform::KeepAlive TUNNEL_KEEP_ALIVE(PING_PERIOD);

// Where a turn starts examining its three sources.
int random_start() {
  thread_local std::minstd_rand generator{std::random_device{}()};
  return std::uniform_int_distribution<int>(0, 2)(generator);
}

platform::ws::ConnectOptions broker_socket_options() {
  platform::ws::ConnectOptions options;
  options.connect_timeout = WS_CONNECT_LIMIT;
  options.max_message_size = WS_MESSAGE_LIMIT;
  options.max_frame_size = WS_MESSAGE_LIMIT;
  options.tcp_keepalive = true;
  options.write_buffer_bytes = WS_BUFFER_BYTES;
  return options;
}

// The consumer reads a request only once the requests' budget has room for
// it; the broker waits meanwhile, and a frame that waits too long ends the
// connection (unacknowledged, it comes again).
platform::ws::ConnectOptions consumer_socket_options(const ForwardClient& client) {
  auto options = broker_socket_options();
  options.message_budget = client.request_budget;
  options.message_budget_wait = FORWARD_INACTIVITY_LIMIT;
  return options;
}

// At most `limit` bytes of `text`, never cutting a UTF-8 sequence in two.
std::string_view cut_utf8(std::string_view text, std::size_t limit) {
  if (text.size() <= limit) return text;
  std::size_t end = limit;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  return text.substr(0, end);
}

Clock::duration until(Clock::time_point when) {
  auto left = when - Clock::now();
  if (left < Clock::duration::zero()) return Clock::duration::zero();
  return std::min<Clock::duration>(left, LOOK_AGAIN);
}

// ---- the writer -----------------------------------------------------------

enum class Next { GoOn, End, Nothing };

// A ping on `socket` when one is due; Nothing when none is. `which` names the
// socket in the log.
boost::asio::awaitable<Next> ping_if_due(platform::KeepAlive::Timer& timer, platform::ws::Connection& socket,
                                         std::string_view which) {
  if (!timer.take_due(Clock::now())) co_return Next::Nothing;
  auto pinged = co_await socket.send_ping();
  if (!pinged) {
    ZLOG_ERROR(TARGET, "Tellary tunnel: {} ping send failed", which);
    co_return Next::End;
  }
  co_return Next::GoOn;
}

// The frame's share of the response budget is given back once it is written.
boost::asio::awaitable<Next> write_message(platform::ws::Connection& producer, ProducerFrame message) {
  const std::size_t size = message.text.size();
  if (size > LARGE_MESSAGE) {
    ZLOG_INFO(TARGET, "Tellary tunnel: writing large message to producer sink ({} bytes, {:.1f}MB)", size,
              static_cast<double>(size) / 1048576.0);
  }
  auto written = co_await producer.send_text(std::move(message.text));
  if (!written) {
    ZLOG_ERROR(TARGET, "Tellary tunnel: producer sink write failed: {}", written.error().text);
    co_return Next::End;
  }
  co_return Next::GoOn;
}

boost::asio::awaitable<Next> on_queue(platform::ws::Connection& producer, ProducerReceiver::Outcome outcome) {
  if (auto* message = std::get_if<1>(&outcome)) co_return co_await write_message(producer, std::move(*message));
  if (outcome.index() == 2) {
    ZLOG_DEBUG(TARGET, "Tellary tunnel: all writer senders dropped");
    co_return Next::End;
  }
  co_return Next::Nothing;
}

// A frame from the broker on the producer socket. The WebSocket client answers
// a Ping with its Pong by itself.
Next on_producer_frame(const platform::ws::Frame& frame) {
  switch (frame.kind) {
    case Kind::Text:
      ZLOG_DEBUG(TARGET, "Tellary tunnel: producer ack receipt: {}", cut_utf8(frame.data, RECEIPT_LOG_BYTES));
      return Next::GoOn;
    case Kind::Close:
      if (frame.data.empty()) {
        ZLOG_WARN(TARGET, "Tellary tunnel: producer received Close frame: {}", "no close code given");
      } else {
        ZLOG_WARN(TARGET, "Tellary tunnel: producer received Close frame: {}", frame.data);
      }
      return Next::End;
    case Kind::End:
      if (frame.data == CLOSED_BY_PEER) {
        ZLOG_DEBUG(TARGET, "Tellary tunnel: producer stream ended");
      } else {
        ZLOG_ERROR(TARGET, "Tellary tunnel: producer read error: {}", frame.data);
      }
      return Next::End;
    default:
      return Next::GoOn;
  }
}

// ---- the consumer ---------------------------------------------------------

struct Connected {
  std::shared_ptr<platform::ws::Connection> consumer;
  ProducerSender queue;
  std::shared_ptr<std::atomic<bool>> producer_lost;
  std::shared_ptr<ForwardClient> client;
};

// Takes the frame's text with its share of the requests' budget: a request
// is decoded where its frame was read, and keeps that room and its share
// until its body has been written.
boost::asio::awaitable<Next> on_consumer_text(Connected& c, std::string text, platform::ByteBudget::Share share) {
  const std::size_t length = text.size();
  auto frame = read_consumer_frame(std::move(text));
  if (frame) {
    ZLOG_DEBUG(TARGET, "Tellary tunnel: raw frame: messageId={} ({} bytes)", frame->message_id, length);
  } else {
    ZLOG_DEBUG(TARGET, "Tellary tunnel: raw frame: ({} bytes)", length);
    ZLOG_WARN(TARGET, "Tellary tunnel: failed to unwrap message: {}", frame.error().text);
    co_return Next::GoOn;
  }
  auto message = decode_consumer_payload(*frame);
  if (!message) {
    ZLOG_WARN(TARGET, "Tellary tunnel: failed to unwrap message: {}", message.error().text);
    co_return Next::GoOn;
  }
  auto acked = co_await c.consumer->send_text(ack_frame(frame->message_id));
  if (!acked) {
    ZLOG_ERROR(TARGET, "Tellary tunnel: failed to ack, reconnecting");
    co_return Next::End;
  }
  if (auto* request = std::get_if<TunnelRequest>(&message->value)) {
    auto task = tunnel_request_task(std::move(*request), c.queue, c.client, std::move(share));
    platform::spawn_task("tellary request", std::move(task));
  }
  co_return Next::GoOn;
}

boost::asio::awaitable<Next> on_consumer_frame(Connected& c, platform::ws::Frame frame) {
  switch (frame.kind) {
    case Kind::Text:
      co_return co_await on_consumer_text(c, std::move(frame.data), std::move(frame.share));
    case Kind::Close:
      ZLOG_INFO(TARGET, "Tellary tunnel: consumer closed");
      co_return Next::End;
    case Kind::End:
      if (frame.data == CLOSED_BY_PEER) {
        ZLOG_INFO(TARGET, "Tellary tunnel: consumer stream ended");
      } else {
        ZLOG_ERROR(TARGET, "Tellary tunnel: consumer error: {}", frame.data);
      }
      co_return Next::End;
    default:
      // Pings are answered by the WebSocket client itself; binary frames and
      // pongs mean nothing here.
      co_return Next::GoOn;
  }
}

// Until the connection ends. Each turn takes the first ready event among the
// ping timer, the producer's loss and the consumer, looking from a random start.
boost::asio::awaitable<void> event_loop(Connected& c) {
  auto ping = TUNNEL_KEEP_ALIVE.timer();
  for (;;) {
    Next next = Next::Nothing;
    const int start = random_start();
    for (int k = 0; k < 3 && next == Next::Nothing; ++k) {
      switch ((start + k) % 3) {
        case 0:
          next = co_await ping_if_due(ping, *c.consumer, "consumer");
          break;
        case 1:
          if (c.producer_lost->load()) {
            ZLOG_ERROR(TARGET, "Tellary tunnel: producer connection lost, reconnecting");
            next = Next::End;
          }
          break;
        case 2:
          if (auto frame = c.consumer->try_next_frame()) next = co_await on_consumer_frame(c, std::move(*frame));
          break;
      }
    }
    if (next == Next::End) co_return;
    if (next == Next::GoOn) continue;
    auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(until(ping.next_due()));
    if (auto frame = co_await c.consumer->next_frame(wait)) {
      auto handled = co_await on_consumer_frame(c, std::move(*frame));
      if (handled == Next::End) co_return;
    }
  }
}

struct Backoff {
  std::chrono::seconds value{1};
  boost::asio::awaitable<void> pause() {
    co_await platform::sleep_for_ms(std::chrono::duration_cast<std::chrono::milliseconds>(value).count());
    value = next_backoff(value);
  }
};

// One pass of the attempt loop.
boost::asio::awaitable<void> attempt(const cc::cc_global::ConnectionModeHandle& connection_mode,
                                     const std::string& agent_id, const std::shared_ptr<ForwardClient>& client,
                                     Backoff& backoff) {
  bool autonomous = false;
  {
    auto mode = co_await connection_mode->lock();
    autonomous = *mode == ConnectionMode::Autonomous;
  }
  if (autonomous) {
    ZLOG_DEBUG(TARGET, "Tellary tunnel: autonomous mode, waiting...");
    co_await platform::sleep_for_ms(std::chrono::duration_cast<std::chrono::milliseconds>(AUTONOMOUS_WAIT).count());
    co_return;
  }

  api::AgentApi api(config::AgentConfig::new_());
  auto login = co_await api.authorize();
  if (!login) {
    ZLOG_ERROR(TARGET, "Tellary tunnel: auth failed, retrying...");
    co_await backoff.pause();
    co_return;
  }
  const std::string topic = "tellary-requests-" + agent_id;
  ZLOG_INFO(TARGET, "Tellary tunnel connecting consumer={} producer=tellary-upstream", topic);

  auto consumer_url = tunnel_consumer_url(agent_id, login->tellary_tunnel.consumer_token);
  auto producer_url = tunnel_producer_url(login->tellary_tunnel.producer_token);
  auto consumer = co_await platform::ws::Connection::connect(std::move(consumer_url), consumer_socket_options(*client));
  if (!consumer) {
    ZLOG_ERROR(TARGET, "Tellary tunnel: consumer connect failed: {}", consumer.error().text);
    co_await backoff.pause();
    co_return;
  }
  auto producer = co_await platform::ws::Connection::connect(std::move(producer_url), broker_socket_options());
  if (!producer) {
    ZLOG_ERROR(TARGET, "Tellary tunnel: producer connect failed: {}", producer.error().text);
    co_await backoff.pause();
    (*consumer)->drop();
    co_return;
  }
  backoff.value = std::chrono::seconds(1);
  ZLOG_INFO(TARGET, "Tellary tunnel connected");

  auto lost = std::make_shared<std::atomic<bool>>(false);
  auto [sender, receiver] = platform::make_queue<ProducerFrame>(
      co_await boost::asio::this_coro::executor, platform::QueueLimits{PRODUCER_QUEUE_MESSAGES, PRODUCER_QUEUE_BYTES});
  auto writer = tunnel_writer_task(std::move(*producer), std::move(receiver), lost);
  platform::spawn_task("tellary writer", std::move(writer));

  Connected connected{std::move(*consumer), std::move(sender), lost, client};
  try {
    co_await event_loop(connected);
  } catch (const std::exception& e) {
    ZLOG_ERROR(TARGET, "Tellary tunnel: consumer error: {}", e.what());
  }
  ZLOG_INFO(TARGET, "Tellary tunnel disconnected, reconnecting in {}s...", backoff.value.count());
  co_await backoff.pause();
  connected.queue.reset();
  connected.consumer->drop();
}

}  // namespace

std::string tunnel_consumer_url(const std::string& agent_id, const std::string& consumer_token) {
  using platform::encoding::percent_encode_path_segment;
  return fmt::format("{}/{}/{}?token={}&subscriptionType=Failover", platform::endpoints::BROKER_CONSUMER_URL,
                     percent_encode_path_segment("tellary-requests-" + agent_id),
                     percent_encode_path_segment("agent-" + agent_id),
                     platform::encoding::form_encode(consumer_token));
}

std::string tunnel_producer_url(const std::string& producer_token) {
  return fmt::format("{}/{}?token={}", platform::endpoints::BROKER_PRODUCER_URL, "tellary-upstream",
                     platform::encoding::form_encode(producer_token));
}

std::chrono::seconds next_backoff(std::chrono::seconds current) { return std::min(current * 2, MAX_BACKOFF); }

boost::asio::awaitable<void> tunnel_writer_task(std::shared_ptr<platform::ws::Connection> producer,
                                                ProducerReceiver queue,
                                                std::shared_ptr<std::atomic<bool>> producer_lost) {
  auto ping = TUNNEL_KEEP_ALIVE.timer();
  try {
    for (;;) {
      Next next = Next::Nothing;
      const int start = random_start();
      for (int k = 0; k < 3 && next == Next::Nothing; ++k) {
        switch ((start + k) % 3) {
          case 0:
            next = co_await ping_if_due(ping, *producer, "producer");
            break;
          case 1: {
            auto outcome = queue.try_receive();
            next = co_await on_queue(*producer, std::move(outcome));
            break;
          }
          case 2:
            if (auto frame = producer->try_next_frame()) next = on_producer_frame(*frame);
            break;
        }
      }
      if (next == Next::End) break;
      if (next == Next::GoOn) continue;
      // Nothing ready: a queued message wakes this wait at once; the socket's
      // frames and the ping are looked at when it times out.
      auto outcome = co_await queue.receive(until(ping.next_due()));
      if (co_await on_queue(*producer, std::move(outcome)) == Next::End) break;
    }
  } catch (const std::exception& e) {
    ZLOG_ERROR(TARGET, "Tellary tunnel: producer sink write failed: {}", e.what());
  }
  ZLOG_DEBUG(TARGET, "Tellary tunnel: writer task exiting");
  producer_lost->store(true);
  queue.close();
  producer->drop();
}

boost::asio::awaitable<void> tellary_tunnel_task(cc::cc_global::ConnectionModeHandle connection_mode) {
  const std::string agent_id = config::AgentConfig::new_().get_agent_id();
  if (agent_id.empty()) {
    ZLOG_ERROR(TARGET, "Tellary tunnel: no agent_id configured, not starting");
    co_return;
  }
  ZLOG_INFO(TARGET, "Tellary tunnel starting for agent_id={}", agent_id);

  std::shared_ptr<ForwardClient> client;
  try {
    client = std::make_shared<ForwardClient>(co_await boost::asio::this_coro::executor);
  } catch (const std::exception& e) {
    ZLOG_ERROR(TARGET, "Tellary tunnel: failed to build HTTP client: {}", e.what());
    co_return;
  }

  Backoff backoff;
  for (;;) {
    // A pass that throws is logged and paused after like any failed attempt,
    // so the tunnel never ends on an exception.
    bool failed = false;
    try {
      co_await attempt(connection_mode, agent_id, client, backoff);
    } catch (const std::exception& e) {
      ZLOG_ERROR(TARGET, "Tellary tunnel: {}", e.what());
      failed = true;
    }
    if (failed) co_await backoff.pause();
  }
}

}  // namespace korvane::parts::tellary
