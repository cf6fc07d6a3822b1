// A Lightroom library: where one would be, and reading it.
#pragma once

#include <filesystem>
#include <optional>

namespace brisolt::lightroom::lrcat {

// "Lightroom Library.lrlibrary" under the home folder's Pictures, when that folder exists.
std::optional<std::filesystem::path> default_library();

}  // namespace brisolt::lightroom::lrcat
