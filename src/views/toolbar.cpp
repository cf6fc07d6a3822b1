/*
 * Draws the toolbar strip anew each frame and works out how much of it fits the window. toolbar()
 * reads the widths stored by the previous frame, choose_fit turns them into a level from 0 (roomy)
 * to 5 (tightest), and plan_row decides which controls stay, shrink or move to the overflow menu.
 * The right group is drawn first, from the right edge inwards, and the title and filters share
 * what is left. The new widths go back into ImGui's window storage for the next frame. Controls
 * write straight into App, and a changed filter marks its lists stale at the end.
 */
#include "views/toolbar.h"

#include <algorithm>
#include <chrono>
#include <cmath>

#include <fmt/format.h>

#include "app/app.h"
#include "app/commands.h"
#include "toolkit/probe.h"
#include "toolkit/widgets.h"
#include "views/import_button.h"

namespace brisolt::desktop::toolbar {

namespace {

using theme::Family;
using Sort = catalog::query::Sort;

// Savings between fit levels, which choose_fit subtracts and right_at_zero adds back. They follow
// the drawn sizes: 118 is the 110 size pill plus an 8 gap, 40 is the search going from 190 to 150,
// 226 is the search going from 150 to 42 plus a 160 sort button going to 42, and 50 is an icon
// plus its gap. kFilterButton is the 96 given to the Filters button plus a gap. Resizing a control
// means updating these too.
constexpr float kSlider = 118, kNarrowSearch = 40, kIcons = 226, kSortIcon = 50, kFilterButton = 104;
// An icon button, the view switcher, the thumbnail-size pill, and the gap between the right
// group's controls.
constexpr float kIcon = 42, kViews = 118, kSizePill = 110, kRightGap = 8;
// Below this the title is left out.
constexpr float kMinTitle = 48;

// Strips ASCII whitespace from both ends; empty or all-blank input gives an empty string.
std::string trimmed(std::string_view s) {
  const auto first = s.find_first_not_of(" \t\r\n\f\v");
  if (first == std::string_view::npos) return {};
  const auto last = s.find_last_not_of(" \t\r\n\f\v");
  return std::string(s.substr(first, last - first + 1));
}

void tooltip(bool hovered, const std::string& text) {
  if (hovered && !text.empty()) ImGui::SetTooltip("%s", text.c_str());
}

// Places the next control of a right-to-left row of width w, centred on the row's middle.
struct RightRow {
  float x, mid;
  // Width taken so far, gaps included. Zero marks the first control, which gets no gap: placing 42
  // and then 118 leaves used at 42 + 8 + 118 = 168.
  float used = 0;
  void place(float w, float h) {
    if (used > 0) {
      x -= 8;
      used += 8;
    }
    x -= w;
    used += w;
    ImGui::SetCursorScreenPos(ImVec2(x, std::floor(mid - h / 2)));
  }
};

// --- the filters ---

struct LabelColour {
  model::ColorLabel label;
  theme::Rgba rgb;
  const char* name;
};
// label_filter loops over exactly five entries and sizes its pill for them, so adding a colour
// means changing both.
constexpr LabelColour kLabels[] = {{model::ColorLabel::red, {224, 79, 79}, "red"},
                                   {model::ColorLabel::yellow, {230, 194, 58}, "yellow"},
                                   {model::ColorLabel::green, {93, 184, 93}, "green"},
                                   {model::ColorLabel::blue, {79, 141, 224}, "blue"},
                                   {model::ColorLabel::purple, {160, 108, 213}, "purple"}};
// Indexed by the values of flag_value and flag_of, so the order of the three must stay in step.
constexpr const char* kFlagChoices[] = {"All", "Picks", "Unflagged", "Rejects"};

// Maps the filter to its segment index. No filter is 0, while Flag::none is 2, because "Unflagged"
// is a real choice that differs from "All". flag_of is the inverse.
std::uint8_t flag_value(const std::optional<model::Flag>& f) {
  if (!f) return 0;
  switch (*f) {
    case model::Flag::pick: return 1;
    case model::Flag::none: return 2;
    case model::Flag::reject: return 3;
  }
  return 0;
}
std::optional<model::Flag> flag_of(std::uint8_t v) {
  switch (v) {
    case 1: return model::Flag::pick;
    case 2: return model::Flag::none;
    case 3: return model::Flag::reject;
    default: return std::nullopt;
  }
}

void flag_filter(App& a, bool glass) {
  std::vector<widgets::Segment> segs;
  for (std::uint8_t i = 0; i < 4; ++i) segs.push_back({i, kFlagChoices[i]});
  std::uint8_t v = flag_value(a.filters.flag);
  if (widgets::segmented_in("flag-filter", segs, v, glass)) a.filters.flag = flag_of(v);
}

// Popups that close_popover_for_click treats as its own. A new toolbar popup has to be listed
// here, and has to call below() so that its opener's rectangle is stored.
constexpr const char* kPopovers[] = {"filters-popup", "sort-popup", "search-popup", "more-popup"};

// Base of four consecutive storage keys (key to key + 3) holding the opener's left, top, right and
// bottom. Seeding the hash with the popup's ID gives each popup its own set.
ImGuiID opener_key(ImGuiID popup) { return ImHashStr("opener", 0, popup); }

// The next popup, `popup`, opens under `button`: left-aligned with it, or right-aligned in the
// window's right half so that it stays inside the window.
void below(const char* popup, const ImRect& button) {
  ImGuiStorage* st = ImGui::GetStateStorage();
  const ImGuiID key = opener_key(ImGui::GetID(popup));
  // Kept for close_popover_for_click, which runs at the start of the next frame, before the
  // buttons have been laid out again.
  st->SetFloat(key, button.Min.x);
  st->SetFloat(key + 1, button.Min.y);
  st->SetFloat(key + 2, button.Max.x);
  st->SetFloat(key + 3, button.Max.y);
  const bool right_half = button.GetCenter().x > ImGui::GetIO().DisplaySize.x / 2;
  // Applies to the next window begun, so the matching BeginPopup has to follow directly.
  // BeginPopup discards the position when the popup is closed, which is why this can run each
  // frame.
  ImGui::SetNextWindowPos(ImVec2(right_half ? button.Max.x : button.Min.x, button.Max.y + 6), ImGuiCond_Always,
                          ImVec2(right_half ? 1.0f : 0.0f, 0.0f));
}

// The toolbar's popups are popovers: a click on the toolbar outside the open one (and outside the
// button that opened it, which closes it by itself) closes it and also reaches the control it fell
// on. ImGui alone would spend that click on closing. True when it closed one.
bool close_popover_for_click() {
  ImGuiContext& g = *ImGui::GetCurrentContext();
  // Exactly one open popup is required, so a click is left to ImGui when something is nested on
  // top of the popover.
  if (g.OpenPopupStack.Size != 1 || !ImGui::IsMouseClicked(ImGuiMouseButton_Left)) return false;
  if (g.HoveredWindow != ImGui::GetCurrentWindow()) return false;
  const ImGuiID open = g.OpenPopupStack[0].PopupId;
  // The IDs are rebuilt from the names, which matches only in the window and at the ID level where
  // OpenPopup was called. That is why this runs directly inside the toolbar window.
  const bool ours = std::any_of(std::begin(kPopovers), std::end(kPopovers),
                                [&](const char* name) { return ImGui::GetID(name) == open; });
  if (!ours) return false;
  ImGuiStorage* st = ImGui::GetStateStorage();
  const ImGuiID key = opener_key(open);
  const ImRect opener(st->GetFloat(key), st->GetFloat(key + 1), st->GetFloat(key + 2), st->GetFloat(key + 3));
  // Closing here on the opener's own button would let that button see the click and open the popup
  // again.
  if (opener.Contains(ImGui::GetIO().MousePos)) return false;
  // Focus goes back under the popup, which also ends the edit of a field inside it.
  ImGui::ClosePopupToLevel(0, true);
  return true;
}

// A pill of the filters: glass in the toolbar, plain in the popup.
ImRect pill(float width, bool glass) {
  const float h = glass ? 32 : 26;
  const ImVec2 at = ImGui::GetCursorScreenPos();
  const ImRect r(at, ImVec2(at.x + width, at.y + h));
  // Reserves the space and moves the cursor on, so callers that draw inside the pill must work
  // from the returned rectangle.
  ImGui::ItemSize(r.GetSize());
  ImDrawList* dl = ImGui::GetWindowDrawList();
  if (glass) theme::glass(dl, r, 0);
  else dl->AddRectFilled(r.Min, r.Max, theme::straight(theme::opaque(theme::PLAIN_TRACK)), 13);
  return r;
}

void rating_filter(App& a, bool glass) {
  const ImRect r = pill(118, glass);
  // The stars are placed by moving the cursor back into the pill; restoring it afterwards keeps
  // the layout as if only the pill had been added.
  const ImVec2 after = ImGui::GetCursorScreenPos();
  const float star_h = 13 + 6;
  ImGui::SetCursorScreenPos(ImVec2(r.Min.x + 10, r.GetCenter().y - star_h / 2));
  const widgets::StarsResult s =
      widgets::stars("rating-filter", a.filters.min_rating, theme::opaque(theme::DIM_GREY), 13);
  if (s.clicked) a.filters.min_rating = s.rating;
  ImGui::SetCursorScreenPos(after);
}

// Draws one dot per colour label, each toggled by a click. Several labels can be on at once, and
// an empty list means no label filter.
void label_filter(App& a, bool glass) {
  const ImRect r = pill(112, glass);
  ImDrawList* dl = ImGui::GetWindowDrawList();
  ImGuiWindow* w = ImGui::GetCurrentWindow();
  for (int i = 0; i < 5; ++i) {
    const LabelColour& lc = kLabels[i];
    // Centres are 20 apart and start 16 in, so the last is at 96 and leaves 16 on the right of the
    // 112-wide pill. The 18-wide hit boxes therefore stay 2 apart.
    const ImVec2 c(r.Min.x + 16 + 20 * static_cast<float>(i), r.GetCenter().y);
    const ImRect box(c.x - 9, c.y - 11, c.x + 9, c.y + 11);
    const ImGuiID id = ImHashData(&i, sizeof i, w->GetID("label-filter"));
    const widgets::Response resp = widgets::interact(box, id);
    probe::note(fmt::format("label-filter/{}", lc.name), box);
    const bool hovered = resp.hovered, clicked = resp.clicked;
    auto& labels = a.filters.labels;
    // Taken before the click is handled, so the dot is drawn in its old state this frame and the
    // click below flips that state.
    const bool on = std::find(labels.begin(), labels.end(), lc.label) != labels.end();
    const float t = widgets::animate(id, "t", hovered || on, 0.12f);
    const float radius = 4.5f + 1.5f * t;
    if (on) {
      dl->AddCircleFilled(c, radius, theme::straight(theme::opaque(lc.rgb)), 20);
      dl->AddCircle(c, 8, theme::straight(theme::scaled(theme::opaque(lc.rgb), 179.0f / 255)), 24, 1.5f);
    } else {
      dl->AddCircleFilled(c, radius, theme::straight(theme::scaled(theme::opaque(lc.rgb), 0.45f + 0.4f * t)), 20);
    }
    if (hovered) ImGui::SetTooltip("Label: %s", lc.name);
    if (clicked) {
      if (on) labels.erase(std::remove(labels.begin(), labels.end(), lc.label), labels.end());
      else labels.push_back(lc.label);
    }
  }
}

// Sort choices as plain entries, shared by the Filters popup in its compact form and by the
// overflow menu.
void filter_popup_sort(App& a) {
  widgets::caption("Sort");
  for (Sort s : {Sort::capture_desc, Sort::capture_asc, Sort::import_desc}) {
    const std::string name(sort_label(s));
    if (ImGui::Selectable(name.c_str(), a.filters.sort == s)) a.filters.sort = s;
    if (probe::on()) probe::note_last_item(fmt::format("sort/{}", name));
  }
}

std::string filter_label() { return fmt::format("{}  Filters", theme::glyph(0xE266)); }

// Must use the same text, font size and minimum of 96 as the button drawn by filter_button, since
// plan_row reserves this width for it.
float filter_button_width() {
  return widgets::glass_button_width(theme::text_size(Family::Medium, 12.5f, filter_label()).x, 96);
}

// `compact`: the popup lists the sorts too. `icon`: the button without its label.
void filter_button(App& a, bool compact, bool icon) {
  // Counted before the popup is drawn, so the badge and the "Clear filters" entry reflect the
  // filters at the start of this call and follow a change one frame later.
  const int count = active_filters(a.filters);
  const widgets::Response r = icon ? widgets::glass_icon("filters-button", theme::glyph(0xE266), "Filters", count > 0)
                                   : widgets::glass_button("filters-button", filter_label(), 96);
  if (count > 0) {
    ImDrawList* dl = ImGui::GetWindowDrawList();
    const ImVec2 c(r.rect.Max.x - 5, r.rect.Min.y + 5);
    const theme::Rgba acc = theme::accent();
    dl->AddCircleFilled(c, 7.5f, theme::straight(theme::opaque(acc)), 20);
    // Perceived brightness of the accent, with green weighing most, picks a readable digit colour.
    // An accent of (230, 194, 58) gives about 192 and dark text; (79, 141, 224) gives about 134
    // and white text.
    const float lum = 0.2126f * acc.r + 0.7152f * acc.g + 0.0722f * acc.b;
    const std::string n = std::to_string(count);
    const ImVec2 sz = theme::text_size(Family::Semibold, 10, n);
    theme::draw_text(dl, Family::Semibold, 10, ImVec2(c.x - sz.x / 2, c.y - sz.y / 2),
                     lum > 150 ? theme::Color32{30, 20, 5, 255} : theme::opaque(theme::WHITE), n);
  }
  if (r.clicked) ImGui::OpenPopup("filters-popup");
  below("filters-popup", r.rect);
  if (ImGui::BeginPopup("filters-popup")) {
    ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, ImVec2(8, 8));
    // The Picks scope already fixes the flag, so a flag choice is left out there; the toolbar does
    // the same for the wide form.
    if (!std::holds_alternative<scope::Picks>(a.scope)) {
      widgets::caption("Flag");
      flag_filter(a, false);
    }
    widgets::caption("Rating");
    rating_filter(a, false);
    widgets::caption("Label");
    label_filter(a, false);
    if (compact) filter_popup_sort(a);
    if (count > 0) {
      if (ImGui::Button("Clear filters")) clear_filters(a.filters);
      probe::note_last_item("clear-filters");
    }
    ImGui::PopStyleVar();
    ImGui::EndPopup();
  }
}

// The search field, `width` wide: glass in the toolbar, plain in the popup.
void search_field(App& a, bool glass, float width, bool take_focus) {
  const float h = glass ? 32 : 28;
  const ImVec2 at = ImGui::GetCursorScreenPos();
  const ImRect r(at, ImVec2(at.x + width, at.y + h));
  ImGui::ItemSize(r.GetSize());
  ImDrawList* dl = ImGui::GetWindowDrawList();
  ImGuiWindow* w = ImGui::GetCurrentWindow();
  // Computed from the same "##search" label that input_text gets below, so the focus ring can be
  // drawn before the field itself exists this frame. Both strings have to change together.
  const ImGuiID field = w->GetID("##search");
  const bool focused = ImGui::GetActiveID() == field;
  const float radius = std::min(h / 2, 255.0f);
  if (glass) theme::glass(dl, r, 0);
  else dl->AddRectFilled(r.Min, r.Max, theme::straight(theme::opaque(theme::PLAIN_TRACK)), radius);
  if (focused) {
    // The 0.55 on the channels goes with the alpha of 140, which is about 0.55 of 255.
    const theme::Color32 ring{static_cast<std::uint8_t>(std::lround(theme::accent().r * 0.55f)),
                              static_cast<std::uint8_t>(std::lround(theme::accent().g * 0.55f)),
                              static_cast<std::uint8_t>(std::lround(theme::accent().b * 0.55f)), 140};
    dl->AddRect(ImVec2(r.Min.x - 1.5f, r.Min.y - 1.5f), ImVec2(r.Max.x + 1.5f, r.Max.y + 1.5f), theme::straight(ring),
                radius, 0, 2.5f);
  }
  const std::string lens = theme::glyph(0xE30C);
  const ImVec2 ls = theme::text_size(Family::Proportional, 13, lens);
  theme::draw_text(dl, Family::Proportional, 13, ImVec2(r.Min.x + 12, r.GetCenter().y - ls.y / 2),
                   theme::opaque(theme::DIM_GREY), lens);

  // Leaves 30 on the left for the lens and 26 on the right for the clear button, whose hit box
  // reaches 23 in from the edge. At 190 wide the field gets 134.
  const float field_w = std::max(r.GetWidth() - 56, 10.0f);
  ImGui::SetCursorScreenPos(ImVec2(r.Min.x + 30, r.Min.y));
  // Half of the height left over by the font goes above and below the text, making the input frame
  // exactly as tall as the pill.
  ImGui::PushStyleVar(ImGuiStyleVar_FramePadding, ImVec2(0, (h - ImGui::GetFontSize()) / 2));
  ImGui::PushStyleColor(ImGuiCol_FrameBg, IM_COL32(0, 0, 0, 0));
  ImGui::PushStyleColor(ImGuiCol_TextDisabled, theme::straight_vec4(theme::opaque(theme::DIM_GREY)));
  ImGui::SetNextItemWidth(field_w);
  // Focus goes to the next widget submitted, so nothing may come between this and the input.
  if (take_focus) ImGui::SetKeyboardFocusHere();
  widgets::input_text("##search", "Search", a.filters.text);
  probe::note_last_item("search-field");
  ImGui::PopStyleColor(2);
  ImGui::PopStyleVar();

  if (!a.filters.text.empty()) {
    const ImVec2 c(r.Max.x - 14, r.GetCenter().y);
    const ImRect box(c.x - 9, c.y - 9, c.x + 9, c.y + 9);
    const ImGuiID id = ImHashStr("clear", 0, field);
    const widgets::Response resp = widgets::interact(box, id);
    probe::note("search-clear", box);
    const bool hovered = resp.hovered, clicked = resp.clicked;
    const std::string x = theme::glyph(0xE4F8);
    const ImVec2 xs = theme::text_size(Family::Proportional, 14, x);
    theme::draw_text(dl, Family::Proportional, 14, ImVec2(c.x - xs.x / 2, c.y - xs.y / 2),
                     theme::opaque(hovered ? theme::TEXT_WHITE : theme::DIM_GREY), x);
    if (clicked) a.filters.text.clear();
  }
  ImGui::SetCursorScreenPos(ImVec2(r.Max.x, r.Min.y));
}

// --- the right-hand group ---

bool info_visible(const App& a) { return chrome::info_shown(a.info_mode, a.window_width); }

// Changes the view for both the segmented control and the overflow menu. Grid and Develop go
// through their commands; Loupe is set directly and needs a focused photo, so without one the
// request is ignored.
void switch_view(App& a, View to) {
  switch (to) {
    case View::Grid: commands::apply(a, {menu::Kind::Grid, 0}); break;
    case View::Loupe:
      if (!a.focus) break;
      // Develop is left through the Grid command before the Loupe is entered, not by overwriting
      // the view alone.
      if (a.view == View::Develop) commands::apply(a, {menu::Kind::Grid, 0});
      a.view = View::Loupe;
      break;
    case View::Develop: commands::apply(a, {menu::Kind::Develop, 0}); break;
  }
}

// Without a focused photo the click does nothing. The toolbar icon is not disabled in that case,
// so this check is what stops it.
void export_clicked(App& a) {
  if (a.focus) a.start_export();
}

void view_switcher(App& a) {
  const ImVec2 at = ImGui::GetCursorScreenPos();
  const ImRect r(at, ImVec2(at.x + 118, at.y + 32));
  ImGui::ItemSize(r.GetSize());
  ImDrawList* dl = ImGui::GetWindowDrawList();
  theme::glass(dl, r, 0);
  ImGuiWindow* w = ImGui::GetCurrentWindow();
  const ImGuiID id = w->GetID("tb-view");
  struct Seg {
    char32_t glyph;
    const char* tip;
    View view;
  };
  constexpr Seg kSegs[] = {
      {0xE296, "Grid (G)", View::Grid}, {0xE626, "Loupe (Space)", View::Loupe}, {0xE434, "Develop (D)", View::Develop}};
  // The highlight slides to 38 times the view's numeric value, so the order of the View
  // enumerators has to match kSegs. Three segments of 38 plus 2 at each end make the 118 width
  // that plan_row counts as kViews.
  const float sel = widgets::animate(id, "x", static_cast<float>(a.view), 0.2f);
  const ImVec2 pill_min(r.Min.x + 2 + 38 * sel, r.Min.y + 2);
  dl->AddRectFilled(pill_min, ImVec2(pill_min.x + 38, pill_min.y + 28),
                    theme::straight(theme::scaled(theme::opaque(theme::accent()), 0.24f)), 14);
  for (int i = 0; i < 3; ++i) {
    const ImRect seg(r.Min.x + 2 + 38 * static_cast<float>(i), r.Min.y + 2, r.Min.x + 40 + 38 * static_cast<float>(i),
                     r.Min.y + 30);
    const ImGuiID sid = ImHashData(&i, sizeof i, id);
    const widgets::Response resp = widgets::interact(seg, sid);
    probe::note(kSegs[i].tip, seg);
    const bool hovered = resp.hovered, clicked = resp.clicked;
    const bool current = a.view == kSegs[i].view;
    const float h = widgets::animate(sid, "h", hovered, 0.12f);
    if (h > 0 && !current)
      dl->AddRectFilled(seg.Min, seg.Max, theme::straight(theme::white_alpha(static_cast<std::uint8_t>(14 * h))), 14);
    const theme::Color32 col = current ? theme::light_accent() : theme::mix(theme::TEXT_GREY, theme::TEXT_WHITE, h);
    const std::string g = theme::glyph(kSegs[i].glyph);
    const ImVec2 gs = theme::text_size(Family::Proportional, 16, g);
    theme::draw_text(dl, Family::Proportional, 16, ImVec2(seg.GetCenter().x - gs.x / 2, seg.GetCenter().y - gs.y / 2),
                     col, g);
    tooltip(hovered, kSegs[i].tip);
    if (clicked && !current) switch_view(a, kSegs[i].view);
  }
}

// A pill with an icon and a 64-wide slider that writes a.thumb_size directly, between 110 and 380.
// Its own width of 110 must equal kSizePill.
void thumb_size(App& a) {
  const ImVec2 at = ImGui::GetCursorScreenPos();
  const ImRect r(at, ImVec2(at.x + 110, at.y + 32));
  ImGui::ItemSize(r.GetSize());
  ImDrawList* dl = ImGui::GetWindowDrawList();
  theme::glass(dl, r, 0);
  const std::string g = theme::glyph(0xE464);
  const ImVec2 gs = theme::text_size(Family::Proportional, 13, g);
  theme::draw_text(dl, Family::Proportional, 13, ImVec2(r.Min.x + 12, r.GetCenter().y - gs.y / 2),
                   theme::opaque(theme::DIM_GREY), g);
  ImGui::SetCursorScreenPos(ImVec2(r.Max.x - 12 - 64, r.GetCenter().y - ImGui::GetFrameHeight() / 2));
  ImGui::SetNextItemWidth(64);
  ImGui::SliderFloat("##thumb-size", &a.thumb_size, 110, 380, "", ImGuiSliderFlags_NoInput);
  if (probe::on()) {
    // The knob, where ImGui draws it: a hand aims at that.
    const ImRect f(ImGui::GetItemRectMin(), ImGui::GetItemRectMax());
    // Repeats ImGui's slider geometry: 2 of padding at each end, with the knob's centre moving
    // over what remains after the knob's own width. With a 12-wide knob, size 245 gives t = 0.5
    // and an offset of 2 + 6 + 24 = 32, the middle of the 64.
    const float grab = ImGui::GetStyle().GrabMinSize, t = (a.thumb_size - 110) / (380 - 110);
    const float x = f.Min.x + 2 + grab / 2 + t * (f.GetWidth() - 4 - grab);
    probe::note("thumb-size/knob", ImRect(x - grab / 2, f.Min.y, x + grab / 2, f.Max.y));
  }
}

void sort_control(App& a, int fit) {
  widgets::Response r;
  const std::string name(sort_label(a.filters.sort));
  // Up to level 3 the button shows the sort's name, and from level 4 just an icon with the name as
  // its tooltip. right_controls and plan_row switch at the same level, so the three conditions
  // must agree.
  if (fit <= 3) {
    r = widgets::glass_button("tb-sort", fmt::format("{}  {}  {}", theme::glyph(0xE446), name, theme::glyph(0xE136)),
                              160);
    tooltip(r.hovered, "Sort");
  } else {
    r = widgets::glass_icon("tb-sort", theme::glyph(0xE446), name, false);
  }
  if (r.clicked) ImGui::OpenPopup("sort-popup");
  below("sort-popup", r.rect);
  if (ImGui::BeginPopup("sort-popup")) {
    // An invisible item that gives the popup a width of at least 170.
    ImGui::Dummy(ImVec2(170, 0));
    for (Sort s : {Sort::capture_desc, Sort::capture_asc, Sort::import_desc}) {
      const std::string mark = a.filters.sort == s ? theme::glyph(0xE182) : std::string(" ");
      if (ImGui::Selectable(fmt::format("{}   {}", mark, sort_label(s)).c_str())) a.filters.sort = s;
      if (probe::on()) probe::note_last_item(fmt::format("sort/{}", sort_label(s)));
    }
    ImGui::EndPopup();
  }
}

// Widths of the right group's controls, in drawing order (rightmost first).
float sort_button_width(const App& a) {
  // Must build the same text as the labelled button in sort_control, or the reserved place and the
  // drawn button drift apart.
  const std::string text =
      fmt::format("{}  {}  {}", theme::glyph(0xE446), sort_label(a.filters.sort), theme::glyph(0xE136));
  return widgets::glass_button_width(theme::text_size(Family::Medium, 12.5f, text).x, 160);
}

bool overflowed(const RowPlan& plan, Overflow o) {
  return std::find(plan.more.begin(), plan.more.end(), o) != plan.more.end();
}

// The overflow menu: what the row had no room for.
void more_menu(App& a, const RowPlan& plan) {
  const auto r = widgets::glass_icon("tb-more", "\xE2\x80\xA6", "More", false);
  if (r.clicked) ImGui::OpenPopup("more-popup");
  below("more-popup", r.rect);
  // The button and its position are handled above on each call; the entries below cost nothing
  // while the menu is closed.
  if (!ImGui::BeginPopup("more-popup")) return;
  ImGui::Dummy(ImVec2(190, 0));
  if (overflowed(plan, Overflow::View)) {
    for (auto [view, name] : {std::pair{View::Grid, "Grid (G)"}, std::pair{View::Loupe, "Loupe (Space)"},
                              std::pair{View::Develop, "Develop (D)"}}) {
      if (ImGui::Selectable(name, a.view == view) && a.view != view) switch_view(a, view);
      if (probe::on()) probe::note_last_item(fmt::format("more/{}", name));
    }
    ImGui::Separator();
  }
  if (overflowed(plan, Overflow::Info)) {
    // Toggles from what is visible, not from info_mode: info_shown also looks at the window width,
    // so the stored mode alone does not tell whether the panel is showing. A click then writes 2
    // to hide or 1 to show.
    const bool shown = info_visible(a);
    if (ImGui::Selectable(shown ? "Hide info (I)" : "Show info (I)")) a.info_mode = shown ? 2 : 1;
    probe::note_last_item("more/info");
  }
  if (overflowed(plan, Overflow::Export)) {
    const std::string label = a.export_job ? fmt::format("Exporting {} / {}", a.export_job->done, a.export_job->total)
                                           : std::string("Export as JPEG\xE2\x80\xA6");
    // Selectable only with a focused photo and no export running; during an export the label shows
    // its progress instead.
    if (ImGui::Selectable(label.c_str(), false, a.focus && !a.export_job ? 0 : ImGuiSelectableFlags_Disabled))
      export_clicked(a);
    probe::note_last_item("more/export");
  }
  if (overflowed(plan, Overflow::Smart)) {
    if (ImGui::Selectable("Save these filters as a smart album")) save_smart_album(a);
    probe::note_last_item("more/smart");
  }
  if (overflowed(plan, Overflow::Sort)) {
    // Sort comes last, and the separator is skipped when it is the menu's sole entry.
    if (plan.more.size() > 1) ImGui::Separator();
    filter_popup_sort(a);
  }
  ImGui::EndPopup();
}

// Draws the right group from `right` leftwards as `plan` says; returns the width used.
float right_controls(App& a, float right, float mid, int fit, const RowPlan& plan) {
  // The order and widths of the place() calls must match the sum in plan_row. Otherwise the row
  // would take a different width from the one it was planned for.
  RightRow row{right, mid};
  if (!plan.more.empty()) {
    row.place(kIcon, 32);
    more_menu(a, plan);
  }
  if (plan.info) {
    row.place(kIcon, 32);
    const bool shown = info_visible(a);
    if (widgets::glass_icon("tb-info", theme::glyph(0xEC24), shown ? "Hide info (I)" : "Show info (I)", shown).clicked)
      a.info_mode = shown ? 2 : 1;
  }
  if (plan.export_) {
    row.place(kIcon, 32);
    std::string tip = "Export as JPEG (Ctrl+E)";
    if (a.export_job) tip = fmt::format("Exporting {} / {}", a.export_job->done, a.export_job->total);
    if (widgets::glass_icon("tb-export", theme::glyph(0xEAF0), tip, a.export_job.has_value()).clicked)
      export_clicked(a);
  }
  if (plan.view) {
    row.place(kViews, 32);
    view_switcher(a);
  }
  if (plan.slider) {
    row.place(kSizePill, 32);
    thumb_size(a);
  }
  if (plan.sort) {
    row.place(fit <= 3 ? sort_button_width(a) : kIcon, 32);
    sort_control(a, fit);
  }
  if (plan.smart) {
    row.place(kIcon, 32);
    if (widgets::glass_icon("tb-smart", theme::glyph(0xE2DE), "Save these filters as a smart album", false).clicked)
      save_smart_album(a);
  }
  // A one-time request: it is cleared as soon as it is read, so the field does not grab the
  // keyboard again on later frames. In the icon form it opens the popup instead.
  const bool take_focus = a.focus_search;
  a.focus_search = false;
  if (fit <= 3) {
    // These widths repeat the ones plan_row assumes for the search, 190 up to level 2 and 150 at
    // level 3.
    const float w = fit <= 2 ? 190 : 150;
    row.place(w, 32);
    search_field(a, true, w, take_focus);
  } else {
    row.place(kIcon, 32);
    const std::string tip = a.filters.text.empty() ? std::string("Search") : a.filters.text;
    const auto r = widgets::glass_icon("tb-search", theme::glyph(0xE30C), tip, !a.filters.text.empty());
    if (r.clicked || take_focus) ImGui::OpenPopup("search-popup");
    below("search-popup", r.rect);
    if (ImGui::BeginPopup("search-popup")) {
      search_field(a, false, 240, true);
      ImGui::EndPopup();
    }
  }
  return row.used;
}

// The title block.
float measure_title(const App& a) {
  // The subtitle counts even at levels where it is not drawn, so hiding it does not change the
  // measured width and with it the chosen level.
  return std::max(theme::text_size(Family::Semibold, 15, scope_title(a)).x,
                  theme::text_size(Family::Proportional, 11.5f, subtitle(a)).x);
}

// Draws the text within max_w, shortening it from the end and adding an ellipsis when it is too
// wide; the full text then shows as a tooltip. Whole UTF-8 sequences are removed, so the result
// does not end inside a character. If nothing fits, the ellipsis alone is drawn.
void label_cut(ImDrawList* dl, Family fam, float size, ImVec2 at, float max_w, theme::Color32 colour,
               const std::string& text) {
  std::string shown = text;
  const ImVec2 full = theme::text_size(fam, size, text);
  if (full.x > max_w) {
    const std::string ell = "…";
    while (!shown.empty() && theme::text_size(fam, size, shown + ell).x > max_w) {
      shown.pop_back();
      while (!shown.empty() && (static_cast<unsigned char>(shown.back()) & 0xC0) == 0x80) shown.pop_back();
      if (!shown.empty() && (static_cast<unsigned char>(shown.back()) & 0xC0) == 0xC0) shown.pop_back();
    }
    shown += ell;
    if (ImGui::IsMouseHoveringRect(at, ImVec2(at.x + max_w, at.y + full.y))) ImGui::SetTooltip("%s", text.c_str());
  }
  theme::draw_text(dl, fam, size, at, colour, shown);
}

void title_block(App& a, bool with_subtitle, float max_w, float mid) {
  // As wide as the text needs, capped by max_w but not below 40.
  const float width = std::max(std::min(measure_title(a), max_w), 40.0f);
  const float top = mid - 17;
  ImDrawList* dl = ImGui::GetWindowDrawList();
  const ImVec2 at = ImGui::GetCursorScreenPos();
  const float title_h = theme::text_size(Family::Semibold, 15, "Ag").y;
  // Without a subtitle the title moves down by 8 to stay near the middle of the row.
  const float y = with_subtitle ? top : top + 8;
  label_cut(dl, Family::Semibold, 15, ImVec2(at.x, y), width, theme::opaque(theme::TEXT_WHITE), scope_title(a));
  if (with_subtitle)
    label_cut(dl, Family::Proportional, 11.5f, ImVec2(at.x, y + title_h), width, theme::opaque(theme::DIM_GREY),
              subtitle(a));
  // toolbar() reads the cursor's x after this call to find where the filters start.
  ImGui::SetCursorScreenPos(ImVec2(at.x + width, at.y));
}

// Darkens the area behind the toolbar over a height of 78: from the first shade to the second at
// 55% (42.9 down), then fading to fully transparent.
void gradient(ImDrawList* dl, const ImRect& strip) {
  const float top = strip.Min.y, mid = top + 78 * 0.55f, bottom = top + 78;
  const ImU32 a = theme::straight(theme::Color32{17, 17, 19, 240}),
              b = theme::straight(theme::Color32{14, 14, 16, 199}), c = IM_COL32(0, 0, 0, 0);
  // Not intersected with the current clip rectangle, so the fade can run past the bottom of the
  // toolbar window.
  dl->PushClipRect(strip.Min, ImVec2(strip.Max.x, bottom), false);
  dl->AddRectFilledMultiColor(strip.Min, ImVec2(strip.Max.x, mid), a, a, b, b);
  dl->AddRectFilledMultiColor(ImVec2(strip.Min.x, mid), ImVec2(strip.Max.x, bottom), b, b, c, c);
  dl->PopClipRect();
}

}  // namespace

