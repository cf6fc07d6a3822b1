/*
 * Estimates how far a picture is from level and how sure that is. A reduced grey copy yields edge
 * points with directions, the points vote for lines in an angle and distance grid, and each
 * winning peak is refined into a segment by least squares. The strongest near-horizontal segment
 * that passes the horizon tests gives the answer, checked against the upright lines; without one,
 * the upright lines decide alone. Upright lines reuse the same search on points with x and y
 * swapped.
 */
#include "develop/level.h"

#include <algorithm>
#include <cmath>

#include "develop/internal/numeric.h"
#include "develop/internal/resample.h"

namespace brisolt::develop::level {
namespace {

using internal::clampf;
using internal::kRadToDeg;

constexpr float kLongestSide = 1000.0f;
constexpr int kAngleBins = 241;  // -12 .. +12 degrees in 0.1 steps
constexpr int kSkipAngle = 30;   // +-3 degrees around a taken peak
// Counted in distance bins, which are one pixel wide.
constexpr int kSkipRho = 12;

// Brings a direction into (-90, 90], since a line has no front or back: 100 becomes -80, and -90
// becomes 90.
float reduce_angle(float a) {
  a = std::fmod(a, 180.0f);
  if (a <= -90.0f) a += 180.0f;
  if (a > 90.0f) a -= 180.0f;
  return a;
}

// Never 0: a positive zero counts as 1 and a negative zero as -1.
float signum(float v) { return std::signbit(v) ? -1.0f : 1.0f; }

struct AngleBins {
  float angle[kAngleBins];
  float sin[kAngleBins];
  float cos[kAngleBins];
  AngleBins() {
    for (int i = 0; i < kAngleBins; ++i) {
      angle[i] = -12.0f + 0.1f * static_cast<float>(i);
      const float r = angle[i] * internal::kDegToRad;
      sin[i] = std::sin(r);
      cos[i] = std::cos(r);
    }
  }
};

const AngleBins& bins() {
  static const AngleBins b;
  return b;
}

// The line through the points that support the peak (a, r). Points already supporting an earlier
// line are claimed: a peak whose support is mostly claimed is that same edge seen again from a
// neighbouring angle (the vote pattern of a two-pixel-wide edge reaches past the skipped window),
// and yields no line.
std::optional<Segment> fit(const std::vector<EdgePoint>& points, int a, std::int64_t r, float diag, std::uint32_t width,
                           std::vector<std::uint8_t>& seen, std::vector<std::uint8_t>& claimed) {
  const AngleBins& b = bins();
  const float theta = b.angle[a], cs = b.cos[a], sn = b.sin[a];
  // Undoes the offset of diag that lines adds to keep its bin numbers from going negative.
  const float rho = static_cast<float>(r) - diag;
  double sx = 0, sy = 0;
  std::size_t n = 0, already = 0;
  float min_x = 0, max_x = 0;
  std::fill(seen.begin(), seen.end(), 0);
  std::size_t distinct = 0;
  auto supports = [&](const EdgePoint& p) {
    // For a line at angle theta, y * cos - x * sin is the same at every point, so the difference
    // from rho is the distance to the line in pixels. The point's own edge direction must agree
    // too, which leaves out texture that merely lies on the line.
    return std::fabs(p.angle - theta) <= 2.0f && std::fabs((p.y * cs - p.x * sn) - rho) <= 1.5f;
  };
  for (std::size_t i = 0; i < points.size(); ++i) {
    const EdgePoint& p = points[i];
    if (!supports(p)) continue;
    already += claimed[i];
    if (n == 0) min_x = max_x = p.x;
    min_x = std::min(min_x, p.x);
    max_x = std::max(max_x, p.x);
    sx += p.x;
    sy += p.y;
    ++n;
    // Each column counts once towards the strength, so a thick edge scores no higher than a thin
    // one of the same length.
    const std::int64_t col = internal::saturate<std::int64_t>(internal::round_half_away(p.x));
    if (col >= 0 && static_cast<std::size_t>(col) < seen.size() && !seen[col]) {
      seen[col] = 1;
      ++distinct;
    }
  }
  // With 40 supporting points, 21 claimed ones reject the peak and 20 do not.
  if (n < 10 || already * 2 > n) return std::nullopt;
  // Claiming waits until the peak is accepted, so a rejected one leaves its points free for later
  // peaks.
  for (std::size_t i = 0; i < points.size(); ++i) {
    if (supports(points[i])) claimed[i] = 1;
  }
  const double mx = sx / static_cast<double>(n), my = sy / static_cast<double>(n);
  double sxy = 0, sxx = 0;
  for (const EdgePoint& p : points) {
    if (!supports(p)) continue;
    sxy += (p.x - mx) * (p.y - my);
    sxx += (p.x - mx) * (p.x - mx);
  }
  // When all points share one x the spread is zero, and the segment is taken as flat instead of
  // dividing by zero.
  const double slope = sxx != 0.0 ? sxy / sxx : 0.0;
  Segment s;
  s.x0 = min_x;
  s.x1 = max_x;
  s.y0 = static_cast<float>(my + slope * (min_x - mx));
  s.y1 = static_cast<float>(my + slope * (max_x - mx));
  s.angle = static_cast<float>(std::atan(slope)) * kRadToDeg;
  // The share of the width covered by supporting columns: 600 of 1000 gives 0.6, and gaps in the
  // edge lower it.
  s.strength = static_cast<float>(distinct) / static_cast<float>(width);
  return s;
}

// Median by the index count / 2 of the ascending values.
float median_of(std::vector<float> v) {
  // The list must not be empty, which the callers check. An even count takes the upper middle:
  // four values give the third smallest.
  const std::size_t i = v.size() / 2;
  std::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(i), v.end());
  return v[i];
}

}  // namespace

