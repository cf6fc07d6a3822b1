// Checks on decoded pictures shared by the imaging tests.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "imaging/image.h"
#include "support/imaging_fixtures.h"

namespace brisolt::imaging {

// The tolerance applies to each channel separately and is inclusive: with 40, a difference of 40
// passes and 41 fails. The coordinates are not checked, so they must lie inside the picture.
inline ::testing::AssertionResult near_colour(const Rgb8& img, std::uint32_t x, std::uint32_t y, testing::Rgb want,
                                              int tolerance) {
  // Pixels are three bytes each; widening x first keeps the product from wrapping at 32 bits.
  const std::uint8_t* p = img.row(y) + std::size_t{x} * 3;
  if (std::abs(p[0] - want.r) > tolerance || std::abs(p[1] - want.g) > tolerance || std::abs(p[2] - want.b) > tolerance)
    return ::testing::AssertionFailure() << "pixel (" << x << "," << y << ") is " << int(p[0]) << "," << int(p[1])
                                         << "," << int(p[2]) << " want " << want.r << "," << want.g << "," << want.b;
  return ::testing::AssertionSuccess();
}

// The picture shows testing::quadrant_rgb upright: each quadrant's centre has its colour.
inline ::testing::AssertionResult upright_quadrants(const Rgb8& img, int tolerance = 40) {
  if (img.empty()) return ::testing::AssertionFailure() << "empty image";
  // For a 96x64 picture these are 24, 72, 16 and 48. They stay inside any picture that passed the
  // empty check.
  const std::uint32_t x0 = img.width / 4, x1 = img.width * 3 / 4, y0 = img.height / 4, y1 = img.height * 3 / 4;
  // All four checks run while the list is built; the first failure in list order is returned.
  for (auto r :
       {near_colour(img, x0, y0, testing::kTopLeft, tolerance), near_colour(img, x1, y0, testing::kTopRight, tolerance),
        near_colour(img, x0, y1, testing::kBottomLeft, tolerance),
        near_colour(img, x1, y1, testing::kBottomRight, tolerance)})
    if (!r) return r;
  return ::testing::AssertionSuccess();
}

inline std::string dims(const Rgb8& img) { return std::to_string(img.width) + "x" + std::to_string(img.height); }

}  // namespace brisolt::imaging
