#include "platform/bounded_queue.hpp"
#include "platform/runtime.hpp"
#include "test_support.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

using namespace korvane;
using namespace std::chrono_literals;
namespace asio = boost::asio;
using Queue = platform::BoundedQueue<std::string>;
using Clock = std::chrono::steady_clock;

namespace {

// A producer that waits for space before each push, as the WebSocket reader
// does; it records how many items it had pushed each time it had to wait.
asio::awaitable<int> produce(Queue& q, int count, std::size_t size) {
  int pushed = 0;
  while (pushed < count && co_await q.wait_for_space()) {
    q.push(std::string(size, 'x'), size);
    ++pushed;
  }
  co_return pushed;
}

asio::awaitable<std::vector<std::size_t>> drain_after(Queue& q, int count, long delay_ms) {
  std::vector<std::size_t> seen_bytes;  // bytes waiting when each item was taken
  co_await platform::sleep_for_ms(delay_ms);
  for (int i = 0; i < count; ++i) {
    seen_bytes.push_back(q.bytes());
    auto item = co_await q.pop(2000ms);
    if (!item) break;
  }
  co_return seen_bytes;
}

TEST(BoundedQueue, TheByteBudgetHoldsTheProducerBack) {
  auto result = test::run([]() -> asio::awaitable<std::vector<std::size_t>> {
    Queue q(co_await asio::this_coro::executor, {100, 10'000});
    // 20 items of 3,000 bytes: never more than the budget plus one item waits.
    auto producer = asio::co_spawn(co_await asio::this_coro::executor, produce(q, 20, 3000), asio::use_future);
    auto seen = co_await drain_after(q, 20, 50);
    EXPECT_EQ(producer.get(), 20);
    co_return seen;
  }());
  ASSERT_EQ(result.size(), 20u);
  for (auto bytes : result) EXPECT_LE(bytes, 12'000u);
}

TEST(BoundedQueue, TimedPopOfferTakeIfAndClose) {
  test::run([]() -> asio::awaitable<void> {
    Queue q(co_await asio::this_coro::executor, {2, 1'000'000});
    auto t0 = Clock::now();
    EXPECT_EQ(co_await q.pop(50ms), std::nullopt);
    EXPECT_GE(Clock::now() - t0, 45ms);

    EXPECT_TRUE(q.push("m1", 2));
    EXPECT_TRUE(q.push("m2", 2));
    EXPECT_TRUE(q.offer("p1", 2, 4));  // beyond the count, within its own cap
    EXPECT_TRUE(q.offer("p2", 2, 4));
    EXPECT_FALSE(q.offer("p3", 2, 4));
    auto taken = q.take_if([](const std::string& s) { return s[0] == 'p'; });
    EXPECT_EQ(taken, (std::vector<std::string>{"p1", "p2"}));
    EXPECT_EQ(q.bytes(), 4u);

    q.close();
    EXPECT_FALSE(q.push("late", 4));
    EXPECT_FALSE(co_await q.wait_for_space());
    // What was queued before the end is still taken, in order; then nothing,
    // at once.
    EXPECT_EQ(co_await q.pop(1000ms), "m1");
    EXPECT_EQ(q.try_pop(), "m2");
    t0 = Clock::now();
    EXPECT_EQ(co_await q.pop(1000ms), std::nullopt);
    EXPECT_LT(Clock::now() - t0, 500ms);
  }());
}

TEST(BoundedQueue, APushWakesAWaitingPopFromAnotherThread) {
  auto waited = test::run([]() -> asio::awaitable<Clock::duration> {
    Queue q(co_await asio::this_coro::executor, {10, 1000});
    std::thread pusher([&] {
      std::this_thread::sleep_for(50ms);
      q.push("x", 1);
    });
    auto t0 = Clock::now();
    auto item = co_await q.pop(5000ms);
    auto waited = Clock::now() - t0;
    pusher.join();
    EXPECT_EQ(item, "x");
    co_return waited;
  }());
  EXPECT_LT(waited, 2000ms);
}

}  // namespace
