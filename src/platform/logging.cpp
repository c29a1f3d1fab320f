/*
 * Decides which records are written and sends them to standard error through one process-wide
 * spdlog logger. A record first passes enabled(), which needs no lock: it reads an atomic filter
 * and a constant list of muted targets. Arguments are then escaped through append_escaped() while
 * the message is formatted, and write() hands the finished text to the logger. Until init() has
 * run, the filter stands at Off and the logger pointer is null.
 */
#include "platform/logging.hpp"

#include "platform/encoding.hpp"

#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <memory>

namespace korvane::logging {

namespace {

std::atomic<int> g_filter{static_cast<int>(Level::Off)};
std::shared_ptr<spdlog::logger> g_logger;

// Records of the agent's own HTTP and Docker Engine client layers never reach
// the log, whatever the filter level says.
constexpr std::array<std::string_view, 2> SWITCHED_OFF = {
    "korvane::platform::http",
    "korvane::platform::docker",
};

spdlog::level::level_enum to_spdlog(Level level) {
  switch (level) {
    case Level::Error: return spdlog::level::err;
    case Level::Warn: return spdlog::level::warn;
    case Level::Info: return spdlog::level::info;
    case Level::Debug: return spdlog::level::debug;
    case Level::Trace: return spdlog::level::trace;
    case Level::Off: break;
  }
  return spdlog::level::off;
}

// "%W": the level in capitals, not padded.
class LevelFlag final : public spdlog::custom_flag_formatter {
 public:
  void format(const spdlog::details::log_msg& msg, const std::tm&,
              spdlog::memory_buf_t& dest) override {
    std::string_view text;
    switch (msg.level) {
      case spdlog::level::err:
      case spdlog::level::critical: text = "ERROR"; break;
      case spdlog::level::warn: text = "WARN"; break;
      case spdlog::level::info: text = "INFO"; break;
      case spdlog::level::debug: text = "DEBUG"; break;
      default: text = "TRACE"; break;
    }
    dest.append(text.data(), text.data() + text.size());
  }
  // spdlog clones a formatter together with its custom flags; this one holds no state, so a new
  // object serves as the copy.
  std::unique_ptr<custom_flag_formatter> clone() const override {
    return std::make_unique<LevelFlag>();
  }
};

// True when `text` is plain ASCII without control characters (a line feed
// allowed when `keep_lines`): it is written as it is, with no copy.
bool is_plain(std::string_view text, bool keep_lines) {
  return std::all_of(text.begin(), text.end(), [keep_lines](char ch) {
    // The cast makes bytes from 0x80 up compare as large values, so UTF-8 text counts as not plain
    // and goes through escape_controls.
    const auto c = static_cast<unsigned char>(ch);
    return (c >= 0x20 && c < 0x7f) || (keep_lines && c == '\n');
  });
}

fmt::appender append(fmt::appender out, std::string_view text) { return std::copy(text.begin(), text.end(), out); }

}  // namespace

fmt::appender append_escaped(fmt::appender out, std::string_view text, bool keep_lines) {
  if (is_plain(text, keep_lines)) return append(out, text);
  if (!keep_lines) return append(out, platform::encoding::escape_controls(text));
  // Escapes line by line and puts each line feed back. For "ab\ncd" the first pass takes "ab" and
  // moves `at` to 3; the second finds no line feed, takes the rest and returns.
  for (std::size_t at = 0;;) {
    const auto end = text.find('\n', at);
    out = append(out, platform::encoding::escape_controls(text.substr(at, end - at)));
    if (end == std::string_view::npos) return out;
    *out++ = '\n';
    at = end + 1;
  }
}

void init(Level filter) {
  auto sink = std::make_shared<spdlog::sinks::stderr_sink_mt>();
  auto formatter = std::make_unique<spdlog::pattern_formatter>(
      spdlog::pattern_time_type::utc, std::string("\n"));
  // The flag has to be known before set_pattern compiles the pattern that uses it.
  formatter->add_flag<LevelFlag>('W');
  formatter->set_pattern("%Y-%m-%dT%H:%M:%SZ [Zembrik Agent] %W: %v");
  sink->set_formatter(std::move(formatter));
  auto logger = std::make_shared<spdlog::logger>("korvane", std::move(sink));
  // The logger lets every level through, since enabled() has already done the filtering.
  logger->set_level(spdlog::level::trace);
  logger->flush_on(spdlog::level::trace);
  g_logger = std::move(logger);
  // Stored last, with release order: a thread whose acquire load in enabled() sees the new filter
  // also sees g_logger set.
  g_filter.store(static_cast<int>(filter), std::memory_order_release);
}

bool enabled(Level level, Target target) {
  // Larger numbers are more verbose: with the filter at Info (3), Warn (2) passes and Debug (4) is
  // dropped.
  if (static_cast<int>(level) > g_filter.load(std::memory_order_acquire)) return false;
  for (auto off : SWITCHED_OFF) {
    // A prefix match, so targets nested below a listed path are muted too.
    if (target.path.substr(0, off.size()) == off) return false;
  }
  return true;
}

void write(Level level, std::string_view message) {
  if (g_logger) g_logger->log(to_spdlog(level), message);
}

}  // namespace korvane::logging
