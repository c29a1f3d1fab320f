#pragma once
// A multi-producer, single-consumer queue bounded by a count and by a byte
// budget. A sender whose item does not fit waits its turn (first come, first
// served); nothing is ever dropped. An item larger than the whole budget is let
// in alone, once the queue is empty, so it cannot wait for ever.
//
// Interim: written for the tunnel's producer queue while the WebSocket
// client's frame queue moves into platform/ as the agent's one bounded queue;
// this one is meant to be folded into it.
//
// Sending handles are counted: when the last one is gone the receiver learns
// it (`Closed::NoSenders`). Closing the receiver, or destroying it, makes every
// waiting and later send fail.
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <variant>

namespace korvane::platform::budget_queue {

namespace detail {

using Signal = boost::asio::experimental::concurrent_channel<void(boost::system::error_code)>;

template <class T>
class State {
 public:
  State(const boost::asio::any_io_executor& ex, std::size_t capacity, std::size_t byte_budget)
      : capacity_(capacity), budget_(byte_budget), arrived_(ex, 1) {}

  boost::asio::awaitable<bool> push(T item, std::size_t bytes) {
    std::shared_ptr<Waiter> waiter;
    {
      std::lock_guard lock(mutex_);
      if (closed_) co_return false;
      if (waiting_.empty() && fits(bytes)) {
        admit(std::move(item), bytes);
        co_return true;
      }
      waiter = std::make_shared<Waiter>(co_await boost::asio::this_coro::executor, bytes);
      waiting_.push_back(waiter);
    }
    // Woken when it is first in line and fits, or when the queue is closed.
    for (;;) {
      try {
        co_await waiter->signal.async_receive(boost::asio::as_tuple(boost::asio::use_awaitable));
      } catch (...) {
        // A waiter that goes away must not block the line behind it.
        std::lock_guard lock(mutex_);
        std::erase(waiting_, waiter);
        wake_next_locked();
        throw;
      }
      std::lock_guard lock(mutex_);
      if (closed_) co_return false;
      if (waiting_.front() == waiter && fits(bytes)) {
        waiting_.pop_front();
        admit(std::move(item), bytes);
        wake_next_locked();
        co_return true;
      }
    }
  }

  // Item, or nullopt when nothing is queued; `no_senders` tells whether more
  // can ever come.
  std::optional<T> try_pop(bool& no_senders) {
    std::optional<T> item;
    {
      std::lock_guard lock(mutex_);
      no_senders = senders_ == 0 && items_.empty();
      if (items_.empty()) return item;
      item = std::move(items_.front().first);
      bytes_ -= items_.front().second;
      items_.pop_front();
      wake_next_locked();
    }
    return item;
  }

  Signal& arrived() { return arrived_; }

  void add_sender() {
    std::lock_guard lock(mutex_);
    ++senders_;
  }
  void remove_sender() {
    {
      std::lock_guard lock(mutex_);
      --senders_;
      if (senders_ != 0) return;
    }
    arrived_.try_send(boost::system::error_code{});
  }

  void close() {
    std::deque<std::shared_ptr<Waiter>> waiting;
    {
      std::lock_guard lock(mutex_);
      if (closed_) return;
      closed_ = true;
      items_.clear();
      bytes_ = 0;
      waiting.swap(waiting_);
    }
    for (auto& w : waiting) w->signal.try_send(boost::system::error_code{});
  }

  std::size_t queued_bytes() {
    std::lock_guard lock(mutex_);
    return bytes_;
  }

 private:
  struct Waiter {
    Waiter(const boost::asio::any_io_executor& ex, std::size_t n) : signal(ex, 1), bytes(n) {}
    Signal signal;
    std::size_t bytes;
  };

  bool fits(std::size_t bytes) const {
    if (items_.size() >= capacity_) return false;
    return items_.empty() || bytes_ + bytes <= budget_;
  }

