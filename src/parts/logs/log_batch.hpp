#pragma once
// The batching rule of one program's log tail, without a socket or a clock
// of its own: lines in, "send this batch now" out; delivered batches in,
// "record this position now" out. The tail feeds it and acts on what it
// says; the rule can be stepped through alone.
#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace korvane::parts::cc::program_logs {

// One line of a container log made ready for its program's channel.
struct LogEntry {
  std::string frame;    // the text frame: create_payload's object, compact
  std::string message;  // the text after the time, kept only while the debug log is on
  std::string time;     // the line's RFC 3339 time
};

class LogBatcher {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::size_t MAX_LINES = 100;
  // A larger frame goes alone.
  static constexpr std::size_t MAX_BYTES = std::size_t{1} << 20;
  static constexpr Clock::duration QUIET = std::chrono::seconds(1);
  // Recording a position rewrites the program's positions file: once a
  // second per busy program was most of the forwarding's cost, and wear on a
  // device's flash. A crash between two records resends at most this much
  // more than the rewind resends anyway.
  static constexpr Clock::duration RECORD_EVERY = std::chrono::seconds(5);

  enum class Step { Wait, Send };

  struct Batch {
    std::vector<LogEntry> entries;
    // The last line's time: recorded as the position once delivered.
    std::string position_time;
  };

  explicit LogBatcher(Clock::time_point start) : last_flush_(start) {}

  // Send when the batch is full by lines or bytes, or when a second has
  // passed since the last send (or the start): a line after a pause goes at
  // once with the ones before it.
  Step add(LogEntry entry, Clock::time_point now);
  // Send when a batch is waiting and its second is up.
  Step tick(Clock::time_point now) const;
  // When tick will say Send, or nothing while the batch is empty.
  std::optional<Clock::time_point> due_at() const;
  // Lines that would fill the batch.
  std::size_t room() const { return entries_.size() >= MAX_LINES ? 0 : MAX_LINES - entries_.size(); }
  bool empty() const { return entries_.empty(); }
  // Hands the batch over for sending.
  Batch take();
  // The send has finished, whatever its outcome: the next second starts now,
  // so a send that took long is not followed by a batch of one line.
  void sent(Clock::time_point now) { last_flush_ = now; }
  // The batch whose last line had `time` was delivered (or the cloud wants
  // none of the program's lines): that time is the position to record. Says
  // which position to record now: the first delivered one at once, then at
  // most one every RECORD_EVERY; a later one replaces a position not yet
  // recorded.
  std::optional<std::string> delivered(std::string time, Clock::time_point now);
  // The delivered position not yet recorded, for the end of the request.
  std::optional<std::string> take_unrecorded() { return std::exchange(unrecorded_, std::nullopt); }

 private:
  std::vector<LogEntry> entries_;
  std::size_t bytes_ = 0;
  Clock::time_point last_flush_;
  std::optional<Clock::time_point> last_record_;
  std::optional<std::string> unrecorded_;
};

}  // namespace korvane::parts::cc::program_logs
