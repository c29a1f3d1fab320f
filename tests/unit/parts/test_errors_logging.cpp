/*
 * These tests pin texts that other tools or people may match on: error codes with their
 * descriptions, the fatal error record and the log line format. They also check how a level name
 * is parsed and which messages are dropped. Output is checked by letting a child process log and
 * exit, then matching its stderr against a pattern anchored at both ends, so that an extra line
 * fails the test just as a missing one does.
 */
#include "parts/constants.hpp"
#include "parts/errors.hpp"
#include "platform/logging.hpp"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

using namespace korvane;
using parts::errors::ErrorCode;

TEST(ErrorCode, CodesAndDescriptions) {
  struct Case {
    ErrorCode kind;
    const char* code;
    const char* description;
  } cases[] = {
      {ErrorCode::InvalidCredentials, "ZBK-E10000", "The provided agent ID and secret are not correct."},
      {ErrorCode::UnhandledAuthenticationError, "ZBK-E10002", "Unhandled/unknown authentication error."},
      {ErrorCode::OperatingSystemNotDetected, "ZBK-E10005", "Could not detect the operating system."},
      {ErrorCode::ConfigMalformedOrMissing, "ZBK-E10007", "The configuration YAML file is malformed or missing."},
      {ErrorCode::RelayConfigNotifyFailed, "ZBK-E10010",
       "Cannot notify the server that changes have been made locally related to the implementation of relay "
       "configurations"},
      {ErrorCode::SystemStateNotifyFailed, "ZBK-E10011", "Cannot notify the server of the local system state."},
      {ErrorCode::InvalidJsonResponse, "ZBK-E10016", "Could not decode response as valid JSON."},
  };
  // The message is checked against the two literals joined by " - ", not against code() and
  // description(), so a mistake in those cannot hide itself.
  for (const auto& c : cases) {
    EXPECT_EQ(parts::errors::code(c.kind), c.code);
    EXPECT_EQ(parts::errors::description(c.kind), c.description);
    EXPECT_EQ(parts::errors::message(c.kind), std::string(c.code) + " - " + c.description);
  }
}

TEST(ErrorCodeDeath, ConcurrentFatalErrorsWriteOneRecord) {
  // Both threads call fatal_error together: exactly one record, exit status 1.
  EXPECT_EXIT(
      {
        logging::init(logging::Level::Error);
        std::vector<std::thread> threads;
        for (int i = 0; i < 8; ++i) {
          // One of these calls has to end the process. If they all returned, the joins would
          // finish, the statement would run to its end and the death test would fail. The pattern
          // allows a newline only at the very end, so a second record would not match.
          threads.emplace_back([] { parts::errors::fatal_error("boom"); });
        }
        for (auto& t : threads) t.join();
      },
      testing::ExitedWithCode(1), "^[^\n]*ERROR: Error: boom\n$");
}

// Names match exactly, in lower case and without trimming. Unset, empty and unknown values all
// give Info, and so does "off", which does not silence the log.
TEST(Logging, FilterLevelTable) {
  using logging::Level;
  struct Case {
    std::optional<std::string_view> value;
    Level want;
  } cases[] = {
      {std::nullopt, Level::Info}, {"trace", Level::Trace}, {"debug", Level::Debug}, {"info", Level::Info},
      {"warn", Level::Warn},       {"error", Level::Error}, {"DEBUG", Level::Info},  {" debug", Level::Info},
      {"off", Level::Info},        {"", Level::Info},       {"warning", Level::Info},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parts::constants::parse_log_filter_level(c.value), c.want) << (c.value ? *c.value : "unset");
  }
}

// The level is Trace, so nothing is dropped for its level. The http_client and docker_client lines
// must vanish because of their targets, the second even though it is an error. A newline inside a
// message is printed as it is, with no second prefix. Status 3 differs from the 1 of a fatal
// error, and _Exit skips the exit handlers, so the lines must have been written by then.
TEST(LoggingDeath, LineFormatAndSwitchedOffTargets) {
  EXPECT_EXIT(
      {
        logging::init(logging::Level::Trace);
        ZLOG_TRACE(logging::Target{"korvane::platform::http_client"}, "hidden http");
        ZLOG_ERROR(logging::Target{"korvane::platform::docker_client"}, "hidden docker");
        ZLOG_WARN(logging::Target{"korvane::parts::cc"}, "two\nlines");
        ZLOG_TRACE(logging::Target{"korvane"}, "t {}", 1);
        std::_Exit(3);
      },
      testing::ExitedWithCode(3),
      "^[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}Z \\[Zembrik Agent\\] WARN: two\nlines\n"
      "[0-9TZ:-]+ \\[Zembrik Agent\\] TRACE: t 1\n$");
}

TEST(Logging, NothingIsFormattedBelowTheLevel) {
  // The message arguments must not be evaluated into text when filtered out.
  int formatted = 0;
  logging::init(logging::Level::Info);
  // Counts its own calls. A plain function would evaluate arg() before it could look at the level;
  // the macro has to test the level first for the count to stay 0.
  auto arg = [&] {
    ++formatted;
    return 1;
  };
  ZLOG_DEBUG(logging::Target{"korvane"}, "{}", arg());
  EXPECT_EQ(formatted, 0);
  // Info is in force, so Debug is off while the more severe Error still passes.
  EXPECT_FALSE(logging::enabled(logging::Level::Debug, {"korvane"}));
  EXPECT_TRUE(logging::enabled(logging::Level::Error, {"korvane::parts::errors"}));
}