const char* kind_text(LevelKind kind) {
  switch (kind) {
    case LevelKind::Horizon: return "horizon";
    case LevelKind::Verticals: return "verticals";
  }
  return "horizon";
}

Edges edges(const Image& image) {
  Edges e;
  const std::uint32_t larger = std::max(image.width, image.height);
  // Reduces but never enlarges: 4000 by 3000 gives 0.25 and a 1000 by 750 working image. The
  // minimum of 3 per side below leaves at least one pixel with neighbours on all sides for the
  // gradient.
  const float k = larger == 0 ? 1.0f : std::min(kLongestSide / static_cast<float>(larger), 1.0f);
  e.width = std::max(internal::saturate<std::uint32_t>(static_cast<float>(image.width) * k), 3u);
  e.height = std::max(internal::saturate<std::uint32_t>(static_cast<float>(image.height) * k), 3u);
  const std::size_t n = std::size_t{e.width} * e.height;
  e.grey.assign(n, 0.0f);
  if (image.empty()) return e;
  const internal::Grey small = internal::resize_triangle(internal::to_grey(image), e.width, e.height);
  for (std::size_t i = 0; i < n; ++i) e.grey[i] = static_cast<float>(small.pixels[i]) / 255.0f;

  const std::uint32_t w = e.width, h = e.height;
  std::vector<float> gxs, gys, mags;
  const std::size_t interior = std::size_t{w - 2} * (h - 2);
  if (interior == 0) return e;
  gxs.resize(interior);
  gys.resize(interior);
  mags.resize(interior);
  std::size_t i = 0;
  for (std::uint32_t y = 1; y + 1 < h; ++y) {
    const float* up = e.grey.data() + std::size_t{y - 1} * w;
    const float* mid = up + w;
    const float* down = mid + w;
    for (std::uint32_t x = 1; x + 1 < w; ++x, ++i) {
      // Sobel gradients: right minus left here, lower minus upper for gy, with y growing
      // downwards.
      const float gx = (up[x + 1] + 2.0f * mid[x + 1] + down[x + 1]) - (up[x - 1] + 2.0f * mid[x - 1] + down[x - 1]);
      const float gy = (down[x - 1] + 2.0f * down[x] + down[x + 1]) - (up[x - 1] + 2.0f * up[x] + up[x + 1]);
      gxs[i] = gx;
      gys[i] = gy;
      mags[i] = std::sqrt(gx * gx + gy * gy);
    }
  }
  std::vector<float> order = mags;
  // Keeps roughly the strongest 8 percent of the gradients. The fixed minimum of 0.12 stops a
  // nearly flat picture from turning its faint noise into edge points.
  const std::size_t at = interior * 92 / 100;
  std::nth_element(order.begin(), order.begin() + static_cast<std::ptrdiff_t>(at), order.end());
  const float threshold = std::max(order[at], 0.12f);
  i = 0;
  for (std::uint32_t y = 1; y + 1 < h; ++y) {
    for (std::uint32_t x = 1; x + 1 < w; ++x, ++i) {
      if (mags[i] < threshold) continue;
      // The edge runs at right angles to the gradient, along (gy, -gx). Swapping the dark and
      // bright sides turns that by 180 degrees, which the reduction removes.
      const float angle = reduce_angle(std::atan2(-gxs[i], gys[i]) * kRadToDeg);
      e.points.push_back({static_cast<float>(x), static_cast<float>(y), angle});
    }
  }
  return e;
}

