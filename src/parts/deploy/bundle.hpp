#pragma once
// Program bundles: a user-defined program's code comes as a zip archive at a
// URL of the manifest. It is downloaded to a temporary file and unpacked into
// a staging directory beside the program's directory; the deployment swaps it
// in only once the image pull has succeeded too, so a failed deployment never
// touches the code of the program that is still running.
#include "platform/result.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace korvane::parts::deploy::bundle {

using platform::Result;
using platform::Status;
using platform::Unit;

// A bundle unpacked into its staging directory. Removing the handle removes
// the staging directory (and, after a swap, the program's previous code).
class StagedBundle {
 public:
  StagedBundle(std::string program_dir, std::string staging_dir);
  StagedBundle(StagedBundle&& other) noexcept;
  StagedBundle& operator=(StagedBundle&&) = delete;
  ~StagedBundle();

  const std::string& program_dir() const { return program_dir_; }
  const std::string& staging_dir() const { return staging_dir_; }

  // Puts the staged code in the program's place. The previous code stays
  // whole until this handle is dropped, so a container that still runs from
  // it keeps working until it is removed. On failure nothing has moved.
  Status<> swap_in();
  // Undoes swap_in: the previous code (or nothing, if there was none) is
  // back in the program's place and the staged code at the staging place.
  Status<> swap_back();

  // Leaves whatever is at the staging place there (the next deployment of
  // the program clears it).
  void keep() { staging_dir_.clear(); }

 private:
  std::string program_dir_, staging_dir_;
  bool had_previous_ = false;
};

// Drops a staged bundle on the blocking pool: removing a large tree must not
// hold up a worker thread.
boost::asio::awaitable<void> discard(std::shared_ptr<StagedBundle> staged);

class ZipManager {
 public:
  // The programs base directory with a trailing "/", absolute (the engine
  // needs absolute bind sources).
  static std::string get_program_base_path();
  // Appends "/" unless the text is empty or ends in "/" or "\".
  static std::string ensure_trailing_slash(std::string text);
  // Removes whatever is at `path` and creates an empty directory there.
  static Status<> recreate_directory(const std::string& path);

  // Downloads the bundle and unpacks it into the program's staging
  // directory. Every cause of a failure is logged before it is returned.
  static boost::asio::awaitable<Result<std::shared_ptr<StagedBundle>, Unit>> download_and_extract_zip(
      const std::string& bundle_url, const std::string& program_id);
};

// ---- building blocks, exposed for their tests ----

// A name used only if it has no NUL, no root, and never climbs above its
// start. Only "/" separates components; "\" and ":" are ordinary characters.
bool is_safe_entry_name(std::string_view name);

// One entry of a zip's central directory.
struct ZipDirectoryEntry {
  std::uint64_t index = 0;         // position in the central directory
  std::uint64_t local_offset = 0;  // of its local header
  std::string name;                // UTF-8 (from UTF-8 or code page 437)
  bool has_nul = false;            // the stored name holds a NUL byte
};

// The most entries a bundle may have: the directory is held in memory while
// the archive is unpacked.
inline constexpr std::uint64_t MAX_ENTRIES = 100000;

// Reads the central directory of the zip archive open at `fd`. Fails with Io
// when the file cannot be read, and with Invalid when the directory cannot be
// found, holds more than MAX_ENTRIES entries, or its records do not exactly
// fill the size and match the count that the end record gives. Entries come
// in the order of their data.
Result<std::vector<ZipDirectoryEntry>> read_zip_directory(int fd);

// Code page 437 to UTF-8.
std::string cp437_to_utf8(std::string_view bytes);

// Unpacks the zip archive open at `fd` into the empty directory `staging_dir`;
// records name `program_dir`, where the files will end up. Progress is
// logged here; a failure's text is the error record for the caller to log.
// Blocking.
Status<> extract_zip(int fd, const std::string& staging_dir, const std::string& program_dir,
                     const std::string& program_id);

}  // namespace korvane::parts::deploy::bundle
