#pragma once
// Running external commands. The child inherits no descriptor of the agent's
// beyond the three standard ones; its standard input is /dev/null.
#include <chrono>
#include "platform/result.hpp"

#include <optional>
#include <string>
#include <vector>

namespace korvane::platform {

struct ProcessOutput {
  int exit_status = -1;  // the exit code, or 128 + signal number
  int signal = 0;        // the signal that ended the child, 0 when it exited
  bool timed_out = false;  // killed because it outlived ProcessOptions::time_limit
  std::string stdout_text;
  std::string stderr_text;  // empty unless captured
};

struct ProcessOptions {
  bool capture_stderr = false;  // otherwise standard error goes to /dev/null
  // When set, a child still running after this long is killed (SIGKILL) and
  // its output so far is returned.
  std::optional<std::chrono::milliseconds> time_limit;
};

// Runs `argv[0]` (looked up through PATH) with the arguments and waits for it
// to end. Blocking: call it through run_blocking. An error (kind Io, the
// system's text for the errno) when the program cannot be started.
Result<ProcessOutput> run_process(const std::vector<std::string>& argv, const ProcessOptions& options);

// How the child ended, as the platform writes it: "exit status: 3", or
// "signal: 9 (SIGKILL)".
std::string exit_status_text(const ProcessOutput& output);

}  // namespace korvane::platform
