/*
 * Chooses and draws the message for a grid with nothing to show. The scope and filters decide an
 * icon, two lines of text and whether ways to add photos are offered. Drawing then stacks these
 * pieces down the window by moving ImGui's cursor, centring each one from its measured or fixed
 * size. Clicks on the import button and the links act on the App directly, in the frame they
 * happen.
 */
#include "views/empty_grid.h"

#include <imgui.h>
#include <imgui_internal.h>

#include <cmath>
#include <string>

#include "app/app.h"
#include "toolkit/icons.h"
#include "toolkit/panels.h"
#include "toolkit/probe.h"
#include "toolkit/widgets.h"
#include "views/import_dialog.h"
#include "views/onboarding.h"

namespace brisolt::desktop::grid {

using theme::Family;

namespace {

constexpr std::string_view kNothing = "Nothing matches", kClear = "Try clearing a filter or the search";

// One line centred in the column of width `width` starting at `left`, allocated at the cursor.
widgets::Response centred_line(Family fam, float size, theme::Color32 colour, std::string_view text, float left,
                               float width, bool clickable = false) {
  const ImVec2 sz = theme::text_size(fam, size, text);
  ImGui::SetCursorScreenPos(ImVec2(left + (width - sz.x) / 2, ImGui::GetCursorScreenPos().y));
  auto bb = widgets::allocate(sz);
  // Without a box nothing is drawn, and the caller gets a default response.
  if (!bb) return {};
  widgets::Response r;
  if (clickable) {
    // The id comes from the text, so two clickable lines in one window need different wording.
    r = widgets::interact(*bb, widgets::id_of(text));
    probe::note(text, *bb);
    if (r.hovered) ImGui::SetMouseCursor(ImGuiMouseCursor_Hand);
  }
  theme::draw_text(ImGui::GetWindowDrawList(), fam, size, bb->Min, colour, text);
  return r;
}

void skip(float y) {
  ImGui::SetCursorScreenPos(ImVec2(ImGui::GetCursorScreenPos().x, ImGui::GetCursorScreenPos().y + y));
}

}  // namespace

// Trash is tested without looking at the filters, so a filtered Trash still reads as empty. Picks
// and the whole library get their own message only with default filters; with any filter set, and
// for all other scopes, the general one is used. The views in the result point at constants, so
// they stay valid after the return.
EmptyMessage empty_message(const Scope& scope, const Filters& filters) {
  const bool plain = filters == Filters{};
  if (std::holds_alternative<scope::Trash>(scope))
    return {icons::TRASH, "Trash is empty", "Deleted photos wait here before they're gone"};
  if (std::holds_alternative<scope::Picks>(scope) && plain)
    return {icons::FLAG, "No picks yet", "Press P on a photo to pick it"};
  if (std::holds_alternative<scope::All>(scope) && plain)
    return {icons::IMAGES, "Your library is empty", "Drop a folder, card or drive here, or", true};
  return {icons::MAGNIFYING_GLASS, kNothing, kClear};
}

void empty_state(App& a) {
  const EmptyMessage m = empty_message(a.scope, a.filters);
  // Both are read before the cursor moves, since the space ImGui reports as available shrinks as
  // the cursor goes down.
  const ImVec2 origin = ImGui::GetCursorScreenPos();
  const ImVec2 avail = ImGui::GetContentRegionAvail();
  const float left = origin.x, width = avail.x;
  // With no item spacing, the gaps between pieces are exactly those given to skip. The pop at the
  // end must be reached on every path.
  ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, ImVec2(0, 0));
  // Starts 30% of the way down, rounded to 1/32 of a point: a height of 701 gives 210.3, which
  // becomes 210.3125.
  skip(std::round(0.3f * avail.y * 32) / 32);

  ImGui::SetCursorScreenPos(ImVec2(left + (width - 88) / 2, ImGui::GetCursorScreenPos().y));
  if (auto bb = widgets::allocate(ImVec2(88, 88))) {
    ImDrawList* dl = ImGui::GetWindowDrawList();
    const theme::Color32 accent = theme::opaque(theme::accent());
    const ImVec2 c = bb->GetCenter();
    dl->AddCircleFilled(c, 44, theme::straight(theme::scaled(accent, 0.08f)), 64);
    // Lies over the larger disc, so the two faint tints add up behind the icon.
    dl->AddCircleFilled(c, 30, theme::straight(theme::scaled(accent, 0.1f)), 48);
    widgets::centred_text(dl, Family::Proportional, 34, c, accent, theme::glyph(m.icon));
  }
  skip(12);
  centred_line(Family::Semibold, 18, theme::opaque(theme::TEXT_WHITE), m.title, left, width);
  skip(2);
  centred_line(Family::Proportional, 13, theme::opaque(theme::TEXT_GREY), m.subtitle, left, width);
  if (m.ways_in) {
    skip(12);
    const std::string label = theme::glyph(icons::TRAY_ARROW_DOWN) + "  Import photos";
    const ImVec2 ls = theme::text_size(Family::Semibold, 13, label);
    // Leaves 16 points on each side of the label but never goes below 170: a label of 150 gives
    // 182, one of 120 gives 170.
    const ImVec2 size(std::max(170.0f, ls.x + 32), 34);
    ImGui::SetCursorScreenPos(ImVec2(left + (width - size.x) / 2, ImGui::GetCursorScreenPos().y));
    if (auto bb = widgets::allocate(size)) {
      const widgets::Response r = widgets::interact(*bb, widgets::id_of("empty-import"));
      ImDrawList* dl = ImGui::GetWindowDrawList();
      dl->AddRectFilled(bb->Min, bb->Max, theme::straight(theme::opaque(theme::accent())), 9);
      widgets::centred_text(dl, Family::Semibold, 13, bb->GetCenter(), panels::on_accent(theme::accent()), label);
      if (r.clicked) panels::open_import(a, false);
    }
    skip(10);
    const theme::Color32 link = theme::light_accent();
    if (onboarding::lightroom_found(a)) {
      if (centred_line(Family::Proportional, 12.5f, link, "Coming from Lightroom? Bring your library over", left, width,
                       true)
              .clicked)
        a.open_lightroom();
      skip(6);
    }
    // Linking is offered only while no syncer is running. The click just sets the step; frame::ui
    // calls onboarding::onboarding each frame.
    if (!a.syncer) {
      if (centred_line(Family::Proportional, 12.5f, link, "Using Brisolt on another computer? Link this computer", left,
                       width, true)
              .clicked)
        a.onboarding_step = 1;
    }
  }
  ImGui::PopStyleVar();
}

}  // namespace brisolt::desktop::grid
