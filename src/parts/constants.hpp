#pragma once
// The agent's identity and process-wide settings.
#include "platform/logging.hpp"

#include <array>
#include <optional>
#include <string_view>

namespace korvane::parts::constants {

inline constexpr std::string_view AGENT_VERSION = "1.0.26";
inline constexpr std::string_view AGENT_VARIANT = "base";
inline constexpr std::string_view AGENT_ARCHITECTURE = "armv7";
inline constexpr std::array<std::string_view, 0> AGENT_CAPABILITIES = {};

// The filter level named by a LOG_FILTER_LEVEL value: an exact, case-sensitive
// match of "trace", "debug", "info", "warn" or "error"; anything else is info.
logging::Level parse_log_filter_level(std::optional<std::string_view> value);

// LOG_FILTER_LEVEL, read from the environment once, on first use.
logging::Level LOG_FILTER_LEVEL();

}  // namespace korvane::parts::constants
