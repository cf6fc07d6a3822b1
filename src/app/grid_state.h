// The grid's state that the App keeps between frames: rectangles in screen points, the timing of the
// animated effects and the grid-loupe transition. The grid itself is drawn by views/grid.h.
#pragma once

#include <imgui.h>

#include <cstdint>

namespace brisolt::desktop::grid {

// A rectangle in screen points.
struct Rect {
  ImVec2 min, max;
  float width() const { return max.x - min.x; }
  float height() const { return max.y - min.y; }
  ImVec2 centre() const { return ImVec2((min.x + max.x) * 0.5f, (min.y + max.y) * 0.5f); }
  Rect inset(float d) const { return {ImVec2(min.x + d, min.y + d), ImVec2(max.x - d, max.y - d)}; }
  Rect moved(float dx, float dy) const { return {ImVec2(min.x + dx, min.y + dy), ImVec2(max.x + dx, max.y + dy)}; }
  bool contains(ImVec2 p) const { return p.x >= min.x && p.x < max.x && p.y >= min.y && p.y < max.y; }
  friend bool operator==(const Rect& a, const Rect& b) {
    return a.min.x == b.min.x && a.min.y == b.min.y && a.max.x == b.max.x && a.max.y == b.max.y;
  }
};

// clamp((now - start) / duration, 0, 1).
float progress(double now, double start, double duration);
// 1 - (1 - t)^3.
float ease_out(float t);

// Seconds of the timed effects.
inline constexpr double kFadeIn = 0.2;
inline constexpr double kPulse = 0.6;
inline constexpr double kStraighten = 0.45;
inline constexpr double kStraightenDrop = 3.0;  // a straighten animation is forgotten after this
inline constexpr double kHover = 0.12;
inline constexpr double kZoom = 0.28;  // the grid-loupe transition

// The grid-loupe transition: the focused photo grows from its cell into the loupe (Opening) or
// shrinks back into it (Closing).
enum class ZoomState : std::uint8_t { Idle, Opening, Closing };
struct ZoomAnim {
  Rect start;       // where the photo was when it began
  double time = 0;  // `now` when it began
  ZoomState state = ZoomState::Idle;
  // The eased progress at `now`.
  float eased(double now) const { return ease_out(progress(now, time, kZoom)); }
};

}  // namespace brisolt::desktop::grid
