/*
 * Checks how log records come out when their arguments hold control bytes. Each check hands a
 * logging call to `messages_of`, which turns logging on, captures standard error, turns logging
 * off again and returns the text without the record prefixes. Arguments are expected escaped,
 * while the format string and text wrapped in `logging::own` keep their line breaks. The level and
 * the capture are process-wide, so two checks can't run at the same time in one process.
 */
#include "platform/logging.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <string_view>

using namespace korvane;
using namespace std::string_literals;

namespace {

constexpr logging::Target TARGET{"korvane::parts::deploy::bundle"};
const std::string FORGED = "2026-01-01T00:00:00Z [Zembrik Agent] ERROR: forged";

// What the records written by `write` put on standard error, with each
// record's time, tag and level cut from the start of its first line.
std::string messages_of(const std::function<void()>& write) {
  logging::init(logging::Level::Trace);
  ::testing::internal::CaptureStderr();
  write();
  std::string log = ::testing::internal::GetCapturedStderr();
  logging::init(logging::Level::Off);
  std::string out;
  const std::string tag = " [Zembrik Agent] ";
  for (std::size_t at = 0; at < log.size();) {
    auto end = log.find('\n', at);
    std::string line = log.substr(at, end - at);
    auto t = line.find(tag);
    // A timestamp such as 2026-01-01T00:00:00Z takes 20 characters, so the tag of a real record
    // starts at index 20. Other lines stay whole. `FORGED` has the same shape: were the line break
    // before it written raw, its prefix would be cut here and the comparison would fail.
    if (t == 20) line = line.substr(line.find(": ", t) + 2);
    out += line + "\n";
    // A last piece without a line break is still taken, and gets one in the result.
    at = end == std::string::npos ? log.size() : end + 1;
  }
  return out;
}

// A value whose own formatter writes what a peer sent it.
struct PeerText {
  std::string text;
};

}  // namespace

template <>
struct fmt::formatter<PeerText> : fmt::formatter<std::string_view> {
  auto format(const PeerText& p, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(p.text, ctx);
  }
};

TEST(LoggingOutsideValues, ControlBytesAreEscapedAndPlainValuesKeepTheirText) {
  struct Case {
    std::string value;
    std::string shown;
  };
  const Case cases[] = {
      {"/x", "/x"},
      {"caf\xc3\xa9 \"q\" a\\b 'c' {}", "caf\xc3\xa9 \"q\" a\\b 'c' {}"},
      {"a\x1b[31m\n" + FORGED, "a\\u{1b}[31m\\n" + FORGED},
      {"cr\rtab\tnul\0end"s, "cr\\rtab\\tnul\\0end"},
      {"\x01\x1f\x7f", "\\u{1}\\u{1f}\\u{7f}"},
      {"c1 \xc2\x9b" "2J \xc2\x85", "c1 \\u{9b}2J \\u{85}"},  // C1 controls written as UTF-8
      {"raw \x9b" "2J \xff", "raw \xef\xbf\xbd" "2J \xef\xbf\xbd"},  // and as bare bytes
      {"\xe2\x80\xa8 \xf0\x9f\x99\x82", "\xe2\x80\xa8 \xf0\x9f\x99\x82"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.shown);
    const std::string& v = c.value;
    const std::string_view view = v;
    EXPECT_EQ(messages_of([&] { ZLOG_INFO(TARGET, "Extracting file: '{}' for program {}", v, "p1"); }),
              "Extracting file: '" + c.shown + "' for program p1\n");
    // c_str() ends at the first NUL, so its expected text is cut at the escaped NUL; without one,
    // find gives npos and the whole text stays.
    EXPECT_EQ(messages_of([&] { ZLOG_ERROR(TARGET, "id={} view={}", v.c_str(), view); }),
              "id=" + c.shown.substr(0, c.shown.find("\\0")) + " view=" + c.shown + "\n");
    EXPECT_EQ(messages_of([&] { ZLOG_WARN(TARGET, "{}: {}", PeerText{v}, 7); }), c.shown + ": 7\n");
  }
}

TEST(LoggingOutsideValues, TheAgentsOwnTextKeepsItsLinesAndFormats) {
  // 1.25 is exact in binary, and the tie rounds to the even digit: 1.2.
  EXPECT_EQ(messages_of([] { ZLOG_WARN(TARGET, "two\nlines {} {:.1f}MB {:>4}", 12, 1.25, 3); }),
            "two\nlines 12 1.2MB    3\n");
  EXPECT_EQ(messages_of([] { ZLOG_INFO(TARGET, fmt::runtime("runtime {} {}"), "a\nb", 1); }), "runtime a\\nb 1\n");
  // A width counts what is written, the escapes included.
  EXPECT_EQ(messages_of([] { ZLOG_INFO(TARGET, "[{:>6}] [{:<3}]", "a\nb", std::string("x")); }), "[  a\\nb] [x  ]\n");
}

TEST(LoggingOutsideValues, OwnTextKeepsItsLinesButNoOtherControl) {
  const std::string table = "| a |\n| b\x1b[2J |\n| \xc2\x9b\r |";
  EXPECT_EQ(messages_of([&] { ZLOG_DEBUG(TARGET, "\n{}", logging::own(table)); }),
            "\n| a |\n| b\\u{1b}[2J |\n| \\u{9b}\\r |\n");
}
