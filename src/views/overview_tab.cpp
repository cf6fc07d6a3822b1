/*
 * Turns one OverviewData into text with overview_text in every frame and paints it as stacked rows
 * with thin lines between them. A row paints straight onto the window's draw list at positions it
 * works out itself, then reserves the same space with Dummy items, so that ImGui's cursor and
 * group rectangle follow what was painted. Its hover result lets the caller attach a tooltip. The
 * nearby computers and the keep-mode control follow the rows, and the choice in keep_mode is what
 * goes back to the caller.
 */
#include "views/overview_tab.h"

#include <imgui_internal.h>

#include <algorithm>
#include <cfloat>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "toolkit/icons.h"
#include "toolkit/probe.h"
#include "toolkit/widgets.h"
#include "views/sync_header.h"

namespace brisolt::desktop::overview {

using theme::Color32;
using theme::Family;
using theme::Rgba;

namespace {

constexpr Rgba kLabel{238, 238, 241}, kDim{161, 161, 168}, kQuietGrey{108, 108, 116}, kGood{93, 200, 110},
    kBad{255, 107, 99}, kDivider{52, 52, 57};
// Left edge of the detail text, the bar and the computer lines, clear of the icon; a row's label
// starts 4 before it, at 22.
constexpr float kIndent = 26;

ImU32 col(Color32 c) { return theme::straight(c); }

// No colour means that row() draws no dot. Without a default case the compiler can warn when a Dot
// is added and not handled; the last return covers a value outside the enum.
std::optional<Color32> dot_colour(Dot d) {
  switch (d) {
    case Dot::None: return std::nullopt;
    case Dot::Accent: return theme::opaque(theme::accent());
    case Dot::Good: return theme::opaque(kGood);
    case Dot::Quiet: return theme::opaque(kQuietGrey);
    case Dot::Bad: return theme::opaque(kBad);
  }
  return std::nullopt;
}

// `width` is that of the whole row, so the indent comes off it again and the text keeps the row's
// right limit.
void indented_text(Family fam, float size, Rgba colour, std::string_view s, float width) {
  ImGui::SetCursorPosX(ImGui::GetCursorPosX() + kIndent);
  syncui::text(fam, size, colour, s, width - kIndent);
}

// One status row; true while the pointer rests on it.
bool row(char32_t icon, std::string_view label, const RowText& r, float width) {
  // The label scopes the ids, so "overview-bar" below gives a different id in each row.
  ImGui::PushID(std::string(label).c_str());
  ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, ImVec2(8, 3));
  ImGui::BeginGroup();
  syncui::space(9);
  const ImVec2 at = ImGui::GetCursorScreenPos();
  ImDrawList* dl = ImGui::GetWindowDrawList();
  constexpr float line = 20;
  const std::string glyph = theme::glyph(icon);
  const ImVec2 g = theme::text_size(Family::Proportional, 15, glyph);
  // Each piece is centred by its own height in the 20-high line: a text 16 high starts 2 below the
  // top.
  theme::draw_text(dl, Family::Proportional, 15, ImVec2(at.x, at.y + (line - g.y) / 2), theme::opaque(kDim), glyph);
  const ImVec2 l = theme::text_size(Family::Medium, 13, label);
  theme::draw_text(dl, Family::Medium, 13, ImVec2(at.x + kIndent - 4, at.y + (line - l.y) / 2), theme::opaque(kLabel),
                   label);
  const ImVec2 v = theme::text_size(Family::Medium, 12, r.value);
  const float vx = at.x + width - v.x;
  theme::draw_text(dl, Family::Medium, 12, ImVec2(vx, at.y + (line - v.y) / 2), theme::opaque(kDim), r.value);
  // The dot goes left of the value: for a row 300 wide with a value 50 wide, the value starts at
  // 250 and the dot's centre is at 242. An empty value needs no gap, so only the 4 for the dot
  // itself remain.
  if (auto c = dot_colour(r.dot))
    dl->AddCircleFilled(ImVec2(vx - 4 - (r.value.empty() ? 0 : 4), at.y + line / 2), 3.5f, col(*c), 16);
  // Painting on the draw list does not move the cursor; this item claims the line so that the bar
  // and the detail text land below it.
  ImGui::Dummy(ImVec2(width, line));
  if (r.fraction) {
    syncui::space(3);
    const ImVec2 b = ImGui::GetCursorScreenPos();
    const ImRect track(ImVec2(b.x + kIndent, b.y), ImVec2(b.x + width, b.y + 3));
    // The fraction is clamped before it becomes a width, so 1.2 aims at a full track and not at
    // one past the row's edge.
    const float f = widgets::animate(ImGui::GetID("overview-bar"), fmt::format("overview-bar{}", label),
                                     std::clamp(*r.fraction, 0.0f, 1.0f), 0.28f);
    dl->AddRectFilled(track.Min, track.Max, col(theme::white_alpha(18)), 2);
    dl->AddRectFilled(track.Min, ImVec2(track.Min.x + track.GetWidth() * f, track.Max.y),
                      col(theme::opaque(theme::accent())), 2);
    ImGui::Dummy(ImVec2(width, 3));
    syncui::space(3);
  }
  indented_text(Family::Proportional, 12, kDim, r.detail, width);
  if (r.error)
    indented_text(Family::Proportional, 11.5f, kQuietGrey, fmt::format("{}  {}", theme::glyph(icons::INFO), *r.error),
                  width);
  syncui::space(6);
  ImGui::EndGroup();
  ImGui::PopStyleVar();
  ImGui::PopID();
  // EndGroup made the whole row the last item, so the hover test and the noted rectangle cover
  // icon, bar and texts together. No item may be submitted between the two.
  const bool hovered = ImGui::IsItemHovered();
  probe::note(fmt::format("overview/{}", label), ImRect(ImGui::GetItemRectMin(), ImGui::GetItemRectMax()));
  return hovered;
}

void divider(float width) {
  auto bb = widgets::allocate(ImVec2(width, 1));
  if (!bb) return;
  ImGui::GetWindowDrawList()->AddLine(ImVec2(bb->Min.x, bb->Min.y + 0.5f), ImVec2(bb->Max.x, bb->Min.y + 0.5f),
                                      col(theme::opaque(kDivider)), 1);
}

void mac_line(const peers::NearbyMac& mac, float width) {
  ImGui::SetCursorPosX(ImGui::GetCursorPosX() + kIndent);
  const ImVec2 at = ImGui::GetCursorScreenPos();
  ImDrawList* dl = ImGui::GetWindowDrawList();
  // A filled dot for a reachable computer, a ring for one that is not (drawn: no font need hold
  // the glyphs).
  const ImVec2 c(at.x + 4, at.y + 8);
  if (mac.reachable) dl->AddCircleFilled(c, 3.5f, col(theme::opaque(kGood)), 16);
  else dl->AddCircle(c, 3.2f, col(theme::opaque(kQuietGrey)), 16, 1.2f);
  ImGui::SetCursorScreenPos(ImVec2(at.x + 14, at.y));
  // The group makes the text one item for the hover test below, however many items it is laid out
  // with. The dot lies outside it.
  ImGui::BeginGroup();
  syncui::text(Family::Proportional, 11.5f, kDim, nearby_line(mac), width - kIndent - 14);
  ImGui::EndGroup();
  if (!mac.reachable && ImGui::IsItemHovered()) ImGui::SetTooltip("%s", kUnreachableTip);
}

}  // namespace

