/*
 * Builds Gaussian and Laplacian pyramids of float planes and turns them back into a plane. Each
 * Gaussian level is the reduction of the one before; a Laplacian level is what remains after
 * subtracting the enlarged next level. Collapsing adds the same enlargement back, smallest level
 * first, so laplacian and add_expanded must keep the same interpolation for the round trip to hold
 * up to float rounding.
 */
#include "merge/plane.h"

#include <algorithm>
#include <cassert>
#include <utility>

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

#include "merge/internal/expand.h"
#include "merge/internal/parallel.h"
#include "merge/internal/reduce.h"

namespace brisolt::merge {

using internal::for_expanded_rows;

Plane Plane::unset(std::uint32_t w, std::uint32_t h) {
  Plane p;
  p.reshape(w, h);
  return p;
}

void Plane::reshape(std::uint32_t w, std::uint32_t h) {
  const std::size_t n = std::size_t{w} * h;
  // Only the number of values counts: going from 100 x 50 to 50 x 100 keeps the block and its old
  // contents.
  if (values.size() != n) {
    // A fresh block rather than a grown one: nothing old is copied, and the hint comes before the
    // first touch.
    base::UninitVector<float>().swap(values);
    base::reserve_huge(values, n);
    values.resize(n);
  }
  width = w;
  height = h;
}

Plane Plane::expand(std::uint32_t tw, std::uint32_t th) const {
  // There is nothing to interpolate from or to, so the result is a zero plane of the target size.
  if (tw == 0 || th == 0 || width == 0 || height == 0) return Plane(tw, th);
  Plane out = unset(tw, th);
  for_expanded_rows(*this, tw, th, [&](std::uint32_t y, float fy, const float* a, const float* b) {
    float* d = out.row(y);
    // A weight of 0 for b leaves row a alone, so a plain copy is enough.
    if (fy == 0.0f) {
      std::copy(a, a + tw, d);
    } else {
      const float gy = 1.0f - fy;
      for (std::uint32_t x = 0; x < tw; ++x) d[x] = a[x] * gy + b[x] * fy;
    }
  });
  return out;
}

namespace plane {

std::uint32_t levels(std::uint32_t width, std::uint32_t height) {
  std::uint32_t n = 1;
  // Both sides halve rounding up, as reduce does, so the count matches the real level sizes. A
  // shorter side of 4000 takes eight halvings to reach 16 and gives 9 levels.
  while (std::min(width, height) > 16 && n < 12) {
    width = width / 2 + width % 2;
    height = height / 2 + height % 2;
    ++n;
  }
  return n;
}

Plane reduce(const Plane& p) {
  Plane out;
  reduce_into(p, out);
  return out;
}

void reduce_into(const Plane& p, Plane& out) {
  internal::reduce_rows_into(
      out, p.width, p.height, [&](std::uint32_t y) { return p.row(y); },
      [](const float* row, std::uint32_t x) { return row[x]; });
}

std::vector<Plane> gaussian(Plane&& p, std::uint32_t n) {
  std::vector<Plane> out;
  out.reserve(std::max<std::uint32_t>(n, 1));
  out.push_back(std::move(p));
  for (std::uint32_t k = 1; k < n; ++k) out.push_back(reduce(out.back()));
  return out;
}

// The copy leaves the caller's plane untouched, while the overload above takes its memory over.
std::vector<Plane> gaussian(const Plane& p, std::uint32_t n) { return gaussian(Plane(p), n); }

std::vector<Plane> laplacian(const Plane& p, std::uint32_t n) {
  std::vector<Plane> g = gaussian(p, n);
  // Level k only reads level k + 1, which is still Gaussian when k is done first.
  for (std::size_t k = 0; k + 1 < g.size(); ++k) {
    Plane& dst = g[k];
    for_expanded_rows(g[k + 1], dst.width, dst.height, [&](std::uint32_t y, float fy, const float* a, const float* b) {
      float* d = dst.row(y);
      if (fy == 0.0f) {
        for (std::uint32_t x = 0; x < dst.width; ++x) d[x] -= a[x];
      } else {
        const float gy = 1.0f - fy;
        for (std::uint32_t x = 0; x < dst.width; ++x) d[x] -= a[x] * gy + b[x] * fy;
      }
    });
  }
  // The last level has nothing subtracted and stays Gaussian; collapse starts from it.
  return g;
}

void add_expanded(Plane& dst, const Plane& small) {
  // An empty plane on either side leaves dst unchanged.
  if (dst.width == 0 || dst.height == 0 || small.width == 0 || small.height == 0) return;
  for_expanded_rows(small, dst.width, dst.height, [&](std::uint32_t y, float fy, const float* a, const float* b) {
    float* d = dst.row(y);
    if (fy == 0.0f) {
      for (std::uint32_t x = 0; x < dst.width; ++x) d[x] = a[x] + d[x];
    } else {
      const float gy = 1.0f - fy;
      for (std::uint32_t x = 0; x < dst.width; ++x) d[x] = (a[x] * gy + b[x] * fy) + d[x];
    }
  });
}

Plane collapse(std::vector<Plane> pyramid) {
  assert(!pyramid.empty() && "collapse of an empty pyramid");
  // k runs from the second smallest level down to 0, so each level is complete before it is added
  // to the next larger one. A single level skips the loop.
  for (std::size_t k = pyramid.size() - 1; k-- > 0;) {
    add_expanded(pyramid[k], pyramid[k + 1]);
    // This level is already summed into the one above, so its memory can go now.
    pyramid[k + 1] = Plane();
  }
  return std::move(pyramid.front());
}

void collapse_in_place(std::vector<Plane>& pyramid) {
  assert(!pyramid.empty() && "collapse of an empty pyramid");
  for (std::size_t k = pyramid.size() - 1; k-- > 0;) add_expanded(pyramid[k], pyramid[k + 1]);
}

}  // namespace plane
}  // namespace brisolt::merge
