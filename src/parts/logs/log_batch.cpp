/*
 * Decides when a program's log lines are sent and when a delivered position is recorded, judging
 * only by the times passed in. Taking a batch does not restart the quiet second; the owner must
 * report the finished send for that.
 */
#include "parts/logs/log_batch.hpp"

#include <utility>

namespace korvane::parts::cc::program_logs {

LogBatcher::Step LogBatcher::add(LogEntry entry, Clock::time_point now) {
  bytes_ += entry.frame.size();
  entries_.push_back(std::move(entry));
  // The new line counts, so the hundredth completes its own batch.
  bool full = entries_.size() >= MAX_LINES || bytes_ >= MAX_BYTES;
  return full || now - last_flush_ >= QUIET ? Step::Send : Step::Wait;
}

LogBatcher::Step LogBatcher::tick(Clock::time_point now) const {
  return !entries_.empty() && now >= last_flush_ + QUIET ? Step::Send : Step::Wait;
}

std::optional<LogBatcher::Clock::time_point> LogBatcher::due_at() const {
  if (entries_.empty()) return std::nullopt;
  return last_flush_ + QUIET;
}

LogBatcher::Batch LogBatcher::take() {
  Batch out;
  if (!entries_.empty()) out.position_time = entries_.back().time;
  out.entries = std::exchange(entries_, {});
  bytes_ = 0;
  return out;
}

std::optional<std::string> LogBatcher::delivered(std::string time, Clock::time_point now) {
  if (time.empty()) return std::nullopt;
  unrecorded_ = std::move(time);
  // After a record at 0 s, a delivery at 3 s only waits in unrecorded_; one at 5 s replaces it and
  // is recorded.
  if (last_record_ && now - *last_record_ < RECORD_EVERY) return std::nullopt;
  last_record_ = now;
  return take_unrecorded();
}

}  // namespace korvane::parts::cc::program_logs
