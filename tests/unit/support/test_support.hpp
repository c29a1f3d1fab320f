#pragma once
// Shared helpers for the unit tests: a scratch directory that becomes the
// working directory, and running a coroutine on the agent's runtime.
#include "platform/runtime.hpp"

#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>

namespace korvane::test {

class ScratchDir {
 public:
  ScratchDir() {
    char tmpl[] = "/tmp/zembrik-unit-XXXXXX";
    path_ = ::mkdtemp(tmpl);
    old_ = std::filesystem::current_path();
    std::filesystem::current_path(path_);
  }
  ~ScratchDir() {
    std::error_code ec;
    std::filesystem::current_path(old_, ec);
    std::filesystem::remove_all(path_, ec);
  }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_, old_;
};

// Starts the runtime's worker threads the first time it is called; one pool
// serves every test of the process.
void ensure_workers();

// Runs `task` on the shared runtime and waits.
template <class T>
T run(boost::asio::awaitable<T> task) {
  ensure_workers();
  return boost::asio::co_spawn(platform::runtime(), std::move(task), boost::asio::use_future).get();
}

// One frame of the Docker Engine's multiplexed log stream.
std::string docker_frame(unsigned char stream, const std::string& payload);

std::string read_file(const std::filesystem::path& p);
void write_file(const std::filesystem::path& p, const std::string& text);

}  // namespace korvane::test
