/*
 * Turns untrusted text and monitor work areas into a window rectangle that can be used as it is.
 * The parsers for the size setting and the saved geometry refuse a text as a whole on the first
 * flaw, so no half-read value gets through. The fitting works in a fixed order: it picks a
 * monitor, then settles the size, then the position, because both centring and moving inside need
 * the final size. The functions keep no state between calls.
 */
#include "toolkit/window.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>

#include <fmt/format.h>

namespace brisolt::desktop {
namespace {

// A whole text as a 32-bit float: optional sign, digits with an optional fraction and exponent,
// or inf/infinity/nan in any case.
std::optional<float> parse_f32(std::string_view s) {
  if (s.empty()) return std::nullopt;
  std::string_view body = s;
  // from_chars takes a leading minus but no plus, so one plus is stripped here; the next line then
  // refuses "++5" and "+-5".
  if (body.front() == '+') body.remove_prefix(1);
  if (body.empty() || body.front() == '+' || (body.front() == '-' && s.front() == '+')) return std::nullopt;
  float v = 0;
  auto [end, ec] = std::from_chars(body.data(), body.data() + body.size(), v);
  // from_chars stops at the first character it can't use, so "1600px" parses as 1600 with text
  // left over and is refused. A value out of range comes back as an error code.
  if (ec != std::errc() || end != body.data() + body.size()) return std::nullopt;
  return v;
}

std::optional<int> parse_int(std::string_view s) {
  int v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size() || s.empty()) return std::nullopt;
  return v;
}

// A wanted edge as a whole number of points in [lo, hi]; one that is not a finite number is lo.
int edge(double wanted, int lo, int hi) {
  // The finite test has to come first: NaN compares false with both bounds and would reach lround.
  // Either infinity gives lo too, not hi.
  if (!std::isfinite(wanted) || wanted <= lo) return lo;
  if (wanted >= hi) return hi;
  return static_cast<int>(std::lround(wanted));
}

std::int64_t overlap(const Area& a, const Geometry& g) {
  // Widened to 64 bits because x + width can overflow an int. Rectangles that only touch share no
  // area and give 0.
  const std::int64_t x0 = std::max<std::int64_t>(a.x, g.x), y0 = std::max<std::int64_t>(a.y, g.y);
  const std::int64_t x1 = std::min<std::int64_t>(std::int64_t{a.x} + a.width, std::int64_t{g.x} + g.width);
  const std::int64_t y1 = std::min<std::int64_t>(std::int64_t{a.y} + a.height, std::int64_t{g.y} + g.height);
  return x1 > x0 && y1 > y0 ? (x1 - x0) * (y1 - y0) : 0;
}

// The start of a span of `length` inside [from, from + room): `wanted` moved just enough, or
// `from` when the span is longer than the room.
int inside(std::int64_t wanted, int from, int room, int length) {
  // The last start at which the span still ends inside the room: from 0, room 1920 and length 1200
  // give 720, so a wanted 900 becomes 720 and -50 becomes 0.
  const std::int64_t last = std::int64_t{from} + room - length;
  if (last <= from) return from;
  return static_cast<int>(std::clamp<std::int64_t>(wanted, from, last));
}

}  // namespace

Placement fit_window(const std::optional<Geometry>& saved, WindowSize size, const std::vector<Area>& monitors,
                     int max_edge) {
  const int min_w = static_cast<int>(kMinWidth), min_h = static_cast<int>(kMinHeight);
  // The outer max keeps each upper bound at or above its minimum: a max_edge of 600 gives 900 for
  // the width and 600 for the height.
  const int hi_w = std::max(std::min(max_edge, kMaxEdge), min_w), hi_h = std::max(std::min(max_edge, kMaxEdge), min_h);
  const double want_w = saved ? saved->width : static_cast<double>(size.width);
  const double want_h = saved ? saved->height : static_cast<double>(size.height);

  std::vector<Area> usable;
  for (const Area& a : monitors)
    if (a.width > 0 && a.height > 0) usable.push_back(a);
  if (usable.empty())
    return {Geometry{saved ? saved->x : 0, saved ? saved->y : 0, edge(want_w, min_w, hi_w), edge(want_h, min_h, hi_h)},
            false};

  // The monitor showing most of the saved window; none shows any of it: the first, centred.
  const Area* on = nullptr;
  if (saved) {
    std::int64_t best = 0;
    for (const Area& a : usable) {
      // The strict comparison leaves `on` null when nothing overlaps and keeps the earlier monitor
      // on a tie. `on` points into `usable`, which must not change from here on.
      if (const auto o = overlap(a, *saved); o > best) {
        best = o;
        on = &a;
      }
    }
  }
  const bool centred = !on;
  if (!on) on = &usable.front();
  Geometry g;
  // The minimum wins over the monitor: on a work area 800 wide the window is still 900.
  g.width = edge(want_w, min_w, std::max(std::min(hi_w, on->width), min_w));
  g.height = edge(want_h, min_h, std::max(std::min(hi_h, on->height), min_h));
  if (centred) {
    // A window larger than the area starts at its edge instead of at a negative offset.
    g.x = on->x + std::max(0, (on->width - g.width) / 2);
    g.y = on->y + std::max(0, (on->height - g.height) / 2);
  } else {
    g.x = inside(saved->x, on->x, on->width, g.width);
    g.y = inside(saved->y, on->y, on->height, g.height);
  }
  return {g, true};
}

WindowSize parse_window_size(const std::optional<std::string>& text) {
  if (!text) return {};
  const auto x = text->find('x');
  if (x == std::string::npos) return {};
  const auto w = parse_f32(std::string_view(*text).substr(0, x));
  const auto h = parse_f32(std::string_view(*text).substr(x + 1));
  if (!w || !h) return {};
  return {*w, *h, false};
}

WindowSize clamp_window_size(WindowSize size) {
  size.width = std::isfinite(size.width) && size.width > kMinWidth ? size.width : kMinWidth;
  size.height = std::isfinite(size.height) && size.height > kMinHeight ? size.height : kMinHeight;
  return size;
}

std::string geometry_text(const Geometry& g) { return fmt::format("{},{},{},{}", g.x, g.y, g.width, g.height); }

std::optional<Geometry> parse_geometry(std::string_view text) {
  int v[4];
  for (int i = 0; i < 4; ++i) {
    const auto comma = text.find(',');
    // The first three numbers need a comma after them and the fourth must have none, so "1,2,3"
    // and "1,2,3,4,5" both fail.
    if ((i < 3) == (comma == std::string_view::npos)) return std::nullopt;
    auto n = parse_int(text.substr(0, comma));
    if (!n) return std::nullopt;
    v[i] = *n;
    text = comma == std::string_view::npos ? std::string_view() : text.substr(comma + 1);
  }
  if (v[2] < kMinWidth || v[3] < kMinHeight || v[2] > 32768 || v[3] > 32768) return std::nullopt;
  return Geometry{v[0], v[1], v[2], v[3]};
}

}  // namespace brisolt::desktop
