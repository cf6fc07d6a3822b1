/*
 * Checks the conversion to grey and the triangle-filter resize on images whose result can be
 * worked out by hand. Flat images show that the filter weights sum to one, a checkerboard that no
 * source pixel is skipped, and ramps that positions are not shifted.
 */
#include "develop/internal/resample.h"

#include <gtest/gtest.h>

#include "develop/test_images.h"

namespace brisolt::develop::internal {
namespace {

TEST(Grey, LumaOfPrimariesAndGreys) {
  Image im(5, 1);
  const std::uint8_t px[15] = {255, 0, 0, 0, 255, 0, 0, 0, 255, 255, 255, 255, 77, 77, 77};
  std::copy(px, px + 15, im.pixels.begin());
  const Grey g = to_grey(im);
  ASSERT_EQ(g.pixels.size(), 5u);
  EXPECT_EQ(g.pixels[0], 54);   // 0.2126 x 255
  EXPECT_EQ(g.pixels[1], 182);  // 0.7152 x 255
  EXPECT_EQ(g.pixels[2], 18);   // 0.0722 x 255
  EXPECT_EQ(g.pixels[3], 255);
  EXPECT_EQ(g.pixels[4], 77);
}

// f is a plain function pointer, so only lambdas without captures can be passed.
Grey grey_of(std::uint32_t w, std::uint32_t h, std::uint8_t (*f)(std::uint32_t, std::uint32_t)) {
  Grey g{w, h, std::vector<std::uint8_t>(std::size_t{w} * h)};
  for (std::uint32_t y = 0; y < h; ++y)
    for (std::uint32_t x = 0; x < w; ++x) g.pixels[std::size_t{y} * w + x] = f(x, y);
  return g;
}

TEST(ResizeTriangle, UniformStaysUniformAndSameSizeIsACopy) {
  // 601 to 150 is not a whole ratio, so the weights differ from pixel to pixel and each set has to
  // be normalised to keep 123.
  const Grey flat = grey_of(601, 401, [](std::uint32_t, std::uint32_t) -> std::uint8_t { return 123; });
  const Grey small = resize_triangle(flat, 150, 100);
  ASSERT_EQ(small.pixels.size(), 15000u);
  for (auto v : small.pixels) ASSERT_EQ(v, 123);
  // The largest value is 39 x 3 + 29 = 146, so no byte wraps.
  const Grey ramp = grey_of(
      40, 30, [](std::uint32_t x, std::uint32_t y) -> std::uint8_t { return static_cast<std::uint8_t>(x * 3 + y); });
  EXPECT_EQ(resize_triangle(ramp, 40, 30).pixels, ramp.pixels);
}

TEST(ResizeTriangle, AveragesFineDetailAway) {
  // A one-pixel checkerboard reduced by 4 comes out mid-grey: every source pixel is counted.
  const Grey checks =
      grey_of(400, 400, [](std::uint32_t x, std::uint32_t y) -> std::uint8_t { return (x + y) % 2 ? 255 : 0; });
  // Picking every fourth pixel would return pure black or white here. The outermost pixels are
  // left out below because the filter is cut off at the image edge.
  const Grey small = resize_triangle(checks, 100, 100);
  for (std::uint32_t y = 1; y + 1 < 100; ++y)
    for (std::uint32_t x = 1; x + 1 < 100; ++x) ASSERT_NEAR(small.pixels[y * 100 + x], 127.5, 1.0);
  // A ramp stays a ramp.
  const Grey ramp =
      grey_of(800, 10, [](std::uint32_t x, std::uint32_t) -> std::uint8_t { return static_cast<std::uint8_t>(x / 4); });
  const Grey half = resize_triangle(ramp, 400, 5);
  // Output x lies near source 2x, whose value is 2x / 4, so x = 100 gives about 50. The tolerance
  // covers the ramp's whole-number steps.
  for (std::uint32_t x = 2; x + 2 < 400; ++x) ASSERT_NEAR(half.pixels[x], x / 2.0, 1.0) << x;
}

TEST(ResizeTriangle, TinyImagesGrowToThree) {
  // With a single source pixel, most of the filter's reach lies outside the image, and the
  // remaining weight still has to count as one.
  const Grey one = grey_of(1, 1, [](std::uint32_t, std::uint32_t) -> std::uint8_t { return 200; });
  const Grey three = resize_triangle(one, 3, 3);
  for (auto v : three.pixels) EXPECT_EQ(v, 200);
}

}  // namespace
}  // namespace brisolt::develop::internal
