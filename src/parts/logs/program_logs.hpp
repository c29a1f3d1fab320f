#pragma once
// Per-program log positions (how far a container's log has been forwarded to
// the cloud) and the body of one program-log frame.
#include "parts/logs/manager.hpp"
#include "parts/logs/log_batch.hpp"
#include "platform/result.hpp"
#include "platform/watch.hpp"

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace korvane::parts::cc::program_logs {

// "<state root>/programs/log_positions": one "<program id>.json" per program.
std::string log_positions_dir();

struct LogPositionData {
  // Signed decimal microseconds since 1970-01-01T00:00:00Z.
  std::string timestamp;
};

class LogPositions {
 public:
  std::map<std::string, LogPositionData> last_position;
  // While true the forwarding must not move the position.
  bool refresh_tailing = false;

  // Empty map, refresh_tailing false.
  static LogPositions new_();

  // Reads the program's file. A missing file is created with the default
  // record, which is returned. Any other failure (invalid id, unreadable or
  // malformed file) is an error and leaves the file alone. Blocking, and it
  // may write: callers hold the program's lock (load_log_positions and
  // modify_log_positions do).
  static platform::Result<LogPositions> load(const std::string& program_id);

  // Replaces the program's file atomically (mode 0640), creating its
  // directory (mode 0750) when missing. The file is a resume hint, so it is
  // not flushed to disk: a lost update only makes the forwarding resend.
  platform::Status<> save(const std::string& program_id) const;

  void set_position(const std::string& program_id, std::string ts);
  std::optional<std::string> get_timestamp(const std::string& program_id) const;

  // Compact: {"last_position":{"<id>":{"timestamp":"<n>"}},"refresh_tailing":false}
  std::string to_json() const;

  // Both top-level keys and every entry's "timestamp" are required and may
  // not appear twice in one object; other keys are skipped. A program id
  // named twice inside "last_position" keeps its later entry.
  static platform::Result<LogPositions> from_json(std::string_view text);
};

// The one way to change a program's file: the program's in-process lock is
// held from the load to the save, so concurrent writers never lose each
// other's changes. An unreadable file is replaced by the default record
// before `change` sees it. Returns the save's (or the id check's) failure.
boost::asio::awaitable<platform::Status<>> modify_log_positions(
    const std::string& program_id, std::function<void(LogPositions&)> change);

// LogPositions::load under the program's lock, off the runtime's workers.
boost::asio::awaitable<platform::Result<LogPositions>> load_log_positions(
    const std::string& program_id);

// Records the time of the last line of a delivered batch the way
// update_log_position does. While the file holds refresh_tailing true the
// position stays, unless `lift_hold`: the batch went out on a channel that
// answers, so what the hold kept back has been sent again or has arrived.
// One read and at most one write of the file.
boost::asio::awaitable<void> record_delivered_position(std::string program_id, std::string time_text,
                                                       bool lift_hold = false);

// Records a forwarded line's RFC 3339 time, minus 60 seconds, as the
// program's position and clears refresh_tailing. Failures are only logged.
boost::asio::awaitable<void> update_log_position(std::string program_id, std::string time_text);

// The text frame {"payload":"<base64 of {"body":...,"createdAt":<ns or null>}>"}
// (compact, the body's ill-formed UTF-8 as U+FFFD), or nullopt when
// `time_text` is not RFC 3339.
std::optional<std::string> create_payload(std::string_view message, std::string_view time_text);

// True when the line's time lies strictly after the stored position. Any
// unparsable input gives false.
bool is_log_after_last_timestamp(std::string_view line_time, std::string_view position);

// Sends one log line ("<RFC 3339 time> <message>") to the program's log
// channel; the channel manager's lock is held for the key test, not for the
// send. Without a channel of the
// program's key, or for a line without a space, nothing is sent and that is a
// success. A delivered line is followed by a pause of 500 ms.
boost::asio::awaitable<platform::Status<channel_manager::manager::ChannelProviderErr>> send_log(
    channel_manager::manager::SharedChannelManager manager, std::string program_id, std::string line);

// ---- forwarding ----

// Splits one engine log frame ("<RFC 3339 time> <message>") at its first
// space and builds its frame; the message keeps everything after the space. Nothing for a line without a space, a time
// that does not parse, or a line not later than `position`.
std::optional<LogEntry> prepare_line(std::string_view line, const std::optional<std::string>& position);

// The engine's "since" (whole seconds) for a request that starts from the
// stored position: the position's seconds minus 60, within 32 bits; a
// position that does not parse counts as 0.
std::int64_t since_for_position(std::string_view position);

// The logs task: one tail per device program that has a container, until a
// stop is requested or the channel closes.
boost::asio::awaitable<void> start_program_logs(channel_manager::manager::SharedChannelManager manager,
                                                platform::StopReceiver stop);

// Follows one program's container log and forwards it in batches, through
// every run of the container. Returns when the container is removed, when no
// engine client can be made, or when `stop` asks for it; a write or a
// positions save in progress always finishes first.
boost::asio::awaitable<void> tail_logs(std::string program_id, channel_manager::manager::SharedChannelManager manager,
                                       platform::StopReceiver stop);

}  // namespace korvane::parts::cc::program_logs
