#pragma once
// Running external commands. The child inherits no descriptor of the agent's
// beyond the three standard ones; its standard input is /dev/null.
#include <optional>
#include <string>
#include <system_error>
#include <vector>

namespace korvane::platform {

struct ProcessOutput {
  int exit_status = -1;  // the exit code, or 128 + signal number
  std::string stdout_text;
  std::string stderr_text;  // empty unless captured
};

struct ProcessOptions {
  bool capture_stderr = false;  // otherwise standard error goes to /dev/null
};

// Runs `argv[0]` (looked up through PATH) with the arguments and waits for it
// to end. Blocking: call it through run_blocking. Returns the error when the
// program cannot be started.
std::optional<ProcessOutput> run_process(const std::vector<std::string>& argv,
                                         const ProcessOptions& options,
                                         std::error_code& error);

}  // namespace korvane::platform
