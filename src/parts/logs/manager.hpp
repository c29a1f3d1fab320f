#pragma once
// The program-log channels: one WebSocket per channel the cloud grants, kept
// current, kept alive, and used to send a program's log frames.
#include "parts/logs/api_response.hpp"
#include "parts/logs/sockets.hpp"
#include "parts/cc_global.hpp"
#include "platform/result.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace korvane::platform::ws {
class Connection;
using Error = platform::Error;
}  // namespace korvane::platform::ws

namespace korvane::channel_manager::manager {

using api_response::ChannelGrant;
using parts::cc::cc_global::RefreshProgramLogsHandle;
using platform::Result;
using platform::Status;

// An Error whose text is its display().
struct ChannelProviderErr : platform::Error {
  enum class Cause {
    WebSocketConnErr,
    UnknownWebSocketTypeReturned,
    CannotSendMsgErr,
    NoChannelFound,
    NoGrants,
    TimeoutErr,
    NoAcknowledgmentErr,
    SocketErr,
  };
  ChannelProviderErr(Cause cause, std::string message);

  Cause cause;
  std::string message;

  // e.g. "No channel grants: No channel grants found."
  std::string display() const;
  // e.g. NoGrants("No channel grants found.")
  std::string debug() const;
};

// The source of channel grants; usable from several tasks at once.
class ChannelApiProvider {
 public:
  virtual ~ChannelApiProvider() = default;
  // The grants in the cloud's order, or why they could not be had (already
  // logged). An empty list is a valid answer.
  virtual boost::asio::awaitable<Result<std::vector<ChannelGrant>>> get_channel_grants() = 0;
};

inline constexpr std::string_view PROGRAM_LOG_CHANNEL_TYPE = "program-log-channel";

// "program-log-channel-" followed by the program id.
std::string program_channel_key(std::string_view program_id);

// Limits on opening a channel (TCP, TLS, upgrade) and on a send's lack of
// progress; one unanswering channel must not hold the socket map, and with it
// every other channel, for longer.
inline constexpr std::chrono::seconds CHANNEL_CONNECT_TIME_LIMIT{10};
inline constexpr std::chrono::seconds CHANNEL_SEND_TIME_LIMIT{10};

// Opens a channel's connection within CHANNEL_CONNECT_TIME_LIMIT.
boost::asio::awaitable<Result<std::shared_ptr<platform::ws::Connection>, platform::ws::Error>> get_web_socket(
    const std::string& url);

// Sends text frames back to back, flushed as a whole; a send during which no
// byte moves for CHANNEL_SEND_TIME_LIMIT (none taken by the socket, none
// acknowledged by the peer) drops the connection and fails.
boost::asio::awaitable<Status<platform::ws::Error>> send_texts_with_limit(
    std::shared_ptr<platform::ws::Connection> stream, std::vector<std::string> texts);

// The programs that the latest successful grants answer lists. Until one
// has come, every program counts as listed: a position may move past lines
// that were not delivered only when the cloud has said it wants none.
class GrantedPrograms {
 public:
  void record(const std::vector<ChannelGrant>& grants);
  bool wants_logs(const std::string& program_id) const;

 private:
  mutable std::mutex mutex_;
  std::optional<std::set<std::string>> programs_;
};

// The channels added for each program since the start. A program's first
// channel is the one that needs its tail started. A later one replaces a
// connection that died: what was written into that one may never have
// arrived, so the program's own tail reads again from its stored position
// once it sees the count move.
class ChannelledPrograms {
 public:
  // Counts a channel added for the program; true the first time.
  bool first_channel(const std::string& program_id);
  std::uint64_t channels_added(const std::string& program_id) const;

 private:
  mutable std::mutex mutex_;
  std::map<std::string, std::uint64_t> added_;
};

// Pauses between start-up attempts after a failed one: 5 s, doubling up to
// `longest` (60 s unless given).
std::chrono::seconds start_up_retry_pause(unsigned failed_attempts,
                                          std::chrono::seconds longest = std::chrono::seconds{60});

class ChannelManager {
 public:
  static ChannelManager new_(std::shared_ptr<ChannelApiProvider> api);

