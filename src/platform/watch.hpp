#pragma once
// A stop request watched by many tasks: one sender, any number of receivers.
// A receiver learns of a change (the value set, or the sender gone) through a
// wake-up signal of its own, which other sources may share to wake the same
// task. Signals carry no data, so a wake-up lost to a cancelled wait costs
// nothing: the waiter looks at the state after every wait.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <chrono>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

namespace korvane::platform {

// A wake-up: at most one pending, never blocks the one who pokes it.
using WakeSignal = boost::asio::experimental::concurrent_channel<void(boost::system::error_code)>;

inline std::shared_ptr<WakeSignal> make_wake_signal(const boost::asio::any_io_executor& ex) {
  return std::make_shared<WakeSignal>(ex, 1);
}

inline void poke(WakeSignal& signal) { signal.try_send(boost::system::error_code{}); }

// Waits until `signal` is poked or `timeout` has passed. True when poked.
inline boost::asio::awaitable<bool> wait_for_wake(WakeSignal& signal, std::chrono::steady_clock::duration timeout) {
  using namespace boost::asio::experimental::awaitable_operators;
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, timeout);
  auto poked = signal.async_receive(boost::asio::as_tuple(boost::asio::use_awaitable));
  auto expired = timer.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
  auto winner = co_await (std::move(poked) || std::move(expired));
  co_return winner.index() == 0;
}

namespace detail {
struct StopState {
  std::mutex mutex;
  bool stop = false;
  bool closed = false;
  std::vector<std::weak_ptr<WakeSignal>> receivers;

  void wake_all() {
    std::vector<std::shared_ptr<WakeSignal>> live;
    {
      std::lock_guard guard(mutex);
      std::erase_if(receivers, [](const auto& w) { return w.expired(); });
      for (auto& w : receivers) {
        if (auto s = w.lock()) live.push_back(std::move(s));
      }
    }
    for (auto& s : live) poke(*s);
  }
};
}  // namespace detail

class StopReceiver {
 public:
  StopReceiver(std::shared_ptr<detail::StopState> state, std::shared_ptr<WakeSignal> signal)
      : state_(std::move(state)), signal_(std::move(signal)) {}

  // A new receiver of the same sender, woken through `signal` (a fresh one
  // when none is given).
  StopReceiver clone(std::shared_ptr<WakeSignal> signal = nullptr) const {
    if (!signal) signal = make_wake_signal(signal_->get_executor());
    std::lock_guard guard(state_->mutex);
    state_->receivers.push_back(signal);
    return StopReceiver(state_, std::move(signal));
  }

  bool stop_requested() const {
    std::lock_guard guard(state_->mutex);
    return state_->stop;
  }
  bool closed() const {
    std::lock_guard guard(state_->mutex);
    return state_->closed;
  }
  WakeSignal& signal() const { return *signal_; }
  const std::shared_ptr<WakeSignal>& shared_signal() const { return signal_; }

  // Waits for the next wake-up of this receiver's signal.
  boost::asio::awaitable<void> changed() const {
    co_await signal_->async_receive(boost::asio::as_tuple(boost::asio::use_awaitable));
  }

 private:
  std::shared_ptr<detail::StopState> state_;
  std::shared_ptr<WakeSignal> signal_;
};

// Closes the channel when destroyed: every receiver then sees closed().
class StopSender {
 public:
  static std::pair<StopSender, StopReceiver> make(const boost::asio::any_io_executor& ex) {
    auto state = std::make_shared<detail::StopState>();
    auto signal = make_wake_signal(ex);
    state->receivers.push_back(signal);
    return {StopSender(state), StopReceiver(state, signal)};
  }

  StopSender(StopSender&&) = default;
  StopSender& operator=(StopSender&& other) noexcept {
    if (this != &other) {
      close();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  ~StopSender() { close(); }

  // Receivers still alive.
  std::size_t receiver_count() const {
    std::lock_guard guard(state_->mutex);
    return static_cast<std::size_t>(std::count_if(state_->receivers.begin(), state_->receivers.end(),
                                                  [](const auto& w) { return !w.expired(); }));
  }

  void request_stop() {
    {
      std::lock_guard guard(state_->mutex);
      state_->stop = true;
    }
    state_->wake_all();
  }

 private:
  explicit StopSender(std::shared_ptr<detail::StopState> state) : state_(std::move(state)) {}
  void close() {
    if (!state_) return;
    {
      std::lock_guard guard(state_->mutex);
      state_->closed = true;
    }
    state_->wake_all();
    state_.reset();
  }

  std::shared_ptr<detail::StopState> state_;
};

}  // namespace korvane::platform
