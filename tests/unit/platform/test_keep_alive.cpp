#include "platform/keep_alive.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

using namespace korvane;
using namespace std::chrono_literals;
using platform::KeepAlive;

namespace {

// Plays a script against a rule and one connection's count: 'p' is a ping
// pass (the rule may give the peer up before sending), 'h' a frame heard.
// Each pass writes what became of it: "F" first, "U" unanswered, "O" over the
// limit (sent, then dropped), "D" dropped before sending; then the count.
std::string play(const KeepAlive& rule, std::string_view script) {
  std::uint16_t unanswered = 0;
  std::string trace;
  for (char step : script) {
    if (step == 'h') {
      KeepAlive::heard(unanswered);
      trace += "h ";
      continue;
    }
    if (rule.gives_up_before_ping(unanswered)) {
      trace += "D" + std::to_string(unanswered) + " ";
      continue;
    }
    switch (rule.ping_sent(unanswered)) {
      case KeepAlive::Sent::First: trace += "F"; break;
      case KeepAlive::Sent::Unanswered: trace += "U"; break;
      case KeepAlive::Sent::OverLimit: trace += "O"; break;
    }
    trace += std::to_string(unanswered) + " ";
  }
  if (!trace.empty()) trace.pop_back();
  return trace;
}

struct Case {
  const char* name;
  KeepAlive rule;
  const char* script;
  const char* trace;
};

const Case CASES[] = {
    // The fourth ping without an answer goes out, then the connection is dropped.
    {"after_ping_limit_3", KeepAlive(2s, 3, KeepAlive::GiveUp::AfterPing), "pppp", "F1 U2 U3 O4"},
    {"after_ping_answer_resets", KeepAlive(2s, 3, KeepAlive::GiveUp::AfterPing), "ppphpppp",
     "F1 U2 U3 h F1 U2 U3 O4"},
    // Three pings go out; the fourth pass gives the peer up without sending.
    {"before_ping_limit_3", KeepAlive(3s, 3, KeepAlive::GiveUp::BeforePing), "ppppp", "F1 U2 U3 D3 D3"},
    {"before_ping_answer_resets", KeepAlive(3s, 3, KeepAlive::GiveUp::BeforePing), "pphpph",
     "F1 U2 h F1 U2 h"},
    {"before_ping_limit_1", KeepAlive(3s, 1, KeepAlive::GiveUp::BeforePing), "pp", "F1 D1"},
    {"after_ping_limit_1", KeepAlive(3s, 1, KeepAlive::GiveUp::AfterPing), "pp", "F1 O2"},
    // Without a limit silence never drops the connection.
    {"no_limit", KeepAlive(60s), "pppppp", "F1 U2 U3 U4 U5 U6"},
};

TEST(KeepAlive, CountsPingsAndGivesUpWhereTheRuleSays) {
  for (const auto& c : CASES) EXPECT_EQ(play(c.rule, c.script), c.trace) << c.name;
}

TEST(KeepAlive, CountWithoutLimitStopsAtItsTop) {
  KeepAlive rule(60s);
  std::uint16_t unanswered = 65534;
  EXPECT_EQ(rule.ping_sent(unanswered), KeepAlive::Sent::Unanswered);
  EXPECT_EQ(rule.ping_sent(unanswered), KeepAlive::Sent::Unanswered);
  EXPECT_EQ(unanswered, 65535);
}

TEST(KeepAlive, TimerKeepsItsBeatWhenPingsAreLate) {
  const auto t0 = KeepAlive::Clock::time_point{} + 1000s;
  auto timer = KeepAlive(60s).timer(t0);
  EXPECT_EQ(timer.next_due(), t0 + 60s);
  EXPECT_FALSE(timer.take_due(t0));
  EXPECT_FALSE(timer.take_due(t0 + 59s));
  EXPECT_TRUE(timer.take_due(t0 + 60s));
  EXPECT_FALSE(timer.take_due(t0 + 60s));  // once per beat
  EXPECT_EQ(timer.next_due(), t0 + 120s);
  // A loop that looks late owes the missed pings, one a look, then is back on its beat.
  EXPECT_TRUE(timer.take_due(t0 + 250s));
  EXPECT_TRUE(timer.take_due(t0 + 250s));
  EXPECT_TRUE(timer.take_due(t0 + 250s));
  EXPECT_FALSE(timer.take_due(t0 + 250s));
  EXPECT_EQ(timer.next_due(), t0 + 300s);
}

}  // namespace
