// Where the application's log goes: $XDG_STATE_HOME/Brisolt/Brisolt.log, the previous run's
// moved to Brisolt.old.log; standard output when started from a terminal or when no file can be
// made.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace brisolt::desktop {

inline constexpr std::string_view kDefaultLogFilter = "warn,brisolt=info";

// The filter text to install: `text` when it reads as a filter ("warn", "brisolt=info",
// "brisolt_catalog::schema=debug", comma-separated), else the default.
std::string log_filter_or_default(const std::optional<std::string>& text);

// Moves Brisolt.log aside and creates an empty one in `folder` (made when missing). Returns the
// file events should go to, or none for standard output: no folder, a failure to make it or the
// file, or a terminal on standard error (the new file then stays empty).
std::optional<std::filesystem::path> prepare_log_file(const std::optional<std::filesystem::path>& folder,
                                                      bool stderr_is_terminal);

// BRISOLT_LOG, the folder from log_folder() and isatty(2), through base::init_logging.
void setup_logging();

}  // namespace brisolt::desktop
