#pragma once
// What the tests against the real engine and a private registry on loopback
// share: the engine's socket and test image, the shell helpers, the fixture of
// the tests that make containers, a free loopback port, and the registry
// itself (tests/images/registry.sh: user "user", password "pass", the test
// image as zembrik/busybox:1.0 and :latest). The scripted engine is the
// fake-server kit's FakeEngine.
#include "fake_server.hpp"
#include "platform/docker_client.hpp"
#include "test_support.hpp"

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
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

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

inline constexpr const char* TEST_IMAGE = "zembrik-test/busybox:latest";

// The tests that make containers on the real engine: skipped without one, the
// test image built once a suite, and every container named through
// unique_name() removed after each test. Names are
// "zembrik-<suite>-<pid>-<what>".
class EngineContainers : public ::testing::Test {
 protected:
  explicit EngineContainers(std::string suite) : suite_(std::move(suite)) {}

  static void SetUpTestSuite() {
    if (!engine_present()) return;
    image_ready_ = shell("bash " + shell_quoted((images_dir() / "build-test-image.sh").string())) == 0;
  }

  void SetUp() override {
    if (!engine_present()) GTEST_SKIP() << "no Docker Engine at " << ENGINE_SOCKET;
    ASSERT_TRUE(image_ready_) << "tests/images/build-test-image.sh failed";
    auto c = platform::docker::Client::at_socket(ENGINE_SOCKET);
    ASSERT_TRUE(c.ok());
    client_.emplace(std::move(*c));
  }

  void TearDown() override {
    for (const auto& name : created_) {
      auto removed = run(client_->remove_container(name, true, true, false));
      if (!removed.ok() && removed.error().status_code != 404) ADD_FAILURE() << removed.error().display();
    }
  }

  std::string unique_name(const std::string& what) {
    auto name = fmt::format("zembrik-{}-{}-{}", suite_, ::getpid(), what);
    created_.push_back(name);
    return name;
  }

  static inline bool image_ready_ = false;
  std::optional<platform::docker::Client> client_;

 private:
  std::string suite_;
  std::vector<std::string> created_;
};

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

}  // namespace korvane::test
