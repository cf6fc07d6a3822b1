#include "lightroom/lrcat.h"

#include <cstdlib>
#include <system_error>

namespace brisolt::lightroom::lrcat {

std::optional<std::filesystem::path> default_library() {
  const char* home = std::getenv("HOME");
  if (!home || !*home) home = std::getenv("USERPROFILE");
  if (!home || !*home) return std::nullopt;
  auto path = std::filesystem::path(home) / "Pictures" / "Lightroom Library.lrlibrary";
  std::error_code ec;
  if (!std::filesystem::is_directory(path, ec)) return std::nullopt;
  return path;
}

}  // namespace brisolt::lightroom::lrcat
