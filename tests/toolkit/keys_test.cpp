#include "toolkit/keys.h"

#include <GLFW/glfw3.h>
#include <gtest/gtest.h>

#include <vector>

namespace brisolt::desktop::keys {
namespace {

constexpr int A = GLFW_KEY_A, Ctrl = GLFW_KEY_LEFT_CONTROL;
constexpr int Press = GLFW_PRESS, Release = GLFW_RELEASE, Repeat = GLFW_REPEAT;

struct Between {
  std::vector<KeyEvent> events;  // arriving while one frame is drawn
};

TEST(KeyLatch, ATapWithinOneFrameIsSeenThenReleased) {
  struct Row {
    const char* name;
    std::vector<Between> frames;
    std::vector<std::vector<KeyEvent>> passed;    // per frame: what ImGui got before the frame
    std::vector<std::vector<KeyEvent>> released;  // per frame: what it got after the frame
  };
  const KeyEvent a_down{A, 1, Press, 0}, a_up{A, 1, Release, 0}, a_again{A, 1, Repeat, 0};
  const KeyEvent ctrl_down{Ctrl, 2, Press, 0}, ctrl_up{Ctrl, 2, Release, 2};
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
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Latch latch;
    for (std::size_t f = 0; f < row.frames.size(); ++f) {
      SCOPED_TRACE(f);
      std::vector<KeyEvent> passed;
      for (const KeyEvent& e : row.frames[f].events)
        if (latch.pass(e)) passed.push_back(e);
      EXPECT_EQ(passed, row.passed[f]);
      EXPECT_EQ(latch.frame_done(), row.released[f]);
    }
  }
}

}  // namespace
}  // namespace brisolt::desktop::keys