// Formats the date as a prefix for the subtitle, which is why it ends in a separator. 29 February
// 2024 at 14:05 gives "Thu 29 Feb 2024 · 14:05 · ". The weekday is calculated from the date.
std::string capture_date(const model::CaptureTime& t) {
  using namespace std::chrono;
  static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  const year_month_day ymd{year{t.year}, month{t.month}, day{t.day}};
  const weekday wd{sys_days{ymd}};
  // (month + 11) % 12 turns 1 to 12 into indices 0 to 11: February gives 13 % 12 = 1, December 23
  // % 12 = 11.
  return fmt::format("{} {} {} {} · {:02}:{:02} · ", kDays[wd.c_encoding()], t.day, kMonths[(t.month + 11) % 12],
                     t.year, t.hour, t.minute);
}

// Returns the roomiest level whose estimated width fits into d. In Grid with T = 100, F = 500 and
// R = 702 the levels need 1334, 1216, 820, 780 and 554, so d = 900 gives level 2. The right
// group's width must be its level 0 width, as right_at_zero returns it, because each test
// subtracts its savings from that.
int choose_fit(const Widths& w, float d, bool grid) {
  const float T = w.title_w, F = w.filters_w, R = w.right_w;
  // Nothing has been measured yet for this layout, so start with the icon form until a frame has
  // stored real widths.
  if (R == 0) return 4;
  if (grid) {
    if (d >= T + F + R + 32) return 0;
    if (d >= T + F + (R - kSlider) + 32) return 1;
    if (d >= (R - kSlider) + T + kFilterButton + 32) return 2;
    if (d >= (R - kSlider - kNarrowSearch) + T + kFilterButton + 32) return 3;
    // The title counts for at most 120 from here on, since it can be cut; a long album name does
    // not force the last level.
    if (d >= (R - kSlider - kNarrowSearch - kIcons) + std::min(T, 120.0f) + kFilterButton + 32) return 4;
    return 5;
  }
  // Outside Grid there is no size slider and no filter group, so levels 1 and 2 do not occur.
  if (d >= T + R + 32) return 0;
  if (d >= (R - kNarrowSearch) + T + 32) return 3;
  if (d >= (R - kNarrowSearch - kIcons) + std::min(T, 120.0f) + 32) return 4;
  return 5;
}

