// The frame loop's keys: every keystroke pressed this frame goes through the key rules, and each
// of its actions is carried out once on the App.
#pragma once

#include <vector>

#include "app/key_rules.h"

namespace brisolt::desktop {

class App;

namespace keys {

// The keystrokes pressed this frame (a held arrow repeats), with the modifiers held; none while
// the platform's Super key is down, which belongs to the desktop.
std::vector<menu::Chord> pressed();

// Whether keys act now: not while a text field has the keyboard or a dialog or sheet is open.
bool keys_live(const App& a, bool text_focus);

// Carries out the actions of one frame's keystrokes; returns them in the order applied.
std::vector<Action> apply(App& a, const std::vector<menu::Chord>& chords);

// Once a frame, after the menu's commands.
void handle(App& a);

}  // namespace keys
}  // namespace brisolt::desktop
