/*
 * Finds the shift, and where asked a roll of up to about one degree, that lines a gray frame up
 * with a gray reference. Each image is cut at brightness quantiles into bitmaps, and a match is
 * judged by how many pixels fall on opposite sides of their own image's threshold, so a change of
 * exposure matters little. The shift search walks pyramids of halved images from smallest to full
 * size; the roll estimate repeats it for turned copies of the frame, first on small images, then
 * on larger ones. Offset (dx, dy) pairs reference pixel (x, y) with frame pixel (x + dx, y + dy).
 */
#include "merge/align.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstdlib>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <tbb/parallel_for.h>
#include <tbb/parallel_reduce.h>

#include "merge/internal/parallel.h"

namespace brisolt::merge::align {

namespace {

// Images below this many pixels are handled on the calling thread: spreading their rows costs
// more than it saves, and the line-up check of many small pairs already fills the pool.
constexpr std::size_t kSerialPixels = std::size_t{1} << 17;

// The body may run for several rows at once and in no fixed order, so it must write nothing
// outside its own row. A 320 x 320 image (102400 pixels) stays on the calling thread; a 400 x 400
// one (160000) does not.
template <class Body>
void for_rows(std::size_t rows, std::size_t width, Body&& body) {
  if (rows * width < kSerialPixels) {
    for (std::size_t y = 0; y < rows; ++y) body(y);
    return;
  }
  internal::for_rows(rows, width, body);
}

}  // namespace

GrayImage gray(RgbView frame) {
  GrayImage out(frame.width, frame.height);
  for_rows(frame.height, frame.width, [&](std::size_t y) {
    const std::uint8_t* s = frame.row(static_cast<std::uint32_t>(y));
    std::uint8_t* d = out.row(static_cast<std::uint32_t>(y));
    for (std::uint32_t x = 0; x < frame.width; ++x, s += 3) {
      // The weights add up to 256, so the shift by 8 divides by their sum: white stays 255 and the
      // result cannot overflow a byte.
      d[x] = static_cast<std::uint8_t>((54u * s[0] + 183u * s[1] + 19u * s[2]) >> 8);
    }
  });
  return out;
}

// Each output pixel is the truncated mean of a 2 x 2 block. An odd last row or column is dropped
// (5 wide becomes 2), but a side never shrinks below 1, so repeated halving has a floor and
// callers must stop by themselves. An empty input still gives a 1 x 1 image.
GrayImage halve(GrayView in) {
  const std::uint32_t w = std::max<std::uint32_t>(in.width / 2, 1);
  const std::uint32_t h = std::max<std::uint32_t>(in.height / 2, 1);
  GrayImage out(w, h);
  if (in.width == 0 || in.height == 0) return out;
  // The width passed is w * 4 because each output row reads two source rows of about 2 * w pixels,
  // so the serial limit is weighed against source pixels.
  for_rows(h, w * 4, [&](std::size_t y) {
    const std::uint32_t y0 = std::min<std::uint32_t>(2 * static_cast<std::uint32_t>(y), in.height - 1);
    const std::uint32_t y1 = std::min<std::uint32_t>(2 * static_cast<std::uint32_t>(y) + 1, in.height - 1);
    const std::uint8_t* r0 = in.row(y0);
    const std::uint8_t* r1 = in.row(y1);
    std::uint8_t* d = out.row(static_cast<std::uint32_t>(y));
    // Only a one-pixel-wide source needs its columns clamped.
    const std::uint32_t inner = in.width >= 2 ? w : 0;
    std::uint32_t x = 0;
#if defined(__SSE2__)
    // Even bytes are masked out and odd bytes shifted down, so each 16-bit lane holds one
    // horizontal pair. Four bytes sum to at most 1020, which fits the lane, and after the shift by
    // 2 the value is at most 255, so the later pack does not saturate and matches the scalar loop.
    const __m128i low = _mm_set1_epi16(0x00ff);
    auto half16 = [&](std::uint32_t at) {  // 8 outputs from 16 bytes of each row
      const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(r0 + 2 * at));
      const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(r1 + 2 * at));
      const __m128i sum = _mm_add_epi16(_mm_add_epi16(_mm_and_si128(a, low), _mm_srli_epi16(a, 8)),
                                        _mm_add_epi16(_mm_and_si128(b, low), _mm_srli_epi16(b, 8)));
      return _mm_srli_epi16(sum, 2);
    };
    // Sixteen outputs read 32 bytes of each source row, up to 2 * x + 31, which stays inside the
    // row because 2 * inner is at most the source width.
    for (; x + 16 <= inner; x += 16) {
      _mm_storeu_si128(reinterpret_cast<__m128i*>(d + x), _mm_packus_epi16(half16(x), half16(x + 8)));
    }
#endif
    for (; x < inner; ++x) {
      d[x] = static_cast<std::uint8_t>((r0[2 * x] + r0[2 * x + 1] + r1[2 * x] + r1[2 * x + 1]) >> 2);
    }
    for (x = inner; x < w; ++x) {
      const std::uint32_t x0 = std::min(2 * x, in.width - 1);
      const std::uint32_t x1 = std::min(2 * x + 1, in.width - 1);
      d[x] = static_cast<std::uint8_t>((r0[x0] + r0[x1] + r1[x0] + r1[x1]) >> 2);
    }
  });
  return out;
}