void tab(const OverviewData& data, std::uint8_t& keep_mode, float width) {
  const OverviewText t = overview_text(data, base::wall_now());
  ImGui::BeginGroup();
  // An item without height that holds the group open to the full width.
  ImGui::Dummy(ImVec2(width, 0));
  row(icons::SLIDERS_HORIZONTAL, "Photos", t.photos, width);
  divider(width);
  row(icons::IMAGES, "Previews", t.previews, width);
  divider(width);
  // The text is passed through "%s" so that a percent sign in it is not read as a format.
  if (row(icons::IMAGE, "Originals", t.originals, width)) ImGui::SetTooltip("%s", t.originals_tip.c_str());
  if (data.media.peers_on) {
    ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, ImVec2(8, 3));
    for (const auto& mac : data.media.macs) mac_line(mac, width);
    ImGui::PopStyleVar();
  }
  if (t.keep_control) {
    syncui::space(6);
    ImGui::SetCursorPosX(ImGui::GetCursorPosX() + kIndent);
    const ImVec2 at = ImGui::GetCursorScreenPos();
    const ImVec2 l = theme::text_size(Family::Proportional, 12, "On this computer");
    theme::draw_text(ImGui::GetWindowDrawList(), Family::Proportional, 12, ImVec2(at.x, at.y + (26 - l.y) / 2),
                     theme::opaque(kDim), "On this computer");
    ImGui::SetCursorScreenPos(ImVec2(at.x + l.x + 10, at.y));
    // The segment values 0 and 1 are what ends up in keep_mode.
    static const std::vector<widgets::Segment> modes = {{0, "Keep all"}, {1, "Optimize"}};
    widgets::segmented_in("keep-mode", modes, keep_mode, false);
    ImGui::SameLine(0, 8);
    const ImVec2 i = ImGui::GetCursorScreenPos();
    const std::string info = theme::glyph(icons::INFO);
    const ImVec2 isz = theme::text_size(Family::Proportional, 13, info);
    auto bb = widgets::allocate(ImVec2(isz.x, 26));
    if (bb) {
      theme::draw_text(ImGui::GetWindowDrawList(), Family::Proportional, 13, ImVec2(i.x, i.y + (26 - isz.y) / 2),
                       theme::opaque(kQuietGrey), info);
      // Read after the segmented control ran, so the hint already matches a choice made in this
      // frame.
      if (ImGui::IsMouseHoveringRect(bb->Min, bb->Max)) ImGui::SetTooltip("%s", keep_hint(keep_mode).c_str());
    }
  }
  syncui::space(8);
  ImGui::EndGroup();
}

}  // namespace brisolt::desktop::overview
