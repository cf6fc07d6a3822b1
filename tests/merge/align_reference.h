// The alignment code as it stood before its packed and vectorised rewrite, kept word for word
// (apart from names) as the simple twin the fast code must agree with bit for bit.
#pragma once

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdlib>
#include <optional>
#include <vector>

#include <tbb/parallel_for.h>
#include <tbb/parallel_reduce.h>

#include "merge/align.h"
#include "merge/internal/parallel.h"
#include "merge/merge.h"

namespace brisolt::merge::testing::reference {

// Its own copy of the byte-flag bitmaps, so that calls resolve to the twin's functions.
struct Bitmaps {
  // One byte per pixel, row after row without padding, so pixel (x, y) sits at y * width + x;
  // count steps through both bitmaps by that rule.
  std::vector<std::uint8_t> flags;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint8_t threshold = 0;

  static constexpr std::uint8_t kAbove = 1;
  static constexpr std::uint8_t kUsable = 2;
};

using align::Counts;
using align::Offset;
using align::RolledEstimate;
using align::Sweep;
using internal::for_rows;

// If the input already fits the limit it is borrowed, not copied, so its pixels must outlive this
// object; otherwise view() points into owned_ and is valid as long as the object is.
class Shrunk {
 public:
  Shrunk(GrayView input, std::uint32_t limit);
  GrayView view() const { return owned_ ? owned_->view() : borrowed_; }
  std::uint32_t factor() const { return factor_; }

 private:
  GrayView borrowed_;
  std::optional<GrayImage> owned_;
  // A power of two: a width of 1000 with limit 320 goes to 500, then 250, and ends with factor 4.
  std::uint32_t factor_ = 1;
};

inline Bitmaps bitmaps(GrayView image, float level);
inline std::vector<float> split_levels(GrayView a, GrayView b);
inline Counts count(const Bitmaps& r, const Bitmaps& f, std::int32_t dx, std::int32_t dy);
inline float mismatch_fraction(const Bitmaps& r, const Bitmaps& f, std::int32_t dx, std::int32_t dy);
inline GrayImage warp_gray(GrayView in, Placement p);

class Coarse {
 public:
  Coarse(GrayView reference, GrayView frame);
  float at(std::int32_t dx, std::int32_t dy) const;

