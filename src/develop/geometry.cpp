/*
 * Cuts an image down to its crop, rotating it by the straighten angle on the way. The straightened
 * size is worked out first and the crop fractions become a pixel rectangle of that size. Then the
 * rows are copied, or just that rectangle is sampled from the source, so no full rotated image is
 * built in between.
 */
#include "develop/geometry.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "develop/internal/numeric.h"
#include "develop/internal/pipeline.h"
#include "develop/internal/straighten.h"

namespace brisolt::develop::geometry {
namespace {

using internal::fmin_;
using internal::round_to;
using internal::saturate;

bool rotates(float angle) { return angle != 0.0f && std::isfinite(angle); }

using internal::Rect;

Image copy_rect(const Image& src, const Rect& r) {
  Image out(r.width, r.height);
  const std::size_t bytes = std::size_t{r.width} * 3;
  for (std::uint32_t y = 0; y < r.height; ++y) {
    std::memcpy(out.row(y), src.row(r.top + y) + std::size_t{r.left} * 3, bytes);
  }
  return out;
}

Image straighten_best(const Image& src, float angle, Size full, const Rect& rect) {
  return internal::straighten_rect(src, angle, full, rect, internal::cpu_has_avx2());
}

}  // namespace

Size straightened_size(std::uint32_t width, std::uint32_t height, float angle) {
  if (!rotates(angle) || width == 0 || height == 0) return {width, height};
  const float r = angle * internal::kDegToRad;
  const float s = std::sin(std::fabs(r));
  const float c = std::cos(r);
  const float w = static_cast<float>(width), h = static_cast<float>(height);
  // A w * k by h * k rectangle turned by the angle has a bounding box of k * (c * w + s * h) by k
  // * (s * w + c * h); k is the largest scale, up to 1, at which that box fits the image. At 90
  // degrees a 400 by 300 image gets k of about 0.75, from the second quotient.
  const float k = fmin_(fmin_(w / (c * w + s * h), h / (s * w + c * h)), 1.0f);
  return {std::max(saturate<std::uint32_t>(std::floor(w * k)), 1u),
          std::max(saturate<std::uint32_t>(std::floor(h * k)), 1u)};
}

Image straighten(const Image& image, float angle) {
  if (!rotates(angle) || image.empty()) return image;
  const Size full = straightened_size(image.width, image.height, angle);
  return straighten_best(image, angle, full, {0, 0, full.width, full.height});
}

Image apply(const Image& image, const Crop& crop, float angle) {
  const Crop whole{};
  if (crop == whole) return straighten(image, angle);
  const Size full =
      rotates(angle) ? straightened_size(image.width, image.height, angle) : Size{image.width, image.height};
  if (full.width == 0 || full.height == 0) return Image(full.width, full.height);
  const float fw = static_cast<float>(full.width), fh = static_cast<float>(full.height);
  Rect r;
  // Stopping at the last column leaves room for one pixel: with a full width of 100, x = 0.999
  // rounds to 100, becomes 99, and the crop width below is then held to 1.
  r.left = std::min(round_to<std::uint32_t>(crop.x * fw), full.width - 1);
  r.top = std::min(round_to<std::uint32_t>(crop.y * fh), full.height - 1);
  r.width = std::min(std::max(round_to<std::uint32_t>(crop.w * fw), 1u), full.width - r.left);
  r.height = std::min(std::max(round_to<std::uint32_t>(crop.h * fh), 1u), full.height - r.top);
  if (!rotates(angle) || image.empty()) return copy_rect(image, r);
  return straighten_best(image, angle, full, r);
}

}  // namespace brisolt::develop::geometry
