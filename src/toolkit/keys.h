// Key taps shorter than a frame. This ImGui reads a key as down or up at the start of a frame, so
// a press and its release that both arrive while one frame is drawn (a quick hand, a slow frame)
// would never be seen. Once a key was pressed since the last frame, every release (that key's, or a
// modifier's) is held back until that frame has seen the press with the keys held with it.
#pragma once

#include <vector>

struct GLFWwindow;

namespace brisolt::desktop::keys {

struct KeyEvent {
  int key = 0;
  int scancode = 0;
  int action = 0;
  int mods = 0;
  friend bool operator==(const KeyEvent&, const KeyEvent&) = default;
};

class Latch {
 public:
  // Whether the event goes on to ImGui now; a held-back release waits for frame_done().
  bool pass(const KeyEvent& e);
  // After a frame: the releases held back, in their order.
  std::vector<KeyEvent> frame_done();

 private:
  std::vector<int> fresh_;  // keys pressed since the last frame
  std::vector<KeyEvent> held_;
};

// Puts a latch between the window's key events and ImGui's (after ImGui's GLFW set-up).
void install(GLFWwindow* window);
// Call after each frame drawn in that window.
void frame_done(GLFWwindow* window);

}  // namespace brisolt::desktop::keys
