#include "toolkit/panels.h"

#include <imgui_internal.h>

#include <algorithm>
#include <cmath>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/log.h"
#include "toolkit/chrome.h"
#include "toolkit/probe.h"
#include "toolkit/widgets.h"

namespace brisolt::desktop::panels {

using theme::Color32;
using theme::Family;
using theme::Rgba;

namespace {

constexpr float kSheetMargin = 24, kSheetRadius = 26;
// Between a sheet and the menu bar or the window's edges.
constexpr float kSheetGap = 8;

// Where a sheet may lie: below the menu bar, inside the window.
ImRect sheet_room() {
  const ImVec2 d = ImGui::GetIO().DisplaySize;
  const float top = chrome::TOP + kSheetGap;
  return ImRect(kSheetGap, top, std::max(d.x - kSheetGap, kSheetGap + 1), std::max(d.y - kSheetGap, top + 1));
}
constexpr Rgba kCardFill{43, 43, 47}, kCardHover{53, 53, 58}, kCardBorder{52, 52, 57};

ImU32 col(Color32 c) { return theme::straight(c); }

void shadow(const ImRect& r) {
  // A soft drop shadow: rings spreading below the sheet, fading outward.
  ImDrawList* dl = ImGui::GetBackgroundDrawList();
  for (int k = 1; k <= 14; ++k) {
    const float g = static_cast<float>(k) * 4;
    const float fade = 1 - static_cast<float>(k) / 15;
    dl->AddRect(ImVec2(r.Min.x - g, r.Min.y + 18 - g), ImVec2(r.Max.x + g, r.Max.y + 18 + g),
                col(theme::black_alpha(static_cast<std::uint8_t>(150 * fade * fade / 8))), kSheetRadius + g, 0, 4);
  }
}

// Whether a modal other than the caller's is up (shown this frame or the last).
bool other_modal_open() {
  for (const ImGuiPopupData& p : ImGui::GetCurrentContext()->OpenPopupStack)
    if (p.Window && (p.Window->Flags & ImGuiWindowFlags_Modal) && (p.Window->Active || p.Window->WasActive))
      return true;
  return false;
}

}  // namespace

std::optional<ImRect> modal_rect() {
  for (const ImGuiPopupData& p : ImGui::GetCurrentContext()->OpenPopupStack)
    if (p.Window && (p.Window->Flags & ImGuiWindowFlags_Modal) && (p.Window->Active || p.Window->WasActive))
      return p.Window->Rect();
  return std::nullopt;
}

Color32 on_accent(Rgba a) {
  const double luminance = 0.2126 * a.r + 0.7152 * a.g + 0.0722 * a.b;
  return luminance > 150 ? theme::opaque(30, 20, 5) : theme::opaque(theme::WHITE);
}

namespace {

// Where each sheet was shown lately. A sheet that grows or shrinks is placed anew a frame later,
// and a person (or a slow frame) aims from what was on screen a moment ago: a press inside any
// place the sheet took within that moment was meant for the sheet, not for the backdrop. A place
// counts as on screen until the frame that replaced it, however long the window sat idle before.
struct Shown {
  ImRect rect;
  double until = 0;
};
constexpr double kAimSeconds = 0.6;

bool same(const ImRect& a, const ImRect& b) {
  return a.Min.x == b.Min.x && a.Min.y == b.Min.y && a.Max.x == b.Max.x && a.Max.y == b.Max.y;
}

// Notes where `sheet` is shown this frame; true when `press` falls where it was shown within the
// moment before.
bool shown_lately_at(ImGuiID sheet, const ImRect& now, const ImVec2& press) {
  static std::unordered_map<ImGuiID, std::vector<Shown>> places;
  const double t = ImGui::GetTime();
  auto& list = places[sheet];  // the place shown last frame is the last one
  if (!list.empty()) list.back().until = t;
  std::erase_if(list, [&](const Shown& s) { return t - s.until > kAimSeconds; });
  const bool inside = std::ranges::any_of(list, [&](const Shown& s) { return s.rect.Contains(press); });
  std::erase_if(list, [&](const Shown& s) { return same(s.rect, now); });
  list.push_back({now, t});
  return inside;
}

}  // namespace

bool begin_sheet(const char* id, bool dismissable, bool& asked_close) {
  if (!ImGui::IsPopupOpen(id)) {
    // One sheet at a time: opening this one would close the sheet that is up (both at the same
    // level), so a second request waits until the first is gone.
    if (other_modal_open()) return false;
    ImGui::OpenPopup(id);
  }
  ImGuiStyle& style = ImGui::GetStyle();
  // Drawn at the end of the frame from the style, so it is set rather than pushed.
  style.Colors[ImGuiCol_ModalWindowDimBg] = theme::straight_vec4(theme::black_alpha(150));
  const ImGuiIO& io = ImGui::GetIO();
  // Centred below the menu bar and never taller than the room there: a sheet with more to show
  // scrolls its body (begin_sheet_body), its buttons staying in view.
  const ImRect room = sheet_room();
  ImGui::SetNextWindowPos(room.GetCenter(), ImGuiCond_Always, ImVec2(0.5f, 0.5f));
  ImGui::SetNextWindowSizeConstraints(ImVec2(0, 0), room.GetSize());
  ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(kSheetMargin, kSheetMargin));
  ImGui::PushStyleVar(ImGuiStyleVar_WindowRounding, kSheetRadius);
  ImGui::PushStyleVar(ImGuiStyleVar_PopupRounding, kSheetRadius);
  ImGui::PushStyleVar(ImGuiStyleVar_PopupBorderSize, 1);
  ImGui::PushStyleVar(ImGuiStyleVar_WindowBorderSize, 1);
  ImGui::PushStyleColor(ImGuiCol_PopupBg, col(theme::opaque(theme::PANEL_FILL)));
  ImGui::PushStyleColor(ImGuiCol_Border, col(theme::white_alpha(18)));
  const bool open =
      ImGui::BeginPopupModal(id, nullptr,
                             ImGuiWindowFlags_NoTitleBar | ImGuiWindowFlags_NoMove | ImGuiWindowFlags_NoResize |
                                 ImGuiWindowFlags_AlwaysAutoResize | ImGuiWindowFlags_NoSavedSettings);
  ImGui::PopStyleColor(2);
  ImGui::PopStyleVar(5);
  if (!open) return false;
  ImGuiWindow* w = ImGui::GetCurrentWindow();
  shadow(w->Rect());
  probe::note(std::string("sheet/") + id, w->Rect());
  const bool aimed_at_sheet = shown_lately_at(w->ID, w->Rect(), io.MousePos);
  // The click that opened the sheet is not a click on its backdrop.
  if (dismissable && !ImGui::IsWindowAppearing() && ImGui::IsWindowFocused(ImGuiFocusedFlags_ChildWindows)) {
    const bool outside =
        ImGui::IsMouseClicked(ImGuiMouseButton_Left) && !w->Rect().Contains(io.MousePos) && !aimed_at_sheet;
    const bool escape = ImGui::IsKeyPressed(ImGui::GetKeyIndex(ImGuiKey_Escape), false);
    if (outside)
      base::logger("brisolt_desktop::sheets")
          ->info("sheet {} closed by a press at {:.0f},{:.0f} outside {:.0f},{:.0f} {:.0f},{:.0f}", id, io.MousePos.x,
                 io.MousePos.y, w->Pos.x, w->Pos.y, w->Pos.x + w->Size.x, w->Pos.y + w->Size.y);
    else if (escape) base::logger("brisolt_desktop::sheets")->info("sheet {} closed by Escape", id);
    if (escape || outside) asked_close = true;
  }
  return true;
}

