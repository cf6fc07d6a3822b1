/*
 * Checks the straightened frame size, the direction and sampling of the rotation, and how
 * fractional crops become whole pixels. Sizes are held against a fixed table, while pixel checks
 * compare the output with a generated source. apply is tied to straighten by exact equality: at
 * angle 0 it only crops, and at other angles it has to match cropping the fully straightened
 * picture. Random angles and crops come from a fixed seed, so a failure can be repeated.
 */
#include "develop/geometry.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>

#include "develop/test_images.h"

namespace brisolt::develop::geometry {
namespace {

using testing::at;
using testing::noise;
using testing::uniform;

TEST(StraightenedSize, Table) {
  struct Row {
    const char* name;
    std::uint32_t w, h;
    float angle;
    Size want;
  };
  // The frame keeps the source's aspect and its sides are cut down, not rounded. For 4000 x 3000
  // at 10 degrees the scale is 3000 / (4000 sin 10 + 3000 cos 10) = 0.8221, giving 3288.6 x 2466.4
  // and so 3288 x 2466. The strip's height comes out far below 1 and is raised to 1.
  const Row rows[] = {
      {"angle 0 keeps the size", 4000, 3000, 0.0f, {4000, 3000}},
      {"45 degrees on a square", 1000, 1000, 45.0f, {707, 707}},
      {"-45 degrees on a square", 1000, 1000, -45.0f, {707, 707}},
      {"10 degrees on 4:3", 4000, 3000, 10.0f, {3288, 2466}},
      {"-10 degrees on 4:3", 4000, 3000, -10.0f, {3288, 2466}},
      {"portrait 10 degrees", 3000, 4000, 10.0f, {2466, 3288}},
      {"a pixel stays a pixel", 1, 1, 30.0f, {1, 1}},
      {"thin strip never below 1", 1000, 1, 20.0f, {2, 1}},
      {"NaN angle keeps the size", 640, 480, std::numeric_limits<float>::quiet_NaN(), {640, 480}},
      {"empty stays empty", 0, 480, 10.0f, {0, 480}},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    EXPECT_EQ(straightened_size(r.w, r.h, r.angle), r.want);
  }
}

TEST(StraightenedSize, KeepsAspectAndShrinksWithTheAngle) {
  Size last{6000, 4000};
  // Steps of 0.5 are exact in binary, so the loop does reach 45.
  for (float a = 0.5f; a <= 45.0f; a += 0.5f) {
    const Size s = straightened_size(6000, 4000, a);
    EXPECT_LE(s.width, last.width) << a;
    // Whole pixels cannot hold 3:2 exactly: at 45 degrees 3394 / 2262 is 1.5004.
    EXPECT_NEAR(static_cast<double>(s.width) / s.height, 1.5, 0.002) << a;
    last = s;
  }
}

TEST(Straighten, ZeroAngleIsAnExactCopy) {
  const Image im = noise(31, 17, 11);
  EXPECT_EQ(straighten(im, 0.0f), im);
  // Negative zero compares equal to zero but has its sign bit set, so a sign or bit test would
  // treat it differently.
  EXPECT_EQ(straighten(im, -0.0f), im);
  EXPECT_EQ(apply(im, Crop{}, 0.0f), im);
}

TEST(Straighten, QuarterTurnOfASquareTurnsClockwise) {
  const Image im = noise(20, 20, 12);
  const Image out = straighten(im, 90.0f);
  ASSERT_EQ(out.width, 20u);
  ASSERT_EQ(out.height, 20u);
  // Clockwise: the source's top-left corner ends at the top right.
  for (std::uint32_t y = 0; y < 20; ++y) {
    for (std::uint32_t x = 0; x < 20; ++x) {
      // Output (19, 0) reads source (0, 0) and output (0, 0) reads source (0, 19). A difference of
      // 1 is allowed because the cosine of 90 degrees is not exactly 0 in floating point, so
      // samples may land slightly off the pixel centres.
      for (int c = 0; c < 3; ++c) ASSERT_NEAR(at(out, x, y)[c], at(im, y, 19 - x)[c], 1) << x << "," << y;
    }
  }
}

TEST(Straighten, LargestRectangleHasNoEmptyCorners) {
  for (float angle : {1.0f, -7.0f, 23.0f, 45.0f}) {
    SCOPED_TRACE(angle);
    const Image out = straighten(uniform(300, 200, 200), angle);
    for (std::uint32_t y = 0; y < out.height; ++y) {
      for (std::uint32_t x = 0; x < out.width; ++x) {
        const bool ring = x == 0 || y == 0 || x + 1 == out.width || y + 1 == out.height;
        const int v = at(out, x, y)[0];
        if (ring) {
          // A border sample may fall just outside the source and become 0, but a value in between
          // would mean the picture was blended with the fill.
          ASSERT_TRUE(v == 200 || v == 0) << x << "," << y;
        } else {
          ASSERT_EQ(v, 200) << x << "," << y;
        }
      }
    }
  }
}

TEST(Straighten, NegativeAngleLevelsALineThatDescendsToTheRight) {
  // A dark line through the middle, descending to the right by 3 degrees (y grows downward).
  const float slope = std::tan(3.0f * 3.14159265f / 180.0f);
  const Image tilted = testing::painted(400, 300, [&](float x, float y) {
    const float line = 150.0f + slope * (x - 200.0f);
    return std::fabs(y - line) < 2.0f ? 0.0f : 255.0f;
  });
  // The strict comparison keeps the topmost row when several are equally dark.
  auto darkest_row = [](const Image& im, std::uint32_t x) {
    std::uint32_t best = 0;
    for (std::uint32_t y = 0; y < im.height; ++y)
      if (at(im, x, y)[0] < at(im, x, best)[0]) best = y;
    return static_cast<int>(best);
  };
  // Confirms the input really is tilted: over 300 columns the line drops about 15.7 rows.
  EXPECT_GT(darkest_row(tilted, 350) - darkest_row(tilted, 50), 10);
  const Image level = straighten(tilted, -3.0f);
  const int left = darkest_row(level, level.width / 8), right = darkest_row(level, level.width * 7 / 8);
  EXPECT_LE(std::abs(right - left), 1) << left << " " << right;
  // The wrong sign doubles the tilt to 6 degrees, a drop of about 29 rows between the two columns.
  // Leaving it at 3 degrees would give about 15, so the limit of 20 tells the cases apart.
  const Image worse = straighten(tilted, 3.0f);
  EXPECT_GT(darkest_row(worse, worse.width * 7 / 8) - darkest_row(worse, worse.width / 8), 20);
}

TEST(Apply, CropTable) {
  const Image im = noise(100, 100, 13);
  struct Row {
    const char* name;
    Crop crop;
    std::uint32_t left, top, w, h;
  };
  // Position and size are rounded separately, then limited to the image. A left of 0.9 starts at
  // column 90 and leaves 10 of the 50 columns asked for, while -0.3 moves to 0 and still keeps its
  // full 20 columns. 12.5 has to become 13, where rounding to even would give 12.
  const Row rows[] = {
      {"quarter block", {0.25f, 0.25f, 0.5f, 0.5f}, 25, 25, 50, 50},
      {"width rounding to 0 gives 1", {0.5f, 0.1f, 0.004f, 0.5f}, 50, 10, 1, 50},
      {"height rounding to 0 gives 1", {0.1f, 0.5f, 0.5f, 0.0f}, 10, 50, 50, 1},
      {"right edge limits the width", {0.9f, 0.0f, 0.5f, 1.0f}, 90, 0, 10, 100},
      {"left beyond the image stays on the last column", {1.5f, 0.0f, 0.5f, 0.5f}, 99, 0, 1, 50},
      {"negative position starts at 0", {-0.3f, 0.0f, 0.2f, 0.2f}, 0, 0, 20, 20},
      {"NaN position starts at 0", {std::numeric_limits<float>::quiet_NaN(), 0.0f, 0.2f, 0.2f}, 0, 0, 20, 20},
      {"half rounds away from zero", {0.125f, 0.0f, 0.125f, 1.0f}, 13, 0, 13, 100},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    const Image out = apply(im, r.crop, 0.0f);
    // Fatal on purpose: with a wrong size the loops below would read outside the output.
    ASSERT_EQ(out.width, r.w);
    ASSERT_EQ(out.height, r.h);
    for (std::uint32_t y = 0; y < r.h; ++y)
      for (std::uint32_t x = 0; x < r.w; ++x)
        for (int c = 0; c < 3; ++c) ASSERT_EQ(at(out, x, y)[c], at(im, r.left + x, r.top + y)[c]);
  }
}

TEST(Apply, CroppedStraightenEqualsACropOfTheWholeStraighten) {
  std::mt19937 rng(14);
  std::uniform_real_distribution<float> angle(-45.0f, 45.0f), frac(0.0f, 1.0f);
  const Image im = noise(160, 110, 15);
  for (int trial = 0; trial < 25; ++trial) {
    const float a = angle(rng);
    // A position below 0.6 plus a size below 0.45 can pass 1, so some trials also meet the edge
    // limit. Braces evaluate left to right, which fixes the order of the draws.
    Crop c{frac(rng) * 0.6f, frac(rng) * 0.6f, 0.05f + frac(rng) * 0.4f, 0.05f + frac(rng) * 0.4f};
    SCOPED_TRACE(::testing::Message() << "angle " << a << " crop " << c);
    const Image whole = straighten(im, a);
    // Exact equality holds only if a pixel's source position depends on its place in the whole
    // straightened frame, not on its place in the crop.
    EXPECT_EQ(apply(im, c, a), apply(whole, c, 0.0f));
  }
}

TEST(Apply, EmptyImagesDoNotFail) {
  // The rule that a crop has at least one pixel must not invent one when the source has none.
  const Crop c{0.2f, 0.2f, 0.5f, 0.5f};
  EXPECT_TRUE(apply(Image(), c, 0.0f).empty());
  EXPECT_TRUE(apply(Image(0, 50), c, 10.0f).empty());
  EXPECT_TRUE(straighten(Image(40, 0), 10.0f).empty());
}

}  // namespace
}  // namespace brisolt::develop::geometry
