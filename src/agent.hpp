#pragma once
// The root module: command line, version output and start-up.
#include <boost/asio/awaitable.hpp>

namespace korvane {

// Runs the command-line application; returns the process exit status.
int run_command_line(int argc, char** argv);

// Writes the three lines of the "version" command to standard output.
void get_version();

// Creates the runtime and runs the agent; does not return.
[[noreturn]] void start_main_runtime();

// The start-up sequence. Returns once every long-running task is started.
boost::asio::awaitable<void> async_main();

}  // namespace korvane
