// The keys the frame loop reads, in their Linux form: what one keystroke does in a view. The key
// handling and the menu bar share this one decision, so that a keystroke never acts twice: the bar
// takes only keystrokes no rule here claims.
#pragma once

#include <cstdint>
#include <vector>

#include "app/menu.h"
#include "app/place.h"

namespace brisolt::desktop::keys {

// What a rule does: a menu command it repeats, or one of the few key-only effects.
enum class Effect : std::uint8_t { Command, CropDone, CropCancel, Move, ZoomToggle };

struct Action {
  Effect effect = Effect::Command;
  menu::Command command{};  // Effect::Command only
  friend bool operator==(const Action&, const Action&) = default;
};

struct Context {
  View view = View::Grid;
  bool cropping = false;  // develop only
};

// The actions of one keystroke in the rules' order (most keystrokes give one, none or a movement
// plus the keys examined after it).
std::vector<Action> actions(const menu::Chord& c, const Context& ctx);

// Whether any rule acts on the keystroke in some view.
bool claims(const menu::Chord& c);

}  // namespace brisolt::desktop::keys
