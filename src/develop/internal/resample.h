// The small image reductions the analyses work on: 8-bit grey and a triangle (tent) resize of grey.
#pragma once

#include <cstdint>
#include <vector>

#include "develop/develop.h"

namespace brisolt::develop::internal {

struct Grey {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::uint8_t> pixels;
};

// Luma 0.2126 R + 0.7152 G + 0.0722 B, rounded, in 16-bit fixed point.
Grey to_grey(const Image& image);

// Separable tent filter whose support widens with the reduction (so every source pixel counts),
// weights normalised per output sample; equal sizes give a copy.
Grey resize_triangle(const Grey& grey, std::uint32_t width, std::uint32_t height);

// The size advice measures at: at most 400 pixels on the longer side.
struct WorkingSize {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};
WorkingSize advice_working_size(std::uint32_t width, std::uint32_t height);

}  // namespace brisolt::develop::internal