  void admit(T item, std::size_t bytes) {
    items_.emplace_back(std::move(item), bytes);
    bytes_ += bytes;
    arrived_.try_send(boost::system::error_code{});
  }

  // The first waiter looks again whenever room may have appeared.
  void wake_next_locked() {
    if (!waiting_.empty()) waiting_.front()->signal.try_send(boost::system::error_code{});
  }

  std::mutex mutex_;
  const std::size_t capacity_;
  const std::size_t budget_;
  std::deque<std::pair<T, std::size_t>> items_;
  std::size_t bytes_ = 0;
  std::size_t senders_ = 0;
  bool closed_ = false;
  std::deque<std::shared_ptr<Waiter>> waiting_;
  Signal arrived_;  // an item was queued or the last sender went away
};

}  // namespace detail

template <class T>
class Sender {
 public:
  Sender() = default;
  explicit Sender(std::shared_ptr<detail::State<T>> state) : state_(std::move(state)) {
    if (state_) state_->add_sender();
  }
  Sender(const Sender& other) : Sender(other.state_) {}
  Sender(Sender&& other) noexcept : state_(std::move(other.state_)) {}
  Sender& operator=(Sender other) noexcept {
    std::swap(state_, other.state_);
    return *this;
  }
  ~Sender() { reset(); }

  void reset() {
    if (auto s = std::exchange(state_, nullptr)) s->remove_sender();
  }
  explicit operator bool() const { return state_ != nullptr; }

  // Waits until the item fits; false when the receiver has closed (or this
  // handle is empty).
  boost::asio::awaitable<bool> send(T item, std::size_t bytes) {
    auto state = state_;
    if (!state) co_return false;
    co_return co_await state->push(std::move(item), bytes);
  }

 private:
  std::shared_ptr<detail::State<T>> state_;
};

enum class Closed { NoSenders };

template <class T>
class Receiver {
 public:
  Receiver() = default;
  explicit Receiver(std::shared_ptr<detail::State<T>> state) : state_(std::move(state)) {}
  Receiver(Receiver&&) noexcept = default;
  Receiver& operator=(Receiver&&) noexcept = default;
  ~Receiver() { close(); }

  // An item, Closed::NoSenders once the queue is empty and every sending
  // handle is gone, or std::monostate when `timeout` passed first.
  using Outcome = std::variant<std::monostate, T, Closed>;

  Outcome try_receive() {
    bool no_senders = false;
    if (auto item = state_->try_pop(no_senders)) return Outcome(std::in_place_index<1>, std::move(*item));
    if (no_senders) return Outcome(std::in_place_index<2>, Closed::NoSenders);
    return Outcome{};
  }

  boost::asio::awaitable<Outcome> receive(std::chrono::steady_clock::duration timeout) {
    auto state = state_;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    std::optional<boost::asio::steady_timer> timer;
    for (;;) {
      auto outcome = try_receive();
      if (outcome.index() != 0) co_return outcome;
      if (std::chrono::steady_clock::now() >= deadline) co_return outcome;
      if (!timer) timer.emplace(co_await boost::asio::this_coro::executor);
      timer->expires_at(deadline);
      co_await boost::asio::experimental::make_parallel_group(
          state->arrived().async_receive(boost::asio::deferred), timer->async_wait(boost::asio::deferred))
          .async_wait(boost::asio::experimental::wait_for_one(), boost::asio::use_awaitable);
    }
  }

  // Later and waiting sends fail; what is queued is dropped.
  void close() {
    if (state_) state_->close();
  }

 private:
  std::shared_ptr<detail::State<T>> state_;
};

template <class T>
std::pair<Sender<T>, Receiver<T>> make(const boost::asio::any_io_executor& ex, std::size_t capacity,
                                       std::size_t byte_budget) {
  auto state = std::make_shared<detail::State<T>>(ex, capacity, byte_budget);
  return {Sender<T>(state), Receiver<T>(state)};
}

}  // namespace korvane::platform::budget_queue
