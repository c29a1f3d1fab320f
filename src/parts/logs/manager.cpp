#include "parts/logs/manager.hpp"

#include "parts/logs/program_logs.hpp"
#include "platform/encoding.hpp"
#include "platform/interval.hpp"
#include "platform/keep_alive.hpp"
#include "platform/logging.hpp"
#include "platform/program_id.hpp"
#include "platform/runtime.hpp"
#include "platform/signal.hpp"
#include "platform/ws_client.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <functional>

namespace korvane::channel_manager::manager {

namespace {

namespace asio = boost::asio;
namespace program_logs = parts::cc::program_logs;
using parts::cc::cc_global::RefreshProgramLogs;
using platform::Err;
using platform::Unit;
using sockets::SharedSocket;
using sockets::SharedSocketMap;
using sockets::Socket;
using sockets::SocketMap;

constexpr logging::Target TARGET{"korvane::channel_manager::manager"};

constexpr std::size_t CHUNK_SIZE = 100;
constexpr std::size_t CHANNEL_SOCKET_SEND_BUFFER = 16 * 1024;
// The cloud sends a channel only pings, pongs, closes and the odd short text:
// a longer message ends the connection, and what waits to be read stays small,
// so that the cloud cannot make the agent hold more than this per channel.
constexpr std::size_t CHANNEL_MESSAGE_LIMIT = 4 * 1024;
constexpr std::size_t CHANNEL_QUEUED_MESSAGES = 16;
constexpr std::size_t CHANNEL_QUEUED_BYTES = 4 * CHANNEL_MESSAGE_LIMIT;
// A chunk is also cut once it holds this many bytes (a larger frame goes
// alone), so that what one write holds stays small on a slow uplink.
constexpr std::size_t CHUNK_BYTES = 256 * 1024;
constexpr long CHUNK_PAUSE_MS = 10;
// How often a send's watchdog looks for progress.
constexpr std::chrono::seconds SEND_WATCH_STEP{1};
constexpr auto REFRESH_PERIOD = std::chrono::seconds(5);
constexpr long KEEP_ALIVE_PAUSE_MS = 3000;
constexpr long UNANSWERED_PING_PAUSE_MS = 2000;
constexpr std::uint16_t MAX_PINGS_IN_FLIGHT = 3;
// From the second unanswered ping on, the keep-alive holds the program's
// position.
constexpr std::uint16_t HOLDING_PINGS_IN_FLIGHT = 2;
// A channel whose three pings all went unanswered is dropped at the next pass,
// without a fourth ping.
constexpr platform::KeepAlive CHANNEL_KEEP_ALIVE(std::chrono::milliseconds(KEEP_ALIVE_PAUSE_MS), MAX_PINGS_IN_FLIGHT,
                                                 platform::KeepAlive::GiveUp::BeforePing);
constexpr long READ_PASS_PAUSE_MS = 5;
// The read task's passes follow the channels' arrivals; this is only the
// longest it waits without one.
constexpr auto READ_PASS_FALLBACK = std::chrono::seconds(1);
constexpr std::chrono::seconds START_UP_RETRY_FIRST{5};

// A channel's name and program id come from the cloud: quoted, they cannot
// forge log lines.
std::string quoted(const std::string& text) {
  return nlohmann::json(text).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// Every channel connection tells this when it has queued a frame from the
// cloud; the read task waits on it. Shared by every manager: a wake-up for
// another manager's channel only costs a pass that finds nothing.
const std::shared_ptr<platform::Signal>& frame_arrivals() {
  static const auto signal = std::make_shared<platform::Signal>(platform::runtime_executor());
  return signal;
}

// A variant's carried text as a double-quoted literal with backslash escapes.
std::string debug_quoted(std::string_view text) { return platform::encoding::debug_quote(text); }

boost::asio::awaitable<void> request_log_refresh(const RefreshProgramLogsHandle& flag) {
  *co_await flag->lock() = RefreshProgramLogs::Requested;
}

// The program's positions file with `refresh_tailing` set as given. Goes
// through the program's lock, like every other writer of the file.
boost::asio::awaitable<void> set_refresh_tailing(const std::string& program_id, bool value) {
  std::function<void(program_logs::LogPositions&)> change = [value](program_logs::LogPositions& record) {
    record.refresh_tailing = value;
  };
  auto saved = co_await program_logs::modify_log_positions(program_id, std::move(change));
  if (!saved) ZLOG_DEBUG(TARGET, "Error saving log positions for program {}: {}", program_id, saved.error().text);
}

// The sockets of the map in its order, each with its key; the map stays
// locked by the caller.
std::vector<std::pair<std::string, SharedSocket>> entries_of(const SocketMap& map) {
  std::vector<std::pair<std::string, SharedSocket>> out(map.begin(), map.end());
  return out;
}

// Refresh task: its own copy of the manager, behind its own lock.
boost::asio::awaitable<void> refresh_task(SharedChannelManager manager, RefreshProgramLogsHandle refresh_program_logs) {
  platform::Interval interval(co_await asio::this_coro::executor, REFRESH_PERIOD);
  for (;;) {
    co_await interval.tick();
    try {
      auto guard = co_await manager->lock();
      auto updated = co_await guard->update_managed_channels(refresh_program_logs);
      if (!updated) ZLOG_DEBUG(TARGET, "Failed to update managed channels: {}", updated.error().display());
    } catch (const std::exception& e) {
      ZLOG_ERROR(TARGET, "Channel refresh pass failed: {}", e.what());
    }
  }
}

}  // namespace

// ---- errors ----

namespace {

platform::Error::Kind kind_of(ChannelProviderErr::Cause cause) {
  using Cause = ChannelProviderErr::Cause;
  switch (cause) {
    case Cause::WebSocketConnErr:
    case Cause::CannotSendMsgErr:
    case Cause::SocketErr:
    case Cause::NoGrants: return platform::Error::Kind::Network;
    case Cause::TimeoutErr:
    case Cause::NoAcknowledgmentErr: return platform::Error::Kind::TimedOut;
    case Cause::UnknownWebSocketTypeReturned:
    case Cause::NoChannelFound: return platform::Error::Kind::Invalid;
  }
  return platform::Error::Kind::Invalid;
}

}  // namespace

ChannelProviderErr::ChannelProviderErr(Cause cause, std::string message)
    : platform::Error{kind_of(cause), {}}, cause(cause), message(std::move(message)) {
  text = display();
}

std::string ChannelProviderErr::display() const {
  switch (cause) {
    case Cause::WebSocketConnErr: return "WebSocket connection failed: " + message;
    case Cause::UnknownWebSocketTypeReturned: return "Unknown type of web socket returned: " + message;
    case Cause::CannotSendMsgErr: return "Cannot send message: " + message;
    case Cause::NoChannelFound: return "No channel found for the given parameter: " + message;
    case Cause::NoGrants: return "No channel grants: " + message;
    case Cause::TimeoutErr: return "Timeout error: " + message;
    case Cause::NoAcknowledgmentErr: return "No ack received error: " + message;
    case Cause::SocketErr: return "Socket error: " + message;
  }
  return message;
}

std::string ChannelProviderErr::debug() const {
  static constexpr const char* NAMES[] = {"WebSocketConnErr", "UnknownWebSocketTypeReturned",
                                          "CannotSendMsgErr", "NoChannelFound",
                                          "NoGrants",         "TimeoutErr",
                                          "NoAcknowledgmentErr", "SocketErr"};
  return std::string(NAMES[static_cast<int>(cause)]) + "(" + debug_quoted(message) + ")";
}

std::string program_channel_key(std::string_view program_id) {
  return "program-log-channel-" + std::string(program_id);
}

// ---- connections ----

boost::asio::awaitable<Result<std::shared_ptr<platform::ws::Connection>, platform::ws::Error>> get_web_socket(
    const std::string& url) {
  platform::ws::ConnectOptions options;
  options.connect_timeout = CHANNEL_CONNECT_TIME_LIMIT;
  // At 64 kbit/s this holds about 4 s of frames: the keep-alive's pings get
  // through in time, and the send limit sees the uplink's own progress.
  options.socket_send_buffer = CHANNEL_SOCKET_SEND_BUFFER;
  options.max_message_size = CHANNEL_MESSAGE_LIMIT;
  options.max_queued_messages = CHANNEL_QUEUED_MESSAGES;
  options.max_queued_bytes = CHANNEL_QUEUED_BYTES;
  // The keep-alive's next ping finds the connection gone and the refresh
  // connects the channel again.
  options.on_over_limit = [] {
    ZLOG_WARN(TARGET, "Dropping a program-log channel: the cloud sent a message longer than {} bytes",
              CHANNEL_MESSAGE_LIMIT);
  };
  options.on_arrival = [arrivals = frame_arrivals()] { arrivals->notify(); };
  co_return co_await platform::ws::Connection::connect(url, options);
}

namespace {

// What a send's watchdog shared with the send: the watchdog's timer, on a
// strand of its own so that the sender can cancel it from any worker.
struct SendWatch {
  explicit SendWatch(asio::any_io_executor ex) : timer(std::move(ex)) {}
  asio::steady_timer timer;
  std::atomic<bool> done{false};
  std::atomic<bool> timed_out{false};
};

// Looks once a step how far the connection's bytes have got, so that a stall
// is caught within a step of the limit rather than up to a whole limit late;
// most sends end before the first look. Holds the connection only weakly.
boost::asio::awaitable<void> watch_progress(std::weak_ptr<platform::ws::Connection> weak,
                                            std::shared_ptr<SendWatch> watch) {
  using Clock = std::chrono::steady_clock;
  std::optional<std::uint64_t> seen;
  Clock::time_point moved = Clock::now();
  for (;;) {
    watch->timer.expires_after(SEND_WATCH_STEP);
    auto [ec] = co_await watch->timer.async_wait(asio::as_tuple(asio::use_awaitable));
    if (watch->done.load()) co_return;
    auto stream = weak.lock();
    if (!stream) co_return;
    auto delivery = co_await stream->delivery();
    // A closed connection fails the send by itself.
    if (!delivery || watch->done.load()) co_return;
    // Bytes the socket took and bytes the peer acknowledged both count: on a
    // slow uplink the socket takes a whole write at once and then nothing
    // for a long while, but the peer acknowledges it piece by piece.
    std::uint64_t progress = delivery->written + delivery->acknowledged();
    if (progress != seen) {
      seen = progress;
      moved = Clock::now();
    } else if (Clock::now() - moved >= CHANNEL_SEND_TIME_LIMIT) {
      watch->timed_out.store(true);
      stream->drop();
      co_return;
    }
  }
}

// Runs `send` on `stream` while it makes progress: when for the whole send
// limit the socket has taken no byte and the peer has acknowledged none, the
// connection is dropped and the send fails with `late`. A slow uplink that
// still moves is never cut off, however long the chunk or a single frame of
// it takes. A watchdog rather than a cancellation: a write is never cut off
// half-way and then continued; the connection goes as a whole.
boost::asio::awaitable<Status<platform::ws::Error>> within_send_limit(
    std::shared_ptr<platform::ws::Connection> stream, boost::asio::awaitable<Status<platform::ws::Error>> send,
    std::string late) {
  auto watch = std::make_shared<SendWatch>(asio::make_strand(co_await asio::this_coro::executor));
  asio::co_spawn(watch->timer.get_executor(), watch_progress(stream, watch), asio::detached);
  auto sent = co_await std::move(send);
  watch->done.store(true);
  asio::dispatch(watch->timer.get_executor(), [watch] { watch->timer.cancel(); });
  if (watch->timed_out.load()) co_return Err{platform::ws::Error{platform::Error::Kind::TimedOut, std::move(late)}};
  co_return sent;
}

boost::asio::awaitable<Status<platform::ws::Error>> send_ping_with_limit(std::shared_ptr<platform::ws::Connection> stream) {
  auto send = stream->send_ping();
  co_return co_await within_send_limit(stream, std::move(send), "the ping did not go out in time");
}

}  // namespace

boost::asio::awaitable<Status<platform::ws::Error>> send_texts_with_limit(std::shared_ptr<platform::ws::Connection> stream,
                                                                         std::vector<std::string> texts) {
  auto send = stream->send_texts(std::move(texts));
  std::string late = fmt::format("the send wrote nothing for {} s", CHANNEL_SEND_TIME_LIMIT.count());
  co_return co_await within_send_limit(stream, std::move(send), std::move(late));
}

// ---- the manager ----

void GrantedPrograms::record(const std::vector<ChannelGrant>& grants) {
  std::set<std::string> programs;
  for (const auto& grant : grants) programs.insert(grant.channel_type.program_id);
  std::lock_guard guard(mutex_);
  programs_ = std::move(programs);
}

bool GrantedPrograms::wants_logs(const std::string& program_id) const {
  std::lock_guard guard(mutex_);
  return !programs_ || programs_->contains(program_id);
}

std::chrono::seconds start_up_retry_pause(unsigned failed_attempts, std::chrono::seconds longest) {
  std::chrono::seconds pause = START_UP_RETRY_FIRST;
  for (unsigned i = 1; i < failed_attempts && pause < longest; ++i) pause *= 2;
  return std::min(pause, longest);
}

bool ChannelledPrograms::first_channel(const std::string& program_id) {
  std::lock_guard guard(mutex_);
  return ++added_[program_id] == 1;
}

std::uint64_t ChannelledPrograms::channels_added(const std::string& program_id) const {
  std::lock_guard guard(mutex_);
  auto it = added_.find(program_id);
  return it == added_.end() ? 0 : it->second;
}

ChannelManager ChannelManager::new_(std::shared_ptr<ChannelApiProvider> api) {
  return ChannelManager(std::move(api), std::make_shared<platform::AsyncMutex<SocketMap>>(),
                        std::make_shared<GrantedPrograms>(), std::make_shared<ChannelledPrograms>());
}

boost::asio::awaitable<Status<ChannelProviderErr>> ChannelManager::start_up(
    RefreshProgramLogsHandle refresh_program_logs) {
  auto grants = co_await api_->get_channel_grants();
  if (!grants) {
    co_return Err{ChannelProviderErr{ChannelProviderErr::Cause::NoGrants,
                                     "Failed to retrieve channel grants during initialisation. The API returned no data."}};
  }
  granted_->record(*grants);
  for (const auto& grant : *grants) {
    auto added = co_await add_managed_channel(grant, refresh_program_logs);
    if (!added) co_return added;
  }
  co_return Unit{};
}

void ChannelManager::start_tasks(RefreshProgramLogsHandle refresh_program_logs) {
  handle_keep_alives();
  handle_channels(std::move(refresh_program_logs));
  handle_message_processing();
}

boost::asio::awaitable<Status<ChannelProviderErr>> ChannelManager::initialize(
    RefreshProgramLogsHandle refresh_program_logs) {
  auto started = co_await start_up(refresh_program_logs);
  if (started) {
    start_tasks(std::move(refresh_program_logs));
    co_return started;
  }
  // A device that came up while the cloud was unreachable must still get its
  // channels once the cloud answers; without them every program's log waits.
  platform::spawn_task("channel start-up retry",
                       retry_start_up(ChannelManager(*this), std::move(refresh_program_logs)));
  co_return started;
}

// Later attempts keep the sockets that earlier ones opened and add the rest,
// as a refresh does.
boost::asio::awaitable<void> ChannelManager::retry_start_up(ChannelManager self,
                                                            RefreshProgramLogsHandle refresh_program_logs) {
  for (unsigned failed = 1;; ++failed) {
    auto pause = start_up_retry_pause(failed);
    co_await platform::sleep_for_ms(std::chrono::duration_cast<std::chrono::milliseconds>(pause).count());
    // Nobody holds the manager any more: no one would use its channels.
    if (self.sockets_.use_count() == 1) co_return;
    try {
      auto updated = co_await self.update_managed_channels(refresh_program_logs);
      if (updated) {
        ZLOG_INFO(TARGET, "Channel manager initialized successfully.");
        self.start_tasks(std::move(refresh_program_logs));
        co_return;
      }
      ZLOG_DEBUG(TARGET, "Channel manager start-up failed again, next try in {} s: {}",
                 start_up_retry_pause(failed + 1).count(), updated.error().display());
    } catch (const std::exception& e) {
      ZLOG_ERROR(TARGET, "Channel manager start-up attempt failed: {}", e.what());
    }
  }
}

boost::asio::awaitable<Status<ChannelProviderErr>> ChannelManager::add_managed_channel(
    const ChannelGrant& grant, RefreshProgramLogsHandle refresh_program_logs) {
  if (grant.channel_type.type != PROGRAM_LOG_CHANNEL_TYPE) {
    co_return Err{ChannelProviderErr{ChannelProviderErr::Cause::UnknownWebSocketTypeReturned, grant.channel_type.type}};
  }
  // The program id names a positions file and a channel key: a grant with
  // an id that cannot be one is left out, without holding up the others.
  if (!platform::is_valid_program_id(grant.channel_type.program_id)) {
    ZLOG_WARN(TARGET, "Skipping channel {}: its program id {} is not a valid program id.", quoted(grant.channel_name),
              quoted(grant.channel_type.program_id));
    co_return Unit{};
  }
  // Connected without the map: a connect may wait for its limit, and every
  // program's sends and the keep-alive need the map meanwhile.
  auto connected = co_await get_web_socket(grant.url);
  if (!connected) {
    co_return Err{ChannelProviderErr{ChannelProviderErr::Cause::WebSocketConnErr, connected.error().text}};
  }
  {
    auto map = co_await sockets_->lock();
    auto socket = std::make_shared<sockets::LockedSocket>(grant.channel_type.program_id,
                                                          Socket{std::move(*connected)});
    map->insert_or_assign(grant.channel_name, std::move(socket));
  }
  // A program's first channel needs its tail (re)started. A channel that
  // comes back after its connection died restarts only its own program's
  // tail, which sees the count move and reads again from the stored
  // position: restarting every program's tail would resend every program's
  // last minutes.
  if (channelled_->first_channel(grant.channel_type.program_id)) co_await request_log_refresh(refresh_program_logs);
  co_return Unit{};
}

boost::asio::awaitable<Status<ChannelProviderErr>> ChannelManager::update_managed_channels(
    RefreshProgramLogsHandle refresh_program_logs) {
  auto grants = co_await api_->get_channel_grants();
  if (!grants) co_return Err{ChannelProviderErr{ChannelProviderErr::Cause::NoGrants, "No channel grants found."}};
  granted_->record(*grants);
  for (const auto& grant : *grants) {
    bool known = co_await has_channel(grant.channel_name);
    if (known) continue;
    ZLOG_INFO(TARGET, "New channel with name {} discovered. Adding to managed list.", grant.channel_name);
    auto added = co_await add_managed_channel(grant, refresh_program_logs);
    if (!added) co_return added;
  }
  co_return Unit{};
}

boost::asio::awaitable<bool> ChannelManager::has_channel(const std::string& key) const {
  auto map = co_await sockets_->lock();
  co_return map->contains(key);
}

void ChannelManager::handle_channels(RefreshProgramLogsHandle refresh_program_logs) {
  auto copy = std::make_shared<platform::AsyncMutex<ChannelManager>>(ChannelManager(*this));
  platform::spawn_task("channel refresh", refresh_task(std::move(copy), std::move(refresh_program_logs)));
}

void ChannelManager::handle_keep_alives() { platform::spawn_task("channel keep-alive", keep_alive_task(sockets_)); }

void ChannelManager::handle_message_processing() {
  platform::spawn_task("channel reader", read_task(sockets_));
}

boost::asio::awaitable<Status<ChannelProviderErr>> ChannelManager::send_program_batch_logs(
    std::string program_id, std::vector<std::string> messages) {
  std::vector<std::string> keys;
  {
    auto map = co_await sockets_->lock();
    keys.reserve(map->size());
    for (const auto& [key, socket] : *map) keys.push_back(key);
  }
  bool found = false;
  std::optional<std::string> failure;
  for (const auto& key : keys) {
    SharedSocket shared;
    {
      auto map = co_await sockets_->lock();
      auto it = map->find(key);
      if (it == map->end()) continue;
      shared = it->second;
    }
    // Another program's socket is never locked here: its send may take long.
    if (shared->program_id != program_id) continue;
    auto socket = co_await shared->lock();
    found = true;
    for (std::size_t start = 0, end = 0; start < messages.size(); start = end) {
      std::size_t bytes = 0;
      for (end = start; end < messages.size() && end - start < CHUNK_SIZE && bytes < CHUNK_BYTES; ++end) {
        bytes += messages[end].size();
      }
      std::vector<std::string> chunk(messages.begin() + static_cast<std::ptrdiff_t>(start),
                                     messages.begin() + static_cast<std::ptrdiff_t>(end));
      auto sent = co_await send_texts_with_limit(socket->stream, std::move(chunk));
      co_await platform::sleep_for_ms(CHUNK_PAUSE_MS);
      if (!sent) {
        failure = sent.error().text;
        break;
      }
    }
    ZLOG_DEBUG(TARGET, "Sent {} logs for batching.", messages.size());
  }
  if (found && !failure) co_return Unit{};
  if (!found) co_return Err{ChannelProviderErr{ChannelProviderErr::Cause::NoChannelFound, program_id}};
  co_return Err{ChannelProviderErr{ChannelProviderErr::Cause::CannotSendMsgErr, *failure}};
}

boost::asio::awaitable<Status<ChannelProviderErr>> ChannelManager::send_program_log(std::string program_id,
                                                                                    std::string log,
                                                                                    std::string timestamp) {
  bool found = false;
  std::optional<std::string> failure;
  // The map stays locked only while the program's sockets are picked out:
  // held across a send on a slow channel, it would hold every other
  // program's sends as long.
  std::vector<SharedSocket> mine;
  {
    auto map = co_await sockets_->lock();
    for (const auto& [key, shared] : *map) {
      if (shared->program_id == program_id) mine.push_back(shared);
    }
  }
  for (const auto& shared : mine) {
    auto socket = co_await shared->lock();
    found = true;
    auto payload = program_logs::create_payload(log, timestamp);
    if (!payload) {
      failure = "the log time is not an RFC 3339 date-time";
    } else {
      std::vector<std::string> frame{std::move(*payload)};
      auto sent = co_await send_texts_with_limit(socket->stream, std::move(frame));
      if (!sent) failure = sent.error().text;
    }
    ZLOG_DEBUG(TARGET, "sent PROGRAM_LOG: {} with the timestamp: {}", log, timestamp);
  }
  if (found && !failure) co_return Unit{};
  co_await program_logs::update_log_position(program_id, timestamp);
  if (!found) co_return Err{ChannelProviderErr{ChannelProviderErr::Cause::NoChannelFound, program_id}};
  co_return Err{ChannelProviderErr{ChannelProviderErr::Cause::CannotSendMsgErr, *failure}};
}

// ---- keep-alive and read tasks ----

boost::asio::awaitable<bool> channel_answering(const SharedSocketMap& sockets, const std::string& key) {
  SharedSocket shared;
  {
    auto map = co_await sockets->lock();
    auto it = map->find(key);
    if (it == map->end()) co_return false;
    shared = it->second;
  }
  // Not waited for: the keep-alive keeps a socket locked through its pause
  // after an unanswered ping. A busy socket counts as not answering, which
  // only leaves a hold for the next record.
  auto socket = shared->try_lock();
  co_return socket && socket->pings_in_flight < HOLDING_PINGS_IN_FLIGHT;
}

std::string pings_table(const std::vector<std::pair<std::string, std::optional<std::uint16_t>>>& rows) {
  const std::string h1 = "Channel", h2 = "Pings in flight";
  std::size_t w1 = h1.size(), w2 = h2.size();
  std::vector<std::pair<std::string, std::string>> cells;
  for (const auto& [name, count] : rows) {
    cells.emplace_back(platform::encoding::escape_controls(name), count ? std::to_string(*count) : std::string("sending"));
    w1 = std::max(w1, cells.back().first.size());
    w2 = std::max(w2, cells.back().second.size());
  }
  auto rule = [&](char c) { return "+" + std::string(w1 + 2, c) + "+" + std::string(w2 + 2, c) + "+\n"; };
  auto row = [&](const std::string& a, const std::string& b) {
    return "| " + a + std::string(w1 - a.size(), ' ') + " | " + b + std::string(w2 - b.size(), ' ') + " |\n";
  };
  std::string out = rule('-') + row(h1, h2) + rule('=');
  for (const auto& [a, b] : cells) out += row(a, b);
  out += rule('-');
  out.pop_back();
  return out;
}

namespace {

// Takes in every frame the channel's connection has queued: any frame shows
// that the cloud end is there, a text frame lifts the hold on the program's
// position. The frames' content is not used. True when one was taken.
boost::asio::awaitable<bool> take_frames(const std::string& name, const std::string& program_id, Socket& socket) {
  using Kind = platform::ws::Frame::Kind;
  bool took = false;
  bool text = false;
  // The connection's reader has already queued whatever arrived, so looking
  // without waiting loses nothing.
  while (auto frame = socket.stream->try_next_frame()) {
    if (frame->kind == Kind::End) break;
    took = true;
    platform::KeepAlive::heard(socket.pings_in_flight);
    if (frame->kind == Kind::Text) {
      text = true;
    } else if (frame->kind != Kind::Pong) {
      ZLOG_DEBUG(TARGET, "Unsupported message type received on channel {}.", name);
    }
  }
  if (text) co_await set_refresh_tailing(program_id, false);
  co_return took;
}

// Looks how far the connection's bytes have got, and notes when the peer
// was last seen to acknowledge more.
boost::asio::awaitable<std::optional<platform::ws::Delivery>> look(Socket& socket) {
  auto delivery = co_await socket.stream->delivery();
  if (delivery && delivery->acknowledged() > socket.acknowledged) {
    socket.acknowledged = delivery->acknowledged();
    socket.moved_at = std::chrono::steady_clock::now();
  }
  co_return delivery;
}

// True while the channel's last ping still waits behind bytes that keep
// moving: the peer has not acknowledged the ping yet, but has acknowledged
// more within the send limit. On a slow uplink a ping can wait behind the
// frames before it for longer than the keep-alive's passes take to give a
// channel up; the channel is alive all the while, and no further ping is
// sent behind it. Bytes that stop moving stop this within the send limit.
boost::asio::awaitable<bool> ping_on_its_way(Socket& socket) {
  auto delivery = co_await look(socket);
  if (!delivery) co_return false;
  co_return delivery->acknowledged() < socket.ping_written_at &&
      std::chrono::steady_clock::now() - socket.moved_at < CHANNEL_SEND_TIME_LIMIT;
}

boost::asio::awaitable<void> note_ping(Socket& socket) {
  auto delivery = co_await look(socket);
  if (delivery) socket.ping_written_at = delivery->written;
}

}  // namespace

// A socket in the middle of a send is left alone by both tasks: the send's
// own limit cuts its connection when its bytes stop moving, and waiting for
// it with the map locked would hold every other program's sends for as long
// as a slow channel takes.
boost::asio::awaitable<void> keep_alive_task(SharedSocketMap sockets) {
  for (;;) {
    try {
      ZLOG_DEBUG(TARGET, "Pinging program channels.");
      co_await platform::sleep_for_ms(CHANNEL_KEEP_ALIVE.period().count());
      auto map = co_await sockets->lock();
      auto entries = entries_of(*map);
      if (logging::enabled(logging::Level::Debug, TARGET)) {
        std::vector<std::pair<std::string, std::optional<std::uint16_t>>> rows;
        for (const auto& [name, shared] : entries) {
          std::optional<std::uint16_t> count;
          if (auto socket = shared->try_lock()) count = socket->pings_in_flight;
          rows.emplace_back(name, count);
        }
        ZLOG_DEBUG(TARGET, "\n{}", logging::own(pings_table(rows)));
      }
      for (const auto& [name, shared] : entries) {
        auto socket = shared->try_lock();
        if (!socket) continue;
        // What arrived while a send held the socket counts first.
        co_await take_frames(name, shared->program_id, *socket);
        if (CHANNEL_KEEP_ALIVE.gives_up_before_ping(socket->pings_in_flight)) {
          ZLOG_DEBUG(TARGET, "Channel '{}' failed to respond after {} pings. Removing it.", name,
                     socket->pings_in_flight);
          socket.unlock();
          map->erase(name);
          continue;
        }
        if (socket->pings_in_flight > 0 && co_await ping_on_its_way(*socket)) continue;
        auto sent = co_await send_ping_with_limit(socket->stream);
        if (!sent) {
          // Frames written just before may not have reached the cloud: hold
          // the position until a new socket has delivered again.
          co_await set_refresh_tailing(shared->program_id, true);
          socket.unlock();
          map->erase(name);
          continue;
        }
        co_await note_ping(*socket);
        // Counted now; the socket stays locked until the pause below is over,
        // so nothing sees the count before then.
        if (CHANNEL_KEEP_ALIVE.ping_sent(socket->pings_in_flight) == platform::KeepAlive::Sent::First) continue;
        co_await set_refresh_tailing(shared->program_id, true);
        ZLOG_DEBUG(TARGET, "Instructed to re-position the logs for program_id {}", shared->program_id);
        co_await platform::sleep_for_ms(UNANSWERED_PING_PAUSE_MS);
      }
    } catch (const std::exception& e) {
      ZLOG_ERROR(TARGET, "Channel keep-alive pass failed: {}", e.what());
    }
  }
}

boost::asio::awaitable<void> read_task(SharedSocketMap sockets) {
  std::shared_ptr<platform::Signal> arrivals = frame_arrivals();
  bool took = false;
  for (;;) {
    try {
      // After a pass that took a frame the next follows shortly, as more may
      // wait; otherwise the next frame's arrival starts it. A wake-up given
      // during a pass is kept for the wait after it, so none is missed; a
      // socket skipped because a send held it is looked at again within the
      // fallback.
      if (took) {
        co_await platform::sleep_for_ms(READ_PASS_PAUSE_MS);
      } else {
        co_await arrivals->wait_for(READ_PASS_FALLBACK);
      }
      took = false;
      auto map = co_await sockets->lock();
      for (const auto& [name, shared] : entries_of(*map)) {
        auto socket = shared->try_lock();
        if (!socket) continue;
        if (co_await take_frames(name, shared->program_id, *socket)) took = true;
      }
    } catch (const std::exception& e) {
      ZLOG_ERROR(TARGET, "Channel read pass failed: {}", e.what());
    }
  }
}

}  // namespace korvane::channel_manager::manager
