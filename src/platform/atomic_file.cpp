/*
 * Replaces a file's content in one step by writing a temporary file beside the target and renaming
 * it over the target. Until the rename, the target keeps its old content, and a failed write
 * removes the temporary file.
 */
#include "platform/atomic_file.hpp"

#include "platform/posix_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <random>

namespace korvane::platform {

namespace {

std::error_code last_error() { return {errno, std::generic_category()}; }

// "a/b.txt" gives "a", "/b.txt" gives "/", and "b.txt" gives ".".
std::string dir_of(const std::string& path) {
  auto slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

std::string temp_name(const std::string& path) {
  static thread_local std::mt19937_64 rng{std::random_device{}()};
  static constexpr char ALNUM[] = "abcdefghijklmnopqrstuvwxyz0123456789";
  auto slash = path.rfind('/');
  // Staying in the target's directory matters because rename cannot cross file systems.
  std::string name = dir_of(path) + "/" +
                     atomic_write_temp_prefix(slash == std::string::npos ? path : path.substr(slash + 1));
  for (int i = 0; i < 12; ++i) name += ALNUM[rng() % (sizeof(ALNUM) - 1)];
  return name;
}

}  // namespace

std::string atomic_write_temp_prefix(std::string_view file_name) {
  return "." + std::string(file_name) + ".tmp-";
}

std::error_code atomic_write(const std::string& path, std::string_view data, mode_t mode, Durability durability,
                             AtomicWriteFailure* failure) {
  const bool synced = durability == Durability::Synced;
  std::string tmp;
  int fd = -1;
  auto failed = [&](const char* step, std::error_code ec) {
    if (failure) *failure = AtomicWriteFailure{step, tmp};
    return ec;
  };
  // O_EXCL refuses an existing name, so only a name collision is retried, with a new random
  // suffix.
  for (int attempt = 0; attempt < 8 && fd < 0; ++attempt) {
    tmp = temp_name(path);
    fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode & 07777);
    if (fd < 0 && errno != EEXIST) return failed("create", last_error());
  }
  if (fd < 0) return failed("create", std::make_error_code(std::errc::file_exists));

  // For failures once the temporary file exists. Callers pass last_error() as an argument, so
  // errno is read before close and unlink can change it.
  auto fail = [&](const char* step, std::error_code ec) {
    if (fd >= 0) ::close(fd);
    ::unlink(tmp.c_str());
    return failed(step, ec);
  };
  // The umask may have narrowed the mode; set it exactly before writing.
  if (::fchmod(fd, mode & 07777) != 0) return fail("create", last_error());
  if (int err = write_all(fd, data)) return fail("write", {err, std::generic_category()});
  if (synced && ::fsync(fd) != 0) return fail("fsync", last_error());
  if (::close(fd) != 0) {
    // The descriptor must not be closed twice, as its number may already belong to another open
    // file.
    fd = -1;
    return fail("rename", last_error());
  }
  fd = -1;
  if (::rename(tmp.c_str(), path.c_str()) != 0) return fail("rename", last_error());

  // The rename changes the directory, which the file's own fsync does not cover.
  if (synced) fsync_dir(dir_of(path));
  return {};
}

}  // namespace korvane::platform
