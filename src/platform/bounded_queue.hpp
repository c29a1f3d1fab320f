#pragma once
// The agent's one queue between producers and a consumer on different
// threads: bounded by a count and by bytes, with a timed pop that never loses
// an item, built on the wake-up signal. The WebSocket client's frame
// queue and the tunnel's producer queue are both this queue.
//
// One admission rule: an item that waits its turn (`send`) goes in while fewer
// than `items` wait and its bytes keep the total within `bytes`; an item larger
// than the whole budget goes in alone, once the queue is empty, so it cannot
// wait for ever. Waiting senders are served first come, first served: nothing
// is dropped and a small item never overtakes a large one. The queue therefore
// never holds more than the budget, or one item when that item alone is larger.
#include "platform/signal.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <variant>
#include <vector>

namespace korvane::platform {

struct QueueLimits {
  std::size_t items;
  std::size_t bytes;
};

// Items wait here, with the byte size their producer gives them. A producer
// that must not run ahead of its consumer sends (and waits its turn for room);
// an item that must never wait (a control frame, an end marker) is pushed at
// once or offered against a cap of its own. Once closed, nothing more is
// accepted, waiting senders fail, and the consumer takes what is left. Every
// operation may be called from any thread.
template <class T>
class BoundedQueue {
 public:
  BoundedQueue(const boost::asio::any_io_executor& ex, QueueLimits limits)
      : ex_(ex), limits_(limits), arrived_(ex) {}

  // Waits until the item fits under the admission rule above, behind every
  // sender that came earlier. False, and the item dropped, once closed.
  boost::asio::awaitable<bool> send(T item, std::size_t bytes) {
    co_return co_await send_until(std::move(item), bytes, std::chrono::steady_clock::time_point::max());
  }

  // The same, giving up at `deadline`: false then as well, the item dropped
  // and its place in line passed on.
  boost::asio::awaitable<bool> send_until(T item, std::size_t bytes, std::chrono::steady_clock::time_point deadline) {
    std::shared_ptr<Waiter> waiter;
    {
      std::lock_guard lock(mutex_);
      if (closed_) co_return false;
      if (waiting_.empty() && fits(bytes)) {
        admit(std::move(item), bytes);
      } else {
        waiter = std::make_shared<Waiter>(ex_);
        waiting_.push_back(waiter);
      }
    }
    if (!waiter) {
      arrived_.notify();
      co_return true;
    }
    // Woken when room may have appeared for the first in line, or at close.
    for (;;) {
      bool woken = true;
      try {
        if (deadline == std::chrono::steady_clock::time_point::max())
          co_await waiter->signal.wait();
        else
          woken = co_await waiter->signal.wait_until(deadline);
      } catch (...) {
        // A waiter that goes away must not block the line behind it.
        std::shared_ptr<Waiter> next;
        {
          std::lock_guard lock(mutex_);
          std::erase(waiting_, waiter);
          next = first_waiter();
        }
        if (next) next->signal.notify();
        throw;
      }
      std::shared_ptr<Waiter> next;
      bool admitted = false;
      {
        std::lock_guard lock(mutex_);
        if (closed_) co_return false;
        if (waiting_.front() == waiter && fits(bytes)) {
          waiting_.pop_front();
          admit(std::move(item), bytes);
          admitted = true;
        } else if (woken) {
          continue;
        } else {
          // Out of time: leaving the line may let the next one in.
          std::erase(waiting_, waiter);
        }
        next = first_waiter();
      }
      if (next) next->signal.notify();
      if (!admitted) co_return false;
      arrived_.notify();
      co_return true;
    }
  }

  // Adds the item only when it fits at once, even ahead of waiting senders:
  // for a producer that cannot wait. False when it does not fit, or once
  // closed; the item is then dropped.
  bool try_send(T item, std::size_t bytes) {
    {
      std::lock_guard lock(mutex_);
      if (closed_ || !fits(bytes)) return false;
      admit(std::move(item), bytes);
    }
    arrived_.notify();
    return true;
  }

