/*
 * Checks the pixel operations on Rgb8 images: working out target sizes, turning by orientation,
 * and scaling by box, area, bilinear and Catmull-Rom methods. Sizes and small images are compared
 * with worked values, while orientation and the box reduction are compared with a second
 * computation of the same result. Flat colours recur because weights that do not add up to one
 * would shift them. Pixels are three interleaved bytes, row after row, so pixel (x, y) starts at
 * (y * width + x) * 3.
 */
#include "imaging/pixels.h"

#include <gtest/gtest.h>

#include <random>
#include <string>

#include "support/imaging_fixtures.h"

namespace brisolt::imaging {
namespace {

// Wraps raw bytes as an image. The vector replaces the one the constructor sized, so it must hold
// exactly w * h * 3 bytes.
Rgb8 from(const std::vector<std::uint8_t>& rgb, std::uint32_t w, std::uint32_t h) {
  Rgb8 img(w, h);
  img.pixels = rgb;
  return img;
}

TEST(Pixels, FitSizeTable) {
  struct Case {
    std::uint32_t w, h, edge, ew, eh;
  };
  // 6000x4000 in 320 gives 4000 * 320 / 6000 = 213.3, so 213. An image already within the edge
  // keeps its size, and a side never falls to 0: 10000x1 would give 0.03 and becomes 1.
  const Case cases[] = {
      {6000, 4000, 320, 320, 213},      {4000, 6000, 320, 213, 320},
      {300, 200, 320, 300, 200},        {320, 200, 320, 320, 200},
      {321, 200, 320, 320, 199},        {600, 450, 320, 320, 240},
      {10000, 1, 320, 320, 1},          {1, 10000, 320, 1, 320},
      {4608, 1976, 320, 320, 137},      {3, 2, 2, 2, 1},
      {65535, 65535, 2048, 2048, 2048},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.w) + "x" + std::to_string(c.h) + " in " + std::to_string(c.edge));
    auto [w, h] = fit_size(c.w, c.h, c.edge);
    EXPECT_EQ(w, c.ew);
    EXPECT_EQ(h, c.eh);
  }
}

// Orientation against the independent per-pixel EXIF mapping of the fixtures.
TEST(Pixels, OrientUndoesEveryStoredOrientation) {
  // Unequal sides expose a missing width and height swap, and 7 * 4 * 3 = 84 bytes give every byte
  // its own value.
  const std::uint32_t w = 7, h = 4;
  std::vector<std::uint8_t> upright(w * h * 3);
  for (std::size_t i = 0; i < upright.size(); ++i) upright[i] = static_cast<std::uint8_t>(i);
  for (int o = 1; o <= 8; ++o) {
    SCOPED_TRACE("orientation " + std::to_string(o));
    std::uint32_t sw = 0, sh = 0;
    auto stored = testing::stored_for_orientation(upright, w, h, o, sw, sh);
    Rgb8 out = orient(from(stored, sw, sh), static_cast<std::uint8_t>(o));
    EXPECT_EQ(out.width, w);
    EXPECT_EQ(out.height, h);
    EXPECT_EQ(out.pixels, upright);
  }
}

TEST(Pixels, OrientationOutsideOneToEightChangesNothing) {
  const auto rgb = testing::gradient_rgb(5, 3);
  for (std::optional<std::uint8_t> o : {std::optional<std::uint8_t>{}, std::optional<std::uint8_t>{0},
                                        std::optional<std::uint8_t>{9}, std::optional<std::uint8_t>{255}}) {
    Rgb8 out = orient(from(rgb, 5, 3), o);
    EXPECT_EQ(out.width, 5u);
    EXPECT_EQ(out.pixels, rgb);
  }
  // A valid value for contrast: 6 turns 400x300 on its side, so the width becomes 300.
  EXPECT_EQ(orient(from(testing::gradient_rgb(400, 300), 400, 300), 6).width, 300u);
}

