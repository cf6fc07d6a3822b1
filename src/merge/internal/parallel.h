// Row-parallel loops on the shared oneTBB pool, and the float rounding rules of the merge code.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

namespace brisolt::merge::internal {

// Rows per task so that each task touches roughly `pixels_per_task` pixels.
inline std::size_t row_grain(std::size_t width, std::size_t pixels_per_task = 1 << 15) {
  return std::max<std::size_t>(1, pixels_per_task / std::max<std::size_t>(width, 1));
}

// Calls body(y) for every row 0..rows-1, spread over the pool; each row runs exactly once.
template <class Body>
void for_rows(std::size_t rows, std::size_t width, Body&& body) {
  const std::size_t grain = row_grain(width);
  if (rows <= grain) {
    for (std::size_t y = 0; y < rows; ++y) body(y);
    return;
  }
  tbb::parallel_for(tbb::blocked_range<std::size_t>(0, rows, grain), [&](const tbb::blocked_range<std::size_t>& r) {
    for (std::size_t y = r.begin(); y != r.end(); ++y) body(y);
  });
}

// Round half away from zero, saturating to the integer range; NaN becomes 0.
inline std::int32_t round_i32(float v) {
  if (std::isnan(v)) return 0;
  const float r = std::round(v);
  if (r >= 2147483648.0f) return std::numeric_limits<std::int32_t>::max();
  if (r <= -2147483648.0f) return std::numeric_limits<std::int32_t>::min();
  return static_cast<std::int32_t>(r);
}

// Truncate toward zero, saturating to 0..u32 max; NaN becomes 0.
inline std::uint32_t trunc_u32(float v) {
  if (!(v > 0.0f)) return 0;
  if (v >= 4294967296.0f) return std::numeric_limits<std::uint32_t>::max();
  return static_cast<std::uint32_t>(v);
}

inline std::uint8_t round_u8(float v) {
  if (!(v > 0.0f)) return 0;
  if (v >= 255.0f) return 255;
  return static_cast<std::uint8_t>(v + 0.5f);
}

inline constexpr float kDegToRad = 0.017453292f;

}  // namespace brisolt::merge::internal
