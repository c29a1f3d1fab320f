#pragma once
// A TCP server on 127.0.0.1 with its own io_context and thread, for the
// WebSocket tests: each accepted connection runs `serve`.
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <functional>
#include <thread>

namespace korvane::test {

class LoopbackServer {
 public:
  using Socket = boost::asio::ip::tcp::socket;
  using Serve = std::function<boost::asio::awaitable<void>(Socket)>;

  // `receive_buffer` above 0 sets the listener's receive buffer before the
  // bind, so that accepted connections read through a small window.
  explicit LoopbackServer(int receive_buffer = 0) : acceptor_(ioc_) {
    boost::asio::ip::tcp::endpoint at(boost::asio::ip::make_address("127.0.0.1"), 0);
    acceptor_.open(at.protocol());
    if (receive_buffer > 0) acceptor_.set_option(boost::asio::socket_base::receive_buffer_size(receive_buffer));
    acceptor_.bind(at);
    acceptor_.listen();
  }
  // Stops the owner's connections while what they use still exists: call it
  // first in the owner's destructor.
  ~LoopbackServer() { stop(); }
  LoopbackServer(const LoopbackServer&) = delete;
  LoopbackServer& operator=(const LoopbackServer&) = delete;

  void start(Serve serve) {
    boost::asio::co_spawn(ioc_, accept_loop(std::move(serve)), boost::asio::detached);
    thread_ = std::thread([this] { ioc_.run(); });
  }
  void stop() {
    ioc_.stop();
    if (thread_.joinable()) thread_.join();
  }
  unsigned short port() const { return acceptor_.local_endpoint().port(); }
  boost::asio::io_context& ioc() { return ioc_; }

 private:
  boost::asio::awaitable<void> accept_loop(Serve serve) {
    for (;;) {
      auto [ec, socket] = co_await acceptor_.async_accept(boost::asio::as_tuple(boost::asio::use_awaitable));
      if (ec) co_return;
      boost::asio::co_spawn(ioc_, serve(std::move(socket)), boost::asio::detached);
    }
  }

  boost::asio::io_context ioc_;
  boost::asio::ip::tcp::acceptor acceptor_;
  std::thread thread_;
};

}  // namespace korvane::test
