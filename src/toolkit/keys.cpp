#include "toolkit/keys.h"

#include <GLFW/glfw3.h>
#include <imgui_impl_glfw.h>

#include <algorithm>
#include <utility>

namespace brisolt::desktop::keys {

bool Latch::pass(const KeyEvent& e) {
  if (e.action == GLFW_PRESS) {
    if (std::find(fresh_.begin(), fresh_.end(), e.key) == fresh_.end()) fresh_.push_back(e.key);
    return true;
  }
  // Any key, not only this one: a modifier let go just after the key it modifies would leave the
  // frame seeing the key without its chord.
  const bool pressed_since_frame = !fresh_.empty();
  // A repeat or release after a held-back release would overtake it.
  const bool behind_held = std::any_of(held_.begin(), held_.end(), [&](const KeyEvent& h) { return h.key == e.key; });
  if (e.action == GLFW_RELEASE && (pressed_since_frame || behind_held)) {
    held_.push_back(e);
    return false;
  }
  if (behind_held) return false;  // a repeat of a key whose tap is already over
  return true;
}

std::vector<KeyEvent> Latch::frame_done() {
  fresh_.clear();
  return std::exchange(held_, {});
}

namespace {

// One window per process takes keys.
Latch& latch() {
  static Latch* l = new Latch;  // never destroyed: GLFW may call back while statics go
  return *l;
}

void on_key(GLFWwindow* window, int key, int scancode, int action, int mods) {
  if (latch().pass({key, scancode, action, mods})) ImGui_ImplGlfw_KeyCallback(window, key, scancode, action, mods);
}

}  // namespace

void install(GLFWwindow* window) { glfwSetKeyCallback(window, on_key); }

void frame_done(GLFWwindow* window) {
  for (const KeyEvent& e : latch().frame_done())
    ImGui_ImplGlfw_KeyCallback(window, e.key, e.scancode, e.action, e.mods);
}

}  // namespace brisolt::desktop::keys
