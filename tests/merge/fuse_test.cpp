/*
 * Checks fusion in two steps against plain restatements of it. The per-pixel weights are compared
 * with naive_weight, and the blending with naive_fuse, which takes its weights from
 * fuse::weight_map and so can't notice an error in them. Other cases have answers known
 * beforehand: one frame, equal frames, a single pyramid level. The frames come from fixed seeds
 * and are passed as views, so they have to outlive the calls that read them.
 */
#include "merge/fuse.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <string>
#include <tuple>
#include <vector>

#include "merge/merge.h"
#include "merge/synthetic_scene.h"

namespace brisolt::merge {
namespace {

// lo and hi are both included and must lie within 0 to 255. The distribution draws int because the
// standard doesn't allow it a byte type. Its mapping is left to the library, so no test may count
// on particular bytes.
imaging::Rgb8 random_frame(std::uint32_t w, std::uint32_t h, std::uint32_t seed, int lo = 0, int hi = 255) {
  std::mt19937 rng(seed);
  std::uniform_int_distribution<int> u(lo, hi);
  imaging::Rgb8 f(w, h);
  for (auto& b : f.pixels) b = static_cast<std::uint8_t>(u(rng));
  return f;
}

// The weight of one pixel written from its definition (three exponentials, no tables).
float naive_weight(const imaging::Rgb8& f, std::uint32_t x, std::uint32_t y, const FuseWeights& w) {
  // Coordinates past an edge are clamped, which repeats the border pixel. They are signed so that
  // -1 can arrive here; unsigned, it would wrap and clamp to the opposite edge.
  auto luma = [&](long xx, long yy) {
    xx = std::clamp<long>(xx, 0, f.width - 1);
    yy = std::clamp<long>(yy, 0, f.height - 1);
    const std::uint8_t* p = f.row(static_cast<std::uint32_t>(yy)) + 3 * xx;
    return (0.299 * p[0] + 0.587 * p[1] + 0.114 * p[2]) / 255.0;
  };
  // Zero on a flat area; a white pixel among black ones gives |0 - 4 * 1| = 4.
  const double c = std::fabs(luma(x - 1L, y) + luma(x + 1L, y) + luma(x, y - 1L) + luma(x, y + 1L) - 4 * luma(x, y));
  const std::uint8_t* p = f.row(y) + 3 * x;
  const double r = p[0] / 255.0, g = p[1] / 255.0, b = p[2] / 255.0;
  const double mu = (r + g + b) / 3;
  // Grey gives 0; pure red has the mean 1/3 and a deviation of about 0.47.
  const double s = std::sqrt(((r - mu) * (r - mu) + (g - mu) * (g - mu) + (b - mu) * (b - mu)) / 3);
  const double two_s2 = 2.0 * w.exposure_sigma * w.exposure_sigma;
  double e = 1;
  // Each channel counts 1 at 0.5 and falls off to both sides: with sigma 0.3 a black channel gives
  // about 0.25, and a black pixel that value cubed, about 0.016.
  for (double v : {r, g, b}) e *= std::exp(-(v - 0.5) * (v - 0.5) / two_s2);
  return static_cast<float>(std::pow(c + w.contrast_offset, w.contrast_power) *
                                std::pow(s + w.saturation_offset, w.saturation_power) * std::pow(e, w.exposure_power) +
                            1e-12);
}

// Fusion composed from the public pieces exactly as described, keeping every pyramid.
RgbF32 naive_fuse(const std::vector<RgbView>& frames, const FuseWeights& fw) {
  const std::uint32_t W = frames[0].width, H = frames[0].height, n = plane::levels(W, H);
  Plane sum(W, H);
  for (const RgbView& f : frames) {
    const Plane w = fuse::weight_map(f, fw);
    for (std::size_t i = 0; i < sum.values.size(); ++i) sum.values[i] += w.values[i];
  }
  std::vector<std::vector<Plane>> acc(3);
  for (const RgbView& f : frames) {
    Plane w = fuse::weight_map(f, fw);
    // Shares are taken before the pyramid is built, so they add up to 1 at each pixel: weights 1
    // and 3 become 0.25 and 0.75. The small floor in each weight keeps the sum above zero.
    for (std::size_t i = 0; i < w.values.size(); ++i) w.values[i] /= sum.values[i];
    const std::vector<Plane> gw = plane::gaussian(w, n);
    for (int c = 0; c < 3; ++c) {
      std::vector<Plane> l = plane::laplacian(fuse::channel(f, c), n);
      for (std::uint32_t k = 0; k < n; ++k) {
        for (std::size_t i = 0; i < l[k].values.size(); ++i) l[k].values[i] *= gw[k].values[i];
        // True only for the first frame, which brings in the levels one by one; later frames add
        // to them.
        if (acc[c].size() <= k) {
          acc[c].push_back(l[k]);
        } else {
          for (std::size_t i = 0; i < l[k].values.size(); ++i) acc[c][k].values[i] += l[k].values[i];
        }
      }
    }
  }
  RgbF32 out{W, H, base::UninitVector<float>(std::size_t{W} * H * 3, 0.0f)};
  for (int c = 0; c < 3; ++c) {
    const Plane p = plane::collapse(acc[c]);
    // Bands blended with different weights can overshoot at edges, hence the clamp after
    // collapsing.
    for (std::size_t i = 0; i < p.values.size(); ++i) out.samples[3 * i + c] = std::clamp(p.values[i], 0.0f, 1.0f);
  }
  return out;
}

TEST(WeightMap, MatchesTheDefinition) {
  const imaging::Rgb8 f = random_frame(23, 17, 4);
  // The second set gives all six parameters different values, so a swapped field would show.
  for (const FuseWeights& w : {kMergeWeights, FuseWeights{2.0f, 0.5f, 1.5f, 0.3f, 0.1f, 0.02f}}) {
    const Plane p = fuse::weight_map(view(f), w);
    for (std::uint32_t y = 0; y < f.height; ++y) {
      for (std::uint32_t x = 0; x < f.width; ++x) {
        const float want = naive_weight(f, x, y, w);
        ASSERT_NEAR(p.at(x, y), want, 2e-5f * std::max(1.0f, want)) << x << "," << y;
      }
    }
  }
}

TEST(WeightMap, AlwaysPositive) {
  // A vanishing sigma drives well-exposedness to 0 for every pixel; the 1e-12 floor remains.
  const imaging::Rgb8 f = random_frame(20, 20, 5);
  // No byte is exactly 0.5: 127 and 128 miss it by 1/510, and with this sigma the exponent is
  // already near -1.9 million.
  const Plane p = fuse::weight_map(view(f), FuseWeights{1, 1, 1, 1e-6f, 0.01f, 0.05f});
  for (float v : p.values) EXPECT_GT(v, 0.0f);
  const imaging::Rgb8 g = random_frame(20, 20, 6);
  const std::vector<RgbView> frames = {view(f), view(g)};
  // With all weights at the floor each frame's share is a half; a zero sum would give 0/0, a NaN
  // that spreads through the pyramid.
  const RgbF32 out = fuse::fuse(frames, FuseWeights{1, 1, 1, 1e-6f, 0.01f, 0.05f});
  for (float v : out.samples) EXPECT_FALSE(std::isnan(v));
}

TEST(Fuse, OneFrameComesBackAsFloats) {
  const imaging::Rgb8 f = random_frame(31, 9, 1);
  const std::vector<RgbView> frames = {view(f)};
  const RgbF32 out = fuse::fuse(frames, kMergeWeights);
  ASSERT_EQ(out.samples.size(), f.pixels.size());
  // Exact equality: a lone frame must not pick up the rounding of weights and pyramids.
  for (std::size_t i = 0; i < f.pixels.size(); ++i) EXPECT_EQ(out.samples[i], f.pixels[i] / 255.0f);
}

TEST(Fuse, IdenticalFramesComeBack) {
  const merge::testing::Scene s(4);
  const imaging::Rgb8 f = s.render(97, 61, 1.0f);
  const std::vector<RgbView> frames = {view(f), view(f), view(f)};
  const RgbF32 out = fuse::fuse(frames, kMergeWeights);
  // Shares of a third each rebuild the same picture, but only up to rounding, hence the tolerance.
  for (std::size_t i = 0; i < f.pixels.size(); ++i) ASSERT_NEAR(out.samples[i], f.pixels[i] / 255.0f, 1e-5f);
}

TEST(Fuse, SmallFramesAreTheWeightedMean) {
  // Shorter side 16: one level, so the result is the per-pixel weighted mean.
  const imaging::Rgb8 a = random_frame(40, 16, 1, 0, 120), b = random_frame(40, 16, 2, 100, 255);
  const std::vector<RgbView> frames = {view(a), view(b)};
  const RgbF32 out = fuse::fuse(frames, kMergeWeights);
  const Plane wa = fuse::weight_map(view(a), kMergeWeights), wb = fuse::weight_map(view(b), kMergeWeights);
  for (std::size_t i = 0; i < a.pixels.size(); ++i) {
    const std::size_t px = i / 3;
    const float sum = wa.values[px] + wb.values[px];
    const float want = a.pixels[i] / 255.0f * (wa.values[px] / sum) + b.pixels[i] / 255.0f * (wb.values[px] / sum);
    ASSERT_NEAR(out.samples[i], want, 1e-6f);
  }
}

TEST(Fuse, MatchesTheComposedDefinitionAndStaysInRange) {
  for (auto [w, h] : {std::pair{67u, 45u}, {130u, 33u}, {17u, 90u}}) {
    SCOPED_TRACE(std::to_string(w) + "x" + std::to_string(h));
    // The brightness ranges overlap only in part, so the weights favour different frames from
    // pixel to pixel.
    const imaging::Rgb8 a = random_frame(w, h, w, 0, 90), b = random_frame(w, h, h, 40, 200),
                        c = random_frame(w, h, w + h, 150, 255);
    const std::vector<RgbView> frames = {view(a), view(b), view(c)};
    const RgbF32 got = fuse::fuse(frames, kMergeWeights);
    const RgbF32 want = naive_fuse(frames, kMergeWeights);
    ASSERT_EQ(got.samples.size(), want.samples.size());
    for (std::size_t i = 0; i < got.samples.size(); ++i) {
      ASSERT_NEAR(got.samples[i], want.samples[i], 2e-5f) << i;
      ASSERT_GE(got.samples[i], 0.0f);
      ASSERT_LE(got.samples[i], 1.0f);
    }
  }
}

TEST(Fuse, AWorkspaceKeptAcrossCallsGivesTheSameResults) {
  // Sizes up and down and back: every kept plane is either written whole again or reshaped, so no
  // value of an earlier fusion may leak into a later one.
  fuse::Workspace ws;
  for (auto [w, h, frames_n] :
       {std::tuple{67u, 45u, 3}, {130u, 33u, 2}, {67u, 45u, 3}, {17u, 90u, 3}, {40u, 16u, 2}, {67u, 45u, 2}}) {
    SCOPED_TRACE(std::to_string(w) + "x" + std::to_string(h) + " of " + std::to_string(frames_n));
    std::vector<imaging::Rgb8> owned;
    // The ranges are 0 to 120, 40 to 180 and 80 to 240. A fourth frame would reach 300 and no
    // longer fit a byte, so frames_n stays at 3 or below.
    for (int i = 0; i < frames_n; ++i)
      owned.push_back(random_frame(w, h, w * 7 + h + static_cast<std::uint32_t>(i), 40 * i, 120 + 60 * i));
    std::vector<RgbView> frames;
    // Views are taken once owned has stopped growing, since a reallocation could move a frame out
    // from under its view.
    for (const auto& f : owned) frames.push_back(view(f));
    const RgbF32 fresh = fuse::fuse(frames, kMergeWeights);
    const RgbF32 reused = fuse::fuse(frames, kMergeWeights, ws);
    ASSERT_EQ(reused.width, w);
    ASSERT_EQ(reused.height, h);
    ASSERT_EQ(reused.samples.size(), fresh.samples.size());
    for (std::size_t i = 0; i < fresh.samples.size(); ++i) ASSERT_EQ(reused.samples[i], fresh.samples[i]) << i;
  }
}

TEST(Fuse, TakesTheWellExposedPartsOfEachFrame) {
  // Dark and bright renderings of one scene: the fused picture sits between them and keeps more
  // mid-tones than either.
  const merge::testing::Scene s(8);
  const imaging::Rgb8 dark = s.render(160, 120, 0.35f), bright = s.render(160, 120, 3.0f);
  const std::vector<RgbView> frames = {view(dark), view(bright)};
  const RgbF32 out = fuse::fuse(frames, kMergeWeights);
  // Gives the share of samples, not pixels, strictly between the two limits; n must not be 0.
  auto mid_share = [](auto get, std::size_t n) {
    std::size_t mid = 0;
    for (std::size_t i = 0; i < n; ++i) mid += get(i) > 0.2f && get(i) < 0.8f;
    return static_cast<double>(mid) / n;
  };
  const std::size_t n = out.samples.size();
  const double fused = mid_share([&](std::size_t i) { return out.samples[i]; }, n);
  EXPECT_GT(fused, mid_share([&](std::size_t i) { return dark.pixels[i] / 255.0f; }, n));
  EXPECT_GT(fused, mid_share([&](std::size_t i) { return bright.pixels[i] / 255.0f; }, n));
}

}  // namespace
}  // namespace brisolt::merge
