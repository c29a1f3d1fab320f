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
std::error_code atomic_write(const std::string& path, std::string_view data, mode_t mode);

}  // namespace korvane::platform
