// Bilinear sampling of the straightened image, one output row at a time, by a scalar and an AVX2
// kernel that give identical bytes (the same single-precision operations in the same order).
#pragma once

#include <cstddef>
#include <cstdint>

#include "develop/geometry.h"

namespace brisolt::develop::internal {

struct Sampler {
  const std::uint8_t* pixels = nullptr;
  std::size_t bytes = 0;  // of the source buffer
  std::size_t stride = 0;
  std::uint32_t wmax = 0, hmax = 0;  // last column and row
  float max_x = 0, max_y = 0;        // w + 0.5, h + 0.5
  float last_x = 0, last_y = 0;      // w - 1, h - 1
  const float* col_x = nullptr;      // w / 2 + cos * dx per output column
  const float* col_y = nullptr;      // h / 2 - sin * dx per output column
};

// Output columns [first, first + count) of the row whose terms are sin * dy and cos * dy.
void sample_row_scalar(const Sampler& s, float sdy, float cdy, std::uint32_t first, std::uint32_t count,
                       std::uint8_t* out);
void sample_row_avx2(const Sampler& s, float sdy, float cdy, std::uint32_t first, std::uint32_t count,
                     std::uint8_t* out);

struct Rect {
  std::uint32_t left = 0, top = 0, width = 0, height = 0;
};

// The rectangle `rect` of the straightened image of size `full`; `vector` picks the AVX2 kernel.
Image straighten_rect(const Image& src, float angle, geometry::Size full, const Rect& rect, bool vector);

}  // namespace brisolt::develop::internal
