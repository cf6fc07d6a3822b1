/*
 * Draws one frame of the single-photo view and turns pointer, wheel and button input into a zoom
 * and a pan. The geometry chains up: fit_rect gives the rectangle at zoom 1, place turns zoom and
 * pan into the image rectangle, and pan_of reads the pan back after place has clamped it. What
 * lasts between frames sits in app.loupe_zoom and is reset when the focused asset changes. The
 * order within draw matters: input, then the full render's request and poll, then the photo, then
 * the control bar, whose zoom buttons leave a request for the next frame.
 */
#include "views/loupe.h"

#include <imgui_internal.h>

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "app/app.h"
#include "base/log.h"
#include "base/thread.h"
#include "runners/render.h"
#include "toolkit/icons.h"
#include "toolkit/probe.h"
#include "toolkit/theme.h"
#include "toolkit/widgets.h"
#include "views/info.h"

namespace brisolt::desktop::loupe {

using grid::Rect;
using theme::Color32;
using theme::Family;

// --- arithmetic ---

Rect fit_rect(const Rect& l, std::optional<ImVec2> texture) {
  if (!texture) return l.inset(80);
  const Rect inner{ImVec2(l.min.x + 32, l.min.y + 48), ImVec2(l.max.x - 32, l.max.y - 48)};
  if (texture->x <= 0 || texture->y <= 0) return inner;
  // The smaller ratio wins so that both sides fit, and small textures are scaled up too. A 2000 ×
  // 1000 texture in a 1000 × 800 inner area gets min(0.5, 0.8) = 0.5 and is shown at 1000 × 500.
  const float s = std::min(inner.width() / texture->x, inner.height() / texture->y);
  const ImVec2 size(texture->x * s, texture->y * s);
  const ImVec2 c = inner.centre();
  return {ImVec2(c.x - size.x / 2, c.y - size.y / 2), ImVec2(c.x + size.x / 2, c.y + size.y / 2)};
}

float pixel_width(std::optional<std::uint32_t> full, std::optional<std::uint32_t> known,
                  std::optional<std::uint32_t> preview) {
  if (full) return static_cast<float>(*full);
  if (known) return static_cast<float>(*known);
  // Doubling is an estimate that serves until a real width is known; the 1:1 zoom and the
  // percentage shift when it arrives.
  if (preview) return 2.0f * static_cast<float>(*preview);
  return 4096;
}

float one_to_one(float pixel_width, float fit_width, float ppp) {
  if (fit_width <= 0 || ppp <= 0) return 1;
  // The fit width is in points, so ppp turns it into display pixels: 6000 photo pixels over 1000
  // points at ppp 2 give 3. A photo with fewer pixels than its fit gives 1, never a zoom below the
  // fit.
  return std::max(1.0f, pixel_width / (fit_width * ppp));
}

// At least 2, so that a photo whose 1:1 zoom is 1 can still be magnified, and the range 1..zmax is
// never inverted.
float max_zoom(float z1) { return std::max(2 * z1, 2.0f); }

namespace {

// One axis of `place`: the low edge of a span of `size` in [lo, hi] at pan fraction `pan`.
float place_axis(float lo, float hi, float size, float pan) {
  // The pan is the fraction of the image that lies at the loupe's centre. In 0..1000 with size
  // 2000, pan 0.5 puts the low edge at -500, while pan 0 would give 500 and is clamped to 0 so
  // that no gap opens. The clamp bounds are in order only because size exceeds the span here.
  if (size > hi - lo) return std::clamp((lo + hi) / 2 - pan * size, hi - size, lo);
  return (lo + hi - size) / 2;
}

}  // namespace

Rect place(const Rect& l, const Rect& fit, float zoom, ImVec2 pan) {
  const ImVec2 size(fit.width() * zoom, fit.height() * zoom);
  const ImVec2 min(place_axis(l.min.x, l.max.x, size.x, pan.x), place_axis(l.min.y, l.max.y, size.y, pan.y));
  return {min, ImVec2(min.x + size.x, min.y + size.y)};
}

ImVec2 pan_of(const Rect& l, const Rect& image) {
  const ImVec2 c = l.centre();
  // Inverse of `place` for a side larger than the loupe. An empty side has no fraction to compute,
  // so it counts as centred instead of dividing by zero.
  return ImVec2(image.width() > 0 ? (c.x - image.min.x) / image.width() : 0.5f,
                image.height() > 0 ? (c.y - image.min.y) / image.height() : 0.5f);
}

Rect zoom_and_pan(LoupeZoom& z, const Rect& l, const Rect& fit, const Rect& image, float zmax, float target,
                  ImVec2 anchor) {
  // An infinite or NaN target leaves the zoom as it is, since clamping a NaN would let it through
  // into the state.
  const float zoom = std::isfinite(target) ? std::clamp(target, 1.0f, zmax) : z.zoom;
  z.zoom = zoom;
  // The anchor as a fraction of the old image; the new rectangle is laid so that this fraction
  // stays under the anchor. With an image 0..1000, anchor 250 and zoom 1 to 2, f is 0.25 and the
  // new left edge is 250 - 0.25 × 2000 = -250.
  const ImVec2 f(image.width() > 0 ? (anchor.x - image.min.x) / image.width() : 0.5f,
                 image.height() > 0 ? (anchor.y - image.min.y) / image.height() : 0.5f);
  const ImVec2 size(fit.width() * zoom, fit.height() * zoom);
  const Rect moved{ImVec2(anchor.x - f.x * size.x, anchor.y - f.y * size.y),
                   ImVec2(anchor.x - f.x * size.x + size.x, anchor.y - f.y * size.y + size.y)};
  const Rect placed = place(l, fit, zoom, pan_of(l, moved));
  // Stores the pan after clamping, not the one asked for, so the next frame's `place` gives this
  // same rectangle. Near an edge the clamp wins over the anchor.
  z.pan = pan_of(l, placed);
  return placed;
}

float request_target(float value, float zoom, float z1) {
  if (value == 0) return zoom > kZoomedIn ? 1.0f : z1;
  return zoom * value;
}

std::string zoom_label(float image_width, float ppp, float pixel_width, bool sharpening) {
  // Display pixels per photo pixel: 1500 points at ppp 2 showing a 6000 pixel photo is 50%. An
  // unknown width of 0 reads as 0% instead of dividing by zero.
  const float percent = pixel_width > 0 ? image_width * ppp / pixel_width * 100 : 0;
  return sharpening ? fmt::format("{:.0f}% · sharpening…", percent) : fmt::format("{:.0f}%", percent);
}

bool wants_full(float image_width, float ppp, std::uint32_t preview_width) {
  return image_width * ppp > static_cast<float>(preview_width) * kFullThreshold;
}

// --- the frame ---

namespace {

ImVec2 lerp(ImVec2 a, ImVec2 b, float t) { return ImVec2(a.x + (b.x - a.x) * t, a.y + (b.y - a.y) * t); }

Color32 grey(float v) {
  const auto b = static_cast<std::uint8_t>(std::clamp(v, 0.0f, 255.0f));
  // The same value in all four channels is white at that opacity in premultiplied form, which is
  // why callers fade by scaling v.
  return {b, b, b, b};
}

void centred(ImDrawList* dl, Family fam, float size, ImVec2 centre, Color32 colour, std::string_view text) {
  const ImVec2 sz = theme::text_size(fam, size, text);
  theme::draw_text(dl, fam, size, ImVec2(centre.x - sz.x / 2, centre.y - sz.y / 2), colour, text);
}

struct Button {
  const char* id;
  float width;
  bool enabled;
  std::string tooltip;
};

// One button of the control bar at x over the bar's height; reports a click only when enabled.
bool control(ImDrawList* dl, const Button& b, float& x, const Rect& bar, float c) {
  const ImRect r(ImVec2(x, bar.min.y), ImVec2(x + b.width, bar.max.y));
  // Advances before any early return, so a clipped button still takes its place and the ones after
  // it do not shift.
  x += b.width;
  const ImGuiID id = ImGui::GetID(fmt::format("loupe-control{}", b.id).c_str());
  if (!ImGui::ItemAdd(r, id)) return false;
  bool hovered = false, held = false, clicked = false;
  // Below half opacity, or when disabled, the button takes no clicks but still shows its tooltip
  // on hover.
  if (b.enabled && c > 0.5f) {
    clicked = ImGui::ButtonBehavior(r, id, &hovered, &held);
    if (probe::on()) probe::note(fmt::format("loupe/{}", b.id), r);
  } else hovered = ImGui::ItemHoverable(r, id);
  if (hovered) {
    if (b.enabled) {
      const float v = std::trunc(std::min(255.0f, 22 * c));
      dl->AddRectFilled(ImVec2(r.Min.x + 3, r.Min.y + 3), ImVec2(r.Max.x - 3, r.Max.y - 3), theme::straight(grey(v)),
                        13);
    }
    ImGui::SetTooltip("%s", b.tooltip.c_str());
  }
  return clicked && b.enabled;
}

}  // namespace

void draw(App& app, const Rect& area) {
  LoupeZoom& z = app.loupe_zoom;
  // The focus can outlive its row when the list shrinks, so it is checked each frame before
  // indexing. Returning here is fine because no ImGui scope is open yet.
  if (!app.focus || *app.focus >= app.rows.size()) {
    app.view = View::Grid;
    return;
  }
  const ImGuiIO& io = ImGui::GetIO();
  const float ppp = io.DisplayFramebufferScale.x > 0 ? io.DisplayFramebufferScale.x : 1.0f;
  const std::size_t index = *app.focus;
  // A copy, so the rest of the frame does not depend on this element of app.rows staying in place.
  const catalog::query::AssetRow row = app.rows[index];

  // Its own child, so that it draws over the grid child of the Opening transition.
  ImGui::SetCursorScreenPos(area.min);
  ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(0, 0));
  ImGui::BeginChild("loupe", ImVec2(std::max(1.0f, area.width()), std::max(1.0f, area.height())), false,
                    ImGuiWindowFlags_NoBackground | ImGuiWindowFlags_NoScrollbar | ImGuiWindowFlags_NoScrollWithMouse);
  const Rect l = area;
  ImGui::SetCursorScreenPos(l.min);
  ImGui::InvisibleButton("loupe", ImVec2(std::max(1.0f, l.width()), std::max(1.0f, l.height())),
                         ImGuiButtonFlags_MouseButtonLeft);
  probe::note_last_item("loupe");
  // Without this the button covering the whole loupe would keep the hover from the control bar's
  // buttons submitted later.
  ImGui::SetItemAllowOverlap();
  // The window, not the item: the control bar's buttons lie over it.
  const bool hovered = ImGui::IsWindowHovered(ImGuiHoveredFlags_AllowWhenBlockedByActiveItem);
  const bool dragging = ImGui::IsItemActive() && ImGui::IsMouseDragging(ImGuiMouseButton_Left, 0);
  // Read here because it refers to the last item, which must still be the loupe's own button;
  // acted on only at the end of the function.
  const bool double_clicked = ImGui::IsItemHovered() && ImGui::IsMouseDoubleClicked(ImGuiMouseButton_Left);
  const ImVec2 mouse = io.MousePos;
  const bool inside = hovered && l.contains(mouse);

