#pragma once
// Small text helpers shared across the agent.
#include <string>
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

// `s` with ASCII capitals made small and every other byte kept, whatever the
// locale: for names that compare without case (header names, schemes, hosts).
inline std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

}  // namespace korvane::platform
