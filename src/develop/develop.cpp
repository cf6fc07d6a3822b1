/*
 * Renders develop settings onto an RGB image and counts its histogram. Geometry runs first, so the
 * colour pipeline only touches pixels that survive the crop, and either stage is skipped when its
 * settings are neutral. Both render overloads make the same two checks and differ in whether the
 * result may take over the caller's buffer.
 */
#include "develop/develop.h"

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

#include <cmath>
#include <memory>
#include <utility>

#include "develop/geometry.h"
#include "develop/internal/numeric.h"
#include "develop/internal/pipeline.h"

namespace brisolt::develop {
namespace {

// Pixels per task: large enough to amortise scheduling, small enough to balance 8+ cores.
constexpr std::size_t kChunk = 8192;

// With crop and angle reset on a copy, whatever still differs from the identity must be an
// adjustment.
bool neutral_adjustments(const Develop& d) {
  Develop probe = d;
  probe.crop = Crop{};
  probe.angle = 0.0f;
  return probe.is_identity();
}

void transform(const Develop& develop, const std::uint8_t* in, std::uint8_t* out, std::size_t pixels) {
  // The lookup tables make a Pipeline larger than 20 KB, so it lives on the heap. It is filled
  // before the parallel loop and only read inside it, so the tasks share it without locking.
  auto p = std::make_unique<internal::Pipeline>();
  internal::make_pipeline(develop.clamped(), *p);
  const internal::Pipeline& pipeline = *p;
  tbb::parallel_for(tbb::blocked_range<std::size_t>(0, pixels, kChunk), [&](const auto& range) {
    // Ranges count pixels, hence the factor 3 for bytes. They do not overlap, which lets in and
    // out be the same buffer.
    const std::size_t first = range.begin();
    internal::run_best(pipeline, in + first * 3, out + first * 3, range.size());
  });
}

bool geometry_neutral(const Develop& d) { return d.crop == Crop{} && (d.angle == 0.0f || !std::isfinite(d.angle)); }

}  // namespace

Image render(const Image& image, const Develop& develop) {
  if (geometry_neutral(develop)) {
    if (neutral_adjustments(develop)) return image;
    Image out(image.width, image.height);
    transform(develop, image.pixels.data(), out.pixels.data(), std::size_t{image.width} * image.height);
    return out;
  }
  Image out = geometry::apply(image, develop.crop, develop.angle);
  if (neutral_adjustments(develop)) return out;
  transform(develop, out.pixels.data(), out.pixels.data(), std::size_t{out.width} * out.height);
  return out;
}

Image render(Image&& image, const Develop& develop) {
  if (!geometry_neutral(develop)) return render(static_cast<const Image&>(image), develop);
  if (!neutral_adjustments(develop)) {
    transform(develop, image.pixels.data(), image.pixels.data(), std::size_t{image.width} * image.height);
  }
  return std::move(image);
}

Histogram histogram(const Image& image) {
  Histogram h;
  // Each product of the luma sum from a table: the same single-precision values, summed in the
  // same order, as computing them per pixel.
  std::array<float, 256> kr, kg, kb;
  for (int i = 0; i < 256; ++i) {
    kr[i] = 0.2126f * static_cast<float>(i);
    kg[i] = 0.7152f * static_cast<float>(i);
    kb[i] = 0.0722f * static_cast<float>(i);
  }
  const std::size_t n = std::size_t{image.width} * image.height;
  const std::uint8_t* p = image.pixels.data();
  for (std::size_t i = 0; i < n; ++i, p += 3) {
    ++h.red[p[0]];
    ++h.green[p[1]];
    ++h.blue[p[2]];
    // Pure red 255 sums to 54.213 and lands in bin 54.
    const std::int32_t l = internal::round_nonneg((kr[p[0]] + kg[p[1]]) + kb[p[2]]);
    ++h.luma[l > 255 ? 255 : l];
  }
  return h;
}

}  // namespace brisolt::develop