// Converts the width at a given level back to what level 0 would take, the inverse of the savings
// in choose_fit. In Grid with info, export, views and a 160 sort button, level 4 uses 318, and 318
// + 118 + 40 + 226 = 702, the same total as at level 0. Without this the stored width would depend
// on the level just used.
float right_at_zero(float used, int fit, bool grid) {
  float r = used;
  if (grid && fit >= 1) r += kSlider;
  if (fit >= 3) r += kNarrowSearch;
  if (fit >= 4) r += kIcons;
  if (fit == 5) r += kSortIcon;
  return r;
}

// Decides what the row shows at a given level, then removes more until it fits n.available. It
// draws nothing and works from the numbers in n, so the result can be reckoned before a control is
// placed.
RowPlan plan_row(const RowNeeds& n) {
  RowPlan p;
  p.info = !n.develop;
  p.export_ = true;
  p.view = true;
  p.slider = n.grid && n.fit == 0;
  p.sort = n.fit <= 4;
  p.sort_in_filters = n.grid && n.fit == 5;
  p.smart = n.smart;
  p.gap = n.fit == 5 ? 10 : 16;
  const float search = n.fit <= 2 ? 190 : n.fit == 3 ? 150 : kIcon;
  // Sums the right group for the plan as it stands. It captures p by reference, so each call
  // reflects controls dropped since the last one. The search carries no gap; each other control
  // adds its own.
  const auto right = [&] {
    float used = search;
    const auto add = [&](bool shown, float w) {
      if (shown) used += kRightGap + w;
    };
    add(!p.more.empty(), kIcon);
    add(p.info, kIcon);
    add(p.export_, kIcon);
    add(p.view, kViews);
    add(p.slider, kSizePill);
    add(p.sort, n.fit <= 3 ? n.sort_w : kIcon);
    add(p.smart, kIcon);
    return used;
  };
  const auto left = [&] {
    if (!n.grid) return 0.0f;
    if (n.fit <= 1) return n.filters_w;
    return p.filter_icon ? kIcon : n.filter_button_w;
  };
  const auto fits = [&] {
    const float l = left();
    return right() + (l > 0 ? l + p.gap : 0) <= n.available;
  };
  // Has to be taken before anything enters p.more: from then on the sum includes the overflow
  // button and lacks the dropped controls.
  p.full_right = right();
  // Outside Grid there is no filter popup to hold the sorts at the last level.
  if (!p.sort && !p.sort_in_filters) p.more.push_back(Overflow::Sort);
  // Reducing the Filters button to its icon comes first, as it costs no control its place.
  if (!fits() && n.grid && n.fit >= 2) p.filter_icon = true;
  // Controls leave the row in this order, the view switcher last. The first one dropped also
  // brings in the overflow button, so moving a lone 42-wide icon frees 50 and costs 50, and the
  // loop goes on to the next. The search is not a candidate, so a very narrow row can still end up
  // too wide.
  for (Overflow o : {Overflow::Smart, Overflow::Sort, Overflow::Export, Overflow::Info, Overflow::View}) {
    if (fits()) break;
    bool* shown = nullptr;
    switch (o) {
      case Overflow::Smart: shown = &p.smart; break;
      case Overflow::Sort: shown = &p.sort; break;
      case Overflow::Export: shown = &p.export_; break;
      case Overflow::Info: shown = &p.info; break;
      case Overflow::View: shown = &p.view; break;
    }
    // Skips controls that are not in the row, which also prevents a second Sort entry when it was
    // added above.
    if (!*shown) continue;
    *shown = false;
    p.more.push_back(o);
  }
  p.right = right();
  p.left = left();
  return p;
}