// A Hough transform limited to lines within 12 degrees of horizontal. Returns at most at_most
// segments, strongest first; strength is relative to the given width.
std::vector<Segment> lines(const std::vector<EdgePoint>& points, std::uint32_t width, std::uint32_t height,
                           std::size_t at_most) {
  std::vector<Segment> out;
  if (at_most == 0 || width == 0 || height == 0) return out;
  const AngleBins& b = bins();
  const float fw = static_cast<float>(width), fh = static_cast<float>(height);
  const float diag = std::sqrt(fw * fw + fh * fh);
  // Distances run from -diag to diag and are stored shifted by diag: 300 by 400 has a diagonal of
  // 500, so bins 0 to 1000 are needed and K is 1002.
  const std::size_t K = internal::saturate<std::size_t>(2.0f * diag) + 2;
  std::vector<std::uint32_t> acc(K * kAngleBins, 0);
  for (const EdgePoint& p : points) {
    // A point votes only within 2 degrees of its own direction, so beyond 12 + 2 degrees it
    // reaches no bin. Written as a negation, the test drops NaN as well.
    if (!(std::fabs(p.angle) <= 14.0f)) continue;
    // A point at 0 degrees votes in bins 100 to 140, that is -2 to +2 degrees; one at 13 degrees
    // starts at bin 230 and is cut off at the last bin, 240.
    const auto lo =
        std::max<std::int64_t>(internal::saturate<std::int64_t>(std::floor((p.angle - 2.0f + 12.0f) / 0.1f)), 0);
    const auto hi = std::min<std::int64_t>(internal::saturate<std::int64_t>(std::ceil((p.angle + 2.0f + 12.0f) / 0.1f)),
                                           kAngleBins - 1);
    for (std::int64_t a = lo; a <= hi; ++a) {
      const float v = p.y * b.cos[a] - p.x * b.sin[a] + diag;
      // Never negative (|y cos - x sin| <= diag); the guards only keep a bad point out.
      if (!(v >= 0.0f) || !(v < static_cast<float>(K))) continue;
      const auto r = static_cast<std::size_t>(internal::round_nonneg(v));
      if (r < K) ++acc[static_cast<std::size_t>(a) * K + r];
    }
  }

  std::vector<std::uint8_t> skip(acc.size(), 0);
  std::vector<std::uint8_t> seen(width + 2, 0);
  std::vector<std::uint8_t> claimed(points.size(), 0);
  // A peak needs votes worth 15 percent of the width, 150 at a width of 1000.
  const float floor_count = 0.15f * fw;
  while (out.size() < at_most) {
    std::size_t best = acc.size();
    std::uint32_t best_count = 0;
    for (std::size_t c = 0; c < acc.size(); ++c) {
      // On equal counts the later cell wins, meaning the larger angle and then the larger
      // distance.
      if (!skip[c] && (best == acc.size() || acc[c] >= best_count)) {
        best = c;
        best_count = acc[c];
      }
    }
    if (best == acc.size() || static_cast<float>(best_count) < floor_count) break;
    const int a = static_cast<int>(best / K);
    const auto r = static_cast<std::int64_t>(best % K);
    // The window is blocked before the fit and includes the peak itself, so the loop moves on even
    // when fit returns nothing.
    for (int da = std::max(0, a - kSkipAngle); da <= std::min(kAngleBins - 1, a + kSkipAngle); ++da) {
      const std::int64_t r0 = std::max<std::int64_t>(0, r - kSkipRho);
      const std::int64_t r1 = std::min<std::int64_t>(static_cast<std::int64_t>(K) - 1, r + kSkipRho);
      std::fill(skip.begin() + static_cast<std::ptrdiff_t>(da * K + r0),
                skip.begin() + static_cast<std::ptrdiff_t>(da * K + r1 + 1), 1);
    }
    if (auto s = fit(points, a, r, diag, width, seen, claimed)) out.push_back(*s);
  }
  // Peaks were found in order of votes, which can differ from column coverage; callers rely on the
  // strongest coming first.
  std::stable_sort(out.begin(), out.end(), [](const Segment& x, const Segment& y) { return x.strength > y.strength; });
  return out;
}

