#include "toolkit/mouse.h"

#include <GLFW/glfw3.h>
#include <imgui.h>
#include <imgui_impl_glfw.h>

#include <fmt/format.h>

#include "base/log.h"
#include "toolkit/probe.h"

namespace brisolt::desktop::mouse {

void Latch::button(int button, int action, int mods, double time, Pos fallback) {
  if (button < 0 || button >= kButtons || (action != GLFW_PRESS && action != GLFW_RELEASE)) return;
  queue_.push_back({button, action, mods, pointer_.value_or(fallback), time});
}

FrameInput Latch::frame(std::optional<Pos> live) {
  FrameInput f;
  f.down = down_;
  if (queue_.empty()) {
    shown_ = live;
    return f;
  }
  const ButtonEvent e = queue_.front();
  const std::size_t b = static_cast<std::size_t>(e.button);
  // The pointer reaches the place first: a press is hovered before it lands (controls that show on
  // hover, overlapping items), and a drag ended within a frame moves with the button still down.
  if (shown_ != e.at) {
    f.at = shown_ = e.at;
    return f;
  }
  queue_.pop_front();
  down_[b] = f.down[b] = e.action == GLFW_PRESS;
  f.at = shown_ = e.at;
  if (e.action == GLFW_PRESS) {
    f.mods = e.mods;
    if (last_press_[b]) f.since_press[b] = e.time - *last_press_[b];
    last_press_[b] = e.time;
  }
  return f;
}

namespace {

// One window per process takes the pointer.
Latch& latch() {
  static Latch* l = new Latch;  // never destroyed: GLFW may call back while statics go
  return *l;
}

void on_button(GLFWwindow* window, int button, int action, int mods) {
  Pos live;
  glfwGetCursorPos(window, &live.x, &live.y);
  latch().button(button, action, mods, glfwGetTime(), live);
  ImGui_ImplGlfw_MouseButtonCallback(window, button, action, mods);
}

void on_move(GLFWwindow*, double x, double y) { latch().moved({x, y}); }

bool valid(const ImVec2& p) { return p.x >= -256000.0f && p.y >= -256000.0f; }

// Releases of the primary button shown to ImGui in earlier frames, and whether a frame has
// published the count since the last one.
struct Releases {
  int count = 0;
  bool published = true;
  bool down = false;  // as ImGui was shown last frame
};
Releases& releases() {
  static Releases r;
  return r;
}

// Each press and release as ImGui is shown it, for a log that says where a click went.
void log_changes(const FrameInput& f, const ImVec2& at) {
  static std::array<bool, kButtons> was_down{};
  for (std::size_t b = 0; b < was_down.size(); ++b)
    if (f.down[b] != was_down[b])
      base::logger("brisolt_desktop::pointer")
          ->debug("{} button={} at={:.0f},{:.0f} since_press={:.3f}", f.down[b] ? "press" : "release", b, at.x, at.y,
                  f.since_press[b].value_or(-1));
  was_down = f.down;
}

}  // namespace

void install(GLFWwindow* window) {
  glfwSetMouseButtonCallback(window, on_button);
  glfwSetCursorPosCallback(window, on_move);
}

void before_frame() {
  ImGuiIO& io = ImGui::GetIO();
  std::optional<Pos> live;
  if (valid(io.MousePos)) live = Pos{io.MousePos.x, io.MousePos.y};
  const FrameInput f = latch().frame(live);
  // For tests that drive the real pointer: once this count passes a click's, the frame that
  // judged the click is over, so what it did (or that it missed) shows in this frame's controls.
  Releases& r = releases();
  if (probe::on()) {
    probe::note_shown(fmt::format("pointer/releases/{}", r.count), ImRect(0, 0, 1, 1));
    r.published = true;
  }
  if (r.down && !f.down[0]) {
    ++r.count;
    r.published = false;
  }
  r.down = f.down[0];
  for (int b = 0; b < kButtons; ++b) io.MouseDown[b] = f.down[static_cast<std::size_t>(b)];
  if (f.at) io.MousePos = ImVec2(static_cast<float>(f.at->x), static_cast<float>(f.at->y));
  log_changes(f, io.MousePos);
  // A press comes with the modifiers held at it; other frames with those held now.
  const auto held = [&](int left, int right) { return io.KeysDown[left] || io.KeysDown[right]; };
  io.KeyCtrl = f.mods ? (*f.mods & GLFW_MOD_CONTROL) != 0 : held(GLFW_KEY_LEFT_CONTROL, GLFW_KEY_RIGHT_CONTROL);
  io.KeyShift = f.mods ? (*f.mods & GLFW_MOD_SHIFT) != 0 : held(GLFW_KEY_LEFT_SHIFT, GLFW_KEY_RIGHT_SHIFT);
  io.KeyAlt = f.mods ? (*f.mods & GLFW_MOD_ALT) != 0 : held(GLFW_KEY_LEFT_ALT, GLFW_KEY_RIGHT_ALT);
  io.KeySuper = f.mods ? (*f.mods & GLFW_MOD_SUPER) != 0 : held(GLFW_KEY_LEFT_SUPER, GLFW_KEY_RIGHT_SUPER);
  // ImGui counts a double click by its own clock (its time plus this frame's step): the gap it
  // sees is made the gap between the presses as they came, whatever the frames took meanwhile.
  const double now = ImGui::GetTime() + static_cast<double>(io.DeltaTime);
  for (int b = 0; b < kButtons; ++b)
    if (const auto gap = f.since_press[static_cast<std::size_t>(b)]) io.MouseClickedTime[b] = now - *gap;
}

bool pending() { return latch().pending() || (probe::on() && !releases().published); }

}  // namespace brisolt::desktop::mouse
