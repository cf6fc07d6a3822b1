/*
 * Fuses same-sized exposures of one scene into a single float RGB image. A first pass adds up the
 * weights of all the frames; a second computes each frame's weights again, divides them by that
 * sum and reduces them into a pyramid shared by the three channels. Each channel's band-pass
 * levels, multiplied by the weights of the same level, add up in the workspace's blend pyramids,
 * which are collapsed and clamped into the result at the end. The sum must be complete before the
 * second pass starts, and both passes must use the same weight settings.
 */
#include "merge/fuse.h"

#include <array>
#include <cassert>
#include <cmath>
#include <utility>
#include <vector>

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

#include "merge/internal/expand.h"
#include "merge/internal/parallel.h"
#include "merge/internal/reduce.h"

namespace brisolt::merge::fuse {

namespace {

// Settings unpacked once per frame, so that the pixel loop looks exposure up by byte instead of
// calling exp three times per pixel.
struct WeightTables {
  std::array<float, 256> exposure;  // per byte: exp(-(v - 0.5)^2 / (2 sigma^2)) ^ exposure_power
  float contrast_power, saturation_power, contrast_offset, saturation_offset;

  explicit WeightTables(const FuseWeights& w)
      : contrast_power(w.contrast_power),
        saturation_power(w.saturation_power),
        contrast_offset(w.contrast_offset),
        saturation_offset(w.saturation_offset) {
    const float two_sigma2 = 2.0f * w.exposure_sigma * w.exposure_sigma;
    for (int b = 0; b < 256; ++b) {
      // The curve peaks at mid grey. With the default sigma of 0.2, byte 128 gives almost 1, while
      // bytes 0 and 255 give exp(-0.25 / 0.08), about 0.044.
      const float v = static_cast<float>(b) / 255.0f - 0.5f;
      float e = std::exp(-(v * v) / two_sigma2);
      if (w.exposure_power != 1.0f) e = std::pow(e, w.exposure_power);
      exposure[b] = e;
    }
  }
};

// Skips pow for an exponent of 1, which is the default for each power.
inline float power(float base, float p) { return p == 1.0f ? base : std::pow(base, p); }

// Writes the weights of rows [begin, end) of the frame into `out` rows; when `divide_by` is given,
// each weight is divided by it (the normalisation of the second pass), and when `accumulate` is set
// the weights are added to `out` instead.
void weight_rows(RgbView f, const WeightTables& t, std::uint32_t begin, std::uint32_t end, Plane& out,
                 const Plane* divide_by, bool accumulate) {
  const std::uint32_t w = f.width, h = f.height;
  // The contrast needs one row above and one below the range, so luma covers both where they
  // exist. For rows 32 to 47 of a 100-row frame it holds rows 31 to 48, which is 18 rows. Each
  // task builds its own buffer, so border rows are computed twice but nothing is shared.
  const std::uint32_t first = begin == 0 ? 0 : begin - 1;
  const std::uint32_t last = std::min(end, h - 1);  // inclusive
  std::vector<float> luma(static_cast<std::size_t>(last - first + 1) * w);
  for (std::uint32_t y = first; y <= last; ++y) {
    const std::uint8_t* s = f.row(y);
    float* d = luma.data() + static_cast<std::size_t>(y - first) * w;
    for (std::uint32_t x = 0; x < w; ++x, s += 3) {
      d[x] = (0.299f * s[0] + 0.587f * s[1] + 0.114f * s[2]) / 255.0f;
    }
  }
  auto luma_row = [&](std::uint32_t y) { return luma.data() + static_cast<std::size_t>(y - first) * w; };
  for (std::uint32_t y = begin; y < end; ++y) {
    const float* up = luma_row(y == 0 ? 0 : y - 1);
    const float* mid = luma_row(y);
    const float* down = luma_row(std::min(y + 1, h - 1));
    const std::uint8_t* s = f.row(y);
    float* o = out.row(y);
    const float* div = divide_by ? divide_by->row(y) : nullptr;
    for (std::uint32_t x = 0; x < w; ++x, s += 3) {
      // Neighbours outside the frame are replaced by the edge pixel itself, so a flat area has
      // zero contrast at the border too.
      const float left = mid[x == 0 ? 0 : x - 1];
      const float right = mid[x + 1 < w ? x + 1 : w - 1];
      // Absolute 4-neighbour Laplacian of luma: 0 in flat areas, 4 for a lone white pixel on
      // black.
      const float contrast = std::fabs(left + right + up[x] + down[x] - 4.0f * mid[x]);
      const float r = s[0] / 255.0f, g = s[1] / 255.0f, b = s[2] / 255.0f;
      const float mu = (r + g + b) / 3.0f;
      // Standard deviation of the three channels: 0 for grey, about 0.47 for pure red.
      const float saturation = std::sqrt(((r - mu) * (r - mu) + (g - mu) * (g - mu) + (b - mu) * (b - mu)) / 3.0f);
      const float exposed = t.exposure[s[0]] * t.exposure[s[1]] * t.exposure[s[2]];
      // The factors multiply, so without the offsets a flat or grey pixel would lose its weight
      // whatever its exposure. The final 1e-12 keeps the weight above zero even when a factor is
      // zero, so the sum that the second pass divides by is not zero.
      float weight = power(contrast + t.contrast_offset, t.contrast_power) *
                         power(saturation + t.saturation_offset, t.saturation_power) * exposed +
                     1e-12f;
      if (div) weight /= div[x];
      o[x] = accumulate ? o[x] + weight : weight;
    }
  }
}

void weights_into(RgbView f, const FuseWeights& weights, Plane& out, const Plane* divide_by, bool accumulate) {
  const WeightTables t(weights);
  if (f.width == 0 || f.height == 0) return;
  const auto grain = static_cast<std::uint32_t>(internal::row_grain(f.width, 1 << 14));
  // Tasks write only their own rows of `out`, so adding to it needs no lock.
  tbb::parallel_for(tbb::blocked_range<std::uint32_t>(0, f.height, grain),
                    [&](const tbb::blocked_range<std::uint32_t>& r) {
                      weight_rows(f, t, r.begin(), r.end(), out, divide_by, accumulate);
                    });
}

// Level 1 of a channel's Gaussian pyramid, read straight from the frame's bytes (level 0 is the
// channel itself and never needs to exist as a plane).
void reduce_channel(RgbView f, int c, Plane& out) {
  internal::reduce_rows_into(
      out, f.width, f.height, [&](std::uint32_t y) { return f.row(y) + c; },
      [](const std::uint8_t* row, std::uint32_t x) { return static_cast<float>(row[3 * std::size_t{x}]) / 255.0f; });
}

// A pyramid of n levels of unset planes from W x H down, reusing the planes it has.
void shape_pyramid(std::vector<Plane>& pyramid, std::uint32_t W, std::uint32_t H, std::uint32_t n) {
  pyramid.resize(n);
  std::uint32_t w = W, h = H;
  for (Plane& p : pyramid) {
    p.reshape(w, h);
    // Halves rounding up, so a width of 5 goes to 3, 2, then 1, without the overflow that w + 1
    // could have.
    w = w / 2 + w % 2;
    h = h / 2 + h % 2;
  }
}

// acc (=|+=) (g - expand(next)) * w over one level, or g * w on the last level (next == null).
// g(y) gives the level's row as a float reader.
template <class LevelRow>
void accumulate_level(Plane& acc, const Plane& w, const Plane* next, LevelRow&& level_row, bool first) {
  const std::uint32_t width = acc.width;
  auto finish = [&](std::uint32_t y, auto&& band) {
    const auto g = level_row(y);
    const float* wr = w.row(y);
    float* a = acc.row(y);
    // The first frame assigns instead of adding, because the planes hold unset values or those of
    // an earlier call.
    if (first) {
      for (std::uint32_t x = 0; x < width; ++x) a[x] = band(g, x) * wr[x];
    } else {
      for (std::uint32_t x = 0; x < width; ++x) a[x] += band(g, x) * wr[x];
    }
  };
  if (!next) {
    internal::for_rows(acc.height, width, [&](std::size_t y) {
      finish(static_cast<std::uint32_t>(y), [](const auto& g, std::uint32_t x) { return g(x); });
    });
    return;
  }
  internal::for_expanded_rows(
      *next, width, acc.height, [&](std::uint32_t y, float fy, const float* e0, const float* e1) {
        // Even target rows fall on a source row, and e1 is not valid then. Target row 5 of a large
        // enough level lies between source rows 2 and 3, so it takes half of each.
        if (fy == 0.0f) {
          finish(y, [&](const auto& g, std::uint32_t x) { return g(x) - e0[x]; });
        } else {
          const float gy = 1.0f - fy;
          finish(y, [&](const auto& g, std::uint32_t x) { return g(x) - (e0[x] * gy + e1[x] * fy); });
        }
      });
}

}  // namespace

// These are the raw weights, before any division by the sum over the frames.
Plane weight_map(RgbView frame, const FuseWeights& weights) {
  Plane out = Plane::unset(frame.width, frame.height);
  weights_into(frame, weights, out, nullptr, false);
  return out;
}

Plane channel(RgbView frame, int index) {
  Plane out = Plane::unset(frame.width, frame.height);
  internal::for_rows(frame.height, frame.width, [&](std::size_t y) {
    const std::uint8_t* s = frame.row(static_cast<std::uint32_t>(y)) + index;
    float* d = out.row(static_cast<std::uint32_t>(y));
    for (std::uint32_t x = 0; x < frame.width; ++x) d[x] = static_cast<float>(s[3 * std::size_t{x}]) / 255.0f;
  });
  return out;
}

namespace {

// `keep`: the workspace outlives the call, so its planes stay for the next; otherwise those not
// needed any more go before the result is made, which keeps the peak down.
RgbF32 fuse_with(std::span<const RgbView> frames, const FuseWeights& weights, Workspace& ws, bool keep) {
  assert(!frames.empty() && "nothing to fuse");
  // In builds without assertions, an empty list or a size mismatch yields an empty image.
  if (frames.empty()) return {};
  const std::uint32_t W = frames[0].width, H = frames[0].height;
  for (const RgbView& f : frames) {
    assert(f.width == W && f.height == H && "frames must be the same size");
    if (f.width != W || f.height != H) return {};
  }
  RgbF32 out;
  out.width = W;
  out.height = H;
  // A lone frame's normalised weight would be 1 everywhere, so its bytes are only scaled and the
  // workspace is not touched.
  if (frames.size() == 1) {
    base::reserve_huge(out.samples, frames[0].pixel_count() * 3);
    out.samples.resize(frames[0].pixel_count() * 3);
    internal::for_rows(H, W * 3, [&](std::size_t y) {
      const std::uint8_t* s = frames[0].row(static_cast<std::uint32_t>(y));
      float* d = out.samples.data() + y * W * 3;
      for (std::size_t i = 0; i < std::size_t{W} * 3; ++i) d[i] = static_cast<float>(s[i]) / 255.0f;
    });
    return out;
  }
  if (W == 0 || H == 0) return out;

  // Every plane below is written whole by a parallel pass before it is read, so none is cleared.
  const std::uint32_t n = plane::levels(W, H);
  ws.sum.reshape(W, H);
  // Frame 0 overwrites whatever the reused plane held; the later frames add to it.
  for (std::size_t i = 0; i < frames.size(); ++i) weights_into(frames[i], weights, ws.sum, nullptr, i > 0);

  for (auto& b : ws.blend) shape_pyramid(b, W, H, n);
  shape_pyramid(ws.weights, W, H, n);
  ws.levels.resize(n);
  std::vector<Plane>& g = ws.levels;
  const std::vector<Plane>& gw = ws.weights;

  for (std::size_t i = 0; i < frames.size(); ++i) {
    const RgbView f = frames[i];
    const bool first = i == 0;
    // Recomputing the weights here means that only one frame's weight pyramid is held at a time,
    // however many frames there are.
    weights_into(f, weights, ws.weights[0], &ws.sum, false);
    for (std::uint32_t k = 1; k < n; ++k) plane::reduce_into(ws.weights[k - 1], ws.weights[k]);
    for (int c = 0; c < 3; ++c) {
      // Levels 1.. of the channel's Gaussian pyramid; level 0 is read from the frame.
      if (n > 1) reduce_channel(f, c, g[1]);
      for (std::uint32_t k = 2; k < n; ++k) plane::reduce_into(g[k - 1], g[k]);
      for (std::uint32_t k = 0; k < n; ++k) {
        // The coarsest level has no next one, so it is blended as it is instead of as a
        // difference; the collapse needs that base.
        const Plane* next = k + 1 < n ? &g[k + 1] : nullptr;
        if (k == 0) {
          accumulate_level(
              ws.blend[c][0], gw[0], next,
              [&](std::uint32_t y) {
                const std::uint8_t* row = f.row(y) + c;
                return [row](std::uint32_t x) { return static_cast<float>(row[3 * std::size_t{x}]) / 255.0f; };
              },
              first);
        } else {
          accumulate_level(
              ws.blend[c][k], gw[k], next,
              [&](std::uint32_t y) {
                const float* row = g[k].row(y);
                return [row](std::uint32_t x) { return row[x]; };
              },
              first);
        }
      }
    }
  }

  if (!keep) {
    ws.sum = Plane();
    ws.weights.clear();
    ws.levels.clear();
  }
  base::reserve_huge(out.samples, std::size_t{W} * H * 3);
  out.samples.resize(std::size_t{W} * H * 3);
  for (int c = 0; c < 3; ++c) {
    // Folds the coarser levels into level 0, so that plane must not be read as the result before
    // this call.
    plane::collapse_in_place(ws.blend[c]);
    const Plane& p = ws.blend[c][0];
    internal::for_rows(H, W, [&](std::size_t y) {
      const float* s = p.row(static_cast<std::uint32_t>(y));
      float* d = out.samples.data() + y * W * 3 + c;
      for (std::uint32_t x = 0; x < W; ++x) {
        // Bands are blended with differently smoothed weights, so the sum can overshoot the input
        // range; 1.03 becomes 1 and -0.02 becomes 0.
        const float v = s[x];
        d[3 * std::size_t{x}] = v < 0.0f ? 0.0f : (v > 1.0f ? 1.0f : v);  // NaN stays NaN
      }
    });
    if (!keep) ws.blend[c].clear();
  }
  return out;
}

}  // namespace

RgbF32 fuse(std::span<const RgbView> frames, const FuseWeights& weights) {
  Workspace workspace;
  return fuse_with(frames, weights, workspace, false);
}

// The workspace is written throughout the call, so concurrent calls need one each. Its contents
// need no clearing between calls, and the frame size may change.
RgbF32 fuse(std::span<const RgbView> frames, const FuseWeights& weights, Workspace& workspace) {
  return fuse_with(frames, weights, workspace, true);
}

}  // namespace brisolt::merge::fuse
