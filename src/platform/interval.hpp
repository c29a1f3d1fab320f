#pragma once
// A periodic timer whose first tick completes at once. The next deadline is the
// previous deadline plus the period, so ticks missed while a pass ran long
// complete immediately, one after another, until the schedule has caught up.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>

#include <chrono>

namespace korvane::platform {

class Interval {
 public:
  Interval(const boost::asio::any_io_executor& ex, std::chrono::steady_clock::duration period);

  // Waits for the next tick.
  boost::asio::awaitable<void> tick();

 private:
  boost::asio::steady_timer timer_;
  std::chrono::steady_clock::duration period_;
  std::chrono::steady_clock::time_point next_;
};

}  // namespace korvane::platform
