#include "platform/byte_budget.hpp"
#include "platform/runtime.hpp"
#include "test_support.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <thread>
#include <vector>

using namespace korvane;
using namespace std::chrono_literals;
namespace asio = boost::asio;
using platform::ByteBudget;

TEST(ByteBudget, SharesAreServedInOrderAndNeverOverdrawn) {
  ByteBudget budget(platform::runtime_executor(), 100);
  auto first = std::move(*test::run(budget.take(60, 1s)));
  std::atomic<bool> granted{false};
  ByteBudget::Share second;
  auto waiter = [&]() -> asio::awaitable<void> {
    auto share = co_await budget.take(50, 10s);
    if (share) second = std::move(*share);
    granted = true;
  };
  asio::co_spawn(platform::runtime_executor(), waiter(), asio::detached);
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(granted);
  // One that gives up leaves the line without taking anything.
  EXPECT_FALSE(test::run(budget.take(10, 50ms)));
  EXPECT_EQ(budget.in_use(), 60u);
  // A share in use grows at once or not at all; it never waits.
  EXPECT_TRUE(first.try_grow_to(80));
  EXPECT_FALSE(first.try_grow_to(101));
  EXPECT_EQ(first.bytes(), 80u);
  EXPECT_EQ(budget.in_use(), 80u);
  std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(granted);
  first.shrink_to(40);
  for (int i = 0; i < 100 && !granted; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(granted);
  EXPECT_EQ(budget.in_use(), 90u);
  first.release();
  EXPECT_EQ(budget.in_use(), 50u);
  { ByteBudget::Share gone = std::move(second); }
  EXPECT_EQ(budget.in_use(), 0u);
}

TEST(ByteBudget, WaitThatRunsOutPassesItsPlaceOn) {
  // The first in line cannot fit and gives up; the one behind it fits and
  // must not wait for a release that may never come.
  ByteBudget budget(platform::runtime_executor(), 100);
  auto held = std::move(*test::run(budget.take(60, 1s)));
  std::atomic<int> outcome_a{-1}, outcome_b{-1};
  std::optional<ByteBudget::Share> b_share;
  auto a = [&]() -> asio::awaitable<void> { outcome_a = (co_await budget.take(50, 200ms)).has_value(); };
  auto b = [&]() -> asio::awaitable<void> {
    b_share = co_await budget.take(30, 10s);
    outcome_b = b_share.has_value();
  };
  asio::co_spawn(platform::runtime_executor(), a(), asio::detached);
  std::this_thread::sleep_for(20ms);
  const auto start = std::chrono::steady_clock::now();
  asio::co_spawn(platform::runtime_executor(), b(), asio::detached);
  for (int i = 0; i < 300 && outcome_b < 0; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(outcome_a, 0);
  EXPECT_EQ(outcome_b, 1);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  EXPECT_EQ(budget.in_use(), 90u);
}

TEST(ByteBudget, ShareIsOneEntryHoweverOftenItChanges) {
  // A message read in a million small pieces grows its share as often; the
  // budget's bookkeeping stays one entry a share, and the bytes stay exact.
  ByteBudget budget(platform::runtime_executor(), 4 << 20);
  auto other = std::move(*test::run(budget.take(1000, 1s)));
  auto share = std::move(*test::run(budget.take(1, 1s)));
  for (std::size_t total = 2; total <= 1000000; ++total) ASSERT_TRUE(share.try_grow_to(total));
  EXPECT_EQ(budget.shares(), 2u);
  EXPECT_EQ(budget.in_use(), 1001000u);
  for (std::size_t total = 999999; total >= 500000; --total) share.shrink_to(total);
  EXPECT_EQ(budget.shares(), 2u);
  EXPECT_EQ(budget.in_use(), 501000u);
  share.release();
  EXPECT_EQ(budget.shares(), 1u);
  EXPECT_EQ(budget.in_use(), 1000u);
}

TEST(ByteBudget, NoShareCountsLessThanTheFloor) {
  // However small the shares, no more than budget / floor are held at once.
  ByteBudget budget(platform::runtime_executor(), 1000, 100);
  std::vector<ByteBudget::Share> held;
  while (held.size() < 100) {
    auto share = test::run(budget.take(7, 0ms));
    if (!share) break;
    held.push_back(std::move(*share));
  }
  EXPECT_EQ(held.size(), 10u);
  EXPECT_EQ(held[0].bytes(), 100u);
  EXPECT_EQ(budget.in_use(), 1000u);
  // Growing counts from the floor; shrinking stops at it.
  EXPECT_FALSE(held[0].try_grow_to(101));
  held.pop_back();
  EXPECT_TRUE(held[0].try_grow_to(150));
  EXPECT_EQ(budget.in_use(), 950u);
  held[0].shrink_to(3);
  EXPECT_EQ(held[0].bytes(), 100u);
  EXPECT_EQ(budget.in_use(), 900u);
  held.clear();
  EXPECT_EQ(budget.in_use(), 0u);
  EXPECT_EQ(budget.shares(), 0u);
}
