#include "platform/signal.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <mutex>
#include <vector>

namespace korvane::platform {

namespace asio = boost::asio;
using boost::system::error_code;

// Each wait gets a channel of its own, used once. A channel receive cancelled
// by a timer may swallow a later send (Asio's channels do not take a cancelled
// receive out of line at once), so whether a wait was woken is read from the
// list of waiters, never from the channel, and a channel is never reused.
struct Signal::Impl {
  using Channel = asio::experimental::concurrent_channel<void(error_code)>;

  explicit Impl(const asio::any_io_executor& e) : ex(e) {}

  // The waiter's channel, or nothing when a wake-up was pending (taken).
  std::shared_ptr<Channel> enter() {
    std::lock_guard lock(mutex);
    if (pending) {
      pending = false;
      return nullptr;
    }
    auto channel = std::make_shared<Channel>(ex, 1);
    waiters.push_back(channel);
    return channel;
  }

  // True when a notify took the waiter out of line (it was woken).
  bool leave(const std::shared_ptr<Channel>& channel) {
    std::lock_guard lock(mutex);
    auto it = std::find(waiters.begin(), waiters.end(), channel);
    if (it == waiters.end()) return true;
    waiters.erase(it);
    return false;
  }

  const asio::any_io_executor ex;
  std::mutex mutex;
  bool pending = false;
  std::vector<std::shared_ptr<Channel>> waiters;
};

Signal::Signal(const asio::any_io_executor& ex) : impl_(std::make_unique<Impl>(ex)) {}

Signal::~Signal() = default;

void Signal::notify() {
  std::vector<std::shared_ptr<Impl::Channel>> woken;
  {
    std::lock_guard lock(impl_->mutex);
    if (impl_->waiters.empty()) {
      impl_->pending = true;
      return;
    }
    woken.swap(impl_->waiters);
  }
  for (auto& channel : woken) channel->try_send(error_code{});
}

asio::awaitable<void> Signal::wait() {
  auto channel = impl_->enter();
  if (!channel) co_return;
  co_await channel->async_receive(asio::as_tuple(asio::use_awaitable));
  impl_->leave(channel);
}

asio::awaitable<bool> Signal::wait_until(std::chrono::steady_clock::time_point deadline) {
  auto channel = impl_->enter();
  if (!channel) co_return true;
  asio::steady_timer timer(co_await asio::this_coro::executor);
  timer.expires_at(deadline);
  co_await asio::experimental::make_parallel_group(channel->async_receive(asio::deferred),
                                                   timer.async_wait(asio::deferred))
      .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
  co_return impl_->leave(channel);
}

asio::awaitable<bool> Signal::wait_for(std::chrono::steady_clock::duration timeout) {
  return wait_until(std::chrono::steady_clock::now() + timeout);
}

}  // namespace korvane::platform
