/*
 * Feeds hand-written button events to a Latch and checks the input it hands out frame by frame.
 * Events queue up between frames, and a call to frame() plays back only as much as one frame can
 * show, so a fast click or drag spreads over several frames. The table rows pair what arrives
 * before a frame with what that frame must return, compared as whole FrameInput values. The last
 * test covers a press that comes before any motion.
 */
#include "toolkit/mouse.h"

#include <GLFW/glfw3.h>
#include <gtest/gtest.h>

#include <optional>
#include <ostream>
#include <vector>

namespace brisolt::desktop::mouse {
namespace {

constexpr int Press = GLFW_PRESS, Release = GLFW_RELEASE;

// What arrives while one frame is drawn, and where the backend reads the pointer at the next.
struct Between {
  std::vector<ButtonEvent> events;
  std::optional<Pos> live;
};

// What ImGui is shown at one frame, in short.
struct Seen {
  // The defaults let a row stop early: {true} expects the left button down and no position, gap or
  // modifiers reported. An empty position differs from a repeated one, as the comparison covers
  // the optionals too.
  Seen(bool left, std::optional<Pos> at = {}, std::optional<double> since_press = {}, std::optional<int> mods = {})
      : left(left), at(at), since_press(since_press), mods(mods) {}
  bool left;
  std::optional<Pos> at;
  std::optional<double> since_press;  // of the left button
  std::optional<int> mods;
};

FrameInput expected(const Seen& s) {
  FrameInput f;
  f.down[0] = s.left;
  f.at = s.at;
  f.since_press[0] = s.since_press;
  f.mods = s.mods;
  return f;
}

}  // namespace

// GoogleTest finds this by argument-dependent lookup, which does not see into an unnamed
// namespace, hence the break in that namespace around it.
void PrintTo(const FrameInput& f, std::ostream* os) {
  *os << "{left " << f.down[0];
  if (f.at) *os << " at " << f.at->x << "," << f.at->y;
  if (f.since_press[0]) *os << " since press " << *f.since_press[0];
  if (f.mods) *os << " mods " << *f.mods;
  *os << "}";
}

namespace {

ButtonEvent left(int action, Pos at, double time, int mods = 0) { return {0, action, mods, at, time}; }

TEST(MouseLatch, EveryPressIsSeenAtItsPlaceAndDoubleClicksKeepTheirGap) {
  struct Row {
    const char* name;
    std::vector<Between> frames;  // the last ones may be empty: frames drawn to play the queue
    std::vector<Seen> seen;
  };
  const Pos a{10, 20}, b{200, 40}, c{14, 22};
  // Where a gap is expected, the times are exact binary fractions, so 1.125 - 1.0 gives exactly
  // 0.125 and plain equality holds. The first press of a row has no earlier one and expects no
  // gap.
  const Row rows[] = {
      {"a press and a release in frames of their own",
       {{{left(Press, a, 1.0)}, a}, {{}, a}, {{left(Release, a, 1.2)}, a}, {{}, a}},
       {{true, a, std::nullopt, 0}, {true}, {false, a}, {false}}},
      {"a click within one frame is down for a frame, then up",
       {{{left(Press, a, 1.0), left(Release, a, 1.05)}, b}, {{}, b}, {{}, b}},
       {{true, a, std::nullopt, 0}, {false, a}, {false}}},
      {"a press away from the pointer's last place is hovered there first, then lands there",
       {{{left(Press, b, 1.0)}, c}, {{}, c}, {{}, c}},
       {{false, b}, {true, b, std::nullopt, 0}, {true}}},
      {"two clicks within one frame are two presses, their gap kept",
       {{{left(Press, a, 1.0), left(Release, a, 1.0625), left(Press, c, 1.125), left(Release, c, 1.1875)}, a},
        {{}, a},
        {{}, a},
        {{}, a},
        {{}, a},
        {{}, a}},
       {{true, a, std::nullopt, 0}, {false, a}, {false, c}, {true, c, 0.125, 0}, {false, c}, {false}}},
      {"clicks in slow frames keep the gap they came with",
       {{{left(Press, a, 1.0), left(Release, a, 1.0)}, a},
        {{left(Press, a, 1.25), left(Release, a, 1.25)}, a},
        {{}, a},
        {{}, a}},
       {{true, a, std::nullopt, 0}, {false, a}, {true, a, 0.25, 0}, {false, a}}},
      {"a drag within one frame moves with the button down before the release",
       {{{left(Press, a, 1.0)}, a}, {{left(Release, b, 1.05)}, b}, {{}, b}, {{}, b}},
       {{true, a, std::nullopt, 0}, {true, b}, {false, b}, {false}}},
      {"a release where the frame already showed the pointer goes at once",
       {{{left(Press, a, 1.0)}, a}, {{}, b}, {{left(Release, b, 1.3)}, b}, {{}, b}},
       {{true, a, std::nullopt, 0}, {true}, {false, b}, {false}}},
      {"a press keeps the modifiers it was made with",
       {{{left(Press, a, 1.0, GLFW_MOD_SHIFT), left(Release, a, 1.05)}, a}, {{}, a}},
       {{true, a, std::nullopt, GLFW_MOD_SHIFT}, {false, a}}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ASSERT_EQ(row.frames.size(), row.seen.size());
    Latch latch;
    // Makes a the last place shown. A press at a can then go down in its first frame, while one at
    // b needs a hover frame before it.
    EXPECT_EQ(latch.frame(a), FrameInput{}) << "the pointer resting at a";
    for (std::size_t f = 0; f < row.frames.size(); ++f) {
      SCOPED_TRACE(f);
      for (const ButtonEvent& e : row.frames[f].events) {
        latch.moved(e.at);
        // The position passed here is deliberately impossible: once moved() has reported a place,
        // that place must be used, and -1,-1 would show up in the comparison.
        latch.button(e.button, e.action, e.mods, e.time, Pos{-1, -1});
      }
      EXPECT_EQ(latch.frame(row.frames[f].live), expected(row.seen[f]));
    }
    EXPECT_FALSE(latch.pending());
  }
}

TEST(MouseLatch, BeforeAnyMotionAPressTakesThePointerItWasGiven) {
  Latch latch;
  latch.button(0, Press, 0, 1.0, Pos{5, 6});
  // It must leave nothing in the queue, or pending() would still be true after the two frames
  // below.
  latch.button(7, Press, 0, 1.0, Pos{5, 6});  // a button ImGui does not know
  const FrameInput hover = latch.frame(Pos{50, 60});
  EXPECT_FALSE(hover.down[0]);
  EXPECT_EQ(hover.at, (Pos{5, 6}));
  const FrameInput press = latch.frame(Pos{50, 60});
  EXPECT_TRUE(press.down[0]);
  EXPECT_EQ(press.at, (Pos{5, 6}));
  EXPECT_FALSE(latch.pending());
}

}  // namespace
}  // namespace brisolt::desktop::mouse