  const TextureHandle preview = grid::focus_texture(app, row);
  const Rect fit = fit_rect(
      l, preview ? std::optional(ImVec2(static_cast<float>(preview->width), static_cast<float>(preview->height)))
                 : std::nullopt);

  // A new photo starts at fit, without the previous one's render, key, width or pending request. A
  // render still awaited is dropped first, so it cannot arrive for the wrong photo.
  if (z.asset != row.id) {
    z.full.reset();
    if (z.full_rx) z.renders.drop();
    z.full_rx.reset();
    z.full_key.reset();
    z.label.reset();
    z.request.reset();
    z.pan = ImVec2(0.5f, 0.5f);
    z.zoom = 1;
    z.asset = row.id;
    z.full_width.reset();
  }
  // The shown width: a quarter-turned photo is as wide as its stored height.
  if (!z.full_width && app.detail && app.detail->row.id == row.id) {
    const model::AssetMeta& m = app.detail->meta;
    // EXIF orientations 5 to 8 swap the sides, so the stored width would be the shown height. Such
    // a photo without a displayed size stays unknown, and pixel_width falls back to the preview.
    const bool quarter_turn = m.orientation && *m.orientation >= 5 && *m.orientation <= 8;
    if (const auto shown = info::displayed_size(m)) z.full_width = shown->first;
    else if (m.width && !quarter_turn) z.full_width = *m.width;
  }

