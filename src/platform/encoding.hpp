#pragma once
// Text encodings used across the agent.
#include <string>
#include <string_view>

namespace korvane::platform::encoding {

// True when `bytes` is well-formed UTF-8.
bool is_valid_utf8(std::string_view bytes);

// `bytes` with every ill-formed UTF-8 sequence replaced by U+FFFD.
std::string to_utf8_lossy(std::string_view bytes);

}  // namespace korvane::platform::encoding
