/*
 * Tests the alignment steps from grey conversion up to the estimate of shift and rotation. The
 * small steps are checked against values worked out by hand, and the bitmap count against a plain
 * pixel loop. For the searches, one scene is rendered twice, the second time with a known
 * exposure, shift and angle, and the search has to give these movements back. Random images and
 * scenes take fixed seeds, so a failure can be repeated.
 */
#include "merge/align.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <string>
#include <vector>

#include "merge/synthetic_scene.h"

namespace brisolt::merge::align {
namespace {

using merge::testing::Scene;

// px replaces the image's own buffer and must hold exactly w * h values, row by row; nothing here
// checks it.
GrayImage make_gray(std::uint32_t w, std::uint32_t h, std::vector<std::uint8_t> px) {
  GrayImage g(w, h);
  g.pixels = std::move(px);
  return g;
}

// Takes the low byte of the raw generator output. The C++ standard fixes the sequence of mt19937
// but not that of its distributions, so the same seed gives the same pixels with any library.
GrayImage random_gray(std::uint32_t w, std::uint32_t h, std::uint32_t seed) {
  std::mt19937 rng(seed);
  GrayImage g(w, h);
  for (auto& p : g.pixels) p = static_cast<std::uint8_t>(rng() & 0xff);
  return g;
}

// The movement goes straight to render, and its sign is the one offset and estimate_rolled report:
// a frame rendered with dx = 7 is expected to give back an offset with dx = 7.
GrayImage scene_gray(const Scene& s, std::uint32_t w, std::uint32_t h, float exposure, float dx = 0, float dy = 0,
                     float angle = 0) {
  const imaging::Rgb8 rgb = s.render(w, h, exposure, dx, dy, angle);
  return gray(view(rgb));
}

TEST(Gray, WeightsAddUpTo256) {
  imaging::Rgb8 rgb(4, 1);
  rgb.pixels = {255, 255, 255, 255, 0, 0, 0, 255, 0, 10, 20, 30};
  const GrayImage g = gray(view(rgb));
  // The shift rounds down: pure red is 255 * 54 / 256 = 53.8, stored as 53, and pure green 182.3,
  // stored as 182. The last pixel is 4770 / 256, stored as 18.
  EXPECT_EQ(g.pixels, (std::vector<std::uint8_t>{255, 53, 182, (54 * 10 + 183 * 20 + 19 * 30) >> 8}));
}

TEST(Halve, SizesAndFloorOfMean) {
  struct Case {
    std::string name;
    std::uint32_t w, h;
    std::vector<std::uint8_t> in;
    std::uint32_t ow, oh;
    std::vector<std::uint8_t> out;
  };
  // In the odd case the block is 0, 4, 8, 4 with sum 16, and both 255s are ignored. A single
  // column or row is read twice: 10 + 10 + 21 + 21 = 62 gives 15, and 2 * (100 + 103) = 406 gives
  // 101.
  const std::vector<Case> cases = {
      {"even", 2, 2, {1, 2, 3, 5}, 1, 1, {2}},  // 11 / 4 floors to 2
      {"odd width drops the last column", 3, 2, {0, 4, 255, 8, 4, 255}, 1, 1, {4}},
      {"one column clamps", 1, 2, {10, 21}, 1, 1, {15}},
      {"one pixel stays one pixel", 1, 1, {7}, 1, 1, {7}},
      {"one row clamps rows", 4, 1, {0, 0, 100, 103}, 2, 1, {0, 101}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const GrayImage out = halve(make_gray(c.w, c.h, c.in).view());
    EXPECT_EQ(out.width, c.ow);
    EXPECT_EQ(out.height, c.oh);
    EXPECT_EQ(out.pixels, c.out);
  }
}

TEST(Shrink, HalvesUntilTheLongerSideFits) {
  const GrayImage g = random_gray(1000, 300, 1);
  const Shrunk same(g.view(), 1000);
  EXPECT_FALSE(same.reduced());
  // The same address shows that an image that fits is borrowed and not copied.
  EXPECT_EQ(same.view().pixels.data(), g.pixels.data());
  EXPECT_EQ(same.factor(), 1u);
  const Shrunk s(g.view(), 320);
  // Two halvings, 1000 x 300 to 500 x 150 to 250 x 75, as 500 is still over the limit.
  EXPECT_EQ(s.factor(), 4u);
  EXPECT_EQ(s.view().width, 250u);
  EXPECT_EQ(s.view().height, 75u);
  EXPECT_EQ(s.view().pixels[0], halve(halve(g.view()).view()).pixels[0]);
}

TEST(Bitmaps, ThresholdAndUsableFlags) {
  // Ten pixels: the median (level 0.5, target 5) is the fifth smallest value.
  const GrayImage g = make_gray(10, 1, {0, 4, 5, 6, 100, 104, 105, 250, 251, 255});
  const Bitmaps b = bitmaps(g.view(), 0.5f);
  EXPECT_EQ(b.threshold, 100);
  // The comparison is strict, so the pixel equal to the threshold is not above. 104 is above but
  // too close to be usable, which shows that the two flags are independent.
  const std::vector<bool> above = {false, false, false, false, false, true, true, true, true, true};
  // Usable: 5..250 and at least 5 away from the threshold value 100.
  const std::vector<bool> usable = {false, false, true, true, false, false, true, true, false, false};
  for (std::size_t i = 0; i < 10; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(b.above(i), above[i]);
    EXPECT_EQ(b.usable(i), usable[i]);
  }
}

TEST(Bitmaps, ThresholdValueRows) {
  struct Case {
    std::string name;
    std::vector<std::uint8_t> px;
    float level;
    std::uint8_t t;
  };
  // At level 0 the target is raised from 0 to 1, so the result is the darkest pixel present, 3,
  // and not 0. At level 2.0 the target is 4 for two pixels, and the search runs out at 255.
  const std::vector<Case> cases = {
      {"level 0 targets one pixel", {9, 3, 200}, 0.0f, 3},
      {"level 1 reaches the brightest", {9, 3, 200}, 1.0f, 200},
      {"target truncates", {1, 2, 3, 4}, 0.6f, 2},  // 2.4 -> 2
      {"all equal", {77, 77, 77}, 0.5f, 77},
      {"a target above the count is never reached", {1, 2}, 2.0f, 255},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(threshold_value(make_gray(static_cast<std::uint32_t>(c.px.size()), 1, c.px).view(), c.level), c.t);
  }
}

TEST(SplitLevels, Rows) {
  // Images of 100 pixels with chosen dark (<= 4) and bright (>= 251) fractions.
  auto image = [](int dark, int bright) {
    std::vector<std::uint8_t> px(100, 128);
    // Dark pixels fill from the front and bright ones from the back, so the two counts must not
    // add up to more than 100 or they overwrite each other.
    for (int i = 0; i < dark; ++i) px[i] = 2;
    for (int i = 0; i < bright; ++i) px[99 - i] = 253;
    return make_gray(100, 1, px);
  };
  struct Case {
    std::string name;
    int dark_a, bright_a, dark_b, bright_b;
    std::vector<float> levels;
  };
  // In the last row the larger dark share is 0.3 and the larger bright share 0.2, so the range is
  // 0.3 to 0.8 with middle 0.55. That is more than 0.03 from the median, hence two levels. With 4
  // dark pixels the middle is 0.52, close enough to stand alone.
  const std::vector<Case> cases = {
      {"nothing clipped: mid 0.5", 0, 0, 0, 0, {0.5f}},
      {"usable range under 2 percent", 60, 0, 0, 39, {0.5f}},
      {"mid within 0.03 of 0.5", 4, 0, 0, 0, {0.52f}},
      {"mid far from 0.5, straddling", 30, 0, 0, 0, {0.5f, 0.65f}},
      {"range above 0.5 gives one level", 60, 0, 0, 0, {0.8f}},
      {"range below 0.5 gives one level", 0, 60, 0, 0, {0.2f}},
      {"darkest of both and brightest of both", 10, 20, 30, 5, {0.5f, 0.55f}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const GrayImage a = image(c.dark_a, c.bright_a);
    const GrayImage b = image(c.dark_b, c.bright_b);
    const std::vector<float> got = split_levels(a.view(), b.view());
    ASSERT_EQ(got.size(), c.levels.size());
    for (std::size_t i = 0; i < got.size(); ++i) EXPECT_NEAR(got[i], c.levels[i], 1e-6);
  }
}

// The comparison rule written out pixel by pixel, as the twin of the packed, parallel count.
Counts naive_count(const Bitmaps& r, const Bitmaps& f, int dx, int dy) {
  Counts c;
  for (std::int64_t y = 0; y < r.height; ++y) {
    // Tested in signed 64 bits, so a negative row is skipped before it is turned into an index.
    if (y + dy < 0 || y + dy >= f.height) continue;
    for (std::int64_t x = std::max<std::int64_t>(0, -dx);
         x < std::min<std::int64_t>(r.width, std::int64_t{f.width} - dx); ++x) {
      const std::size_t ri = static_cast<std::size_t>(y * r.width + x);
      const std::size_t fi = static_cast<std::size_t>((y + dy) * f.width + x + dx);
      if (r.usable(ri) && f.usable(fi)) {
        ++c.counted;
        if (r.above(ri) != f.above(fi)) ++c.mismatched;
      }
    }
  }
  return c;
}

TEST(Count, MatchesThePixelRuleOnRandomBitmaps) {
  std::mt19937 rng(7);
  for (int round = 0; round < 40; ++round) {
    const std::uint32_t rw = 1 + rng() % 700, rh = 1 + rng() % 120;
    const std::uint32_t fw = std::max<std::uint32_t>(1, rw + rng() % 9 - 4);
    const std::uint32_t fh = std::max<std::uint32_t>(1, rh + rng() % 9 - 4);
    const Bitmaps r = bitmaps(random_gray(rw, rh, rng()).view(), 0.5f);
    // A different level from the reference gives the two bitmaps different shares of above pixels.
    const Bitmaps f = bitmaps(random_gray(fw, fh, rng()).view(), 0.3f);
    // The remainder is made signed before 20 is taken off, which gives -20 to 20. On the smallest
    // images such offsets can leave no overlap, so that path is compared too.
    const int dx = static_cast<int>(rng() % 41) - 20, dy = static_cast<int>(rng() % 41) - 20;
    SCOPED_TRACE(::testing::Message() << rw << "x" << rh << " vs " << fw << "x" << fh << " at " << dx << "," << dy);
    const Counts want = naive_count(r, f, dx, dy);
    const Counts got = count(r, f, dx, dy);
    EXPECT_EQ(got.counted, want.counted);
    EXPECT_EQ(got.mismatched, want.mismatched);
  }
  // Offsets beyond the image compare nothing.
  const Bitmaps r = bitmaps(random_gray(50, 40, 1).view(), 0.5f);
  // A shift by the full width is the first one without overlap; 49 would still compare one column.
  EXPECT_EQ(count(r, r, 50, 0).counted, 0u);
  EXPECT_EQ(count(r, r, 0, -40).counted, 0u);
  EXPECT_EQ(mismatch_fraction(r, r, -60, 0), 0.0f);
}

TEST(Offset, IdenticalFramesMatchExactly) {
  const Scene s(3);
  const GrayImage g = scene_gray(s, 400, 300, 1.0f);
  EXPECT_EQ(offset(g.view(), g.view()), (Offset{0, 0}));
  EXPECT_EQ(mismatch(g.view(), g.view(), 0, 0), 0.0f);
  EXPECT_EQ(distinctness(g.view(), g.view(), 0, 0), 0.0f);
  const RolledEstimate e = estimate_rolled(g.view(), g.view());
  EXPECT_EQ(e.dx, 0);
  EXPECT_EQ(e.dy, 0);
  EXPECT_EQ(e.angle, 0.0f);
  EXPECT_FALSE(e.rotated.has_value());
}

TEST(Offset, FlatFrameCountsNothing) {
  const Scene s(3);
  const GrayImage g = scene_gray(s, 300, 200, 1.0f);
  // The threshold of a flat image is its own value, 128, so no pixel is 5 away from it and none is
  // usable.
  const GrayImage flat = make_gray(300, 200, std::vector<std::uint8_t>(300 * 200, 128));
  // Every cost ties at 0, so each of the four pyramid levels keeps its first try, (-1, -1);
  // the candidates of `offset` then tie as well and (0, 0), the first, wins.
  EXPECT_EQ(search(g.view(), flat.view(), 0.5f), (Offset{-15, -15}));
  EXPECT_EQ(offset(g.view(), flat.view()), (Offset{0, 0}));
  EXPECT_EQ(mismatch(g.view(), flat.view(), 7, -3), 0.0f);
  EXPECT_EQ(distinctness(g.view(), flat.view(), 0, 0), 0.0f);
  // Nothing usable: everything dark or clipped.
  std::vector<std::uint8_t> clipped(300 * 200, 2);
  // Half the pixels are dark and half bright, which leaves no unclipped range, so split_levels
  // falls back to 0.5 alone.
  for (std::size_t i = 0; i < clipped.size(); i += 2) clipped[i] = 253;
  const GrayImage c = make_gray(300, 200, clipped);
  EXPECT_EQ(offset(g.view(), c.view()), (Offset{0, 0}));
}

TEST(Offset, RecoversKnownShiftsAcrossExposures) {
  const Scene s(11);
  const GrayImage ref = scene_gray(s, 640, 480, 1.0f);
  struct Case {
    std::string name;
    float exposure;
    int dx, dy;
  };
  // A 640 x 480 image has five levels, down to 40 x 30, and so a reach of 31 pixels; the shifts
  // stay within it.
  const std::vector<Case> cases = {
      {"half exposure", 0.5f, 7, -4}, {"double exposure", 2.0f, -12, 9}, {"same exposure", 1.0f, 0, 15},
      {"four times", 4.0f, 3, 3},     {"quarter", 0.25f, -5, -18},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const GrayImage f = scene_gray(s, 640, 480, c.exposure, static_cast<float>(c.dx), static_cast<float>(c.dy));
    EXPECT_EQ(offset(ref.view(), f.view()), (Offset{c.dx, c.dy}));
    EXPECT_LT(distinctness(ref.view(), f.view(), c.dx, c.dy), 0.2f);
  }
}

TEST(Search, SmallImagesUseOnlyTheFullLevel) {
  // Under 32 pixels there is no halved level of at least 16, so the search reaches one pixel.
  const Scene s(5);
  const GrayImage ref = scene_gray(s, 30, 60, 1.0f);
  // The shift of 4 is beyond the reach on purpose, so the checks bound the answer instead of
  // expecting the true shift.
  const GrayImage f = scene_gray(s, 30, 60, 1.0f, 4.0f, 0.0f);
  const Offset o = search(ref.view(), f.view(), 0.5f);
  EXPECT_LE(std::abs(o.dx), 1);
  EXPECT_LE(std::abs(o.dy), 1);
  // 64 pixels give levels of 64, 32 and 16: the search reaches seven pixels.
  const GrayImage ref2 = scene_gray(s, 64, 64, 1.0f);
  const GrayImage f2 = scene_gray(s, 64, 64, 1.0f, 3.0f, 0.0f);
  EXPECT_EQ(search(ref2.view(), f2.view(), 0.5f), (Offset{3, 0}));
}

TEST(Distinctness, SeparateShotsLookAlikeEverywhere) {
  const GrayImage a = scene_gray(Scene(1), 400, 300, 1.0f);
  const GrayImage b = scene_gray(Scene(2), 400, 300, 1.0f);
  const Offset o = offset(a.view(), b.view());
  // Even the best offset between unrelated scenes is hardly better than its neighbours, whereas
  // true matches in the shift test stay under 0.2.
  EXPECT_GT(distinctness(a.view(), b.view(), o.dx, o.dy), 0.6f);
  EXPECT_GT(mismatch(a.view(), b.view(), o.dx, o.dy), 0.2f);
}

TEST(Warp, NearestNeighbourAndZeroOutside) {
  const GrayImage g = make_gray(4, 2, {1, 2, 3, 4, 5, 6, 7, 8});
  EXPECT_EQ(warp_gray(g.view(), {}).pixels, g.pixels);
  // Output x reads source x + dx, so dx = 1 moves the content left and the last column finds
  // nothing. In the same way dy = -1 reads the row above.
  EXPECT_EQ(warp_gray(g.view(), {1, 0, 0.0f}).pixels, (std::vector<std::uint8_t>{2, 3, 4, 0, 6, 7, 8, 0}));
  EXPECT_EQ(warp_gray(g.view(), {0, -1, 0.0f}).pixels, (std::vector<std::uint8_t>{0, 0, 0, 0, 1, 2, 3, 4}));
  EXPECT_EQ(warp_gray(g.view(), {0, 0, 180.0f}).pixels, (std::vector<std::uint8_t>{8, 7, 6, 5, 4, 3, 2, 1}));
}

TEST(Sweep, NeverProposesMoreThanOneDegree) {
  const Scene s(9);
  const GrayImage ref = scene_gray(s, 600, 400, 1.0f);
  // The true angle lies outside the permitted range, so the best answer is one near the limit.
  const GrayImage f = scene_gray(s, 600, 400, 1.0f, 0, 0, 1.4f);
  // Four steps of 0.025 around 1.0 would reach 1.1, but those past one degree are dropped. The
  // rest start at 0.9 and do not include 0, so cost_at_zero stays unset.
  const Sweep fine = sweep(ref.view(), f.view(), 1600, 4, 1.0f, 0.025f);
  EXPECT_LE(std::fabs(fine.angle), 1.0001f);
  EXPECT_GE(fine.angle, 0.9f);
  EXPECT_FALSE(fine.cost_at_zero.has_value());
  const Sweep coarse = sweep(ref.view(), f.view(), 800, 10, 0.0f, 0.1f);
  EXPECT_NEAR(coarse.angle, 1.0f, 1e-6);
  ASSERT_TRUE(coarse.cost_at_zero.has_value());
  EXPECT_LT(coarse.cost, *coarse.cost_at_zero);
}

TEST(EstimateRolled, RecoversRotationAndShift) {
  const Scene s(21);
  const GrayImage ref = scene_gray(s, 800, 600, 1.0f);
  struct Case {
    std::string name;
    float exposure, dx, dy, angle;
  };
  const std::vector<Case> cases = {
      {"+0.6 at half exposure", 0.5f, 6, -4, 0.6f},
      {"-0.6 at double exposure", 2.0f, -9, 5, -0.6f},
      {"shift only at double exposure", 2.0f, 13, -8, 0.0f},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const GrayImage f = scene_gray(s, 800, 600, c.exposure, c.dx, c.dy, c.angle);
    const RolledEstimate e = estimate_rolled(ref.view(), f.view());
    // The tolerance is two steps of the fine sweep, which are 0.025 degrees apart.
    EXPECT_NEAR(e.angle, c.angle, 0.05f);
    EXPECT_EQ(e.rotated.has_value(), e.angle != 0.0f);
    if (c.angle == 0.0f) {
      EXPECT_EQ(e.angle, 0.0f);
      EXPECT_EQ(e.dx, static_cast<int>(c.dx));
      EXPECT_EQ(e.dy, static_cast<int>(c.dy));
    } else {
      // One pixel of slack, because the estimated angle may be slightly off and the shift is found
      // on a frame resampled with it. Without rotation the shift has to be exact.
      EXPECT_LE(std::abs(e.dx - static_cast<int>(c.dx)), 1);
      EXPECT_LE(std::abs(e.dy - static_cast<int>(c.dy)), 1);
    }
  }
}

TEST(EstimateRolled, TinyRotationsAreNotApplied) {
  // 0.1 degree moves the edge of an 800-pixel image by 0.7 pixels: below the 1.5-pixel floor.
  const Scene s(21);
  const GrayImage ref = scene_gray(s, 800, 600, 1.0f);
  // 0.1 is one of the coarse angles, so the sweep can find it; the shift must still come out right
  // when the rotation is refused.
  const GrayImage f = scene_gray(s, 800, 600, 1.0f, 2, 1, 0.1f);
  const RolledEstimate e = estimate_rolled(ref.view(), f.view());
  EXPECT_EQ(e.angle, 0.0f);
  EXPECT_FALSE(e.rotated.has_value());
  EXPECT_EQ(e.dx, 2);
  EXPECT_EQ(e.dy, 1);
}

}  // namespace
}  // namespace brisolt::merge::align
