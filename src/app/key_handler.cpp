/*
 * Carries one frame's keystrokes from ImGui to the App. A frame first checks that keys may act,
 * then collects the chords, asks the key rules what each one means and carries out the resulting
 * actions. Commands act at once in order, while movement is held back until the end so that the
 * focus moves at most once a frame.
 */
#include "app/key_handler.h"

#include <GLFW/glfw3.h>
#include <imgui.h>

#include <algorithm>
#include <array>

#include "app/app.h"
#include "app/commands.h"
#include "app/develop_edits.h"
#include "app/loupe_state.h"

namespace brisolt::desktop::keys {

namespace {

bool repeats(int key) {
  return key == GLFW_KEY_RIGHT || key == GLFW_KEY_LEFT || key == GLFW_KEY_UP || key == GLFW_KEY_DOWN;
}

// The movement keys in the order in which a later one overrides an earlier one.
constexpr std::array kMoveOrder = {GLFW_KEY_RIGHT, GLFW_KEY_LEFT, GLFW_KEY_DOWN,
                                   GLFW_KEY_UP,    GLFW_KEY_HOME, GLFW_KEY_END};

// Needs at least one row, since n - 1 would wrap; the caller checks this. No focus counts as row
// 0. With 10 rows, 4 columns and focus 7, Down gives min(9, 11) = 9 and Up gives 3; from row 2, Up
// stops at 0.
std::size_t move_target(const App& a, int key) {
  const std::size_t n = a.rows.size(), i = a.focus.value_or(0);
  const std::size_t c = std::max<std::size_t>(a.columns, 1);
  switch (key) {
    case GLFW_KEY_RIGHT: return std::min(n - 1, i + 1);
    case GLFW_KEY_LEFT: return i == 0 ? 0 : i - 1;
    case GLFW_KEY_DOWN: return std::min(n - 1, i + c);
    case GLFW_KEY_UP: return i < c ? 0 : i - c;
    case GLFW_KEY_HOME: return 0;
    default: return n - 1;
  }
}

}  // namespace

std::vector<menu::Chord> pressed() {
  const ImGuiIO& io = ImGui::GetIO();
  std::vector<menu::Chord> out;
  if (io.KeySuper) return out;
  // ImGui is asked by GLFW key code here, so the loop must also stay within the size of its key
  // array.
  for (int k = GLFW_KEY_SPACE; k <= GLFW_KEY_LAST && k < IM_ARRAYSIZE(io.KeysDown); ++k) {
    if (ImGui::IsKeyPressed(k, repeats(k))) out.push_back({k, io.KeyCtrl, io.KeyShift, io.KeyAlt});
  }
  return out;
}

bool keys_live(const App& a, bool text_focus) {
  if (a.import_dialog || a.onboarding_step < 2 || a.keep_sheet_open) return false;
  return !commands::menu_state(a, text_focus).busy;
}

std::vector<Action> apply(App& a, const std::vector<menu::Chord>& chords) {
  std::vector<Action> done;
  std::optional<std::pair<int, bool>> move;  // the winning movement key and its shift
  for (const menu::Chord& c : chords) {
    // Built anew for each chord, because an action of the chord before may have changed the view
    // or ended the crop.
    const Context ctx{a.view, a.session && a.session->cropping};
    for (const Action& act : actions(c, ctx)) {
      done.push_back(act);
      switch (act.effect) {
        case Effect::Command: commands::apply(a, act.command); break;
        case Effect::CropDone: develop_view::crop_done(a); break;
        case Effect::CropCancel: develop_view::crop_cancel(a); break;
        case Effect::Move: {
          const auto rank = [](int k) { return std::ranges::find(kMoveOrder, k) - kMoveOrder.begin(); };
          // The rank decides, not the order of arrival: with Right (0) and Up (3) in one frame, Up
          // wins either way.
          if (!move || rank(c.key) >= rank(move->first)) move = std::pair(c.key, c.shift);
          break;
        }
        case Effect::ZoomToggle: loupe::request_zoom(a, 0); break;
      }
    }
  }
  // Runs after all commands, so the target is worked out from the rows, focus and columns they
  // leave behind.
  if (move && !a.rows.empty()) {
    // Shift is passed on only in the grid; elsewhere the move is a plain one.
    a.move_to(move_target(a, move->first), a.view == View::Grid && move->second);
    a.scroll_to_focus = true;
  }
  return done;
}

void handle(App& a) {
  const bool text_focus = ImGui::GetIO().WantTextInput;
  if (!keys_live(a, text_focus)) return;
  const auto chords = pressed();
  if (chords.empty()) return;
  apply(a, chords);
  if (a.host().repaint) a.host().repaint();
}

}  // namespace brisolt::desktop::keys
