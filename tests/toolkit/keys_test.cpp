#include "toolkit/keys.h"

#include <GLFW/glfw3.h>
#include <gtest/gtest.h>

#include <vector>

namespace brisolt::desktop::keys {
namespace {

constexpr int A = GLFW_KEY_A, Ctrl = GLFW_KEY_LEFT_CONTROL, Slash = GLFW_KEY_SLASH, Shift = GLFW_KEY_LEFT_SHIFT,
              O = GLFW_KEY_O;
constexpr int Press = GLFW_PRESS, Release = GLFW_RELEASE, Repeat = GLFW_REPEAT;

struct Between {
  std::vector<Input> events;       // arriving while one frame is drawn
  bool field_taking_keys = false;  // that frame gave a field the keyboard by code
};

TEST(KeyLatch, ATapWithinOneFrameIsSeenThenReleased) {
  struct Row {
    const char* name;
    std::vector<Between> frames;
    std::vector<std::vector<Input>> passed;    // per frame: what ImGui got before the frame
    std::vector<std::vector<Input>> released;  // per frame: what it got after the frame
  };
  const KeyEvent a_down{A, 1, Press, 0}, a_up{A, 1, Release, 0}, a_again{A, 1, Repeat, 0};
  const KeyEvent ctrl_down{Ctrl, 2, Press, 0}, ctrl_up{Ctrl, 2, Release, 2};
  const KeyEvent slash_down{Slash, 3, Press, 0}, slash_up{Slash, 3, Release, 0};
  const KeyEvent shift_down{Shift, 4, Press, 0}, shift_up{Shift, 4, Release, 1};
  const KeyEvent o_down{O, 5, Press, 1}, o_up{O, 5, Release, 1};
  const CharEvent slash{'/'}, big_o{'O'}, f{'f'};
  const Row rows[] = {
      {"a tap within a frame", {{{a_down, a_up}}, {{}}}, {{a_down}, {}}, {{a_up}, {}}},
      {"a press and a release in two frames", {{{a_down}}, {{a_up}}}, {{a_down}, {a_up}}, {{}, {}}},
      {"a chord typed quickly", {{{ctrl_down, a_down, a_up, ctrl_up}}}, {{ctrl_down, a_down}}, {{a_up, ctrl_up}}},
      {"a repeat after the tap waits with it", {{{a_down, a_up, a_again}}}, {{a_down}}, {{a_up}}},
      {"a repeat while held passes", {{{a_down}}, {{a_again, a_up}}}, {{a_down}, {a_again, a_up}}, {{}, {}}},
      {"two taps of one key", {{{a_down, a_up, a_down, a_up}}}, {{a_down, a_down}}, {{a_up, a_up}}},
      // The modifier went down a frame earlier and comes up right after the key.
      {"a chord whose modifier was held a frame before",
       {{{ctrl_down}}, {{a_down, ctrl_up, a_up}}},
       {{ctrl_down}, {a_down}},
       {{}, {ctrl_up, a_up}}},
      {"a modifier let go before the key is pressed passes",
       {{{ctrl_down}}, {{ctrl_up, a_down}}},
       {{ctrl_down}, {ctrl_up, a_down}},
       {{}, {}}},
      {"a release with no press since the frame passes",
       {{{a_down}}, {{ctrl_down}}, {{a_up}}},
       {{a_down}, {ctrl_down}, {a_up}},
       {{}, {}, {}}},
      {"characters pass while nothing waits", {{{f, slash}}}, {{f, slash}}, {{}}},
      {"typing goes on past a held-back letter's release",
       {{{a_down, CharEvent{'a'}, a_up, f, slash_down, slash, slash_up}}},
       {{a_down, CharEvent{'a'}, f, slash_down, slash}},
       {{a_up, slash_up}}},
      // Seen in the chord's frame, the "/" would come with Ctrl down and a text field would drop it.
      {"a character typed right after a chord comes after the modifier's release",
       {{{ctrl_down, a_down, a_up, ctrl_up, slash_down, slash, slash_up}}, {{}}},
       {{ctrl_down, a_down}, {}},
       {{a_up, ctrl_up, slash_down, slash}, {slash_up}}},
      // The field becomes active in the frame after the one that asked, and takes no typing in it.
      {"typing waits out the frame in which a field takes the keyboard",
       {{{}, true}, {{shift_down, o_down, big_o, o_up, shift_up, f}}, {{}}},
       {{}, {}, {}},
       {{}, {shift_down, o_down, big_o, f}, {o_up, shift_up}}},
      {"a field asking every frame holds typing one frame at most",
       {{{}, true}, {{f}, true}, {{slash}, true}},
       {{}, {}, {slash}},
       {{}, {f}, {}}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Latch latch;
    for (std::size_t f = 0; f < row.frames.size(); ++f) {
      SCOPED_TRACE(f);
      std::vector<Input> passed;
      for (const Input& e : row.frames[f].events)
        if (latch.pass(e)) passed.push_back(e);
      EXPECT_EQ(passed, row.passed[f]);
      EXPECT_EQ(latch.frame_done(row.frames[f].field_taking_keys), row.released[f]);
    }
  }
}

}  // namespace
}  // namespace brisolt::desktop::keys
