#pragma once
// Small text helpers shared across the agent.
#include <string_view>

namespace korvane::platform {

// `s` without leading and trailing ASCII white space (space, tab, line feed,
// carriage return, form feed, vertical tab), as tools print it around their
// output. Not for HTTP fields, whose optional white space is space and tab
// only.
constexpr std::string_view trim(std::string_view s) {
  constexpr std::string_view WHITE = " \t\n\r\f\v";
  auto first = s.find_first_not_of(WHITE);
  if (first == std::string_view::npos) return {};
  return s.substr(first, s.find_last_not_of(WHITE) - first + 1);
}

}  // namespace korvane::platform
