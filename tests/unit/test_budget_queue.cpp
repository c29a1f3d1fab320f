/*
 * Exercises a queue, split into sender and receiver handles, that is limited by item count and by
 * bytes. Operations that should finish soon run to their end through test::run. Sends expected to
 * wait are spawned on the runtime and report through an atomic, which the tests compare with what
 * the receiver has taken.
 */
#include "platform/budget_queue.hpp"
#include "test_support.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <vector>

using namespace korvane;
using namespace std::chrono_literals;
namespace bq = korvane::platform::budget_queue;
namespace asio = boost::asio;

namespace {

using Queue = std::pair<bq::Sender<std::string>, bq::Receiver<std::string>>;

Queue make(std::size_t count, std::size_t bytes) {
  return bq::make<std::string>(platform::runtime_executor(), count, bytes);
}

// Flattens the outcome into one string for comparison: index 1 holds an item, 2 means no sender is
// left, and the remaining index is a timeout.
std::string take(bq::Receiver<std::string>& r, std::chrono::milliseconds wait = 1000ms) {
  auto outcome = test::run([&]() -> asio::awaitable<bq::Receiver<std::string>::Outcome> {
    co_return co_await r.receive(wait);
  }());
  if (outcome.index() == 1) return std::get<1>(outcome);
  return outcome.index() == 2 ? "<no senders>" : "<timeout>";
}

// Starts a send on the runtime; `done` becomes 1 (accepted) or 2 (refused).
void send_later(bq::Sender<std::string> s, std::string item, std::size_t bytes, std::atomic<int>& done) {
  // Everything is passed as a parameter and nothing is captured, because the coroutine outlives
  // this lambda object. `done` stays a reference, so the caller's atomic must live until the send
  // has finished.
  auto task = [](bq::Sender<std::string> s, std::string item, std::size_t bytes,
                 std::atomic<int>& done) -> asio::awaitable<void> {
    bool ok = co_await s.send(std::move(item), bytes);
    done = ok ? 1 : 2;
  };
  asio::co_spawn(platform::runtime_executor(), task(std::move(s), std::move(item), bytes, done), asio::detached);
}

void send_now(bq::Sender<std::string>& s, std::string item) {
  auto bytes = item.size();
  EXPECT_TRUE(test::run([&]() -> asio::awaitable<bool> { co_return co_await s.send(item, bytes); }()));
}

}  // namespace

// With 6 bytes queued, 8 more would make 14 of 10, so the second send waits until the first item
// is taken. The sleep after it lets it reach the queue before the third.
TEST(BudgetQueue, AnItemThatWouldPassTheBudgetWaitsAndKeepsItsPlace) {
  auto [sender, receiver] = make(64, 10);
  send_now(sender, "aaaaaa");  // 6 of 10 bytes
  std::atomic<int> big{0}, small{0};
  send_later(sender, "bbbbbbbb", 8, big);
  std::this_thread::sleep_for(100ms);
  send_later(sender, "c", 1, small);  // would fit, but must not overtake
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(big, 0);
  EXPECT_EQ(small, 0);
  EXPECT_EQ(take(receiver), "aaaaaa");
  EXPECT_EQ(take(receiver), "bbbbbbbb");
  EXPECT_EQ(take(receiver), "c");
  EXPECT_EQ(big, 1);
  EXPECT_EQ(small, 1);
}

TEST(BudgetQueue, CountLimitAndOversizeItemAlone) {
  auto [sender, receiver] = make(2, 100);
  // Two one-byte items use only 2 of 100 bytes, so it is the count that holds the third send back.
  send_now(sender, "1");
  send_now(sender, "2");
  std::atomic<int> third{0};
  send_later(sender, "3", 1, third);
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(third, 0);
  EXPECT_EQ(take(receiver), "1");
  EXPECT_EQ(take(receiver), "2");
  EXPECT_EQ(take(receiver), "3");
  // Larger than the whole budget: let in once the queue is empty.
  send_now(sender, std::string(500, 'x'));
  EXPECT_EQ(take(receiver).size(), 500u);
}

TEST(BudgetQueue, ClosingFailsWaitingAndLaterSendsAndSendersGoneIsReported) {
  {
    auto [sender, receiver] = make(1, 100);
    send_now(sender, "1");
    std::atomic<int> waiting{0};
    send_later(sender, "2", 1, waiting);
    std::this_thread::sleep_for(100ms);
    receiver.close();
    for (int i = 0; i < 50 && waiting == 0; ++i) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(waiting, 2);
    EXPECT_FALSE(test::run([&]() -> asio::awaitable<bool> { co_return co_await sender.send("3", 1); }()));
  }
  {
    auto [sender, receiver] = make(4, 100);
    // A copy counts as a sender of its own, so both handles must be reset before the receiver
    // reports that none is left.
    auto copy = sender;
    send_now(copy, "last");
    sender.reset();
    copy.reset();
    EXPECT_EQ(take(receiver), "last");  // what was queued still comes first
    EXPECT_EQ(take(receiver), "<no senders>");
  }
  {
    auto [sender, receiver] = make(4, 100);
    auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(take(receiver, 150ms), "<timeout>");
    EXPECT_GE(std::chrono::steady_clock::now() - started, 140ms);
  }
}
