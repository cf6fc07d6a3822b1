// The window's own chrome: the three window buttons in the 56-point band at the top, the pane
// layout, and the glass backdrop behind the panes. The window is undecorated, so these buttons and
// the sidebar's title strip stand in for the window manager's.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <limits>
#include <optional>
#include <vector>

#include <imgui.h>
#include <imgui_internal.h>

#include "toolkit/theme.h"

namespace brisolt::desktop {

// What the interface may ask of its window; main.cpp fills these from GLFW, tests may record them.
struct WindowOps {
  std::function<void()> close;
  std::function<void()> minimize;
  std::function<void()> toggle_maximize;
  // Moves (or resizes from the bottom-right corner) the window with the pointer until the primary
  // button is released.
  std::function<void()> start_move;
  std::function<void()> start_resize;
};

namespace chrome {

inline constexpr float BAND = 56;  // the title band at the top of the window
// The in-window menu bar's height: the band, the panes and the central area start below it. Set
// by begin_frame; 0 without a menu bar.
inline float TOP = 0;

// A frame in the window manager's convention: origin at the bottom left.
struct Frame {
  float x = 0, y = 0, width = 0, height = 0;
  friend bool operator==(const Frame&, const Frame&) = default;
};

// The band's new frame when it is more than half a point off (height 56, bottom at the window's
// height less 56); none when it may stay.
std::optional<Frame> band_frame(const Frame& band, float window_height);
// Origins (bottom-left convention, inside the band) of the close, minimize and zoom buttons of
// size w × h: centres 22, 42 and 62 points from the band's left, centred vertically.
std::array<ImVec2, 3> button_origins(float w, float h);
// Whether an origin must be set: it differs by more than half a point in either coordinate.
bool needs_move(ImVec2 current, ImVec2 target);

enum class Button : std::uint8_t { Close, Minimize, Zoom };
// The buttons' rectangles in window coordinates (top-left origin) for buttons of size w × h.
// The band lies below the menu bar (TOP).
std::array<ImRect, 3> button_rects(float w = 14, float h = 14);

// The info panel is shown: mode 1, or mode 0 (auto) with a window at least 1180 wide.
bool info_shown(std::uint8_t info_mode, float window_width);

namespace native {

// The stand-ins for the platform's glass views: one backdrop area per pane, kept and reused while
// the style stays, hidden when not needed, all dropped when the style changes.
struct View {
  ImRect rect{std::numeric_limits<float>::infinity(), std::numeric_limits<float>::infinity(),
              -std::numeric_limits<float>::infinity(), -std::numeric_limits<float>::infinity()};
  bool hidden = true;
};
struct Layer {
  std::vector<View> views;
  Glass style = Glass::Liquid;
};
// What one placement changed.
struct Changes {
  int removed = 0, created = 0, moved = 0, shown = 0, hidden = 0;
  friend bool operator==(const Changes&, const Changes&) = default;
};
Changes place(std::optional<Layer>& layer, Glass style, const std::vector<ImRect>& panes);

}  // namespace native

// Whether a rectangle overlaps any of the panes.
bool overlaps_any(const ImRect& r, const std::vector<ImRect>& panes);
// A stretch of the title band, `size` at the cursor, that moves the window when pressed and zooms
// it on a double click. Controls drawn over it later in the frame take the press first: the move
// waits for settle_move(), which starts it only when the press stayed with the band.
void move_strip(const char* id, ImVec2 size, const WindowOps& ops);
// Once every control of the frame is drawn.
void settle_move(const WindowOps& ops);
// An empty glass pane where a side panel will be; with `drag`, its title strip moves the window.
ImRect placeholder_pane(const char* id, const ImRect& r, ImVec2 padding, const WindowOps* drag);
// The close, minimize and zoom buttons in the band, acting through `ops`.
void window_buttons(const WindowOps& ops);
// The bottom-right corner that resizes the undecorated window.
void resize_grip(const WindowOps& ops, ImVec2 display);

// The backdrop of one glass view, painted where the desktop would show through.
void paint_material(ImDrawList* dl, const ImRect& rect, Glass style);

}  // namespace chrome
}  // namespace brisolt::desktop
