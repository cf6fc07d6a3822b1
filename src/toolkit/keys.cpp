#include "toolkit/keys.h"

#include <GLFW/glfw3.h>
#include <imgui.h>
#include <imgui_impl_glfw.h>
#include <imgui_internal.h>

#include <algorithm>
#include <utility>

namespace brisolt::desktop::keys {

namespace {

// The modifiers that turn typing into a chord (Shift only changes the character typed).
bool is_chord_modifier(int key) {
  switch (key) {
    case GLFW_KEY_LEFT_CONTROL:
    case GLFW_KEY_RIGHT_CONTROL:
    case GLFW_KEY_LEFT_ALT:
    case GLFW_KEY_RIGHT_ALT:
    case GLFW_KEY_LEFT_SUPER:
    case GLFW_KEY_RIGHT_SUPER: return true;
  }
  return false;
}

}  // namespace

bool Latch::pass(const Input& e) {
  if (hold_frame_ || blocked()) {
    held_.push_back(e);
    return false;
  }
  return admit(e);
}

bool Latch::blocked() const {
  return std::any_of(held_.begin(), held_.end(), [](const Input& h) {
    const auto* k = std::get_if<KeyEvent>(&h);
    return k && k->action == GLFW_RELEASE && is_chord_modifier(k->key);
  });
}

bool Latch::admit(const Input& e) {
  const auto* k = std::get_if<KeyEvent>(&e);
  if (!k) return true;
  if (k->action == GLFW_PRESS) {
    if (std::find(fresh_.begin(), fresh_.end(), k->key) == fresh_.end()) fresh_.push_back(k->key);
    return true;
  }
  // Any key, not only this one: a modifier let go just after the key it modifies would leave the
  // frame seeing the key without its chord.
  const bool pressed_since_frame = !fresh_.empty();
  // A repeat or release after a held-back release would overtake it.
  const bool behind_held = std::any_of(held_.begin(), held_.end(), [&](const Input& h) {
    const auto* o = std::get_if<KeyEvent>(&h);
    return o && o->key == k->key;
  });
  if (k->action == GLFW_RELEASE && (pressed_since_frame || behind_held)) {
    held_.push_back(e);
    return false;
  }
  return !behind_held;  // a repeat of a key whose tap is already over is dropped
}

std::vector<Input> Latch::frame_done(bool field_taking_keys) {
  fresh_.clear();
  // Never two frames in a row: a field asking for the keyboard every frame must not stop typing.
  hold_frame_ = field_taking_keys && !hold_frame_;
  if (hold_frame_) return {};
  std::vector<Input> out;
  for (Input& e : std::exchange(held_, {})) {
    if (blocked()) held_.push_back(std::move(e));
    else if (admit(e)) out.push_back(std::move(e));
  }
  return out;
}

namespace {

// One window per process takes keys.
Latch& latch() {
  static Latch* l = new Latch;  // never destroyed: GLFW may call back while statics go
  return *l;
}

void deliver(GLFWwindow* window, const Input& e) {
  if (const auto* k = std::get_if<KeyEvent>(&e))
    ImGui_ImplGlfw_KeyCallback(window, k->key, k->scancode, k->action, k->mods);
  else ImGui_ImplGlfw_CharCallback(window, std::get<CharEvent>(e).codepoint);
}

void on_key(GLFWwindow* window, int key, int scancode, int action, int mods) {
  const Input e = KeyEvent{key, scancode, action, mods};
  if (latch().pass(e)) deliver(window, e);
}

void on_char(GLFWwindow* window, unsigned int codepoint) {
  const Input e = CharEvent{codepoint};
  if (latch().pass(e)) deliver(window, e);
}

// The next frame activates a field by code or by Tab: that frame drops the characters it is given.
bool field_taking_keys() {
  const ImGuiContext* g = ImGui::GetCurrentContext();
  if (!g) return false;
  return g->NavNextActivateId != 0 || (g->NavMoveSubmitted && (g->NavMoveFlags & ImGuiNavMoveFlags_Tabbing) != 0);
}

}  // namespace

void install(GLFWwindow* window) {
  glfwSetKeyCallback(window, on_key);
  glfwSetCharCallback(window, on_char);
}

void frame_done(GLFWwindow* window) {
  for (const Input& e : latch().frame_done(field_taking_keys())) deliver(window, e);
}

bool pending() { return latch().pending(); }

}  // namespace brisolt::desktop::keys
