#pragma once
// The self-update command: writes the update script that is built into the
// agent and starts it as a transient service unit, so that the update runs
// outside the agent and outlives the agent's restart.
#include "platform/process.hpp"
#include "platform/result.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <string>
#include <string_view>

namespace korvane::parts::cc::program_control {

// Handles "request:self-update". Every outcome is logged here; the update
// itself reports through the system logger.
boost::asio::awaitable<void> handle_self_update_message();

// Logs a failed external command: the context, how it ended and both
// outputs (lossy UTF-8, trimmed).
void log_command_failure(std::string_view context, const platform::ProcessOutput& output);

// A text as one single-quoted shell word.
std::string shell_quote(std::string_view text);

// The update script with the update origin, the installed agent's path and
// the lock file filled in, each as one quoted shell word.
std::string update_script_text(std::string_view update_origin, std::string_view agent_path,
                               std::string_view lock_file);

// Writes `text` to `path` as a new file that only its owner may read and
// write. Whatever was at `path` is removed first (the entry itself, never what
// a link there points to); a file that appears there in between is an error.
platform::Status<> write_new_private_file(const std::string& path, std::string_view text);

// Makes `dir` (its parent must exist) as a directory that only the agent may
// write to, or accepts it when it already is one; a link or anything else
// standing there is an error.
platform::Status<> make_private_dir(const std::string& dir);

// "zembrik-auto-update-<pid>-<milliseconds since the epoch>".
std::string self_update_unit_name(long pid, std::int64_t unix_ms);

}  // namespace korvane::parts::cc::program_control
