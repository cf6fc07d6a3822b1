/*
 * Turns the BRISOLT_LOG text and the log folder into an installed logger. setup_logging has the
 * text checked as a whole, so one bad part discards all of it, then has the previous log moved
 * aside and a new file created. Both results go to base::init_logging, where an empty file name
 * stands for standard output. That is also the second attempt when the first one throws.
 */
#include "app/logging.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <system_error>

#include "app/folders.h"
#include "base/log.h"

namespace brisolt::desktop {

namespace fs = std::filesystem;

namespace {

bool is_level(std::string_view s) {
  static constexpr std::string_view names[] = {"trace", "debug", "info", "warn", "error", "off"};
  for (auto n : names) {
    if (n.size() != s.size()) continue;
    bool eq = true;
    for (std::size_t i = 0; i < s.size(); ++i)
      if (std::tolower(static_cast<unsigned char>(s[i])) != n[i]) eq = false;
    if (eq) return true;
  }
  return false;
}

bool is_target(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == ':' || c == '-')) return false;
  return true;
}

}  // namespace

std::string log_filter_or_default(const std::optional<std::string>& text) {
  if (!text) return std::string(kDefaultLogFilter);
  std::string_view rest = *text;
  bool any = false;
  while (true) {
    // Empty parts are skipped: "warn, ,brisolt=info" passes, while "," alone leaves `any` false
    // and yields the default.
    const auto comma = rest.find(',');
    std::string_view part = rest.substr(0, comma);
    while (!part.empty() && part.front() == ' ') part.remove_prefix(1);
    while (!part.empty() && part.back() == ' ') part.remove_suffix(1);
    if (!part.empty()) {
      const auto eq = part.find('=');
      // The split is at the first '=', so "a=b=info" fails because "b=info" is not a level.
      const bool ok = eq == std::string_view::npos ? is_level(part) || is_target(part)
                                                   : is_target(part.substr(0, eq)) && is_level(part.substr(eq + 1));
      if (!ok) return std::string(kDefaultLogFilter);
      any = true;
    }
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  return any ? *text : std::string(kDefaultLogFilter);
}

std::optional<fs::path> prepare_log_file(const std::optional<fs::path>& folder, bool stderr_is_terminal) {
  if (!folder) return std::nullopt;
  std::error_code ec;
  fs::create_directories(*folder, ec);
  if (ec || !fs::is_directory(*folder)) return std::nullopt;
  const fs::path log = *folder / "Brisolt.log";
  // This must come before the open below, whose O_TRUNC would empty the previous log. rename
  // replaces an older Brisolt.old.log, so one earlier run is kept.
  if (std::rename(log.c_str(), (*folder / "Brisolt.old.log").c_str()) != 0) {
    // No previous log: the usual first start, nothing to report.
  }
  const int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return std::nullopt;
  ::close(fd);
  // Tested after the files are moved, so a run from a terminal rotates the log too.
  if (stderr_is_terminal) return std::nullopt;
  return log;
}

void setup_logging() {
  const char* env = std::getenv("BRISOLT_LOG");
  const std::string filter = log_filter_or_default(env ? std::optional<std::string>(env) : std::nullopt);
  const auto file = prepare_log_file(log_folder(), ::isatty(STDERR_FILENO) == 1);
  try {
    base::init_logging(filter, file ? file->string() : std::string());
  } catch (const std::exception&) {
    // The file vanished between its creation and the sink's opening: log to standard output.
    base::init_logging(filter, {});
  }
}

}  // namespace brisolt::desktop
