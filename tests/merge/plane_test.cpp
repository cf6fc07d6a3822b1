/*
 * Checks the image-pyramid operations on Plane against slow reference versions that compute each
 * output sample straight from its formula. Random planes of odd, even and very small sizes go
 * through both, and expect_planes_near compares the sizes first and then the samples. The tests
 * climb the same path as the data: level counts, halving, enlarging, the Gaussian and Laplacian
 * stacks, and last the collapse that has to give the input back.
 */
#include "merge/plane.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <string>
#include <vector>

namespace brisolt::merge {
namespace {

Plane random_plane(std::uint32_t w, std::uint32_t h, std::uint32_t seed) {
  std::mt19937 rng(seed);
  // The range reaches past 0 and 1 on both sides, so a clamp inside the tested code would show up
  // as a mismatch.
  std::uniform_real_distribution<float> u(-1.0f, 2.0f);
  Plane p(w, h);
  for (float& v : p.values) v = u(rng);
  return p;
}

// The enlargement written straight from its definition, as the twin of the row-wise one.
Plane naive_expand(const Plane& p, std::uint32_t W, std::uint32_t H) {
  Plane out(W, H);
  for (std::uint32_t y = 0; y < H; ++y) {
    for (std::uint32_t x = 0; x < W; ++x) {
      // Even outputs land on a source sample and odd ones halfway between two. Positions past the
      // last sample are held there.
      const float sx = std::min(x * 0.5f, static_cast<float>(p.width - 1));
      const float sy = std::min(y * 0.5f, static_cast<float>(p.height - 1));
      const auto x0 = static_cast<std::uint32_t>(std::floor(sx)), y0 = static_cast<std::uint32_t>(std::floor(sy));
      // At the last column x0 + 1 would be out of range. There fx is 0, so the repeated neighbour
      // adds nothing.
      const std::uint32_t x1 = std::min(x0 + 1, p.width - 1), y1 = std::min(y0 + 1, p.height - 1);
      const float fx = sx - x0, fy = sy - y0;
      out.values[std::size_t{y} * W + x] =
          (p.at(x0, y0) * (1 - fx) + p.at(x1, y0) * fx) * (1 - fy) + (p.at(x0, y1) * (1 - fx) + p.at(x1, y1) * fx) * fy;
    }
  }
  return out;
}

Plane naive_reduce(const Plane& p) {
  const float k[5] = {0.0625f, 0.25f, 0.375f, 0.25f, 0.0625f};
  const std::uint32_t ow = (p.width + 1) / 2, oh = (p.height + 1) / 2;
  Plane tmp(ow, p.height), out(ow, oh);
  // Signed arithmetic matters: at x = 0 the leftmost tap is -2, which clamps to 0 instead of
  // wrapping. Border samples thus stand in for the ones outside.
  auto cx = [&](long v) { return static_cast<std::uint32_t>(std::clamp<long>(v, 0, p.width - 1)); };
  auto cy = [&](long v) { return static_cast<std::uint32_t>(std::clamp<long>(v, 0, p.height - 1)); };
  for (std::uint32_t y = 0; y < p.height; ++y) {
    for (std::uint32_t x = 0; x < ow; ++x) {
      float s = 0;
      for (int t = -2; t <= 2; ++t) s += k[t + 2] * p.at(cx(2L * x + t), y);
      tmp.values[std::size_t{y} * ow + x] = s;
    }
  }
  for (std::uint32_t y = 0; y < oh; ++y) {
    for (std::uint32_t x = 0; x < ow; ++x) {
      float s = 0;
      for (int t = -2; t <= 2; ++t) s += k[t + 2] * tmp.at(x, cy(2L * y + t));
      out.values[std::size_t{y} * ow + x] = s;
    }
  }
  return out;
}

void expect_planes_near(const Plane& a, const Plane& b, float tol) {
  // The sizes come first because the loop indexes both planes by the length of a.
  ASSERT_EQ(a.width, b.width);
  ASSERT_EQ(a.height, b.height);
  for (std::size_t i = 0; i < a.values.size(); ++i) {
    ASSERT_NEAR(a.values[i], b.values[i], tol) << "at " << i % a.width << "," << i / a.width;
  }
}

TEST(Levels, Rows) {
  struct Case {
    std::string name;
    std::uint32_t w, h, levels;
  };
  // One level, plus one for each halving, rounded up, until the shorter side is at most 16: 33
  // goes to 17 and then 9, so three levels.
  const std::vector<Case> cases = {
      {"shorter side 16", 16, 5000, 1},         {"shorter side 17", 17, 17, 2},
      {"32 halves to 16", 32, 32, 2},           {"33 needs three", 33, 33, 3},
      {"6000 x 4000", 6000, 4000, 9},           {"zero", 0, 100, 1},
      {"capped at 12", 1u << 31, 1u << 31, 12},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(plane::levels(c.w, c.h), c.levels);
  }
}

TEST(Reduce, MatchesTheKernelOnOddAndEvenSizes) {
  for (auto [w, h] : {std::pair{1u, 1u}, {2u, 3u}, {5u, 4u}, {37u, 29u}, {200u, 7u}, {3u, 300u}}) {
    SCOPED_TRACE(std::to_string(w) + "x" + std::to_string(h));
    const Plane p = random_plane(w, h, w * 31 + h);
    expect_planes_near(plane::reduce(p), naive_reduce(p), 1e-6f);
  }
  // A constant stays constant: the kernel sums to one.
  Plane c(9, 9);
  std::fill(c.values.begin(), c.values.end(), 0.25f);
  for (float v : plane::reduce(c).values) EXPECT_FLOAT_EQ(v, 0.25f);
}

TEST(Expand, MatchesTheBilinearDefinition) {
  for (auto [w, h, W, H] : {std::tuple{1u, 1u, 3u, 2u},
                            {2u, 2u, 4u, 4u},
                            {3u, 2u, 5u, 4u},
                            {19u, 11u, 37u, 21u},
                            {19u, 11u, 38u, 22u},
                            {5u, 5u, 20u, 20u}}) {
    SCOPED_TRACE(std::to_string(w) + "x" + std::to_string(h) + " to " + std::to_string(W) + "x" + std::to_string(H));
    const Plane p = random_plane(w, h, w + 7 * h);
    // Zero tolerance: even a different grouping of the float operations in either version can fail
    // this.
    expect_planes_near(p.expand(W, H), naive_expand(p, W, H), 0.0f);
  }
  // Source positions are 0, 0.5, 1 and 1.5 held at 1, which gives 1, 2, 3, 3.
  Plane two(2, 1);
  two.values = {1.0f, 3.0f};
  EXPECT_EQ(two.expand(4, 1).values, (base::UninitVector<float>{1.0f, 2.0f, 3.0f, 3.0f}));
}

TEST(Pyramid, GaussianSizesRoundUp) {
  const std::vector<Plane> g = plane::gaussian(random_plane(37, 20, 1), 3);
  ASSERT_EQ(g.size(), 3u);
  EXPECT_EQ(g[1].width, 19u);
  EXPECT_EQ(g[1].height, 10u);
  EXPECT_EQ(g[2].width, 10u);
  EXPECT_EQ(g[2].height, 5u);
  EXPECT_EQ(plane::gaussian(random_plane(4, 4, 1), 0).size(), 1u);
}

TEST(Pyramid, LaplacianCollapsesBackToThePlane) {
  for (auto [w, h] : {std::pair{64u, 48u}, {37u, 101u}, {17u, 17u}, {5u, 3u}}) {
    SCOPED_TRACE(std::to_string(w) + "x" + std::to_string(h));
    const Plane p = random_plane(w, h, w ^ h);
    // The extra level guarantees a g[1] to subtract, even for 5 x 3, where levels() alone gives 1.
    const std::uint32_t n = plane::levels(w, h) + 1;
    const std::vector<Plane> lap = plane::laplacian(p, n);
    ASSERT_EQ(lap.size(), n);
    // Each band is the Gaussian level minus the enlarged next one.
    const std::vector<Plane> g = plane::gaussian(p, n);
    const Plane e = naive_expand(g[1], g[0].width, g[0].height);
    for (std::size_t i = 0; i < e.values.size(); ++i) ASSERT_FLOAT_EQ(lap[0].values[i], g[0].values[i] - e.values[i]);
    expect_planes_near(lap.back(), g.back(), 0.0f);
    expect_planes_near(plane::collapse(lap), p, 2e-6f);
  }
}

}  // namespace
}  // namespace brisolt::merge
