// Menu commands carried out on the App, and the shared operations the key handling also uses.
#pragma once

#include "app/menu.h"

namespace brisolt::desktop {

class App;

namespace commands {

// The info panel as shown: its own setting, or automatic with a window at least 1180 wide.
bool info_shown(const App& a);
void toggle_info(App& a);
// Hides both side panels when either shows, else shows both.
void toggle_panels(App& a);
// Vibrancy → Liquid → Solid → Vibrancy, with a toast naming the new style.
void next_glass(App& a);
// Without a focus, a plain click on the first listed photo.
void select_first(App& a);

// What the menu's enable rules read, from the App; `text_focus`: a text field has the keyboard.
menu::State menu_state(const App& a, bool text_focus);

// Carries out one command.
void apply(App& a, menu::Command c);

// Once a frame: publishes the menu state, carries out the queued commands (a repaint after each)
// and reaps finished launches. The bar itself is drawn last in the frame, above the views.
void menu_frame(App& a);

}  // namespace commands
}  // namespace brisolt::desktop
