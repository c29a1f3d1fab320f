#include "parts/cc/cc_handler.hpp"

#include "parts/api/api.hpp"
#include "parts/cc/cc.hpp"
#include "parts/cc/program_state.hpp"
#include "platform/encoding.hpp"
#include "platform/endpoints.hpp"
#include "platform/interval.hpp"
#include "platform/keep_alive.hpp"
#include "platform/logging.hpp"
#include "platform/runtime.hpp"
#include "platform/strict_json.hpp"
#include "platform/ws_client.hpp"

#include <nlohmann/json.hpp>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <mutex>

namespace korvane::parts::cc::cc_handler {

using cc_global::ConnectionMode;

namespace {
constexpr logging::Target TARGET{"korvane::parts::cc::cc_handler"};
using Kind = platform::Error::Kind;
}  // namespace

boost::asio::awaitable<Result<ApiSocketCreds>> authenticate_to_cloud() {
  api::AgentApi api(config::AgentConfig::new_());
  auto reply = co_await api.authorize();
  if (!reply) co_return platform::Err{std::move(reply.error())};
  co_return ApiSocketCreds{reply->command_and_control_channel.channel, reply->command_and_control_channel.token};
}

namespace {

boost::asio::awaitable<void> probe_pass(const cc_global::ConnectionModeHandle& connection_mode) {
  if (co_await authenticate_to_cloud()) {
    bool was_autonomous = *co_await connection_mode->lock() == ConnectionMode::Autonomous;
    if (was_autonomous) ZLOG_INFO(TARGET, "Transitioning from autonomous mode to online mode.");
    *co_await connection_mode->lock() = ConnectionMode::Online;
  } else {
    auto mode = co_await connection_mode->lock();
    if (*mode == ConnectionMode::Online) ZLOG_INFO(TARGET, "Transitioning from online mode to autonomous mode.");
    *mode = ConnectionMode::Autonomous;
  }
}

boost::asio::awaitable<void> program_state_pass(const cc_global::ConnectionModeHandle& connection_mode) {
  bool online = *co_await connection_mode->lock() == ConnectionMode::Online;
  if (online) co_await handle_request_program_overview_message();
}

}  // namespace

boost::asio::awaitable<void> periodically_check_online_state(cc_global::ConnectionModeHandle connection_mode) {
  platform::Interval interval(co_await boost::asio::this_coro::executor,
                              std::chrono::seconds(C2C_RECONNECT_TIME_SECONDS));
  for (;;) {
    co_await interval.tick();
    auto pass = probe_pass(connection_mode);
    co_await platform::run_pass("online probe", std::move(pass));
  }
}

boost::asio::awaitable<void> send_program_state_to_cloud(cc_global::ConnectionModeHandle connection_mode) {
  platform::Interval interval(co_await boost::asio::this_coro::executor, std::chrono::seconds(5));
  for (;;) {
    co_await interval.tick();
    auto pass = program_state_pass(connection_mode);
    co_await platform::run_pass("program-state loop", std::move(pass));
  }
}

}  // namespace korvane::parts::cc::cc_handler

// ---------------------------------------------------------------------------
// The command-and-control link.

