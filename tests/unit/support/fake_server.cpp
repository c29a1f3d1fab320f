/*
 * Runs small in-process servers on loopback TCP or Unix sockets so that tests can control what a
 * client receives. A Listener owns the bound descriptor and, for Unix sockets, its temporary
 * folder. It is moved into a ThreadedServer, which gives each connection its own thread, or its
 * descriptor is released to a LoopbackServer, which runs coroutines on one thread. FakeEngine sits
 * on the threaded kind: it reads one request head per connection, records it under a mutex, then
 * sends canned pieces. The string helpers at the end build such pieces.
 */
#include "fake_server.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <chrono>
#include <netinet/in.h>
#include <netinet/tcp.h>

#include <cstdio>
#include <filesystem>
#include <stdexcept>

namespace korvane::test {

Listener Listener::loopback(int backlog, int receive_buffer) {
  Listener out;
  out.fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (out.fd_ < 0) throw std::runtime_error("loopback listener: no socket");
  // These options go on before listen() because accepted sockets inherit them and the window scale
  // is settled during the handshake.
  if (receive_buffer > 0) {
    ::setsockopt(out.fd_, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
    // Ethernet-sized segments, as on a real uplink: loopback's own 64 KiB
    // ones would open the small window only once it had drained whole.
    int segment = 1448;
    ::setsockopt(out.fd_, IPPROTO_TCP, TCP_MAXSEG, &segment, sizeof segment);
  }
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(out.fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(out.fd_, backlog) != 0) {
    throw std::runtime_error("loopback listener: cannot listen");
  }
  // The port was left at 0, so the kernel chose a free one at bind; getsockname reads it back.
  socklen_t len = sizeof addr;
  ::getsockname(out.fd_, reinterpret_cast<sockaddr*>(&addr), &len);
  out.port_ = ntohs(addr.sin_port);
  return out;
}

Listener Listener::unix_socket(const std::string& prefix) {
  Listener out;
  std::string dir_template = "/tmp/" + prefix + "-XXXXXX";
  if (::mkdtemp(dir_template.data()) == nullptr) throw std::runtime_error(prefix + ": no folder");
  // mkdtemp has replaced the X's in place. Storing the folder now lets the destructor remove it
  // even if a later step throws.
  out.dir_ = dir_template;
  out.path_ = out.dir_ + "/docker.sock";
  out.fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", out.path_.c_str());
  if (::bind(out.fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(out.fd_, 16) != 0) {
    throw std::runtime_error(prefix + ": cannot listen");
  }
  return out;
}

// The source must end with fd -1 and an empty folder name, or its destructor would close the
// socket and delete the folder the new owner still uses.
Listener::Listener(Listener&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)),
      port_(other.port_),
      dir_(std::exchange(other.dir_, {})),
      path_(std::move(other.path_)) {}

Listener::~Listener() {
  if (fd_ >= 0) ::close(fd_);
  std::error_code ec;
  if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
}

// Ends listening but keeps the descriptor open, so its number cannot be reused while another
// thread still holds it.
void Listener::shut_down() { ::shutdown(fd_, SHUT_RDWR); }

// Hands ownership to the caller; the destructor then skips the close.
int Listener::release() { return std::exchange(fd_, -1); }

ThreadedServer::ThreadedServer(Listener listener, Serve serve)
    : listener_(std::move(listener)), serve_(std::move(serve)) {
  if (::pipe2(stop_, O_CLOEXEC) != 0) throw std::runtime_error("threaded server: no pipe");
  // With an empty callback no thread starts: clients can still connect into the kernel's backlog,
  // but nothing here accepts them.
  if (serve_) acceptor_ = std::thread([this] { accept_loop(); });
}

// Writes one byte that nobody reads, so the pipe stays readable and wakes every thread in
// wait_readable. The acceptor is joined first, since it alone adds connection threads; after that
// the list is final. A repeated call returns at once because the ends are -1.
void ThreadedServer::stop() {
  if (stop_[1] < 0) return;
  (void)!::write(stop_[1], "x", 1);
  if (acceptor_.joinable()) acceptor_.join();
  std::vector<std::thread> connections;
  {
    std::lock_guard lock(mutex_);
    connections.swap(connections_);
  }
  for (auto& t : connections) t.join();
  ::close(stop_[0]);
  ::close(stop_[1]);
  stop_[0] = stop_[1] = -1;
}

// Blocks until fd has data or has hung up, or until stop() is called. Stop wins when both are
// ready, so true means carry on.
bool ThreadedServer::wait_readable(int fd) const {
  pollfd fds[2] = {{fd, POLLIN, 0}, {stop_[0], POLLIN, 0}};
  while (::poll(fds, 2, -1) < 0 && errno == EINTR) {
  }
  return !(fds[1].revents & POLLIN);
}

void ThreadedServer::accept_loop() {
  while (wait_readable(listener_.fd())) {
    int fd = ::accept4(listener_.fd(), nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    std::lock_guard lock(mutex_);
    // Finished threads stay in the list until stop() joins them. The descriptor is closed here, so
    // the callback must not close it.
    connections_.emplace_back([this, fd] {
      serve_(fd);
      ::close(fd);
    });
  }
}

LoopbackServer::LoopbackServer(int receive_buffer) : acceptor_(ioc_) {
  Listener listener = Listener::loopback(SOMAXCONN, receive_buffer);
  port_ = listener.port();
  // release() stops the local Listener from closing the socket that the acceptor now owns.
  acceptor_.assign(boost::asio::ip::tcp::v4(), listener.release());
}

void LoopbackServer::start(Serve serve) {
  // Spawned before the thread starts, so run() finds work and does not return immediately.
  boost::asio::co_spawn(ioc_, accept_loop(std::move(serve)), boost::asio::detached);
  thread_ = std::thread([this] { ioc_.run(); });
}

void LoopbackServer::stop() {
  ioc_.stop();
  if (thread_.joinable()) thread_.join();
}

boost::asio::awaitable<void> LoopbackServer::accept_loop(Serve serve) {
  for (;;) {
    auto [ec, socket] = co_await acceptor_.async_accept(boost::asio::as_tuple(boost::asio::use_awaitable));
    if (ec) co_return;
    // Connections share the single io thread, so a callback that blocks instead of awaiting stalls
    // the others and the accept loop.
    boost::asio::co_spawn(ioc_, serve(std::move(socket)), boost::asio::detached);
  }
}

// Appends until the blank line arrives. One read may bring bytes past it, which stay in the
// string; false means end of stream or an error came first.
bool read_head(int fd, std::string& in) {
  char buf[4096];
  while (in.find("\r\n\r\n") == std::string::npos) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) return false;
    in.append(buf, static_cast<std::size_t>(n));
  }
  return true;
}

bool read_request(int fd, std::string& in) {
  if (!read_head(fd, in)) return false;
  std::size_t head_end = in.find("\r\n\r\n");
  std::size_t length = 0;
  // The head_end check ignores a match inside the body. The name is matched case-sensitively and
  // is 16 characters long with its colon and space; without it the length stays 0.
  if (auto at = in.find("Content-Length: "); at != std::string::npos && at < head_end) {
    length = std::stoul(in.substr(at + 16));
  }
  char buf[4096];
  // With head_end 60 and a length of 5, reading goes on until 69 bytes are held: 60, the 4-byte
  // blank line, and the body.
  while (in.size() < head_end + 4 + length) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) return false;
    in.append(buf, static_cast<std::size_t>(n));
  }
  return true;
}

