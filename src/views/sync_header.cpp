/*
 * Lays the modal's content out in one group of fixed width and draws title, texts, buttons and
 * spinner at places worked out from that width. begin_window opens the group that end_window
 * closes, so the two pair up exactly when begin_window returned true. A clicked button or picked
 * tab goes back as a return value, and no state is kept here between frames.
 */
#include "views/sync_header.h"

#include <imgui_internal.h>

#include <cfloat>
#include <cmath>
#include <string>
#include <vector>

#include "toolkit/panels.h"
#include "toolkit/probe.h"
#include "toolkit/widgets.h"

namespace brisolt::desktop::syncui {

using theme::Family;

bool begin_window(bool& asked_close) {
  if (!panels::begin_sheet(kWindowId, true, asked_close)) return false;
  theme::pane_rim_radius({24, 24, 24, 24});
  ImGui::BeginGroup();
  // An item without height gives the group its full width even when the content is narrower.
  ImGui::Dummy(ImVec2(kBodyWidth, 0));
  return true;
}

void end_window(bool closing) {
  ImGui::EndGroup();
  // Must run while the modal is still the current popup, so before end_sheet.
  if (closing) ImGui::CloseCurrentPopup();
  panels::end_sheet();
}

// ImGui adds its item spacing after the Dummy, so that is taken off: with a spacing of 4,
// space(12) lays an item 8 high. A smaller `y` than the spacing gives height 0.
void space(float y) { ImGui::Dummy(ImVec2(0, std::max(0.0f, y - ImGui::GetStyle().ItemSpacing.y))); }

void text(Family family, float size, theme::Rgba colour, std::string_view s, float width) {
  ImFont* font = theme::font(family, size);
  // The body's width, not the region left: on a window's first (measuring) frame that region is
  // next to nothing, and text wrapped to it would make the window as tall as the screen.
  if (width <= 0) width = kBodyWidth;
  const ImVec2 sz = font->CalcTextSizeA(size, FLT_MAX, width, s.data(), s.data() + s.size());
  auto bb = widgets::allocate(ImVec2(width, sz.y));
  if (!bb) return;
  ImGui::GetWindowDrawList()->AddText(font, size, bb->Min, theme::straight(theme::opaque(colour)), s.data(),
                                      s.data() + s.size(), width);
}

std::optional<std::uint8_t> header(std::uint8_t current) {
  const ImVec2 start = ImGui::GetCursorScreenPos();
  const float line = 28;
  const ImVec2 title = theme::text_size(Family::Semibold, 18, "Sync");
  theme::draw_text(ImGui::GetWindowDrawList(), Family::Semibold, 18, ImVec2(start.x, start.y + (line - title.y) / 2),
                   theme::opaque(kHeading), "Sync");
  static const std::vector<widgets::Segment> tabs = {{kOverviewTab, "Overview"}, {kLightroomTab, "Lightroom"}};
  // The width is worked out ahead to place the control: labels 50 and 60 wide give 4 + 74 + 84 =
  // 162, so it starts 338 from the left.
  float tabs_width = 4;
  for (const auto& t : tabs) tabs_width += theme::text_size(Family::Medium, 12, t.label).x + 24;
  ImGui::SetCursorScreenPos(ImVec2(start.x + kBodyWidth - tabs_width, start.y + 1));
  std::uint8_t picked = current;
  widgets::segmented_in("sync-window-tabs", tabs, picked, false);
  ImGui::SetCursorScreenPos(ImVec2(start.x, start.y + line));
  // Moving the cursor alone does not extend the group; an item has to follow.
  ImGui::Dummy(ImVec2(0, 0));
  if (picked != current) return picked;
  return std::nullopt;
}

bool primary_button(std::string_view label, bool enabled) { return panels::primary(label, enabled); }

bool secondary_button(std::string_view label) { return panels::secondary(label); }

bool text_button(std::string_view id, Family family, float size, theme::Rgba colour, std::string_view label) {
  const ImVec2 sz = theme::text_size(family, size, label);
  // At least 18 high, so that small text is still easy to hit.
  auto bb = widgets::allocate(ImVec2(sz.x, std::max(sz.y, 18.0f)));
  if (!bb) return false;
  const widgets::Response r = widgets::interact(*bb, widgets::id_of(id));
  probe::note(id, *bb);
  if (r.hovered) ImGui::SetMouseCursor(ImGuiMouseCursor_Hand);
  const theme::Color32 ink = r.hovered ? theme::mix(colour, kHeading, 0.5f) : theme::opaque(colour);
  theme::draw_text(ImGui::GetWindowDrawList(), family, size,
                   ImVec2(bb->Min.x, bb->Min.y + (bb->GetHeight() - sz.y) / 2), ink, label);
  return r.clicked;
}

void spinner(float size) {
  auto bb = widgets::allocate(ImVec2(size, size));
  if (!bb) return;
  ImDrawList* dl = ImGui::GetWindowDrawList();
  const ImVec2 c = bb->GetCenter();
  // The stroke is 2 wide, 1 of it outside the radius, so the inset of 1.5 keeps it within the box.
  // No repaint is requested here; the arc turns only as frames are drawn.
  const float r = size / 2 - 1.5f;
  const float t = static_cast<float>(ImGui::GetTime()) * 6.0f;
  dl->PathArcTo(c, r, t, t + 4.2f, 24);
  dl->PathStroke(theme::straight(theme::opaque(theme::accent())), 0, 2);
}

}  // namespace brisolt::desktop::syncui
