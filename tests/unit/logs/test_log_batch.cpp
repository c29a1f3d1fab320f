// The tail's batching rule, stepped through without a socket or a clock.
#include "parts/logs/log_batch.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

namespace pl = korvane::parts::cc::program_logs;
using namespace std::chrono_literals;
using Batcher = pl::LogBatcher;
using Step = Batcher::Step;

namespace {

struct Op {
  enum Kind { Add, Tick, Take, Sent, Delivered, End } kind;
  std::chrono::milliseconds at;  // since the start of the request
  std::size_t frame_bytes = 10;  // Add: the frame's size
  // Add and Tick: what the rule says. Take: how many lines go, and whose
  // time is to be recorded once they were delivered. Sent: the send is over.
  // Delivered: the last batch taken was delivered; the position to record
  // now ("" for none). End: the request ends; the position still to record.
  Step want = Step::Wait;
  std::size_t lines = 0;
  std::string position_time = {};
};

struct Case {
  const char* name;
  std::vector<Op> ops;
};

// Adds are numbered from 1; the n-th line's time is "t<n>".
void play(const Case& c) {
  const auto start = Batcher::Clock::time_point{} + 1h;
  Batcher batcher(start);
  int added = 0;
  std::string taken_time;
  for (std::size_t i = 0; i < c.ops.size(); ++i) {
    const Op& op = c.ops[i];
    SCOPED_TRACE(std::string(c.name) + ", step " + std::to_string(i));
    auto now = start + op.at;
    switch (op.kind) {
      case Op::Add: {
        ++added;
        pl::LogEntry entry{std::string(op.frame_bytes, 'f'), "m", "t" + std::to_string(added)};
        EXPECT_EQ(batcher.add(std::move(entry), now), op.want);
        break;
      }
      case Op::Tick:
        EXPECT_EQ(batcher.tick(now), op.want);
        break;
      case Op::Sent:
        batcher.sent(now);
        break;
      case Op::Take: {
        auto batch = batcher.take();
        EXPECT_EQ(batch.entries.size(), op.lines);
        EXPECT_EQ(batch.position_time, op.position_time);
        taken_time = batch.position_time;
        EXPECT_TRUE(batcher.empty());
        EXPECT_EQ(batcher.due_at(), std::nullopt);
        break;
      }
      case Op::Delivered:
        EXPECT_EQ(batcher.delivered(taken_time, now).value_or(""), op.position_time);
        break;
      case Op::End:
        EXPECT_EQ(batcher.take_unrecorded().value_or(""), op.position_time);
        EXPECT_EQ(batcher.take_unrecorded(), std::nullopt);
        break;
    }
  }
}

std::vector<Op> adds(std::size_t n, std::chrono::milliseconds at, std::size_t bytes = 10) {
  return std::vector<Op>(n, Op{Op::Add, at, bytes});
}

std::vector<Op> operator+(std::vector<Op> a, const std::vector<Op>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

TEST(LogBatcher, StepByStep) {
  const Case cases[] = {
      {"a quiet second sends what waits; nothing waits, nothing to send",
       {{Op::Tick, 500ms}, {Op::Add, 600ms}, {Op::Tick, 999ms}, {Op::Tick, 1000ms, 0, Step::Send},
        {Op::Take, 1000ms, 0, Step::Wait, 1, "t1"}, {Op::Sent, 1000ms}, {Op::Tick, 5000ms}}},
      {"250 lines at once go as 100, 100 and the last 50 after a second",
       adds(99, 0ms) + std::vector<Op>{{Op::Add, 0ms, 10, Step::Send}, {Op::Take, 0ms, 0, Step::Wait, 100, "t100"}, {Op::Sent, 0ms}} +
           adds(99, 0ms) + std::vector<Op>{{Op::Add, 0ms, 10, Step::Send}, {Op::Take, 0ms, 0, Step::Wait, 100, "t200"}, {Op::Sent, 0ms}} +
           adds(50, 0ms) +
           std::vector<Op>{{Op::Tick, 999ms}, {Op::Tick, 1000ms, 0, Step::Send},
                           {Op::Take, 1000ms, 0, Step::Wait, 50, "t250"}}},
      {"a line a second after the last send goes at once with those before it",
       {{Op::Add, 100ms}, {Op::Add, 1000ms, 10, Step::Send}, {Op::Take, 1000ms, 0, Step::Wait, 2, "t2"},
        {Op::Sent, 1000ms},
        {Op::Add, 1500ms}, {Op::Tick, 1999ms}, {Op::Add, 2000ms, 10, Step::Send},
        {Op::Take, 2000ms, 0, Step::Wait, 2, "t4"}}},
      {"a batch is full at 1 MiB of frames", adds(3, 0ms, 300 * 1024) +
           std::vector<Op>{{Op::Add, 0ms, 124 * 1024, Step::Send}, {Op::Take, 0ms, 0, Step::Wait, 4, "t4"}}},
      {"a frame of 1 MiB or more goes alone",
       {{Op::Add, 0ms, 1 << 20, Step::Send}, {Op::Take, 0ms, 0, Step::Wait, 1, "t1"}, {Op::Add, 0ms}}},
      // A send that took long (here 5 s on a slow uplink) is not followed by
      // batches of one line each: the second counts from its end.
      {"the second starts again when a send is over, delivered or not",
       {{Op::Add, 0ms}, {Op::Tick, 1000ms, 0, Step::Send}, {Op::Take, 1000ms, 0, Step::Wait, 1, "t1"},
        {Op::Sent, 6000ms}, {Op::Add, 6100ms}, {Op::Add, 6500ms}, {Op::Tick, 6999ms},
        {Op::Tick, 7000ms, 0, Step::Send}, {Op::Take, 7000ms, 0, Step::Wait, 2, "t3"}}},
  };
  for (const auto& c : cases) play(c);
}

// One delivered batch a second: recording each as the program's position
// rewrote its positions file every second.
std::vector<Op> delivered_batch(std::chrono::milliseconds at, int n, const char* record) {
  std::string time = "t" + std::to_string(n);
  return {{Op::Add, at, 10, Step::Send}, {Op::Take, at, 0, Step::Wait, 1, time}, {Op::Sent, at},
          {Op::Delivered, at, 0, Step::Wait, 0, record}};
}

TEST(LogBatcher, DeliveredPositionsAreRecordedAtMostEveryFiveSeconds) {
  const Case cases[] = {
      {"the first at once, then one per five seconds, the latest pending at the end",
       delivered_batch(1000ms, 1, "t1") + delivered_batch(2000ms, 2, "") + delivered_batch(5000ms, 3, "") +
           delivered_batch(6000ms, 4, "t4") + delivered_batch(7000ms, 5, "") +
           std::vector<Op>{{Op::End, 7500ms, 0, Step::Wait, 0, "t5"}}},
      {"nothing delivered since the last record: nothing left at the end",
       delivered_batch(1000ms, 1, "t1") + std::vector<Op>{{Op::End, 1500ms}}},
      {"a batch that was not delivered records nothing",
       {{Op::Add, 1000ms, 10, Step::Send}, {Op::Take, 1000ms, 0, Step::Wait, 1, "t1"}, {Op::Sent, 1000ms},
        {Op::End, 1500ms}}},
  };
  for (const auto& c : cases) play(c);
}

TEST(LogBatcher, RoomAndDueTimeTellTheTailWhenToWake) {
  const auto start = Batcher::Clock::time_point{} + 1h;
  Batcher batcher(start);
  EXPECT_EQ(batcher.room(), Batcher::MAX_LINES);
  EXPECT_EQ(batcher.due_at(), std::nullopt);
  batcher.add(pl::LogEntry{"f", "m", "t1"}, start + 300ms);
  EXPECT_EQ(batcher.room(), Batcher::MAX_LINES - 1);
  EXPECT_EQ(batcher.due_at(), start + 1s);
}

}  // namespace
