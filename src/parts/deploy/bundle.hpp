#pragma once
// Program bundles: a user-defined program's code comes as a zip archive at a
// URL of the manifest. It is downloaded to a temporary file and unpacked into
// a staging directory beside the program's directory; the deployment swaps it
// in only once the image pull has succeeded and the old container is gone, so
// neither a failed deployment nor a power cut at any moment leaves a container
// with code other than its own.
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

// A bundle unpacked into its staging directory, beside the program's
// directory. Dropping the handle removes whatever is at the staging place.
class StagedBundle {
 public:
  StagedBundle(std::string program_dir, std::string staging_dir);
  StagedBundle(StagedBundle&& other) noexcept;
  StagedBundle& operator=(StagedBundle&&) = delete;
  ~StagedBundle();

  const std::string& program_dir() const { return program_dir_; }
  const std::string& staging_dir() const { return staging_dir_; }

  // Brings the staged files' data and names to the disk, so that the swap
  // never publishes code that a power cut could still take away. Blocking.
  Status<> flush();
  // Puts the staged code in the program's place, durably, and the previous
  // code (if any) at the staging place, from where it goes with this handle.
  // Only once no container mounts the program's directory: the engine binds
  // the directory afresh whenever it starts a container again, and a reboot
  // starts the old one. On failure nothing has moved. Blocking.
  Status<> swap_in();

 private:
  std::string program_dir_, staging_dir_;
};

// The blocking steps of a staged bundle, run on the blocking pool: removing a
// large tree or flushing it to the disk must not hold up a worker thread.
boost::asio::awaitable<Status<>> flush(std::shared_ptr<StagedBundle> staged);
boost::asio::awaitable<Status<>> swap_in(std::shared_ptr<StagedBundle> staged);
boost::asio::awaitable<void> discard(std::shared_ptr<StagedBundle> staged);

// What a deployment that the process did not outlive leaves in the programs
// base directory `base_dir`: download files and staging directories (new
// code, or the previous code on its way out). Removes them, however deep,
// with few descriptors; returns how many went. The staged code is never
// anything a container mounts. Blocking.
std::size_t sweep_stale_staging(const std::string& base_dir);
// The same for the agent's programs base directory, on the blocking pool; run
// at start-up before a deployment can begin.
boost::asio::awaitable<void> sweep_stale_staging();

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
