// The window's size and place: BRISOLT_WINDOW, the minimum size the application enforces itself
// (without a window manager nothing else does), and the geometry kept with the saved settings.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace brisolt::desktop {

inline constexpr float kDefaultWidth = 1440, kDefaultHeight = 900;
inline constexpr float kMinWidth = 900, kMinHeight = 560;

struct WindowSize {
  float width = kDefaultWidth;
  float height = kDefaultHeight;
  bool persist = true;  // position and size saved and restored: only with the default size
  friend bool operator==(const WindowSize&, const WindowSize&) = default;
};

// "1600x1000" (split at the first lower-case x; each side a decimal float as it stands). Anything
// else, or no value, gives 1440 by 900 with persistence.
WindowSize parse_window_size(const std::optional<std::string>& text);

// At least the minimum size; a side that is not a finite number takes the minimum.
WindowSize clamp_window_size(WindowSize size);

// Position and size in screen coordinates, as saved under the key "window".
struct Geometry {
  int x = 0, y = 0, width = 0, height = 0;
  friend bool operator==(const Geometry&, const Geometry&) = default;
};
std::string geometry_text(const Geometry& g);  // "x,y,width,height"
// None for anything but four integers with a size of at least the minimum.
std::optional<Geometry> parse_geometry(std::string_view text);

}  // namespace brisolt::desktop
