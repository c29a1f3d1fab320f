#pragma once
// A stop request watched by many tasks: one sender, any number of receivers.
// A receiver learns of a change (the value set, or the sender gone) through a
// wake-up signal of its own, which other sources may share to wake the same
// task. Signals carry no data, so a wake-up lost to a cancelled wait costs
// nothing: the waiter looks at the state after every wait.
#include "platform/signal.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <algorithm>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

namespace korvane::platform {

namespace detail {
struct StopState {
  explicit StopState(const boost::asio::any_io_executor& e) : ex(e) {}
  const boost::asio::any_io_executor ex;
  std::mutex mutex;
  bool stop = false;
  bool closed = false;
  std::vector<std::weak_ptr<Signal>> receivers;

  void wake_all() {
    std::vector<std::shared_ptr<Signal>> live;
    {
      std::lock_guard guard(mutex);
      std::erase_if(receivers, [](const auto& w) { return w.expired(); });
      for (auto& w : receivers) {
        if (auto s = w.lock()) live.push_back(std::move(s));
      }
    }
    for (auto& s : live) s->notify();
  }
};
}  // namespace detail

class StopReceiver {
 public:
  StopReceiver(std::shared_ptr<detail::StopState> state, std::shared_ptr<Signal> signal)
      : state_(std::move(state)), signal_(std::move(signal)) {}

  // A new receiver of the same sender, woken through `signal` (a fresh one
  // when none is given).
  StopReceiver clone(std::shared_ptr<Signal> signal = nullptr) const {
    if (!signal) signal = std::make_shared<Signal>(state_->ex);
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
  Signal& signal() const { return *signal_; }
  const std::shared_ptr<Signal>& shared_signal() const { return signal_; }

  // Waits for the next wake-up of this receiver's signal.
  boost::asio::awaitable<void> changed() const { return signal_->wait(); }

 private:
  std::shared_ptr<detail::StopState> state_;
  std::shared_ptr<Signal> signal_;
};

// Closes the channel when destroyed: every receiver then sees closed().
class StopSender {
 public:
  static std::pair<StopSender, StopReceiver> make(const boost::asio::any_io_executor& ex) {
    auto state = std::make_shared<detail::StopState>(ex);
    auto signal = std::make_shared<Signal>(ex);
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
