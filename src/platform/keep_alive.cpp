#include "platform/keep_alive.hpp"

#include <limits>

namespace korvane::platform {

bool KeepAlive::gives_up_before_ping(std::uint16_t unanswered) const {
  return give_up_ == GiveUp::BeforePing && max_unanswered_ > 0 && unanswered >= max_unanswered_;
}

KeepAlive::Sent KeepAlive::ping_sent(std::uint16_t& unanswered) const {
  const bool first = unanswered == 0;
  // A rule without a limit may count for ever; the count stops at its top.
  if (unanswered < std::numeric_limits<std::uint16_t>::max()) ++unanswered;
  if (give_up_ == GiveUp::AfterPing && max_unanswered_ > 0 && unanswered > max_unanswered_) return Sent::OverLimit;
  return first ? Sent::First : Sent::Unanswered;
}

bool KeepAlive::Timer::take_due(Clock::time_point now) {
  if (now < next_) return false;
  next_ += period_;
  return true;
}

}  // namespace korvane::platform