std::string_view sort_label(Sort s) {
  switch (s) {
    case Sort::capture_desc: return "Newest first";
    case Sort::capture_asc: return "Oldest first";
    case Sort::import_desc: return "Recently imported";
  }
  return "Newest first";
}

// Names the focused photo outside Grid, and otherwise the current scope.
std::string scope_title(const App& a) {
  // The bounds check covers a focus index that no longer lies within the rows; the scope's name is
  // used then.
  if (a.view != View::Grid && a.focus && *a.focus < a.rows.size()) return a.rows[*a.focus].name;
  return std::visit(
      [&](const auto& s) -> std::string {
        using S = std::decay_t<decltype(s)>;
        if constexpr (std::is_same_v<S, scope::All>) return "All Photographs";
        else if constexpr (std::is_same_v<S, scope::Picks>) return "Picks";
        else if constexpr (std::is_same_v<S, scope::Trash>) return "Trash";
        else if constexpr (std::is_same_v<S, scope::Duplicates>) return "Duplicates";
        else if constexpr (std::is_same_v<S, scope::Tilted>) return "Tilted";
        else if constexpr (std::is_same_v<S, scope::Collection>) {
          for (const auto& c : a.albums)
            if (c.id == s.id) return c.name;
          return "Album";
        } else {
          // Last branch of the visit: a new scope type without a case of its own would land here
          // and be looked up among the keywords. An ID missing from the list falls back to the
          // generic word.
          for (const auto& k : a.keywords)
            if (k.id == s.id) return k.name;
          return "Keyword";
        }
      },
      a.scope);
}

