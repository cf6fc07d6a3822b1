// The in-window menu bar: the menu model of app/menu.h drawn at the top of the window.
#pragma once

namespace brisolt::desktop::menu {

// Draws the bar as the window's top menu bar and performs what is clicked; then performs the
// enabled items whose keystroke was pressed and is theirs alone (`dispatch`). Needs a frame.
void draw_bar();
// The height of the bar (0 without a menu bar); needs a frame.
float bar_height();

}  // namespace brisolt::desktop::menu
