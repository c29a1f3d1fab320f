#include "platform/program_id.hpp"

#include <array>

namespace korvane::platform {

namespace {

constexpr std::size_t kMaxLength = 128;

// Entries of the programs directory that belong to the agent, not to a program.
constexpr std::array<std::string_view, 1> kReservedNames = {"log_positions"};

bool is_alnum(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
}

}  // namespace

bool is_valid_program_id(std::string_view id) {
  if (id.empty() || id.size() > kMaxLength || !is_alnum(id.front())) return false;
  for (char c : id) {
    if (!is_alnum(c) && c != '_' && c != '.' && c != '-') return false;
  }
  if (id.find("..") != std::string_view::npos) return false;
  for (std::string_view reserved : kReservedNames) {
    if (id == reserved) return false;
  }
  return true;
}

}  // namespace korvane::platform
