/*
 * Paces a coroutine loop on a fixed schedule; the timer is used only while the next deadline still
 * lies ahead.
 */
#include "platform/interval.hpp"

#include <boost/asio/use_awaitable.hpp>

namespace korvane::platform {

Interval::Interval(const boost::asio::any_io_executor& ex, std::chrono::steady_clock::duration period)
    : timer_(ex), period_(period), next_(std::chrono::steady_clock::now()) {}

boost::asio::awaitable<void> Interval::tick() {
  if (next_ > std::chrono::steady_clock::now()) {
    timer_.expires_at(next_);
    // A cancelled wait throws here, so the deadline is not moved on.
    co_await timer_.async_wait(boost::asio::use_awaitable);
  }
  next_ += period_;
}

}  // namespace korvane::platform
