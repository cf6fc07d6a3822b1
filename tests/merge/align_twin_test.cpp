// The packed, vectorised alignment code against its simple twin (tests/merge/align_reference.h) on
// randomised inputs: every offset, angle and measure must agree bit for bit.
#include <gtest/gtest.h>

#include <bit>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "merge/align.h"
#include "merge/align_reference.h"
#include "merge/merge.h"
#include "merge/synthetic_scene.h"

namespace brisolt::merge {
namespace {

namespace ref = testing::reference;
using testing::Scene;

// Takes one draw per byte in storage order, so an image depends on everything drawn from the
// engine before it. Adding or removing a draw earlier in a test changes the images that follow.
GrayImage random_gray(std::uint32_t w, std::uint32_t h, std::mt19937& rng) {
  GrayImage g(w, h);
  for (auto& p : g.pixels) p = static_cast<std::uint8_t>(rng() & 0xff);
  return g;
}

// Two calls with the same seed show one scene, so a reference and its frame differ only in size,
// exposure, shift and turn.
GrayImage scene_gray(std::uint32_t seed, std::uint32_t w, std::uint32_t h, float exposure, float dx, float dy,
                     float angle) {
  return align::gray(view(Scene(seed).render(w, h, exposure, dx, dy, angle)));
}

// Compares floats by representation: 0.0f and -0.0f then differ, and a NaN equals a NaN with the
// same bits, where == would say the opposite both times.
std::uint32_t bits(float v) { return std::bit_cast<std::uint32_t>(v); }

TEST(AlignTwin, PackedCountsEqualByteCounts) {
  std::mt19937 rng(11);
  for (int round = 0; round < 300; ++round) {
    // Widths around word boundaries, offsets beyond a word and beyond the image.
    const std::uint32_t rw = 1 + rng() % 200, rh = 1 + rng() % 40;
    // The casts come before the subtraction because unsigned arithmetic would wrap: rw = 2 with a
    // draw of 0 gives -2, which max lifts to 1.
    const std::uint32_t fw = std::max<int>(1, static_cast<int>(rw) + static_cast<int>(rng() % 9) - 4);
    const std::uint32_t fh = std::max<int>(1, static_cast<int>(rh) + static_cast<int>(rng() % 9) - 4);
    const GrayImage r = random_gray(rw, rh, rng);
    const GrayImage f = random_gray(fw, fh, rng);
    const float lr = static_cast<float>(rng() % 100) / 100.0f, lf = static_cast<float>(rng() % 100) / 100.0f;
    // Widths start at 1, so some offsets leave no common pixel: at dx = 120 two images about 40
    // wide don't meet. The counts must agree there as well.
    const int dx = static_cast<int>(rng() % 301) - 150, dy = static_cast<int>(rng() % 61) - 30;
    SCOPED_TRACE(::testing::Message() << rw << "x" << rh << " vs " << fw << "x" << fh << " at " << dx << "," << dy);
    const align::Counts want = ref::count(ref::bitmaps(r.view(), lr), ref::bitmaps(f.view(), lf), dx, dy);
    const align::Counts got =
        align::count(align::packed_bitmaps(r.view(), lr), align::packed_bitmaps(f.view(), lf), dx, dy);
    EXPECT_EQ(got.counted, want.counted);
    EXPECT_EQ(got.mismatched, want.mismatched);
  }
}

TEST(AlignTwin, HalveAndWarpEqualTheTwin) {
  std::mt19937 rng(12);
  for (int round = 0; round < 120; ++round) {
    const std::uint32_t w = 1 + rng() % 260, h = 1 + rng() % 90;
    const GrayImage g = random_gray(w, h, rng);
    // Small turns as the sweeps make them, and large ones that send whole rows outside.
    const float angle = round % 3 == 0 ? static_cast<float>(static_cast<int>(rng() % 7201) - 3600) / 10.0f
                                       : static_cast<float>(static_cast<int>(rng() % 2401) - 1200) / 1000.0f;
    // Braced initialisers are evaluated left to right, so dx takes its draw before dy. The angle
    // is within 1.2 degrees in two rounds of three and within 360 in the third.
    const Placement p{static_cast<int>(rng() % 21) - 10, static_cast<int>(rng() % 21) - 10, angle};
    SCOPED_TRACE(::testing::Message() << w << "x" << h << " angle " << angle << " dx " << p.dx << " dy " << p.dy);
    EXPECT_EQ(align::halve(g.view()).pixels, ref::halve(g.view()).pixels);
    EXPECT_EQ(align::warp_gray(g.view(), p).pixels, ref::warp_gray(g.view(), p).pixels);
  }
}

struct Pair {
  std::string name;
  GrayImage reference;
  GrayImage frame;
};

// Returns whether the twin turned the frame, so tables can show they reach the rotation paths.
bool expect_same_as_twin(const Pair& c) {
  SCOPED_TRACE(c.name);
  const GrayView r = c.reference.view(), f = c.frame.view();
  // ref::fit_of(r, f) from the twin's estimate, which is compared on its own below.
  const align::RolledEstimate ew = ref::estimate_rolled(r, f);
  // Passing ew in means the twin's estimate runs once and serves both this fit and the checks at
  // the end.
  const Fit want = ref::fit_from(r, f, ew);
  const Fit got = Fit::of(r, f);
  EXPECT_EQ(got.dx, want.dx);
  EXPECT_EQ(got.dy, want.dy);
  EXPECT_EQ(bits(got.angle), bits(want.angle)) << got.angle << " vs " << want.angle;
  EXPECT_EQ(bits(got.mismatch), bits(want.mismatch)) << got.mismatch << " vs " << want.mismatch;
  EXPECT_EQ(bits(got.distinctness), bits(want.distinctness)) << got.distinctness << " vs " << want.distinctness;
  // The stages are also compared one at a time. EXPECT lets them all run, so a wrong fit comes
  // with a report of which stages disagree.
  EXPECT_EQ(align::offset(r, f), ref::offset(r, f));
  // Fixed offsets, not the fitted one, so both measures are also compared away from the best
  // match. In the 5x3 against 4x3 case a shift of 3 leaves at most two common columns.
  EXPECT_EQ(bits(align::mismatch(r, f, 2, -1)), bits(ref::mismatch(r, f, 2, -1)));
  EXPECT_EQ(bits(align::distinctness(r, f, -3, 1)), bits(ref::distinctness(r, f, -3, 1)));
  const align::Sweep sg = align::sweep(r, f, 200, 3, 0.5f, 0.2f);
  const align::Sweep sw = ref::sweep(r, f, 200, 3, 0.5f, 0.2f);
  EXPECT_EQ(bits(sg.cost), bits(sw.cost));
  EXPECT_EQ(bits(sg.angle), bits(sw.angle));
  EXPECT_EQ(sg.cost_at_zero.has_value(), sw.cost_at_zero.has_value());
  const align::RolledEstimate eg = align::estimate_rolled(r, f);
  EXPECT_EQ(eg.dx, ew.dx);
  EXPECT_EQ(eg.dy, ew.dy);
  EXPECT_EQ(bits(eg.angle), bits(ew.angle));
  EXPECT_EQ(eg.rotated.has_value(), ew.rotated.has_value());
  // EXPECT doesn't stop the function, so without this guard a difference in has_value() would lead
  // to dereferencing an empty optional.
  if (eg.rotated && ew.rotated) {
    EXPECT_EQ(eg.rotated->pixels, ew.rotated->pixels);
  }
  return ew.rotated.has_value();
}

TEST(AlignTwin, FitOfSmallPairsEqualsTheTwin) {
  std::mt19937 rng(13);
  std::vector<Pair> cases;
  for (int i = 0; i < 30; ++i) {
    // Thumbnail-like sizes, sometimes just over the 320-pixel coarse limit, frames up to 2 pixels
    // larger or smaller, exposures, shifts and turns within and beyond the one-degree sweep.
    const std::uint32_t w = 24 + rng() % 320, h = 24 + rng() % 240;
    // w and h are at least 24, so taking 2 off the unsigned sum can't wrap. w = 100 gives a frame
    // 98 to 102 wide.
    const std::uint32_t fw = w + rng() % 5 - 2, fh = h + rng() % 5 - 2;
    const float exposure = 0.3f + static_cast<float>(rng() % 170) / 100.0f;
    // Steps of 0.7 from -4.2 to 4.2 put each shift except 0 between pixels, so a whole-pixel
    // offset can only approximate it.
    const float dx = static_cast<float>(static_cast<int>(rng() % 13) - 6) * 0.7f;
    const float dy = static_cast<float>(static_cast<int>(rng() % 13) - 6) * 0.7f;
    const float angle = i % 2 == 0 ? 0.0f : static_cast<float>(static_cast<int>(rng() % 241) - 120) / 100.0f;
    const std::uint32_t seed = rng();
    cases.push_back({"scene " + std::to_string(i) + " " + std::to_string(w) + "x" + std::to_string(h) + " exposure " +
                         std::to_string(exposure) + " shift " + std::to_string(dx) + "," + std::to_string(dy) +
                         " angle " + std::to_string(angle),
                     scene_gray(seed, w, h, 1.0f, 0, 0, 0), scene_gray(seed, fw, fh, exposure, dx, dy, angle)});
  }
  // From here on the pairs have no clear answer or a trivial one. Both implementations must still
  // settle on the same result.
  cases.push_back({"separate scenes", scene_gray(1, 200, 150, 1.0f, 0, 0, 0), scene_gray(2, 200, 150, 1.0f, 0, 0, 0)});
  cases.push_back({"identical", scene_gray(3, 160, 120, 1.0f, 0, 0, 0), scene_gray(3, 160, 120, 1.0f, 0, 0, 0)});
  cases.push_back({"noise", random_gray(97, 65, rng), random_gray(97, 65, rng)});
  GrayImage flat(120, 80);
  std::fill(flat.pixels.begin(), flat.pixels.end(), std::uint8_t{128});
  cases.push_back({"flat frame", scene_gray(4, 120, 80, 1.0f, 0, 0, 0), flat});
  cases.push_back({"tiny", random_gray(5, 3, rng), random_gray(4, 3, rng)});
  int turned = 0;
  for (const Pair& c : cases) turned += expect_same_as_twin(c) ? 1 : 0;
  // If no case were turned, the comparison of rotated pixels would be skipped throughout and the
  // test would pass without it.
  EXPECT_GT(turned, 0);
}

TEST(AlignTwin, FitOfReducedPairsEqualsTheTwin) {
  // Over 800 pixels the sweeps run on halved copies and the final offset on the full frame.
  const std::vector<Pair> cases = {
      {"turned 900x600", scene_gray(21, 900, 600, 1.0f, 0, 0, 0), scene_gray(21, 900, 600, 0.6f, 4, -3, 0.7f)},
      {"shifted 1700x1000", scene_gray(22, 1700, 1000, 1.0f, 0, 0, 0), scene_gray(22, 1700, 1000, 1.5f, -9, 5, 0)},
  };
  // The 0.7 degree pair has to take the rotation path and the shifted pair must not, so both
  // outcomes are known to be covered at these sizes.
  EXPECT_TRUE(expect_same_as_twin(cases[0]));
  EXPECT_FALSE(expect_same_as_twin(cases[1]));
}

}  // namespace
}  // namespace brisolt::merge
