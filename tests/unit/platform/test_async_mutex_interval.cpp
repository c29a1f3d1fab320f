#include "platform/async_mutex.hpp"
#include "platform/interval.hpp"
#include "test_support.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <vector>

using namespace korvane;
using namespace std::chrono_literals;
namespace asio = boost::asio;
using korvane::test::run;

namespace {

struct Recorder {
  std::mutex m;
  std::vector<int> order;
  void add(int v) {
    std::lock_guard g(m);
    order.push_back(v);
  }
};

}  // namespace

TEST(AsyncMutex, GrantsInRequestOrderWithoutBarging) {
  auto mutex = std::make_shared<platform::AsyncMutex<int>>(0);
  Recorder rec;
  run([&]() -> asio::awaitable<void> {
    auto first = co_await mutex->lock();
    // Five waiters queue up in a known order while the lock is held.
    std::atomic<int> done{0};
    for (int i = 1; i <= 5; ++i) {
      asio::co_spawn(platform::runtime(), [&, i]() -> asio::awaitable<void> {
        co_await platform::sleep_for_ms(i * 20);
        {
          auto g = co_await mutex->lock();
          rec.add(i);
          ++*g;
          co_await platform::sleep_for_ms(5);
        }
        // Counted only once the lock is given back: the test's frame, which
        // these references point into, may end as soon as all five are done.
        ++done;
      }, asio::detached);
    }
    co_await platform::sleep_for_ms(150);
    // A try_lock made while waiters queue must not jump the queue.
    first.unlock();
    EXPECT_FALSE(mutex->try_lock());
    while (done < 5) co_await platform::sleep_for_ms(5);
  }());
  EXPECT_EQ(rec.order, (std::vector<int>{1, 2, 3, 4, 5}));
  EXPECT_TRUE(mutex->try_lock());
}

TEST(AsyncMutex, CancelledWaiterLeavesTheQueue) {
  using namespace asio::experimental::awaitable_operators;
  auto mutex = std::make_shared<platform::AsyncMutex<int>>(0);
  // Shared with a waiter that runs on another thread and may outlive this
  // test when the lock never comes: it holds its own references.
  enum Progress { Waiting, GotIt, Released };
  auto later = std::make_shared<std::atomic<int>>(Waiting);
  run([&]() -> asio::awaitable<void> {
    auto held = co_await mutex->lock();
    // A waiter that gives up after 30 ms.
    auto timed = [&]() -> asio::awaitable<bool> {
      asio::steady_timer t(co_await asio::this_coro::executor, 30ms);
      auto r = co_await (mutex->lock() || t.async_wait(asio::use_awaitable));
      co_return r.index() == 0;
    };
    EXPECT_FALSE(co_await timed());
    // A later waiter still gets the lock on release: the cancelled one is gone.
    asio::co_spawn(platform::runtime(), [mutex, later]() -> asio::awaitable<void> {
      {
        auto g = co_await mutex->lock();
        *later = GotIt;
      }
      *later = Released;
    }, asio::detached);
    co_await platform::sleep_for_ms(20);
    held.unlock();
    for (int i = 0; i < 100 && *later != Released; ++i) co_await platform::sleep_for_ms(5);
  }());
  EXPECT_EQ(*later, Released);
  EXPECT_TRUE(mutex->try_lock());
}

TEST(AsyncMutex, ManyTasksNeverOverlap) {
  auto mutex = std::make_shared<platform::AsyncMutex<int>>(0);
  std::atomic<int> inside{0}, max_inside{0}, finished{0};
  run([&]() -> asio::awaitable<void> {
    for (int i = 0; i < 200; ++i) {
      asio::co_spawn(platform::runtime(), [&]() -> asio::awaitable<void> {
        for (int k = 0; k < 20; ++k) {
          auto g = co_await mutex->lock();
          int now = ++inside;
          int prev = max_inside.load();
          while (now > prev && !max_inside.compare_exchange_weak(prev, now)) {
          }
          ++*g;
          --inside;
        }
        ++finished;
      }, asio::detached);
    }
    while (finished < 200) co_await platform::sleep_for_ms(2);
  }());
  EXPECT_EQ(max_inside.load(), 1);
  auto g = mutex->try_lock();
  ASSERT_TRUE(g);
  EXPECT_EQ(*g, 4000);
}

TEST(Interval, FirstTickAtOnceThenCatchUpAfterAStall) {
  using clock = std::chrono::steady_clock;
  std::vector<clock::duration> ticks;
  run([&]() -> asio::awaitable<void> {
    platform::Interval interval(co_await asio::this_coro::executor, 100ms);
    auto start = clock::now();
    co_await interval.tick();
    ticks.push_back(clock::now() - start);
    // A pass that takes 350 ms: the ticks due at 100, 200 and 300 ms are late
    // and come back to back; the one due at 400 ms waits for its time.
    co_await platform::sleep_for_ms(350);
    for (int i = 0; i < 4; ++i) {
      co_await interval.tick();
      ticks.push_back(clock::now() - start);
    }
  }());
  ASSERT_EQ(ticks.size(), 5u);
  EXPECT_LT(ticks[0], 20ms);
  for (int i = 1; i <= 3; ++i) EXPECT_LT(ticks[i], 380ms) << i;
  EXPECT_GE(ticks[4], 395ms);
  EXPECT_LT(ticks[4], 480ms);
}
