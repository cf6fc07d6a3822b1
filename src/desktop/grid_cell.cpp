// Painting of one grid cell, the small pill labels and the tilt mark.
#include <imgui.h>

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <string>

#include "desktop/grid.h"

namespace brisolt::desktop::grid {

namespace {

// TEMPORARY until the theme lands: the theme's accent, font families, colour types and the
// conversion of premultiplied colours to the painter's straight alpha, under the theme's names.
namespace look {
struct Rgba {
  std::uint8_t r = 0, g = 0, b = 0, a = 255;
};
// Premultiplied: the colour channels already carry the alpha, so fading must scale all four
// together.
struct Color32 {
  std::uint8_t r = 0, g = 0, b = 0, a = 0;
};
constexpr Color32 opaque(Rgba c) { return {c.r, c.g, c.b, 255}; }
constexpr Color32 black_alpha(std::uint8_t a) { return {0, 0, 0, a}; }
inline constexpr Rgba TEXT_WHITE{238, 238, 241};
inline constexpr Rgba DIM_GREY{108, 108, 116};
inline constexpr Rgba ICON_HOVER{53, 53, 58};
inline constexpr Rgba PLAIN_TRACK{43, 43, 47};
Rgba accent() { return {242, 170, 60}; }
// Rounds to the nearest value and clamps, so 96.9 gives 97 and 300 gives 255.
std::uint8_t channel(float v) { return static_cast<std::uint8_t>(std::trunc(std::clamp(v + 0.5f, 0.0f, 255.0f))); }
Color32 scaled(Color32 c, float f) { return {channel(c.r * f), channel(c.g * f), channel(c.b * f), channel(c.a * f)}; }
// Divides the alpha back out with rounding: a channel of 54 at alpha 128 becomes 108. Zero alpha
// returns early to avoid dividing by zero, and the cap at 255 covers a channel larger than its
// alpha.
ImU32 straight(Color32 c) {
  if (c.a == 0) return IM_COL32(0, 0, 0, 0);
  auto un = [a = int{c.a}](int v) { return std::min(255, (v * 255 + a / 2) / a); };
  return IM_COL32(un(c.r), un(c.g), un(c.b), c.a);
}
// Blends straight colours into an opaque one. At t = 0.9, PLAIN_TRACK towards ICON_HOVER gives 52,
// 52, 57.
Color32 mix(Rgba a, Rgba b, float t) {
  t = std::clamp(t, 0.0f, 1.0f);
  auto m = [t](int x, int y) { return static_cast<std::uint8_t>(std::round(x + (y - x) * t)); };
  return {m(a.r, b.r), m(a.g, b.g), m(a.b, b.b), 255};
}
enum class Family : std::uint8_t { Proportional, Medium, Semibold, PhosphorFill };
// Both arguments are ignored, so every family draws in ImGui's current font. Sizes still take
// effect because the callers pass them to ImGui themselves.
ImFont* font(Family, float) { return ImGui::GetFont(); }
// Encodes one code point as UTF-8 in up to three bytes, so callers must stay at or below U+FFFF.
// For example, 0xE46A becomes EE 91 AA.
std::string glyph(char32_t c) {
  std::string s;
  if (c < 0x80) {
    s += static_cast<char>(c);
  } else if (c < 0x800) {
    s += static_cast<char>(0xC0 | (c >> 6));
    s += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    s += static_cast<char>(0xE0 | (c >> 12));
    s += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    s += static_cast<char>(0x80 | (c & 0x3F));
  }
  return s;
}
}  // namespace look

using look::Color32;
using look::Family;

constexpr Color32 kWhite{255, 255, 255, 255};

// Measures with the same font and size that text() draws with, which centring and right alignment
// rely on. The explicit end pointer means the view needs no terminating null.
ImVec2 text_size(Family family, float size, std::string_view s) {
  return look::font(family, size)->CalcTextSizeA(size, FLT_MAX, 0, s.data(), s.data() + s.size());
}

void text(ImDrawList* dl, Family family, float size, ImVec2 at, Color32 colour, std::string_view s,
          const ImVec4* clip = nullptr) {
  dl->AddText(look::font(family, size), size, at, look::straight(colour), s.data(), s.data() + s.size(), 0, clip);
}

void centred_text(ImDrawList* dl, Family family, float size, ImVec2 centre, Color32 colour, std::string_view s) {
  const ImVec2 t = text_size(family, size, s);
  text(dl, family, size, ImVec2(centre.x - t.x / 2, centre.y - t.y / 2), colour, s);
}

void fill(ImDrawList* dl, const Rect& r, Color32 colour, float radius) {
  dl->AddRectFilled(r.min, r.max, look::straight(colour), radius);
}

// A stroke of `width` lying just inside or just outside the rectangle's edge.
void stroke(ImDrawList* dl, const Rect& r, float radius, Color32 colour, float width, bool outside) {
  // A line straddles its path, so the path moves by half the width. For width 2 outside, d is -1:
  // the rectangle grows by 1 on each side and radius 7 becomes 8, keeping the corners concentric.
  const float d = outside ? -width / 2 : width / 2;
  dl->AddRect(ImVec2(r.min.x + d, r.min.y + d), ImVec2(r.max.x - d, r.max.y - d), look::straight(colour),
              std::max(0.0f, radius - d), 0, width);
}

Color32 accent_times(float k) { return look::scaled(look::opaque(look::accent()), k); }

// Text on the accent: dark on a light accent, else white.
Color32 on_accent() {
  // Weighs the channels by perceived brightness. The present accent comes to about 177, above 150,
  // so its text is dark.
  const look::Rgba a = look::accent();
  return 0.2126 * a.r + 0.7152 * a.g + 0.0722 * a.b > 150 ? Color32{30, 20, 5, 255} : kWhite;
}

// The accent on the colour channels times k, at alpha a (premultiplied).
Color32 accent_fill(float k, std::uint8_t a) {
  // k should be close to a / 255, or the hue shifts when the alpha is divided out. With 0.9 and
  // 230, red 242 is stored as 218 and comes back as 242.
  const look::Rgba c = look::accent();
  return {look::channel(c.r * k), look::channel(c.g * k), look::channel(c.b * k), a};
}

void turned_photo(ImDrawList* dl, const Rect& image, const Texture& texture, float degrees, ImU32 tint) {
  const auto q = turned_quad(image, degrees);
  // Cuts off whatever part of the turned quad falls outside the upright image rectangle.
  dl->PushClipRect(image.min, image.max, true);
  dl->PushTextureID(texture.id);
  // Six indices and four vertices are the two triangles of one quad; the reservation must match
  // what PrimQuadUV writes. The texture is pushed beforehand so the quad lands in a draw command
  // that uses it.
  dl->PrimReserve(6, 4);
  dl->PrimQuadUV(q[0], q[1], q[2], q[3], ImVec2(0, 0), ImVec2(1, 0), ImVec2(1, 1), ImVec2(0, 1), tint);
  dl->PopTextureID();
  dl->PopClipRect();
}

}  // namespace

// Paints from back to front, so the order of the blocks decides what covers what. Returns the
// rectangle the photo occupies. repaint is only ever set, never cleared, so one flag can serve
// many cells.
Rect paint_cell(ImDrawList* dl, const Cell& cell, bool& repaint) {
  const catalog::query::AssetRow& row = *cell.row;
  const Rect& r = cell.rect;
  const float h = cell.hover, a = cell.alpha;

  // Card.
  if (cell.focus != FocusState::None) fill(dl, r, look::scaled(look::opaque(look::PLAIN_TRACK), a), 10);
  else if (h > 0) fill(dl, r, look::scaled(look::opaque(look::PLAIN_TRACK), h * a), 10);

  const Rect image = image_rect(r, cell.texture);

  // Drawn before the photo so that it covers the sheets' inner parts. An open stack shows its
  // members as cells and gets no sheets.
  if (!cell.hidden && cell.stack.shown() && !cell.stack.open) {
    const auto sheets = stack_sheets(image, r);
    const float mixes[2] = {0.55f, 0.9f};
    for (int i = 0; i < 2; ++i) {
      fill(dl, sheets[i], look::mix(look::PLAIN_TRACK, look::ICON_HOVER, mixes[i]), 5);
      stroke(dl, sheets[i], 5, look::black_alpha(90), 1, false);
    }
  }

  if (!cell.texture) {
    fill(dl, image, look::opaque(look::PLAIN_TRACK), 6);
    const Color32 faint = look::opaque(look::DIM_GREY);
    const ImVec2 c = image.centre();
    centred_text(dl, Family::Proportional, 22, ImVec2(c.x, c.y - 8), faint, look::glyph(0xE2CA));
    centred_text(dl, Family::Medium, 10.5f, ImVec2(c.x, c.y + 14), faint, extension_label(row.name));
  } else if (!cell.hidden) {
    float f = fade_in(cell.now, cell.loaded);
    // Must be tested before the reject dimming below: a rejected photo stays at 0.38, and testing
    // afterwards would request frames forever.
    if (f < 1) repaint = true;
    if (row.flag == model::Flag::reject) f *= 0.38f;
    const ImU32 tint = IM_COL32(255, 255, 255, static_cast<int>(std::round(255 * f)));
    if (!cell.straightening || cell.angle == 0)
      dl->AddImageRounded(cell.texture->id, image.min, image.max, ImVec2(0, 0), ImVec2(1, 1), tint, 5);
    else turned_photo(dl, image, *cell.texture, cell.angle, tint);
  }

  if (h > 0.01f && !cell.hidden && cell.texture) {
    // The shade takes 40% of the image height but at most 34 pixels: 24 on an image 60 high, 34 on
    // one 200 high.
    const float top = image.max.y - std::min(0.4f * image.height(), 34.0f);
    const ImU32 clear = IM_COL32(0, 0, 0, 0);
    const ImU32 dark = IM_COL32(0, 0, 0, static_cast<int>(std::min(255.0f, 170 * h)));
    dl->AddRectFilledMultiColor(ImVec2(image.min.x, top), image.max, clear, clear, dark, dark);
    const ImVec2 size = text_size(Family::Medium, 11, row.name);
    // Cuts a long name 8 pixels short of the right edge, matching the left margin.
    const ImVec4 clip(image.min.x + 8, top, image.max.x - 8, image.max.y);
    text(dl, Family::Medium, 11, ImVec2(image.min.x + 8, image.max.y - 8 - size.y),
         look::scaled(look::opaque(look::TEXT_WHITE), h), row.name, &clip);
  }

  // A cell hidden for the transition keeps only its card, placeholder and focus ring.
  if (!cell.hidden) {
    if (const int stars = row.rating.value(); stars > 0) {
      std::string s;
      for (int i = 0; i < stars; ++i) s += look::glyph(0xE46A);
      const ImVec2 size = text_size(Family::PhosphorFill, 11, s);
      const ImVec2 at(image.max.x - 8 - size.x, image.max.y - 8 - size.y);
      // A dark copy one pixel lower goes first, as a shadow that keeps the stars readable on
      // bright photos.
      text(dl, Family::PhosphorFill, 11, ImVec2(at.x, at.y + 1), look::black_alpha(170), s);
      text(dl, Family::PhosphorFill, 11, at, look::opaque(look::accent()), s);
    }
    if (row.label) {
      // Rises by up to 16 pixels with the hover, making room for the file name that fades in at
      // the same corner.
      const ImVec2 c(image.min.x + 10, image.max.y - 10 - 16 * h);
      dl->AddCircleFilled(c, 5, look::straight(look::black_alpha(120)));
      dl->AddCircleFilled(c, 4, label_colour(*row.label));
    }
    if (row.flag != model::Flag::none) {
      const ImVec2 c(image.min.x + 15, image.min.y + 15);
      dl->AddCircleFilled(c, 10, look::straight(look::black_alpha(150)));
      if (row.flag == model::Flag::pick) centred_text(dl, Family::PhosphorFill, 11, c, kWhite, look::glyph(0xE244));
      else centred_text(dl, Family::Proportional, 11, c, Color32{255, 107, 99, 255}, look::glyph(0xE3DE));
    }
    // Starts at 32 instead of 8 when a stack badge occupies the top right corner.
    if (row.proxy_only) pill(dl, "preview", image.max.x - 8, image.min.y + (cell.stack.shown() ? 32 : 8));
    if (cell.stack.shown()) {
      const Rect badge = stack_badge_rect(image);
      const std::string label = look::glyph(0xE466) + " " + std::to_string(cell.stack.count);
      // A closed stack shows its count on dark, the cover of an open one shows it on the accent,
      // and the other members get a small disc without a count.
      if (!cell.stack.open) {
        fill(dl, badge, look::black_alpha(175), 7);
        centred_text(dl, Family::Medium, 11, badge.centre(), look::opaque(look::TEXT_WHITE), label);
      } else if (cell.stack.cover) {
        fill(dl, badge, accent_fill(0.9f, 230), 7);
        centred_text(dl, Family::Medium, 11, badge.centre(), on_accent(), label);
      } else {
        const ImVec2 c(image.max.x - 16, image.min.y + 16);
        dl->AddCircleFilled(c, 9, look::straight(accent_fill(0.85f, 217)));
        centred_text(dl, Family::Proportional, 10.5f, c, on_accent(), look::glyph(0xE466));
      }
    }
  }

  // The negative inset grows the rectangle, leaving a 3 pixel gap between photo and ring.
  if (cell.focus == FocusState::Focused) stroke(dl, image.inset(-3), 7, accent_times(a), 2.0f, true);
  else if (cell.focus == FocusState::Selected) stroke(dl, image.inset(-3), 7, accent_times(0.55f * a), 1.5f, true);

  if (cell.pulse && *cell.pulse < 1) {
    // As e goes from 0 to 1, the ring moves from 3 to 10 pixels out and thins from 3 to 0.5 while
    // fading. At e = 0.5 it sits 6.5 out, 1.75 wide, with radius 11.
    const float e = ease_out(*cell.pulse), f = 1 - e;
    const Rect ring = image.inset(-(3 + 7 * e));
    dl->AddRect(ring.min, ring.max, look::straight(accent_times(f)), std::trunc(6 * e) + 8, 0, 0.5f + 2.5f * f);
    fill(dl, image, accent_times(0.18f * f), 5);
  }
  return image;
}

// Anchored by its right edge and growing leftwards with the text; the extra 10 and 4 are padding
// of 5 at each side and 2 above and below.
void pill(ImDrawList* dl, std::string_view s, float right, float top) {
  const ImVec2 size = text_size(Family::Medium, 9.5f, s);
  const Rect r{ImVec2(right - (size.x + 10), top), ImVec2(right, top + size.y + 4)};
  fill(dl, r, look::black_alpha(165), 6);
  text(dl, Family::Medium, 9.5f, ImVec2(r.min.x + 5, r.min.y + 2), look::opaque(look::TEXT_WHITE), s);
}

void tilt_mark(ImDrawList* dl, const Rect& image, const catalog::LevelFound& finding, const model::Develop& develop,
               bool levelled) {
  const auto line = tilt_line(image, finding, develop);
  Color32 colour{79, 184, 240, 255};
  // Being levelled takes precedence over the kind of finding, so a corrected photo is green even
  // when verticals were found.
  if (levelled) colour = {93, 200, 110, 255};
  else if (finding.kind == catalog::LevelKind::verticals) colour = look::opaque(look::accent());
  dl->PushClipRect(image.min, image.max, true);
  // The wider dark line beneath leaves an edge on both sides, so the mark stands out on bright
  // photos.
  dl->AddLine(line[0], line[1], look::straight(look::black_alpha(110)), 3.0f);
  dl->AddLine(line[0], line[1], look::straight(colour), 1.5f);

  const std::string label = tilt_text(finding, levelled);
  const ImVec2 size = text_size(Family::Semibold, 11, label);
  // Sits 8 pixels in from the corner and is 12 wider and 6 taller than the text, which matches the
  // text offset of 6 and 3 below.
  const Rect badge{ImVec2(image.min.x + 8, image.min.y + 8),
                   ImVec2(image.min.x + 20 + size.x, image.min.y + 14 + size.y)};
  fill(dl, badge, levelled ? Color32{41, 113, 56, 230} : look::black_alpha(165), 7);
  text(dl, Family::Semibold, 11, ImVec2(badge.min.x + 6, badge.min.y + 3), kWhite, label);
  dl->PopClipRect();
}

}  // namespace brisolt::desktop::grid
