// Straighten and crop: rotating by the straighten angle while keeping the largest upright
// rectangle without empty corners, then cutting the stored crop out of that.
#pragma once

#include <cstdint>

#include "develop/develop.h"

namespace brisolt::develop::geometry {

struct Size {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  friend bool operator==(const Size&, const Size&) = default;
};

// The size `straighten` gives: the largest rectangle of the image's aspect inside the rotated
// image, never larger than the image. Angle 0 (or a non-finite angle, or an empty image) keeps it.
Size straightened_size(std::uint32_t width, std::uint32_t height, float angle);

// Positive angles turn the picture clockwise as displayed. Angle 0 gives an exact copy.
Image straighten(const Image& image, float angle);

// straighten, then the crop rectangle (fractions of the straightened size) cut out of it. Only
// the pixels inside the crop are computed.
Image apply(const Image& image, const Crop& crop, float angle);

}  // namespace brisolt::develop::geometry