 private:
  std::vector<std::pair<Bitmaps, Bitmaps>> pairs_;
  std::uint32_t factor_ = 1;
  std::vector<float> levels_;
  GrayImage frame_;  // full size, kept when the copies are reduced
};

inline GrayImage gray(RgbView frame) {
  GrayImage out(frame.width, frame.height);
  for_rows(frame.height, frame.width, [&](std::size_t y) {
    const std::uint8_t* s = frame.row(static_cast<std::uint32_t>(y));
    std::uint8_t* d = out.row(static_cast<std::uint32_t>(y));
    for (std::uint32_t x = 0; x < frame.width; ++x, s += 3) {
      d[x] = static_cast<std::uint8_t>((54u * s[0] + 183u * s[1] + 19u * s[2]) >> 8);
    }
  });
  return out;
}

// Each output pixel is the rounded-down mean of a 2 x 2 block. An odd last row or column is
// dropped, but a side of one pixel stays one pixel.
inline GrayImage halve(GrayView in) {
  const std::uint32_t w = std::max<std::uint32_t>(in.width / 2, 1);
  const std::uint32_t h = std::max<std::uint32_t>(in.height / 2, 1);
  GrayImage out(w, h);
  if (in.width == 0 || in.height == 0) return out;
  for_rows(h, w * 4, [&](std::size_t y) {
    const std::uint32_t y0 = std::min<std::uint32_t>(2 * static_cast<std::uint32_t>(y), in.height - 1);
    const std::uint32_t y1 = std::min<std::uint32_t>(2 * static_cast<std::uint32_t>(y) + 1, in.height - 1);
    const std::uint8_t* r0 = in.row(y0);
    const std::uint8_t* r1 = in.row(y1);
    std::uint8_t* d = out.row(static_cast<std::uint32_t>(y));
    // Only a one-pixel-wide source needs its columns clamped.
    const std::uint32_t inner = in.width >= 2 ? w : 0;
    for (std::uint32_t x = 0; x < inner; ++x) {
      d[x] = static_cast<std::uint8_t>((r0[2 * x] + r0[2 * x + 1] + r1[2 * x] + r1[2 * x + 1]) >> 2);
    }
    for (std::uint32_t x = inner; x < w; ++x) {
      const std::uint32_t x0 = std::min(2 * x, in.width - 1);
      const std::uint32_t x1 = std::min(2 * x + 1, in.width - 1);
      d[x] = static_cast<std::uint8_t>((r0[x0] + r0[x1] + r1[x0] + r1[x1]) >> 2);
    }
  });
  return out;
}

inline Shrunk::Shrunk(GrayView input, std::uint32_t limit) : borrowed_(input) {
  GrayView cur = input;
  while (std::max(cur.width, cur.height) > limit && std::max(cur.width, cur.height) > 1) {
    // From the second round on, cur points into owned_. The new image is complete before it
    // replaces the old one, and cur must then be taken afresh because its old pixels are gone.
    owned_ = halve(cur);
    cur = owned_->view();
    factor_ *= 2;
  }
}

namespace {

using Histogram = std::array<std::uint64_t, 256>;

Histogram histogram(GrayView image) {
  const std::size_t n = image.pixel_count();
  auto add = [&](std::size_t begin, std::size_t end, Histogram h) {
    // Four sub-histograms break the store-to-load chain on runs of equal values.
    std::array<std::array<std::uint32_t, 256>, 4> sub{};
    std::size_t i = begin;
    while (i < end) {
      // At most 2^30 pixels go into the 32-bit counters before they are emptied into the 64-bit
      // totals, so no counter overflows even on an image of a single value.
      const std::size_t stop = std::min(end, i + (std::size_t{1} << 30));
      for (; i + 4 <= stop; i += 4) {
        ++sub[0][image.pixels[i]];
        ++sub[1][image.pixels[i + 1]];
        ++sub[2][image.pixels[i + 2]];
        ++sub[3][image.pixels[i + 3]];
      }
      for (; i < stop; ++i) ++sub[0][image.pixels[i]];
      for (int v = 0; v < 256; ++v) {
        h[v] += std::uint64_t{sub[0][v]} + sub[1][v] + sub[2][v] + sub[3][v];
        sub[0][v] = sub[1][v] = sub[2][v] = sub[3][v] = 0;
      }
    }
    return h;
  };
  if (n < (std::size_t{1} << 18)) return add(0, n, Histogram{});
  return tbb::parallel_reduce(
      tbb::blocked_range<std::size_t>(0, n, std::size_t{1} << 18), Histogram{},
      [&](const tbb::blocked_range<std::size_t>& r, Histogram h) { return add(r.begin(), r.end(), h); },
      [](Histogram a, const Histogram& b) {
        for (int v = 0; v < 256; ++v) a[v] += b[v];
        return a;
      });
}

// Returns the smallest value v for which at least target pixels are v or darker. Ten pixels at
// level 0.5 give target 5, hence the fifth smallest value.
std::uint8_t threshold_from(const Histogram& hist, std::size_t pixels, float level) {
  std::uint32_t target = internal::trunc_u32(level * static_cast<float>(pixels));
  if (target == 0) target = 1;
  std::uint64_t cum = 0;
  for (int v = 0; v < 256; ++v) {
    cum += hist[v];
    if (cum >= target) return static_cast<std::uint8_t>(v);
  }
  return 255;
}

Bitmaps bitmaps_at_threshold(GrayView image, std::uint8_t t) {
  std::array<std::uint8_t, 256> lut{};
  for (int p = 0; p < 256; ++p) {
    const bool above = p > t;
    // Leaves out nearly black and nearly white values and those where a small change in brightness
    // would flip the above flag. For t = 100, values 96 to 104 are not usable, while 95 and 105
    // are.
    const bool usable = p >= 5 && p <= 250 && std::abs(p - int{t}) >= 5;
    lut[p] = static_cast<std::uint8_t>((above ? Bitmaps::kAbove : 0) | (usable ? Bitmaps::kUsable : 0));
  }
  Bitmaps b;
  b.width = image.width;
  b.height = image.height;
  b.threshold = t;
  b.flags.resize(image.pixel_count());
  for_rows(image.height, image.width, [&](std::size_t y) {
    const std::uint8_t* s = image.row(static_cast<std::uint32_t>(y));
    std::uint8_t* d = b.flags.data() + y * image.width;
    for (std::uint32_t x = 0; x < image.width; ++x) d[x] = lut[s[x]];
  });
  return b;
}

// Counts of one row segment: both usable, and both usable with differing "above" flags.
inline void count_row(const std::uint8_t* r, const std::uint8_t* f, std::size_t n, std::uint64_t& counted,
                      std::uint64_t& mismatched) {
  // Byte lanes are summed in blocks short enough not to overflow a 32-bit lane.
  std::uint32_t c = 0, m = 0;
  for (std::size_t i = 0; i < n; ++i) {
    // The AND keeps bit 1 when both pixels are usable; the shift turns that into 1 and drops the
    // above bit.
    const std::uint8_t both = static_cast<std::uint8_t>((r[i] & f[i]) >> 1);
    c += both;
    // The XOR has bit 0 set when the above flags differ, and the mask counts it for usable pairs
    // alone. Flags 3 and 2 add one mismatch; 3 and 0 add nothing.
    m += both & (r[i] ^ f[i]);
  }
  counted += c;
  mismatched += m;
}

// A reference pyramid and a frame pyramid with as many levels; level 0 borrows the inputs.
struct Pyramid {
  std::vector<GrayImage> owned;  // levels 1..
  GrayView base;

