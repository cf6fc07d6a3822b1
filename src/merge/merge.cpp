/*
 * Merges a bracket of exposures into one float image. The frames are ranked by mean brightness and
 * the middle one becomes the reference; every other frame is aligned to it, and the rectangle they
 * share is cut from each frame before fusing. The placements measured in the alignment loop feed
 * both the common rectangle and place, so the two must agree on the sign: column x of the
 * reference is column x + dx of the turned frame. All refusals come before the first frame is cut.
 */
#include "merge/merge.h"

#include <algorithm>
#include <bit>
#include <cassert>
#include <cmath>
#include <numeric>

#include <tbb/blocked_range.h>
#include <tbb/parallel_reduce.h>

#include "merge/align.h"
#include "merge/internal/parallel.h"

namespace brisolt::merge {

namespace {

// Maps a float onto an integer whose order is the total order of floats.
std::int32_t total_order_key(float v) {
  // Negative floats grow in magnitude as their bits grow, so flipping the lower 31 bits reverses
  // their order. -0.0 becomes -1, just below +0.0 at 0. A NaN gets a fixed place too, which keeps
  // the sort's comparison consistent.
  const auto bits = std::bit_cast<std::int32_t>(v);
  return bits < 0 ? static_cast<std::int32_t>(bits ^ 0x7fffffff) : bits;
}

// The tolerance is 1 percent of the larger side but at least 2 pixels: 6000 and 5950 are close,
// 6000 and 5900 are not, and 100 and 98 still pass.
bool size_close(std::uint32_t a, std::uint32_t b) {
  const float fa = static_cast<float>(a), fb = static_cast<float>(b);
  return std::fabs(fa - fb) <= std::max(0.01f * std::max(fa, fb), 2.0f);
}

// The margin a rotation by `angle` leaves empty along each side: (ex, ey).
std::pair<std::int64_t, std::int64_t> rotation_margin(float angle, std::uint32_t w, std::uint32_t h) {
  // Each margin is how far the turned edge moves inward at its worst point, rounded up to whole
  // pixels. A 6000 x 4000 frame turned by 1 degree gives ex = ceil(0.46 + 34.9) = 36 and ey =
  // ceil(52.4 + 0.3) = 53; angle 0 gives 0 for both.
  const float s = std::sin(angle * internal::kDegToRad);
  const float c = std::cos(angle * internal::kDegToRad);
  const float fw = static_cast<float>(w), fh = static_cast<float>(h);
  const float ex = std::ceil((1.0f - c) * fw * 0.5f + std::fabs(s) * fh * 0.5f);
  const float ey = std::ceil(std::fabs(s) * fw * 0.5f + (1.0f - c) * fh * 0.5f);
  return {ex > 0.0f ? static_cast<std::int64_t>(ex) : 0, ey > 0.0f ? static_cast<std::int64_t>(ey) : 0};
}

}  // namespace

std::string_view Refused::text() const {
  struct Text {
    std::string_view operator()(const TooFewFrames&) const { return "needs at least two frames"; }
    std::string_view operator()(const SizesDiffer&) const { return "the frames have different sizes"; }
    std::string_view operator()(const DoesNotLineUp&) const {
      return "the frames don't line up; they look like separate shots";
    }
  };
  // A new alternative in the variant does not compile until Text has an overload for it.
  return std::visit(Text{}, reason);
}

float mean(RgbView frame) {
  const std::size_t len = frame.pixels.size();
  // An exact integer sum: a running f32 sum of millions of bytes would lose most of them.
  const std::size_t samples = len == 0 ? 0 : (len - 1) / 7 + 1;
  // Sample k is byte 7 * k. As 7 is not a multiple of 3, successive samples walk through all three
  // channels: bytes 0, 7 and 14 belong to channels 0, 1 and 2.
  auto add = [&](std::size_t begin, std::size_t end, std::uint64_t acc) {
    for (std::size_t k = begin; k < end; ++k) acc += frame.pixels[7 * k];
    return acc;
  };
  std::uint64_t sum = 0;
  // Below 2^18 samples, about 1.8 MB of pixels, one thread does the sum. Integer addition gives
  // the same total however the range is split, so the brightness order does not depend on
  // scheduling.
  if (samples < (std::size_t{1} << 18)) {
    sum = add(0, samples, 0);
  } else {
    sum = tbb::parallel_reduce(
        tbb::blocked_range<std::size_t>(0, samples, std::size_t{1} << 16), std::uint64_t{0},
        [&](const tbb::blocked_range<std::size_t>& r, std::uint64_t acc) { return add(r.begin(), r.end(), acc); },
        [](std::uint64_t a, std::uint64_t b) { return a + b; });
  }
  return static_cast<float>(sum) / static_cast<float>(std::max<std::size_t>(len / 7, 1));
}

Fit Fit::of(GrayView reference, GrayView frame) {
  std::optional<align::Coarse> reused;
  align::RolledEstimate e = align::estimate_rolled(reference, frame, 320, reused);
  // The offset was measured on the turned frame when there is one, so the scores must be taken on
  // it as well. This view points into e, which has to outlive it.
  const GrayView compared = e.rotated ? e.rotated->view() : frame;
  // A Coarse handed back by the estimate is taken over instead of being built a second time.
  const align::Coarse coarse = reused ? std::move(*reused) : align::Coarse(reference, compared);
  Fit fit;
  fit.dx = e.dx;
  fit.dy = e.dy;
  fit.angle = e.angle;
  fit.mismatch = coarse.at(e.dx, e.dy);
  fit.distinctness = align::distinctness(coarse, reference.width, reference.height, e.dx, e.dy);
  return fit;
}

bool Fit::lines_up(const Fit& fit, std::uint32_t w, std::uint32_t h) {
  // Each axis is tested by itself: for a 6000 x 4000 reference both offsets may reach 180 pixels.
  // Lower distinctness is better, and a NaN fails the comparison and so refuses the frame. The
  // mismatch and the angle play no part.
  const float limit = 0.03f * static_cast<float>(std::max(w, h));
  return fit.distinctness <= 0.2f && std::fabs(static_cast<float>(fit.dx)) <= limit &&
         std::fabs(static_cast<float>(fit.dy)) <= limit;
}

Placed place(RgbView frame, Placement p, Crop crop) {
  const std::uint32_t W = frame.width, H = frame.height;
  // Without a turn the offsets are whole pixels, so rows can be copied exactly; only a turned
  // frame pays for interpolation.
  if (p.angle == 0.0f) {
    // Nothing is copied here, so the frame's pixels must outlive the returned Placed.
    if (crop.x == 0 && crop.y == 0 && p.dx == 0 && p.dy == 0 && crop.width == W && crop.height == H) {
      return Placed(frame);
    }
    // The sum is signed 64-bit so that a negative offset cannot wrap: crop.x 10 with dx -12 clamps
    // to 0. With col at most W, W - col below cannot wrap either, but the result may be smaller
    // than the crop.
    const auto col = static_cast<std::uint32_t>(std::clamp<std::int64_t>(std::int64_t{crop.x} + p.dx, 0, W));
    const auto row = static_cast<std::uint32_t>(std::clamp<std::int64_t>(std::int64_t{crop.y} + p.dy, 0, H));
    const std::uint32_t w = std::min(crop.width, W - col);
    const std::uint32_t h = std::min(crop.height, H - row);
    RgbImage out(w, h);
    internal::for_rows(h, w, [&](std::size_t y) {
      const std::uint8_t* s = frame.row(row + static_cast<std::uint32_t>(y)) + std::size_t{col} * 3;
      std::copy(s, s + std::size_t{w} * 3, out.row(static_cast<std::uint32_t>(y)));
    });
    return Placed(std::move(out));
  }

  RgbImage out(crop.width, crop.height);
  // W - 1 and H - 1 below would wrap for an empty frame.
  if (W == 0 || H == 0) return Placed(std::move(out));
  const float theta = p.angle * internal::kDegToRad;
  const float c = std::cos(theta), s = std::sin(theta);
  const float hw = static_cast<float>(W) * 0.5f, hh = static_cast<float>(H) * 0.5f;
  const float max_x = static_cast<float>(W - 1), max_y = static_cast<float>(H - 1);
  internal::for_rows(crop.height, crop.width, [&](std::size_t j) {
    std::uint8_t* d = out.row(static_cast<std::uint32_t>(j));
    // The offset was measured on the turned frame, so it turns with the frame: this samples what
    // the alignment compared.
    const float v = static_cast<float>(crop.y) + static_cast<float>(j) + 0.5f - hh + static_cast<float>(p.dy);
    for (std::uint32_t i = 0; i < crop.width; ++i, d += 3) {
      // u and v run from the frame's centre to the centre of the output pixel, hence the added
      // 0.5; the turn is then about the frame's centre.
      const float u = static_cast<float>(crop.x) + static_cast<float>(i) + 0.5f - hw + static_cast<float>(p.dx);
      // Taking the 0.5 off again makes a whole sx fall exactly on a pixel. The clamp repeats the
      // edge pixels outside the frame and keeps the casts to unsigned in range.
      const float sx = std::clamp(c * u - s * v + hw - 0.5f, 0.0f, max_x);
      const float sy = std::clamp(s * u + c * v + hh - 0.5f, 0.0f, max_y);
      const auto x0 = static_cast<std::uint32_t>(sx);
      const auto y0 = static_cast<std::uint32_t>(sy);
      // In the last column x0 + 1 would be outside the row; fx is 0 there, so using the same pixel
      // twice changes nothing.
      const std::uint32_t x1 = std::min(x0 + 1, W - 1);
      const std::uint32_t y1 = std::min(y0 + 1, H - 1);
      const float fx = sx - static_cast<float>(x0), fy = sy - static_cast<float>(y0);
      const std::uint8_t* p00 = frame.row(y0) + std::size_t{x0} * 3;
      const std::uint8_t* p10 = frame.row(y0) + std::size_t{x1} * 3;
      const std::uint8_t* p01 = frame.row(y1) + std::size_t{x0} * 3;
      const std::uint8_t* p11 = frame.row(y1) + std::size_t{x1} * 3;
      for (int ch = 0; ch < 3; ++ch) {
        const float top = p00[ch] * (1.0f - fx) + p10[ch] * fx;
        const float bottom = p01[ch] * (1.0f - fx) + p11[ch] * fx;
        d[ch] = internal::round_u8(top * (1.0f - fy) + bottom * fy);
      }
    }
  });
  return Placed(std::move(out));
}

std::expected<Merged, Refused> merge(std::span<const RgbView> frames) {
  const std::size_t n = frames.size();
  if (n < 2) return std::unexpected(Refused{Refused::TooFewFrames{}});
  assert(std::all_of(frames.begin(), frames.end(),
                     [](const RgbView& f) { return f.pixels.size() == f.pixel_count() * 3; }) &&
         "frame buffer does not match its size");

  std::vector<std::int32_t> keys(n);
  for (std::size_t i = 0; i < n; ++i) keys[i] = total_order_key(mean(frames[i]));
  std::vector<std::size_t> order(n);
  std::iota(order.begin(), order.end(), 0);
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return keys[a] < keys[b]; });
  // Equally bright frames keep their input order. For an even count this is the brighter of the
  // two middle frames: index 1 of 2, index 2 of 4.
  const std::size_t ref = order[n / 2];
  const RgbView reference = frames[ref];

  for (const RgbView& f : frames) {
    if (!size_close(f.width, reference.width) || !size_close(f.height, reference.height)) {
      return std::unexpected(Refused{Refused::SizesDiffer{}});
    }
  }

  std::vector<Placement> placements(n);
  {
    // The reference is converted once for all frames, and the block frees it before the frames are
    // cut.
    const GrayImage ref_gray = align::gray(reference);
    for (std::size_t j = 0; j < n; ++j) {
      // The reference's own placement stays as the vector created it.
      if (j == ref) continue;
      const Fit fit = Fit::of(ref_gray.view(), align::gray(frames[j]).view());
      if (!Fit::lines_up(fit, reference.width, reference.height)) {
        return std::unexpected(Refused{Refused::DoesNotLineUp{j, fit.dx, fit.dy, fit.distinctness}});
      }
      placements[j] = Placement{fit.dx, fit.dy, fit.angle};
    }
  }

  // Frame j has full data for x + dx between ex and width - ex. With width 6000, dx 12 and ex 36
  // that allows x from 24 to 5952. Starting from the reference's own rectangle keeps left and top
  // from going negative.
  std::int64_t left = 0, top = 0, right = reference.width, bottom = reference.height;
  for (std::size_t j = 0; j < n; ++j) {
    const Placement& p = placements[j];
    const auto [ex, ey] = rotation_margin(p.angle, frames[j].width, frames[j].height);
    left = std::max(left, ex - p.dx);
    top = std::max(top, ey - p.dy);
    right = std::min(right, std::int64_t{frames[j].width} - p.dx - ex);
    bottom = std::min(bottom, std::int64_t{frames[j].height} - p.dy - ey);
  }
  // The differences are signed, so an empty overlap shows up as a negative size and is refused
  // before the casts to unsigned.
  if (right - left < 16 || bottom - top < 16) return std::unexpected(Refused{Refused::SizesDiffer{}});
  const Crop crop{static_cast<std::uint32_t>(left), static_cast<std::uint32_t>(top),
                  static_cast<std::uint32_t>(right - left), static_cast<std::uint32_t>(bottom - top)};

  Merged merged;
  {
    // The views point at pixels that placed owns or borrows, so placed must live until fuse
    // returns. Leaving the block then frees the cut copies.
    std::vector<Placed> placed;
    placed.reserve(n);
    std::vector<RgbView> views;
    views.reserve(n);
    for (std::size_t j = 0; j < n; ++j) {
      placed.push_back(place(frames[j], placements[j], crop));
      views.push_back(placed.back().view());
    }
    merged.image = fuse::fuse(views, kMergeWeights);
  }
  merged.placements = std::move(placements);
  merged.reference = ref;
  merged.crop = crop;
  return merged;
}

}  // namespace brisolt::merge
