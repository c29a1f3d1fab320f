#pragma once
// A scripted HTTP service on loopback for the registry tests: records each
// request (head and body) and answers every one with the same reply.
#include "loopback_registry.hpp"

#include <fmt/format.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace korvane::test {

class ScriptedService {
 public:
  struct Reply {
    int status = 200;
    std::string body;
  };

  explicit ScriptedService(Reply reply)
      : reply_(std::move(reply)), server_(Listener::loopback(8), [this](int fd) { serve(fd); }) {}
  std::string endpoint() const { return fmt::format("http://127.0.0.1:{}/ecr/{{region}}/", server_.port()); }
  std::vector<std::string> requests() {
    std::lock_guard lock(mutex_);
    return requests_;
  }

 private:
  void serve(int fd) {
    std::string in;
    if (!read_request(fd, in)) return;
    {
      std::lock_guard lock(mutex_);
      requests_.push_back(in);
    }
    std::string out = fmt::format("HTTP/1.1 {} X\r\nContent-Type: application/x-amz-json-1.1\r\nContent-Length: {}\r\n"
                                  "Connection: close\r\n\r\n{}",
                                  reply_.status, reply_.body.size(), reply_.body);
    (void)::send(fd, out.data(), out.size(), MSG_NOSIGNAL);
  }

  Reply reply_;
  std::mutex mutex_;
  std::vector<std::string> requests_;
  // Last: stops (joins the connections) before what they use goes.
  ThreadedServer server_;
};


}  // namespace korvane::test
