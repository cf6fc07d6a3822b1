// The develop render (settings applied to an 8-bit RGB image), its histogram and the automatic
// settings. Pure functions: no state, nothing logged; per-pixel work runs on the shared oneTBB pool.
#pragma once

#include <array>
#include <cstdint>

#include "imaging/image.h"
#include "model/develop.h"

namespace brisolt::develop {

using Image = imaging::Rgb8;
using model::Crop;
using model::Develop;

// Counts per byte value, in the order red, green, blue, luma.
struct Histogram {
  std::array<std::uint32_t, 256> red{};
  std::array<std::uint32_t, 256> green{};
  std::array<std::uint32_t, 256> blue{};
  std::array<std::uint32_t, 256> luma{};
  friend bool operator==(const Histogram&, const Histogram&) = default;
};

// Straightens and crops by the settings' angle and crop, then applies the ten adjustments.
// Neutral adjustments return the geometry result untouched (a plain copy when the geometry is
// neutral too).
Image render(const Image& image, const Develop& develop);

// The same, reusing the given image's buffer when the geometry is neutral.
Image render(Image&& image, const Develop& develop);

// Runs on the calling thread.
Histogram histogram(const Image& image);

// Settings that bring the image to a normal brightness without blowing its highlights (the
// automatic button of the develop view). An image without pixels gives neutral settings.
Develop auto_develop(const Image& image);

}  // namespace brisolt::develop
