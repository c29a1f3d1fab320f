#include "platform/encoding.hpp"

#include <cstdint>

namespace korvane::platform::encoding {

namespace {

// Length of the well-formed UTF-8 sequence at the start of `s`, or 0 when the
// bytes there are not one (per the Unicode standard's table of well-formed
// byte sequences).
size_t utf8_sequence_length(std::string_view s) {
  auto b = [&](size_t i) { return static_cast<std::uint8_t>(s[i]); };
  if (s.empty()) return 0;
  std::uint8_t c = b(0);
  if (c < 0x80) return 1;
  size_t len;
  std::uint8_t lo = 0x80, hi = 0xBF;
  if (c >= 0xC2 && c <= 0xDF) len = 2;
  else if (c == 0xE0) { len = 3; lo = 0xA0; }
  else if (c >= 0xE1 && c <= 0xEC) len = 3;
  else if (c == 0xED) { len = 3; hi = 0x9F; }
  else if (c >= 0xEE && c <= 0xEF) len = 3;
  else if (c == 0xF0) { len = 4; lo = 0x90; }
  else if (c >= 0xF1 && c <= 0xF3) len = 4;
  else if (c == 0xF4) { len = 4; hi = 0x8F; }
  else return 0;
  if (s.size() < len) return 0;
  if (b(1) < lo || b(1) > hi) return 0;
  for (size_t i = 2; i < len; ++i) {
    if (b(i) < 0x80 || b(i) > 0xBF) return 0;
  }
  return len;
}

// Length of the maximal prefix of an ill-formed sequence, replaced by one
// U+FFFD (the "maximal subpart" practice).
size_t maximal_subpart(std::string_view s) {
  auto b = [&](size_t i) { return static_cast<std::uint8_t>(s[i]); };
  std::uint8_t c = b(0);
  size_t len;
  std::uint8_t lo = 0x80, hi = 0xBF;
  if (c >= 0xC2 && c <= 0xDF) len = 2;
  else if (c == 0xE0) { len = 3; lo = 0xA0; }
  else if (c >= 0xE1 && c <= 0xEC) len = 3;
  else if (c == 0xED) { len = 3; hi = 0x9F; }
  else if (c >= 0xEE && c <= 0xEF) len = 3;
  else if (c == 0xF0) { len = 4; lo = 0x90; }
  else if (c >= 0xF1 && c <= 0xF3) len = 4;
  else if (c == 0xF4) { len = 4; hi = 0x8F; }
  else return 1;
  size_t i = 1;
  if (i < s.size() && b(i) >= lo && b(i) <= hi) {
    ++i;
    while (i < len && i < s.size() && b(i) >= 0x80 && b(i) <= 0xBF) ++i;
  }
  return i;
}

}  // namespace

bool is_valid_utf8(std::string_view bytes) {
  while (!bytes.empty()) {
    size_t n = utf8_sequence_length(bytes);
    if (n == 0) return false;
    bytes.remove_prefix(n);
  }
  return true;
}

std::string to_utf8_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  while (!bytes.empty()) {
    size_t n = utf8_sequence_length(bytes);
    if (n > 0) {
      out.append(bytes.substr(0, n));
    } else {
      n = maximal_subpart(bytes);
      out.append("\xEF\xBF\xBD");
    }
    bytes.remove_prefix(n);
  }
  return out;
}

}  // namespace korvane::platform::encoding
