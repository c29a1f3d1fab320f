#pragma once
// An asynchronous mutex around a value. The lock is granted in the order it was
// requested: on release it passes directly to the oldest waiter (nobody can
// barge in between). A waiter whose wait is cancelled leaves the queue; if the
// lock had already been handed to it, it passes the lock on.
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <deque>
#include <memory>
#include <mutex>
#include <utility>

namespace korvane::platform {

namespace detail {

class FifoLock {
 public:
  using Signal = boost::asio::experimental::concurrent_channel<void(boost::system::error_code)>;

  struct Waiter {
    explicit Waiter(const boost::asio::any_io_executor& ex) : signal(ex, 1) {}
    Signal signal;
    bool granted = false;
  };

  boost::asio::awaitable<void> acquire() {
    std::shared_ptr<Waiter> waiter;
    {
      std::lock_guard guard(mutex_);
      if (!locked_) {
        locked_ = true;
        co_return;
      }
      waiter = std::make_shared<Waiter>(co_await boost::asio::this_coro::executor);
      queue_.push_back(waiter);
    }
    try {
      co_await waiter->signal.async_receive(boost::asio::use_awaitable);
    } catch (...) {
      bool owned;
      {
        std::lock_guard guard(mutex_);
        owned = waiter->granted;
        if (!owned) std::erase(queue_, waiter);
      }
      if (owned) release();
      throw;
    }
  }

  bool try_acquire() {
    std::lock_guard guard(mutex_);
    if (locked_) return false;
    locked_ = true;
    return true;
  }

  void release() {
    std::shared_ptr<Waiter> next;
    {
      std::lock_guard guard(mutex_);
      if (queue_.empty()) {
        locked_ = false;
        return;
      }
      next = std::move(queue_.front());
      queue_.pop_front();
      next->granted = true;
    }
    next->signal.try_send(boost::system::error_code{});
  }

 private:
  std::mutex mutex_;
  bool locked_ = false;
  std::deque<std::shared_ptr<Waiter>> queue_;
};

}  // namespace detail

template <class T>
class AsyncMutex {
 public:
  class Guard {
   public:
    Guard() = default;
    explicit Guard(AsyncMutex* owner) : owner_(owner) {}
    Guard(Guard&& other) noexcept : owner_(std::exchange(other.owner_, nullptr)) {}
    Guard& operator=(Guard&& other) noexcept {
      if (this != &other) {
        unlock();
        owner_ = std::exchange(other.owner_, nullptr);
      }
      return *this;
    }
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    ~Guard() { unlock(); }

    T& operator*() const { return owner_->value_; }
    T* operator->() const { return &owner_->value_; }
    explicit operator bool() const { return owner_ != nullptr; }

    // Releases early; the guard is empty afterwards.
    void unlock() {
      if (owner_) std::exchange(owner_, nullptr)->lock_.release();
    }

   private:
    AsyncMutex* owner_ = nullptr;
  };

  explicit AsyncMutex(T value = T{}) : value_(std::move(value)) {}
  AsyncMutex(const AsyncMutex&) = delete;
  AsyncMutex& operator=(const AsyncMutex&) = delete;

  boost::asio::awaitable<Guard> lock() {
    co_await lock_.acquire();
    co_return Guard(this);
  }

  Guard try_lock() { return lock_.try_acquire() ? Guard(this) : Guard(); }

 private:
  detail::FifoLock lock_;
  T value_;
};

template <class T>
using SharedMutex = std::shared_ptr<AsyncMutex<T>>;

}  // namespace korvane::platform
