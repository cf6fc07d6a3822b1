// The windows shown before the library: while a large library is read for the first time, and
// instead of it when it cannot be opened (what went wrong, where the library is, and a Quit
// button). Nothing in the library is touched.
#pragma once

#include <filesystem>
#include <string_view>

namespace brisolt::desktop::startup {

inline constexpr int kErrorWidth = 620, kErrorHeight = 260;

// One frame of the window, filling the viewport; true when Quit was pressed.
bool error_window(std::string_view reason, const std::filesystem::path& library);

// One frame of the window shown while the library opens, filling the viewport; true when Quit was
// pressed (or Ctrl+Q).
bool opening_window(const std::filesystem::path& library);

}  // namespace brisolt::desktop::startup