FakeEngine::FakeEngine(std::string ping_version, Handler handler)
    : ping_version_(std::move(ping_version)),
      handler_(std::move(handler)),
      server_(Listener::unix_socket("zembrik-fake-engine"), [this](int fd) { serve(fd); }) {}

std::vector<std::string> FakeEngine::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

std::vector<std::string> FakeEngine::request_lines() const {
  std::vector<std::string> out;
  for (const auto& head : requests()) {
    auto line = head.substr(0, head.find("\r\n"));
    // Drops pings of any method, whereas pings() counts GET only.
    if (line.find(" /_ping ") == std::string::npos) out.push_back(line);
  }
  return out;
}

int FakeEngine::pings() const {
  int n = 0;
  for (const auto& head : requests()) n += head.starts_with("GET /_ping ");
  return n;
}

void FakeEngine::serve(int fd) {
  std::string in;
  if (!read_head(fd, in)) return;
  std::string head = in.substr(0, in.find("\r\n\r\n") + 4);
  {
    std::lock_guard lock(mutex_);
    // Recorded before replying, so a client that has its answer can already be found in
    // requests().
    requests_.push_back(head);
  }
  Canned reply;
  if (head.starts_with("GET /_ping ")) {
    std::string headers = ping_version_.empty() ? "" : "Api-Version: " + ping_version_ + "\r\n";
    reply.pieces = {"HTTP/1.1 200 OK\r\n" + headers + "Content-Length: 2\r\n\r\nOK"};
  } else {
    reply = handler_(head);
  }
  for (std::size_t i = 0; i < reply.pieces.size(); ++i) {
    // The pause makes it likely that the client sees the pieces in separate reads.
    if (i > 0) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    const auto& piece = reply.pieces[i];
    // MSG_NOSIGNAL turns a vanished client into an error return instead of a SIGPIPE that would
    // kill the test process.
    if (::send(fd, piece.data(), piece.size(), MSG_NOSIGNAL) < 0) break;
  }
  if (reply.hold_open) {
    // Until the client hangs up (or the test ends).
    char buf[4096];
    // Incoming bytes are discarded; waiting through the stop pipe keeps stop() from hanging on
    // this thread's join.
    while (server_.wait_readable(fd) && ::read(fd, buf, sizeof buf) > 0) {
    }
  }
}

std::string engine_reply(int status, const std::vector<std::string>& headers, const std::string& body) {
  std::string out = fmt::format("HTTP/1.1 {} Whatever\r\nApi-Version: 1.41\r\n", status);
  for (const auto& h : headers) out += h + "\r\n";
  return out + fmt::format("Content-Length: {}\r\n\r\n{}", body.size(), body);
}

// Sends no length; the body follows as chunk() pieces.
std::string chunked_head(int status, const std::vector<std::string>& headers) {
  std::string out = fmt::format("HTTP/1.1 {} Whatever\r\nApi-Version: 1.41\r\n", status);
  for (const auto& h : headers) out += h + "\r\n";
  return out + "Transfer-Encoding: chunked\r\n\r\n";
}

// The size is in hex: 26 bytes give "1a". Empty data gives "0" and a blank line, which ends a
// chunked body.
std::string chunk(const std::string& data) { return fmt::format("{:x}\r\n{}\r\n", data.size(), data); }

}  // namespace korvane::test
