#pragma once
// Per-program log positions (how far a container's log has been forwarded to
// the cloud) and the body of one program-log frame.
#include "platform/result.hpp"

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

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
  // malformed file) is an error and leaves the file alone.
  static platform::Result<LogPositions, std::string> load(const std::string& program_id);

  // Replaces the program's file atomically (mode 0640), creating its
  // directory (mode 0750) when missing.
  platform::Status<std::string> save(const std::string& program_id) const;

  void set_position(const std::string& program_id, std::string ts);
  std::optional<std::string> get_timestamp(const std::string& program_id) const;

  // Compact: {"last_position":{"<id>":{"timestamp":"<n>"}},"refresh_tailing":false}
  std::string to_json() const;

  // Both top-level keys and every entry's "timestamp" are required and may
  // not appear twice in one object; other keys are skipped. A program id
  // named twice inside "last_position" keeps its later entry.
  static platform::Result<LogPositions, std::string> from_json(std::string_view text);
};

// The one way to change a program's file: the program's in-process lock is
// held from the load to the save, so concurrent writers never lose each
// other's changes. An unreadable file is replaced by the default record
// before `change` sees it. Returns the save's (or the id check's) failure.
boost::asio::awaitable<platform::Status<std::string>> modify_log_positions(
    const std::string& program_id, std::function<void(LogPositions&)> change);

// Records a forwarded line's RFC 3339 time, minus 60 seconds, as the
// program's position and clears refresh_tailing. Failures are only logged.
boost::asio::awaitable<void> update_log_position(std::string program_id, std::string time_text);

// {"payload":"<base64 of {"body":...,"createdAt":<ns or null>}>"}, or nullopt
// when `time_text` is not RFC 3339.
std::optional<nlohmann::json> create_payload(std::string message, std::string time_text);

// True when the line's time lies strictly after the stored position. Any
// unparsable input gives false.
bool is_log_after_last_timestamp(std::string_view line_time, std::string_view position);

}  // namespace korvane::parts::cc::program_logs
