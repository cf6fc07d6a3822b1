/*
 * These tests cover the crop frame as it is dragged, fitted to a ratio and finally stored. A frame
 * is held as two corners in image units, and drag takes the starting frame plus the whole
 * movement, so no state is carried from one call to the next. Hand-worked tables fix the exact
 * results, a second table feeds in degenerate input, and a random run checks the general rules.
 * The last table converts frames to the stored form, which is a position and a size as fractions
 * of the image.
 */
#include "develop/crop.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <random>

namespace brisolt::develop::crop {
namespace {

// The tolerance is absolute and in the units of the frame: a thousandth of a pixel in most rows,
// but a thousandth of the height where the image is 1 high. Non-fatal checks let one failure show
// all four edges.
void expect_frame(const Frame& got, const Frame& want) {
  EXPECT_NEAR(got.x0, want.x0, 1e-3f);
  EXPECT_NEAR(got.y0, want.y0, 1e-3f);
  EXPECT_NEAR(got.x1, want.x1, 1e-3f);
  EXPECT_NEAR(got.y1, want.y1, 1e-3f);
}

TEST(CropDrag, Table) {
  struct Row {
    const char* name;
    Frame start;
    Handle handle;
    std::optional<float> aspect;
    float dx, dy;
    Frame want;
  };
  // m is the smallest side allowed, so a free left edge facing a right edge at 300 stops at 300 -
  // 32 = 268.
  constexpr float W = 400, H = 300, m = 32;
  const Frame wide{100, 50, 300, 150};  // 200 x 100, on a 2:1 ratio
  const Frame square{100, 50, 300, 250};
  // With a locked ratio the minimum applies to the shorter side: at 2:1 the smallest frame is 64 x
  // 32, at 1:2 it is 32 x 64. Limits shrink both sides together. For example, dragging the
  // bottom-right corner of the wide frame down by 100 asks for 400 x 200, but only 300 columns
  // remain to the right of x = 100, so the result is 300 x 150.
  const Row rows[] = {
      // Free edges and corners: each dragged edge on its own, the minimum side kept.
      {"free left edge beyond the right edge stops at the minimum",
       square,
       Handle::Left,
       {},
       500,
       0,
       {268, 50, 300, 250}},
      {"free right edge stops at the image border", square, Handle::Right, {}, 500, 0, {100, 50, 400, 250}},
      {"free top edge stops at the top", square, Handle::Top, {}, 0, -100, {100, 0, 300, 250}},
      {"free bottom edge beyond the top stops at the minimum", square, Handle::Bottom, {}, 0, -500, {100, 50, 300, 82}},
      {"free bottom-right corner", square, Handle::BottomRight, {}, 20, 30, {100, 50, 320, 280}},
      {"free top-left corner", square, Handle::TopLeft, {}, -20, -30, {80, 20, 300, 250}},
      {"free top-right corner", square, Handle::TopRight, {}, 10, -10, {100, 40, 310, 250}},
      {"free bottom-left corner", square, Handle::BottomLeft, {}, -10, 10, {90, 50, 300, 260}},
      {"free corner never narrower than the minimum", square, Handle::TopLeft, {}, 1000, 1000, {268, 218, 300, 250}},
      // Moving keeps the size and stops at the borders.
      {"move", square, Handle::Move, {}, 50, 100, {150, 100, 350, 300}},
      {"move stops at the top-left", square, Handle::Move, {}, -500, -500, {0, 0, 200, 200}},
      {"move with an aspect is the same", square, Handle::Move, 2.0f, -500, -500, {0, 0, 200, 200}},
      // Locked edges: the other dimension follows, centred on the old centre line.
      {"locked right edge grows", wide, Handle::Right, 2.0f, 50, 0, {100, 37.5f, 350, 162.5f}},
      {"locked right edge stops at the border keeping the ratio",
       wide,
       Handle::Right,
       2.0f,
       500,
       0,
       {100, 25, 400, 175}},
      {"locked right edge shrinks to the minimum", wide, Handle::Right, 2.0f, -500, 0, {100, 84, 164, 116}},
      {"locked left edge", wide, Handle::Left, 2.0f, -50, 0, {50, 37.5f, 300, 162.5f}},
      {"locked bottom edge", wide, Handle::Bottom, 2.0f, 0, 50, {50, 50, 350, 200}},
      {"locked bottom edge limited by the width", wide, Handle::Bottom, 2.0f, 0, 500, {0, 50, 400, 250}},
      {"locked top edge", wide, Handle::Top, 2.0f, 0, -20, {80, 30, 320, 150}},
      {"locked edge snaps an off-ratio frame around its centre",
       square,
       Handle::Right,
       2.0f,
       0,
       0,
       {100, 100, 300, 200}},
      {"portrait ratio minimum keeps both sides",
       Frame{100, 50, 150, 150},
       Handle::Right,
       0.5f,
       -500,
       0,
       {100, 68, 132, 132}},
      // Locked corners: the opposite corner stays.
      {"locked corner follows the wider drag", wide, Handle::BottomRight, 2.0f, 50, 0, {100, 50, 350, 175}},
      {"locked corner follows the taller drag", wide, Handle::BottomRight, 2.0f, 0, 100, {100, 50, 400, 200}},
      {"locked top-left corner stops at the border", wide, Handle::TopLeft, 2.0f, -1000, -1000, {0, 0, 300, 150}},
      {"locked top-right corner", wide, Handle::TopRight, 2.0f, 1000, 1000, {100, 0, 400, 150}},
      {"locked bottom-left corner to the minimum", wide, Handle::BottomLeft, 2.0f, 1000, -1000, {236, 50, 300, 82}},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    expect_frame(drag(r.start, r.handle, r.aspect, r.dx, r.dy, W, H, m), r.want);
  }
}

TEST(CropDrag, OddInputsStillGiveAFrameInsideTheImage) {
  struct Row {
    const char* name;
    Frame start;
    Handle handle;
    std::optional<float> aspect;
    float dx, dy, w, h;
  };
  const float nan = std::numeric_limits<float>::quiet_NaN();
  // Some of these images cannot hold a 32 pixel side, so here the minimum has to give way to the
  // image border.
  const Row rows[] = {
      {"image smaller than the minimum side", {0, 0, 20, 20}, Handle::Left, {}, 5, 0, 20, 20},
      {"image smaller than the minimum, locked", {0, 0, 20, 10}, Handle::Right, 2.0f, 5, 0, 20, 10},
      {"image smaller than the minimum, locked corner", {0, 0, 20, 10}, Handle::BottomRight, 2.0f, -5, -5, 20, 10},
      {"frame outside the image", {500, 400, 600, 500}, Handle::Move, {}, 10, 10, 400, 300},
      {"frame outside the image, edge", {500, 400, 600, 500}, Handle::Bottom, 1.5f, 10, 10, 400, 300},
      {"NaN movement", {10, 10, 100, 100}, Handle::TopLeft, {}, nan, nan, 400, 300},
      {"zero-sized image", {0, 0, 0, 0}, Handle::BottomRight, 1.0f, 10, 10, 0, 0},
      {"nonsense aspect is a free drag", {10, 10, 100, 100}, Handle::Right, -1.0f, 10, 0, 400, 300},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    const Frame f = drag(r.start, r.handle, r.aspect, r.dx, r.dy, r.w, r.h, 32);
    // The bounds have no tolerance. A NaN coordinate fails too, because each comparison with NaN
    // is false.
    EXPECT_TRUE(0 <= f.x0 && f.x0 <= f.x1 && f.x1 <= r.w) << f;
    EXPECT_TRUE(0 <= f.y0 && f.y0 <= f.y1 && f.y1 <= r.h) << f;
  }
}

// The fixed seed makes a failing trial repeatable, and the trace prints its starting frame.
TEST(CropDrag, RandomDragsKeepTheRulesInABigEnoughImage) {
  std::mt19937 rng(21);
  std::uniform_real_distribution<float> pos(0.0f, 1.0f), move(-600.0f, 600.0f);
  constexpr float W = 640, H = 480, m = 32;
  for (int trial = 0; trial < 2000; ++trial) {
    const float q = trial % 2 ? 1.5f : 0.75f;
    // A start frame on the ratio, inside the image, at least the minimum side.
    const float fw = 48 + pos(rng) * 300;
    const Frame start{pos(rng) * (W - fw), pos(rng) * (H - fw / q), 0, 0};
    const Frame s{start.x0, start.y0, start.x0 + fw, start.y0 + fw / q};
    // Handles repeat every 9 trials and ratios every 2, so each handle value meets both ratios
    // within 18 trials.
    const auto handle = static_cast<Handle>(trial % 9);
    const float dx = move(rng), dy = move(rng);
    SCOPED_TRACE(::testing::Message() << "trial " << trial << " start " << s << " handle " << int(handle));
    for (std::optional<float> aspect : {std::optional<float>{}, std::optional<float>{q}}) {
      const Frame f = drag(s, handle, aspect, dx, dy, W, H, m);
      ASSERT_GE(f.x0, -1e-3f);
      ASSERT_GE(f.y0, -1e-3f);
      ASSERT_LE(f.x1, W + 1e-3f);
      ASSERT_LE(f.y1, H + 1e-3f);
      ASSERT_GE(f.x1 - f.x0, m - 1e-3f);
      ASSERT_GE(f.y1 - f.y0, m - 1e-3f);
      // This also holds for a move, which never reshapes the frame, but only because the starting
      // frame is already on the ratio.
      if (aspect) {
        ASSERT_NEAR((f.x1 - f.x0) / (f.y1 - f.y0), q, 1e-3f) << f;
      }
      if (handle == Handle::Move) {
        ASSERT_NEAR(f.x1 - f.x0, s.x1 - s.x0, 1e-3f);
        ASSERT_NEAR(f.y1 - f.y0, s.y1 - s.y0, 1e-3f);
      }
    }
  }
}

TEST(CropFitAspect, Table) {
  struct Row {
    const char* name;
    Frame frame;
    float w, h, q;
    Frame want;
  };
  // The result is the largest frame of the ratio that the image can hold, whatever the size of the
  // old one; only the old centre matters. For the off-centre row the centre is (350, 50) and the
  // side 300, which would span 200 to 500 across and -100 to 200 down, so it is shifted to 100 to
  // 400 and 0 to 300.
  const Row rows[] = {
      {"square in a landscape image", {0, 0, 400, 300}, 400, 300, 1.0f, {50, 0, 350, 300}},
      {"wide ratio fills the width", {0, 0, 400, 300}, 400, 300, 2.0f, {0, 50, 400, 250}},
      {"kept around an off-centre frame as far as it fits", {300, 0, 400, 100}, 400, 300, 1.0f, {100, 0, 400, 300}},
      {"the image's own ratio is the whole image", {10, 10, 20, 20}, 400, 300, 4.0f / 3.0f, {0, 0, 400, 300}},
      {"refit unit: width over height by 1", {0, 0, 1.5f, 1}, 1.5f, 1, 1.0f, {0.25f, 0, 1.25f, 1}},
      {"portrait ratio", {0, 0, 400, 300}, 400, 300, 0.5f, {125, 0, 275, 300}},
      {"a nonsense ratio keeps the frame", {1, 2, 3, 4}, 400, 300, 0.0f, {1, 2, 3, 4}},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    expect_frame(fit_aspect(r.frame, r.w, r.h, r.q), r.want);
  }
}

TEST(CropToCrop, Table) {
  struct Row {
    const char* name;
    Frame frame;
    float w, h;
    model::Crop want;
  };
  // Edges are divided by the image size: 100 / 400 = 0.25. The tiny frame would be 1 / 400 =
  // 0.0025 wide and is raised to 0.02 with its top-left corner kept. A zero-sized image has
  // nothing to divide by and falls back to the full crop.
  const Row rows[] = {
      {"whole image", {0, 0, 400, 300}, 400, 300, {0, 0, 1, 1}},
      {"whole image within 1e-4 snaps", {0.004f, 0.003f, 399.99f, 299.995f}, 400, 300, {0, 0, 1, 1}},
      {"middle quarter", {100, 75, 300, 225}, 400, 300, {0.25f, 0.25f, 0.5f, 0.5f}},
      {"tiny frame grows to the smallest crop", {100, 150, 101, 151}, 400, 300, {0.25f, 0.5f, 0.02f, 0.02f}},
      {"zero-sized image gives the full crop", {0, 0, 0, 0}, 0, 0, {0, 0, 1, 1}},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    const model::Crop c = r.frame.to_crop(r.w, r.h);
    EXPECT_NEAR(c.x, r.want.x, 1e-6f);
    EXPECT_NEAR(c.y, r.want.y, 1e-6f);
    EXPECT_NEAR(c.w, r.want.w, 1e-6f);
    EXPECT_NEAR(c.h, r.want.h, 1e-6f);
  }
  // The table would accept values within 1e-6; snapping has to give exactly 0 and 1, so it is
  // compared again without tolerance. The extra parentheses keep the commas inside the braces from
  // splitting the macro arguments.
  EXPECT_EQ((Frame{0.004f, 0.003f, 399.99f, 299.995f}.to_crop(400, 300)), (model::Crop{0, 0, 1, 1}));
}

}  // namespace
}  // namespace brisolt::develop::crop