  const float x = pixel_width(z.full ? std::optional(z.full->width) : std::nullopt, z.full_width,
                              preview ? std::optional(preview->width) : std::nullopt);
  const float z1 = one_to_one(x, fit.width(), ppp);
  const float zmax = max_zoom(z1);
  Rect image = place(l, fit, z.zoom, z.pan);

  // Ctrl + wheel stands in for the pinch.
  bool pinch = false;
  if (inside && io.KeyCtrl && io.MouseWheel != 0) {
    pinch = true;
    // A power makes steps multiply, so one notch up and one down cancel out unless a limit was
    // hit.
    image = zoom_and_pan(z, l, fit, image, zmax, z.zoom * std::pow(kWheelZoom, io.MouseWheel), mouse);
  }
  // Taking the request out makes it act once. It follows the wheel, so it works from the zoom and
  // rectangle that the wheel just left.
  if (auto r = std::exchange(z.request, std::nullopt))
    image = zoom_and_pan(z, l, fit, image, zmax, request_target(*r, z.zoom, z1), inside ? mouse : l.centre());

  const bool zoomed = z.zoom > kZoomedIn;
  if (zoomed) {
    ImVec2 delta(0, 0);
    if (dragging) delta = io.MouseDelta;
    // A wheel motion already used for zooming must not pan as well.
    if (inside && !pinch) {
      delta.x += io.MouseWheelH * kScrollStep;
      delta.y += io.MouseWheel * kScrollStep;
    }
    if ((delta.x != 0 || delta.y != 0) && image.width() > 0 && image.height() > 0) {
      // The pan falls as the image moves right: 100 points on a 2000 wide image take 0.5 to 0.45,
      // and the left edge moves 100 to the right.
      z.pan = ImVec2(z.pan.x - delta.x / image.width(), z.pan.y - delta.y / image.height());
      image = place(l, fit, z.zoom, z.pan);
      // Keeps the clamped pan, so dragging past an edge builds up no hidden distance to undo on
      // the way back.
      z.pan = pan_of(l, image);
    }
    // GLFW 3.3 has no open or closed hand: the pointing hand stands in for both.
    if (dragging || inside) ImGui::SetMouseCursor(ImGuiMouseCursor_Hand);
  }

