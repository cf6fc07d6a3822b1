/*
 * Finds pictures that look alike by comparing small fingerprints instead of pixels. `fingerprint`
 * makes an image grey, shrinks it twice with a triangle filter, and keeps a 64-bit gradient hash,
 * a mean brightness and a contrast figure. `find_duplicates` joins candidates with nearly equal
 * hashes, while `find_stacks` cuts the time-ordered candidates into runs of similar neighbours.
 * `gap_secs` divides the work between them: a pair from one camera within that gap can form a
 * stack, but is never joined directly as a duplicate.
 */
#include "similar/similar.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <map>
#include <numeric>
#include <utility>

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

namespace brisolt::similar {

namespace {

// Images above this many pixels spread their rows over the pool; thumbnails stay on the caller's
// thread, which is already one of the pool's workers in the similar pass.
constexpr std::size_t kParallelPixels = std::size_t{1} << 20;

// `body` may run on several threads at once for different rows, so it must write nothing outside
// its own row.
template <class Body>
void for_rows(std::size_t rows, std::size_t pixels, Body&& body) {
  if (pixels < kParallelPixels) {
    for (std::size_t y = 0; y < rows; ++y) body(y);
    return;
  }
  tbb::parallel_for(tbb::blocked_range<std::size_t>(0, rows, 16), [&](const tbb::blocked_range<std::size_t>& r) {
    for (std::size_t y = r.begin(); y != r.end(); ++y) body(y);
  });
}

// The taps of a triangle filter for one output sample along one axis.
struct Taps {
  std::uint32_t first = 0;
  std::vector<float> weights;
};

// Both sizes must be above zero. With src 4 and dst 2, sample 0 has its centre at 1 and radius 2,
// so it covers pixels 0 to 2 with raw weights 0.75, 0.75 and 0.25, which are then divided by 1.75.
std::vector<Taps> triangle_taps(std::uint32_t src, std::uint32_t dst) {
  std::vector<Taps> out(dst);
  const float s = static_cast<float>(src) / static_cast<float>(dst);
  // When enlarging, the radius stays at 1, so a sample still blends neighbouring pixels instead of
  // falling between them.
  const float r = std::max(s, 1.0f);
  for (std::uint32_t i = 0; i < dst; ++i) {
    const float c = (static_cast<float>(i) + 0.5f) * s;
    auto lo = static_cast<std::int64_t>(std::floor(c - r));
    auto hi = static_cast<std::int64_t>(std::ceil(c + r));
    lo = std::clamp<std::int64_t>(lo, 0, std::int64_t{src} - 1);
    // Keeps at least one tap, even at the edges.
    hi = std::clamp<std::int64_t>(hi, lo + 1, std::int64_t{src});
    Taps& t = out[i];
    t.first = static_cast<std::uint32_t>(lo);
    float sum = 0.0f;
    for (std::int64_t j = lo; j < hi; ++j) {
      const float w = std::max(0.0f, 1.0f - std::fabs(static_cast<float>(j) - (c - 0.5f)) / r);
      t.weights.push_back(w);
      sum += w;
    }
    if (sum > 0.0f) {
      // With weights summing to 1, taps cut off at the border don't darken the edge, and a flat
      // area keeps its value.
      for (float& w : t.weights) w /= sum;
    } else {
      // No tap reaches the centre: take the nearest sample.
      std::fill(t.weights.begin(), t.weights.end(), 0.0f);
      const auto nearest = std::clamp<std::int64_t>(static_cast<std::int64_t>(c), lo, hi - 1);
      t.weights[static_cast<std::size_t>(nearest - lo)] = 1.0f;
    }
  }
  return out;
}

// Triangle-filter resampling of a grey image to w x h: rows first into floats, then columns,
// rounded to 8 bits.
std::vector<std::uint8_t> resample(GrayView g, std::uint32_t w, std::uint32_t h) {
  const std::vector<Taps> tx = triangle_taps(g.width, w);
  const std::vector<Taps> ty = triangle_taps(g.height, h);
  std::vector<float> rows(std::size_t{g.height} * w);
  for_rows(g.height, std::size_t{g.width} * g.height, [&](std::size_t y) {
    const std::uint8_t* src = g.pixels.data() + y * g.width;
    float* dst = rows.data() + y * w;
    for (std::uint32_t i = 0; i < w; ++i) {
      float v = 0.0f;
      const Taps& t = tx[i];
      for (std::size_t k = 0; k < t.weights.size(); ++k) v += t.weights[k] * src[t.first + k];
      dst[i] = v;
    }
  });
  std::vector<std::uint8_t> out(std::size_t{w} * h);
  for (std::uint32_t j = 0; j < h; ++j) {
    const Taps& t = ty[j];
    for (std::uint32_t i = 0; i < w; ++i) {
      float v = 0.0f;
      for (std::size_t k = 0; k < t.weights.size(); ++k) v += t.weights[k] * rows[(t.first + k) * w + i];
      // The clamp keeps a sum that float error has pushed past the range from overflowing the
      // byte.
      out[std::size_t{j} * w + i] = static_cast<std::uint8_t>(std::clamp(std::round(v), 0.0f, 255.0f));
    }
  }
  return out;
}

// Decodes sRGB bytes to linear light. The table is built on first use, and C++ makes that
// initialisation happen once even when several threads arrive together.
const std::array<float, 256>& linear_table() {
  static const std::array<float, 256> table = [] {
    std::array<float, 256> t{};
    for (int i = 0; i < 256; ++i) {
      const float v = static_cast<float>(i) / 255.0f;
      t[i] = v <= 0.04045f ? v / 12.92f : std::pow((v + 0.055f) / 1.055f, 2.4f);
    }
    return t;
  }();
  return table;
}

// Days since 1970-01-01 in the Gregorian calendar, negative before it.
std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
  // January and February count as months of the year before, which puts the leap day at the end of
  // the counted year.
  y -= m <= 2;
  // Division truncates toward zero, so negative years are shifted first: -1 gives era -1, not 0.
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const auto yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

std::int64_t seconds_of(const model::CaptureTime& t) {
  return days_from_civil(t.year, t.month, t.day) * 86400 + std::int64_t{t.hour} * 3600 + std::int64_t{t.minute} * 60 +
         t.second;
}

bool same_camera(const Candidate& a, const Candidate& b) { return a.camera_model == b.camera_model; }

// Keeps the logarithms below finite for a black picture.
float floor_luma(float v) { return std::max(v, 0.0001f); }

// Union-find with path halving.
struct Sets {
  std::vector<std::size_t> parent;
  explicit Sets(std::size_t n) : parent(n) { std::iota(parent.begin(), parent.end(), 0); }
  std::size_t root(std::size_t i) {
    while (parent[i] != i) {
      parent[i] = parent[parent[i]];
      i = parent[i];
    }
    return i;
  }
};

}  // namespace

std::uint32_t hamming(std::uint64_t a, std::uint64_t b) { return static_cast<std::uint32_t>(std::popcount(a ^ b)); }

std::int64_t whole_seconds_between(const model::CaptureTime& a, const model::CaptureTime& b) {
  const model::CaptureTime& early = a < b ? a : b;
  const model::CaptureTime& late = a < b ? b : a;
  std::int64_t secs = seconds_of(late) - seconds_of(early);
  // Drops a second that isn't complete: from 10.9 to 12.1 the whole seconds differ by 2, but just
  // 1 full second has passed.
  if (late.nanos < early.nanos) --secs;
  return std::max<std::int64_t>(secs, 0);
}

Fingerprint fingerprint(const imaging::Rgb8& image) {
  std::vector<std::uint8_t> grey(std::size_t{image.width} * image.height);
  for_rows(image.height, grey.size(), [&](std::size_t y) {
    const std::uint8_t* s = image.row(static_cast<std::uint32_t>(y));
    std::uint8_t* d = grey.data() + y * image.width;
    for (std::uint32_t x = 0; x < image.width; ++x, s += 3) {
      // The weights add up to 10000 and the 5000 rounds to nearest, so white stays exactly 255.
      d[x] = static_cast<std::uint8_t>((2126u * s[0] + 7152u * s[1] + 722u * s[2] + 5000u) / 10000u);
    }
  });
  return fingerprint(GrayView{image.width, image.height, grey});
}

Fingerprint fingerprint(GrayView g) {
  Fingerprint fp;
  if (g.width == 0 || g.height == 0) return fp;
  // Nine columns give eight left-to-right comparisons in each of the eight rows: 64 bits, the top
  // left one highest. Equal neighbours give 0, so flat pictures all get hash 0 whatever their
  // brightness.
  const std::vector<std::uint8_t> small = resample(g, 9, 8);
  for (std::uint32_t y = 0; y < 8; ++y) {
    for (std::uint32_t x = 0; x < 8; ++x) {
      fp.dhash = (fp.dhash << 1) | (small[y * 9 + x] < small[y * 9 + x + 1] ? 1u : 0u);
    }
  }
  const std::vector<std::uint8_t> tile = resample(g, 32, 32);
  // Sums in double and the mean from the exact byte sum, so a flat picture has detail 0 exactly.
  const auto& linear = linear_table();
  double lin = 0.0;
  std::uint32_t bytes = 0;
  for (std::uint8_t v : tile) {
    lin += linear[v];
    bytes += v;
  }
  // The mean is taken in linear light, so a difference of 1 in its log2 is one exposure stop.
  fp.luma = static_cast<float>(lin / 1024.0);
  const auto m = static_cast<float>(static_cast<double>(bytes) / (255.0 * 1024.0));
  double sq = 0.0;
  for (std::uint8_t v : tile) {
    const double d = static_cast<double>(static_cast<float>(v) / 255.0f - m);
    sq += d * d;
  }
  // The standard deviation of the grey values on a 0 to 1 scale: 0 for a flat tile, 0.5 for one
  // half black and half white.
  fp.detail = static_cast<float>(std::sqrt(sq / 1024.0));
  return fp;
}

std::vector<std::vector<model::AssetId>> find_duplicates(std::span<const Candidate> c, std::uint32_t hamming_limit,
                                                         const Params& params) {
  // Two hashes differing in at most four bits must agree fully in one of the five bands, so they
  // meet in a bucket. With a limit of five, each band could hold one difference and the pair would
  // be missed.
  const std::uint32_t d = std::min<std::uint32_t>(hamming_limit, 4);
  const std::size_t n = c.size();
  // Bucket key: band number and band value. An ordered map keeps the work independent of any
  // hash table's order (the result would not depend on it anyway: joining is transitive).
  std::map<std::pair<int, std::uint64_t>, std::vector<std::size_t>> buckets;
  static constexpr int kShift[5] = {0, 13, 26, 39, 52};
  static constexpr int kBits[5] = {13, 13, 13, 13, 12};
  for (std::size_t i = 0; i < n; ++i) {
    // A skipped candidate remains a set of one and drops out when the groups are formed.
    if (!(c[i].detail >= 0.05f)) continue;  // flat pictures, and NaN
    for (int b = 0; b < 5; ++b) {
      const std::uint64_t value = (c[i].dhash >> kShift[b]) & ((std::uint64_t{1} << kBits[b]) - 1);
      buckets[{b, value}].push_back(i);
    }
  }
  Sets sets(n);
  for (const auto& [key, entries] : buckets) {
    for (std::size_t x = 0; x < entries.size(); ++x) {
      for (std::size_t y = x + 1; y < entries.size(); ++y) {
        const Candidate& a = c[entries[x]];
        const Candidate& b = c[entries[y]];
        // A pair can share several buckets and be tested more than once; joining it again changes
        // nothing.
        if (a.landscape != b.landscape) continue;
        if (same_camera(a, b) && whole_seconds_between(a.capture_time, b.capture_time) <= params.gap_secs) continue;
        const float ratio = std::fabs(std::log2(floor_luma(a.luma) / floor_luma(b.luma)));
        // A brightness ratio below about 1.27 passes: 0.20 against 0.25 gives 0.32, while 0.20
        // against 0.26 gives 0.38 and fails.
        if (ratio < 0.35f && hamming(a.dhash, b.dhash) <= d) {
          sets.parent[sets.root(entries[x])] = sets.root(entries[y]);
        }
      }
    }
  }
  std::map<std::size_t, std::vector<std::size_t>> by_root;
  std::vector<std::size_t> root_order;
  for (std::size_t i = 0; i < n; ++i) {
    const std::size_t r = sets.root(i);
    auto [it, fresh] = by_root.try_emplace(r);
    if (fresh) root_order.push_back(r);
    it->second.push_back(i);
  }
  std::vector<std::vector<model::AssetId>> groups;
  for (std::size_t r : root_order) {
    const std::vector<std::size_t>& set = by_root[r];
    if (set.size() < 2) continue;
    // Joining chains pairs, so the ends of a set can be far apart. The member with the smallest
    // summed distance, the first on a tie, becomes the centre, and members beyond the limit from
    // it are dropped. With d = 4 and four hashes each 4 new bits further on, the sums are 24, 16,
    // 16 and 24: the second is the centre and the fourth goes.
    std::size_t medoid = set[0];
    std::uint64_t best = UINT64_MAX;
    for (std::size_t m : set) {
      std::uint64_t sum = 0;
      for (std::size_t o : set) sum += hamming(c[m].dhash, c[o].dhash);
      if (sum < best) {
        best = sum;
        medoid = m;
      }
    }
    std::vector<model::AssetId> kept;
    for (std::size_t m : set) {
      if (hamming(c[m].dhash, c[medoid].dhash) <= d) kept.push_back(c[m].id);
    }
    if (kept.size() >= 2) groups.push_back(std::move(kept));
  }
  // Orders the groups by the id of their first member; each has at least two, so `front` is valid.
  std::stable_sort(groups.begin(), groups.end(),
                   [](const auto& a, const auto& b) { return a.front().bytes() < b.front().bytes(); });
  return groups;
}

std::vector<Group> find_stacks(std::span<const Candidate> c, const Params& params) {
  std::vector<std::size_t> order(c.size());
  std::iota(order.begin(), order.end(), 0);
  // Runs are built from neighbours in time, so sorting must come first. The id settles equal
  // times, which keeps the result independent of the input order.
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    if (c[a].capture_time != c[b].capture_time) return c[a].capture_time < c[b].capture_time;
    return c[a].id.bytes() < c[b].id.bytes();
  });

  std::vector<Group> groups;
  std::vector<std::size_t> run;
  // Turns the current run into a group if it has two members or more, and empties it either way.
  auto close = [&] {
    if (run.size() >= 2) {
      float hi = c[run[0]].luma, lo = c[run[0]].luma;
      for (std::size_t i : run) {
        hi = std::max(hi, c[i].luma);
        lo = std::min(lo, c[i].luma);
      }
      hi = floor_luma(hi);
      lo = floor_luma(lo);
      // The spread is in stops: lumas from 0.1 to 0.4 give 2.
      const float spread = std::fabs(std::log2(hi / lo));
      Group g;
      std::size_t cover = run[0];
      if (spread >= params.bracket_spread) {
        g.kind = model::StackKind::bracket;
        // The geometric mean lies halfway in stops: 0.2 for 0.1 and 0.4. The member nearest to it
        // becomes the cover, the earlier one on a tie.
        const float mid = std::max(std::sqrt(hi * lo), 0.0001f);
        float best = std::fabs(std::log2(floor_luma(c[run[0]].luma) / mid));
        for (std::size_t i : run) {
          const float off = std::fabs(std::log2(floor_luma(c[i].luma) / mid));
          if (off < best) {
            best = off;
            cover = i;
          }
        }
      } else {
        g.kind = model::StackKind::burst;
        for (std::size_t i : run) {
          const Candidate& m = c[i];
          const Candidate& b = c[cover];
          // The highest rating wins, then the earliest time. At equal rating and time the later
          // one in the run takes over, because of the `<=`.
          if (m.rating > b.rating || (m.rating == b.rating && m.capture_time <= b.capture_time)) cover = i;
        }
      }
      g.cover = c[cover].id;
      for (std::size_t i : run) g.members.push_back(c[i].id);
      groups.push_back(std::move(g));
    }
    run.clear();
  };
  for (std::size_t i : order) {
    if (!run.empty()) {
      const Candidate& last = c[run.back()];
      const Candidate& next = c[i];
      // A candidate is compared with the last member alone, so a long run may drift far from its
      // first picture. Brightness isn't tested, which lets the differing exposures of a bracket
      // stay in one run.
      const bool joins = whole_seconds_between(last.capture_time, next.capture_time) <= params.gap_secs &&
                         same_camera(last, next) && last.landscape == next.landscape &&
                         hamming(last.dhash, next.dhash) <= params.max_distance;
      if (!joins) close();
    }
    run.push_back(i);
  }
  // The last run has no successor to close it.
  close();
  return groups;
}

}  // namespace brisolt::similar