  // Fetches the grants, opens a socket for each and, when all of that
  // worked, starts the keep-alive, refresh and read tasks. A failed start-up
  // is returned and then tried again in the background, with a growing
  // pause, until it succeeds and the tasks run.
  boost::asio::awaitable<Status<ChannelProviderErr>> initialize(RefreshProgramLogsHandle refresh_program_logs);
  boost::asio::awaitable<Status<ChannelProviderErr>> add_managed_channel(const ChannelGrant& grant,
                                                                         RefreshProgramLogsHandle refresh_program_logs);
  // Adds every granted channel whose name is not in the map yet.
  boost::asio::awaitable<Status<ChannelProviderErr>> update_managed_channels(
      RefreshProgramLogsHandle refresh_program_logs);

  // Each starts its task and returns at once.
  void handle_channels(RefreshProgramLogsHandle refresh_program_logs);
  void handle_keep_alives();
  void handle_message_processing();

  // Sends the frames, in chunks of at most 100 (and of bounded bytes), on
  // every socket of the program. Positions are the tail's alone: whatever
  // the outcome, this records none.
  boost::asio::awaitable<Status<ChannelProviderErr>> send_program_batch_logs(std::string program_id,
                                                                             std::vector<std::string> messages);
  // One log line, built into a frame from `log` and its RFC 3339 `timestamp`.
  boost::asio::awaitable<Status<ChannelProviderErr>> send_program_log(std::string program_id, std::string log,
                                                                      std::string timestamp);

  // The callers' key test: whether the map holds `key`.
  boost::asio::awaitable<bool> has_channel(const std::string& key) const;

  // Shared with the refresh task's copy; safe to read without the manager's
  // lock.
  std::shared_ptr<const ChannelledPrograms> channelled_programs() const { return channelled_; }

  // False only when the latest successful grants answer does not list the
  // program: then lines without a channel may be passed over.
  bool wants_logs(const std::string& program_id) const { return granted_->wants_logs(program_id); }

  const sockets::SharedSocketMap& socket_map() const { return sockets_; }

 private:
  ChannelManager(std::shared_ptr<ChannelApiProvider> api, sockets::SharedSocketMap sockets,
                 std::shared_ptr<GrantedPrograms> granted, std::shared_ptr<ChannelledPrograms> channelled)
      : api_(std::move(api)),
        sockets_(std::move(sockets)),
        granted_(std::move(granted)),
        channelled_(std::move(channelled)) {}

  // One start-up attempt: the grants and a socket for each.
  boost::asio::awaitable<Status<ChannelProviderErr>> start_up(RefreshProgramLogsHandle refresh_program_logs);
  void start_tasks(RefreshProgramLogsHandle refresh_program_logs);
  static boost::asio::awaitable<void> retry_start_up(ChannelManager self,
                                                     RefreshProgramLogsHandle refresh_program_logs);

  std::shared_ptr<ChannelApiProvider> api_;
  sockets::SharedSocketMap sockets_;
  std::shared_ptr<GrantedPrograms> granted_;
  std::shared_ptr<ChannelledPrograms> channelled_;
};

using SharedChannelManager = platform::SharedMutex<ChannelManager>;

// Whether the channel under `key` is there and has at most one ping
// unanswered: the keep-alive holds no position on its account, so what it
// delivered may move the program's position again. False while another task
// has the socket locked.
boost::asio::awaitable<bool> channel_answering(const sockets::SharedSocketMap& sockets, const std::string& key);

// The keep-alive and read tasks' bodies, on a socket map. Never return.
boost::asio::awaitable<void> keep_alive_task(sockets::SharedSocketMap sockets);
boost::asio::awaitable<void> read_task(sockets::SharedSocketMap sockets);

// The keep-alive's debug table of channels and their unanswered pings; a
// channel without a count is in the middle of a send.
std::string pings_table(const std::vector<std::pair<std::string, std::optional<std::uint16_t>>>& rows);

}  // namespace korvane::channel_manager::manager