// Tells a real border between two areas from a thin line. At up to 121 places along the segment it
// compares mean brightness below and above, and returns the share of places that agree on the
// brighter side, then the median size of the difference.
std::pair<float, float> boundary(const Edges& edges, const Segment& s) {
  const std::int64_t w = edges.width, h = edges.height;
  if (w == 0 || h == 0) return {0.0f, 0.0f};
  std::vector<float> ds;
  ds.reserve(121);
  for (int k = 0; k <= 120; ++k) {
    const float t = static_cast<float>(k) / 120.0f;
    const std::int64_t x = std::clamp<std::int64_t>(
        internal::saturate<std::int64_t>(internal::round_half_away(s.x0 + (s.x1 - s.x0) * t)), 0, w - 1);
    const float ys = s.y0 + (s.y1 - s.y0) * t;
    float below = 0.0f, above = 0.0f;
    int nb = 0, na = 0;
    // Starting 3 pixels out keeps the blurred edge itself out of both means.
    for (int j = 3; j <= 9; ++j) {
      const std::int64_t rb = internal::saturate<std::int64_t>(internal::round_half_away(ys + static_cast<float>(j)));
      const std::int64_t ra = internal::saturate<std::int64_t>(internal::round_half_away(ys - static_cast<float>(j)));
      if (rb >= 0 && rb < h) {
        below += edges.grey[static_cast<std::size_t>(rb * w + x)];
        ++nb;
      }
      if (ra >= 0 && ra < h) {
        above += edges.grey[static_cast<std::size_t>(ra * w + x)];
        ++na;
      }
    }
    // Near the top or bottom border one side may have no pixels; such a place is left out of the
    // share altogether.
    if (nb == 0 || na == 0) continue;
    ds.push_back(below / static_cast<float>(nb) - above / static_cast<float>(na));
  }
  if (ds.empty()) return {0.0f, 0.0f};
  const float median = median_of(ds);
  std::vector<float> mags(ds.size());
  std::size_t agree = 0;
  for (std::size_t i = 0; i < ds.size(); ++i) {
    mags[i] = std::fabs(ds[i]);
    // Differences of 0.10, 0.08, 0.02 and -0.05 have the median 0.08; two of the four share its
    // sign and exceed 0.03, so the result is 0.5 and 0.08.
    if (signum(ds[i]) == signum(median) && mags[i] > 0.03f) ++agree;
  }
  return {static_cast<float>(agree) / static_cast<float>(ds.size()), median_of(std::move(mags))};
}