// The box reduction against a plain per-pixel twin on random images and sizes.
TEST(Pixels, ShrinkBoxMatchesNaiveTwin) {
  // The fixed seed makes each run use the same sizes and pixels, so a failure can be repeated.
  std::mt19937 rng(42);
  for (int round = 0; round < 20; ++round) {
    const std::uint32_t w = 1 + rng() % 97, h = 1 + rng() % 61;
    const std::uint32_t dw = 1 + rng() % w, dh = 1 + rng() % h;
    SCOPED_TRACE(std::to_string(w) + "x" + std::to_string(h) + " -> " + std::to_string(dw) + "x" + std::to_string(dh));
    Rgb8 src(w, h);
    for (auto& v : src.pixels) v = static_cast<std::uint8_t>(rng());
    Rgb8 fast = shrink_box(src, dw, dh);
    for (std::uint32_t y = 0; y < dh; ++y)
      for (std::uint32_t x = 0; x < dw; ++x) {
        // Box x covers columns from x * w / dw up to the start of the next box. With w = 10 and dw
        // = 3 the boxes are 0-2, 3-5 and 6-9, without gap or overlap.
        const std::uint64_t x0 = std::uint64_t{x} * w / dw,
                            x1 = std::max<std::uint64_t>(x0 + 1, std::uint64_t{x + 1} * w / dw);
        const std::uint64_t y0 = std::uint64_t{y} * h / dh,
                            y1 = std::max<std::uint64_t>(y0 + 1, std::uint64_t{y + 1} * h / dh);
        for (int c = 0; c < 3; ++c) {
          std::uint64_t sum = 0, n = 0;
          for (auto sy = y0; sy < y1; ++sy)
            for (auto sx = x0; sx < x1; ++sx, ++n) sum += src.pixels[(sy * w + sx) * 3 + c];
          // Adding n / 2 rounds to the nearest value: a sum of 5 over 2 pixels gives (5 + 1) / 2 =
          // 3.
          ASSERT_EQ(fast.row(y)[x * 3 + c], (sum + n / 2) / n) << "at " << x << "," << y;
        }
      }
  }
}

TEST(Pixels, ShrinkBoxUsesEverySourcePixelOnce) {
  // A single bright pixel anywhere must show in exactly one output pixel.
  for (std::uint32_t pos : {0u, 17u, 59u, 99u}) {
    Rgb8 src(10, 10);
    src.pixels[pos * 3] = 255;
    Rgb8 out = shrink_box(src, 3, 3);
    int lit = 0;
    // The largest box here is 4 x 4, so the bright pixel still averages 255 / 16 and stays above
    // 0.
    for (std::size_t i = 0; i < out.pixels.size(); i += 3) lit += out.pixels[i] > 0;
    EXPECT_EQ(lit, 1) << pos;
  }
}

TEST(Pixels, ResizeAreaKeepsFlatColourAndAverages) {
  Rgb8 flat(97, 53);
  for (std::size_t i = 0; i < flat.pixels.size(); i += 3)
    flat.pixels[i] = 200, flat.pixels[i + 1] = 10, flat.pixels[i + 2] = 99;
  Rgb8 out = resize_area(flat, 13, 7);
  for (std::size_t i = 0; i < out.pixels.size(); i += 3) {
    ASSERT_EQ(out.pixels[i], 200);
    ASSERT_EQ(out.pixels[i + 1], 10);
    ASSERT_EQ(out.pixels[i + 2], 99);
  }
  // Alternating black and white columns average to mid grey.
  Rgb8 stripes(64, 4);
  for (std::uint32_t y = 0; y < 4; ++y)
    for (std::uint32_t x = 0; x < 64; x += 2) stripes.row(y)[x * 3] = 255;
  // Each output column averages four source columns, two at 255 and two at 0, which is 127.5.
  Rgb8 half = resize_area(stripes, 16, 1);
  for (std::uint32_t x = 0; x < 16; ++x) EXPECT_NEAR(half.row(0)[x * 3], 128, 1);
}

