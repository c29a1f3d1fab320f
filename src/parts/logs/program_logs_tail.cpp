// Program-log forwarding: the logs task and one tail per program.
#include "parts/api/api.hpp"
#include "parts/logs/program_logs.hpp"
#include "parts/config.hpp"
#include "platform/docker_client.hpp"
#include "platform/logging.hpp"
#include "platform/program_id.hpp"
#include "platform/runtime.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <deque>
#include <limits>
#include <mutex>
#include <optional>

namespace korvane::parts::cc::program_logs {

namespace {

namespace asio = boost::asio;
using channel_manager::manager::SharedChannelManager;
using platform::StopReceiver;
using platform::Signal;
using Clock = std::chrono::steady_clock;

constexpr logging::Target TARGET{"korvane::parts::cc::program_logs"};

constexpr const char* TAIL_DOCKER_SOCKET = "/var/run/docker.sock";
constexpr auto BACKTRACK_PAUSE = std::chrono::seconds(6);
constexpr auto QUIET_FLUSH = LogBatcher::QUIET;
// How often a tail looks whether its stopped container runs again; with the
// backtracking pause a new run is followed within 10 s of its start.
constexpr auto RUNNING_POLL = std::chrono::seconds(1);
// The longest pause between tries to start the forwarding.
constexpr auto START_RETRY_LONGEST = std::chrono::seconds(10);
constexpr long SEND_PAUSE_MS = 500;
// Lines read ahead of the batching, by count and by bytes.
constexpr std::size_t INBOX_LINES = 256;
constexpr std::size_t INBOX_BYTES = 1 << 20;
constexpr std::size_t COALESCE_LINES = 100;
// Every read costs a few thread hand-offs and system calls, whatever it
// brings; a line waits at most this long before the tail sees it, well within
// the batching's second.
constexpr auto COALESCE_PAUSE = std::chrono::milliseconds(200);

// The tails and their readers wait for the same beats, so that one timer
// wake-up serves every program due at that beat instead of one each. The
// first beat at or after `t`.
Clock::time_point on_beat(Clock::time_point t) {
  const auto beat = std::chrono::duration_cast<Clock::duration>(COALESCE_PAUSE);
  auto beats = (t.time_since_epoch() + beat - Clock::duration(1)) / beat;
  return Clock::time_point(beats * beat);
}

bool stop_seen(const StopReceiver& stop) { return stop.stop_requested() || stop.closed(); }

// True when the stop came before `duration` had passed.
asio::awaitable<bool> pause_or_stop(const StopReceiver& stop, Clock::duration duration) {
  auto deadline = Clock::now() + duration;
  for (;;) {
    if (stop_seen(stop)) co_return true;
    auto now = Clock::now();
    if (now >= deadline) co_return false;
    co_await stop.signal().wait_for(deadline - now);
  }
}

// The lines of one log request, read ahead by the stream's reader task. The
// tail is woken through its stop receiver's signal, so one wait covers both,
// and only when it has something to do: when `wake_at` lines are waiting, the
// inbox is full, or the stream has ended.
struct Inbox {
  std::mutex mutex;
  std::deque<std::string> lines;
  std::size_t bytes = 0;
  std::size_t wake_at = 1;
  bool ended = false;
  std::optional<std::string> error;
  bool abandoned = false;
  std::shared_ptr<Signal> wake;  // the tail's
  std::shared_ptr<Signal> room;  // the reader's
};

asio::awaitable<void> read_stream(std::shared_ptr<platform::docker::LogStream> stream, std::shared_ptr<Inbox> inbox) {
  for (;;) {
    // What the inbox has room for is all that is taken from the stream: the
    // rest waits there, in the engine's buffers rather than the agent's.
    std::size_t room_lines = 0;
    std::size_t room_bytes = 0;
    for (;;) {
      {
        std::lock_guard guard(inbox->mutex);
        if (inbox->abandoned) co_return;
        if (inbox->lines.size() < INBOX_LINES && inbox->bytes < INBOX_BYTES) {
          room_lines = INBOX_LINES - inbox->lines.size();
          room_bytes = INBOX_BYTES - inbox->bytes;
          break;
        }
      }
      co_await inbox->room->wait();
    }
    std::vector<std::string> arrived = co_await stream->next_lines(room_lines, room_bytes);
    bool wake;
    {
      std::lock_guard guard(inbox->mutex);
      if (arrived.empty()) {
        inbox->ended = true;
        if (auto failure = stream->failure()) inbox->error = failure->display();
      }
      for (auto& line : arrived) {
        inbox->bytes += line.size();
        inbox->lines.push_back(std::move(line));
      }
      bool full = inbox->lines.size() >= INBOX_LINES || inbox->bytes >= INBOX_BYTES;
      wake = inbox->ended || full || inbox->lines.size() >= inbox->wake_at;
    }
    if (wake) inbox->wake->notify();
    if (arrived.empty()) co_return;
    // The engine writes every line on its own. Letting a few gather before
    // the next read costs nothing next to the batching's second, and saves
    // a read and a thread hand-off per line.
    if (arrived.size() < COALESCE_LINES) co_await inbox->room->wait_until(on_beat(Clock::now() + Clock::duration(1)));
  }
}

void abandon(Inbox& inbox, platform::docker::LogStream& stream) {
  {
    std::lock_guard guard(inbox.mutex);
    inbox.abandoned = true;
  }
  inbox.room->notify();
  stream.cancel();
}

struct Tail {
  std::string program_id;
  SharedChannelManager manager;
  const StopReceiver& stop;
  // The channels added for each program, and how many this program had when
  // the current request last looked; whether the request has sent lines.
  std::shared_ptr<const channel_manager::manager::ChannelledPrograms> channels;
  channel_manager::sockets::SharedSocketMap sockets;
  std::uint64_t channels_seen = 0;
  bool sent_in_request = false;
};

// True when the program's channel came back on a new connection after this
// request had sent lines: they may lie in the connection that died. A request
// that has sent nothing yet reads from the stored position anyway and goes on
// with the new connection.
bool channel_came_back(Tail& tail) {
  std::uint64_t added = tail.channels->channels_added(tail.program_id);
  if (added == tail.channels_seen) return false;
  if (tail.sent_in_request) return true;
  tail.channels_seen = added;
  return false;
}

enum class Delivery { Delivered, NotWanted, Held, Failed, ChannelBack };

// Sends a batch on the program's channel. A line's position is recorded only
// once the batch holding it was delivered, or when the latest grants answer
// does not list the program (the cloud wants none of its lines): the caller
// records it. A granted channel that is down, gone or not connected yet holds
// the position: the lines are read again from there once the channel is back.
// So does a channel that came back on a new connection since the request
// began: nothing goes out on it before the lines are read again.
asio::awaitable<Delivery> flush(Tail& tail, LogBatcher::Batch& batch) {
  if (batch.entries.empty()) co_return Delivery::Delivered;
  const std::string key = channel_manager::manager::program_channel_key(tail.program_id);
  auto manager = co_await tail.manager->lock();
  if (channel_came_back(tail)) co_return Delivery::ChannelBack;
  bool has_channel = co_await manager->has_channel(key);
  if (!has_channel) {
    bool wanted = manager->wants_logs(tail.program_id);
    manager.unlock();
    co_return wanted ? Delivery::Held : Delivery::NotWanted;
  }
  // The manager's lock covers the key test only; the send goes through a
  // copy that shares the sockets, so that no program's send, however slow
  // its channel, holds another's.
  channel_manager::manager::ChannelManager channels = *manager;
  manager.unlock();
  std::vector<std::string> frames;
  frames.reserve(batch.entries.size());
  for (auto& entry : batch.entries) frames.push_back(std::move(entry.frame));
  auto sent = co_await channels.send_program_batch_logs(tail.program_id, std::move(frames));
  if (sent) {
    tail.sent_in_request = true;
    if (logging::enabled(logging::Level::Debug, TARGET)) {
      for (const auto& entry : batch.entries) {
        ZLOG_DEBUG(TARGET, "Sent Docker log to cloud for program_id {}: {}", tail.program_id, entry.message);
      }
    }
  } else {
    ZLOG_DEBUG(TARGET, "Failed to send batch logs for program_id: {}, Error: {}", tail.program_id,
               sent.error().debug());
  }
  co_await platform::sleep_for_ms(SEND_PAUSE_MS);
  if (sent) co_return Delivery::Delivered;
  co_return Delivery::Failed;
}

enum class RequestEnd { Stopped, StreamError, SendFailed, ChannelBack, Ended };

// Batches the lines of one request until it fails or the tail is stopped.
// The stop is looked at only between steps, never inside a send or a save.
asio::awaitable<RequestEnd> forward_request(Tail& tail, Inbox& inbox, const std::optional<std::string>& position,
                                            bool raw) {
  LogBatcher batcher(Clock::now());
  // Whether the latest batch went out on the program's channel (not into a
  // connection that has died since). Recorded while the channel answers its
  // pings, its position lifts the keep-alive's hold, so that the resend after
  // a crash stays within the rewind and the recording period however long ago
  // a pong came late.
  bool sent_on_channel = false;
  auto record = [&](std::optional<std::string> position) -> asio::awaitable<void> {
    if (!position) co_return;
    bool lift = false;
    if (sent_on_channel) {
      lift = co_await channel_manager::manager::channel_answering(
          tail.sockets, channel_manager::manager::program_channel_key(tail.program_id));
    }
    co_await record_delivered_position(tail.program_id, std::move(*position), lift);
  };
  // How the request ends when the batch could not be delivered: it starts
  // again from the stored position.
  auto send_batch = [&]() -> asio::awaitable<std::optional<RequestEnd>> {
    LogBatcher::Batch batch = batcher.take();
    Delivery delivery = co_await flush(tail, batch);
    batcher.sent(Clock::now());
    if (delivery == Delivery::ChannelBack) co_return RequestEnd::ChannelBack;
    if (delivery == Delivery::Held || delivery == Delivery::Failed) co_return RequestEnd::SendFailed;
    sent_on_channel = delivery == Delivery::Delivered;
    co_await record(batcher.delivered(std::move(batch.position_time), Clock::now()));
    co_return std::nullopt;
  };
  // Whatever ends the request, what was delivered is recorded.
  auto end_with = [&](RequestEnd end) -> asio::awaitable<RequestEnd> {
    // What was delivered lately went into the connection that died.
    if (end == RequestEnd::ChannelBack) sent_on_channel = false;
    co_await record(batcher.take_unrecorded());
    co_return end;
  };
  for (;;) {
    if (stop_seen(tail.stop)) co_return co_await end_with(RequestEnd::Stopped);
    if (channel_came_back(tail)) co_return co_await end_with(RequestEnd::ChannelBack);
    // Only what the batch has room for leaves the inbox: the lines read
    // ahead wait in one place, under the inbox's bounds.
    std::vector<std::string> arrived;
    bool ended;
    std::optional<std::string> error;
    {
      std::lock_guard guard(inbox.mutex);
      std::size_t take = std::min(inbox.lines.size(), batcher.room());
      arrived.reserve(take);
      for (std::size_t i = 0; i < take; ++i) {
        inbox.bytes -= inbox.lines.front().size();
        arrived.push_back(std::move(inbox.lines.front()));
        inbox.lines.pop_front();
      }
      // The stream's end counts once every line before it has been taken.
      ended = inbox.ended && inbox.lines.empty();
      error = inbox.error;
    }
    if (!arrived.empty()) inbox.room->notify();
    for (auto& line : arrived) {
      // A container with a terminal has console output, not a log.
      if (raw) continue;
      auto entry = prepare_line(line, position);
      if (!entry) continue;
      if (batcher.add(std::move(*entry), Clock::now()) == LogBatcher::Step::Wait) continue;
      std::optional<RequestEnd> failed = co_await send_batch();
      if (failed) co_return co_await end_with(*failed);
      if (stop_seen(tail.stop)) co_return co_await end_with(RequestEnd::Stopped);
    }
    if (ended && error) {
      ZLOG_DEBUG(TARGET, "Error fetching logs: {}", *error);
      co_return co_await end_with(RequestEnd::StreamError);
    }
    if (ended) {
      // The container stopped. Its last lines go now: the next run's lines
      // come with a new request.
      if (!batcher.empty()) {
        std::optional<RequestEnd> failed = co_await send_batch();
        if (failed) co_return co_await end_with(*failed);
      }
      co_return co_await end_with(RequestEnd::Ended);
    }
    if (batcher.tick(Clock::now()) == LogBatcher::Step::Send) {
      std::optional<RequestEnd> failed = co_await send_batch();
      if (failed) co_return co_await end_with(*failed);
      continue;
    }
    // Sleep until the batch is due, or full, or (when empty) a line comes;
    // an idle tail wakes once a second.
    std::size_t wake_at = batcher.empty() ? 1 : batcher.room();
    Clock::time_point wake = on_beat(batcher.due_at().value_or(Clock::now() + QUIET_FLUSH));
    bool ready;
    {
      std::lock_guard guard(inbox.mutex);
      inbox.wake_at = wake_at;
      ready = inbox.lines.size() >= wake_at;
    }
    if (!ready) co_await tail.stop.signal().wait_until(wake);
  }
}

enum class ContainerState { Running, NotRunning, Gone, Unknown };

asio::awaitable<ContainerState> container_state(platform::docker::Client& client, const std::string& program_id) {
  auto inspected = co_await client.inspect_container(program_id);
  if (!inspected) {
    const auto& e = inspected.error();
    bool gone = e.cause == platform::docker::EngineError::Cause::ServerError && e.status_code == 404;
    co_return gone ? ContainerState::Gone : ContainerState::Unknown;
  }
  if (!inspected->is_object()) co_return ContainerState::Unknown;
  auto state = inspected->find("State");
  if (state == inspected->end() || !state->is_object()) co_return ContainerState::Unknown;
  auto running = state->find("Running");
  bool is_running = running != state->end() && running->is_boolean() && running->get<bool>();
  co_return is_running ? ContainerState::Running : ContainerState::NotRunning;
}

// Waits until the container runs: the engine restarts it by its restart
// policy, at boot, or on `docker restart`, none of which tells the agent.
// False when the tail was stopped or the container was removed.
asio::awaitable<bool> wait_until_running(Tail& tail, platform::docker::Client& client) {
  for (;;) {
    ContainerState state = co_await container_state(client, tail.program_id);
    if (state == ContainerState::Running) co_return true;
    if (state == ContainerState::Gone) co_return false;
    if (co_await pause_or_stop(tail.stop, RUNNING_POLL)) co_return false;
  }
}

// One log request after another, each from the stored position, while the
// container runs.
asio::awaitable<void> process_logs(Tail& tail, platform::docker::Client& client) {
  for (;;) {
    if (!co_await wait_until_running(tail, client)) co_return;
    auto loaded = co_await load_log_positions(tail.program_id);
    std::optional<std::string> position;
    if (loaded) position = loaded->get_timestamp(tail.program_id);
    std::string since = "0";
    if (position) {
      ZLOG_DEBUG(TARGET, "Backtracking logs for program_id: {} with the position timestamp: {}", tail.program_id,
                 since_for_position(*position) + 60);
      if (co_await pause_or_stop(tail.stop, BACKTRACK_PAUSE)) co_return;
      since = std::to_string(since_for_position(*position));
    }
    tail.channels_seen = tail.channels->channels_added(tail.program_id);
    tail.sent_in_request = false;
    auto opened = co_await client.follow_logs(tail.program_id, since);
    if (stop_seen(tail.stop)) co_return;
    RequestEnd end = RequestEnd::StreamError;
    if (!opened) {
      ZLOG_DEBUG(TARGET, "Error fetching logs: {}", opened.error().display());
    } else {
      std::shared_ptr<platform::docker::LogStream> stream = std::move(*opened);
      auto inbox = std::make_shared<Inbox>();
      inbox->wake = tail.stop.shared_signal();
      inbox->room = std::make_shared<Signal>(co_await asio::this_coro::executor);
      platform::spawn_task("program log reader", read_stream(stream, inbox));
      end = co_await forward_request(tail, *inbox, position, stream->raw());
      abandon(*inbox, *stream);
    }
    if (end == RequestEnd::Stopped) co_return;
    if (end == RequestEnd::ChannelBack) {
      ZLOG_DEBUG(TARGET, "The log channel of program_id {} is connected again; resending from the stored position.",
                 tail.program_id);
    }
    if (end == RequestEnd::Ended) {
      // A stream that ends while the container still runs must not turn
      // into a loop of requests.
      if (!position && co_await pause_or_stop(tail.stop, RUNNING_POLL)) co_return;
      continue;
    }
    // The next request begins with the backtracking pause when a position
    // exists; without one it waits here instead.
    if (!position && co_await pause_or_stop(tail.stop, BACKTRACK_PAUSE)) co_return;
  }
}

}  // namespace

asio::awaitable<void> tail_logs(std::string program_id, SharedChannelManager manager, StopReceiver stop) {
  auto client = platform::docker::Client::at_socket(TAIL_DOCKER_SOCKET);
  if (!client) {
    ZLOG_ERROR(TARGET, "Failed to connect to Docker: {}", client.error().display());
    co_return;
  }
  std::shared_ptr<const channel_manager::manager::ChannelledPrograms> channels;
  channel_manager::sockets::SharedSocketMap sockets;
  {
    auto locked = co_await manager->lock();
    channels = locked->channelled_programs();
    sockets = locked->socket_map();
  }
  Tail tail{program_id, std::move(manager), stop, std::move(channels), std::move(sockets)};
  co_await process_logs(tail, *client);
  if (stop.stop_requested()) ZLOG_DEBUG(TARGET, "Cancellation signal received for program logs.");
}

namespace {

// Starts a tail for every device program that has a container. False, with
// the reason logged, when the engine or the cloud did not answer.
asio::awaitable<bool> start_tails(const SharedChannelManager& manager, const StopReceiver& stop) {
  // The engine client itself: the deployment's Docker manager sits above log
  // forwarding, which it tells where a started program's log begins.
  auto docker = platform::docker::Client::from_local_defaults();
  if (!docker) {
    ZLOG_ERROR(TARGET, "Could not create a Docker client for program logs: {}", docker.error().display());
    co_return false;
  }
  auto containers = co_await docker->containers_by_name();
  if (!containers) {
    ZLOG_ERROR(TARGET, "Could not list the containers for program logs: {}", containers.error().display());
    co_return false;
  }
  api::AgentApi api(config::AgentConfig::new_());
  auto programs = co_await api.get_device_programs();
  if (!programs) {
    ZLOG_ERROR(TARGET, "Could not get remote state, so didn't start program logging.");
    co_return false;
  }
  for (const auto& program : *programs) {
    if (!containers->contains(program.id)) continue;
    // The id names a positions file and a channel key.
    if (!platform::is_valid_program_id(program.id)) continue;
    platform::spawn_task("program log tail", tail_logs(program.id, manager, stop.clone()));
  }
  co_return true;
}

}  // namespace

asio::awaitable<void> start_program_logs(SharedChannelManager manager, StopReceiver stop) {
  ZLOG_INFO(TARGET, "Starting fetching and sending program logs for any active program channels.");
  // At boot the engine or the cloud may not answer yet, and nothing else
  // would start the forwarding again until a command or a change of mode:
  // it is tried again, with the channel start-up's growing pauses, until it
  // runs or is stopped. The pauses stop growing at 10 s: a try costs one
  // listing of the engine and one request to the cloud, and the forwarding
  // should start within seconds of both answering, however long they were
  // down (an engine may take minutes to come up at boot).
  for (unsigned failed = 1;; ++failed) {
    bool started = co_await start_tails(manager, stop);
    if (started) break;
    auto pause = channel_manager::manager::start_up_retry_pause(failed, START_RETRY_LONGEST);
    ZLOG_DEBUG(TARGET, "Program logging did not start, next try in {} s.", pause.count());
    if (co_await pause_or_stop(stop, pause)) break;
  }
  for (;;) {
    if (stop.stop_requested()) {
      ZLOG_DEBUG(TARGET, "Shutdown signal received for program logs, exiting.");
      break;
    }
    if (stop.closed()) break;
    co_await stop.changed();
  }
  ZLOG_INFO(TARGET, "Stopped fetching and sending program logs.");
}

}  // namespace korvane::parts::cc::program_logs
