/*
 * Makes a grey copy of an image, resizes grey images with a tent filter and works out a reduced
 * size whose longer side is at most 400. The resize prepares the taps of each axis once, then
 * blends source rows into a float row and reads each output pixel from that row. Rounding to bytes
 * happens once, at the end.
 */
#include "develop/internal/resample.h"

#include <algorithm>
#include <cmath>

#include "develop/internal/numeric.h"

namespace brisolt::develop::internal {
namespace {

// Tap positions and normalised weights for reducing (or keeping) n samples to m.
struct Taps {
  std::vector<std::uint32_t> first;   // per output: first source index
  std::vector<std::uint32_t> count;   // per output: number of taps
  std::vector<std::uint32_t> offset;  // per output: where its weights start
  std::vector<float> weights;
};

// Both sizes must be non-zero; resize_triangle returns early otherwise. Reducing 4 samples to 2,
// output 0 has its centre at 1 and uses samples 0, 1 and 2 with weights 0.75, 0.75 and 0.25, which
// become 0.429, 0.429 and 0.143 once normalised.
Taps tent_taps(std::uint32_t n, std::uint32_t m) {
  Taps t;
  t.first.resize(m);
  t.count.resize(m);
  t.offset.resize(m);
  const float ratio = static_cast<float>(n) / static_cast<float>(m);
  // When enlarging, the tent stays one source sample wide, which amounts to linear interpolation.
  const float sratio = ratio < 1.0f ? 1.0f : ratio;
  const float support = sratio;  // the tent reaches one (scaled) sample either side
  for (std::uint32_t o = 0; o < m; ++o) {
    const float centre = (static_cast<float>(o) + 0.5f) * ratio;
    const std::int64_t lo = std::clamp<std::int64_t>(static_cast<std::int64_t>(std::floor(centre - support)), 0, n - 1);
    // The lower bound lo + 1 guarantees at least one tap, and lo is at most n - 1, so the range
    // stays valid.
    const std::int64_t hi = std::clamp<std::int64_t>(static_cast<std::int64_t>(std::ceil(centre + support)), lo + 1, n);
    // centre counts from the image edge, where sample i has its middle at i + 0.5; this shifts it
    // to sample indices.
    const float at = centre - 0.5f;
    t.first[o] = static_cast<std::uint32_t>(lo);
    t.offset[o] = static_cast<std::uint32_t>(t.weights.size());
    float sum = 0.0f;
    for (std::int64_t i = lo; i < hi; ++i) {
      const float d = std::fabs((static_cast<float>(i) - at) / sratio);
      const float w = d < 1.0f ? 1.0f - d : 0.0f;
      t.weights.push_back(w);
      sum += w;
    }
    const std::size_t k = static_cast<std::size_t>(hi - lo);
    if (sum > 0.0f) {
      // The tent is cut off at the borders, so without this division the edge pixels would come
      // out darker.
      for (std::size_t i = 0; i < k; ++i) t.weights[t.offset[o] + i] /= sum;
    }
    t.count[o] = static_cast<std::uint32_t>(k);
  }
  return t;
}

}  // namespace

Grey to_grey(const Image& image) {
  Grey g;
  g.width = image.width;
  g.height = image.height;
  const std::size_t n = std::size_t{image.width} * image.height;
  g.pixels.resize(n);
  const std::uint8_t* p = image.pixels.data();
  std::uint8_t* o = g.pixels.data();
  // 0.2126, 0.7152 and 0.0722 in 1/65536ths (summing to 65536, so white stays 255).
  for (std::size_t i = 0; i < n; ++i, p += 3) {
    // Adding 32768, half of 65536, rounds to nearest instead of down. The largest sum still fits
    // in 32 bits.
    o[i] = static_cast<std::uint8_t>((13933u * p[0] + 46871u * p[1] + 4732u * p[2] + 32768u) >> 16);
  }
  return g;
}

Grey resize_triangle(const Grey& src, std::uint32_t width, std::uint32_t height) {
  if (width == src.width && height == src.height) return src;
  Grey out;
  out.width = width;
  out.height = height;
  out.pixels.resize(std::size_t{width} * height);
  if (width == 0 || height == 0 || src.width == 0 || src.height == 0) return out;
  const Taps tx = tent_taps(src.width, width);
  const Taps ty = tent_taps(src.height, height);
  // Vertical first into one float row, then horizontal from that row: no full-size intermediate.
  std::vector<float> column(src.width);
  for (std::uint32_t oy = 0; oy < height; ++oy) {
    std::fill(column.begin(), column.end(), 0.0f);
    const float* wy = ty.weights.data() + ty.offset[oy];
    for (std::uint32_t k = 0; k < ty.count[oy]; ++k) {
      const std::uint8_t* row = src.pixels.data() + std::size_t{ty.first[oy] + k} * src.width;
      const float w = wy[k];
      float* c = column.data();
      for (std::uint32_t x = 0; x < src.width; ++x) c[x] += w * static_cast<float>(row[x]);
    }
    std::uint8_t* o = out.pixels.data() + std::size_t{oy} * width;
    for (std::uint32_t ox = 0; ox < width; ++ox) {
      const float* wx = tx.weights.data() + tx.offset[ox];
      const float* c = column.data() + tx.first[ox];
      float sum = 0.0f;
      for (std::uint32_t k = 0; k < tx.count[ox]; ++k) sum += wx[k] * c[k];
      o[ox] = static_cast<std::uint8_t>(clampf(round_half_away(sum), 0.0f, 255.0f));
    }
  }
  return out;
}

WorkingSize advice_working_size(std::uint32_t width, std::uint32_t height) {
  constexpr std::uint32_t kSide = 400;
  const std::uint32_t larger = std::max(width, height);
  if (larger <= kSide) return {width, height};
  const float scale = static_cast<float>(kSide) / static_cast<float>(larger);
  // 8000 by 2000 becomes 400 by 100. The floor of 1 keeps very thin images from losing a side:
  // 10000 by 10 would scale to 0.4.
  return {std::max(saturate<std::uint32_t>(static_cast<float>(width) * scale), 1u),
          std::max(saturate<std::uint32_t>(static_cast<float>(height) * scale), 1u)};
}

}  // namespace brisolt::develop::internal
