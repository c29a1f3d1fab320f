#pragma once
// When a connection pings its peer, and when it gives a silent peer up. The
// rule holds only numbers; the count of unanswered pings lives with each
// connection, guarded by whatever guards the connection, and the rule moves it.
// No sockets here, so each step can be tested on its own.
#include <chrono>
#include <cstdint>

namespace korvane::platform {

class KeepAlive {
 public:
  using Clock = std::chrono::steady_clock;

  // Where a full count gives the peer up: before the next ping, which then
  // never goes out, or once the ping past the limit has gone out.
  enum class GiveUp { BeforePing, AfterPing };

  // What a ping that went out means for its connection.
  enum class Sent {
    First,       // nothing was unanswered before it
    Unanswered,  // an earlier ping is still unanswered
    OverLimit,   // more pings are unanswered than the rule allows: drop the connection
  };

  // Pings that only keep the path open: silence never gives the peer up.
  constexpr explicit KeepAlive(std::chrono::milliseconds period) : period_(period) {}
  constexpr KeepAlive(std::chrono::milliseconds period, std::uint16_t max_unanswered, GiveUp give_up)
      : period_(period), max_unanswered_(max_unanswered), give_up_(give_up) {}

  // How often a connection is pinged.
  constexpr std::chrono::milliseconds period() const { return period_; }
  constexpr std::uint16_t max_unanswered() const { return max_unanswered_; }

  // True when the peer is given up without sending another ping.
  bool gives_up_before_ping(std::uint16_t unanswered) const;
  // Counts a ping that went out.
  Sent ping_sent(std::uint16_t& unanswered) const;
  // Any frame from the peer shows it is there.
  static void heard(std::uint16_t& unanswered) { unanswered = 0; }

  // Pings on a fixed beat, for a loop that waits on other sources too. The
  // first is due one period after the start; each next one a period after the
  // previous one was due, so a late ping does not move the beat.
  class Timer {
   public:
    Timer(Clock::duration period, Clock::time_point start) : period_(period), next_(start + period) {}
    // True, once, when a ping is due at `now`.
    bool take_due(Clock::time_point now);
    Clock::time_point next_due() const { return next_; }

   private:
    Clock::duration period_;
    Clock::time_point next_;
  };
  Timer timer(Clock::time_point start = Clock::now()) const { return Timer(period_, start); }

 private:
  std::chrono::milliseconds period_;
  std::uint16_t max_unanswered_ = 0;  // 0: no limit
  GiveUp give_up_ = GiveUp::AfterPing;
};

}  // namespace korvane::platform
