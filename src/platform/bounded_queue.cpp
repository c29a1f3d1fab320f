/*
 * A wake-up signal built on a one-slot channel: `notify` fills the slot from any thread, and
 * `wait` or `wait_until` empties it. It carries no data, so a woken caller must look at its own
 * state again.
 */
#include "platform/bounded_queue.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace korvane::platform {

namespace asio = boost::asio;
using boost::system::error_code;

// A channel with room for one wake-up keeps it until somebody waits.
struct Signal::Impl {
  explicit Impl(const asio::any_io_executor& ex) : channel(ex, 1) {}
  asio::experimental::concurrent_channel<void(error_code)> channel;
};

Signal::Signal(const asio::any_io_executor& ex) : impl_(std::make_unique<Impl>(ex)) {}

Signal::~Signal() = default;

// The result is ignored on purpose: a full slot already promises a wake-up, so three calls before
// a wait wake it once.
void Signal::notify() { impl_->channel.try_send(error_code{}); }

asio::awaitable<void> Signal::wait() {
  // A receive error arrives as a value and is dropped.
  co_await impl_->channel.async_receive(asio::as_tuple(asio::use_awaitable));
}

asio::awaitable<void> Signal::wait_until(std::chrono::steady_clock::time_point deadline) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  timer.expires_at(deadline);
  // The first to finish cancels the other, so neither outlives `timer`.
  co_await asio::experimental::make_parallel_group(impl_->channel.async_receive(asio::deferred),
                                                   timer.async_wait(asio::deferred))
      .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
}

}  // namespace korvane::platform
