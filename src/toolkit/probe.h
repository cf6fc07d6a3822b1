// Where the named controls were drawn, for the tests that drive the real executable with a real
// pointer: with BRISOLT_CONTROLS set to a file, each frame's named rectangles (in window points)
// are written there whole, one "name x0 y0 x1 y1" line each, whenever they changed. Without it
// nothing is recorded.
#pragma once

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
// This frame's places are about to move (a sheet sized to new content in the next frame): the
// table is not written for it, so that no pointer aims at a place the next frame leaves.
void hold();
// At the end of a frame: writes the table when it differs from the last one written.
void end_frame();

}  // namespace brisolt::desktop::probe
