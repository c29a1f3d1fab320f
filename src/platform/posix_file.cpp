/*
 * Wraps POSIX descriptor calls in an owning handle and retry loops, so callers get a whole
 * transfer or a failure, not a partial count.
 */
#include "platform/posix_file.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace korvane::platform {

void UniqueFd::reset(int fd) {
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

int UniqueFd::close() {
  int rc = fd_ >= 0 ? ::close(fd_) : 0;
  // Forgotten even when close() fails, so the destructor cannot later close a number already
  // reused for another file.
  fd_ = -1;
  return rc;
}

int write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    // A write that takes nothing would repeat forever.
    if (n == 0) return EIO;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return 0;
}

bool read_at(int fd, std::uint64_t offset, std::size_t n, std::string& out) {
  out.resize(n);
  std::size_t done = 0;
  while (done < n) {
    // After 3 of 10 bytes, the next call asks for 7 at offset + 3; pread leaves the descriptor's
    // own position alone.
    ssize_t r = ::pread(fd, out.data() + done, n - done, static_cast<off_t>(offset + done));
    if (r < 0 && errno == EINTR) continue;
    // Zero means end of file; `out` still has size n then, so its length does not show how much
    // was read.
    if (r <= 0) return false;
    done += static_cast<std::size_t>(r);
  }
  return true;
}

void fsync_dir(const std::string& dir) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd >= 0) {
    ::fsync(fd);
    ::close(fd);
  }
}

}  // namespace korvane::platform