// A sheet that resizes is placed anew only in the next frame: the frame loop notices and asks for it.
void end_sheet() { ImGui::EndPopup(); }

namespace {

// The body being drawn: its height and the most it may take; the first time, before its content
// is known, it is measured laid out in the sheet itself, from `top`.
struct Body {
  float height = 0, limit = 0;
  ImGuiID key = 0;
  std::optional<float> top;
};
Body body_drawn;
bool body_resized = false;

}  // namespace

void begin_sheet_body(const char* id, float width, float footer) {
  // The body's height is its content's, as measured in the last frame, up to what the room leaves
  // below what is above it and above the footer.
  const ImGuiID key = ImGui::GetID(id);
  const float content = ImGui::GetStateStorage()->GetFloat(key, 0);
  const float limit =
      std::max(sheet_room().GetHeight() - ImGui::GetCursorPosY() - footer - kSheetMargin, 4 * ImGui::GetFontSize());
  if (content <= 0) {
    body_drawn = Body{0, limit, key, ImGui::GetCursorScreenPos().y};
    return;
  }
  const bool scrolls = content > limit;
  const float height = std::min(content, limit);
  body_drawn = Body{height, limit, key, std::nullopt};
  ImGui::BeginChild(id, ImVec2(width + (scrolls ? ImGui::GetStyle().ScrollbarSize : 0), height), false,
                    ImGuiWindowFlags_NoBackground);
}

void end_sheet_body() {
  if (body_drawn.top) {
    const float content = ImGui::GetCurrentWindow()->DC.CursorMaxPos.y - *body_drawn.top;
    ImGui::GetStateStorage()->SetFloat(body_drawn.key, std::max(content, 1.0f));
    body_resized = true;
    return;
  }
  ImGuiWindow* body = ImGui::GetCurrentWindow();
  const ImGuiID key = body->ChildId;
  const float content = body->DC.CursorMaxPos.y - body->DC.CursorStartPos.y;
  ImGui::EndChild();
  ImGui::GetStateStorage()->SetFloat(key, content);
  if (std::abs(std::min(content, body_drawn.limit) - body_drawn.height) >= 1) body_resized = true;
}