  std::size_t size() const { return owned.size() + 1; }
  GrayView at(std::size_t k) const { return k == 0 ? base : owned[k - 1].view(); }
};

// Halves up to six times, stopping before a side falls under 16 pixels. A 300 x 200 image gets
// four levels, down to 37 x 25, because 18 x 12 is rejected.
Pyramid reference_pyramid(GrayView ref) {
  Pyramid p;
  p.base = ref;
  for (int i = 0; i < 6; ++i) {
    GrayImage h = halve(p.at(p.size() - 1));
    if (h.width < 16 || h.height < 16) break;
    p.owned.push_back(std::move(h));
  }
  return p;
}

// Takes its depth from the reference, not from the 16-pixel rule, because search_bitmaps indexes
// both pyramids with the same k.
Pyramid frame_pyramid(GrayView frame, std::size_t levels) {
  Pyramid p;
  p.base = frame;
  while (p.size() < levels) p.owned.push_back(halve(p.at(p.size() - 1)));
  return p;
}

std::vector<Bitmaps> pyramid_bitmaps(const Pyramid& p, float level) {
  std::vector<Bitmaps> out;
  out.reserve(p.size());
  for (std::size_t k = 0; k < p.size(); ++k) out.push_back(bitmaps(p.at(k), level));
  return out;
}

// Goes from the smallest level to full size, trying nine offsets around the current one at each. A
// step at level k is worth 2^k full-size pixels, so L levels reach 2^L - 1 pixels each way: 7 for
// three levels, 15 for four.
Offset search_bitmaps(const std::vector<Bitmaps>& ref, const std::vector<Bitmaps>& frame) {
  std::int32_t x = 0, y = 0;
  for (std::size_t k = ref.size(); k-- > 0;) {
    x *= 2;
    y *= 2;
    std::uint64_t best = 0;
    bool have = false;
    std::int32_t bx = x, by = y;
    for (std::int32_t j = -1; j <= 1; ++j) {
      for (std::int32_t i = -1; i <= 1; ++i) {
        const std::uint64_t cost = count(ref[k], frame[k], x + i, y + j).mismatched;
        // The strict comparison keeps the first of equal costs, in a scan order that begins at
        // (-1, -1). The fast code has to break ties the same way.
        if (!have || cost < best) {
          best = cost;
          bx = x + i;
          by = y + j;
          have = true;
        }
      }
    }
    x = bx;
    y = by;
  }
  return {x, y};
}

// Finds the rotation for which the frame, once shifted, differs least from the reference. The
// reference's bitmaps are prepared once and shared by the parallel tasks, while the frame is
// rotated and its pyramid rebuilt for every angle.
Sweep sweep_reduced(GrayView ref, GrayView frame, std::int32_t n, float center, float step) {
  const std::vector<float> levels = split_levels(ref, frame);
  const Pyramid ref_pyr = reference_pyramid(ref);
  std::vector<std::vector<Bitmaps>> ref_bm;
  for (float level : levels) ref_bm.push_back(pyramid_bitmaps(ref_pyr, level));

  std::vector<float> angles;
  for (std::int32_t i = -n; i <= n; ++i) {
    const float a = center + static_cast<float>(i) * step;
    // The extra 0.0001 leaves room for rounding at one degree. With center 1, step 0.025 and n 4,
    // the five angles from 0.9 to 1.0 remain out of nine.
    if (std::fabs(a) <= 1.0001f) angles.push_back(a);
  }
  std::vector<float> costs(angles.size());
  tbb::parallel_for(std::size_t{0}, angles.size(), [&](std::size_t ai) {
    const float a = angles[ai];
    GrayImage rotated;
    if (a == 0.0f) {
      rotated = GrayImage(frame.width, frame.height);
      std::copy(frame.pixels.begin(), frame.pixels.end(), rotated.pixels.begin());
    } else {
      rotated = warp_gray(frame, Placement{0, 0, a});
    }
    const Pyramid fp = frame_pyramid(rotated.view(), ref_pyr.size());
    std::vector<std::vector<Bitmaps>> frame_bm;
    for (float level : levels) frame_bm.push_back(pyramid_bitmaps(fp, level));
    float cost = 0.0f;
    for (std::size_t l = 0; l < levels.size(); ++l) {
      // Each level proposes one shift, which is then scored at full size against the bitmaps of
      // every level, so proposals from different thresholds are compared on the same sum.
      const Offset o = search_bitmaps(ref_bm[l], frame_bm[l]);
      float sum = 0.0f;
      for (std::size_t q = 0; q < levels.size(); ++q)
        sum += mismatch_fraction(ref_bm[q][0], frame_bm[q][0], o.dx, o.dy);
      if (l == 0 || sum < cost) cost = sum;
    }
    costs[ai] = cost;
  });

  Sweep s;
  bool have = false;
  // The winner is picked serially, after the tasks are done, so equal costs go to the first angle
  // whatever the timing.
  for (std::size_t ai = 0; ai < angles.size(); ++ai) {
    if (!have || costs[ai] < s.cost) {
      s.cost = costs[ai];
      s.angle = angles[ai];
      have = true;
    }
    if (angles[ai] == 0.0f) s.cost_at_zero = costs[ai];
  }
  return s;
}

// How far a rotation about the centre moves the end of the longer side, for small angles. 800
// pixels at 0.2 degrees give 400 * 0.0035, about 1.4 pixels.
float edge_shift(std::uint32_t longer_side, float angle) {
  return static_cast<float>(longer_side) * 0.5f * std::fabs(angle * internal::kDegToRad);
}

}  // namespace

inline std::uint8_t threshold_value(GrayView image, float level) {
  return threshold_from(histogram(image), image.pixel_count(), level);
}

inline Bitmaps bitmaps(GrayView image, float level) {
  return bitmaps_at_threshold(image, threshold_value(image, level));
}

// Picks the fractions of pixels at which to split both images, avoiding what is clipped in either.
// The list has one or two entries and is never empty, which Coarse::at needs when it divides by
// the number of pairs.
inline std::vector<float> split_levels(GrayView a, GrayView b) {
  auto fractions = [](GrayView img) {
    const Histogram h = histogram(img);
    std::uint64_t dark = 0, bright = 0;
    for (int v = 0; v <= 4; ++v) dark += h[v];
    for (int v = 251; v <= 255; ++v) bright += h[v];
    const float n = static_cast<float>(std::max<std::size_t>(img.pixel_count(), 1));
    return std::pair<float, float>{static_cast<float>(dark) / n, static_cast<float>(bright) / n};
  };
  const auto [dark_a, bright_a] = fractions(a);
  const auto [dark_b, bright_b] = fractions(b);
  // Between lo and hi the threshold is unclipped in both images. hi can lie below lo; the test on
  // d covers that too.
  const float lo = std::max(dark_a, dark_b);
  const float hi = std::min(1.0f - bright_a, 1.0f - bright_b);
  const float d = hi - lo;
  if (d < 0.02f) return {0.5f};
  const float mid = (lo + hi) * 0.5f;
  const float margin = std::min(d * 0.25f, 0.05f);
  // The plain median is used as well if it lies well inside the range and is not almost equal to
  // mid. With lo 0.3 and hi 1, the margin is 0.05 and mid 0.65, so both come back; with lo 0.6 the
  // result is 0.8 alone.
  if (lo + margin <= 0.5f && hi - margin >= 0.5f && std::fabs(mid - 0.5f) > 0.03f) return {0.5f, mid};
  return {mid};
}

inline Counts count(const Bitmaps& r, const Bitmaps& f, std::int32_t dx, std::int32_t dy) {
  // The bounds are half-open, and 64-bit so that negative offsets do not mix with unsigned widths.
  // For widths 100 and 98, dx = 3 compares x from 0 to 94, and dx = -3 from 3 to 99.
  const std::int64_t x_lo = std::max<std::int64_t>(0, -std::int64_t{dx});
  const std::int64_t x_hi = std::min<std::int64_t>(r.width, std::int64_t{f.width} - dx);
  const std::int64_t y_lo = std::max<std::int64_t>(0, -std::int64_t{dy});
  const std::int64_t y_hi = std::min<std::int64_t>(r.height, std::int64_t{f.height} - dy);
  if (x_lo >= x_hi || y_lo >= y_hi) return {};
  const std::size_t n = static_cast<std::size_t>(x_hi - x_lo);
  auto rows = [&](std::int64_t begin, std::int64_t end, Counts acc) {
    for (std::int64_t y = begin; y < end; ++y) {
      const std::uint8_t* rp = r.flags.data() + static_cast<std::size_t>(y) * r.width + x_lo;
      const std::uint8_t* fp = f.flags.data() + static_cast<std::size_t>(y + dy) * f.width + (x_lo + dx);
      count_row(rp, fp, n, acc.counted, acc.mismatched);
    }
    return acc;
  };
  const std::size_t grain = internal::row_grain(n, 1 << 16);
  if (static_cast<std::size_t>(y_hi - y_lo) <= grain) return rows(y_lo, y_hi, Counts{});
  return tbb::parallel_reduce(
      tbb::blocked_range<std::int64_t>(y_lo, y_hi, grain), Counts{},
      [&](const tbb::blocked_range<std::int64_t>& range, Counts acc) { return rows(range.begin(), range.end(), acc); },
      [](Counts a, const Counts& b) {
        a.counted += b.counted;
        a.mismatched += b.mismatched;
        return a;
      });
}

// A zero count is divided by 1, so an offset without a usable pair scores 0, the same as a perfect
// match.
inline float mismatch_fraction(const Bitmaps& r, const Bitmaps& f, std::int32_t dx, std::int32_t dy) {
  const Counts c = count(r, f, dx, dy);
  return static_cast<float>(static_cast<double>(c.mismatched) /
                            static_cast<double>(std::max<std::uint64_t>(c.counted, 1)));
}

inline Offset search(GrayView reference, GrayView frame, float level) {
  const Pyramid rp = reference_pyramid(reference);
  const Pyramid fp = frame_pyramid(frame, rp.size());
  return search_bitmaps(pyramid_bitmaps(rp, level), pyramid_bitmaps(fp, level));
}

// Collects (0, 0) and the shift found at each split level, then keeps the one with the lowest
// mismatch summed over the levels. (0, 0) comes first and the comparison is strict, so it wins
// ties.
inline Offset offset(GrayView reference, GrayView frame) {
  const std::vector<float> levels = split_levels(reference, frame);
  const Pyramid rp = reference_pyramid(reference);
  const Pyramid fp = frame_pyramid(frame, rp.size());
  std::vector<Offset> candidates{Offset{0, 0}};
  // The full-size bitmaps of each level are the base of the search pyramids; keep them for
  // scoring the candidates.
  std::vector<std::pair<Bitmaps, Bitmaps>> full;
  for (float level : levels) {
    std::vector<Bitmaps> rb = pyramid_bitmaps(rp, level);
    std::vector<Bitmaps> fb = pyramid_bitmaps(fp, level);
    const Offset o = search_bitmaps(rb, fb);
    if (std::find(candidates.begin(), candidates.end(), o) == candidates.end()) candidates.push_back(o);
    full.emplace_back(std::move(rb[0]), std::move(fb[0]));
  }
  if (candidates.size() == 1) return candidates[0];
  Offset best = candidates[0];
  float best_cost = 0.0f;
  for (std::size_t i = 0; i < candidates.size(); ++i) {
    float cost = 0.0f;
    for (const auto& [rb, fb] : full) cost += mismatch_fraction(rb, fb, candidates[i].dx, candidates[i].dy);
    if (i == 0 || cost < best_cost) {
      best_cost = cost;
      best = candidates[i];
    }
  }
  return best;
}

inline Coarse::Coarse(GrayView reference, GrayView frame) {
  levels_ = split_levels(reference, frame);
  const Shrunk r(reference, 320);
  const Shrunk f(frame, 320);
  // Taken from the reference alone, yet at() applies it to both images, so the frame has to shrink
  // by the same factor.
  factor_ = r.factor();
  for (float level : levels_) pairs_.emplace_back(bitmaps(r.view(), level), bitmaps(f.view(), level));
  // The copy frees the caller from keeping the frame alive. With factor 1 an offset has no
  // remainder, so at() does not read frame_ and it can stay empty.
  if (factor_ > 1) {
    frame_ = GrayImage(frame.width, frame.height);
    std::copy(frame.pixels.begin(), frame.pixels.end(), frame_.pixels.begin());
  }
}

// The offset split into whole reduced pixels and a full-size remainder; a remainder moves the
// full-size frame before it is reduced.
inline float Coarse::at(std::int32_t dx, std::int32_t dy) const {
  const auto f = static_cast<std::int32_t>(factor_);
  // Floor keeps the remainder between 0 and f - 1, as the unsigned sums below need. With f = 4, dx
  // = -3 becomes sx = -1 and rx = 1; truncating would give 0 and -3.
  const std::int32_t sx = static_cast<std::int32_t>(std::floor(static_cast<double>(dx) / f));
  const std::int32_t sy = static_cast<std::int32_t>(std::floor(static_cast<double>(dy) / f));
  const std::int32_t rx = dx - sx * f, ry = dy - sy * f;
  float sum = 0.0f;
  if (rx == 0 && ry == 0) {
    for (const auto& [r, fr] : pairs_) sum += mismatch_fraction(r, fr, sx, sy);
  } else {
    // Pixel x of moved is frame pixel x + rx, so after reduction a shift by sx stands for sx * f +
    // rx, which is dx. Past the last row or column the edge pixel is repeated.
    GrayImage moved(frame_.width, frame_.height);
    for (std::uint32_t y = 0; y < moved.height; ++y)
      for (std::uint32_t x = 0; x < moved.width; ++x)
        moved.row(y)[x] = frame_.view().row(
            std::min<std::uint32_t>(y + ry, frame_.height - 1))[std::min<std::uint32_t>(x + rx, frame_.width - 1)];
    const Shrunk reduced(moved.view(), 320);
    for (std::size_t i = 0; i < pairs_.size(); ++i)
      sum += mismatch_fraction(pairs_[i].first, bitmaps(reduced.view(), levels_[i]), sx, sy);
  }
  return sum / static_cast<float>(pairs_.size());
}

inline float mismatch(GrayView reference, GrayView frame, std::int32_t dx, std::int32_t dy) {
  return Coarse(reference, frame).at(dx, dy);
}

inline float distinctness(const Coarse& coarse, std::uint32_t ref_w, std::uint32_t ref_h, std::int32_t dx,
                          std::int32_t dy) {
  // The mismatch at the offset is set against the mean of four offsets about 6 percent of the
  // longer side away, 24 pixels for 400. Near 0 the match stands out; near 1 the neighbours fit
  // just as well.
  const std::int32_t step = internal::round_i32(0.06f * static_cast<float>(std::max(ref_w, ref_h)));
  const float e0 = coarse.at(dx, dy);
  const float m =
      (coarse.at(dx + step, dy) + coarse.at(dx - step, dy) + coarse.at(dx, dy + step) + coarse.at(dx, dy - step)) /
      4.0f;
  return e0 / std::max(m, 0.000001f);
}

inline float distinctness(GrayView reference, GrayView frame, std::int32_t dx, std::int32_t dy) {
  return distinctness(Coarse(reference, frame), reference.width, reference.height, dx, dy);
}

inline Sweep sweep(GrayView reference, GrayView frame, std::uint32_t limit, std::int32_t n, float center, float step) {
  const Shrunk r(reference, limit);
  const Shrunk f(frame, limit);
  return sweep_reduced(r.view(), f.view(), n, center, step);
}

// Tries 21 angles 0.1 apart at 800 pixels, then nine angles 0.025 apart around the winner at 1600.
// At both sizes a rotation must move the edge by at least 1.5 pixels and cut the cost of angle 0
// by at least 3 percent; otherwise plain() answers with a shift alone.
inline RolledEstimate estimate_rolled(GrayView reference, GrayView frame) {
  auto plain = [&] {
    const Offset o = offset(reference, frame);
    return RolledEstimate{o.dx, o.dy, 0.0f, std::nullopt};
  };
  // Halving is a fixed sequence, so the 800-pixel copies continue from the 1600-pixel ones.
  const Shrunk r1600(reference, 1600);
  const Shrunk f1600(frame, 1600);
  // Borrows the pixels of r1600 if they already fit, so r1600 has to be declared first and outlive
  // it.
  const Shrunk r800(r1600.view(), 800);
  const Shrunk f800(f1600.view(), 800);

  const Sweep coarse = sweep_reduced(r800.view(), f800.view(), 10, 0.0f, 0.1f);
  const float a1 = coarse.angle;
  if (a1 == 0.0f) return plain();
  if (edge_shift(std::max(r800.view().width, r800.view().height), a1) < 1.5f) return plain();
  // Angle 0 is always among the coarse sweep's candidates.
  if (coarse.cost > 0.97f * coarse.cost_at_zero.value_or(coarse.cost)) return plain();

  const Sweep fine = sweep_reduced(r1600.view(), f1600.view(), 4, a1, 0.025f);
  // The fine angles need not include 0: around 0.3 they run from 0.2 to 0.4. With n = 0 this sweep
  // measures angle 0 alone, at the same size.
  const Sweep zero = sweep_reduced(r1600.view(), f1600.view(), 0, 0.0f, 1.0f);
  const float a2 = fine.angle;
  if (a2 == 0.0f) return plain();
  if (fine.cost > 0.97f * zero.cost) return plain();
  if (edge_shift(std::max(r1600.view().width, r1600.view().height), a2) < 1.5f) return plain();

  RolledEstimate e;
  e.rotated = warp_gray(frame, Placement{0, 0, a2});
  // The shift is searched on the rotated full-size frame, so dx and dy hold for e.rotated and not
  // for the frame as passed in.
  const Offset o = offset(reference, e.rotated->view());
  e.dx = o.dx;
  e.dy = o.dy;
  e.angle = a2;
  return e;
}

// Works backwards: for each output pixel it turns the position about the image centre, shifts it
// and reads the source pixel found there.
inline GrayImage warp_gray(GrayView in, Placement p) {
  const std::uint32_t w = in.width, h = in.height;
  GrayImage out(w, h);
  const float cx = static_cast<float>(w) * 0.5f;
  const float cy = static_cast<float>(h) * 0.5f;
  const float theta = p.angle * internal::kDegToRad;
  const float c = std::cos(theta);
  const float s = std::sin(theta);
  const float dx = static_cast<float>(p.dx);
  const float dy = static_cast<float>(p.dy);
  for_rows(h, w, [&](std::size_t yy) {
    // The 0.5 makes these pixel centres, so the floor below picks the nearest source pixel. For
    // width 4 and 180 degrees, x = 0 gives px = -1.5, then 3.5, hence column 3.
    const float py = static_cast<float>(yy) + 0.5f - cy;
    std::uint8_t* d = out.row(static_cast<std::uint32_t>(yy));
    for (std::uint32_t x = 0; x < w; ++x) {
      const float px = static_cast<float>(x) + 0.5f - cx;
      // Float sums depend on their grouping, and sx adds dx first where sy adds dy last. Keep both
      // as written, or pixels on a boundary may change.
      const float sx = std::floor(dx + (px * c - py * s + cx));
      const float sy = std::floor(cy + (py * c + px * s) + dy);
      // Tested as floats, because converting a negative or too large float to unsigned is
      // undefined.
      if (sx >= 0.0f && sy >= 0.0f && sx < static_cast<float>(w) && sy < static_cast<float>(h)) {
        d[x] = in.row(static_cast<std::uint32_t>(sy))[static_cast<std::uint32_t>(sx)];
      } else {
        // Zero lies under the usable range that starts at 5, so pixels from outside the frame
        // count neither as compared nor as mismatched.
        d[x] = 0;
      }
    }
  });
  return out;
}

// The fit from an estimate already made (the tests compare the estimate itself as well).
inline Fit fit_from(GrayView reference, GrayView frame, const RolledEstimate& e) {
  // The shift in e belongs to the rotated image when there is one. The view points into e, which
  // must stay alive while coarse is built.
  const GrayView compared = e.rotated ? e.rotated->view() : frame;
  const Coarse coarse(reference, compared);
  Fit fit;
  fit.dx = e.dx;
  fit.dy = e.dy;
  fit.angle = e.angle;
  fit.mismatch = coarse.at(e.dx, e.dy);
  fit.distinctness = distinctness(coarse, reference.width, reference.height, e.dx, e.dy);
  return fit;
}

inline Fit fit_of(GrayView reference, GrayView frame) {
  return fit_from(reference, frame, estimate_rolled(reference, frame));
}

}  // namespace brisolt::merge::testing::reference
