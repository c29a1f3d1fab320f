/*
 * Process entry point: the command line's result becomes the exit status.
 */
#include "agent.hpp"

int main(int argc, char** argv) { return korvane::run_command_line(argc, argv); }
