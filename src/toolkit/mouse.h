// Mouse clicks quicker than a frame. This ImGui reads the buttons and the pointer once, at a
// frame's start: a press and release within one slow frame, or two clicks, collapse into one or
// none, and the press lands where the pointer is at the frame, not where it was pressed. The latch
// queues each button change with the pointer at that moment and shows ImGui one change a frame,
// after a frame with the pointer at that place if it was elsewhere, so every press is hovered and
// seen down for a frame at its place, and a double click stays a double click.
#pragma once

#include <array>
#include <deque>
#include <optional>

struct GLFWwindow;

namespace brisolt::desktop::mouse {

constexpr int kButtons = 5;  // those ImGui knows

struct Pos {
  double x = 0, y = 0;
  friend bool operator==(const Pos&, const Pos&) = default;
};

struct ButtonEvent {
  int button = 0;
  int action = 0;  // GLFW_PRESS or GLFW_RELEASE
  int mods = 0;
  Pos at;
  double time = 0;  // seconds, when it was delivered
};

// What ImGui is given before one frame.
struct FrameInput {
  std::array<bool, kButtons> down{};
  std::optional<Pos> at;    // none: the pointer as the backend read it
  std::optional<int> mods;  // the modifiers of a press shown this frame
  // For a press shown this frame: seconds since that button's previous press was delivered.
  std::array<std::optional<double>, kButtons> since_press{};
  friend bool operator==(const FrameInput&, const FrameInput&) = default;
};

class Latch {
 public:
  void moved(Pos at) { pointer_ = at; }
  // `fallback` is where the pointer is when no motion was seen yet.
  void button(int button, int action, int mods, double time, Pos fallback);
  // Before a frame, with the pointer the backend read (none when outside the window).
  FrameInput frame(std::optional<Pos> live);
  // Changes still queued: the next frame should come at once.
  bool pending() const { return !queue_.empty(); }

 private:
  std::deque<ButtonEvent> queue_;
  std::array<bool, kButtons> down_{};  // as ImGui was shown
  std::optional<Pos> pointer_;         // the last motion, in event order
  std::optional<Pos> shown_;           // where ImGui was shown the pointer last frame
  std::array<std::optional<double>, kButtons> last_press_{};
};

// Puts a latch between the window's button and motion events and ImGui (after ImGui's GLFW set-up).
void install(GLFWwindow* window);
// Between the backend's NewFrame and ImGui::NewFrame. With the controls file on, also notes
// "pointer/releases/N": the releases of the primary button that earlier frames were shown.
void before_frame();
// Whether queued clicks (or a release count not yet noted) want another frame now.
bool pending();

}  // namespace brisolt::desktop::mouse
