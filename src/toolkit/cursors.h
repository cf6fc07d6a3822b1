// Pointer shapes. GLFW 3.3 has no diagonal resize, grab or grabbing cursors, so those are drawn
// here as small images that the window turns into cursors; the views ask for a shape through
// `set`, and the window shows `wanted()` after each frame.
#pragma once

#include <imgui.h>

#include <cstdint>
#include <optional>
#include <vector>

namespace brisolt::desktop::cursors {

// Beyond ImGui's own kinds: the open hand over a movable thing and the closed hand while moving it.
inline constexpr ImGuiMouseCursor kGrab = ImGuiMouseCursor_COUNT;
inline constexpr ImGuiMouseCursor kGrabbing = ImGuiMouseCursor_COUNT + 1;
inline constexpr ImGuiMouseCursor kCount = ImGuiMouseCursor_COUNT + 2;

// This frame's cursor. The hands reach ImGui as its pointing hand, the nearest kind it knows.
void set(ImGuiMouseCursor cursor);
// What this frame asked for (ImGui's cursor unless a hand was set in this frame).
ImGuiMouseCursor wanted();

// A cursor image: straight-alpha RGBA rows from the top, with its hot spot.
struct Image {
  int width = 0, height = 0;
  int hot_x = 0, hot_y = 0;
  std::vector<std::uint8_t> rgba;
};
// The drawn image of a cursor the window system lacks (the diagonal resizes, the move arrows and
// the two hands); none for kinds it has.
std::optional<Image> image(ImGuiMouseCursor cursor);

}  // namespace brisolt::desktop::cursors
