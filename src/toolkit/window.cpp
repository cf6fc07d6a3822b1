#include "toolkit/window.h"

#include <charconv>
#include <cmath>

#include <fmt/format.h>

namespace brisolt::desktop {
namespace {

// A whole text as a 32-bit float: optional sign, digits with an optional fraction and exponent,
// or inf/infinity/nan in any case.
std::optional<float> parse_f32(std::string_view s) {
  if (s.empty()) return std::nullopt;
  std::string_view body = s;
  if (body.front() == '+') body.remove_prefix(1);
  if (body.empty() || body.front() == '+' || (body.front() == '-' && s.front() == '+')) return std::nullopt;
  float v = 0;
  auto [end, ec] = std::from_chars(body.data(), body.data() + body.size(), v);
  if (ec != std::errc() || end != body.data() + body.size()) return std::nullopt;
  return v;
}

std::optional<int> parse_int(std::string_view s) {
  int v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size() || s.empty()) return std::nullopt;
  return v;
}

}  // namespace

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
