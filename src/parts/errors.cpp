/*
 * Maps an error kind to its numbered code, its description and the two joined, and ends the
 * process on a fatal error. The kind's integer value is both the printed number and the index into
 * the table of texts, so the enum and the table must change together.
 */
#include "parts/errors.hpp"

#include "platform/logging.hpp"

#include <fmt/format.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>

namespace korvane::parts::errors {

namespace {
constexpr logging::Target TARGET{"korvane::parts::errors"};

// The empty texts hold places 1 and 6, which no kind uses, so that later texts keep their index;
// InvalidJsonResponse, 16, picks the last.
constexpr std::string_view DESCRIPTIONS[] = {
    "The provided agent ID and secret are not correct.",
    "",
    "Unhandled/unknown authentication error.",
    "The architecture is compatible to run the binary but not compatible to proceed with Zembrik.",
    "The operating system is compatible to run the binary but not compatible to proceed with Zembrik.",
    "Could not detect the operating system.",
    "",
    "The configuration YAML file is malformed or missing.",
    "The configuration YAML file is missing the agent ID key.",
    "The configuration YAML file is missing the Agent secret key.",
    "Cannot notify the server that changes have been made locally related to the implementation of relay configurations",
    "Cannot notify the server of the local system state.",
    "Could not bring down the Wireguard interface.",
    "Could not bring up the Wireguard interface.",
    "Could not check if the interface in question existed.",
    "Could not make successful API request to get latest Wireguard config.",
    "Could not decode response as valid JSON.",
};
}  // namespace

// ConfigMalformedOrMissing, 7, gives "ZBK-E10007".
std::string code(ErrorCode kind) { return fmt::format("ZBK-E100{:02}", static_cast<int>(kind)); }

std::string_view description(ErrorCode kind) { return DESCRIPTIONS[static_cast<int>(kind)]; }

std::string message(ErrorCode kind) { return fmt::format("{} - {}", code(kind), description(kind)); }

void fatal_error(std::string_view message) {
  static std::atomic<bool> exiting{false};
  // The exchange is one atomic step, so exactly one caller sees false and goes on to log. The wait
  // is a loop because pause returns after a handled signal.
  if (exiting.exchange(true)) {
    // Another thread is already ending the process; its record is the one.
    for (;;) pause();
  }
  ZLOG_ERROR(TARGET, "Error: {}", message);
  // No static destructors: worker threads are still running.
  std::_Exit(1);
}

}  // namespace korvane::parts::errors
