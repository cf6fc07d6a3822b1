// The enlargement of one plane row, shared by the pyramid code and the fusion loops.
#pragma once

#include <algorithm>
#include <cstdint>
#include <utility>
#include <vector>

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

#include "merge/internal/parallel.h"
#include "merge/plane.h"

namespace brisolt::merge::internal {

// Horizontal half of the bilinear enlargement: out[x] for x < width from a source row of
// `src_width` samples. Source position x / 2: even targets take a sample, odd ones the mean of two
// neighbours, and positions past the last sample are clamped to it.
inline void expand_row(const float* src, std::uint32_t src_width, float* out, std::uint32_t width) {
  const std::uint32_t last = src_width - 1;
  std::uint32_t x = 0;
  // Interior: x / 2 + 1 <= last.
  const std::uint32_t interior = std::min<std::uint32_t>(width, 2 * last);
  for (; x + 1 < interior; x += 2) {
    const std::uint32_t i = x / 2;
    out[x] = src[i];
    out[x + 1] = src[i] * 0.5f + src[i + 1] * 0.5f;
  }
  for (; x < width; ++x) {
    const std::uint32_t i = std::min(x / 2, last);
    if (x % 2 == 1 && x / 2 < last) {
      out[x] = src[i] * 0.5f + src[i + 1] * 0.5f;
    } else {
      out[x] = src[i];
    }
  }
}

// Vertical source rows and weight for target row y: (y0, y1, fy).
struct RowTap {
  std::uint32_t y0;
  std::uint32_t y1;
  float fy;
};

inline RowTap row_tap(std::uint32_t y, std::uint32_t src_height) {
  const std::uint32_t last = src_height - 1;
  if (y / 2 >= last) return {last, last, 0.0f};
  const std::uint32_t y0 = y / 2;
  return {y0, y0 + 1, (y % 2 == 1) ? 0.5f : 0.0f};
}

// Calls body(y, fy, a, b) for every target row of an enlargement of `small` to width x height,
// where a and b are the horizontally enlarged source rows y0 and y1 (b only valid when fy != 0).
template <class Body>
void for_expanded_rows(const Plane& small, std::uint32_t width, std::uint32_t height, Body&& body) {
  const std::size_t grain = internal::row_grain(width, 1 << 14);
  tbb::parallel_for(tbb::blocked_range<std::uint32_t>(0, height, static_cast<std::uint32_t>(grain)),
                    [&](const tbb::blocked_range<std::uint32_t>& r) {
                      std::vector<float> h0(width), h1(width);
                      std::uint32_t have0 = UINT32_MAX, have1 = UINT32_MAX;
                      for (std::uint32_t y = r.begin(); y != r.end(); ++y) {
                        const internal::RowTap tap = internal::row_tap(y, small.height);
                        if (have0 != tap.y0) {
                          if (have1 == tap.y0) {
                            std::swap(h0, h1);
                            std::swap(have0, have1);
                          } else {
                            internal::expand_row(small.row(tap.y0), small.width, h0.data(), width);
                            have0 = tap.y0;
                          }
                        }
                        if (tap.fy != 0.0f && have1 != tap.y1) {
                          internal::expand_row(small.row(tap.y1), small.width, h1.data(), width);
                          have1 = tap.y1;
                        }
                        body(y, tap.fy, h0.data(), h1.data());
                      }
                    });
}

}  // namespace brisolt::merge::internal