  // The full-size render when the preview is magnified.
  if (preview && wants_full(image.width(), ppp, preview->width)) {
    // The key is recorded when the request is made, so one key is asked for once, even if its
    // render fails. If there is no source yet the key stays unset and the next frame tries again;
    // a changed key discards the old render.
    if (auto key = row.cache_key(); key && z.full_key != key) {
      if (auto source = app.source_for(row); source && !source->files.empty()) {
        z.full_key = key;
        z.full.reset();
        z.full_rx = z.renders.request(std::move(*source));
      }
    }
  }
  if (z.full_rx) {
    FullRenders::Taken t = z.renders.take(*z.full_rx);
    switch (t.poll) {
      case FullRenders::Poll::Waiting:
        // Nothing else may wake the window while a render is pending, so the next poll is
        // scheduled here.
        if (app.host().repaint_after) app.host().repaint_after(kPoll);
        break;
      case FullRenders::Poll::Gone: z.full_rx.reset(); break;
      case FullRenders::Poll::Arrived:
        z.full_rx.reset();
        if (t.image) {
          // Must come before the upload, which moves the image away.
          z.full_width = t.image->width;
          z.full = upload_texture(app.host().gpu, "loupe-full", std::move(*t.image));
        }
        break;
    }
  }

  z.label = zoom_label(image.width(), ppp, x, zoomed && !z.full && z.full_rx);
  // At fit the preview is drawn even when a full render is held, which stays ready for the next
  // zoom.
  const TextureHandle texture = z.full && zoomed ? z.full : preview;

  app.loupe_rect = image;
  probe::note_shown("loupe/photo", ImRect(image.min, image.max));
  // Only the visible part, clipped to the loupe, unlike loupe_rect, which may reach beyond it.
  app.image_rect = Rect{ImVec2(std::max(image.min.x, l.min.x), std::max(image.min.y, l.min.y)),
                        ImVec2(std::min(image.max.x, l.max.x), std::min(image.max.y, l.max.y))};

  float p = 1;
  Rect drawn = image;
  if (app.zoom_anim.state == grid::ZoomState::Opening) {
    p = app.zoom_anim.eased(app.now);
    if (p >= 1) app.zoom_anim.state = grid::ZoomState::Idle;
    else if (app.host().repaint) app.host().repaint();
    // Both corners move from the starting rectangle to the final one as p goes from 0 to 1, while
    // p also fades in the backdrop.
    drawn = Rect{lerp(app.zoom_anim.start.min, image.min, p), lerp(app.zoom_anim.start.max, image.max, p)};
  }

  ImDrawList* dl = ImGui::GetWindowDrawList();
  dl->PushClipRect(l.min, l.max, true);
  dl->AddRectFilled(l.min, l.max, theme::straight(theme::scaled(theme::opaque(theme::CANVAS), p)), 0);
  if (!texture) {
    centred(dl, Family::Medium, 14, l.centre(), theme::opaque(theme::DIM_GREY),
            theme::glyph(icons::IMAGE_BROKEN) + "  No preview");
  } else {
    dl->AddImageRounded(texture->id, drawn.min, drawn.max, ImVec2(0, 0), ImVec2(1, 1), IM_COL32_WHITE, 3);
  }

