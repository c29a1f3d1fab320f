#pragma once
// What the tests against the real engine and a private registry on loopback
// share: the engine's socket, the shell helpers, a free loopback port, the
// registry itself (tests/images/registry.sh: user "user", password "pass", the
// test image as zembrik/busybox:1.0 and :latest), and serving a scripted
// engine's connections one at a time (its socket: Listener::unix_socket).
#include "fake_server.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>

namespace korvane::test {

inline constexpr const char* ENGINE_SOCKET = "/var/run/docker.sock";

inline bool engine_present() { return ::access(ENGINE_SOCKET, F_OK) == 0; }

inline std::filesystem::path images_dir() {
  return std::filesystem::path(__FILE__).parent_path().parent_path().parent_path() / "images";
}

// The shell's exit status of `command`.
inline int shell(const std::string& command) {
  int status = std::system(command.c_str());
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

inline std::string shell_quoted(const std::string& s) { return "'" + s + "'"; }

inline bool image_present(const std::string& reference) {
  return shell("docker image inspect " + shell_quoted(reference) + " >/dev/null 2>&1") == 0;
}

inline void untag(const std::string& reference) {
  shell("docker rmi " + shell_quoted(reference) + " >/dev/null 2>&1");
}

// A port nobody listens on now; the registry binds it right afterwards.
inline int free_loopback_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return 0;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  int port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
    port = ntohs(addr.sin_port);
  }
  ::close(fd);
  return port;
}

// The private registry on loopback. The engine itself connects to it, so the
// tests that use it run in the host's network namespace.
struct LoopbackRegistry {
  std::string dir;
  int port = 0;
  bool ready = false;

  // `open` lets anonymous pulls through; otherwise the registry asks for
  // "user"/"pass".
  void start(bool open = false) {
    char dir_template[] = "/tmp/zembrik-registry-XXXXXX";
    if (::mkdtemp(dir_template) == nullptr) return;
    dir = dir_template;
    port = free_loopback_port();
    ready = port != 0 && shell(fmt::format("bash {} start {} {}{}", shell_quoted(script()), shell_quoted(dir), port,
                                           open ? " open" : "")) == 0;
  }
  void stop() {
    if (dir.empty()) return;
    shell(fmt::format("bash {} stop {}", shell_quoted(script()), shell_quoted(dir)));
    dir.clear();
  }
  // "127.0.0.1:PORT", without a trailing "/".
  std::string host() const { return fmt::format("127.0.0.1:{}", port); }
  // The test image under `suffix` (":1.0", ":latest", "" or "@sha256:...").
  std::string image(const std::string& suffix) const { return host() + "/zembrik/busybox" + suffix; }

 private:
  static std::string script() { return (images_dir() / "registry.sh").string(); }
};

// Serves each connection on `listener` in turn with `serve(fd)` until the
// listener is shut down.
template <typename Serve>
void serve_each(int listener, Serve serve) {
  for (;;) {
    int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) return;
    serve(fd);
    ::close(fd);
  }
}

// Reads from `fd` into `in` up to the end of a request head; false when the
// peer hangs up first.
inline bool read_head(int fd, std::string& in) {
  char buf[4096];
  while (in.find("\r\n\r\n") == std::string::npos) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) return false;
    in.append(buf, static_cast<std::size_t>(n));
  }
  return true;
}

// Reads a whole request: the head and as many body bytes as its
// Content-Length names. False when the peer hangs up first.
inline bool read_request(int fd, std::string& in) {
  if (!read_head(fd, in)) return false;
  std::size_t head_end = in.find("\r\n\r\n");
  std::size_t length = 0;
  if (auto at = in.find("Content-Length: "); at != std::string::npos && at < head_end) {
    length = std::stoul(in.substr(at + 16));
  }
  char buf[4096];
  while (in.size() < head_end + 4 + length) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) return false;
    in.append(buf, static_cast<std::size_t>(n));
  }
  return true;
}

}  // namespace korvane::test
