/*
 * Leaves the application without an updater: `start` can at most log a warning, and `check_now`
 * lowers the shared flag and reports false.
 */
#include "runners/updater.h"

#include <system_error>

#include "base/log.h"

namespace brisolt::desktop::updater {

namespace fs = std::filesystem;

bool controller() { return false; }

void start(std::optional<fs::path> exe) {
  std::error_code ec;
  if (!exe) {
    exe = fs::read_symlink("/proc/self/exe", ec);
    if (ec) return;
  }
  // For /app/bin/desktop this is /app, where the framework directory is looked up.
  const fs::path contents = exe->parent_path().parent_path();
  if (exe->parent_path().empty() || contents.empty()) return;
  const fs::path framework = contents / "Frameworks" / "Sparkle.framework";
  if (!fs::is_directory(framework, ec)) return;
  base::logger("brisolt_desktop::updater")->warn("couldn't load Sparkle.framework");
}

// The exchange stands first so that the flag is lowered even though `controller()` is false.
bool check_now() { return NEEDED.exchange(false) && controller(); }

}  // namespace brisolt::desktop::updater
