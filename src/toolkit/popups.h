// Menus, popups and popovers as a desktop's: Escape closes the innermost one, and a click outside
// the open ones closes them and still reaches what it was aimed at (this ImGui would spend it on the
// closing). Sheets (modal popups) keep their own Escape and backdrop rules.
#pragma once

namespace brisolt::desktop::popups {

// Right after ImGui::NewFrame, before any window of the frame: closes what Escape or a click
// outside closes; the Escape that closed a popup is seen by nothing else.
void begin_frame();
// Once every window of the frame is drawn: a popup that the frame's click closed and that its own
// opener opened again (the click fell on the opener) stays closed, so the opener toggles it.
void end_frame();
// Brings the open menus and popups (not the sheets) in front of the windows drawn over everything
// else, such as the window buttons.
void keep_in_front();

}  // namespace brisolt::desktop::popups
