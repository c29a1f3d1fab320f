#pragma once
// The agent's one queue between a producer and its consumers on different
// threads: bounded by a count and by bytes, with a timed pop that never loses
// an item, and the wake-up signal it is built on.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

namespace korvane::platform {

// A wake-up call between threads. A wake-up given while nobody waits is kept
// (one, not counted) for the next waiter, so none is ever missed; a waiter
// may therefore wake without cause and must look again.
class Signal {
 public:
  explicit Signal(const boost::asio::any_io_executor& ex);
  ~Signal();
  Signal(const Signal&) = delete;
  Signal& operator=(const Signal&) = delete;

  // Never blocks; any thread.
  void notify();
  boost::asio::awaitable<void> wait();
  // Returns at the wake-up or at the deadline, whichever comes first.
  boost::asio::awaitable<void> wait_until(std::chrono::steady_clock::time_point deadline);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

struct QueueLimits {
  std::size_t items;
  std::size_t bytes;
};

// Items wait here, with the byte size their producer gives them. A producer
// that must not run ahead of its consumers waits for space before each push;
// an item that must never wait (a control frame, an end marker) is pushed at
// once or offered against a cap of its own. Once closed, nothing more is
// accepted and the consumers take what is left. Every operation may be called
// from any thread.
template <class T>
class BoundedQueue {
 public:
  BoundedQueue(const boost::asio::any_io_executor& ex, QueueLimits limits)
      : limits_(limits), arrived_(ex), space_(ex) {}

  // Waits until fewer than `items` and less than `bytes` wait. False once
  // closed.
  boost::asio::awaitable<bool> wait_for_space() {
    for (;;) {
      bool closed, room;
      {
        std::lock_guard lock(mutex_);
        closed = closed_;
        room = items_.size() < limits_.items && bytes_ < limits_.bytes;
      }
      if (closed) co_return false;
      if (room) co_return true;
      co_await space_.wait();
    }
  }

  // Adds an item whatever the room (the producer has waited for space, or the
  // item must not wait). False, and the item dropped, once closed.
  bool push(T item, std::size_t bytes) { return add(std::move(item), bytes, nullptr); }

  // Adds an item only while fewer than `cap` items wait.
  bool offer(T item, std::size_t bytes, std::size_t cap) { return add(std::move(item), bytes, &cap); }

  // Only the first call counts. Waiting consumers and producers wake.
  void close() {
    {
      std::lock_guard lock(mutex_);
      if (closed_) return;
      closed_ = true;
    }
    arrived_.notify();
    space_.notify();
  }

  bool closed() const {
    std::lock_guard lock(mutex_);
    return closed_;
  }

  std::optional<T> try_pop() {
    std::optional<T> item;
    {
      std::lock_guard lock(mutex_);
      if (items_.empty()) return std::nullopt;
      item = std::move(items_.front().first);
      bytes_ -= items_.front().second;
      items_.pop_front();
    }
    space_.notify();
    return item;
  }

  // The next item, waiting at most `timeout`; nothing when none came in time,
  // or when the queue is closed and empty. Items stay queued until taken, so
  // a wait that times out costs nothing: the wake-up it missed only makes a
  // later wait return early.
  boost::asio::awaitable<std::optional<T>> pop(std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      if (auto item = try_pop()) co_return item;
      if (closed() || std::chrono::steady_clock::now() >= deadline) co_return std::nullopt;
      co_await arrived_.wait_until(deadline);
    }
  }

  // Takes every waiting item that `pred` accepts, in their order; the others
  // keep theirs.
  template <class Pred>
  std::vector<T> take_if(Pred pred) {
    std::vector<T> taken;
    {
      std::lock_guard lock(mutex_);
      for (auto it = items_.begin(); it != items_.end();) {
        if (pred(std::as_const(it->first))) {
          taken.push_back(std::move(it->first));
          bytes_ -= it->second;
          it = items_.erase(it);
        } else {
          ++it;
        }
      }
    }
    if (!taken.empty()) space_.notify();
    return taken;
  }

  std::size_t bytes() const {
    std::lock_guard lock(mutex_);
    return bytes_;
  }

 private:
  bool add(T item, std::size_t bytes, const std::size_t* cap) {
    {
      std::lock_guard lock(mutex_);
      if (closed_ || (cap && items_.size() >= *cap)) return false;
      items_.emplace_back(std::move(item), bytes);
      bytes_ += bytes;
    }
    arrived_.notify();
    return true;
  }

  const QueueLimits limits_;
  mutable std::mutex mutex_;
  std::deque<std::pair<T, std::size_t>> items_;
  std::size_t bytes_ = 0;
  bool closed_ = false;
  Signal arrived_;  // an item was queued or the queue closed
  Signal space_;    // an item was taken or the queue closed
};

}  // namespace korvane::platform
