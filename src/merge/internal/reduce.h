// One Gaussian reduction step (binomial 1-4-6-4-1, separable, decimated by two) over any source
// whose rows can be read as floats: a plane, or one channel of an 8-bit frame read in place.
#pragma once

#include <algorithm>
#include <cstdint>
#include <vector>

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

#include "merge/internal/parallel.h"
#include "merge/plane.h"

namespace brisolt::merge::internal {

inline constexpr float kK0 = 0.0625f, kK1 = 0.25f, kK2 = 0.375f;

// row(y) gives a row handle; sample(handle, x) gives the float value at column x. `out` is
// reshaped to the reduced size and every value of it written.
template <class RowFn, class SampleFn>
void reduce_rows_into(Plane& out, std::uint32_t w, std::uint32_t h, RowFn&& row, SampleFn&& sample) {
  const std::uint32_t ow = w / 2 + w % 2;
  const std::uint32_t oh = h / 2 + h % 2;
  out.reshape(ow, oh);
  if (w == 0 || h == 0) return;
  const std::int64_t wl = std::int64_t{w} - 1, hl = std::int64_t{h} - 1;
  auto horizontal = [&](std::uint32_t y, float* dst) {
    const auto r = row(y);
    auto at = [&](std::int64_t x) { return sample(r, static_cast<std::uint32_t>(std::clamp<std::int64_t>(x, 0, wl))); };
    // Columns whose five taps lie inside the row need no clamping.
    std::uint32_t x = 0;
    for (; x < ow && 2 * std::int64_t{x} - 2 < 0; ++x) {
      const std::int64_t c = 2 * std::int64_t{x};
      dst[x] = kK0 * at(c - 2) + kK1 * at(c - 1) + kK2 * at(c) + kK1 * at(c + 1) + kK0 * at(c + 2);
    }
    for (; x < ow && 2 * std::int64_t{x} + 2 <= wl; ++x) {
      const std::uint32_t c = 2 * x;
      dst[x] = kK0 * sample(r, c - 2) + kK1 * sample(r, c - 1) + kK2 * sample(r, c) + kK1 * sample(r, c + 1) +
               kK0 * sample(r, c + 2);
    }
    for (; x < ow; ++x) {
      const std::int64_t c = 2 * std::int64_t{x};
      dst[x] = kK0 * at(c - 2) + kK1 * at(c - 1) + kK2 * at(c) + kK1 * at(c + 1) + kK0 * at(c + 2);
    }
  };
  const std::uint32_t grain = static_cast<std::uint32_t>(row_grain(ow, 1 << 14));
  tbb::parallel_for(
      tbb::blocked_range<std::uint32_t>(0, oh, grain), [&](const tbb::blocked_range<std::uint32_t>& range) {
        const std::int64_t first = std::max<std::int64_t>(0, 2 * std::int64_t{range.begin()} - 2);
        const std::int64_t last = std::min<std::int64_t>(hl, 2 * (std::int64_t{range.end()} - 1) + 2);
        std::vector<float> tmp(static_cast<std::size_t>(last - first + 1) * ow);
        for (std::int64_t y = first; y <= last; ++y) {
          horizontal(static_cast<std::uint32_t>(y), tmp.data() + static_cast<std::size_t>(y - first) * ow);
        }
        auto tmp_row = [&](std::int64_t y) {
          return tmp.data() + static_cast<std::size_t>(std::clamp<std::int64_t>(y, 0, hl) - first) * ow;
        };
        for (std::uint32_t y = range.begin(); y != range.end(); ++y) {
          const std::int64_t c = 2 * std::int64_t{y};
          const float* a = tmp_row(c - 2);
          const float* b = tmp_row(c - 1);
          const float* m = tmp_row(c);
          const float* d = tmp_row(c + 1);
          const float* e = tmp_row(c + 2);
          float* o = out.row(y);
          for (std::uint32_t x = 0; x < ow; ++x) o[x] = kK0 * a[x] + kK1 * b[x] + kK2 * m[x] + kK1 * d[x] + kK0 * e[x];
        }
      });
}

}  // namespace brisolt::merge::internal