  // Adds an item whatever the room (it must not wait). False, and the item
  // dropped, once closed.
  bool push(T item, std::size_t bytes) { return add(std::move(item), bytes, nullptr); }

  // Adds an item only while fewer than `cap` items wait.
  bool offer(T item, std::size_t bytes, std::size_t cap) { return add(std::move(item), bytes, &cap); }

  // Only the first call counts. The consumer and every waiting sender wake.
  void close() {
    std::deque<std::shared_ptr<Waiter>> waiting;
    {
      std::lock_guard lock(mutex_);
      if (closed_) return;
      closed_ = true;
      waiting.swap(waiting_);
    }
    for (auto& w : waiting) w->signal.notify();
    arrived_.notify();
  }

  // Closes and lets go of what still waits: for a consumer that will take
  // nothing more.
  void close_and_drop() {
    close();
    std::lock_guard lock(mutex_);
    items_.clear();
    bytes_ = 0;
  }

  bool closed() const {
    std::lock_guard lock(mutex_);
    return closed_;
  }

  std::optional<T> try_pop() {
    std::optional<T> item;
    std::shared_ptr<Waiter> next;
    {
      std::lock_guard lock(mutex_);
      if (items_.empty()) return std::nullopt;
      item = std::move(items_.front().first);
      bytes_ -= items_.front().second;
      items_.pop_front();
      next = first_waiter();
    }
    if (next) next->signal.notify();
    return item;
  }

  // The next item, waiting at most `timeout`; nothing when none came in time,
  // or when the queue is closed and empty. Items stay queued until taken, so
  // a wait that times out costs nothing: the wake-up it missed only makes a
  // later wait return early.
  boost::asio::awaitable<std::optional<T>> pop(std::chrono::steady_clock::duration timeout) {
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
    std::shared_ptr<Waiter> next;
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
      if (!taken.empty()) next = first_waiter();
    }
    if (next) next->signal.notify();
    return taken;
  }

  // Gives the first waiting item that `pred` accepts a new byte size, where
  // it waits. It grows only when the added bytes fit at once, as `try_send`
  // would take them (ahead of waiting senders, never once closed); it always
  // shrinks, and the room freed may let the first waiting sender in. False
  // when no item is accepted or the growth does not fit.
  template <class Pred>
  bool try_resize_if(Pred pred, std::size_t bytes) {
    std::shared_ptr<Waiter> next;
    {
      std::lock_guard lock(mutex_);
      auto it = std::find_if(items_.begin(), items_.end(),
                             [&](const std::pair<T, std::size_t>& item) { return pred(std::as_const(item.first)); });
      if (it == items_.end()) return false;
      if (bytes > it->second) {
        if (closed_ || bytes_ + (bytes - it->second) > limits_.bytes) return false;
      } else {
        next = first_waiter();
      }
      bytes_ = bytes_ - it->second + bytes;
      it->second = bytes;
    }
    if (next) next->signal.notify();
    return true;
  }

  std::size_t bytes() const {
    std::lock_guard lock(mutex_);
    return bytes_;
  }

  std::size_t size() const {
    std::lock_guard lock(mutex_);
    return items_.size();
  }

  bool empty() const {
    std::lock_guard lock(mutex_);
    return items_.empty();
  }

 private:
  struct Waiter {
    explicit Waiter(const boost::asio::any_io_executor& ex) : signal(ex) {}
    Signal signal;
  };

  bool fits(std::size_t bytes) const {
    if (items_.size() >= limits_.items) return false;
    return items_.empty() || bytes_ + bytes <= limits_.bytes;
  }

  void admit(T item, std::size_t bytes) {
    items_.emplace_back(std::move(item), bytes);
    bytes_ += bytes;
  }

  std::shared_ptr<Waiter> first_waiter() const { return waiting_.empty() ? nullptr : waiting_.front(); }

  bool add(T item, std::size_t bytes, const std::size_t* cap) {
    {
      std::lock_guard lock(mutex_);
      if (closed_ || (cap && items_.size() >= *cap)) return false;
      admit(std::move(item), bytes);
    }
    arrived_.notify();
    return true;
  }