  // Neighbours' large previews, so that stepping shows them at once.
  for (const std::size_t n : {index + 1, index - 1}) {
    // At index 0, `index - 1` wraps to the largest size_t and is skipped here together with the
    // position past the end.
    if (n >= app.rows.size()) continue;
    const auto& other = app.rows[n];
    if (auto key = other.cache_key())
      app.previews->get(*key, previews::PreviewSize::Large, [&app, &other] { return app.source_for(other); });
  }

  // The overlays wait for the photo: 0 until p reaches 0.4, 0.5 at p = 0.7, and 1 at the end or
  // when no transition runs.
  const float q = std::clamp((p - 0.4f) / 0.6f, 0.0f, 1.0f);
  if (q > 0 && row.proxy_only) grid::pill(dl, "Lightroom preview", l.max.x - 20, l.min.y + 14);
  {
    const std::string_view hint = "Esc  back to grid";
    const ImVec2 sz = theme::text_size(Family::Proportional, 11, hint);
    theme::draw_text(dl, Family::Proportional, 11, ImVec2(l.centre().x - sz.x / 2, l.max.y - 16 - sz.y),
                     theme::scaled(theme::opaque(theme::DIM_GREY), q), hint);
  }

  // The control bar shows while the pointer moves over the loupe, and always while zoomed in.
  if (io.MouseDelta.x != 0 || io.MouseDelta.y != 0) z.pointer_moved = app.now;
  const bool show = (inside && app.now - z.pointer_moved <= 2.5) || zoomed;
  const float c = q * widgets::animate(ImGui::GetID("loupe"), "loupe-controls", show, 0.2f);
  // The hide delay runs out without any input, so a later frame is needed to notice it.
  if (show && app.host().repaint_after) app.host().repaint_after(0.5);
  if (c > 0.01f) {
    const std::string text = z.label.value_or("Fit");
    // The minimum keeps the bar from changing width between short labels. The 128 is the four 32
    // wide buttons, and the extra 8 in the bar leaves 4 at either end.
    const float lw = std::max(theme::text_size(Family::Medium, 12, text).x + 20, 58.0f);
    const float w = lw + 128;
    const float cx = l.centre().x;
    const Rect bar{ImVec2(cx - (w + 8) / 2, l.max.y - 40 - 32), ImVec2(cx + (w + 8) / 2, l.max.y - 40)};
    dl->AddRectFilled(bar.min, bar.max, theme::straight(theme::black_alpha(static_cast<std::uint8_t>(170 * c))), 16);
    const std::size_t count = app.rows.size();
    const Button buttons[] = {
        {"prev", 32, index > 0, "Previous photo (←)"},
        {"out", 32, zoomed, "Zoom out (Ctrl+-)"},
        {"fit", lw, true, zoomed ? "Fit to window (Z)" : "Zoom to 100% (Z)"},
        {"in", 32, true, "Zoom in (Ctrl+=)"},
        {"next", 32, index + 1 < count, "Next photo (→)"},
    };
    // Parallel to `buttons`, so both must be reordered together; 0 marks the button that shows the
    // zoom label.
    const char32_t glyphs[] = {icons::CARET_LEFT, icons::MAGNIFYING_GLASS_MINUS, 0, icons::MAGNIFYING_GLASS_PLUS,
                               icons::CARET_RIGHT};
    float bx = bar.min.x + 4;
    for (std::size_t i = 0; i < std::size(buttons); ++i) {
      const Button& b = buttons[i];
      const float left = bx;
      const bool clicked = control(dl, b, bx, bar, c);
      const ImVec2 centre(left + b.width / 2, bar.centre().y);
      if (glyphs[i] == 0) {
        centred(dl, Family::Medium, 12, centre, theme::scaled(theme::opaque(theme::WHITE), c), text);
      } else {
        const float v = std::round((b.enabled ? 255.0f : 70.0f) * c);
        centred(dl, Family::Proportional, 15, centre, grey(v), theme::glyph(glyphs[i]));
      }
      if (!clicked) continue;
      const std::string_view id = b.id;
      // The two factors are reciprocal, so in and then out returns to the same zoom (2 to 3 to 2)
      // unless clamped, and 0 is the toggle of request_target.
      if (id == "prev") step(app, -1);
      else if (id == "next") step(app, 1);
      else if (id == "out") z.request = 2.0f / 3.0f;
      else if (id == "fit") z.request = 0.0f;
      else z.request = 1.5f;
    }
  }
  dl->PopClipRect();
  ImGui::EndChild();
  ImGui::PopStyleVar();

  // After the child and the style are popped, so closing cannot leave ImGui's stacks unbalanced.
  if (double_clicked) close(app);
}

}  // namespace brisolt::desktop::loupe
