/*
 * Places and paints the undecorated window's own controls and turns presses on them into WindowOps
 * calls. The geometry functions are pure apart from reading TOP; native::place reconciles a kept
 * list of backdrop areas with the current panes and counts what it changed. Moving the window
 * takes two steps in one frame: move_strip records a press on the band, and settle_move, called
 * after the frame's other controls, acts on it if none of them claimed it. That pending press is
 * the state the two share.
 */
#include "toolkit/chrome.h"

#include <algorithm>
#include <cmath>
#include <utility>

#include "toolkit/probe.h"
#include "toolkit/widgets.h"

namespace brisolt::desktop::chrome {

// In a window 800 high the bottom is 744: a band at y 744.3 may stay, one at y 743 gets a frame at
// y 744. The x and width are carried over unchecked.
std::optional<Frame> band_frame(const Frame& band, float window_height) {
  const float bottom = window_height - BAND;
  if (std::abs(band.height - BAND) <= 0.5f && std::abs(band.y - bottom) <= 0.5f) return std::nullopt;
  return Frame{band.x, bottom, band.width, BAND};
}

// With 14 × 14 buttons the first origin is (15, 21), and the others follow at x 35 and 55.
std::array<ImVec2, 3> button_origins(float w, float h) {
  const float x = 22 - w / 2, y = (BAND - h) / 2;
  return {ImVec2(x, y), ImVec2(x + 20, y), ImVec2(x + 40, y)};
}

bool needs_move(ImVec2 current, ImVec2 target) {
  return std::abs(current.x - target.x) > 0.5f || std::abs(current.y - target.y) > 0.5f;
}

// A 14 × 16 button has its origin at y 20, so with TOP at 24 its top is 24 + 56 - 20 - 16 = 44.
std::array<ImRect, 3> button_rects(float w, float h) {
  std::array<ImRect, 3> out;
  const auto origins = button_origins(w, h);
  for (std::size_t i = 0; i < 3; ++i) {
    const float top = TOP + BAND - origins[i].y - h;  // from the band's bottom-left origin to top-left
    out[i] = ImRect(origins[i].x, top, origins[i].x + w, top + h);
  }
  return out;
}

// A mode other than 0 and 1 hides the panel at every width.
bool info_shown(std::uint8_t info_mode, float window_width) {
  return info_mode == 1 || (info_mode == 0 && window_width >= 1180);
}

namespace native {

// Showing two panes on a fresh layer counts two created, two moved and two shown, because a new
// view starts hidden with an infinite inverted rectangle that equals no pane. Dropping to one pane
// then hides one view, and bringing the same pane back counts one shown and none moved. Views
// match panes by index, so reordering the panes counts as moves.
Changes place(std::optional<Layer>& layer, Glass style, const std::vector<ImRect>& panes) {
  Changes c;
  if (!layer) layer = Layer{{}, style};
  if (layer->style != style) {
    c.removed = static_cast<int>(layer->views.size());
    layer = Layer{{}, style};
  }
  // Solid has no backdrop areas. Leaving here comes after the style check, so views of the former
  // style are already dropped and counted.
  if (style == Glass::Solid) return c;
  while (layer->views.size() < panes.size()) {
    layer->views.emplace_back();
    ++c.created;
  }
  for (std::size_t i = 0; i < layer->views.size(); ++i) {
    View& v = layer->views[i];
    if (i < panes.size()) {
      const ImRect& p = panes[i];
      if (v.rect.Min.x != p.Min.x || v.rect.Min.y != p.Min.y || v.rect.Max.x != p.Max.x || v.rect.Max.y != p.Max.y) {
        v.rect = p;
        ++c.moved;
      }
      if (v.hidden) {
        v.hidden = false;
        ++c.shown;
      }
    } else if (!v.hidden) {
      v.hidden = true;
      ++c.hidden;
    }
  }
  return c;
}

}  // namespace native

void paint_material(ImDrawList* dl, const ImRect& r, Glass style) {
  using theme::opaque;
  using theme::straight;
  switch (style) {
    case Glass::Solid: return;
    case Glass::Vibrancy: {
      // The sidebar material: an even dark grey, a little lighter at the top.
      const ImU32 top = straight(opaque(54, 54, 60)), bottom = straight(opaque(40, 40, 46));
      dl->AddRectFilledMultiColor(r.Min, r.Max, top, top, bottom, bottom);
      return;
    }
    case Glass::Liquid: {
      // Clear glass over a dim desktop: lighter, with a faint wash of the accent from the top left.
      const ImU32 top = straight(opaque(66, 66, 74)), bottom = straight(opaque(42, 42, 48));
      dl->AddRectFilledMultiColor(r.Min, r.Max, top, top, bottom, bottom);
      const ImU32 wash = straight(theme::scaled(opaque(theme::accent()), 0.10f));
      const ImU32 none = IM_COL32(0, 0, 0, 0);
      // The corner colours go clockwise from the top left, so only that corner carries the accent,
      // and it fades out towards the other three. The wash is at most 240 points tall and never
      // taller than the pane.
      dl->AddRectFilledMultiColor(r.Min, ImVec2(r.Max.x, r.Min.y + std::min(r.GetHeight(), 240.0f)), wash, none, none,
                                  none);
      return;
    }
  }
}

namespace {

constexpr ImGuiWindowFlags kOverlay = ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoBackground |
                                      ImGuiWindowFlags_NoSavedSettings | ImGuiWindowFlags_NoFocusOnAppearing |
                                      ImGuiWindowFlags_NoNav | ImGuiWindowFlags_NoMove;

}  // namespace

namespace {

// The band pressed this frame, waiting for the frame's controls to take the press or leave it.
ImGuiID pressed_band = 0;
// Set only when toggle_maximize can be called, which is why settle_move calls it without a test;
// both functions must get the same ops.
bool zoom_band = false;

}  // namespace

void move_strip(const char* id, ImVec2 size, const WindowOps& ops) {
  ImGui::InvisibleButton(id, size);
  // Without this the strip would keep the hover and the press from controls submitted over it
  // later.
  ImGui::SetItemAllowOverlap();
  probe::note_last_item(id);
  if (!ImGui::IsItemActivated()) return;
  pressed_band = ImGui::GetItemID();
  zoom_band = ImGui::IsMouseDoubleClicked(ImGuiMouseButton_Left) && ops.toggle_maximize;
}

void settle_move(const WindowOps& ops) {
  // Both values are cleared before any decision, so a press that was not acted on cannot start a
  // move in a later frame.
  const ImGuiID band = std::exchange(pressed_band, 0);
  const bool zoom = std::exchange(zoom_band, false);
  // A control drawn over the strip that took the press is now ImGui's active item, and the band
  // gives way to it.
  if (band == 0 || ImGui::GetActiveID() != band) return;
  if (ops.start_move) ops.start_move();
  if (zoom) ops.toggle_maximize();
}

// Rectangles that merely share an edge do not overlap, and an empty list gives false.
bool overlaps_any(const ImRect& r, const std::vector<ImRect>& panes) {
  return std::any_of(panes.begin(), panes.end(), [&](const ImRect& p) { return p.Overlaps(r); });
}

// An empty glass pane where a side panel will be; the sidebar's stand-in keeps its title strip,
// which moves the window.
ImRect placeholder_pane(const char* id, const ImRect& r, ImVec2 padding, const WindowOps* drag) {
  widgets::begin_glass_pane(id, r, padding);
  const ImRect pane = theme::pane_rim({padding.x, padding.x, padding.y, padding.y});
  if (drag) {
    ImGui::SetCursorScreenPos(r.Min);
    // The strip reaches from the pane's top to the band's lower edge: with TOP at 24 and a pane
    // starting at y 32 it is 48 points high.
    move_strip("sidebar-drag", ImVec2(r.GetWidth(), TOP + BAND - r.Min.y), *drag);
  }
  widgets::end_glass_pane();
  return pane;
}

void window_buttons(const WindowOps& ops) {
  const auto rects = button_rects(14, 16);
  // Four points of margin around the group make one hover area, from x 11 to 73, so the gaps
  // between the buttons count as hovering too.
  const ImRect area(rects[0].Min.x - 4, rects[0].Min.y - 4, rects[2].Max.x + 4, rects[2].Max.y + 4);
  ImGui::SetNextWindowPos(area.Min);
  ImGui::SetNextWindowSize(area.GetSize());
  ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(0, 0));
  ImGui::Begin("window-buttons", nullptr, kOverlay);
  // Repeated every frame so that no pane brought forward in the meantime covers the buttons.
  ImGui::BringWindowToDisplayFront(ImGui::GetCurrentWindow());
  ImDrawList* dl = ImGui::GetWindowDrawList();
  const bool group_hovered = ImGui::IsWindowHovered();
  static constexpr theme::Rgba kColours[] = {{255, 95, 87}, {254, 188, 46}, {40, 200, 64}};
  // Actions, ids and colours are indexed alike and must follow the order of Button, since the
  // index is cast to it below.
  const std::function<void()>* actions[] = {&ops.close, &ops.minimize, &ops.toggle_maximize};
  const char* ids[] = {"close", "minimize", "zoom"};
  for (std::size_t i = 0; i < 3; ++i) {
    const ImRect& r = rects[i];
    ImGui::SetCursorScreenPos(r.Min);
    // InvisibleButton reports a click on release over the button; an empty action is ignored.
    if (ImGui::InvisibleButton(ids[i], r.GetSize()) && *actions[i]) (*actions[i])();
    const ImVec2 c = r.GetCenter();
    dl->AddCircleFilled(c, 6, theme::straight(theme::opaque(kColours[i])), 20);
    dl->AddCircle(c, 6, IM_COL32(0, 0, 0, 40), 20, 1);
    // The marks appear on all three buttons together when the pointer is anywhere over the group.
    if (!group_hovered) continue;
    const ImU32 mark = IM_COL32(60, 20, 10, 200);
    switch (static_cast<Button>(i)) {
      case Button::Close:
        dl->AddLine(ImVec2(c.x - 2.5f, c.y - 2.5f), ImVec2(c.x + 2.5f, c.y + 2.5f), mark, 1.2f);
        dl->AddLine(ImVec2(c.x - 2.5f, c.y + 2.5f), ImVec2(c.x + 2.5f, c.y - 2.5f), mark, 1.2f);
        break;
      case Button::Minimize: dl->AddLine(ImVec2(c.x - 3, c.y), ImVec2(c.x + 3, c.y), mark, 1.2f); break;
      case Button::Zoom:
        dl->AddLine(ImVec2(c.x - 3, c.y), ImVec2(c.x + 3, c.y), mark, 1.2f);
        dl->AddLine(ImVec2(c.x, c.y - 3), ImVec2(c.x, c.y + 3), mark, 1.2f);
        break;
    }
  }
  ImGui::End();
  ImGui::PopStyleVar();
}

// Without window-manager borders the bottom-right corner resizes the window.
void resize_grip(const WindowOps& ops, ImVec2 display) {
  if (!ops.start_resize) return;
  constexpr float kGrip = 16;
  ImGui::SetNextWindowPos(ImVec2(display.x - kGrip, display.y - kGrip));
  ImGui::SetNextWindowSize(ImVec2(kGrip, kGrip));
  ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(0, 0));
  ImGui::Begin("window-resize", nullptr, kOverlay);
  ImGui::BringWindowToDisplayFront(ImGui::GetCurrentWindow());
  ImGui::InvisibleButton("resize", ImVec2(kGrip, kGrip));
  if (ImGui::IsItemHovered() || ImGui::IsItemActive()) ImGui::SetMouseCursor(ImGuiMouseCursor_ResizeNWSE);
  // Starts on the press, not on the click, because the resize follows the pointer while the button
  // is still held.
  if (ImGui::IsItemActivated()) ops.start_resize();
  ImGui::End();
  ImGui::PopStyleVar();
}

}  // namespace brisolt::desktop::chrome
