#include "fake_server.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <stdexcept>

namespace korvane::test {

Listener Listener::loopback(int backlog, int receive_buffer) {
  Listener out;
  out.fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (out.fd_ < 0) throw std::runtime_error("loopback listener: no socket");
  if (receive_buffer > 0) ::setsockopt(out.fd_, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(out.fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(out.fd_, backlog) != 0) {
    throw std::runtime_error("loopback listener: cannot listen");
  }
  socklen_t len = sizeof addr;
  ::getsockname(out.fd_, reinterpret_cast<sockaddr*>(&addr), &len);
  out.port_ = ntohs(addr.sin_port);
  return out;
}

Listener Listener::unix_socket(const std::string& prefix) {
  Listener out;
  std::string dir_template = "/tmp/" + prefix + "-XXXXXX";
  if (::mkdtemp(dir_template.data()) == nullptr) throw std::runtime_error(prefix + ": no folder");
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

void Listener::shut_down() { ::shutdown(fd_, SHUT_RDWR); }

int Listener::release() { return std::exchange(fd_, -1); }

ThreadedServer::ThreadedServer(Listener listener, Serve serve)
    : listener_(std::move(listener)), serve_(std::move(serve)) {
  if (::pipe2(stop_, O_CLOEXEC) != 0) throw std::runtime_error("threaded server: no pipe");
  if (serve_) acceptor_ = std::thread([this] { accept_loop(); });
}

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
    connections_.emplace_back([this, fd] {
      serve_(fd);
      ::close(fd);
    });
  }
}

LoopbackServer::LoopbackServer(int receive_buffer) : acceptor_(ioc_) {
  Listener listener = Listener::loopback(SOMAXCONN, receive_buffer);
  port_ = listener.port();
  acceptor_.assign(boost::asio::ip::tcp::v4(), listener.release());
}

void LoopbackServer::start(Serve serve) {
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
    boost::asio::co_spawn(ioc_, serve(std::move(socket)), boost::asio::detached);
  }
}

}  // namespace korvane::test
