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

// Unpacks the zip archive open at `fd` into the empty directory `staging_dir`;
// records name `program_dir`, where the files will end up. Entries are
// written in the directory's order (of two for one file the later wins), an
// entry whose name does not end in "/" as a plain file holding its data,
// whatever type its mode gives. Progress is logged here; a failure's text is
// the error record for the caller to log. Blocking.
Status<> extract_zip(int fd, const std::string& staging_dir, const std::string& program_dir,
                     const std::string& program_id);

}  // namespace korvane::parts::deploy::bundle
