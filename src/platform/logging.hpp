#pragma once
// Leveled records with a module-path target. The level and target are tested
// before the message is formatted; each record becomes one line on standard
// error, written in one piece.
//
// Every value a record carries is taken for text from outside (a name from
// the cloud, an engine's error, a bundle's entry, a peer's id): its control
// characters are written escaped (encoding::escape_controls), so no value can
// steer a terminal or start a line that reads as a record of its own. Text
// without control characters is written exactly as it is. Only the format
// string, the agent's own text, may hold line feeds; a message the agent
// composes itself with lines of its own goes through `own`.
#include <fmt/format.h>

#include <string>
#include <string_view>
#include <type_traits>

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

// Text the agent composed itself, over several lines: its line feeds are
// kept, every other control character is still escaped. Whoever composes it
// escapes the outside values it holds (encoding::escape_controls).
struct Own {
  std::string_view text;
};
inline Own own(std::string_view text) { return Own{text}; }

// `text` appended with its control characters escaped; `keep_lines` keeps
// its line feeds.
fmt::appender append_escaped(fmt::appender out, std::string_view text, bool keep_lines = false);

namespace detail {

struct OutsideText {
  std::string_view text;
};

template <class T>
struct Outside {
  const T* value;
};

// Numbers cannot carry a control character; `Own` escapes itself.
template <class T>
inline constexpr bool kWrittenAsIs =
    (std::is_arithmetic_v<T> && !std::is_same_v<T, char>) || std::is_enum_v<T> || std::is_same_v<T, Own>;

// What a record's argument is formatted as: a number as itself, text as
// outside text, anything else through its own formatter and then escaped.
template <class T>
decltype(auto) record_arg(const T& value) {
  if constexpr (kWrittenAsIs<T>) {
    return (value);
  } else if constexpr (std::is_convertible_v<const T&, std::string_view>) {
    return OutsideText{std::string_view(value)};
  } else {
    return Outside<T>{&value};
  }
}

template <class T>
using record_arg_t = std::remove_cvref_t<decltype(record_arg(std::declval<const T&>()))>;

}  // namespace detail

// The message of a record: `format` with every argument escaped as above.
template <class... T>
std::string format_message(fmt::format_string<detail::record_arg_t<T>...> format, const T&... args) {
  return fmt::vformat(format, fmt::make_format_args(detail::record_arg(args)...));
}

}  // namespace korvane::logging

template <>
struct fmt::formatter<korvane::logging::detail::OutsideText> : fmt::formatter<std::string_view> {
  bool plain = true;
  constexpr auto parse(fmt::format_parse_context& ctx) {
    plain = ctx.begin() == ctx.end() || *ctx.begin() == '}';
    return fmt::formatter<std::string_view>::parse(ctx);
  }
  auto format(const korvane::logging::detail::OutsideText& v, fmt::format_context& ctx) const {
    if (plain) return korvane::logging::append_escaped(ctx.out(), v.text);
    fmt::memory_buffer escaped;
    korvane::logging::append_escaped(fmt::appender(escaped), v.text);
    return fmt::formatter<std::string_view>::format(std::string_view(escaped.data(), escaped.size()), ctx);
  }
};

template <class T>
struct fmt::formatter<korvane::logging::detail::Outside<T>> : fmt::formatter<T> {
  auto format(const korvane::logging::detail::Outside<T>& v, fmt::format_context& ctx) {
    fmt::memory_buffer text;
    fmt::format_context own_ctx(fmt::appender(text), ctx.args(), ctx.locale());
    fmt::formatter<T>::format(*v.value, own_ctx);
    return korvane::logging::append_escaped(ctx.out(), std::string_view(text.data(), text.size()));
  }
};

template <>
struct fmt::formatter<korvane::logging::Own> : fmt::formatter<std::string_view> {
  auto format(const korvane::logging::Own& v, fmt::format_context& ctx) const {
    return korvane::logging::append_escaped(ctx.out(), v.text, true);
  }
};

#define ZLOG(level, target, ...)                                                   \
  do {                                                                             \
    if (::korvane::logging::enabled((level), (target)))                            \
      ::korvane::logging::write((level), ::korvane::logging::format_message(__VA_ARGS__)); \
  } while (0)

#define ZLOG_ERROR(target, ...) ZLOG(::korvane::logging::Level::Error, target, __VA_ARGS__)
#define ZLOG_WARN(target, ...) ZLOG(::korvane::logging::Level::Warn, target, __VA_ARGS__)
#define ZLOG_INFO(target, ...) ZLOG(::korvane::logging::Level::Info, target, __VA_ARGS__)
#define ZLOG_DEBUG(target, ...) ZLOG(::korvane::logging::Level::Debug, target, __VA_ARGS__)
#define ZLOG_TRACE(target, ...) ZLOG(::korvane::logging::Level::Trace, target, __VA_ARGS__)
