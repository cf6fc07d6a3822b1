// Running programs from tests: a command with its output captured, and this test binary again
// in a prepared environment (under a private session bus, or with none).
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace brisolt::testing {

struct Ran {
  int exit_code = -1;  // -1 when it could not start or did not exit normally
  std::string out;     // standard output (standard error is dropped)
};

// Runs argv[0] (found on PATH) with the environment changed by `env` (a value of none unsets).
Ran run(const std::vector<std::string>& argv, const std::map<std::string, std::optional<std::string>>& env = {});

bool on_path(const std::string& program);

// The set-up a child test runs in, told by BRISOLT_TEST_CHILD.
bool in_child();

// Runs the current test again in a child process, inheriting the output; the child sees
// in_child() true. `wrap` goes before the binary (e.g. dbus-run-session and a keyring start).
int rerun_current_test(const std::vector<std::string>& wrap,
                       const std::map<std::string, std::optional<std::string>>& env);

}  // namespace brisolt::testing
