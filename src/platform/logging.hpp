#pragma once
// Leveled records with a module-path target. The level and target are tested
// before the message is formatted; each record becomes one line on standard
// error, written in one piece.
#include <fmt/format.h>

#include <string>
#include <string_view>

namespace korvane::logging {

enum class Level { Off = 0, Error = 1, Warn = 2, Info = 3, Debug = 4, Trace = 5 };

struct Target {
  std::string_view path;
};

// Installs the process logger with the given filter level. Before this call
// every record is dropped.
void init(Level filter);

// True when a record of `level` from `target` would be written.
bool enabled(Level level, Target target);

// Writes an already formatted message (no check; use the macros).
void write(Level level, std::string_view message);

}  // namespace korvane::logging

#define ZLOG(level, target, ...)                                            \
  do {                                                                      \
    if (::korvane::logging::enabled((level), (target)))                     \
      ::korvane::logging::write((level), ::fmt::format(__VA_ARGS__));       \
  } while (0)

#define ZLOG_ERROR(target, ...) ZLOG(::korvane::logging::Level::Error, target, __VA_ARGS__)
#define ZLOG_WARN(target, ...) ZLOG(::korvane::logging::Level::Warn, target, __VA_ARGS__)
#define ZLOG_INFO(target, ...) ZLOG(::korvane::logging::Level::Info, target, __VA_ARGS__)
#define ZLOG_DEBUG(target, ...) ZLOG(::korvane::logging::Level::Debug, target, __VA_ARGS__)
#define ZLOG_TRACE(target, ...) ZLOG(::korvane::logging::Level::Trace, target, __VA_ARGS__)
