#pragma once
// The one check that a program id is safe to use as a container name, a file
// name (<id>.json) and a directory name.
#include <string_view>

namespace korvane::platform {

// True when `id` matches Docker's container-name grammar
// [a-zA-Z0-9][a-zA-Z0-9_.-]*, is at most 128 characters long, contains no
// "..", and is not a name the agent itself uses inside its program
// directories ("log_positions").
bool is_valid_program_id(std::string_view id);

}  // namespace korvane::platform
