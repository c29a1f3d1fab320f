#pragma once
// The agent's one wake-up signal: the queue's arrivals and room, the log
// tails' wake-ups and the stop watch's receivers all use it.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <memory>

namespace korvane::platform {

// A wake-up call between threads. A wake-up given while nobody waits is kept
// (one, not counted) for the next waiter, so none is ever missed; a waiter
// may therefore wake without cause and must look again. A wake-up wakes
// every waiter of the moment.
class Signal {
 public:
  explicit Signal(const boost::asio::any_io_executor& ex);
  ~Signal();
  Signal(const Signal&) = delete;
  Signal& operator=(const Signal&) = delete;

  // Never blocks; any thread.
  void notify();
  // A cancelled wait returns as a wake-up does.
  boost::asio::awaitable<void> wait();
  // Returns at the wake-up or at the deadline, whichever comes first; true
  // for the wake-up.
  boost::asio::awaitable<bool> wait_until(std::chrono::steady_clock::time_point deadline);
  boost::asio::awaitable<bool> wait_for(std::chrono::steady_clock::duration timeout);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace korvane::platform
