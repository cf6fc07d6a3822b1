// The develop canvas: the photo as developed so far, before/after and preview labels, the
// straighten grid, the detected line, and the crop frame with its handles and drag.
#include "views/develop_view.h"
#include "views/grid.h"

#include <algorithm>
#include <cmath>
#include <numbers>
#include <utility>

#include <fmt/format.h>

#include "app/app.h"
#include "develop/crop.h"
#include "develop/geometry.h"
#include "toolkit/cursors.h"
#include "toolkit/icons.h"
#include "toolkit/probe.h"
#include "toolkit/widgets.h"

namespace brisolt::desktop::develop_view {

namespace {

using theme::Color32;
using theme::Family;

// How far from a frame edge, on either side of it, the pointer still takes hold of that edge.
constexpr float kReach = 14;

// Clamped before the cast, since converting a float outside the byte's range is undefined. The
// cast truncates: 112.5 gives 112.
std::uint8_t alpha(float a) { return static_cast<std::uint8_t>(std::clamp(a, 0.0f, 255.0f)); }

// The accent with each channel × t (+0.5), clamped.
Color32 faded(Color32 c, float t) {
  // The 0.5 makes the truncation in alpha() round to nearest: 201 at half strength is 100.5, which
  // becomes 101. Alpha is scaled along with the colours.
  auto f = [t](std::uint8_t v) { return alpha(static_cast<float>(v) * t + 0.5f); };
  return {f(c.r), f(c.g), f(c.b), f(c.a)};
}

void centred_text(ImDrawList* dl, Family fam, float size, ImVec2 centre, Color32 colour, std::string_view text) {
  const ImVec2 sz = theme::text_size(fam, size, text);
  theme::draw_text(dl, fam, size, ImVec2(centre.x - sz.x / 2, centre.y - sz.y / 2), colour, text);
}

void dashed(ImDrawList* dl, ImVec2 a, ImVec2 b, ImU32 col) {
  const float len = std::hypot(b.x - a.x, b.y - a.y);
  // Equal points have no direction, and the division below would be by zero.
  if (len <= 0) return;
  const ImVec2 d((b.x - a.x) / len, (b.y - a.y) / len);
  // Dashes of 6 with gaps of 5, the last one cut at the end: a length of 25 gives 0–6, 11–17 and
  // 22–25.
  for (float s = 0; s < len; s += 11) {
    const float e = std::min(s + 6, len);
    dl->AddLine(ImVec2(a.x + d.x * s, a.y + d.y * s), ImVec2(a.x + d.x * e, a.y + d.y * e), col, 1);
  }
}

// Needs both `finding` and `original` to be set, which view() checks before the call. `t` is the
// fade, 0 to 1.
void level_line(ImDrawList* dl, const Session& s, const ImRect& r, float t) {
  // While cropping, the canvas shows the whole straightened photo with the frame drawn on top, so
  // the points are mapped with a default crop and not with the one being edited.
  const model::Crop crop = s.cropping ? model::Crop{} : s.preview ? s.preview->second.crop : s.current.crop;
  const auto q = level_points(*s.finding, crop, s.current.angle, s.original->width, s.original->height, r);
  dl->PushClipRect(r.Min, r.Max, true);
  if (s.finding->kind == develop::level::LevelKind::Horizon) {
    // The dashed line is truly level, at the mean height of the two ends: 100 and 110 give 105.
    // The angle between it and the solid line is the tilt that remains.
    const float y = (q[0].y + q[1].y) / 2;
    dashed(dl, ImVec2(r.Min.x + 8, y), ImVec2(r.Max.x - 8, y), theme::straight(theme::white_alpha(alpha(160 * t))));
  } else {
    const float x = (q[0].x + q[1].x) / 2;
    dashed(dl, ImVec2(x, r.Min.y + 8), ImVec2(x, r.Max.y - 8), theme::straight(theme::white_alpha(alpha(160 * t))));
  }
  // The wider dark line goes first, leaving a border of 1 on each side of the accent line so that
  // it shows on bright photos.
  dl->AddLine(q[0], q[1], theme::straight(theme::black_alpha(alpha(90 * t))), 4);
  dl->AddLine(q[0], q[1], theme::straight(faded(theme::opaque(theme::accent()), t)), 2);
  // The label starts 26 above the first end and is held inside the picture. Nested min and max
  // stay defined when the picture is too small and the bounds cross, which std::clamp doesn't;
  // then the right and the top bound win.
  const float x = std::min(std::max(q[0].x, r.Min.x + 8), r.Max.x - 90);
  const float y = std::max(std::min(q[0].y - 26, r.Max.y - 30), r.Min.y + 8);
  pill(dl, s.finding->kind == develop::level::LevelKind::Horizon ? "Horizon" : "Verticals", ImVec2(x, y));
  dl->PopClipRect();
}

ImRect frame_on_screen(const model::Crop& c, const ImRect& r) {
  // The crop is in fractions of the picture: x 0.25 and w 0.5 on a picture 600 wide span 150 to
  // 450 from its left edge.
  const float w = r.GetWidth(), h = r.GetHeight();
  return ImRect(r.Min.x + c.x * w, r.Min.y + c.y * h, r.Min.x + (c.x + c.w) * w, r.Min.y + (c.y + c.h) * h);
}

// The crop frame's drag and drawing; true when a double-click inside the frame ends crop mode.
bool crop_overlay(App& app, const ImRect& r) {
  // The IsItem… tests below ask about the last ImGui item, which must still be the canvas button
  // from view(). Adding an item between that button and this call would break the drag. A session
  // in crop mode is required.
  Session& s = *app.session;
  CropState& cs = *s.cropping;
  const float W = r.GetWidth(), H = r.GetHeight();
  const ImGuiIO& io = ImGui::GetIO();
  ImRect f = frame_on_screen(s.current.crop, r);

  // Dragging counts only past ImGui's threshold, when the pointer has already moved, so the handle
  // is looked up at the press position. The frame at that moment is stored with it, relative to
  // the picture's corner.
  if (ImGui::IsItemActive() && !cs.drag && ImGui::IsMouseDragging(ImGuiMouseButton_Left)) {
    if (auto h = hit_test(f, io.MouseClickedPos[0]))
      cs.drag = std::pair(*h, Frame{f.Min.x - r.Min.x, f.Min.y - r.Min.y, f.Max.x - r.Min.x, f.Max.y - r.Min.y});
  }
  if (!cs.drag && ImGui::IsItemHovered() && ImGui::IsMousePosValid()) {
    if (auto h = hit_test(f, io.MousePos)) cursors::set(handle_cursor(*h, false));
  }
  if (cs.drag && ImGui::IsItemActive() && ImGui::IsMousePosValid()) {
    // Measured from the press and applied to the stored starting frame, not to the last one, so
    // rounding and limits don't add up over a long drag.
    const ImVec2 delta(io.MousePos.x - io.MouseClickedPos[0].x, io.MousePos.y - io.MouseClickedPos[0].y);
    const float image_ratio = H > 0 ? W / H : 1;
    const auto lock = cs.aspect.ratio(cs.flipped, image_ratio);
    const Frame next = develop::crop::drag(cs.drag->second, cs.drag->first, lock, delta.x, delta.y, W, H, 32);
    if (W > 0 && H > 0) s.current.crop = next.to_crop(W, H);
    cursors::set(handle_cursor(cs.drag->first, true));
  }
  // Only the drag is dropped on release; the crop keeps its last value.
  if (ImGui::IsItemDeactivated()) cs.drag.reset();
  // Tested against the frame as it stood at the start of this call, before any drag step was
  // applied.
  const bool done = ImGui::IsItemHovered() && ImGui::IsMouseDoubleClicked(ImGuiMouseButton_Left) &&
                    ImGui::IsMousePosValid() && io.MousePos.x >= f.Min.x && io.MousePos.x <= f.Max.x &&
                    io.MousePos.y >= f.Min.y && io.MousePos.y <= f.Max.y;

  // Computed again so that the drawing shows this frame's drag step and doesn't trail the pointer
  // by one.
  f = frame_on_screen(s.current.crop, r);
  if (probe::on()) {
    // Where a hand takes each handle: a square of half the reach around it, inside the hit test's.
    const float k = kReach / 2;
    const ImVec2 c = f.GetCenter();
    const std::pair<const char*, ImVec2> handles[] = {{"crop/top-left", f.Min},
                                                      {"crop/top", ImVec2(c.x, f.Min.y)},
                                                      {"crop/top-right", ImVec2(f.Max.x, f.Min.y)},
                                                      {"crop/left", ImVec2(f.Min.x, c.y)},
                                                      {"crop/right", ImVec2(f.Max.x, c.y)},
                                                      {"crop/bottom-left", ImVec2(f.Min.x, f.Max.y)},
                                                      {"crop/bottom", ImVec2(c.x, f.Max.y)},
                                                      {"crop/bottom-right", f.Max}};
    for (const auto& [name, at] : handles) probe::note(name, ImRect(at.x - k, at.y - k, at.x + k, at.y + k));
    probe::note_shown("crop/frame", f);
  }
  ImDrawList* dl = ImGui::GetWindowDrawList();
  // Reaches 12 beyond the photo, because the thick handle strokes stick out when the crop frame
  // lies on the photo's edge.
  dl->PushClipRect(ImVec2(r.Min.x - 12, r.Min.y - 12), ImVec2(r.Max.x + 12, r.Max.y + 12), true);
  const ImU32 dim = theme::straight(theme::black_alpha(150));
  // The top and bottom strips take the full width and the side strips only the height between
  // them. They must not overlap, or the corners would be dimmed twice.
  if (f.Min.y > r.Min.y) dl->AddRectFilled(r.Min, ImVec2(r.Max.x, f.Min.y), dim);
  if (f.Max.y < r.Max.y) dl->AddRectFilled(ImVec2(r.Min.x, f.Max.y), r.Max, dim);
  if (f.Min.x > r.Min.x) dl->AddRectFilled(ImVec2(r.Min.x, f.Min.y), ImVec2(f.Min.x, f.Max.y), dim);
  if (f.Max.x < r.Max.x) dl->AddRectFilled(ImVec2(f.Max.x, f.Min.y), ImVec2(r.Max.x, f.Max.y), dim);
  // Rises to 1 within 0.12 s of a drag starting and falls back after it. It brightens the thirds
  // from alpha 60 to 130 and fades the size label.
  const float t = widgets::animate(ImGui::GetID("crop-active"), "t", cs.drag.has_value(), 0.12f);
  const ImU32 thirds = theme::straight(theme::white_alpha(alpha(60 + 70 * t)));
  for (int i = 1; i <= 2; ++i) {
    const float x = f.Min.x + f.GetWidth() * static_cast<float>(i) / 3;
    const float y = f.Min.y + f.GetHeight() * static_cast<float>(i) / 3;
    dl->AddLine(ImVec2(x, f.Min.y), ImVec2(x, f.Max.y), thirds, 1);
    dl->AddLine(ImVec2(f.Min.x, y), ImVec2(f.Max.x, y), thirds, 1);
  }
  dl->AddRect(ImVec2(f.Min.x + 0.5f, f.Min.y + 0.5f), ImVec2(f.Max.x - 0.5f, f.Max.y - 0.5f),
              theme::straight(theme::white_alpha(220)), 0, 0, 1);
  // Each corner arm and each middle mark is L long, so a third of the shorter side is the most
  // that fits without overlap: an edge of 30 holds arms at 0–10 and 20–30 with the mark at 10–20.
  const float L = std::min({f.GetWidth() / 3, f.GetHeight() / 3, 18.0f});
  const ImU32 white = IM_COL32_WHITE;
  auto stroke = [&](ImVec2 a, ImVec2 b) { dl->AddLine(a, b, white, 3); };
  const ImVec2 tl = f.Min, br = f.Max, tr(f.Max.x, f.Min.y), bl(f.Min.x, f.Max.y);
  stroke(tl, ImVec2(tl.x + L, tl.y)), stroke(tl, ImVec2(tl.x, tl.y + L));
  stroke(tr, ImVec2(tr.x - L, tr.y)), stroke(tr, ImVec2(tr.x, tr.y + L));
  stroke(bl, ImVec2(bl.x + L, bl.y)), stroke(bl, ImVec2(bl.x, bl.y - L));
  stroke(br, ImVec2(br.x - L, br.y)), stroke(br, ImVec2(br.x, br.y - L));
  const ImVec2 c = f.GetCenter();
  stroke(ImVec2(c.x - L / 2, f.Min.y), ImVec2(c.x + L / 2, f.Min.y));
  stroke(ImVec2(c.x - L / 2, f.Max.y), ImVec2(c.x + L / 2, f.Max.y));
  stroke(ImVec2(f.Min.x, c.y - L / 2), ImVec2(f.Min.x, c.y + L / 2));
  stroke(ImVec2(f.Max.x, c.y - L / 2), ImVec2(f.Max.x, c.y + L / 2));
  // Tests the fade and not the drag, so the label can fade out after the release.
  if (t > 0) {
    // Share of the area, not of a side: w 0.8 and h 0.5 give 40%.
    const std::string text = fmt::format("{:.0f}% of the photo", s.current.crop.w * s.current.crop.h * 100);
    const ImVec2 ts = theme::text_size(Family::Medium, 11, text);
    // The box is the text height plus 6, so it ends 10 above the frame's lower edge.
    const ImVec2 at(c.x - ts.x / 2 - 7, f.Max.y - ts.y - 16);
    dl->AddRectFilled(at, ImVec2(at.x + ts.x + 14, at.y + ts.y + 6),
                      theme::straight(theme::black_alpha(alpha(170 * t))), 8);
    theme::draw_text(dl, Family::Medium, 11, ImVec2(at.x + 7, at.y + 3), faded(theme::opaque(theme::TEXT_WHITE), t),
                     text);
  }
  dl->PopClipRect();
  return done;
}

}  // namespace

// `at` is the top left corner of the box, which grows from there to the text's size plus 14 by 6.
void pill(ImDrawList* dl, std::string_view text, ImVec2 at) {
  const ImVec2 ts = theme::text_size(Family::Medium, 11, text);
  dl->AddRectFilled(at, ImVec2(at.x + ts.x + 14, at.y + ts.y + 6), theme::straight(theme::black_alpha(170)), 8);
  // The test keeps the name from being formatted each frame when nothing is recording.
  if (probe::on()) probe::note(fmt::format("pill/{}", text), ImRect(at, ImVec2(at.x + ts.x + 14, at.y + ts.y + 6)));
  if (!text.empty())
    theme::draw_text(dl, Family::Medium, 11, ImVec2(at.x + 7, at.y + 3), theme::opaque(theme::TEXT_WHITE), text);
}

// Corners are tried before edges and edges before the inside, so the narrower target wins where
// they overlap. On a frame less than 28 wide or high, both opposite edges can be in reach; left
// then wins over right, and top over bottom.
std::optional<CropHandle> hit_test(const ImRect& f, ImVec2 p) {
  const bool left = std::abs(p.x - f.Min.x) <= kReach, right = std::abs(p.x - f.Max.x) <= kReach;
  const bool top = std::abs(p.y - f.Min.y) <= kReach, bottom = std::abs(p.y - f.Max.y) <= kReach;
  // Stops an edge from being taken along its endless extension: the pointer must also be within
  // reach of the frame in the other direction.
  const bool within_x = f.Min.x - kReach <= p.x && p.x <= f.Max.x + kReach;
  const bool within_y = f.Min.y - kReach <= p.y && p.y <= f.Max.y + kReach;
  if (left) {
    if (top) return CropHandle::TopLeft;
    if (bottom) return CropHandle::BottomLeft;
    if (within_y) return CropHandle::Left;
  } else if (right) {
    if (top) return CropHandle::TopRight;
    if (bottom) return CropHandle::BottomRight;
    if (within_y) return CropHandle::Right;
  }
  if (within_x && top) return CropHandle::Top;
  if (within_x && bottom) return CropHandle::Bottom;
  // Unlike the edges, moving has no margin: the pointer must be inside the frame itself.
  if (p.x >= f.Min.x && p.x <= f.Max.x && p.y >= f.Min.y && p.y <= f.Max.y) return CropHandle::Move;
  return std::nullopt;
}

ImRect fit(const ImRect& inner, ImVec2 size) {
  // The smaller ratio makes both sides fit: 1600 × 900 in 800 × 600 gives 0.5 and a box of 800 ×
  // 450, centred. Small sizes are scaled up, and only the proportions count, so a size such as 1.5
  // × 1 works too.
  float s = std::min(inner.GetWidth() / size.x, inner.GetHeight() / size.y);
  if (std::isnan(s)) s = inner.GetWidth() / size.x;
  // A size of 0 × 0 makes the scale infinite; the whole inner box is returned then.
  if (!std::isfinite(s)) return inner;
  const ImVec2 c = inner.GetCenter(), half(size.x * s / 2, size.y * s / 2);
  return ImRect(c.x - half.x, c.y - half.y, c.x + half.x, c.y + half.y);
}

// Maps the finding's two ends, given as fractions of the unrotated photo, to the screen: rotation
// about the centre, then the straightened picture, then the crop, then `r`. The steps must keep
// this order, since the crop is measured on the straightened picture.
std::array<ImVec2, 2> level_points(const LevelFinding& finding, const model::Crop& crop, float angle,
                                   std::uint32_t width, std::uint32_t height, const ImRect& r) {
  const auto straight = develop::geometry::straightened_size(width, height, angle);
  const float w = static_cast<float>(width), h = static_cast<float>(height);
  const float sw = static_cast<float>(straight.width), sh = static_cast<float>(straight.height);
  const float th = angle * std::numbers::pi_v<float> / 180;
  auto map = [&](float x, float y) {
    const ImVec2 p(x * w - w / 2, y * h - h / 2);
    // With y pointing down, a positive angle turns clockwise on screen: at 90 degrees (10, 0)
    // becomes (0, 10), below the centre.
    ImVec2 q(p.x * std::cos(th) - p.y * std::sin(th), p.x * std::sin(th) + p.y * std::cos(th));
    q = ImVec2((q.x + sw / 2) / sw, (q.y + sh / 2) / sh);
    // With a crop x of 0.25 and w of 0.5, 0.25 maps to 0 and 0.75 to 1. Ends outside the crop land
    // outside `r`, so level_line clips to it.
    q = ImVec2((q.x - crop.x) / crop.w, (q.y - crop.y) / crop.h);
    return ImVec2(r.Min.x + q.x * r.GetWidth(), r.Min.y + q.y * r.GetHeight());
  };
  return {map(finding.x0, finding.y0), map(finding.x1, finding.y1)};
}

// Opposite corners share a diagonal arrow. Only the move handle looks different while it is
// dragged.
ImGuiMouseCursor handle_cursor(CropHandle handle, bool dragging) {
  switch (handle) {
    case CropHandle::Move: return dragging ? cursors::kGrabbing : cursors::kGrab;
    case CropHandle::Top:
    case CropHandle::Bottom: return ImGuiMouseCursor_ResizeNS;
    case CropHandle::Left:
    case CropHandle::Right: return ImGuiMouseCursor_ResizeEW;
    case CropHandle::TopLeft:
    case CropHandle::BottomRight: return ImGuiMouseCursor_ResizeNWSE;
    case CropHandle::TopRight:
    case CropHandle::BottomLeft: return ImGuiMouseCursor_ResizeNESW;
  }
  return ImGuiMouseCursor_Arrow;
}

void view(App& app) {
  const ImVec2 at = ImGui::GetCursorScreenPos();
  const ImVec2 avail = ImGui::GetContentRegionAvail();
  // At least 1 × 1, because InvisibleButton asserts on a zero size.
  const ImRect c(at, ImVec2(at.x + std::max(avail.x, 1.0f), at.y + std::max(avail.y, 1.0f)));
  const bool m = app.session && app.session->cropping.has_value();
  ImGui::InvisibleButton("develop-canvas", c.GetSize());
  ImDrawList* dl = ImGui::GetWindowDrawList();
  dl->AddRectFilled(c.Min, c.Max, theme::straight(theme::opaque(theme::CANVAS)));
  const ImRect inner(c.Min.x + 32, c.Min.y + 48, c.Max.x - 32, c.Max.y - 48);

  if (!app.session) {
    // The photo is shown from the grid's texture while its original is awaited, and `image_rect`
    // is set so that the download pill has a place. A texture with a zero side takes the whole
    // inner area instead of going through fit().
    if (app.original_wanted && app.focus && *app.focus < app.rows.size()) {
      if (TextureHandle t = grid::focus_texture(app, app.rows[*app.focus])) {
        const ImRect r = t->width == 0 || t->height == 0
                             ? inner
                             : fit(inner, ImVec2(static_cast<float>(t->width), static_cast<float>(t->height)));
        dl->AddImageRounded(t->id, r.Min, r.Max, ImVec2(0, 0), ImVec2(1, 1), IM_COL32_WHITE, 3);
        app.image_rect = grid::Rect{r.Min, r.Max};
        return;
      }
    }
    centred_text(dl, Family::Medium, 14, c.GetCenter(), theme::opaque(theme::DIM_GREY), "Select a photo to develop");
    return;
  }

  Session& s = *app.session;
  const model::Develop wanted = s.wanted();
  // The original also stands in when there is nothing to develop or no rendered result yet. The
  // texture can still be null after this, while the original itself isn't loaded.
  const bool want_original = s.before || wanted.is_identity() || !s.rendered;
  const Texture* tex = want_original ? s.original.get() : s.rendered.get();
  bool ended = false;
  if (!tex) {
    if (s.failed)
      centred_text(dl, Family::Medium, 14, c.GetCenter(), theme::opaque(theme::TEXT_GREY),
                   theme::glyph(icons::WARNING) + "  Can't open this photo for developing");
    else centred_text(dl, Family::Medium, 13, c.GetCenter(), theme::opaque(theme::DIM_GREY), "Loading\xE2\x80\xA6");
  } else {
    // The whole inner area and not the fitted picture, so the pill stays put when the crop changes
    // the picture's shape.
    app.image_rect = grid::Rect{inner.Min, inner.Max};
    ImVec2 size(static_cast<float>(tex->width), static_cast<float>(tex->height));
    // In crop mode the shape comes from the original straightened at the current angle, whatever
    // size the texture has, because the crop frame is measured on that shape. Only the ratio is
    // passed on; a zero height counts as square.
    if (s.cropping && s.original) {
      const auto st = develop::geometry::straightened_size(s.original->width, s.original->height, s.current.angle);
      size = ImVec2(st.height ? static_cast<float>(st.width) / static_cast<float>(st.height) : 1.0f, 1);
    }
    const ImRect r = fit(inner, size);
    dl->AddImageRounded(tex->id, r.Min, r.Max, ImVec2(0, 0), ImVec2(1, 1), IM_COL32_WHITE, 3);
    const ImVec2 label(r.Min.x + 12, r.Min.y + 12);
    if (s.before) pill(dl, "Before", label);
    else if (s.preview) pill(dl, "Preview: " + s.preview->first, label);

    const float tg = widgets::animate(ImGui::GetID("develop-grid"), "t", s.show_grid && !s.before, 0.12f);
    if (tg > 0) {
      for (int i = 1; i <= 11; ++i) {
        // Eleven lines make twelve parts; the 4th and 8th fall on the thirds and are drawn
        // stronger.
        const ImU32 col = theme::straight(theme::white_alpha(alpha(tg * (i == 4 || i == 8 ? 110.0f : 45.0f))));
        const float x = r.Min.x + r.GetWidth() * static_cast<float>(i) / 12;
        const float y = r.Min.y + r.GetHeight() * static_cast<float>(i) / 12;
        dl->AddLine(ImVec2(x, r.Min.y), ImVec2(x, r.Max.y), col, 1);
        dl->AddLine(ImVec2(r.Min.x, y), ImVec2(r.Max.x, y), col, 1);
      }
    }
    const float tl =
        widgets::animate(ImGui::GetID("develop-level-line"), "t", s.finding && s.show_level && !s.before, 0.12f);
    // The fade can outlast the finding by a few frames, so the finding is tested again before
    // level_line reads it.
    if (tl > 0 && s.original && s.finding) level_line(dl, s, r, tl);
    if (m && s.cropping) ended = crop_overlay(app, r);
  }

  if (app.focus && *app.focus < app.rows.size() && app.rows[*app.focus].proxy_only)
    theme::draw_text(dl, Family::Proportional, 12, ImVec2(c.Min.x + 20, c.Min.y + 14), theme::opaque(theme::TEXT_GREY),
                     "Developing Lightroom's preview (the original isn't here yet)");
  const char* hint = m ? "Drag the frame or its edges      double-click or Enter  done      Esc  cancel"
                       : "\\  before / after      \xE2\x86\x90  \xE2\x86\x92  next photo      R  crop      Esc  back";
  const ImVec2 hs = theme::text_size(Family::Proportional, 11, hint);
  theme::draw_text(dl, Family::Proportional, 11, ImVec2(c.GetCenter().x - hs.x / 2, c.Max.y - 16 - hs.y),
                   theme::opaque(theme::DIM_GREY), hint);
  // Left until the drawing is over, since `s` and `tex` refer to the session up to this point.
  if (ended) crop_done(app);
}

}  // namespace brisolt::desktop::develop_view
