#pragma once
// The unit tests' fake servers, one kit: a listening socket (TCP on 127.0.0.1
// or a Unix socket) and two ways to serve it. ThreadedServer gives each
// connection a thread and a blocking descriptor, for the tests that script a
// peer's bytes (the HTTP and engine clients); LoopbackServer gives each one a
// coroutine on an io_context of its own, for the tests that speak through
// Beast (WebSocket, log channels). Both stop in their destructor, which an
// owner whose members the connections use must reach first: declare the
// server last, or call stop() first. FakeEngine is a scripted Docker Engine
// on a ThreadedServer.
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace korvane::test {

// A listening socket; closing it is the object's, and so is a Unix socket's
// folder.
class Listener {
 public:
  // 127.0.0.1 on a free port. `receive_buffer` above 0 is set before the bind,
  // so that accepted connections read through a small window, in segments
  // of Ethernet size.
  static Listener loopback(int backlog, int receive_buffer = 0);
  // "docker.sock" in a fresh folder under /tmp named after `prefix`.
  static Listener unix_socket(const std::string& prefix);

  Listener(Listener&& other) noexcept;
  Listener& operator=(Listener&&) = delete;
  ~Listener();

  int fd() const { return fd_; }
  unsigned short port() const { return port_; }  // 0 for a Unix socket
  const std::string& path() const { return path_; }
  // Ends an accept() that blocks on it.
  void shut_down();
  // Hands the descriptor to its new owner (an Asio acceptor).
  int release();

 private:
  Listener() = default;
  int fd_ = -1;
  unsigned short port_ = 0;
  std::string dir_, path_;
};

// Serves each connection on a thread of its own with `serve(fd)`, then closes
// the descriptor. An empty `serve` accepts nothing: connections wait in the
// backlog. Stopping wakes every wait_readable() and joins every thread, so a
// `serve` that waits only through wait_readable() ends with the server.
class ThreadedServer {
 public:
  using Serve = std::function<void(int fd)>;

  ThreadedServer(Listener listener, Serve serve);
  ~ThreadedServer() { stop(); }
  ThreadedServer(const ThreadedServer&) = delete;
  ThreadedServer& operator=(const ThreadedServer&) = delete;

  void stop();
  // Waits until `fd` is readable; false once the server stops.
  bool wait_readable(int fd) const;

  unsigned short port() const { return listener_.port(); }
  const std::string& path() const { return listener_.path(); }

 private:
  void accept_loop();

  Listener listener_;
  Serve serve_;
  int stop_[2] = {-1, -1};
  std::thread acceptor_;
  std::mutex mutex_;
  std::vector<std::thread> connections_;
};

class LoopbackServer {
 public:
  using Socket = boost::asio::ip::tcp::socket;
  using Serve = std::function<boost::asio::awaitable<void>(Socket)>;

  // `receive_buffer`: see Listener::loopback.
  explicit LoopbackServer(int receive_buffer = 0);
  ~LoopbackServer() { stop(); }
  LoopbackServer(const LoopbackServer&) = delete;
  LoopbackServer& operator=(const LoopbackServer&) = delete;

  // Each accepted connection runs `serve`.
  void start(Serve serve);
  void stop();
  unsigned short port() const { return port_; }
  boost::asio::io_context& ioc() { return ioc_; }

 private:
  boost::asio::awaitable<void> accept_loop(Serve serve);

  boost::asio::io_context ioc_;
  boost::asio::ip::tcp::acceptor acceptor_;
  unsigned short port_ = 0;
  std::thread thread_;
};

// Reads from `fd` into `in` up to the end of a request head; false when the
// peer hangs up first.
bool read_head(int fd, std::string& in);
// Reads a whole request: the head and as many body bytes as its
// Content-Length names. False when the peer hangs up first.
bool read_request(int fd, std::string& in);

// What a scripted engine writes for one request: the pieces 20 ms apart, so
// that the client sees frames and lines split across reads.
struct Canned {
  std::vector<std::string> pieces;
  bool hold_open = false;  // keep the connection until the client closes it
};

// A scripted Docker Engine on a Unix socket of its own: answers the version
// ping itself and every other request with what the test's handler returns
// for the request's head, and records every head in arrival order.
class FakeEngine {
 public:
  using Handler = std::function<Canned(const std::string& head)>;

  // `ping_version` is the Api-Version the ping reports; empty sends none.
  FakeEngine(std::string ping_version, Handler handler);

  const std::string& path() const { return server_.path(); }
  // Request heads in arrival order, the pings among them.
  std::vector<std::string> requests() const;
  // Request lines ("GET /v1.41/... HTTP/1.1") without the pings.
  std::vector<std::string> request_lines() const;
  int pings() const;

 private:
  void serve(int fd);

  std::string ping_version_;
  Handler handler_;
  mutable std::mutex mutex_;
  std::vector<std::string> requests_;
  // Last: stops (joins the connections) before what they use goes.
  ThreadedServer server_;
};

// An engine's reply with a Content-Length body, and the head of a chunked one
// (both with "Api-Version: 1.41" and `headers`).
std::string engine_reply(int status, const std::vector<std::string>& headers, const std::string& body);
std::string chunked_head(int status, const std::vector<std::string>& headers);
// One chunk of a chunked body.
std::string chunk(const std::string& data);
inline const std::string LAST_CHUNK = "0\r\n\r\n";

}  // namespace korvane::test
