/*
 * Draws the interface's small controls directly into ImGui's draw list and sets up the glass panes
 * that hold them. The clickable controls share one path: allocate reserves a rectangle at the
 * cursor, interact registers it under an id and reads the mouse, and painting through theme
 * follows from that result. Where something fades or slides, animate eases it between the two,
 * keeping its values in the window's ImGui storage under the control's id, so an id has to stay
 * the same from frame to frame. Chosen values belong to the callers. Pane calls come in pairs,
 * since the end call also removes the style the begin call pushed.
 */
#include "toolkit/widgets.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <numbers>

#include <fmt/format.h>

#include "toolkit/probe.h"

namespace brisolt::desktop {

// Puts a comma wherever the number of digits still to come is a multiple of three. For 1234567
// that is before index 1 (six left) and index 4 (three left), giving "1,234,567".
std::string thousands(std::uint64_t n) {
  const std::string digits = std::to_string(n);
  std::string out;
  for (std::size_t i = 0; i < digits.size(); ++i) {
    // Without the i > 0 test, a number such as 123 would begin with a comma.
    if (i > 0 && (digits.size() - i) % 3 == 0) out += ',';
    out += digits[i];
  }
  return out;
}

namespace widgets {

using theme::Color32;
using theme::Family;
using theme::Rgba;

namespace {

// Rgba from an opaque premultiplied colour (the same bytes).
Rgba rgba(Color32 c) { return {c.r, c.g, c.b, c.a}; }

}  // namespace

// Measures with the same family and size that it draws with; a mismatch would put the text off
// centre.
void centred_text(ImDrawList* dl, Family fam, float size, ImVec2 centre, Color32 colour, std::string_view text) {
  const ImVec2 sz = theme::text_size(fam, size, text);
  theme::draw_text(dl, fam, size, ImVec2(centre.x - sz.x / 2, centre.y - sz.y / 2), colour, text);
}

// Text drawn through the draw list takes no part in layout, so ItemSize moves the cursor past it
// and ItemAdd registers its box. Id 0 makes it an item that cannot be pressed.
ImRect text_item(Family fam, float size, Color32 colour, std::string_view text) {
  const ImVec2 sz = theme::text_size(fam, size, text);
  const ImVec2 at = ImGui::GetCursorScreenPos();
  const ImRect bb(at, ImVec2(at.x + sz.x, at.y + sz.y));
  ImGui::ItemSize(sz);
  ImGui::ItemAdd(bb, 0);
  theme::draw_text(ImGui::GetWindowDrawList(), fam, size, at, colour, text);
  return bb;
}

void tooltip(bool hovered, std::string_view text) {
  // The explicit length is needed because a string_view need not end in a zero byte, and passing
  // the text as an argument keeps a percent sign in it from being read as a format.
  if (hovered && !text.empty()) ImGui::SetTooltip("%.*s", static_cast<int>(text.size()), text.data());
}

// Hashes through the window's id stack, so the same text under another PushID gives another id.
// The overload below hashes a number onto a given seed and ignores the stack; it tells apart the
// parts of one control.
ImGuiID id_of(std::string_view s) { return ImGui::GetCurrentWindow()->GetID(s.data(), s.data() + s.size()); }
ImGuiID id_of(ImGuiID seed, int n) { return ImHashData(&n, sizeof n, seed); }

// Reserves `size` at the cursor; none when the window skips its items.
std::optional<ImRect> allocate(ImVec2 size) {
  ImGuiWindow* w = ImGui::GetCurrentWindow();
  if (w->SkipItems) return std::nullopt;
  const ImRect bb(w->DC.CursorPos, ImVec2(w->DC.CursorPos.x + size.x, w->DC.CursorPos.y + size.y));
  // Only the layout advances here. The rectangle becomes an ImGui item later, in interact, so one
  // reserved area can be split into several clickable cells.
  ImGui::ItemSize(size);
  return bb;
}

// Draws a background whose height is known only once its content has been laid out. The body goes
// into the upper channel first, then behind paints into the lower one, and the merge puts the
// background underneath. The width is fixed by the caller: 200 with side margins of 10 leaves the
// body 180.
ImRect boxed(float width, Inset m, const std::function<void(float inner)>& body,
             const std::function<void(ImDrawList*, const ImRect&)>& behind, float after) {
  ImDrawList* dl = ImGui::GetWindowDrawList();
  ImDrawListSplitter layers;
  layers.Split(dl, 2);
  layers.SetCurrentChannel(dl, 1);
  const ImVec2 start = ImGui::GetCursorScreenPos();
  ImGui::SetCursorScreenPos(ImVec2(start.x + m.left, start.y + m.top));
  ImGui::BeginGroup();
  // Margins wider than the box give the body a width of 0, not a negative one.
  body(std::max(0.0f, width - m.left - m.right));
  ImGui::EndGroup();
  // After EndGroup the last item is the whole group, so its lower edge is that of everything the
  // body laid out. A group ending at y 150 with a bottom margin of 8 gives a box ending at 158.
  const ImRect box(start, ImVec2(start.x + width, ImGui::GetItemRectMax().y + m.bottom));
  layers.SetCurrentChannel(dl, 0);
  behind(dl, box);
  layers.Merge(dl);
  // The group left the cursor at the indented content. Moving it to the box's lower left corner
  // and adding a Dummy makes the full width and the gap count in the layout; the returned box does
  // not include that gap.
  ImGui::SetCursorScreenPos(ImVec2(start.x, box.Max.y));
  ImGui::Dummy(ImVec2(width, after));
  return box;
}

// Turns a rectangle into a button for this frame. The rectangle is filled in before the clipping
// test, so callers can go on using it when the item is scrolled out of view; such an item reports
// no hover and no click.
Response interact(const ImRect& bb, ImGuiID id) {
  Response r;
  r.rect = bb;
  // ImGui 1.86 keeps a pressed item active into the next frame only when its id was kept alive;
  // ids hashed here (not through the window's GetID) would drop the press before the release.
  ImGui::KeepAliveID(id);
  if (!ImGui::ItemAdd(bb, id)) return r;
  r.clicked = ImGui::ButtonBehavior(bb, id, &r.hovered, &r.held);
  return r;
}

// Moves a stored value toward the target at constant speed and returns it. Three neighbouring
// storage keys hold the value, the target it is heading for and the distance at the time that
// target was set. The salt separates several animations under one id. A bool target counts as 0 or
// 1.
float animate(ImGuiID id, std::string_view salt, float target, float seconds) {
  // By value: a reference into the storage moves when another key is inserted.
  ImGuiStorage* st = ImGui::GetStateStorage();
  const ImGuiID key = ImHashStr(salt.data(), salt.size(), id);
  // NaN marks a key not stored yet. A first call starts at its target, so a control that appears
  // already switched on does not animate into that state.
  float value = st->GetFloat(key, NAN);
  if (std::isnan(value)) {
    st->SetFloat(key, target);
    st->SetFloat(key + 1, target);
    st->SetFloat(key + 2, 0);
    return target;
  }
  float span = st->GetFloat(key + 2, 0);
  // A new target measures the distance from where the value is now, so each move takes the full
  // time however far it goes. Turning back at 0.5 toward 0 gives a span of 0.5 and half the speed
  // of a move from 0 to 1.
  if (st->GetFloat(key + 1, target) != target) {
    span = std::abs(target - value);
    st->SetFloat(key + 1, target);
    st->SetFloat(key + 2, span);
  }
  if (value != target) {
    // With a span of 1, 0.12 seconds and a frame of 0.012 seconds the step is 0.1, about ten
    // frames. A duration of zero or less makes the step infinite, so the value jumps.
    const float step = seconds > 0 ? span * ImGui::GetIO().DeltaTime / seconds : INFINITY;
    // The clamp makes the value land exactly on the target; without it the value could swing
    // around the target and the comparisons here would never settle.
    value = value < target ? std::min(value + step, target) : std::max(value - step, target);
    st->SetFloat(key, value);
    // The flag is only raised here, and only while there is distance left, so a finished animation
    // no longer asks for it.
    if (value != target) ANIMATING = true;
  }
  return value;
}

// The pill is 42 by 32: a cell of 38 by 28 with 2 points of glass on each side. Only the inner
// cell reacts to the mouse. The on tint and the hover tint fade separately and may lie over each
// other.
Response glass_icon(std::string_view id_source, std::string_view glyph, std::string_view tip, bool on) {
  auto bb = allocate(ImVec2(42, 32));
  if (!bb) return {};
  ImDrawList* dl = ImGui::GetWindowDrawList();
  theme::glass(dl, *bb, 0);
  // The strip of one item.
  const int i = 0;
  const float left = bb->Min.x + 2 + 38.0f * static_cast<float>(i);
  const ImRect area(left, bb->Min.y + 2, left + 38, bb->Min.y + 30);
  const ImGuiID id = id_of(id_of(id_source), i);
  Response r = interact(area, id);
  probe::note(id_source, area);
  const float h = animate(id, "h", r.hovered, 0.12f);
  const float o = animate(id, "on", on, 0.2f);
  if (o > 0)
    dl->AddRectFilled(area.Min, area.Max, theme::straight(theme::scaled(theme::opaque(theme::accent()), 0.24f * o)),
                      14);
  if (h > 0)
    dl->AddRectFilled(area.Min, area.Max,
                      theme::straight(theme::white_alpha(static_cast<std::uint8_t>(std::lround(14 * h)))), 14);
  // Two blends in a row: hover takes grey toward white, then the on amount takes that toward the
  // light accent. At full on, hover no longer changes the glyph's colour. The inner mix is opaque,
  // which is what lets rgba hand its bytes back as an unmultiplied colour.
  const Color32 colour =
      theme::mix(rgba(theme::mix(theme::TEXT_GREY, theme::TEXT_WHITE, h)), rgba(theme::light_accent()), o);
  centred_text(dl, Family::Proportional, 16.5f, area.GetCenter(), colour, glyph);
  tooltip(r.hovered, tip);
  return r;
}

Response icon_button(std::string_view glyph, std::string_view tip, bool active) {
  auto bb = allocate(ImVec2(28, 26));
  if (!bb) return {};
  // Both the glyph and the tip go into the id, so buttons with the same glyph stay apart when
  // their tips differ. A tip that changes also changes the id and starts a new hover fade.
  const ImGuiID id = ImHashStr(tip.data(), tip.size(), id_of(glyph));
  Response r = interact(*bb, id);
  probe::note(tip, *bb);
  ImDrawList* dl = ImGui::GetWindowDrawList();
  // Runs for an active button too, though that branch does not use it, so the hover amount is up
  // to date when the button stops being active.
  const float h = animate(id, "h", r.hovered, 0.12f);
  Color32 colour;
  if (active) {
    dl->AddRectFilled(bb->Min, bb->Max, theme::straight(theme::scaled(theme::opaque(theme::accent()), 46.0f / 255)),
                      13);
    colour = theme::opaque(theme::accent());
  } else {
    if (h > 0)
      dl->AddRectFilled(bb->Min, bb->Max, theme::straight(theme::scaled(theme::opaque(theme::ICON_HOVER), h)), 13);
    colour = theme::mix(theme::TEXT_GREY, theme::TEXT_WHITE, h);
  }
  centred_text(dl, Family::Proportional, 16, bb->GetCenter(), colour, glyph);
  tooltip(r.hovered, tip);
  return r;
}

// NaN as the minimum means the bare label width, without padding. Otherwise the label gets 14
// points on each side and the minimum applies after that: with a minimum of 100, a label of 60
// gives 100 and a label of 90 gives 118.
float glass_button_width(float label_width, float min_width) {
  if (std::isnan(min_width)) return label_width;
  return std::max(label_width + 28, min_width);
}

Response glass_button(std::string_view id_source, std::string_view label, float min_width) {
  const ImVec2 text = theme::text_size(Family::Medium, 12.5f, label);
  auto bb = allocate(ImVec2(glass_button_width(text.x, min_width), 32));
  if (!bb) return {};
  const ImGuiID id = id_of(id_source);
  Response r = interact(*bb, id);
  probe::note(id_source, *bb);
  const float h = animate(id, "h", r.hovered, 0.12f);
  ImDrawList* dl = ImGui::GetWindowDrawList();
  theme::glass(dl, *bb, h);
  centred_text(dl, Family::Medium, 12.5f, bb->GetCenter(), theme::mix(theme::TEXT_GREY, theme::TEXT_WHITE, h), label);
  return r;
}

// Draws a row of choices with a sliding pill behind the selected one. It writes current and
// returns true only when a click lands on a segment other than the selected one.
bool segmented_in(std::string_view id_source, std::span<const Segment> segments, std::uint8_t& current, bool glass) {
  if (segments.empty()) return false;
  std::vector<float> widths;
  float total = 0;
  for (const Segment& s : segments) {
    widths.push_back(theme::text_size(Family::Medium, 12, s.label).x + 24);
    total += widths.back();
  }
  const float inset = glass ? 3 : 2, height = glass ? 32 : 26;
  auto bb = allocate(ImVec2(total + 2 * inset, height));
  if (!bb) return false;
  ImDrawList* dl = ImGui::GetWindowDrawList();
  if (glass) theme::glass(dl, *bb, 0);
  else dl->AddRectFilled(bb->Min, bb->Max, theme::straight(theme::opaque(theme::PLAIN_TRACK)), 13);

  // The first segment whose value matches wins; when none matches, the pill rests on the first
  // segment.
  std::size_t selected = 0;
  for (std::size_t i = 0; i < segments.size(); ++i) {
    if (segments[i].value == current) {
      selected = i;
      break;
    }
  }
  float offset = 0;
  for (std::size_t i = 0; i < selected; ++i) offset += widths[i];
  const ImGuiID id = id_of(id_source);
  // The position is relative to the control's left edge, so the pill moves with the control at
  // once when the layout shifts and slides only on a change of selection. With widths 50, 70 and
  // 60 and an inset of 3, the third segment puts it at 123.
  const float x = animate(id, "pill-x", inset + offset, 0.2f);
  const float w = animate(id, "pill-w", widths[selected], 0.2f);
  const ImVec2 pill_min(bb->Min.x + x, bb->Min.y + inset), pill_max(bb->Min.x + x + w, bb->Max.y - inset);
  dl->AddRectFilled(pill_min, pill_max, theme::straight(theme::white_alpha(glass ? 30 : 22)), 13);

  bool changed = false;
  float left = bb->Min.x + inset;
  for (std::size_t i = 0; i < segments.size(); ++i) {
    const ImRect area(left, bb->Min.y + inset, left + widths[i], bb->Max.y - inset);
    left += widths[i];
    const Response r = interact(area, id_of(id, static_cast<int>(i)));
    if (probe::on()) probe::note(fmt::format("{}/{}", id_source, segments[i].label), area);
    Color32 colour = theme::opaque(theme::TEXT_WHITE);
    if (i != selected)
      colour = r.hovered ? theme::mix(theme::TEXT_GREY, theme::TEXT_WHITE, 0.6f) : theme::opaque(theme::TEXT_GREY);
    centred_text(dl, Family::Medium, 12, area.GetCenter(), colour, segments[i].label);
    // The selected index was settled before this loop, so the click frame still shows the old
    // choice and the pill starts to slide on the next one.
    if (r.clicked && i != selected) {
      current = segments[i].value;
      changed = true;
    }
  }
  return changed;
}

// Gives the number of stars to light: the one under the pointer, else the stored rating. The cells
// touch and are size + 4 wide, so with size 13 a pointer 40 points from the left falls in 34 to 51
// and shows 3.
std::uint8_t shown_rating(const ImRect& control, float size, std::optional<ImVec2> pointer, std::uint8_t rating) {
  if (!pointer) return rating;
  for (int k = 1; k <= 5; ++k) {
    const float left = control.Min.x + (size + 4) * static_cast<float>(k - 1);
    const ImRect cell(left, control.Min.y, left + size + 4, control.Max.y);
    if (cell.Contains(*pointer)) return static_cast<std::uint8_t>(k);
  }
  return rating;
}

// Takes two passes, because a pointer over any star changes how all five look: the first registers
// the cells and finds the pointer, the second draws. The new rating is only returned; the caller
// has to store it.
StarsResult stars(std::string_view id_source, std::uint8_t rating, Color32 empty, float s) {
  auto bb = allocate(ImVec2(5 * (s + 4), s + 6));
  if (!bb) return {};
  const ImGuiID id = id_of(id_source);
  Response cells[5];
  std::optional<ImVec2> over;
  for (int k = 1; k <= 5; ++k) {
    const float left = bb->Min.x + (s + 4) * static_cast<float>(k - 1);
    cells[k - 1] = interact(ImRect(left, bb->Min.y, left + s + 4, bb->Max.y), id_of(id, k));
    if (probe::on()) probe::note(fmt::format("{}/{}", id_source, k), cells[k - 1].rect);
    if (cells[k - 1].hovered) over = ImGui::GetIO().MousePos;
  }
  const std::uint8_t shown = shown_rating(*bb, s, over, rating);
  ImDrawList* dl = ImGui::GetWindowDrawList();
  const std::string star = theme::glyph(0xE46A);
  StarsResult out{false, rating};
  for (int k = 1; k <= 5; ++k) {
    const ImVec2 centre = cells[k - 1].rect.GetCenter();
    if (k > shown) centred_text(dl, Family::Proportional, s, centre, empty, star);
    else
      centred_text(dl, Family::PhosphorFill, s, centre, over ? theme::light_accent() : theme::opaque(theme::accent()),
                   star);
    // Clicking the star that equals the present rating clears it to 0, the only way here to get
    // back to no stars.
    if (cells[k - 1].clicked) out = {true, static_cast<std::uint8_t>(k == rating ? 0 : k)};
  }
  return out;
}

Response switch_(bool& on) {
  auto bb = allocate(ImVec2(34, 20));
  if (!bb) return {};
  // The caller's boolean lives across frames: its address names the switch.
  const ImGuiID id = ImGui::GetCurrentWindow()->GetID(static_cast<const void*>(&on));
  Response r = interact(*bb, id);
  // The flip comes before animate, so the knob already starts to move in the frame of the click.
  if (r.clicked) {
    on = !on;
    r.changed = true;
  }
  const float t = animate(id, "switch", on, 0.12f);
  ImDrawList* dl = ImGui::GetWindowDrawList();
  dl->AddRectFilled(bb->Min, bb->Max, theme::straight(theme::mix(Rgba{255, 255, 255, 70}, theme::accent(), t)), 10);
  // The hairline belongs to the off state: its alpha falls from 24 to 0 as the accent fills the
  // track.
  const auto rim = static_cast<std::uint8_t>(std::lround(24 * (1 - t)));
  dl->AddRect(ImVec2(bb->Min.x + 0.5f, bb->Min.y + 0.5f), ImVec2(bb->Max.x - 0.5f, bb->Max.y - 0.5f),
              theme::straight(theme::white_alpha(rim)), 10, 0, 1);
  const float radius = bb->GetHeight() / 2 - 2;
  // Centres of the knob at its two ends, each leaving a 2 point gap. On a 34 by 20 track the
  // radius is 8 and the centre runs from 10 to 24, passing 17 at the halfway point.
  const float off = bb->Min.x + radius + 2, onx = bb->Max.x - radius - 2;
  dl->AddCircleFilled(ImVec2(off + (onx - off) * t, bb->GetCenter().y), radius, IM_COL32_WHITE, 24);
  return r;
}

void caption(std::string_view text) {
  ImGui::Dummy(ImVec2(0, 2));
  ImGui::PushFont(theme::semibold(11.5f));
  ImGui::PushStyleColor(ImGuiCol_Text, theme::straight_vec4(theme::opaque(theme::TEXT_GREY)));
  ImGui::TextUnformatted(text.data(), text.data() + text.size());
  ImGui::PopStyleColor();
  ImGui::PopFont();
}

namespace {

// ImGui calls this when the edited text needs another size. The resize may move the string's
// storage, so Buf has to be pointed at the new place or ImGui would go on writing to the old one.
int grow_string(ImGuiInputTextCallbackData* data) {
  if (data->EventFlag == ImGuiInputTextFlags_CallbackResize) {
    auto* text = static_cast<std::string*>(data->UserData);
    text->resize(static_cast<std::size_t>(data->BufTextLen));
    data->Buf = text->data();
  }
  return 0;
}

}  // namespace

// Lets ImGui edit the string's own storage. The size passed is the capacity plus the terminating
// zero, so typing within the capacity needs no reallocation; the callback receives the same string
// and keeps its length in step.
bool input_text(const char* id, const char* hint, std::string& text, ImGuiInputTextFlags flags) {
  return ImGui::InputTextWithHint(id, hint, text.data(), text.capacity() + 1,
                                  flags | ImGuiInputTextFlags_CallbackResize, grow_string, &text);
}

// Each depth level shifts everything by 14 points. For a row starting at x 0 and depth 1, the
// chevron is centred at 28, the icon starts at 38, the thumbnail is centred at 47 and the title
// starts at 62.
NavGeometry nav_geometry(const ImRect& row, unsigned depth) {
  const float x0 = row.Min.x + 8 + 14 * static_cast<float>(depth);
  const float m = row.GetCenter().y;
  return {x0, ImVec2(x0 + 6, m), x0 + 16, ImVec2(x0 + 25, m), x0 + 40};
}

// Exact up to 9,999, then thousands with one decimal, which keeps the column narrow: 12345 becomes
// "12.3k".
std::string nav_count(std::uint64_t n) {
  if (n < 10000) return thousands(n);
  return fmt::format("{:.1f}k", static_cast<double>(n) / 1000);
}

// Turns the arrow by q quarter turns around its centre. At 0 the tip is at (2.5, 0), pointing
// right; at 1 it is at (0, 2.5), pointing down because y grows downward. Values between show it
// part way.
std::array<ImVec2, 3> chevron_points(float q) {
  const float a = q * std::numbers::pi_v<float> / 2;
  const float c = std::cos(a), s = std::sin(a);
  return {ImVec2(-2 * c + 4 * s, -2 * s - 4 * c), ImVec2(2.5f * c, 2.5f * s), ImVec2(-2 * c - 4 * s, -2 * s + 4 * c)};
}

// Texture coordinates of the largest centred square, so a thumbnail is cropped and not squeezed. A
// 400 by 200 image gives u from 0.25 to 0.75 with the full height. Unknown sizes fall back to the
// whole image.
ImRect centre_square_uv(float width, float height) {
  if (width <= 0 || height <= 0) return ImRect(0, 0, 1, 1);
  const float r = std::min(width, height) / std::max(width, height);
  const float lo = (1 - r) / 2, hi = (1 + r) / 2;
  return width >= height ? ImRect(lo, 0, hi, 1) : ImRect(0, lo, 1, hi);
}

NavResult nav_item(const NavRow& row) {
  ImGuiWindow* w = ImGui::GetCurrentWindow();
  auto bb = allocate(ImVec2(std::max(ImGui::GetContentRegionAvail().x, 1.0f), 28));
  if (!bb) return {};
  // Title and depth make up the row's id, so rows that share both within one id scope must be kept
  // apart by the caller. The two pushes are popped at the end; the early return comes before them.
  ImGui::PushID(row.title.data(), row.title.data() + row.title.size());
  ImGui::PushID(static_cast<int>(row.depth));
  const ImGuiID id = w->GetID("row");
  const NavGeometry g = nav_geometry(*bb, row.depth);
  ImDrawList* dl = ImGui::GetWindowDrawList();
  NavResult out;

  // The chevron first, so that over it the row itself is not hovered.
  Response chevron;
  if (row.chevron) {
    const ImRect area(g.chevron_centre.x - 8, g.chevron_centre.y - 8, g.chevron_centre.x + 8, g.chevron_centre.y + 8);
    chevron = interact(area, w->GetID("chevron"));
    out.chevron_clicked = chevron.clicked;
  }
  out.response = interact(*bb, id);
  if (probe::on()) probe::note(fmt::format("nav/{}", row.title), *bb);
  // A selected row has a hover target of 0, so a highlight it had when it was clicked fades away.
  const float h = animate(id, "hover", out.response.hovered && !row.selected, 0.12f);
  if (h > 0)
    dl->AddRectFilled(bb->Min, bb->Max,
                      theme::straight(theme::white_alpha(static_cast<std::uint8_t>(std::lround(11 * h)))), 9);

  if (row.chevron) {
    const auto pts = chevron_points(*row.chevron);
    ImVec2 abs[3];
    for (int i = 0; i < 3; ++i) abs[i] = ImVec2(g.chevron_centre.x + pts[i].x, g.chevron_centre.y + pts[i].y);
    dl->AddPolyline(abs, 3, theme::straight(theme::opaque(chevron.hovered ? theme::TEXT_WHITE : theme::DIM_GREY)), 0,
                    1.5f);
  }

  const Color32 title_colour =
      row.selected ? theme::opaque(theme::TEXT_WHITE)
                   : theme::mix(rgba(theme::mix(theme::TEXT_GREY, theme::TEXT_WHITE, 0.55f)), theme::TEXT_WHITE, h);
  const Color32 icon_colour = row.selected ? theme::light_accent() : theme::opaque(theme::accent());
  const float m = bb->GetCenter().y;
  if (const auto* glyph = std::get_if<std::string>(&row.icon)) {
    const ImVec2 sz = theme::text_size(Family::Proportional, 15, *glyph);
    theme::draw_text(dl, Family::Proportional, 15, ImVec2(g.icon_x, m - sz.y / 2), icon_colour, *glyph);
  } else if (const auto* tex = std::get_if<NavTexture>(&row.icon); tex && tex->id) {
    const ImVec2 a(g.thumb_centre.x - 10, g.thumb_centre.y - 10), b(g.thumb_centre.x + 10, g.thumb_centre.y + 10);
    const ImRect uv = centre_square_uv(tex->width, tex->height);
    dl->AddImageRounded(tex->id, a, b, uv.Min, uv.Max, IM_COL32_WHITE, 4);
    if (row.selected) dl->AddRect(a, b, theme::straight(theme::light_accent()), 4, 0, 1.5f);
  }

  // Width taken from the right edge so far. The count is placed first, the trailing icons to its
  // left, and the title gets what remains.
  float reserved = 0;
  if (row.count) {
    const std::string text = nav_count(*row.count);
    const ImVec2 sz = theme::text_size(Family::Medium, 11, text);
    theme::draw_text(dl, Family::Medium, 11, ImVec2(bb->Max.x - 10 - sz.x, m - sz.y / 2),
                     theme::opaque(row.selected ? theme::TEXT_WHITE : theme::DIM_GREY), text);
    reserved = sz.x + 14;
  }
  if (row.trailing) {
    const ImVec2 sz = theme::text_size(Family::Proportional, 12, *row.trailing);
    theme::draw_text(dl, Family::Proportional, 12, ImVec2(bb->Max.x - 10 - reserved - 2 - sz.x, m - sz.y / 2),
                     theme::opaque(theme::DIM_GREY), *row.trailing);
    // Counts characters, not bytes: UTF-8 continuation bytes and spaces are skipped, and every
    // other one reserves 19 points. Two three-byte icons with a space between them reserve 38.
    for (unsigned char c : *row.trailing) {
      const bool continuation = (c & 0xC0) == 0x80;
      if (!continuation && !std::isspace(c)) reserved += 4 + 15;
    }
  }
  // The lower bound keeps the clip rectangle from turning inside out in a very narrow row. A long
  // title is cut off at the clip edge, without an ellipsis.
  const float title_w = std::max(bb->Max.x - reserved - 4 - g.title_x, 10.0f);
  const Family title_family = row.selected ? Family::Medium : Family::Proportional;
  const ImVec2 sz = theme::text_size(title_family, 13, row.title);
  dl->PushClipRect(ImVec2(g.title_x, bb->Min.y), ImVec2(g.title_x + title_w, bb->Max.y), true);
  theme::draw_text(dl, title_family, 13, ImVec2(g.title_x, m - sz.y / 2), title_colour, row.title);
  dl->PopClipRect();

  ImGui::PopID();
  ImGui::PopID();
  return out;
}

// Drops characters from the front until the rest fits behind an ellipsis, so the end stays
// readable, as suits a path. When no character fits, the result is the ellipsis alone, or empty if
// even that is too wide.
std::string fit_left(theme::Family fam, float size, std::string s, float width) {
  if (theme::text_size(fam, size, s).x <= width) return s;
  while (!s.empty()) {
    // Extends the cut over continuation bytes so that a character is removed whole. A leading
    // two-byte letter gives a cut of 2; removing one byte would leave broken UTF-8.
    std::size_t cut = 1;
    while (cut < s.size() && (static_cast<unsigned char>(s[cut]) & 0xC0) == 0x80) ++cut;
    s.erase(0, cut);
    if (theme::text_size(fam, size, "…" + s).x <= width) return "…" + s;
  }
  return s;
}

// The mirror of fit_left: it keeps the beginning and shortens from the end.
std::string fit_right(theme::Family fam, float size, std::string s, float width) {
  if (theme::text_size(fam, size, s).x <= width) return s;
  while (!s.empty()) {
    // Steps back from the last byte to the first byte of its character. In "abé", four bytes long,
    // it goes from 3 to 2 and leaves "ab".
    std::size_t cut = s.size() - 1;
    while (cut > 0 && (static_cast<unsigned char>(s[cut]) & 0xC0) == 0x80) --cut;
    s.erase(cut);
    if (theme::text_size(fam, size, s + "…").x <= width) return s + "…";
  }
  return s;
}

// Three style variables and two colours stay pushed while the pane is open, so windows begun
// inside it inherit them. Position and size are set on every call, which ties the window to the
// given rectangle.
void begin_glass_pane(const char* id, const ImRect& pane, ImVec2 padding, ImGuiWindowFlags extra) {
  ImGui::SetNextWindowPos(pane.Min);
  ImGui::SetNextWindowSize(pane.GetSize());
  ImGui::PushStyleVar(ImGuiStyleVar_WindowRounding, 18);
  ImGui::PushStyleVar(ImGuiStyleVar_WindowBorderSize, 1);
  ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, padding);
  ImGui::PushStyleColor(ImGuiCol_WindowBg, theme::straight_vec4(theme::GLASS_ON ? theme::GLASS_PANE_FILL
                                                                                : theme::opaque(theme::PANEL_FILL)));
  ImGui::PushStyleColor(ImGuiCol_Border, theme::straight_vec4(theme::PANE_STROKE));
  // The result is ignored on purpose: ImGui requires End after Begin whatever it returns.
  ImGui::Begin(id, nullptr,
               // Not NoBringToFrontOnFocus: ImGui puts such windows behind every other, here
               // behind the full-window central view.
               ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoMove | ImGuiWindowFlags_NoSavedSettings |
                   ImGuiWindowFlags_NoFocusOnAppearing | ImGuiWindowFlags_NoNav | extra);
}

// The counts must match the pushes in begin_glass_pane; a push added there needs its pop here.
void pop_glass_style() {
  ImGui::PopStyleColor(2);
  ImGui::PopStyleVar(3);
}

void end_glass_pane() {
  ImGui::End();
  pop_glass_style();
}

void begin_side_pane(const char* id, const ImRect& pane, std::vector<ImRect>& rims) {
  begin_glass_pane(id, pane, ImVec2(14, 14));
  // Has to follow the Begin, since the rim is measured from the current window's work rect. That
  // rect lies inside the padding, and the margins of 14 at the left, right and top bring it back
  // out to the pane's edge.
  rims.push_back(theme::pane_rim({14, 14, 14, 10}));
}

void end_side_pane() { end_glass_pane(); }

}  // namespace widgets
}  // namespace brisolt::desktop
