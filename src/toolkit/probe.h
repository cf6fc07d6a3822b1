// Where the named controls were drawn, for the tests that drive the real executable with a real
// pointer: with BRISOLT_CONTROLS set to a file, each frame's named rectangles (in window points)
// are written there whole, one "name x0 y0 x1 y1" line each, whenever they changed. Without it
// nothing is recorded.
#pragma once

#include <cstddef>
#include <string_view>

#include <imgui.h>
#include <imgui_internal.h>

namespace brisolt::desktop::probe {

// Whether this run records (BRISOLT_CONTROLS is set).
bool on();
// The rectangle of the control `name` drawn this frame, clipped to its window's visible part;
// nothing when the control is hidden.
void note(std::string_view name, const ImRect& rect);
// Where something shown lies in full, partly outside its window too (a zoomed photo): not a
// control to aim at, but what the user sees move.
void note_shown(std::string_view name, const ImRect& rect);
// The same for the last item ImGui submitted.
void note_last_item(std::string_view name);
// While one lives, the names noted are prefixed with `prefix` (nested ones add up): controls of
// one window that share a label with another window's ("Close", "Link this computer") get names
// of their own. The labels the user sees are not touched.
class Prefix {
 public:
  explicit Prefix(std::string_view prefix);
  ~Prefix();
  Prefix(const Prefix&) = delete;
  Prefix& operator=(const Prefix&) = delete;

 private:
  std::size_t restore_;
};

// At the end of a frame: writes the table when it differs from the last one written. A frame
// that is not `settled` (a window is laid out again in the next one) writes nothing: what it
// shows moves before a pointer could reach it.
void end_frame(bool settled = true);

}  // namespace brisolt::desktop::probe