Shrunk::Shrunk(GrayView input, std::uint32_t limit) : borrowed_(input) {
  GrayView cur = input;
  // Halves until the longer side fits: 1000 pixels with limit 320 go to 500, then 250, giving
  // factor 4. The test against 1 ends the loop for a limit of 0, since halving cannot go lower. An
  // input that already fits is used through its view, so its pixels must outlive this object.
  while (std::max(cur.width, cur.height) > limit && std::max(cur.width, cur.height) > 1) {
    // `cur` may point into the image being replaced; this works because halve() has finished
    // reading it before the assignment releases it.
    owned_ = halve(cur);
    cur = owned_->view();
    factor_ *= 2;
  }
}

namespace {

using Histogram = std::array<std::uint64_t, 256>;

Histogram histogram(GrayView image) {
  const std::size_t n = image.pixel_count();
  // Takes the running histogram in and returns it grown, because the parallel reduction may hand
  // one accumulator to several ranges in turn.
  auto add = [&](std::size_t begin, std::size_t end, Histogram h) {
    // Four sub-histograms break the store-to-load chain on runs of equal values.
    std::array<std::array<std::uint32_t, 256>, 4> sub{};
    std::size_t i = begin;
    while (i < end) {
      // The 32-bit sub-counters are emptied into the 64-bit totals after at most 2^30 pixels, so
      // they cannot wrap even if the whole image has one value.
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

// Returns the smallest value whose cumulative count reaches the wanted share: with 100 pixels and
// level 0.5, the value of the 50th darkest. An empty image never reaches the target and gives 255.
std::uint8_t threshold_from(const Histogram& hist, std::size_t pixels, float level) {
  std::uint32_t target = internal::trunc_u32(level * static_cast<float>(pixels));
  // A target of 0 would be met at value 0 even when no pixel has that value; 1 selects the darkest
  // value present instead.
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
    // Leaves out nearly black and nearly white pixels and those within 4 of the threshold, where a
    // little noise could flip the side. With t = 100, values 96 to 104 are unusable, 95 is usable
    // and below, 105 usable and above. pack_row() must apply the same rule.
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
  std::uint32_t c = 0, m = 0;
  for (std::size_t i = 0; i < n; ++i) {
    // The shift moves the usable flag down to the place of the "above" flag, so `both` is 0 or 1
    // and also masks the XOR to the one bit that says whether the sides differ.
    const std::uint8_t both = static_cast<std::uint8_t>((r[i] & f[i]) >> 1);
    c += both;
    m += both & (r[i] ^ f[i]);
  }
  counted += c;
  mismatched += m;
}

// --- packed flags ---

// Flags of 16 pixels at a time into the words of one row (the words start zeroed).
void pack_row(const std::uint8_t* s, std::uint32_t w, std::uint8_t t, std::uint64_t* above, std::uint64_t* usable) {
  std::uint32_t x = 0;
#if defined(__SSE2__)
  const __m128i bias = _mm_set1_epi8(static_cast<char>(0x80));
  const __m128i t_biased = _mm_set1_epi8(static_cast<char>(t ^ 0x80));
  const __m128i tv = _mm_set1_epi8(static_cast<char>(t));
  const __m128i lo = _mm_set1_epi8(5);
  const __m128i hi = _mm_set1_epi8(static_cast<char>(250));
  const __m128i four = _mm_set1_epi8(4);
  for (; x + 16 <= w; x += 16) {
    const __m128i p = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + x));
    // SSE2 compares bytes as signed only; flipping the top bit of both operands makes the result
    // follow unsigned order.
    const __m128i a = _mm_cmpgt_epi8(_mm_xor_si128(p, bias), t_biased);
    // There is no unsigned >= either, so p >= 5 is tested as max(p, 5) == p and p <= 250 as min(p,
    // 250) == p.
    const __m128i in_range =
        _mm_and_si128(_mm_cmpeq_epi8(_mm_max_epu8(p, lo), p), _mm_cmpeq_epi8(_mm_min_epu8(p, hi), p));
    // Of the two saturating differences at least one is 0, so their OR is |p - t|. The next line
    // marks distances of 4 or less, which are then removed from the usable range.
    const __m128i dist = _mm_or_si128(_mm_subs_epu8(p, tv), _mm_subs_epu8(tv, p));
    const __m128i near = _mm_cmpeq_epi8(_mm_min_epu8(dist, four), dist);
    const __m128i u = _mm_andnot_si128(near, in_range);
    // x is a multiple of 16, so the shift is 0, 16, 32 or 48 and the 16 mask bits never straddle
    // two words.
    const unsigned shift = x & 63;
    above[x >> 6] |= std::uint64_t{static_cast<std::uint32_t>(_mm_movemask_epi8(a)) & 0xffffu} << shift;
    usable[x >> 6] |= std::uint64_t{static_cast<std::uint32_t>(_mm_movemask_epi8(u)) & 0xffffu} << shift;
  }
#endif
  for (; x < w; ++x) {
    const int p = s[x];
    const std::uint64_t bit = std::uint64_t{1} << (x & 63);
    if (p > t) above[x >> 6] |= bit;
    if (p >= 5 && p <= 250 && std::abs(p - int{t}) >= 5) usable[x >> 6] |= bit;
  }
}

PackedBitmaps packed_at_threshold(GrayView image, std::uint8_t t) {
  PackedBitmaps b;
  b.width = image.width;
  b.height = image.height;
  // Two words beyond the pixels give every row a zero word at each end, and packing starts at word
  // 1. A width of 100 needs 2 data words and a stride of 4. count() reads into this padding when
  // the frame is shifted, so the words must exist and stay zero.
  b.stride = (std::size_t{image.width} + 63) / 64 + 2;
  b.above.assign(b.stride * image.height, 0);
  b.usable.assign(b.stride * image.height, 0);
  for_rows(image.height, image.width, [&](std::size_t y) {
    pack_row(image.row(static_cast<std::uint32_t>(y)), image.width, t, b.above.data() + y * b.stride + 1,
             b.usable.data() + y * b.stride + 1);
  });
  return b;
}

// Rows [y_lo, y_hi) of the reference against the frame rows dy further down. Reference words
// k0..k1 cover the compared columns; the frame's bits for reference word k start at frame word
// q0 + (k - k0), bit `s`. Bits outside either image are zero, so no column mask is needed.
struct Span {
  std::int64_t dy;
  std::size_t k0, k1;
  std::int64_t q0;
  unsigned s;
};

// Forced inline so that the body is compiled again inside the popcnt variant and picks up that
// function's instruction set; as a normal call it would keep the baseline popcount.
[[gnu::always_inline]] inline Counts count_rows_body(const PackedBitmaps& r, const PackedBitmaps& f, const Span& sp,
                                                     std::int64_t y_lo, std::int64_t y_hi) {
  std::uint64_t counted = 0, mismatched = 0;
  for (std::int64_t y = y_lo; y < y_hi; ++y) {
    const std::uint64_t* ra = r.above_row(static_cast<std::size_t>(y));
    const std::uint64_t* ru = r.usable_row(static_cast<std::size_t>(y));
    const std::uint64_t* fa = f.above_row(static_cast<std::size_t>(y + sp.dy)) + sp.q0;
    const std::uint64_t* fu = f.usable_row(static_cast<std::size_t>(y + sp.dy)) + sp.q0;
    // Aligned words need their own loop: with s == 0 the other branch would shift by 64, which is
    // undefined, and would read one more frame word.
    if (sp.s == 0) {
      for (std::size_t k = sp.k0, j = 0; k <= sp.k1; ++k, ++j) {
        const std::uint64_t both = ru[k] & fu[j];
        counted += static_cast<std::uint64_t>(__builtin_popcountll(both));
        mismatched += static_cast<std::uint64_t>(__builtin_popcountll(both & (ra[k] ^ fa[j])));
      }
    } else {
      const unsigned s = sp.s, back = 64 - sp.s;
      for (std::size_t k = sp.k0, j = 0; k <= sp.k1; ++k, ++j) {
        // Joins the upper bits of one frame word to the lower bits of the next, so that bit i of
        // the result faces bit i of the reference word. For s = 6 the low 58 bits come from word j
        // and the top 6 from word j + 1.
        const std::uint64_t fu_k = (fu[j] >> s) | (fu[j + 1] << back);
        const std::uint64_t fa_k = (fa[j] >> s) | (fa[j + 1] << back);
        const std::uint64_t both = ru[k] & fu_k;
        counted += static_cast<std::uint64_t>(__builtin_popcountll(both));
        mismatched += static_cast<std::uint64_t>(__builtin_popcountll(both & (ra[k] ^ fa_k)));
      }
    }
  }
  return {counted, mismatched};
}

#if defined(__x86_64__)
[[gnu::target("popcnt")]] Counts count_rows_popcnt(const PackedBitmaps& r, const PackedBitmaps& f, const Span& sp,
                                                   std::int64_t y_lo, std::int64_t y_hi) {
  return count_rows_body(r, f, sp, y_lo, y_hi);
}
const bool kHavePopcnt = [] {
  __builtin_cpu_init();  // static initialisers may run before libgcc's own
  return __builtin_cpu_supports("popcnt") != 0;
}();
#endif

Counts count_rows(const PackedBitmaps& r, const PackedBitmaps& f, const Span& sp, std::int64_t y_lo,
                  std::int64_t y_hi) {
#if defined(__x86_64__)
  if (kHavePopcnt) return count_rows_popcnt(r, f, sp, y_lo, y_hi);
#endif
  return count_rows_body(r, f, sp, y_lo, y_hi);
}

// Rounds towards minus infinity, where plain division rounds towards zero: -10 gives -1 and -64
// gives -1. That keeps the bit shift derived from it in count() within 0 to 63.
std::int64_t floor_div64(std::int64_t v) { return v >= 0 ? v / 64 : -((-v + 63) / 64); }

// --- pyramids and the search ---

// A reference pyramid and a frame pyramid with as many levels; level 0 borrows the inputs.
struct Pyramid {
  std::vector<GrayImage> owned;  // levels 1..
  GrayView base;

  std::size_t size() const { return owned.size() + 1; }
  // The returned view points into `base` or an owned image, so the borrowed input must outlive the
  // pyramid.
  GrayView at(std::size_t k) const { return k == 0 ? base : owned[k - 1].view(); }
};

Pyramid reference_pyramid(GrayView ref) {
  Pyramid p;
  p.base = ref;
  // At most six halvings, so seven levels with the base, and none is kept with a side under 16.
  // Since the search moves by at most one pixel per level, L levels reach 2^L - 1 full-size pixels
  // each way: 127 for seven.
  for (int i = 0; i < 6; ++i) {
    GrayImage h = halve(p.at(p.size() - 1));
    if (h.width < 16 || h.height < 16) break;
    p.owned.push_back(std::move(h));
  }
  return p;
}

// Follows the reference's level count rather than its own size, because search_bitmaps() indexes
// both pyramids together. A small frame may get down to sides of 1.
Pyramid frame_pyramid(GrayView frame, std::size_t levels) {
  Pyramid p;
  p.base = frame;
  while (p.size() < levels) p.owned.push_back(halve(p.at(p.size() - 1)));
  return p;
}

// The bitmaps of every pyramid image at every quantile level: [level][pyramid level]. One
// histogram per pyramid image serves all levels.
std::vector<std::vector<PackedBitmaps>> pyramid_bitmaps(const Pyramid& p, const std::vector<float>& levels) {
  std::vector<std::vector<PackedBitmaps>> out(levels.size());
  for (auto& v : out) v.reserve(p.size());
  for (std::size_t k = 0; k < p.size(); ++k) {
    const GrayView img = p.at(k);
    const Histogram h = histogram(img);
    for (std::size_t l = 0; l < levels.size(); ++l) {
      out[l].push_back(packed_at_threshold(img, threshold_from(h, img.pixel_count(), levels[l])));
    }
  }
  return out;
}

// Starts at the smallest level, doubles the offset found so far on each step down and tries the
// nine positions within one pixel of it. An offset of (3, -1) at one level becomes (6, -2), so the
// next tries x from 5 to 7 and y from -3 to -1. Raw mismatch counts are compared, not fractions,
// and a tie keeps the position tried first.
Offset search_bitmaps(const std::vector<PackedBitmaps>& ref, const std::vector<PackedBitmaps>& frame) {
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

// What the sweep learns about the frame turned by one angle: its cost, the search's offset at
// each level and the full-size bitmaps at each level.
struct AngleEval {
  float angle = 0.0f;
  float cost = 0.0f;
  std::vector<Offset> found;
  std::vector<PackedBitmaps> base;
};

// The reference side of a sweep, and the angles already evaluated against it.
struct SweepState {
  GrayView ref;
  GrayView frame;
  std::vector<float> levels;
  std::size_t pyramid_levels = 0;
  std::vector<std::vector<PackedBitmaps>> ref_bm;  // [level][pyramid level]
  std::vector<AngleEval> done;

  SweepState(GrayView r, GrayView f) : ref(r), frame(f), levels(split_levels(r, f)) {
    const Pyramid p = reference_pyramid(r);
    pyramid_levels = p.size();
    ref_bm = pyramid_bitmaps(p, levels);
  }

  // Matches the exact bit pattern, so an angle reached through a different sum that rounds
  // differently counts as new. The pointer leads into `done` and is invalidated when run_sweep()
  // adds to it.
  const AngleEval* find(float a) const {
    for (const AngleEval& e : done) {
      if (std::bit_cast<std::uint32_t>(e.angle) == std::bit_cast<std::uint32_t>(a)) return &e;
    }
    return nullptr;
  }
};

// Searches once per quantile level, then scores each offset found by its mismatch summed over all
// levels, and keeps the lowest sum as the cost. Being a sum, it compares only with costs from the
// same state, which share the number of levels.
AngleEval evaluate_angle(const SweepState& st, float a) {
  std::optional<GrayImage> rotated;
  if (a != 0.0f) rotated = warp_gray(st.frame, Placement{0, 0, a});
  const Pyramid fp = frame_pyramid(rotated ? rotated->view() : st.frame, st.pyramid_levels);
  std::vector<std::vector<PackedBitmaps>> frame_bm = pyramid_bitmaps(fp, st.levels);
  AngleEval e;
  e.angle = a;
  for (std::size_t l = 0; l < st.levels.size(); ++l) {
    const Offset o = search_bitmaps(st.ref_bm[l], frame_bm[l]);
    e.found.push_back(o);
    float sum = 0.0f;
    for (std::size_t q = 0; q < st.levels.size(); ++q)
      sum += mismatch_fraction(st.ref_bm[q][0], frame_bm[q][0], o.dx, o.dy);
    if (l == 0 || sum < e.cost) e.cost = sum;
  }
  // Moved out only now, because the loop above scores each offset against the full-size bitmaps of
  // all levels.
  for (auto& per_level : frame_bm) e.base.push_back(std::move(per_level[0]));
  return e;
}

// Tries center - n * step to center + n * step, leaving out angles beyond one degree. Ten steps of
// 0.1 around 0 give 21 angles; four steps of 0.025 around 1.0 keep just the five from 0.9 to 1.0.
Sweep run_sweep(SweepState& st, std::int32_t n, float center, float step) {
  std::vector<float> angles;
  for (std::int32_t i = -n; i <= n; ++i) {
    const float a = center + static_cast<float>(i) * step;
    // The small excess over 1 keeps the end angle when its float product rounds slightly upwards.
    if (std::fabs(a) <= 1.0001f) angles.push_back(a);
  }
  std::vector<float> costs(angles.size());
  std::vector<std::optional<AngleEval>> fresh(angles.size());
  // Tasks read `done` but do not change it; new results wait in their own slots of `fresh` and are
  // added after the loop. Adding them inside would race with find() and move the entries it points
  // to.
  tbb::parallel_for(std::size_t{0}, angles.size(), [&](std::size_t ai) {
    if (const AngleEval* e = st.find(angles[ai])) {
      costs[ai] = e->cost;
    } else {
      fresh[ai] = evaluate_angle(st, angles[ai]);
      costs[ai] = fresh[ai]->cost;
    }
  });
  for (auto& e : fresh) {
    if (e && !st.find(e->angle)) st.done.push_back(std::move(*e));
  }

  Sweep s;
  bool have = false;
  for (std::size_t ai = 0; ai < angles.size(); ++ai) {
    // The strict comparison goes through the angles in rising order, so of equal costs the lowest
    // angle wins whatever order the tasks ran in.
    if (!have || costs[ai] < s.cost) {
      s.cost = costs[ai];
      s.angle = angles[ai];
      have = true;
    }
    if (angles[ai] == 0.0f) s.cost_at_zero = costs[ai];
  }
  return s;
}

float edge_shift(std::uint32_t longer_side, float angle) {
  // How far, in pixels, the middle of the shorter edges moves under the turn, which is given in
  // degrees. At 800 pixels 0.2 degrees moves it by about 1.4 and 0.3 by about 2.1, so with a limit
  // of 1.5 the first is treated as no roll.
  return static_cast<float>(longer_side) * 0.5f * std::fabs(angle * internal::kDegToRad);
}

// The offset from the searched offsets at each level and the full-size bitmaps of each level.
Offset pick_offset(const std::vector<Offset>& found, const Coarse::Pairs& full) {
  // Zero is always a candidate and comes first, so it wins ties. On featureless images, where
  // every position costs 0 and the search drifts to a corner of its range, the result is thus no
  // shift.
  std::vector<Offset> candidates{Offset{0, 0}};
  for (const Offset& o : found) {
    if (std::find(candidates.begin(), candidates.end(), o) == candidates.end()) candidates.push_back(o);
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

// `offset`, also handing back the full-size bitmaps it compared.
Offset offset_with(GrayView reference, GrayView frame, Coarse::Pairs& full) {
  const std::vector<float> levels = split_levels(reference, frame);
  const Pyramid rp = reference_pyramid(reference);
  const Pyramid fp = frame_pyramid(frame, rp.size());
  std::vector<std::vector<PackedBitmaps>> rb = pyramid_bitmaps(rp, levels);
  std::vector<std::vector<PackedBitmaps>> fb = pyramid_bitmaps(fp, levels);
  std::vector<Offset> found;
  full.clear();
  for (std::size_t l = 0; l < levels.size(); ++l) {
    found.push_back(search_bitmaps(rb[l], fb[l]));
    // The full-size bitmaps can be moved here because the search of this level, their last user in
    // the pyramid, is done.
    full.emplace_back(std::move(rb[l][0]), std::move(fb[l][0]));
  }
  return pick_offset(found, full);
}

// The full-size bitmaps of a sweep's angle, paired with the reference's.
Coarse::Pairs full_pairs(const SweepState& st, const AngleEval& e) {
  Coarse::Pairs full;
  // Copies both sides, since the state and its evaluated angles stay in use.
  for (std::size_t l = 0; l < st.levels.size(); ++l) full.emplace_back(st.ref_bm[l][0], e.base[l]);
  return full;
}

}  // namespace

std::uint8_t threshold_value(GrayView image, float level) {
  return threshold_from(histogram(image), image.pixel_count(), level);
}

Bitmaps bitmaps(GrayView image, float level) { return bitmaps_at_threshold(image, threshold_value(image, level)); }

PackedBitmaps packed_bitmaps(GrayView image, float level) {
  return packed_at_threshold(image, threshold_value(image, level));
}

// Chooses one or two quantiles that fall among the usable values of both images. If 40% of one
// image is below 5 and nothing is above 250, lo = 0.4, hi = 1 and the result is {0.5, 0.7}. With
// 60% dark, the median would land in the black part, so just {0.8} is returned. The result is
// never empty, which Coarse::at() needs for its division.
std::vector<float> split_levels(GrayView a, GrayView b) {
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
  const float lo = std::max(dark_a, dark_b);
  const float hi = std::min(1.0f - bright_a, 1.0f - bright_b);
  const float d = hi - lo;
  // Hardly any share of usable values is common to both images, so a midpoint would mean little
  // and the median is used.
  if (d < 0.02f) return {0.5f};
  const float mid = (lo + hi) * 0.5f;
  const float margin = std::min(d * 0.25f, 0.05f);
  if (lo + margin <= 0.5f && hi - margin >= 0.5f && std::fabs(mid - 0.5f) > 0.03f) return {0.5f, mid};
  return {mid};
}

Counts count(const Bitmaps& r, const Bitmaps& f, std::int32_t dx, std::int32_t dy) {
  // The overlap is worked out in 64 bits so that negating or subtracting an extreme offset cannot
  // overflow. With both images 100 wide, dx = 30 leaves reference columns 0 to 69; no overlap
  // returns zero counts.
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

Counts count(const PackedBitmaps& r, const PackedBitmaps& f, std::int32_t dx, std::int32_t dy) {
  const std::int64_t x_lo = std::max<std::int64_t>(0, -std::int64_t{dx});
  const std::int64_t x_hi = std::min<std::int64_t>(r.width, std::int64_t{f.width} - dx);
  const std::int64_t y_lo = std::max<std::int64_t>(0, -std::int64_t{dy});
  const std::int64_t y_hi = std::min<std::int64_t>(r.height, std::int64_t{f.height} - dy);
  if (x_lo >= x_hi || y_lo >= y_hi) return {};
  // The frame bits read for the reference words k0..k1 lie within one word of the frame's row,
  // inside its padding.
  const std::size_t k0 = static_cast<std::size_t>(x_lo / 64);
  const std::size_t k1 = static_cast<std::size_t>((x_hi - 1) / 64);
  // Frame column that faces bit 0 of reference word k0. It may be negative: dx = -10 with k0 = 0
  // gives first = -10, q0 = -1 and bit 54, in the zero word before the row. dx = 70 gives q0 = 1
  // and bit 6.
  const std::int64_t first = static_cast<std::int64_t>(k0) * 64 + dx;
  const std::int64_t q0 = floor_div64(first);
  const Span sp{dy, k0, k1, q0, static_cast<unsigned>(first - q0 * 64)};
  const std::size_t words = k1 - k0 + 1;
  // Aims at about 16384 words per task: rows of 25 words are split into runs of 655, and shorter
  // overlaps are counted on the calling thread.
  const std::size_t grain = std::max<std::size_t>(1, (std::size_t{1} << 14) / words);
  if (static_cast<std::size_t>(y_hi - y_lo) <= grain) return count_rows(r, f, sp, y_lo, y_hi);
  return tbb::parallel_reduce(
      tbb::blocked_range<std::int64_t>(y_lo, y_hi, grain), Counts{},
      [&](const tbb::blocked_range<std::int64_t>& range, Counts acc) {
        const Counts c = count_rows(r, f, sp, range.begin(), range.end());
        acc.counted += c.counted;
        acc.mismatched += c.mismatched;
        return acc;
      },
      [](Counts a, const Counts& b) {
        a.counted += b.counted;
        a.mismatched += b.mismatched;
        return a;
      });
}

namespace {
float fraction(const Counts& c) {
  // The floor of 1 avoids 0 / 0: when no pixel pair is usable the fraction is 0, the same value as
  // a perfect match.
  return static_cast<float>(static_cast<double>(c.mismatched) /
                            static_cast<double>(std::max<std::uint64_t>(c.counted, 1)));
}
}  // namespace

float mismatch_fraction(const Bitmaps& r, const Bitmaps& f, std::int32_t dx, std::int32_t dy) {
  return fraction(count(r, f, dx, dy));
}

float mismatch_fraction(const PackedBitmaps& r, const PackedBitmaps& f, std::int32_t dx, std::int32_t dy) {
  return fraction(count(r, f, dx, dy));
}

Offset search(GrayView reference, GrayView frame, float level) {
  const Pyramid rp = reference_pyramid(reference);
  const Pyramid fp = frame_pyramid(frame, rp.size());
  return search_bitmaps(pyramid_bitmaps(rp, {level})[0], pyramid_bitmaps(fp, {level})[0]);
}

Offset offset(GrayView reference, GrayView frame) {
  Coarse::Pairs full;
  return offset_with(reference, frame, full);
}

// Moves the content left by rx and up by ry, filling the uncovered border from the last column and
// row. With width 5 and rx = 2, columns 2, 3, 4 are copied and column 4 is repeated twice; an rx
// of the width or more leaves only the repeated column.
GrayImage advance(GrayView image, std::uint32_t rx, std::uint32_t ry) {
  GrayImage out(image.width, image.height);
  if (image.width == 0 || image.height == 0) return out;
  internal::for_rows(image.height, image.width, [&](std::size_t row) {
    const auto y = static_cast<std::uint32_t>(row);
    const std::uint8_t* in = image.row(std::min(y + ry, image.height - 1));
    std::uint8_t* o = out.row(y);
    const std::uint32_t copied = rx < image.width ? image.width - rx : 0;
    std::copy(in + (image.width - copied), in + image.width, o);
    std::fill(o + copied, o + image.width, in[image.width - 1]);
  });
  return out;
}

Coarse::Coarse(GrayView reference, GrayView frame) {
  // The levels come from the full-size images, while the thresholds they select are taken from the
  // reduced ones.
  levels_ = split_levels(reference, frame);
  const Shrunk r(reference, 320);
  const Shrunk f(frame, 320);
  factor_ = r.factor();
  for (float level : levels_) pairs_.emplace_back(packed_bitmaps(r.view(), level), packed_bitmaps(f.view(), level));
  // Only a reduced pair can be asked for offsets between its whole pixels, and at() then needs the
  // full-size frame. It is copied, so the caller's pixels are not needed later.
  if (factor_ > 1) {
    frame_ = GrayImage(frame.width, frame.height);
    std::copy(frame.pixels.begin(), frame.pixels.end(), frame_->pixels.begin());
  }
}

float Coarse::at(std::int32_t dx, std::int32_t dy) const {
  const auto f = static_cast<std::int32_t>(factor_);
  // dx = qx * factor + rx with 0 <= rx < factor.
  const std::int32_t qx = dx >= 0 ? dx / f : -((-dx + f - 1) / f), qy = dy >= 0 ? dy / f : -((-dy + f - 1) / f);
  const auto rx = static_cast<std::uint32_t>(dx - qx * f), ry = static_cast<std::uint32_t>(dy - qy * f);
  float sum = 0.0f;
  if (!frame_ || (rx == 0 && ry == 0)) {
    for (const auto& [r, fr] : pairs_) sum += mismatch_fraction(r, fr, qx, qy);
  } else {
    // The remainder is applied at full size before shrinking, so the small image reflects a shift
    // finer than its own pixels. This path warrants care in loops: each call moves, shrinks and
    // thresholds the whole frame again.
    const GrayImage moved = advance(frame_->view(), rx, ry);
    const Shrunk reduced(moved.view(), 320);
    for (std::size_t i = 0; i < pairs_.size(); ++i)
      sum += mismatch_fraction(pairs_[i].first, packed_bitmaps(reduced.view(), levels_[i]), qx, qy);
  }
  return sum / static_cast<float>(pairs_.size());
}

float mismatch(GrayView reference, GrayView frame, std::int32_t dx, std::int32_t dy) {
  return Coarse(reference, frame).at(dx, dy);
}

// Compares the mismatch at the offset with the mean of four positions 6% of the longer side away,
// 60 pixels for a side of 1000. Errors of 0.02 against a mean of 0.4 give 0.05, a clear match;
// near 1 the offset fits no better than its surroundings.
float distinctness(const Coarse& coarse, std::uint32_t ref_w, std::uint32_t ref_h, std::int32_t dx, std::int32_t dy) {
  const std::int32_t step = internal::round_i32(0.06f * static_cast<float>(std::max(ref_w, ref_h)));
  const float e0 = coarse.at(dx, dy);
  const float m =
      (coarse.at(dx + step, dy) + coarse.at(dx - step, dy) + coarse.at(dx, dy + step) + coarse.at(dx, dy - step)) /
      4.0f;
  return e0 / std::max(m, 0.000001f);
}

float distinctness(GrayView reference, GrayView frame, std::int32_t dx, std::int32_t dy) {
  return distinctness(Coarse(reference, frame), reference.width, reference.height, dx, dy);
}

Sweep sweep(GrayView reference, GrayView frame, std::uint32_t limit, std::int32_t n, float center, float step) {
  const Shrunk r(reference, limit);
  const Shrunk f(frame, limit);
  SweepState st(r.view(), f.view());
  return run_sweep(st, n, center, step);
}

RolledEstimate estimate_rolled(GrayView reference, GrayView frame) {
  std::optional<Coarse> unused;
  // A limit of 0 means no Coarse is handed back for an image that has pixels.
  return estimate_rolled(reference, frame, 0, unused);
}

RolledEstimate estimate_rolled(GrayView reference, GrayView frame, std::uint32_t coarse_limit,
                               std::optional<Coarse>& coarse) {
  // Cleared first, so the caller sees an empty value unless finish() fills it.
  coarse.reset();
  // Halving is a fixed sequence, so the 800-pixel copies continue from the 1600-pixel ones.
  const Shrunk r1600(reference, 1600);
  const Shrunk f1600(frame, 1600);
  const Shrunk r800(r1600.view(), 800);
  const Shrunk f800(f1600.view(), 800);
  // Sweeps over the same pair of images share their reference bitmaps and every angle already
  // evaluated: the work is deterministic, so a repeated angle has the same cost.
  SweepState st800(r800.view(), f800.view());
  // True when the second shrink changed nothing, which does not imply full size: a 1601-pixel side
  // is halved once to 800, making both copies equal but still reduced. Reusing a search as the
  // final offset therefore also needs fine_is_full, as offsets from reduced images are in larger
  // pixels.
  const bool fine_is_coarse = !r800.reduced() && !f800.reduced();
  const bool fine_is_full = !r1600.reduced() && !f1600.reduced();
  std::optional<SweepState> own1600;
  // Built on first use, so a frame rejected after the coarse sweep does not pay for it. finish()
  // checks that a state exists before calling this, to avoid building one just for a lookup.
  auto st1600 = [&]() -> SweepState& {
    if (fine_is_coarse) return st800;
    if (!own1600) own1600.emplace(r1600.view(), f1600.view());
    return *own1600;
  };
  // The final offset of a frame the 1600-pixel sweep has already seen at `angle` reuses its search
  // when the sweep's levels are the ones the offset would choose (a turned frame's black corners
  // can move them).
  auto finish = [&](float angle, GrayView compared) {
    Coarse::Pairs full;
    Offset o;
    const AngleEval* seen = fine_is_full && (fine_is_coarse || own1600) ? st1600().find(angle) : nullptr;
    if (seen && angle != 0.0f && split_levels(reference, compared) != st1600().levels) seen = nullptr;
    if (seen) {
      full = full_pairs(st1600(), *seen);
      o = pick_offset(seen->found, full);
    } else {
      o = offset_with(reference, compared, full);
    }
    if (std::max(reference.width, reference.height) <= coarse_limit &&
        std::max(compared.width, compared.height) <= coarse_limit) {
      // Factor 1 fits because these bitmaps are full-size, so offsets have no remainder. They
      // describe `compared`, which is the turned frame when a roll was found.
      coarse.emplace(std::move(full), 1);
    }
    return o;
  };
  auto plain = [&] {
    const Offset o = finish(0.0f, frame);
    return RolledEstimate{o.dx, o.dy, 0.0f, std::nullopt};
  };

  const Sweep coarse_sweep = run_sweep(st800, 10, 0.0f, 0.1f);
  const float a1 = coarse_sweep.angle;
  if (a1 == 0.0f) return plain();
  if (edge_shift(std::max(r800.view().width, r800.view().height), a1) < 1.5f) return plain();
  // Angle 0 is always among the coarse sweep's candidates.
  if (coarse_sweep.cost > 0.97f * coarse_sweep.cost_at_zero.value_or(coarse_sweep.cost)) return plain();

  // Four steps of 0.025 cover the 0.1 gap to the neighbouring coarse angles on both sides: 0.3 is
  // refined between 0.2 and 0.4.
  const Sweep fine = run_sweep(st1600(), 4, a1, 0.025f);
  // Evaluates just angle 0, which the fine range may not contain, to get a baseline from the same
  // images and levels as the fine costs.
  const Sweep zero = run_sweep(st1600(), 0, 0.0f, 1.0f);
  const float a2 = fine.angle;
  if (a2 == 0.0f) return plain();
  if (fine.cost > 0.97f * zero.cost) return plain();
  if (edge_shift(std::max(r1600.view().width, r1600.view().height), a2) < 1.5f) return plain();

  RolledEstimate e;
  // The angle holds at any scale, so it is applied to the full-size frame. The offset is measured
  // after the turn and must be applied to the turned image, not to the original frame.
  e.rotated = warp_gray(frame, Placement{0, 0, a2});
  const Offset o = finish(a2, e.rotated->view());
  e.dx = o.dx;
  e.dy = o.dy;
  e.angle = a2;
  return e;
}

// Walks the output and looks up, for each pixel centre, the nearest source pixel after turning
// about the image centre and adding the shift. Output (x, y) thus reads from (x + dx, y + dy) at
// angle 0, as in count(). Places outside the source become 0, which the bitmaps treat as unusable.
GrayImage warp_gray(GrayView in, Placement p) {
  const std::uint32_t w = in.width, h = in.height;
  GrayImage out(w, h);
  const float cx = static_cast<float>(w) * 0.5f;
  const float cy = static_cast<float>(h) * 0.5f;
  const float theta = p.angle * internal::kDegToRad;
  const float c = std::cos(theta);
  const float s = std::sin(theta);
  const float dx = static_cast<float>(p.dx);
  const float dy = static_cast<float>(p.dy);
  const float fw = static_cast<float>(w), fh = static_cast<float>(h);
  // floor(v) >= 0 exactly when v >= 0, and floor(v) < n exactly when v < n for a whole n, so the
  // bounds are tested before the floor, and a truncation then equals the floor.
  for_rows(h, w, [&](std::size_t yy) {
    const float py = static_cast<float>(yy) + 0.5f - cy;
    const float py_s = py * s, py_c = py * c;
    std::uint8_t* d = out.row(static_cast<std::uint32_t>(yy));
    std::uint32_t x = 0;
#if defined(__SSE2__)
    // Source index ix + iy * w from 16-bit halves, which holds while both sides stay below 2^15.
    if (w < 32768 && h < 32768) {
      const __m128 v_half = _mm_set1_ps(0.5f), v_cx = _mm_set1_ps(cx), v_cy = _mm_set1_ps(cy);
      const __m128 v_c = _mm_set1_ps(c), v_s = _mm_set1_ps(s), v_dx = _mm_set1_ps(dx), v_dy = _mm_set1_ps(dy);
      const __m128 v_pys = _mm_set1_ps(py_s), v_pyc = _mm_set1_ps(py_c);
      const __m128 v_zero = _mm_setzero_ps(), v_w = _mm_set1_ps(fw), v_h = _mm_set1_ps(fh);
      const __m128i v_stride = _mm_set1_epi32(static_cast<std::int32_t>(1u | (w << 16)));
      __m128i xi = _mm_setr_epi32(0, 1, 2, 3);
      const __m128i four = _mm_set1_epi32(4);
      const std::uint8_t* src = in.pixels.data();
      alignas(16) std::int32_t idx[4], keep[4];
      for (; x + 4 <= w; x += 4, xi = _mm_add_epi32(xi, four)) {
        const __m128 px = _mm_sub_ps(_mm_add_ps(_mm_cvtepi32_ps(xi), v_half), v_cx);
        // The additions follow the order of the scalar loop below; regrouping them could round
        // differently and pick other pixels in the last columns of a row.
        const __m128 sx = _mm_add_ps(v_dx, _mm_add_ps(_mm_sub_ps(_mm_mul_ps(px, v_c), v_pys), v_cx));
        const __m128 sy = _mm_add_ps(_mm_add_ps(v_cy, _mm_add_ps(v_pyc, _mm_mul_ps(px, v_s))), v_dy);
        const __m128i inside =
            _mm_castps_si128(_mm_and_ps(_mm_and_ps(_mm_cmpge_ps(sx, v_zero), _mm_cmplt_ps(sx, v_w)),
                                        _mm_and_ps(_mm_cmpge_ps(sy, v_zero), _mm_cmplt_ps(sy, v_h))));
        // Lanes outside the image get index 0, so the lookup stays within the pixels, and `keep`
        // then turns the fetched value into black.
        const __m128i ix = _mm_and_si128(_mm_cvttps_epi32(sx), inside);
        const __m128i iy = _mm_and_si128(_mm_cvttps_epi32(sy), inside);
        _mm_store_si128(reinterpret_cast<__m128i*>(idx),
                        _mm_madd_epi16(_mm_or_si128(ix, _mm_slli_epi32(iy, 16)), v_stride));
        _mm_store_si128(reinterpret_cast<__m128i*>(keep), inside);
        for (int l = 0; l < 4; ++l) d[x + l] = static_cast<std::uint8_t>(src[idx[l]] & keep[l]);
      }
    }
#endif
    for (; x < w; ++x) {
      const float px = static_cast<float>(x) + 0.5f - cx;
      const float sx = dx + (px * c - py_s + cx);
      const float sy = cy + (py_c + px * s) + dy;
      // Tested before the casts, because converting a negative or too large float to unsigned is
      // undefined.
      if (sx >= 0.0f && sy >= 0.0f && sx < fw && sy < fh) {
        d[x] = in.row(static_cast<std::uint32_t>(sy))[static_cast<std::uint32_t>(sx)];
      } else {
        d[x] = 0;
      }
    }
  });
  return out;
}

}  // namespace brisolt::merge::align
