// Float planes and their Gaussian and Laplacian pyramids.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "base/memory.h"

namespace brisolt::merge {

struct Plane {
  base::UninitVector<float> values;  // row by row
  std::uint32_t width = 0;
  std::uint32_t height = 0;

  Plane() = default;
  // All zero.
  Plane(std::uint32_t w, std::uint32_t h) : values(std::size_t{w} * h, 0.0f), width(w), height(h) {}
  // Values left unset, for a plane the caller writes whole: at 24 MP a zero-fill costs as much as a
  // pass of the fusion, on one thread.
  static Plane unset(std::uint32_t w, std::uint32_t h);
  // Makes this a w x h plane of unset values, keeping the memory when the size is already that.
  void reshape(std::uint32_t w, std::uint32_t h);

  float* row(std::uint32_t y) { return values.data() + std::size_t{y} * width; }
  const float* row(std::uint32_t y) const { return values.data() + std::size_t{y} * width; }
  float at(std::uint32_t x, std::uint32_t y) const { return values[std::size_t{y} * width + x]; }

  // Bilinear enlargement with the source position at half the target position.
  Plane expand(std::uint32_t target_width, std::uint32_t target_height) const;
};

namespace plane {

// Pyramid depth for an image size: 1 when the shorter side is at most 16, at most 12.
std::uint32_t levels(std::uint32_t width, std::uint32_t height);

// One Gaussian step: the binomial 1-4-6-4-1 kernel, separable, decimated by two (sizes round up).
Plane reduce(const Plane& p);
// The same into `out`, reshaped to the reduced size (its memory kept when it already has it).
void reduce_into(const Plane& p, Plane& out);

// [p, reduce(p), ...] with n planes (just [p] when n < 2).
std::vector<Plane> gaussian(const Plane& p, std::uint32_t n);
std::vector<Plane> gaussian(Plane&& p, std::uint32_t n);

std::vector<Plane> laplacian(const Plane& p, std::uint32_t n);

// Rebuilds a plane from its Laplacian pyramid; the pyramid must not be empty.
Plane collapse(std::vector<Plane> pyramid);
// The same in place: the plane ends in pyramid[0], the other levels hold partial sums.
void collapse_in_place(std::vector<Plane>& pyramid);

// dst += expand(small, size of dst), without making the enlarged plane.
void add_expanded(Plane& dst, const Plane& small);

}  // namespace plane
}  // namespace brisolt::merge