// Line under the title: date and position of the focused photo outside Grid, otherwise a count.
// The focus index starts at zero, so index 2 of 40 reads "3 of 40".
std::string subtitle(const App& a) {
  const std::size_t n = a.rows.size();
  if (a.view != View::Grid && a.focus && *a.focus < n) {
    std::string date;
    if (const auto& t = a.rows[*a.focus].capture_time) date = capture_date(*t);
    return fmt::format("{}{} of {}", date, thousands(*a.focus + 1), thousands(n));
  }
  const std::size_t s = a.selection.selected().size();
  const char* plural = n == 1 ? "" : "s";
  // A single selected photo does not count as a selection worth reporting; the plain total is
  // shown instead.
  if (s >= 2) return fmt::format("{} of {} selected", thousands(s), thousands(n));
  if (a.stacked_hidden == 0) return fmt::format("{} photo{}", thousands(n), plural);
  return fmt::format("{} photo{} · {} more in stacks", thousands(n), plural, thousands(a.stacked_hidden));
}

// Counts kinds of filter, not values, so the badge runs from 0 to 3: three colour labels and a
// minimum rating give 2. Search text and sort order are left out.
int active_filters(const Filters& f) {
  return (f.flag ? 1 : 0) + (f.labels.empty() ? 0 : 1) + (f.min_rating > 0 ? 1 : 0);
}

