// Key taps shorter than a frame, and typing that must reach the field it was typed for. This ImGui
// reads a key as down or up at the start of a frame, so a press and its release that both arrive
// while one frame is drawn (a quick hand, a slow frame) would never be seen. Once a key was pressed
// since the last frame, every release (that key's, or a modifier's) is held back until that frame
// has seen the press with the keys held with it. Keys and characters that come after a held-back
// release of Ctrl, Alt or Super wait behind it, so they are never seen with the modifier still down (a "/"
// typed right after Ctrl+A would be dropped as a Ctrl chord).
//
// A text field given the keyboard by code (SetKeyboardFocusHere) becomes active one frame later
// and drops every character of the frame it becomes active in; input arriving for that frame waits
// until it is over.
#pragma once

#include <variant>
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

// A typed character (the window's text input), as a Unicode code point.
struct CharEvent {
  unsigned codepoint = 0;
  friend bool operator==(const CharEvent&, const CharEvent&) = default;
};

using Input = std::variant<KeyEvent, CharEvent>;

class Latch {
 public:
  // Whether the event goes on to ImGui now; a held-back one waits for frame_done().
  bool pass(const Input& e);
  // After a frame: the events held back that go on to ImGui now, in their order (those that must
  // wait for another frame stay). `field_taking_keys`: the next frame hands the keyboard to a field,
  // so nothing goes on before it is over (at most one frame in a row is held so).
  std::vector<Input> frame_done(bool field_taking_keys = false);
  // Events are waiting for a frame: the next one should come at once.
  bool pending() const { return !held_.empty() || hold_frame_; }

 private:
  bool admit(const Input& e);
  // A modifier's release is held back: what comes after it waits, so that it is not seen with the
  // modifier still down.
  bool blocked() const;

  std::vector<int> fresh_;  // keys pressed since the last frame
  std::vector<Input> held_;
  bool hold_frame_ = false;  // everything waits until the frame after this one
};

// Puts a latch between the window's key and character events and ImGui's (after ImGui's GLFW
// set-up).
void install(GLFWwindow* window);
// Call after each frame drawn in that window.
void frame_done(GLFWwindow* window);
// Input is waiting for the next frame, which should come at once.
bool pending();

}  // namespace brisolt::desktop::keys
