/*
 * Maps one keystroke and its context to a list of actions without touching the App. The rules run
 * from the most specific to the most general, and the early ones return at once, so their order
 * settles which meaning a shared key gets. Claiming a keystroke runs the same rules over the
 * possible contexts, which keeps the menu bar and the key handler in agreement.
 */
#include "app/key_rules.h"

#include <GLFW/glfw3.h>

namespace brisolt::desktop::keys {

std::vector<Action> actions(const menu::Chord& c, const Context& ctx) {
  using menu::Kind;
  std::vector<Action> out;
  auto cmd = [&out](Kind k, std::uint8_t arg = 0) { out.push_back({Effect::Command, {k, arg}}); };
  const int k = c.key;
  const bool none = !c.ctrl && !c.shift && !c.alt;
  const View view = ctx.view;

  // Must come before the Ctrl rules, where the same G would mean Stack.
  if (k == GLFW_KEY_G && c.ctrl && c.alt) {
    cmd(Kind::NextGlass);
    return out;
  }
  if (k == GLFW_KEY_TAB && none) {
    cmd(Kind::Panels);
    return out;
  }
  if (k == GLFW_KEY_L && none) {
    cmd(Kind::Straighten);
    return out;
  }
  if (k == GLFW_KEY_I && none && view != View::Develop) {
    cmd(Kind::Info);
    return out;
  }
  if (c.ctrl) {
    // Ctrl stands for both ⌘ and, with Shift, the one ⌃ key (Merge to HDR).
    if (k == GLFW_KEY_H && c.shift) cmd(Kind::MergeHdr);
    else if (k == GLFW_KEY_A) cmd(Kind::SelectAll);
    else if (k == GLFW_KEY_D) cmd(Kind::DeselectAll);
    else if (c.shift && k == GLFW_KEY_C) cmd(Kind::CopyEdits);
    else if (c.shift && k == GLFW_KEY_V) cmd(Kind::PasteEdits);
    else if (k == GLFW_KEY_E) cmd(Kind::Export);
    else if (c.shift && k == GLFW_KEY_G) cmd(Kind::Unstack);
    else if (!c.shift && k == GLFW_KEY_G) cmd(Kind::Stack);
    // A Ctrl chord that matched nothing goes on to the rules below, several of which test Ctrl
    // themselves.
    if (!out.empty()) return out;
  }
  if (k == GLFW_KEY_S && !c.ctrl && view == View::Grid) {
    cmd(c.shift ? Kind::OpenAllStacks : Kind::OpenStack);
    return out;
  }
  if (view == View::Develop) {
    if (ctx.cropping) {
      if (k == GLFW_KEY_ENTER || k == GLFW_KEY_KP_ENTER || k == GLFW_KEY_R) out.push_back({Effect::CropDone, {}});
      else if (k == GLFW_KEY_ESCAPE) out.push_back({Effect::CropCancel, {}});
      // Returns even with nothing to do, so while cropping the rating, flag, movement and trash
      // keys further down have no effect. Tab, L and the Ctrl commands were already decided above.
      return out;
    }
    if (k == GLFW_KEY_R && !c.ctrl) {
      cmd(Kind::Crop);
      return out;
    }
    if (k == GLFW_KEY_BACKSLASH) cmd(Kind::ShowOriginal);
    // Escape leaves develop for the grid only when no crop is open; during a crop it has been
    // taken as cancel.
    if (k == GLFW_KEY_ESCAPE || k == GLFW_KEY_G) {
      cmd(Kind::Grid);
      return out;
    }
  } else if (k == GLFW_KEY_D && !c.ctrl) {
    cmd(Kind::Develop);
    return out;
  }
  // The keys below are not exclusive of each other.
  if (k == GLFW_KEY_RIGHT || k == GLFW_KEY_LEFT || k == GLFW_KEY_HOME || k == GLFW_KEY_END ||
      (view == View::Grid && (k == GLFW_KEY_UP || k == GLFW_KEY_DOWN)))
    out.push_back({Effect::Move, {}});
  // Ctrl+E does not get here, as it has already returned as Export.
  if (k == GLFW_KEY_SPACE || k == GLFW_KEY_ENTER || k == GLFW_KEY_KP_ENTER || k == GLFW_KEY_E) cmd(Kind::Loupe);
  if (view == View::Loupe && (k == GLFW_KEY_ESCAPE || k == GLFW_KEY_G)) cmd(Kind::Grid);
  if (view == View::Loupe && k == GLFW_KEY_Z && !c.ctrl) out.push_back({Effect::ZoomToggle, {}});
  // The digit is the argument itself: 0 to 5 give ratings 0 to 5.
  if (k >= GLFW_KEY_0 && k <= GLFW_KEY_5) cmd(Kind::Rate, static_cast<std::uint8_t>(k - GLFW_KEY_0));
  if (k == GLFW_KEY_P) cmd(Kind::Pick);
  if (k == GLFW_KEY_X) cmd(Kind::Reject);
  if (k == GLFW_KEY_U) cmd(Kind::Unflag);
  // Labels count from zero, so 6 gives 0 and 9 gives 3.
  if (k >= GLFW_KEY_6 && k <= GLFW_KEY_9) cmd(Kind::Label, static_cast<std::uint8_t>(k - GLFW_KEY_6));
  if (k == GLFW_KEY_BACKSPACE || k == GLFW_KEY_DELETE) cmd(Kind::Trash);
  return out;
}

bool claims(const menu::Chord& c) {
  // Cropping matters only in develop, so these four contexts cover every case the rules tell
  // apart.
  for (const Context ctx : {Context{View::Grid, false}, Context{View::Loupe, false}, Context{View::Develop, false},
                            Context{View::Develop, true}}) {
    if (!actions(c, ctx).empty()) return true;
  }
  return false;
}

}  // namespace brisolt::desktop::keys
