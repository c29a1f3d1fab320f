#pragma once
// Replacing a file so that a crash at any instant leaves the old or the new
// content, never a torn file.
#include <sys/types.h>

#include <string>
#include <string_view>
#include <system_error>

namespace korvane::platform {

// Writes `data` to a temporary file beside `path` (created exclusively, not
// following links, with `mode` before any byte is written), flushes it to disk,
// renames it over `path` and flushes the directory. On failure the temporary
// file is removed, `path` is untouched and the error is returned.
//
// `Unsynced` skips both flushes: a crash still leaves the old or the new
// content, but the newest update may be lost. Only for files that are hints,
// where a lost update costs a repeat and never data.
enum class Durability { Synced, Unsynced };

// On failure, which step failed ("create", "write", "fsync" or "rename") and
// the temporary file it worked on, for the caller's error text.
struct AtomicWriteFailure {
  std::string step;
  std::string temp_path;
};

std::error_code atomic_write(const std::string& path, std::string_view data, mode_t mode,
                             Durability durability = Durability::Synced, AtomicWriteFailure* failure = nullptr);

// What the temporary files of `file_name` (a name without directory) begin
// with: a crash can leave one behind, and its directory's owner may sweep them.
std::string atomic_write_temp_prefix(std::string_view file_name);

}  // namespace korvane::platform
