// The engine client's error: its texts are the ones the agent has always
// logged and reported. Kept apart from the client so that the stream readers
// can be built and fuzzed without the client's connection code.
#include "platform/docker_client.hpp"
#include "platform/encoding.hpp"

#include <fmt/format.h>

#include <string>
#include <utility>

namespace korvane::platform::docker {

using platform::encoding::debug_quote;

namespace {

// Sorts the engine's causes into the coarser kinds of the shared Error; a server's error status
// and an error inside a stream both count as Refused.
Error::Kind kind_of(EngineError::Cause cause) {
  switch (cause) {
    case EngineError::Cause::ServerError:
    case EngineError::Cause::StreamError: return Error::Kind::Refused;
    case EngineError::Cause::IoError: return Error::Kind::Network;
    case EngineError::Cause::JsonError: return Error::Kind::Parse;
    case EngineError::Cause::Other: return Error::Kind::Invalid;
  }
  // Reached only if cause holds a value outside the enumerators; the switch has no default, so
  // compilers can warn when a new cause is left out.
  return Error::Kind::Invalid;
}

}  // namespace

// The base is built before the members, so its text starts empty and is filled in the body, once
// display() can read cause, status_code and message. It is a snapshot: changing those members
// later does not update it.
EngineError::EngineError(Cause cause, std::uint16_t status_code, std::string message)
    : Error{kind_of(cause), {}}, cause(cause), status_code(status_code), message(std::move(message)) {
  text = display();
}

// Only ServerError shows status_code; IoError and Other pass the message through bare.
std::string EngineError::display() const {
  switch (cause) {
    case Cause::ServerError:
      return fmt::format("Docker responded with status code {}: {}", status_code, message);
    case Cause::StreamError: return fmt::format("Docker stream error: {}", message);
    case Cause::IoError: return message;
    case Cause::JsonError: return fmt::format("Failed to deserialize JSON: {}", message);
    case Cause::Other: return message;
  }
  return message;
}

// Quoting escapes control characters, so a message with a newline stays on one line. Doubled
// braces are fmt's escape for literal ones: status 404 with message gone gives ServerError {
// status_code: 404, message: "gone" }.
std::string EngineError::debug() const {
  switch (cause) {
    case Cause::ServerError:
      return fmt::format("ServerError {{ status_code: {}, message: {} }}", status_code,
                         debug_quote(message));
    case Cause::StreamError:
      return fmt::format("StreamError {{ message: {} }}", debug_quote(message));
    case Cause::IoError: return fmt::format("IoError {{ message: {} }}", debug_quote(message));
    case Cause::JsonError: return fmt::format("JsonError {{ message: {} }}", debug_quote(message));
    case Cause::Other: return fmt::format("Other {{ message: {} }}", debug_quote(message));
  }
  return message;
}

}  // namespace korvane::platform::docker