  const boost::asio::any_io_executor ex_;
  const QueueLimits limits_;
  mutable std::mutex mutex_;
  std::deque<std::pair<T, std::size_t>> items_;
  std::size_t bytes_ = 0;
  bool closed_ = false;
  std::deque<std::shared_ptr<Waiter>> waiting_;  // senders in their order
  Signal arrived_;  // an item was queued or the queue closed
};

// Handles on a shared queue, for producers that come and go (one task per
// forwarded request) and one consumer. Sending handles are counted: when the
// last one is gone the queue closes, and once it is empty the receiver learns
// that nothing more can come (`Closed::NoSenders`). Closing the receiver, or
// destroying it, makes every waiting and later send fail.
namespace queue_detail {
template <class T>
struct Shared {
  Shared(const boost::asio::any_io_executor& ex, QueueLimits limits) : queue(ex, limits) {}
  BoundedQueue<T> queue;
  std::atomic<std::size_t> senders{0};
};
}  // namespace queue_detail

template <class T>
class QueueSender {
 public:
  QueueSender() = default;
  explicit QueueSender(std::shared_ptr<queue_detail::Shared<T>> shared) : shared_(std::move(shared)) {
    if (shared_) ++shared_->senders;
  }
  QueueSender(const QueueSender& other) : QueueSender(other.shared_) {}
  QueueSender(QueueSender&& other) noexcept : shared_(std::move(other.shared_)) {}
  QueueSender& operator=(QueueSender other) noexcept {
    std::swap(shared_, other.shared_);
    return *this;
  }
  ~QueueSender() { reset(); }

  void reset() {
    if (auto s = std::exchange(shared_, nullptr)) {
      if (--s->senders == 0) s->queue.close();
    }
  }
  explicit operator bool() const { return shared_ != nullptr; }

  // Waits its turn until the item fits; false when the receiver has closed
  // (or this handle is empty).
  boost::asio::awaitable<bool> send(T item, std::size_t bytes) {
    auto shared = shared_;
    if (!shared) co_return false;
    co_return co_await shared->queue.send(std::move(item), bytes);
  }

 private:
  std::shared_ptr<queue_detail::Shared<T>> shared_;
};

enum class Closed { NoSenders };

template <class T>
class QueueReceiver {
 public:
  QueueReceiver() = default;
  explicit QueueReceiver(std::shared_ptr<queue_detail::Shared<T>> shared) : shared_(std::move(shared)) {}
  QueueReceiver(QueueReceiver&&) noexcept = default;
  QueueReceiver& operator=(QueueReceiver&&) noexcept = default;
  ~QueueReceiver() { close(); }

  // An item, Closed::NoSenders once the queue is empty and every sending
  // handle is gone, or std::monostate when nothing came in time.
  using Outcome = std::variant<std::monostate, T, Closed>;

  Outcome try_receive() { return outcome(shared_->queue.try_pop()); }

  boost::asio::awaitable<Outcome> receive(std::chrono::steady_clock::duration timeout) {
    auto shared = shared_;
    auto item = co_await shared->queue.pop(timeout);
    co_return outcome(std::move(item));
  }

  // Later and waiting sends fail; what is queued is dropped.
  void close() {
    if (shared_) shared_->queue.close_and_drop();
  }

 private:
  Outcome outcome(std::optional<T> item) const {
    if (item) return Outcome(std::in_place_index<1>, std::move(*item));
    if (shared_->queue.closed() && shared_->queue.empty()) return Outcome(std::in_place_index<2>, Closed::NoSenders);
    return Outcome{};
  }

  std::shared_ptr<queue_detail::Shared<T>> shared_;
};

template <class T>
std::pair<QueueSender<T>, QueueReceiver<T>> make_queue(const boost::asio::any_io_executor& ex, QueueLimits limits) {
  auto shared = std::make_shared<queue_detail::Shared<T>>(ex, limits);
  return {QueueSender<T>(shared), QueueReceiver<T>(shared)};
}

}  // namespace korvane::platform
