#pragma once
// The agent's numbered error kinds and its one way of ending itself.
#include <string>
#include <string_view>

namespace korvane::parts::errors {

enum class ErrorCode : int {
  InvalidCredentials = 0,
  UnhandledAuthenticationError = 2,
  UnsupportedArchitecture = 3,
  UnsupportedOperatingSystem = 4,
  OperatingSystemNotDetected = 5,
  ConfigMalformedOrMissing = 7,
  ConfigMissingAgentId = 8,
  ConfigMissingAgentSecret = 9,
  RelayConfigNotifyFailed = 10,
  SystemStateNotifyFailed = 11,
  WireguardDownFailed = 12,
  WireguardUpFailed = 13,
  InterfaceCheckFailed = 14,
  WireguardConfigFetchFailed = 15,
  InvalidJsonResponse = 16,
};

// "ZBK-E100" followed by the kind's index in two digits.
std::string code(ErrorCode kind);
// The kind's fixed description (its text form).
std::string_view description(ErrorCode kind);
// "{code} - {description}".
std::string message(ErrorCode kind);

// Writes the error record "Error: {message}" and ends the process with status 1.
// Safe to call from several threads at once: the first caller writes its record
// and exits; later callers wait for the exit.
[[noreturn]] void fatal_error(std::string_view message);

}  // namespace korvane::parts::errors
