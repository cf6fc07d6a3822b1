/*
 * Computes target sizes and resamples or turns RGB images. The resizers first build per-axis
 * tables that say which source columns and rows feed an output pixel and with what weight, then
 * run over rows in parallel. Tasks write disjoint rows and share the tables read-only, so no
 * locking is needed; scratch accumulators belong to one task and are cleared for each output row.
 * scale_to_edge picks its size through edge_size and hands reductions to shrink_box.
 */
#include "imaging/pixels.h"

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

#include <algorithm>
#include <cassert>
#include <cmath>
#include <vector>

namespace brisolt::imaging {

namespace {

// Rows per task: enough work per task that scheduling costs vanish on small images.
std::size_t grain_for(std::uint32_t width) { return std::max<std::size_t>(1, 65536 / (std::size_t{width} + 1)); }

// Output column x of the box reduction reads source columns [lo, hi).
struct Span {
  std::uint32_t lo = 0;
  std::uint32_t hi = 0;
};

// Splits src into dst integer spans. The end of one span is the start of the next, so for dst <=
// src they tile the source without gap or overlap: 10 into 4 gives [0,2), [2,5), [5,7), [7,10).
// The products are 64-bit because i * src can exceed 32 bits.
std::vector<Span> box_spans(std::uint32_t src, std::uint32_t dst) {
  std::vector<Span> spans(dst);
  for (std::uint32_t i = 0; i < dst; ++i) {
    auto lo = static_cast<std::uint32_t>(std::uint64_t{i} * src / dst);
    auto hi = static_cast<std::uint32_t>(std::uint64_t{i + 1} * src / dst);
    // Keeps a span from being empty, which would later make the divisor of its average zero.
    spans[i] = {lo, std::max(hi, lo + 1)};
  }
  return spans;
}

// Area weights: output i covers [i*s, (i+1)*s) of the source, s = src/dst.
struct Taps {
  // Source index that weights[0] applies to; weights[k] belongs to first + k.
  std::uint32_t first = 0;
  std::vector<float> weights;  // normalised to sum 1
};

// The weighted sum of the RGB pixels the taps cover in one row.
struct Sum3 {
  float r = 0, g = 0, b = 0;
};
inline Sum3 apply_taps(const Taps& t, const std::uint8_t* row) {
  const std::uint8_t* p = row + std::size_t{t.first} * 3;
  Sum3 sum;
  for (float w : t.weights) {
    sum.r += w * p[0];
    sum.g += w * p[1];
    sum.b += w * p[2];
    p += 3;
  }
  return sum;
}

// Weights each source pixel by its overlap with the output's interval. For 5 into 2 the scale is
// 2.5: output 0 covers [0, 2.5) with overlaps 1, 1, 0.5, normalised to 0.4, 0.4, 0.2, and output 1
// mirrors it from pixel 2.
std::vector<Taps> area_taps(std::uint32_t src, std::uint32_t dst) {
  std::vector<Taps> taps(dst);
  const double scale = static_cast<double>(src) / dst;
  for (std::uint32_t i = 0; i < dst; ++i) {
    double a = i * scale;
    // The cap stops rounding in the product from carrying the interval past the source.
    double b = std::min<double>(src, (i + 1) * scale);
    auto first = static_cast<std::uint32_t>(std::floor(a));
    // When b is a whole number, pixel b starts exactly where the interval ends, so ceil(b) - 1
    // leaves it out.
    auto last = std::min<std::uint32_t>(src - 1, static_cast<std::uint32_t>(std::ceil(b)) - 1);
    Taps t;
    t.first = first;
    double total = 0;
    for (std::uint32_t k = first; k <= last; ++k) {
      double w = std::min<double>(b, k + 1) - std::max<double>(a, k);
      w = std::max(w, 0.0);
      t.weights.push_back(static_cast<float>(w));
      total += w;
    }
    // With no overlap left to divide by, the output takes pixel `first` alone.
    if (total <= 0) {
      t.weights.assign(1, 1.0f);
    } else {
      // Dividing by the summed overlap rather than by scale absorbs rounding, so a flat colour
      // stays flat.
      for (auto& w : t.weights) w = static_cast<float>(w / total);
    }
    taps[i] = std::move(t);
  }
  return taps;
}

// Clamping has to come before the cast: converting an out-of-range float to an integer type is
// undefined, and bicubic overshoot does produce values below 0 and above 255.
std::uint8_t to_byte(float v) {
  v = std::round(v);
  return static_cast<std::uint8_t>(std::clamp(v, 0.0f, 255.0f));
}

}  // namespace

std::pair<std::uint32_t, std::uint32_t> edge_size(std::uint32_t width, std::uint32_t height, std::uint32_t edge) {
  const std::uint32_t long_edge = std::max(width, height);
  // An empty size is returned as it is, since long_edge is the divisor below.
  if (long_edge == 0) return {width, height};
  auto scale_short = [&](std::uint32_t s) {
    // Doubling both sides and adding long_edge rounds half up in integers: 6000x4000 to edge 1000
    // gives 8006000 / 12000 = 667. A 10000x1 strip to edge 100 would round to 0, hence the minimum
    // of 1.
    std::uint64_t v = (std::uint64_t{s} * edge * 2 + long_edge) / (std::uint64_t{long_edge} * 2);
    return static_cast<std::uint32_t>(std::max<std::uint64_t>(1, v));
  };
  if (width >= height) return {edge, scale_short(height)};
  return {scale_short(width), edge};
}

std::pair<std::uint32_t, std::uint32_t> fit_size(std::uint32_t width, std::uint32_t height, std::uint32_t max_edge) {
  if (std::max(width, height) <= max_edge) return {width, height};
  return edge_size(width, height, max_edge);
}

Rgb8 scale_to_edge(const Rgb8& image, std::uint32_t edge) {
  // An edge of 0 means no scaling, not an empty result.
  if (image.empty() || edge == 0) return image;
  const auto [w, h] = edge_size(image.width, image.height, edge);
  // In a reduction the rounded short edge cannot exceed its source, so shrink_box's size
  // precondition holds. An equal size also goes this way and comes back as a copy.
  if (w <= image.width && h <= image.height) return shrink_box(image, w, h);
  // Bilinear: output pixel centres mapped onto source pixel centres, clamped at the borders.
  auto taps = [](std::uint32_t src, std::uint32_t dst) {
    // Each entry holds the lower source index and the fraction of the way to the next one.
    std::vector<std::pair<std::uint32_t, float>> t(dst);
    const double scale = static_cast<double>(src) / dst;
    for (std::uint32_t i = 0; i < dst; ++i) {
      // The half-pixel shift aligns centres: 2 into 4 gives -0.25, 0.25, 0.75, 1.25, clamped to 0,
      // 0.25, 0.75, 1.
      const double p = std::clamp((i + 0.5) * scale - 0.5, 0.0, static_cast<double>(src - 1));
      const auto lo = std::min(static_cast<std::uint32_t>(p), src - 1);
      t[i] = {lo, static_cast<float>(p - lo)};
    }
    return t;
  };
  const auto xt = taps(image.width, w);
  const auto yt = taps(image.height, h);
  Rgb8 out(w, h);
  tbb::parallel_for(
      tbb::blocked_range<std::uint32_t>(0, h, grain_for(w)), [&](const tbb::blocked_range<std::uint32_t>& r) {
        for (std::uint32_t y = r.begin(); y != r.end(); ++y) {
          const auto [sy, fy] = yt[y];
          const std::uint8_t* a = image.row(sy);
          // On the last source row there is no row below. The clamped position makes fy 0 there,
          // so the repeated row adds nothing, but the read must stay in bounds. Columns are
          // handled the same way below.
          const std::uint8_t* b = image.row(std::min(sy + 1, image.height - 1));
          std::uint8_t* d = out.row(y);
          for (std::uint32_t x = 0; x < w; ++x) {
            const auto [sx, fx] = xt[x];
            const std::size_t i0 = std::size_t{sx} * 3, i1 = std::size_t{std::min(sx + 1, image.width - 1)} * 3;
            for (int c = 0; c < 3; ++c) {
              const float top = a[i0 + c] + fx * (a[i1 + c] - a[i0 + c]);
              const float bottom = b[i0 + c] + fx * (b[i1 + c] - b[i0 + c]);
              d[std::size_t{x} * 3 + c] = to_byte(top + fy * (bottom - top));
            }
          }
        }
      });
  return out;
}

Rgb8 orient(Rgb8 image, std::optional<std::uint8_t> orientation) {
  // Orientation 1 is already upright, so the image passes through without a new buffer.
  if (!orientation || *orientation < 2 || *orientation > 8 || image.empty()) return image;
  const std::uint8_t o = *orientation;
  const std::uint32_t W = image.width, H = image.height;
  // Values 5 to 8 exchange rows and columns, so the output is H wide and W high.
  const bool swap = o >= 5;
  Rgb8 out(swap ? H : W, swap ? W : H);
  const std::uint8_t* src = image.pixels.data();
  tbb::parallel_for(tbb::blocked_range<std::uint32_t>(0, out.height, grain_for(out.width)),
                    [&](const tbb::blocked_range<std::uint32_t>& r) {
                      for (std::uint32_t y = r.begin(); y != r.end(); ++y) {
                        std::uint8_t* d = out.row(y);
                        // Source of output (x, y) is base + x * step (in pixels).
                        std::int64_t base = 0, step = 0;
                        // Each case turns an output row into a straight walk through the source.
                        // For orientation 6 with W = 3, H = 2, row 0 has base 3 and step -3: it
                        // reads pixel 3 (bottom left), then pixel 0 (top left), a quarter turn
                        // clockwise.
                        switch (o) {
                          case 2:
                            base = std::int64_t{y} * W + (W - 1);
                            step = -1;
                            break;
                          case 3:
                            base = std::int64_t{H - 1 - y} * W + (W - 1);
                            step = -1;
                            break;
                          case 4:
                            base = std::int64_t{H - 1 - y} * W;
                            step = 1;
                            break;
                          case 5:
                            base = y;
                            step = W;
                            break;
                          case 6:
                            base = std::int64_t{H - 1} * W + y;
                            // W is widened before it is negated; negating the unsigned 32-bit
                            // value would wrap to a large positive step.
                            step = -std::int64_t{W};
                            break;
                          case 7:
                            base = std::int64_t{H - 1} * W + (W - 1 - y);
                            step = -std::int64_t{W};
                            break;
                          case 8:
                            // Cannot underflow: with the axes exchanged, y stays below out.height,
                            // which is W.
                            base = W - 1 - y;
                            step = W;
                            break;
                          default:
                            base = std::int64_t{y} * W;
                            step = 1;
                            break;
                        }
                        for (std::uint32_t x = 0; x < out.width; ++x) {
                          const std::uint8_t* s = src + (base + step * std::int64_t{x}) * 3;
                          d[0] = s[0];
                          d[1] = s[1];
                          d[2] = s[2];
                          d += 3;
                        }
                      }
                    });
  return out;
}

Rgb8 shrink_box(const Rgb8& image, std::uint32_t width, std::uint32_t height) {
  assert(width >= 1 && height >= 1 && width <= image.width && height <= image.height);
  if (width == image.width && height == image.height) return image;
  Rgb8 out(width, height);
  const auto cols = box_spans(image.width, width);
  const auto rows = box_spans(image.height, height);
  // Which output column each source column feeds.
  std::vector<std::uint32_t> column_of(image.width);
  // Since the spans tile the source columns, this sets every entry exactly once, and the inner
  // loop can then add a pixel without searching for its box.
  for (std::uint32_t x = 0; x < width; ++x)
    for (std::uint32_t s = cols[x].lo; s < cols[x].hi; ++s) column_of[s] = x;
  tbb::parallel_for(tbb::blocked_range<std::uint32_t>(0, height, 1), [&](const tbb::blocked_range<std::uint32_t>& r) {
    // Sums for one output row, three channels per column. They are integers, so nothing is rounded
    // before the final division.
    std::vector<std::uint64_t> acc(std::size_t{width} * 3);
    for (std::uint32_t y = r.begin(); y != r.end(); ++y) {
      std::fill(acc.begin(), acc.end(), 0);
      for (std::uint32_t sy = rows[y].lo; sy < rows[y].hi; ++sy) {
        const std::uint8_t* s = image.row(sy);
        // Walks source rows in memory order and scatters into the sums, instead of visiting one
        // box at a time.
        for (std::uint32_t sx = 0; sx < image.width; ++sx) {
          std::uint64_t* a = &acc[std::size_t{column_of[sx]} * 3];
          a[0] += s[0];
          a[1] += s[1];
          a[2] += s[2];
          s += 3;
        }
      }
      std::uint8_t* d = out.row(y);
      const std::uint64_t rcount = rows[y].hi - rows[y].lo;
      for (std::uint32_t x = 0; x < width; ++x) {
        // Number of source pixels in this box, at least 1. Adding n / 2 before dividing rounds
        // half up: a sum of 10 over 4 pixels gives (10 + 2) / 4 = 3.
        const std::uint64_t n = rcount * (cols[x].hi - cols[x].lo);
        for (int c = 0; c < 3; ++c)
          d[std::size_t{x} * 3 + c] = static_cast<std::uint8_t>((acc[std::size_t{x} * 3 + c] + n / 2) / n);
      }
    }
  });
  return out;
}

Rgb8 resize_area(const Rgb8& image, std::uint32_t width, std::uint32_t height) {
  assert(width >= 1 && height >= 1 && width <= image.width && height <= image.height);
  if (width == image.width && height == image.height) return image;
  Rgb8 out(width, height);
  const auto xt = area_taps(image.width, width);
  const auto yt = area_taps(image.height, height);
  tbb::parallel_for(tbb::blocked_range<std::uint32_t>(0, height, 1), [&](const tbb::blocked_range<std::uint32_t>& r) {
    std::vector<float> acc(std::size_t{width} * 3);
    for (std::uint32_t y = r.begin(); y != r.end(); ++y) {
      std::fill(acc.begin(), acc.end(), 0.0f);
      const Taps& ty = yt[y];
      // Each source row is reduced horizontally and then scaled by its vertical weight, so a pixel
      // counts by the product of both overlaps. A row that straddles two output rows is reduced
      // once for each.
      for (std::size_t k = 0; k < ty.weights.size(); ++k) {
        const std::uint8_t* s = image.row(ty.first + static_cast<std::uint32_t>(k));
        const float wy = ty.weights[k];
        for (std::uint32_t x = 0; x < width; ++x) {
          const Sum3 t = apply_taps(xt[x], s);
          float* a = &acc[std::size_t{x} * 3];
          a[0] += wy * t.r;
          a[1] += wy * t.g;
          a[2] += wy * t.b;
        }
      }
      std::uint8_t* d = out.row(y);
      for (std::size_t i = 0; i < acc.size(); ++i) d[i] = to_byte(acc[i]);
    }
  });
  return out;
}

namespace {

// Kernel value at distance x. It is 1 at 0, 0 at 1 and from 2 on, and negative between 1 and 2
// (-0.0625 at 1.5), which sharpens edges and lets results overshoot. Both polynomials meet at 0
// for x = 1.
float catmull_rom(float x) {
  x = std::fabs(x);
  if (x < 1) return (1.5f * x - 2.5f) * x * x + 1;
  if (x < 2) return ((-0.5f * x + 2.5f) * x - 4) * x + 2;
  return 0;
}

std::vector<Taps> catmull_rom_taps(std::uint32_t src, std::uint32_t dst) {
  std::vector<Taps> taps(dst);
  const double scale = static_cast<double>(src) / dst;
  const double stretch = std::max(1.0, scale);  // kernel widening when shrinking
  const double support = 2 * stretch;
  for (std::uint32_t i = 0; i < dst; ++i) {
    // The output pixel's centre in source coordinates. For 8 into 4 the first centre is 0.5 and
    // the support 4, so the range -3..4 is cut at the border to 0..4.
    const double centre = (i + 0.5) * scale - 0.5;
    const auto lo = static_cast<std::int64_t>(std::max(0.0, std::ceil(centre - support)));
    const auto hi = static_cast<std::int64_t>(std::min<double>(src - 1, std::floor(centre + support)));
    Taps t;
    t.first = static_cast<std::uint32_t>(std::min<std::int64_t>(lo, src - 1));
    double total = 0;
    // The upper bound is never below t.first, so at least one weight is produced even when
    // clamping leaves an empty range.
    for (std::int64_t k = t.first; k <= std::max<std::int64_t>(hi, t.first); ++k) {
      const float w = catmull_rom(static_cast<float>((k - centre) / stretch));
      t.weights.push_back(w);
      total += w;
    }
    // The absolute value matters because negative lobes could bring the total to zero or below.
    if (std::fabs(total) < 1e-9) {
      t.weights.assign(1, 1.0f);
    } else {
      // Restores a sum of 1 after border taps were dropped; without it the edges would darken or
      // brighten.
      for (auto& w : t.weights) w = static_cast<float>(w / total);
    }
    taps[i] = std::move(t);
  }
  return taps;
}

}  // namespace

Rgb8 resize_catmull_rom(const Rgb8& image, std::uint32_t width, std::uint32_t height) {
  assert(width >= 1 && height >= 1 && !image.empty());
  if (width == image.width && height == image.height) return image;
  const auto xt = catmull_rom_taps(image.width, width);
  const auto yt = catmull_rom_taps(image.height, height);
  // Horizontal pass into floats (the negative lobes must not clip between the passes).
  std::vector<float> mid(std::size_t{width} * 3 * image.height);
  // This pass runs over source rows and must finish before the next starts, because an output row
  // reads several rows of `mid`. parallel_for returns once its tasks are done, which gives that
  // order.
  tbb::parallel_for(tbb::blocked_range<std::uint32_t>(0, image.height, grain_for(width)),
                    [&](const tbb::blocked_range<std::uint32_t>& r) {
                      for (std::uint32_t y = r.begin(); y != r.end(); ++y) {
                        const std::uint8_t* s = image.row(y);
                        float* m = &mid[std::size_t{y} * width * 3];
                        for (std::uint32_t x = 0; x < width; ++x) {
                          const Sum3 t = apply_taps(xt[x], s);
                          m[std::size_t{x} * 3] = t.r;
                          m[std::size_t{x} * 3 + 1] = t.g;
                          m[std::size_t{x} * 3 + 2] = t.b;
                        }
                      }
                    });
  Rgb8 out(width, height);
  tbb::parallel_for(tbb::blocked_range<std::uint32_t>(0, height, grain_for(width)),
                    [&](const tbb::blocked_range<std::uint32_t>& r) {
                      std::vector<float> acc(std::size_t{width} * 3);
                      for (std::uint32_t y = r.begin(); y != r.end(); ++y) {
                        std::fill(acc.begin(), acc.end(), 0.0f);
                        const Taps& ty = yt[y];
                        for (std::size_t k = 0; k < ty.weights.size(); ++k) {
                          const float* m = &mid[(std::size_t{ty.first} + k) * width * 3];
                          const float w = ty.weights[k];
                          // Columns are already at their final width, so the vertical pass is a
                          // plain weighted sum of whole rows.
                          for (std::size_t i = 0; i < acc.size(); ++i) acc[i] += w * m[i];
                        }
                        std::uint8_t* d = out.row(y);
                        // The one place where overshoot is clipped and values are rounded to
                        // bytes.
                        for (std::size_t i = 0; i < acc.size(); ++i) d[i] = to_byte(acc[i]);
                      }
                    });
  return out;
}

}  // namespace brisolt::imaging
