// The window's size and place: BRISOLT_WINDOW, the minimum size the application enforces itself
// (without a window manager nothing else does), and the geometry kept with the saved settings.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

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

// A monitor's work area in screen coordinates.
struct Area {
  int x = 0, y = 0, width = 0, height = 0;
  friend bool operator==(const Area&, const Area&) = default;
};

// The largest window edge any start may ask for, whatever the monitors and GL say: X11 keeps
// positions and sizes in 16 bits, and Mesa's framebuffers stop at 16384.
inline constexpr int kMaxEdge = 16384;

// Where the window opens or moves to: the saved geometry when there is one, else `size` (any
// float: huge, negative, NaN) centred on the first monitor. The size is at least the minimum,
// at most the work area of the monitor it lands on and `max_edge` (the GL limits); the window is
// moved wholly onto that monitor, and one off every monitor comes back centred on the first.
// Without monitors only the size is bounded and `place` is false.
struct Placement {
  Geometry geometry;
  bool place = true;  // set the position (else leave it to the window system)
  friend bool operator==(const Placement&, const Placement&) = default;
};
Placement fit_window(const std::optional<Geometry>& saved, WindowSize size, const std::vector<Area>& monitors,
                     int max_edge = kMaxEdge);

}  // namespace brisolt::desktop
