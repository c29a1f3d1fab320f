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
std::error_code atomic_write(const std::string& path, std::string_view data, mode_t mode,
                             Durability durability = Durability::Synced);

}  // namespace korvane::platform