bool sheet_body_resized() { return std::exchange(body_resized, false); }

float primary_width(std::string_view text) {
  return std::max(120.0f, theme::text_size(Family::Semibold, 13, text).x + 36);
}

float secondary_width(std::string_view text, float min_width) {
  return std::max(min_width,
                  theme::text_size(Family::Proportional, theme::BODY, text).x + 2 * ImGui::GetStyle().FramePadding.x);
}

bool primary(std::string_view text, bool enabled) {
  auto bb = widgets::allocate(ImVec2(primary_width(text), 34));
  if (!bb) return false;
  const ImGuiID id = widgets::id_of(text);
  if (!enabled) ImGui::BeginDisabled();
  const widgets::Response r = widgets::interact(*bb, id);
  probe::note(text, *bb);
  if (!enabled) ImGui::EndDisabled();
  ImDrawList* dl = ImGui::GetWindowDrawList();
  const Color32 fill = enabled ? theme::opaque(theme::accent()) : theme::opaque(theme::PLAIN_TRACK);
  const Color32 ink = enabled ? on_accent(theme::accent()) : theme::opaque(theme::DIM_GREY);
  dl->AddRectFilled(bb->Min, bb->Max, col(fill), 18);
  widgets::centred_text(dl, Family::Semibold, 13, bb->GetCenter(), ink, text);
  return enabled && r.clicked;
}

bool secondary(std::string_view text, ImVec2 min_size) {
  ImGui::PushStyleColor(ImGuiCol_Text, col(theme::opaque(theme::TEXT_GREY)));
  const std::string label(text);
  const bool clicked = ImGui::Button(label.c_str(), ImVec2(secondary_width(text, min_size.x), min_size.y));
  probe::note_last_item(text);
  ImGui::PopStyleColor();
  return clicked;
}

bool mode_card(std::string_view glyph, std::string_view title, std::string_view description, float width,
               bool selected) {
  auto bb = widgets::allocate(ImVec2(width, 64));
  if (!bb) return false;
  const ImGuiID id = widgets::id_of(title);
  const widgets::Response r = widgets::interact(*bb, id);
  probe::note(title, *bb);
  if (selected) probe::note(std::string(title) + "/on", *bb);
  const float s = widgets::animate(id, "s", selected, 0.2f);
  const float h = widgets::animate(id, "h", r.hovered, 0.12f);
  const Rgba accent = theme::accent();
  const Color32 base = theme::mix(kCardFill, kCardHover, h);
  const Color32 fill = theme::mix(Rgba{base.r, base.g, base.b, 255}, Rgba{accent.r, accent.g, accent.b, 41}, s);
  ImDrawList* dl = ImGui::GetWindowDrawList();
  dl->AddRectFilled(bb->Min, bb->Max, col(fill), 14);
  const float border = 1 + s;
  const float inset = border / 2;
  dl->AddRect(ImVec2(bb->Min.x + inset, bb->Min.y + inset), ImVec2(bb->Max.x - inset, bb->Max.y - inset),
              col(theme::mix(kCardBorder, accent, s)), 14, 0, border);
  const float cy = bb->GetCenter().y;
  widgets::centred_text(dl, Family::Proportional, 18, ImVec2(bb->Min.x + 20, cy),
                        theme::mix(theme::TEXT_GREY, accent, s), glyph);
  const ImVec2 t = theme::text_size(Family::Medium, 13, title);
  theme::draw_text(dl, Family::Medium, 13, ImVec2(bb->Min.x + 40, cy - 8 - t.y / 2), theme::opaque(theme::TEXT_WHITE),
                   title);
  const ImVec2 d = theme::text_size(Family::Proportional, 11.5f, description);
  theme::draw_text(dl, Family::Proportional, 11.5f, ImVec2(bb->Min.x + 40, cy + 10 - d.y / 2),
                   theme::opaque(theme::DIM_GREY), description);
  return r.clicked;
}

bool link(std::string_view text, float size) {
  const ImVec2 sz = theme::text_size(Family::Proportional, size, text);
  auto bb = widgets::allocate(sz);
  if (!bb) return false;
  const widgets::Response r = widgets::interact(*bb, widgets::id_of(text));
  probe::note(text, *bb);
  if (r.hovered) ImGui::SetMouseCursor(ImGuiMouseCursor_Hand);
  theme::draw_text(ImGui::GetWindowDrawList(), Family::Proportional, size, bb->Min,
                   theme::mix(theme::accent(), theme::WHITE, 0.22f), text);
  return r.clicked;
}

}  // namespace brisolt::desktop::panels