std::optional<Level> verticals(const Edges& edges) {
  std::vector<EdgePoint> turned;
  turned.reserve(edges.points.size());
  // Swapping x and y turns upright lines into near-horizontal ones that lines can find. A scene
  // turned by d has uprights at 90 + d, which become -d here, the same sign find_level gets by
  // negating the horizon's angle.
  for (const EdgePoint& p : edges.points) turned.push_back({p.y, p.x, reduce_angle(90.0f - p.angle)});
  const std::vector<Segment> found = lines(turned, edges.height, edges.width, 8);
  std::vector<Segment> kept;
  for (const Segment& s : found) {
    // In swapped coordinates y is the picture's x, so this is the place across the width. Lines
    // within 3 percent of either side are dropped, as they may be the picture's own border.
    const float position = ((s.y0 + s.y1) / 2.0f) / static_cast<float>(edges.width);
    if (s.strength >= 0.2f && std::fabs(s.angle) <= 5.0f && position >= 0.03f && position <= 0.97f) {
      kept.push_back(s);
    }
  }
  if (kept.size() < 2) return std::nullopt;
  std::vector<float> angles;
  for (const Segment& s : kept) angles.push_back(s.angle);
  const float median = median_of(angles);
  std::vector<Segment> consistent;
  for (const Segment& s : kept) {
    // One stray line cannot pull the average, because only lines within 1 degree of the median
    // take part, and at least two must remain.
    if (std::fabs(s.angle - median) <= 1.0f) consistent.push_back(s);
  }
  if (consistent.size() < 2) return std::nullopt;
  float weighted = 0.0f, total = 0.0f;
  for (const Segment& s : consistent) {
    weighted += s.angle * s.strength;
    total += s.strength;
  }
  const float angle = weighted / total;
  float deviation = 0.0f;
  for (const Segment& s : consistent) deviation = std::max(deviation, std::fabs(s.angle - angle));
  const float count = static_cast<float>(consistent.size());
  // Agreement and number both count, up to 0.8: three lines deviating by at most 0.3 degrees give
  // 0.8 * 0.8 * 2/3, about 0.43, while two in perfect agreement reach only about 0.27.
  const float confidence =
      0.8f * std::min(std::max(1.0f - deviation / 1.5f, 0.2f), 1.0f) * std::min((count - 1.0f) / 3.0f, 1.0f);
  // The filters kept the order of lines, so this is the strongest consistent line. Its coordinates
  // are swapped back below.
  const Segment& first = consistent.front();
  const float fw = static_cast<float>(edges.width), fh = static_cast<float>(edges.height);
  return Level{angle, confidence, first.y0 / fw, first.x0 / fh, first.y1 / fw, first.x1 / fh, LevelKind::Verticals};
}

std::optional<Level> find_level(const Image& image) {
  const Edges e = edges(image);
  const std::vector<Segment> found = lines(e.points, e.width, e.height, 5);
  const float fw = static_cast<float>(e.width), fh = static_cast<float>(e.height);
  // The first segment to pass every test wins, and later, weaker ones are not tried.
  for (const Segment& s : found) {
    if (std::fabs(s.angle) > 5.0f) continue;
    if ((s.x1 - s.x0) / fw < 0.6f) continue;
    if (s.strength < 0.3f) continue;
    const float p = ((s.y0 + s.y1) / 2.0f) / fh;
    if (std::min(p, 1.0f - p) < 0.1f) continue;
    const auto [consistency, contrast] = boundary(e, s);
    if (consistency < 0.8f || contrast < 0.04f) continue;

    // Rises from 0.4 at strength 0.3 to 1 at 0.7; a strength of 0.5 gives 0.7.
    const float base = clampf((s.strength - 0.3f) / 0.4f, 0.0f, 1.0f) * 0.6f + 0.4f;
    // Full up to 2.5 degrees, then falling to half at 5: a tilt of 3.75 degrees gives 0.75.
    float steadiness = 1.0f - clampf((std::fabs(s.angle) - 2.5f) / 2.5f, 0.0f, 1.0f) * 0.5f;
    const bool disputed = std::any_of(found.begin(), found.end(), [&](const Segment& o) {
      return o.strength >= 0.5f * s.strength && std::fabs(o.angle - s.angle) > 1.0f;
    });
    if (disputed) steadiness *= 0.6f;
    Level horizon{-s.angle, base * steadiness, s.x0 / fw, s.y0 / fh, s.x1 / fw, s.y1 / fh, LevelKind::Horizon};
    // Both angles are corrections with the same sign, so they compare directly. On a disagreement
    // of more than 1 degree, uprights with enough confidence replace the horizon; weaker ones only
    // halve its confidence.
    if (const auto v = verticals(e); v && std::fabs(v->angle - horizon.angle) > 1.0f) {
      if (v->confidence >= 0.2f) return v;
      horizon.confidence /= 2.0f;
    }
    return horizon;
  }
  return verticals(e);
}

}  // namespace brisolt::develop::level