TEST(Pixels, ScaleToEdgeMakesTheLongEdgeExact) {
  struct Case {
    std::uint32_t w, h, edge, ew, eh;
  };
  const Case cases[] = {
      {200, 100, 320, 320, 160}, {100, 200, 320, 160, 320}, {6000, 4000, 2048, 2048, 1365},
      {320, 200, 320, 320, 200}, {3, 1, 10, 10, 3},         {1, 1, 320, 320, 320},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.w) + "x" + std::to_string(c.h) + " to " + std::to_string(c.edge));
    // Unlike fit_size, this also enlarges: 200x100 to 320 gives 320x160. For 3x1 to 10 the short
    // side is 10 / 3, so 3.
    auto [w, h] = edge_size(c.w, c.h, c.edge);
    EXPECT_EQ(w, c.ew);
    EXPECT_EQ(h, c.eh);
    Rgb8 src(c.w, c.h);
    for (std::size_t i = 0; i < src.pixels.size(); i += 3)
      src.pixels[i] = 200, src.pixels[i + 1] = 10, src.pixels[i + 2] = 99;
    const Rgb8 out = scale_to_edge(src, c.edge);
    ASSERT_EQ(out.width, c.ew);
    ASSERT_EQ(out.height, c.eh);
    // A flat colour stays flat, enlarged or reduced.
    for (std::size_t i = 0; i < out.pixels.size(); i += 3) {
      ASSERT_EQ(out.pixels[i], 200);
      ASSERT_EQ(out.pixels[i + 1], 10);
      ASSERT_EQ(out.pixels[i + 2], 99);
    }
  }
}

TEST(Pixels, ScaleToEdgeEnlargesBilinearly) {
  // Output centres at source x = -0.25, 0.25, 0.75, 1.25, clamped to the border pixels.
  const Rgb8 out = scale_to_edge(from({0, 0, 0, 200, 100, 40}, 2, 1), 4);
  ASSERT_EQ(out.width, 4u);
  ASSERT_EQ(out.height, 2u);
  // At 0.25 the result is a quarter of the right pixel, 200 / 4 = 50, as the left one is black; at
  // 0.75 it is 150.
  const std::vector<std::uint8_t> row = {0, 0, 0, 50, 25, 10, 150, 75, 30, 200, 100, 40};
  EXPECT_EQ(std::vector<std::uint8_t>(out.row(0), out.row(0) + 12), row);
  EXPECT_EQ(std::vector<std::uint8_t>(out.row(1), out.row(1) + 12), row);
}

TEST(Pixels, CatmullRomKeepsFlatColoursAndRamps) {
  struct Case {
    std::uint32_t w, h, dw, dh;
  };
  const Case cases[] = {{400, 300, 205, 154}, {97, 53, 13, 7}, {20, 10, 57, 31},
                        {64, 1, 32, 1},       {5, 5, 5, 5},    {1, 1, 3, 2}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.w) + "x" + std::to_string(c.h) + " to " + std::to_string(c.dw) + "x" +
                 std::to_string(c.dh));
    Rgb8 flat(c.w, c.h);
    for (std::size_t i = 0; i < flat.pixels.size(); i += 3)
      flat.pixels[i] = 200, flat.pixels[i + 1] = 10, flat.pixels[i + 2] = 99;
    const Rgb8 out = resize_catmull_rom(flat, c.dw, c.dh);
    ASSERT_EQ(out.width, c.dw);
    ASSERT_EQ(out.height, c.dh);
    for (std::size_t i = 0; i < out.pixels.size(); i += 3) {
      ASSERT_EQ(out.pixels[i], 200);
      ASSERT_EQ(out.pixels[i + 1], 10);
      ASSERT_EQ(out.pixels[i + 2], 99);
    }
  }
  // A horizontal ramp stays a ramp away from the borders (the kernel reproduces straight lines).
  Rgb8 ramp(256, 4);
  for (std::uint32_t y = 0; y < 4; ++y)
    for (std::uint32_t x = 0; x < 256; ++x) ramp.row(y)[x * 3] = static_cast<std::uint8_t>(x);
  const Rgb8 half = resize_catmull_rom(ramp, 128, 2);
  // Output x spans columns 2x and 2x + 1, whose mean is 2x + 0.5. Four columns at each end are
  // left out, near the borders where the kernel reaches past the image.
  for (std::uint32_t x = 4; x < 124; ++x) EXPECT_NEAR(half.row(1)[x * 3], 2 * x + 0.5, 1.0) << x;
  // Equal sizes copy.
  EXPECT_EQ(resize_catmull_rom(ramp, 256, 4), ramp);
}

}  // namespace
}  // namespace brisolt::imaging
