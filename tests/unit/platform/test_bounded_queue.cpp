/*
 * Checks a queue bounded by item count and by bytes, first through the queue object itself, then
 * through separate sender and receiver handles, and last a signal that one side notifies and
 * another waits for. Coroutines mostly go through test::run, which blocks the test thread until
 * they end. send_later instead leaves a send running on the runtime and reports through an atomic,
 * so a test can look at a send that is still waiting. Sleeps between such steps fix the order in
 * which sends reach the queue, and the timing checks leave slack around the nominal waits.
 */
#include "platform/bounded_queue.hpp"
#include "platform/runtime.hpp"
#include "test_support.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <atomic>
#include <vector>

using namespace korvane;
using namespace std::chrono_literals;
namespace asio = boost::asio;
using Queue = platform::BoundedQueue<std::string>;
using Clock = std::chrono::steady_clock;

namespace {

// A producer that sends each item and waits for its room, as the WebSocket
// reader does.
asio::awaitable<int> produce(Queue& q, int count, std::size_t size) {
  int pushed = 0;
  while (pushed < count) {
    std::string item(size, 'x');
    // A refused send ends the loop, so the returned count tells how many items got in.
    if (!co_await q.send(std::move(item), size)) break;
    ++pushed;
  }
  co_return pushed;
}

asio::awaitable<std::vector<std::size_t>> drain_after(Queue& q, int count, long delay_ms) {
  std::vector<std::size_t> seen_bytes;  // bytes waiting when each item was taken
  co_await platform::sleep_for_ms(delay_ms);
  for (int i = 0; i < count; ++i) {
    // Read before the pop, while the item about to be taken still counts, so a queue filled past
    // its budget would show here.
    seen_bytes.push_back(q.bytes());
    auto item = co_await q.pop(2000ms);
    if (!item) break;
  }
  co_return seen_bytes;
}

TEST(BoundedQueue, TheByteBudgetHoldsTheProducerBack) {
  auto result = test::run([]() -> asio::awaitable<std::vector<std::size_t>> {
    // The count limit of 100 is out of reach, so only the bytes hold the producer back: three
    // items make 9,000, a fourth would make 12,000.
    Queue q(co_await asio::this_coro::executor, {100, 10'000});
    // 20 items of 3,000 bytes: never more than the budget waits.
    auto producer = asio::co_spawn(co_await asio::this_coro::executor, produce(q, 20, 3000), asio::use_future);
    auto seen = co_await drain_after(q, 20, 50);
    // The producer works on `q`, which lives in this coroutine's frame, so it has to be finished
    // before the frame ends.
    EXPECT_EQ(producer.get(), 20);
    co_return seen;
  }());
  ASSERT_EQ(result.size(), 20u);
  for (auto bytes : result) EXPECT_LE(bytes, 10'000u);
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
    // Refused by the cap of 4 given with the call: m1, m2, p1 and p2 already make four items.
    EXPECT_FALSE(q.offer("p3", 2, 4));
    auto taken = q.take_if([](const std::string& s) { return s[0] == 'p'; });
    EXPECT_EQ(taken, (std::vector<std::string>{"p1", "p2"}));
    // The two taken items gave their bytes back: 8 less 4 leaves m1 and m2.
    EXPECT_EQ(q.bytes(), 4u);

    q.close();
    EXPECT_FALSE(q.push("late", 4));
    EXPECT_FALSE(co_await q.send("late", 4));
    // What was queued before the end is still taken, in order; then nothing,
    // at once.
    EXPECT_EQ(co_await q.pop(1000ms), "m1");
    EXPECT_EQ(q.try_pop(), "m2");
    t0 = Clock::now();
    EXPECT_EQ(co_await q.pop(1000ms), std::nullopt);
    // Far below the one second asked for, so a closed and empty queue was not waited on.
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
    // The thread uses `q` by reference and must end before this frame does.
    pusher.join();
    EXPECT_EQ(item, "x");
    co_return waited;
  }());
  EXPECT_LT(waited, 2000ms);
}

}  // namespace

// ---- the handles: counted senders served in order, one receiver ----------

namespace {

using Sender = platform::QueueSender<std::string>;
using Receiver = platform::QueueReceiver<std::string>;

std::pair<Sender, Receiver> make(std::size_t count, std::size_t bytes) {
  return platform::make_queue<std::string>(platform::runtime_executor(), {count, bytes});
}

// Turns the outcome of one receive into text, so that a test can compare it in one line: index 1
// holds the item, index 2 means that no sender is left, and otherwise the wait ran out.
std::string take(Receiver& r, std::chrono::milliseconds wait = 1000ms) {
  auto outcome = test::run([&]() -> asio::awaitable<Receiver::Outcome> {
    co_return co_await r.receive(wait);
  }());
  if (outcome.index() == 1) return std::get<1>(outcome);
  return outcome.index() == 2 ? "<no senders>" : "<timeout>";
}

// Starts a send on the runtime; `done` becomes 1 (accepted) or 2 (refused).
void send_later(Sender s, std::string item, std::size_t bytes, std::atomic<int>& done) {
  // Everything is passed as a parameter, not captured: the coroutine frame keeps its parameters,
  // while the lambda object is gone once send_later returns. `done` stays a reference, so the
  // caller's atomic must outlive the send.
  auto task = [](Sender s, std::string item, std::size_t bytes,
                 std::atomic<int>& done) -> asio::awaitable<void> {
    bool ok = co_await s.send(std::move(item), bytes);
    done = ok ? 1 : 2;
  };
  asio::co_spawn(platform::runtime_executor(), task(std::move(s), std::move(item), bytes, done), asio::detached);
}

// Blocks until the item is accepted, so it is in the queue before the test's next step.
void send_now(Sender& s, std::string item) {
  auto bytes = item.size();
  EXPECT_TRUE(test::run([&]() -> asio::awaitable<bool> { co_return co_await s.send(item, bytes); }()));
}

}  // namespace

TEST(QueueHandles, AnItemThatWouldPassTheBudgetWaitsAndKeepsItsPlace) {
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

TEST(QueueHandles, CountLimitAndOversizeItemAlone) {
  auto [sender, receiver] = make(2, 100);
  send_now(sender, "1");
  send_now(sender, "2");
  std::atomic<int> third{0};
  // Both places are taken, so this send has to wait although the bytes would fit.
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

TEST(QueueHandles, ClosingFailsWaitingAndLaterSendsAndSendersGoneIsReported) {
  {
    auto [sender, receiver] = make(1, 100);
    send_now(sender, "1");
    std::atomic<int> waiting{0};
    send_later(sender, "2", 1, waiting);
    std::this_thread::sleep_for(100ms);
    receiver.close();
    // Polls for at most half a second; 2 means that the waiting send was refused by the close.
    for (int i = 0; i < 50 && waiting == 0; ++i) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(waiting, 2);
    EXPECT_FALSE(test::run([&]() -> asio::awaitable<bool> { co_return co_await sender.send("3", 1); }()));
  }
  {
    auto [sender, receiver] = make(4, 100);
    // The copy is a sender of its own: the receiver reports that none is left only after both have
    // been reset.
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

TEST(Signal, AWakeUpGivenBeforeTheWaitIsKeptAndATimedWaitSaysWhichCameFirst) {
  test::run([]() -> asio::awaitable<void> {
    platform::Signal signal(co_await asio::this_coro::executor);
    {
      platform::Signal fresh(co_await asio::this_coro::executor);
      fresh.notify();
      EXPECT_TRUE(co_await fresh.wait_for(1000ms)) << "fresh";
    }
    auto t0 = Clock::now();
    EXPECT_FALSE(co_await signal.wait_for(50ms));
    EXPECT_GE(Clock::now() - t0, 45ms);
    // A wait that timed out must not swallow the next wake-up.
    signal.notify();
    signal.notify();  // kept once, not counted
    t0 = Clock::now();
    EXPECT_TRUE(co_await signal.wait_for(1000ms));
    EXPECT_LT(Clock::now() - t0, 500ms);
    // The wait before used up the one kept wake-up, so this one must run out.
    EXPECT_FALSE(co_await signal.wait_for(20ms));
  }());
}
