// Opening a web page with the desktop's `xdg-open`: started detached with an argument vector (no
// shell ever reads the address) and reaped later without blocking the frame loop.
#pragma once

#include <sys/types.h>
#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

namespace brisolt::desktop::launch {

inline constexpr std::string_view kWebsite = "https://brisolt.app";

// Starts `program` (looked up on PATH) with the one argument; its standard input is /dev/null.
// The error names the program and the reason.
[[nodiscard]] std::expected<pid_t, std::string> open_with(std::string_view program, std::string_view argument);

// Reaps every started child that has ended; never waits. Returns how many are still running.
std::size_t reap();

}  // namespace brisolt::desktop::launch
