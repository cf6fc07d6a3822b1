// Painting of one grid cell, the small pill labels and the tilt mark.
#include <imgui.h>

#include <algorithm>
#include <cmath>
#include <string>

#include "toolkit/icons.h"
#include "toolkit/theme.h"
#include "views/grid.h"

namespace brisolt::desktop::grid {

namespace {

// Adding 0.5 before the truncation rounds to the nearest whole value, and the clamp keeps the cast
// inside 0..255: 99.5 gives 100, while 254.8 becomes 255.3, is held at 255 and gives 255.
std::uint8_t channel(float v) { return static_cast<std::uint8_t>(std::trunc(std::clamp(v + 0.5f, 0.0f, 255.0f))); }

using theme::Color32;
using theme::Family;

constexpr Color32 kWhite{255, 255, 255, 255};

// Both ends of `s` are passed to ImGui, so the view need not end in a null byte. The 0 is the wrap
// width and turns wrapping off; a non-null `clip` cuts the glyphs at that rectangle, which is how
// a long file name stays inside its photo.
void text(ImDrawList* dl, Family family, float size, ImVec2 at, Color32 colour, std::string_view s,
          const ImVec4* clip = nullptr) {
  dl->AddText(theme::font(family, size), size, at, theme::straight(colour), s.data(), s.data() + s.size(), 0, clip);
}

void centred_text(ImDrawList* dl, Family family, float size, ImVec2 centre, Color32 colour, std::string_view s) {
  const ImVec2 t = theme::text_size(family, size, s);
  text(dl, family, size, ImVec2(centre.x - t.x / 2, centre.y - t.y / 2), colour, s);
}

void fill(ImDrawList* dl, const Rect& r, Color32 colour, float radius) {
  dl->AddRectFilled(r.min, r.max, theme::straight(colour), radius);
}

// A stroke of `width` lying just inside or just outside the rectangle's edge.
void stroke(ImDrawList* dl, const Rect& r, float radius, Color32 colour, float width, bool outside) {
  // AddRect centres its line on the path, so moving the path by half the width puts the whole
  // stroke on one side of the edge. With width 2 outside, d is -1: the rectangle grows by 1 on
  // each side, a radius of 7 becomes 8, and the ring covers 0 to 2 pixels beyond the edge.
  const float d = outside ? -width / 2 : width / 2;
  dl->AddRect(ImVec2(r.min.x + d, r.min.y + d), ImVec2(r.max.x - d, r.max.y - d), theme::straight(colour),
              std::max(0.0f, radius - d), 0, width);
}

Color32 accent_times(float k) { return theme::scaled(theme::opaque(theme::accent()), k); }

// Text on the accent: dark on a light accent, else white.
Color32 on_accent() {
  const theme::Rgba a = theme::accent();
  // The weighted sum is the accent's brightness on a 0..255 scale. An accent of (255, 200, 0)
  // gives about 197 and takes dark text; (0, 100, 255) gives about 90 and takes white.
  return 0.2126 * a.r + 0.7152 * a.g + 0.0722 * a.b > 150 ? Color32{30, 20, 5, 255} : kWhite;
}

// The accent on the colour channels times k, at alpha a (premultiplied).
Color32 accent_fill(float k, std::uint8_t a) {
  // The channels are scaled but the alpha is taken as given, so callers pass a matching pair: 0.9
  // goes with 230 and 0.85 with 217, each being k times 255, rounded.
  const theme::Rgba c = theme::accent();
  return {channel(c.r * k), channel(c.g * k), channel(c.b * k), a};
}

// Draws the photo as a hand-built quad because its corners are turned. The clip cuts whatever the
// turned quad pushes outside `image`; this path has no rounded corners.
void turned_photo(ImDrawList* dl, const Rect& image, const Texture& texture, float degrees, ImU32 tint) {
  const auto q = turned_quad(image, degrees);
  dl->PushClipRect(image.min, image.max, true);
  dl->PushTextureID(texture.id);
  // Two triangles need six indices and four vertices, which is exactly what PrimQuadUV writes. The
  // texture has to be pushed before the reservation so that the quad lands in a draw command using
  // it, and the corners must keep the order of the texture coordinates.
  dl->PrimReserve(6, 4);
  dl->PrimQuadUV(q[0], q[1], q[2], q[3], ImVec2(0, 0), ImVec2(1, 0), ImVec2(1, 1), ImVec2(0, 1), tint);
  dl->PopTextureID();
  dl->PopClipRect();
}

}  // namespace

// Paints from back to front: card, stack sheets, photo or placeholder, caption, marks, then rings.
// `cell.row` must not be null. `repaint` is set to true here but not cleared, so one flag can
// gather the requests of many cells. The returned photo rectangle lets the caller place more on
// top.
Rect paint_cell(ImDrawList* dl, const Cell& cell, bool& repaint) {
  const catalog::query::AssetRow& row = *cell.row;
  const Rect& r = cell.rect;
  const float h = cell.hover, a = cell.alpha;

  // Card.
  if (cell.focus != FocusState::None) fill(dl, r, theme::scaled(theme::opaque(theme::PLAIN_TRACK), a), 10);
  else if (h > 0) fill(dl, r, theme::scaled(theme::opaque(theme::PLAIN_TRACK), h * a), 10);

  const Rect image = image_rect(r, cell.texture);

  // The sheets go down before the photo so that it covers all but their protruding edges. An open
  // stack shows its members as cells, so it gets none.
  if (!cell.hidden && cell.stack.shown() && !cell.stack.open) {
    const auto sheets = stack_sheets(image, r);
    const float mixes[2] = {0.55f, 0.9f};
    for (int i = 0; i < 2; ++i) {
      fill(dl, sheets[i], theme::mix(theme::PLAIN_TRACK, theme::ICON_HOVER, mixes[i]), 5);
      stroke(dl, sheets[i], 5, theme::black_alpha(90), 1, false);
    }
  }

  // The placeholder is drawn for a hidden cell too, as this branch tests only the texture.
  if (!cell.texture) {
    fill(dl, image, theme::opaque(theme::PLAIN_TRACK), 6);
    const Color32 faint = theme::opaque(theme::DIM_GREY);
    const ImVec2 c = image.centre();
    centred_text(dl, Family::Proportional, 22, ImVec2(c.x, c.y - 8), faint, theme::glyph(icons::IMAGE));
    centred_text(dl, Family::Medium, 10.5f, ImVec2(c.x, c.y + 14), faint, extension_label(row.name));
  } else if (!cell.hidden) {
    float f = fade_in(cell.now, cell.loaded);
    // This test has to come before the reject dimming. A rejected photo ends at 0.38, so testing
    // afterwards would ask for new frames without end.
    if (f < 1) repaint = true;
    if (row.flag == model::Flag::reject) f *= 0.38f;
    const ImU32 tint = IM_COL32(255, 255, 255, static_cast<int>(std::round(255 * f)));
    if (!cell.straightening || cell.angle == 0)
      dl->AddImageRounded(cell.texture->id, image.min, image.max, ImVec2(0, 0), ImVec2(1, 1), tint, 5);
    else turned_photo(dl, image, *cell.texture, cell.angle, tint);
  }

  if (h > 0.01f && !cell.hidden && cell.texture) {
    // The caption's shade covers 40% of the photo's height but at most 34 pixels: a photo 60 high
    // gets 24, one 200 high gets 34.
    const float top = image.max.y - std::min(0.4f * image.height(), 34.0f);
    const ImU32 clear = IM_COL32(0, 0, 0, 0);
    const ImU32 dark = IM_COL32(0, 0, 0, static_cast<int>(std::min(255.0f, 170 * h)));
    dl->AddRectFilledMultiColor(ImVec2(image.min.x, top), image.max, clear, clear, dark, dark);
    const ImVec2 size = theme::text_size(Family::Medium, 11, row.name);
    const ImVec4 clip(image.min.x + 8, top, image.max.x - 8, image.max.y);
    text(dl, Family::Medium, 11, ImVec2(image.min.x + 8, image.max.y - 8 - size.y),
         theme::scaled(theme::opaque(theme::TEXT_WHITE), h), row.name, &clip);
  }

  // A cell hidden for the transition keeps only its card, placeholder and focus ring.
  if (!cell.hidden) {
    if (const int stars = row.rating.value(); stars > 0) {
      std::string s;
      for (int i = 0; i < stars; ++i) s += theme::glyph(icons::STAR);
      const ImVec2 size = theme::text_size(Family::PhosphorFill, 11, s);
      const ImVec2 at(image.max.x - 8 - size.x, image.max.y - 8 - size.y);
      // The same stars are drawn first in translucent black one pixel lower, a shadow that keeps
      // them readable on a bright photo.
      text(dl, Family::PhosphorFill, 11, ImVec2(at.x, at.y + 1), theme::black_alpha(170), s);
      text(dl, Family::PhosphorFill, 11, at, theme::opaque(theme::accent()), s);
    }
    if (row.label) {
      // The dot rises with the hover value to clear the file name: its centre is 10 pixels above
      // the photo's bottom at rest and 26 at full hover.
      const ImVec2 c(image.min.x + 10, image.max.y - 10 - 16 * h);
      dl->AddCircleFilled(c, 5, theme::straight(theme::black_alpha(120)));
      dl->AddCircleFilled(c, 4, label_colour(*row.label));
    }
    if (row.flag != model::Flag::none) {
      const ImVec2 c(image.min.x + 15, image.min.y + 15);
      dl->AddCircleFilled(c, 10, theme::straight(theme::black_alpha(150)));
      if (row.flag == model::Flag::pick)
        centred_text(dl, Family::PhosphorFill, 11, c, kWhite, theme::glyph(icons::FLAG));
      else centred_text(dl, Family::Proportional, 11, c, Color32{255, 107, 99, 255}, theme::glyph(icons::PROHIBIT));
    }
    // The stack mark uses the same corner, so the pill starts at 32 instead of 8 when there is
    // one.
    if (row.proxy_only) pill(dl, "preview", image.max.x - 8, image.min.y + (cell.stack.shown() ? 32 : 8));
    if (cell.stack.shown()) {
      const Rect badge = stack_badge_rect(image);
      const std::string label = theme::glyph(icons::STACK) + " " + std::to_string(cell.stack.count);
      // A closed stack shows its count on a dark badge, the cover of an open one shows it on the
      // accent, and the other members get only a small disc with the icon.
      if (!cell.stack.open) {
        fill(dl, badge, theme::black_alpha(175), 7);
        centred_text(dl, Family::Medium, 11, badge.centre(), theme::opaque(theme::TEXT_WHITE), label);
      } else if (cell.stack.cover) {
        fill(dl, badge, accent_fill(0.9f, 230), 7);
        centred_text(dl, Family::Medium, 11, badge.centre(), on_accent(), label);
      } else {
        const ImVec2 c(image.max.x - 16, image.min.y + 16);
        dl->AddCircleFilled(c, 9, theme::straight(accent_fill(0.85f, 217)));
        centred_text(dl, Family::Proportional, 10.5f, c, on_accent(), theme::glyph(icons::STACK));
      }
    }
  }

  if (cell.focus == FocusState::Focused) stroke(dl, image.inset(-3), 7, accent_times(a), 2.0f, true);
  else if (cell.focus == FocusState::Selected) stroke(dl, image.inset(-3), 7, accent_times(0.55f * a), 1.5f, true);

  if (cell.pulse && *cell.pulse < 1) {
    // As the pulse runs from 0 to 1, `e` rises and `f` falls. The ring moves from 3 to 10 pixels
    // outside the photo while its line thins from 3 to 0.5 and its colour fades out; at 1 nothing
    // is drawn.
    const float e = ease_out(*cell.pulse), f = 1 - e;
    const Rect ring = image.inset(-(3 + 7 * e));
    dl->AddRect(ring.min, ring.max, theme::straight(accent_times(f)), std::trunc(6 * e) + 8, 0, 0.5f + 2.5f * f);
    fill(dl, image, accent_times(0.18f * f), 5);
  }
  return image;
}

// The pill is anchored at its right edge and grows leftwards with its text, with 5 pixels of
// padding at each side and 2 above and below.
void pill(ImDrawList* dl, std::string_view s, float right, float top) {
  const ImVec2 size = theme::text_size(Family::Medium, 9.5f, s);
  const Rect r{ImVec2(right - (size.x + 10), top), ImVec2(right, top + size.y + 4)};
  fill(dl, r, theme::black_alpha(165), 6);
  text(dl, Family::Medium, 9.5f, ImVec2(r.min.x + 5, r.min.y + 2), theme::opaque(theme::TEXT_WHITE), s);
}

void tilt_mark(ImDrawList* dl, const Rect& image, const catalog::LevelFound& finding, const model::Develop& develop,
               bool levelled) {
  const auto line = tilt_line(image, finding, develop);
  // Being levelled takes precedence over the kind of line: green once levelled, else the accent
  // for verticals and blue for the rest.
  Color32 colour{79, 184, 240, 255};
  if (levelled) colour = {93, 200, 110, 255};
  else if (finding.kind == catalog::LevelKind::verticals) colour = theme::opaque(theme::accent());
  dl->PushClipRect(image.min, image.max, true);
  // A wider dark line lies under the coloured one, so the mark stands out on light and dark photos
  // alike.
  dl->AddLine(line[0], line[1], theme::straight(theme::black_alpha(110)), 3.0f);
  dl->AddLine(line[0], line[1], theme::straight(colour), 1.5f);

  const std::string label = tilt_text(finding, levelled);
  const ImVec2 size = theme::text_size(Family::Semibold, 11, label);
  const Rect badge{ImVec2(image.min.x + 8, image.min.y + 8),
                   ImVec2(image.min.x + 20 + size.x, image.min.y + 14 + size.y)};
  fill(dl, badge, levelled ? Color32{41, 113, 56, 230} : theme::black_alpha(165), 7);
  text(dl, Family::Semibold, 11, ImVec2(badge.min.x + 6, badge.min.y + 3), kWhite, label);
  dl->PopClipRect();
}

}  // namespace brisolt::desktop::grid
