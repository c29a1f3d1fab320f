#pragma once
// The few file-descriptor steps that the stores writing files themselves (the
// asset store, the bundle unpacker, atomic_write) share, and the byte-order
// readers of the binary formats they parse. Blocking: call from the blocking
// pool.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

namespace korvane::platform {

// A file descriptor closed when it goes out of scope.
class UniqueFd {
 public:
  explicit UniqueFd(int fd = -1) noexcept : fd_(fd) {}
  UniqueFd(UniqueFd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  UniqueFd& operator=(UniqueFd&& o) noexcept {
    reset(std::exchange(o.fd_, -1));
    return *this;
  }
  ~UniqueFd() { reset(); }

  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  // The descriptor, no longer closed by this handle.
  int release() { return std::exchange(fd_, -1); }
  // Closes the held descriptor (if any) and holds `fd`.
  void reset(int fd = -1);
  // Closes now and returns close()'s result (0, or -1 with errno set): on some
  // file systems a write error shows only here.
  int close();

 private:
  int fd_;
};

// Writes all of `data`, resuming after interruptions and short writes. 0, or
// the errno of the write that failed.
int write_all(int fd, std::string_view data);

// Reads exactly `n` bytes at `offset` into `out`; false on an error or when
// the file ends first (errno is then not meaningful).
bool read_at(int fd, std::uint64_t offset, std::size_t n, std::string& out);

// Makes the creations, renames and unlinks done in `dir` durable. Best
// effort: a directory that cannot be opened is left as it is.
void fsync_dir(const std::string& dir);

// Byte-order readers of `bytes` at `at`. The caller has checked that the
// bytes are there.
inline std::uint16_t le16(std::string_view bytes, std::size_t at = 0) {
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data()) + at;
  return static_cast<std::uint16_t>(p[0] | (p[1] << 8));
}
inline std::uint32_t le24(std::string_view bytes, std::size_t at = 0) {
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data()) + at;
  return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
         (static_cast<std::uint32_t>(p[2]) << 16);
}
inline std::uint32_t le32(std::string_view bytes, std::size_t at = 0) {
  return le24(bytes, at) | (static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[at + 3])) << 24);
}
inline std::uint64_t le64(std::string_view bytes, std::size_t at = 0) {
  return static_cast<std::uint64_t>(le32(bytes, at)) | (static_cast<std::uint64_t>(le32(bytes, at + 4)) << 32);
}
inline std::uint16_t be16(std::string_view bytes, std::size_t at = 0) {
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data()) + at;
  return static_cast<std::uint16_t>((p[0] << 8) | p[1]);
}
inline std::uint32_t be32(std::string_view bytes, std::size_t at = 0) {
  return (static_cast<std::uint32_t>(be16(bytes, at)) << 16) | be16(bytes, at + 2);
}

}  // namespace korvane::platform
