// Running a helper program with an argument vector (never a shell) and reading what it prints.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace brisolt::desktop {

// Runs argv[0] (searched on PATH) with its standard error discarded, waits for it, and gives its
// standard output when it exits with status 0; none when it cannot start or fails.
std::optional<std::string> command_output(const std::vector<std::string>& argv);

}  // namespace brisolt::desktop