namespace korvane::parts::cc::cc_handler {

namespace {

constexpr std::uint16_t MAX_LOST_PINGS = 3;
constexpr long LOOP_PAUSE_MS = 2000;
// A ping a pass; the ping that finds three still unanswered goes out, then the
// connection is dropped.
constexpr platform::KeepAlive LINK_KEEP_ALIVE(std::chrono::milliseconds(LOOP_PAUSE_MS), MAX_LOST_PINGS,
                                              platform::KeepAlive::GiveUp::AfterPing);
constexpr long READER_PAUSE_MS = 100;
constexpr auto READ_TIME_LIMIT = std::chrono::milliseconds(50);
constexpr std::size_t SUBSCRIPTION_NAME_LENGTH = 10;
constexpr auto CONNECT_TIME_LIMIT = std::chrono::seconds(30);
// Commands are small; a longer message ends the connection rather than
// holding the memory of a 32-bit device.
constexpr std::size_t MAX_MESSAGE_SIZE = 1 << 20;
constexpr std::size_t MAX_QUEUED_BYTES = 1 << 20;
// Messages that carry no command (not an envelope, a payload that does not
// decode) cost next to nothing, and a turn takes them in until it meets a
// command; at most this many, as many as the broker may have sent ahead
// ("receiverQueueSize"), so that a flood of them cannot keep the other users
// of the mode lock waiting.
constexpr int MAX_MESSAGES_PER_TURN = 50;

using SocketSlot = platform::SharedMutex<std::shared_ptr<platform::ws::Connection>>;
using LostPings = platform::SharedMutex<std::uint16_t>;

struct Link {
  cc_global::ConnectionModeHandle connection_mode;
  channel_manager::manager::SharedChannelManager channel_manager;
  cc_global::RefreshProgramLogsHandle refresh_program_logs;
  SocketSlot socket_slot = std::make_shared<platform::AsyncMutex<std::shared_ptr<platform::ws::Connection>>>();
  LostPings lost_pings = std::make_shared<platform::AsyncMutex<std::uint16_t>>(0);
};

boost::asio::awaitable<std::shared_ptr<platform::ws::Connection>> create_web_socket_client(const std::string& channel,
                                                                                          const std::string& token) {
  auto url = consumer_url(channel, token, platform::encoding::random_alphanumeric(SUBSCRIPTION_NAME_LENGTH));
  if (!url) {
    ZLOG_ERROR(TARGET, "Could not create web socket connection: {}", url.error().text);
    co_return nullptr;
  }
  platform::ws::ConnectOptions options;
  options.connect_timeout = CONNECT_TIME_LIMIT;
  options.max_message_size = MAX_MESSAGE_SIZE;
  options.max_queued_bytes = MAX_QUEUED_BYTES;
  // The connection ends itself; the ping loop finds it dead and the connect
  // loop replaces it, as for any dead connection.
  options.on_over_limit = [] {
    ZLOG_ERROR(TARGET, "Dropping the command and control connection: a message was longer than {} bytes",
               MAX_MESSAGE_SIZE);
  };
  auto connected = co_await platform::ws::Connection::connect(std::move(*url), options);
  if (!connected) {
    ZLOG_ERROR(TARGET, "Could not create web socket connection: {}", connected.error().text);
    co_return nullptr;
  }
  ZLOG_INFO(TARGET, "Websocket connection created successfully");
  co_return std::move(*connected);
}

// The link's passes work only online and hold the mode while they do. In
// autonomous mode a pass lets go of it at once and pauses `pause_ms` (not at
// all for 0) instead; its guard is then empty.
boost::asio::awaitable<platform::AsyncMutex<ConnectionMode>::Guard> online_mode(Link& link, long pause_ms) {
  auto mode = co_await link.connection_mode->lock();
  if (*mode != ConnectionMode::Autonomous) co_return mode;
  mode.unlock();
  if (pause_ms > 0) co_await platform::sleep_for_ms(pause_ms);
  co_return platform::AsyncMutex<ConnectionMode>::Guard();
}

// The loops' passes run with the locks they take; a pass that fails lets go
// of them as it unwinds, and its loop pauses as after any pass.
boost::asio::awaitable<void> connect_pass(Link& link) {
  auto mode = co_await online_mode(link, LOOP_PAUSE_MS);
  if (!mode) co_return;
  auto slot = co_await link.socket_slot->lock();
  if (!*slot) {
    ZLOG_INFO(TARGET, "Reconnecting");
    auto creds = co_await authenticate_to_cloud();
    if (!creds) {
      ZLOG_ERROR(TARGET, "Cannot connect to API to open command and control link.");
    } else {
      ZLOG_INFO(TARGET, "Connecting to command and control channel {} at {}", creds->channel,
                platform::endpoints::BROKER_CONSUMER_URL);
      *slot = co_await create_web_socket_client(creds->channel, creds->token);
      // A new connection owes no answers.
      if (*slot) platform::KeepAlive::heard(*co_await link.lost_pings->lock());
    }
  }
  co_await platform::sleep_for_ms(LOOP_PAUSE_MS);
  slot.unlock();
  mode.unlock();
}

boost::asio::awaitable<void> ping_pass(Link& link) {
  auto mode = co_await online_mode(link, 0);
  if (!mode) co_return;
  auto slot = co_await link.socket_slot->lock();
  auto lost = co_await link.lost_pings->lock();
  if (*slot) {
    auto sent = co_await (*slot)->send_ping();
    if (sent) {
      if (LINK_KEEP_ALIVE.ping_sent(*lost) == platform::KeepAlive::Sent::OverLimit) {
        ZLOG_INFO(TARGET, "Maximum pings of {} lost", MAX_LOST_PINGS);
        slot->reset();
      }
    } else {
      ZLOG_INFO(TARGET, "Could not send a ping: {}", sent.error().text);
      slot->reset();
    }
  }
  lost.unlock();
  slot.unlock();
  mode.unlock();
}

boost::asio::awaitable<void> ping_loop(std::shared_ptr<Link> link) {
  for (;;) {
    co_await platform::sleep_for_ms(LINK_KEEP_ALIVE.period().count());
    auto pass = ping_pass(*link);
    co_await platform::run_pass("link ping loop", std::move(pass));
  }
}

// One received frame: envelope, payload, the command itself, the
// acknowledgment. Runs with the reader's locks held. Every envelope is
// acknowledged once its handling is over, whatever became of it: the broker
// stops delivering on a connection once "receiverQueueSize" messages wait there
// unacknowledged, so one left out would in time silence the link for good.
// True when the frame carried a command, which has now been carried out.
boost::asio::awaitable<bool> pre_prepare_message_proc(const std::string& text, platform::ws::Connection& stream,
                                                      const channel_manager::manager::SharedChannelManager& channel_manager,
                                                      const cc_global::RefreshProgramLogsHandle& refresh_program_logs) {
  auto envelope = MessageEnvelope::from_json(text);
  if (!envelope) {
    ZLOG_INFO(TARGET, "Unable to decode JSON");
    co_return false;
  }
  bool carried_out = false;
  auto command = envelope->decode_payload();
  if (command) {
    carried_out = co_await parse_and_switch_message(*command, channel_manager, refresh_program_logs);
  } else {
    ZLOG_INFO(TARGET, "Error: {}", command.error().text);
  }
  auto sent = co_await stream.send_text(ack_frame(envelope->message_id));
  if (sent) {
    ZLOG_INFO(TARGET, "Sent ACK for message");
  } else {
    ZLOG_ERROR(TARGET, "Failed to send ACK: {}", sent.error().text);
  }
  co_return carried_out;
}

// What the reader does with one frame. Any frame from the broker shows the
// link is alive, so it resets the lost-ping count. True when a command was
// carried out.
boost::asio::awaitable<bool> handle_frame(const platform::ws::Frame& frame, Link& link,
                                          const std::shared_ptr<platform::ws::Connection>& stream) {
  using Kind = platform::ws::Frame::Kind;
  if (frame.kind == Kind::End) co_return false;
  platform::KeepAlive::heard(*co_await link.lost_pings->lock());
  if (frame.kind != Kind::Text) co_return false;
  co_return co_await pre_prepare_message_proc(frame.data, *stream, link.channel_manager, link.refresh_program_logs);
}

boost::asio::awaitable<void> reader_pass(Link& link) {
  auto mode = co_await online_mode(link, READER_PAUSE_MS);
  if (!mode) co_return;
  co_await platform::sleep_for_ms(READER_PAUSE_MS);
  auto slot = co_await link.socket_slot->lock();
  if (*slot) {
    // Keep a reference: a command never empties the slot, but the stream
    // must outlive everything done with it here.
    std::shared_ptr<platform::ws::Connection> stream = *slot;
    auto frame = co_await stream->next_frame(READ_TIME_LIMIT);
    // One command a turn, so that a burst of commands never keeps the probe,
    // the pings and reconnection waiting for long; pings, pongs and closes
    // never use up a turn: every one that waits is taken in, also those that
    // came while the command ran.
    using Kind = platform::ws::Frame::Kind;
    for (int messages = 0; frame && frame->kind != Kind::End;) {
      if (frame->kind == Kind::Text || frame->kind == Kind::Binary) ++messages;
      bool carried_out = co_await handle_frame(*frame, link, stream);
      if (carried_out || messages == MAX_MESSAGES_PER_TURN) break;
      frame = stream->try_next_frame();
    }
    auto controls = stream->take_control_frames();
    for (const auto& control : controls) co_await handle_frame(control, link, stream);
  }
  slot.unlock();
  mode.unlock();
}

// The connect and reader loops pause inside their passes; after a failed pass
// they take the same pause.
using LinkPass = boost::asio::awaitable<void> (*)(Link&);
boost::asio::awaitable<void> run_link_loop(std::string_view name, std::shared_ptr<Link> link, LinkPass pass,
                                           long pause_ms) {
  for (;;) {
    auto one = pass(*link);
    if (!co_await platform::run_pass(name, std::move(one))) co_await platform::sleep_for_ms(pause_ms);
  }
}

}  // namespace

std::optional<MessageEnvelope> MessageEnvelope::from_json(std::string_view text) {
  auto doc = platform::json::parse_refusing_duplicates(text, {"messageId", "payload"});
  if (!doc || !doc->is_object()) return std::nullopt;
  auto id = platform::json::take_string(*doc, "messageId");
  auto payload = platform::json::take_string(*doc, "payload");
  if (!id || !payload) return std::nullopt;
  return MessageEnvelope{std::move(*id), std::move(*payload)};
}

Result<std::string> MessageEnvelope::decode_payload() const {
  auto bytes = platform::encoding::base64_decode(payload);
  if (!bytes) return platform::fail(Kind::Parse, "Message envelope base64 decode error: " + bytes.error().text);
  if (!platform::encoding::is_valid_utf8(*bytes)) {
    return platform::fail(Kind::Parse, "Could not convert decoded bytes to utf8: invalid utf-8 sequence");
  }
  return std::move(*bytes);
}

Result<std::string> consumer_url(const std::string& channel, const std::string& token,
                                 const std::string& subscription) {
  std::string path;
  std::size_t start = 0;
  for (;;) {
    auto end = channel.find('/', start);
    std::string segment = channel.substr(start, end == std::string::npos ? std::string::npos : end - start);
    if (segment.empty() || segment == "." || segment == "..") {
      return platform::fail(Kind::Invalid, "the channel path has an empty, \".\" or \"..\" segment");
    }
    path += "/" + platform::encoding::percent_encode_path_segment(segment);
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return std::string(platform::endpoints::BROKER_CONSUMER_URL) + path + "/" + subscription + "?" +
         platform::encoding::form_encode_pairs(
             {{"subscriptionType", "Key_Shared"}, {"receiverQueueSize", "50"}, {"token", token}});
}

std::string ack_frame(const std::string& message_id) {
  nlohmann::ordered_json ack;
  ack["ack"] = true;
  ack["messageId"] = message_id;
  return ack.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

void start_tolv_worker_loop(cc_global::ConnectionModeHandle connection_mode,
                            channel_manager::manager::SharedChannelManager channel_manager,
                            cc_global::RefreshProgramLogsHandle refresh_program_logs) {
  auto link = std::make_shared<Link>();
  link->connection_mode = std::move(connection_mode);
  link->channel_manager = std::move(channel_manager);
  link->refresh_program_logs = std::move(refresh_program_logs);
  platform::spawn_task("link ping loop", ping_loop(link));
  platform::spawn_task("link connect loop", run_link_loop("link connect loop", link, &connect_pass, LOOP_PAUSE_MS));
  platform::spawn_task("link reader loop", run_link_loop("link reader loop", link, &reader_pass, READER_PAUSE_MS));
}

}  // namespace korvane::parts::cc::cc_handler