// Wider than active_filters: search text or a changed sort order is enough. This decides whether
// saving a smart album is offered.
bool any_filter(const Filters& f) {
  return f.min_rating != 0 || f.flag || !f.labels.empty() || !f.text.empty() || f.sort != Sort::capture_desc;
}

// Leaves the search text and the sort order alone, as neither is part of the count on the Filters
// button.
void clear_filters(Filters& f) {
  f.flag.reset();
  f.min_rating = 0;
  f.labels.clear();
}

std::string smart_album_name(std::string_view text) {
  std::string name = trimmed(text);
  return name.empty() ? std::string("Smart album") : name;
}

// Builds the record for a smart album from the current filters, under a newly generated ID and
// named after the search text.
std::optional<model::CollectionCreate> smart_album(const App& a) {
  catalog::query::AssetFilter f = a.filter();
  // The album being viewed is dropped from the query and trashed is set to false, so the saved
  // album is not tied to the collection or Trash view it was made from.
  f.collection.reset();
  f.trashed = false;
  model::CollectionCreate c;
  c.collection = model::CollectionId::generate();
  c.name = smart_album_name(a.filters.text);
  c.kind = model::CollectionKind::smart;
  c.query = catalog::query::filter_to_json(f);
  return c;
}

bool save_smart_album(App& a) {
  auto op = smart_album(a);
  if (!op) return false;
  // Copied because the operation is moved into the batch, while the message after a successful
  // commit still needs the name.
  const std::string name = op->name;
  if (!a.commit_batch({std::move(*op)})) return false;
  a.flash("Saved smart album “{}”", name);
  return true;
}

