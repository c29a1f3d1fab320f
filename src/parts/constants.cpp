/*
 * Maps the environment's log setting to a level and keeps the answer for the life of the process.
 */
#include "parts/constants.hpp"

#include <cstdlib>

namespace korvane::parts::constants {

logging::Level parse_log_filter_level(std::optional<std::string_view> value) {
  using logging::Level;
  if (!value) return Level::Info;
  if (*value == "trace") return Level::Trace;
  if (*value == "debug") return Level::Debug;
  if (*value == "info") return Level::Info;
  if (*value == "warn") return Level::Warn;
  if (*value == "error") return Level::Error;
  return Level::Info;
}

logging::Level LOG_FILTER_LEVEL() {
  // A static local is set once even when threads race here; later changes to the variable have no
  // effect.
  static const logging::Level level = [] {
    const char* raw = std::getenv("LOG_FILTER_LEVEL");
    return parse_log_filter_level(raw ? std::optional<std::string_view>(raw) : std::nullopt);
  }();
  return level;
}

}  // namespace korvane::parts::constants