// Estimates the wide filter group while no measured width exists: each flag segment is its text
// plus 24, followed by the 118 rating pill, the 112 label pill and the gaps.
float filters_width() {
  float w = 0;
  for (const char* c : kFlagChoices) w += theme::text_size(Family::Medium, 12, c).x + 24;
  return w + 4 + 8 + 118 + 8 + 112 + 4 * ImGui::GetStyle().ItemSpacing.x;
}

// Lays out and draws the strip for one frame. The result tells whether the level used still suits
// the widths just measured; false means the next frame would choose another one.
bool toolbar(App& a, const ImRect& area) {
  const ImRect strip(area.Min, ImVec2(area.Max.x, area.Min.y + chrome::BAND));
  const bool grid = a.view == View::Grid;
  ImGui::SetNextWindowPos(strip.Min);
  ImGui::SetNextWindowSize(strip.GetSize());
  ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(0, 0));
  ImGui::PushStyleVar(ImGuiStyleVar_WindowBorderSize, 0);
  ImGui::Begin("toolbar", nullptr,
               ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoBackground | ImGuiWindowFlags_NoMove |
                   ImGuiWindowFlags_NoSavedSettings | ImGuiWindowFlags_NoFocusOnAppearing | ImGuiWindowFlags_NoNav |
                   ImGuiWindowFlags_NoScrollWithMouse);
  // Popped right after Begin, which has already taken the values, so popups opened from the
  // toolbar do not inherit the zero padding and border.
  ImGui::PopStyleVar(2);
  ImDrawList* dl = ImGui::GetWindowDrawList();
  if (grid) gradient(dl, strip);
  // Copied before the controls run, to be compared once they have all had a chance to edit the
  // filters.
  const Filters before = a.filters;

  // The bare strip moves the window; the controls drawn over it take the pointer first. A click that
  // closed a popover is the control's under it: the strip sits that frame out (it would take the
  // press, no control having been hovered under the popover).
  if (!close_popover_for_click()) {
    ImGui::SetCursorScreenPos(strip.Min);
    ImGui::SetItemAllowOverlap();
    chrome::move_strip("toolbar-drag", strip.GetSize(), a.host().window);
  }

  const ImRect row(ImVec2(strip.Min.x + (a.sidebar_mode == 2 ? 90 : 18), strip.Min.y),
                   ImVec2(strip.Max.x - 12, strip.Max.y));
  const float mid = row.GetCenter().y;
  ImGuiStorage* st = ImGui::GetStateStorage();
  // Grid and the other views keep separate widths, so switching between them does not judge one
  // layout by the other's measurements.
  const ImGuiID key = ImGui::GetID(grid ? "toolbar-widths-grid" : "toolbar-widths");
  // Filled in declaration order, so the key offsets here and in the SetFloat calls at the end must
  // match the fields of Widths.
  Widths w{st->GetFloat(key + 1), st->GetFloat(key + 2), st->GetFloat(key + 3), st->GetFloat(key + 4)};
  const int fit = choose_fit(w, row.GetWidth() - w.left_w, grid);

  float x = row.Min.x;
  Widths now;
  if (a.sidebar_mode == 2) {
    ImGui::SetCursorScreenPos(ImVec2(x, mid - 16));
    if (widgets::glass_icon("show-sidebar", theme::glyph(0xEAB6), "Show sidebar (Tab)", false).clicked)
      a.sidebar_mode = 1;
    x += 42 + 8;
    const float used = import_slot(a, ImRect(x, mid - 16, x + import_button_width(a), mid + 16));
    if (used > 0) x += used + 8;
    // Covers the sidebar button and, when drawn, the import slot with its gap. The next frame
    // takes this off the row before choosing a level.
    now.left_w = x - row.Min.x;
  }
  now.title_w = measure_title(a);
  RowNeeds needs;
  // Uses this frame's x, after the left controls, whereas the level was chosen with last frame's
  // left width. plan_row can thus correct a level that has become too generous.
  needs.available = row.Max.x - x;
  needs.grid = grid;
  needs.develop = a.view == View::Develop;
  needs.fit = fit;
  needs.sort_w = sort_button_width(a);
  needs.filters_w = w.filters_w == 0 ? filters_width() : w.filters_w;
  needs.filter_button_w = filter_button_width();
  needs.smart = any_filter(a.filters);
  const RowPlan plan = plan_row(needs);
  const float right_used = right_controls(a, row.Max.x, mid, fit, plan);
  // Reckoned as if nothing had gone to the overflow, so that the level does not swing back and
  // forth between frames.
  now.right_w = right_at_zero(plan.full_right, fit, grid);

  const float g = plan.gap;
  const float room = std::max(0.0f, row.Max.x - right_used - x - g);
  // Space held back for the filters, which are drawn after the title: their measured width in the
  // wide form, or the button's width from the plan.
  const float allowance = grid ? (fit <= 1 ? std::max(w.filters_w, 1.0f) : plan.left) : 0;
  // Too narrow for a readable title (the side panes take the width): the controls keep their
  // places and the title goes, rather than controls drawn over each other.
  const float max_title = room - allowance - g;
  if (max_title >= kMinTitle) {
    ImGui::SetCursorScreenPos(ImVec2(x, mid - 17));
    title_block(a, fit < 3 || !grid, max_title, mid);
    x = ImGui::GetCursorScreenPos().x + g;
  }

  if (grid) {
    if (fit <= 1) {
      const float x0 = x;
      if (!std::holds_alternative<scope::Picks>(a.scope)) {
        ImGui::SetCursorScreenPos(ImVec2(x, mid - 16));
        flag_filter(a, true);
        // The flag control's width depends on its text, so the next position comes from the last
        // item's rectangle; the pills after it have fixed widths.
        x = ImGui::GetItemRectMax().x + 8;
      }
      ImGui::SetCursorScreenPos(ImVec2(x, mid - 16));
      rating_filter(a, true);
      x += 118 + 8;
      ImGui::SetCursorScreenPos(ImVec2(x, mid - 16));
      label_filter(a, true);
      x += 112;
      // The width really drawn, without the flag control in the Picks scope, replaces the estimate
      // for the next frame.
      now.filters_w = x - x0;
      if (now.filters_w == 0) now.filters_w = filters_width();
    } else {
      ImGui::SetCursorScreenPos(ImVec2(x, mid - 16));
      filter_button(a, plan.sort_in_filters, plan.filter_icon);
      // The wide filters are not drawn at this level, so their last known width is carried over.
      // choose_fit needs it to tell when they would fit again.
      now.filters_w = w.filters_w == 0 ? filters_width() : w.filters_w;
    }
  }
  st->SetFloat(key + 1, now.title_w);
  st->SetFloat(key + 2, now.filters_w);
  st->SetFloat(key + 3, now.right_w);
  st->SetFloat(key + 4, now.left_w);
  st->SetInt(key + 5, fit);

  // One comparison covers the changes made by the pills, popups and search field, so those
  // controls need not report their edits.
  if (!(a.filters == before)) a.needs_refresh = a.lists_stale = a.detail_stale = true;
  ImGui::End();
  return choose_fit(now, row.GetWidth() - now.left_w, grid) == fit;
}

}  // namespace brisolt::desktop::toolbar
