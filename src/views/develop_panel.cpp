// The develop panel: histogram, actions, the straighten suggestion, suggestions, looks, and the
// crop, light and colour cards. Each frame works on a copy of the session's settings; what the
// cards change is written back once at the end, and committed only when an interaction ended.
#include "views/develop_view.h"

#include <algorithm>
#include <cfloat>
#include <cmath>

#include <fmt/format.h>

#include "app/app.h"
#include "toolkit/icons.h"
#include "toolkit/probe.h"
#include "toolkit/widgets.h"
#include "views/frame.h"

namespace brisolt::desktop::develop_view {

namespace {

using theme::Color32;
using theme::Family;
using theme::Rgba;

// Forces full alpha on the theme accent; callers that want a tint scale this result, such as the
// 0.14 fill of the level suggestion.
Color32 accent() { return theme::opaque(theme::accent()); }

// Text on an accent fill: dark on a light accent, else white.
Color32 on_accent() {
  // Luminance is weighted on the stored 0 to 255 channel values. An accent of 240, 178, 62 gives
  // about 183, above 150, so it takes the dark text; a value of exactly 150 still gets white.
  const Rgba a = theme::accent();
  const float lum = 0.2126f * a.r + 0.7152f * a.g + 0.0722f * a.b;
  return lum > 150 ? theme::opaque(30, 20, 5) : theme::opaque(255, 255, 255);
}

std::string with_glyph(char32_t g, std::string_view text) { return theme::glyph(g) + "  " + std::string(text); }

// The text is measured first because draw_text places it by its top left corner.
void centred(ImDrawList* dl, Family fam, float size, ImVec2 centre, Color32 colour, std::string_view text) {
  const ImVec2 sz = theme::text_size(fam, size, text);
  theme::draw_text(dl, fam, size, ImVec2(centre.x - sz.x / 2, centre.y - sz.y / 2), colour, text);
}

// Applies to the item submitted last, so call it straight after that item. Disabled items count as
// hovered here, which lets a greyed button still explain itself.
void tooltip(std::string_view text) {
  if (ImGui::IsItemHovered(ImGuiHoveredFlags_AllowWhenDisabled))
    ImGui::SetTooltip("%.*s", static_cast<int>(text.size()), text.data());
}

// Call sites fill this by position, so the order of the fields is part of its interface: a field
// inserted in the middle would shift the values passed by existing callers.
struct ButtonLook {
  Family family = Family::Proportional;
  float size = 12;
  std::optional<Color32> fill;  // none: the standard button fill
  std::optional<Color32> text;
  float rounding = 6;
  bool enabled = true;
  float height = 26;
};

// A button at the cursor; true when clicked.
bool button(std::string_view id, std::string_view label, const ButtonLook& look) {
  // The width is the text plus 20. Code that lays buttons out before drawing them (the aspect
  // chips, "Level it", Copy and Paste) repeats this sum, so change them together.
  const ImVec2 ts = theme::text_size(look.family, look.size, label);
  // The inner item is named "b" for all buttons, so the pushed id is what tells them apart. Two
  // buttons with the same id under the same parent would clash.
  ImGui::PushID(id.data(), id.data() + id.size());
  if (!look.enabled) ImGui::BeginDisabled();
  const bool clicked = ImGui::InvisibleButton("b", ImVec2(ts.x + 20, look.height));
  if (!look.enabled) ImGui::EndDisabled();
  const bool hovered = ImGui::IsItemHovered();
  const ImRect bb(ImGui::GetItemRectMin(), ImGui::GetItemRectMax());
  if (probe::on()) probe::note(fmt::format("develop/{}", id), bb);
  // Hover fades in and out over the stored value for this item id; a disabled button is animated
  // towards the resting look.
  const float h = widgets::animate(ImGui::GetItemID(), "h", hovered && look.enabled, 0.12f);
  ImDrawList* dl = ImGui::GetWindowDrawList();
  // Translucent, so a standard button stands out on the cards and on the pane alike.
  Color32 fill = look.fill.value_or(theme::white_alpha(static_cast<std::uint8_t>(std::lround(20 + 16 * h))));
  Color32 text = look.text.value_or(theme::opaque(theme::TEXT_WHITE));
  // Disabling overrides the caller's text colour too, and halves whatever fill was chosen.
  if (!look.enabled) {
    fill = theme::scaled(fill, 0.5f);
    text = theme::opaque(theme::DIM_GREY);
  }
  // Painting goes through the draw list and submits no item, so the button is still ImGui's last
  // item on return. Callers rely on that for tooltip() and IsItemHovered().
  dl->AddRectFilled(bb.Min, bb.Max, theme::straight(fill), look.rounding);
  centred(dl, look.family, look.size, bb.GetCenter(), text, label);
  ImGui::PopID();
  return clicked && look.enabled;
}

// A card in the panel's card frame around what `body` draws.
template <class F>
void card(F&& body) {
  widgets::boxed(
      ImGui::GetContentRegionAvail().x, {12, 8, 12, 8},
      [&](float inner) {
        // The card's controls stretch to its inner edge, not the panel's.
        ImGuiWindow* w = ImGui::GetCurrentWindow();
        const float right = ImGui::GetCursorScreenPos().x + inner;
        // ImGui code reads the right edge from either of these two rectangles, so both are
        // narrowed. They belong to the window, not to the card, and must be put back after body()
        // or whatever follows would be laid out to the card's inner edge.
        const float saved_content = w->ContentRegionRect.Max.x, saved_work = w->WorkRect.Max.x;
        w->ContentRegionRect.Max.x = right;
        w->WorkRect.Max.x = right;
        body();
        w->ContentRegionRect.Max.x = saved_content;
        w->WorkRect.Max.x = saved_work;
      },
      [](ImDrawList* dl, const ImRect& box) {
        dl->AddRectFilled(box.Min, box.Max,
                          theme::straight(theme::GLASS_ON ? theme::white_alpha(14) : theme::opaque(44, 44, 49)), 12);
      });
}

// --- histogram ---

constexpr Color32 kRed{63, 19, 19, 70}, kGreen{22, 55, 27, 70}, kBlue{25, 41, 75, 80};

// The square root lifts low counts: 25 against a peak of 100 draws at half height, not a quarter.
// The peak leaves out the end bins, so a count can exceed it; such a bar is capped at the full
// height.
float bar(std::uint32_t count, std::uint32_t peak, float height) {
  return height * std::min(1.0f, std::sqrt(static_cast<float>(count) / static_cast<float>(peak)));
}

// --- crop card ---

void crop_card(const std::optional<CropState>& cropping, PanelEdit& pe, const std::optional<LevelFinding>& finding) {
  // Draws the crop controls for the current mode. The crop buttons change nothing here: they leave
  // a request in pe.crop_action, which finish_frame carries out after all cards have run. The
  // angle slider and Level edit pe directly.
  ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, ImVec2(6, 6));
  // A crop equal to the default one covers the whole photo, so there is nothing to reset and the
  // reset button is left out.
  const bool whole = pe.edit.crop == model::Crop{};
  if (!cropping) {
    if (button("crop", with_glyph(icons::CROP, "Crop"), {Family::Medium, 12, std::nullopt, std::nullopt}))
      pe.crop_action = crop_action::Start{};
    tooltip("Crop (R)");
    if (!whole) {
      ImGui::SameLine();
      if (button("reset-crop", "Reset crop", {})) pe.crop_action = crop_action::ResetCrop{};
    }
  } else {
    if (button("done", with_glyph(icons::CHECK, "Done"), {Family::Medium, 12, accent(), on_accent()}))
      pe.crop_action = crop_action::Done{};
    tooltip("Keep this crop (Enter)");
    ImGui::SameLine();
    if (button("cancel", "Cancel", {})) pe.crop_action = crop_action::Cancel{};
    tooltip("Esc");
    if (!whole) {
      ImGui::SameLine();
      if (button("reset", "Reset", {})) pe.crop_action = crop_action::ResetCrop{};
    }
  }
  ImGui::PopStyleVar();

  if (cropping) {
    ImGui::Dummy(ImVec2(0, 4 - ImGui::GetStyle().ItemSpacing.y));
    ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, ImVec2(4, 4));
    const float right = ImGui::GetCursorScreenPos().x + ImGui::GetContentRegionAvail().x;
    bool first = true;
    // Flows the chips over several rows. SameLine first moves the cursor beside the previous chip;
    // if the next one would cross the right edge, NewLine takes it to the next row. The first chip
    // has no predecessor and stays where the cursor is.
    auto place = [&](float width) {
      if (first) {
        first = false;
        return;
      }
      ImGui::SameLine();
      if (ImGui::GetCursorScreenPos().x + width > right) ImGui::NewLine();
    };
    for (const Aspect& a : kAspects) {
      const std::string label = a.label();
      const bool on = a == cropping->aspect;
      place(theme::text_size(Family::Medium, 11.5f, label).x + 20);
      // The label doubles as the id, so the aspects need distinct labels.
      if (button(label, label,
                 {Family::Medium, 11.5f, on ? accent() : theme::opaque(53, 53, 58),
                  on ? on_accent() : theme::opaque(theme::TEXT_GREY), 9, true, 24}))
        pe.crop_action = crop_action::SetAspect{a, cropping->flipped};
    }
    // A free crop has no fixed ratio and a square looks the same when turned, so for these two the
    // orientation button is disabled.
    const bool turnable = cropping->aspect != Aspect::free() && cropping->aspect != Aspect::of(1, 1);
    const std::string turn = theme::glyph(icons::ARROWS_CLOCKWISE);
    place(theme::text_size(Family::Proportional, 13, turn).x + 20);
    if (button("orientation", turn, {Family::Proportional, 13, std::nullopt, std::nullopt, 9, turnable, 24}))
      pe.crop_action = crop_action::SetAspect{cropping->aspect, !cropping->flipped};
    tooltip("Portrait \xE2\x86\x94 landscape");
    ImGui::PopStyleVar();
    ImGui::Dummy(ImVec2(0, 2));
  }

  // The slider edits pe.edit.angle in place, within -15 to 15 degrees. Its drag state is also kept
  // apart in angle_dragging, because finish_frame shows the grid for this slider and not for the
  // others.
  const SliderResult angle = dev_slider("Angle", pe.edit.angle, {"\xC2\xB0", -15, 15, 1, 0.1f});
  pe.commit |= angle.released;
  pe.dragging |= angle.dragging;
  pe.angle_dragging = angle.dragging;

  // A disabled button never reports a click, so finding is dereferenced below only when it holds a
  // value.
  if (button("level", with_glyph(icons::RULER, "Level"),
             {Family::Medium, 12, std::nullopt, std::nullopt, 6, finding.has_value()})) {
    pe.edit.angle = finding->angle;
    // A click has no release to wait for, so it asks for the commit itself. During a crop
    // finish_frame drops this request and the angle is committed with Done.
    pe.commit = true;
  }
  if (finding) tooltip("Straighten by the line shown on the photo");
  // Must be asked before the Dummy below becomes the last item. The flag makes finish_frame show
  // the detected line on the photo.
  if (finding && ImGui::IsItemHovered()) pe.level_hover = true;
  ImGui::SameLine();
  // Uses the edited angle, so the text already follows a slider move or a Level click made in this
  // frame.
  const std::string text = level_text(finding, pe.edit.angle);
  const ImVec2 ts = theme::text_size(Family::Proportional, 11.5f, text);
  const ImVec2 at = ImGui::GetCursorScreenPos();
  // Reserves 26, the default button height, so the text centred at 13 lines up with the Level
  // button.
  ImGui::Dummy(ImVec2(ts.x, 26));
  theme::draw_text(ImGui::GetWindowDrawList(), Family::Proportional, 11.5f, ImVec2(at.x, at.y + 13 - ts.y / 2),
                   theme::opaque(theme::DIM_GREY), text);
}

// --- light and colour ---

struct Row {
  // One slider, tied to its setting by a member pointer so that a single loop can edit any float
  // of the settings.
  const char* label;
  float model::Develop::* field;
  SliderSpec spec;
  SliderTrack track;
};

// Flags are gathered with |= because a plain assignment would let a later, idle row erase the
// release or drag of an earlier one.
void slider_card(const std::vector<Row>& rows, PanelEdit& pe) {
  for (const Row& row : rows) {
    const SliderResult r = dev_slider(row.label, pe.edit.*(row.field), row.spec, row.track);
    pe.commit |= r.released;
    pe.dragging |= r.dragging;
  }
}

void light_card(PanelEdit& pe) {
  using D = model::Develop;
  // The table is built once, on first use. A slider added here or in color_card also belongs in
  // same_adjustments, or a look would stay marked as selected after that slider was moved.
  static const std::vector<Row> rows = {
      {"Exposure", &D::exposure, {"", -5, 5, 2, 0.05f}, {}},     {"Contrast", &D::contrast, {"", -100, 100, 0, 1}, {}},
      {"Highlights", &D::highlights, {"", -100, 100, 0, 1}, {}}, {"Shadows", &D::shadows, {"", -100, 100, 0, 1}, {}},
      {"Whites", &D::whites, {"", -100, 100, 0, 1}, {}},         {"Blacks", &D::blacks, {"", -100, 100, 0, 1}, {}},
  };
  slider_card(rows, pe);
}

void color_card(PanelEdit& pe) {
  using D = model::Develop;
  // Temperature and tint get a coloured track whose two ends show what each direction does to the
  // photo; the other two use the default track.
  static const std::vector<Row> rows = {
      {"Temperature", &D::temperature, {"", -100, 100, 0, 1}, Gradient{{79, 134, 224}, {240, 178, 62}}},
      {"Tint", &D::tint, {"", -100, 100, 0, 1}, Gradient{{93, 184, 93}, {208, 92, 200}}},
      {"Vibrance", &D::vibrance, {"", -100, 100, 0, 1}, {}},
      {"Saturation", &D::saturation, {"", -100, 100, 0, 1}, {}},
  };
  slider_card(rows, pe);
}

// --- suggestions ---

char32_t advice_glyph(develop::advice::AdviceKind kind) {
  using K = develop::advice::AdviceKind;
  // There is no default case: a kind without its own icon leaves the switch and gets the sparkle
  // below.
  switch (kind) {
    case K::Backlit: return icons::SUN_HORIZON;
    case K::BrightSky: return icons::CLOUD_SUN;
    case K::DarkShadows: return icons::MOON;
    case K::Flat: return icons::CIRCLE_HALF;
    case K::ColourCast: return icons::PALETTE;
    case K::Underexposed: return icons::SUN;
  }
  return icons::SPARKLE;
}

struct LevelClick {
  bool clicked = false;
  bool hovered = false;
};

// Draws nothing and reports neither click nor hover unless level_suggested agrees. A reported
// click therefore implies that finding holds a value.
LevelClick level_suggestion(const std::optional<LevelFinding>& finding, float angle) {
  LevelClick out;
  if (!level_suggested(finding, angle)) return out;
  ImDrawList* dl = ImGui::GetWindowDrawList();
  const ImVec2 start = ImGui::GetCursorScreenPos();
  const float width = ImGui::GetContentRegionAvail().x;
  const std::string ruler = theme::glyph(icons::RULER);
  const ImVec2 gs = theme::text_size(Family::Proportional, 15, ruler);
  // The full angle of the finding is the remaining error here, because the suggestion appears only
  // while the photo's own angle is 0.
  const std::string text = fmt::format(
      "{} is {:.1f}\xC2\xB0 off", finding->kind == develop::level::LevelKind::Horizon ? "The horizon" : "The verticals",
      std::abs(finding->angle));
  const std::string label = "Level it";
  const float bw = theme::text_size(Family::Medium, 12, label).x + 20;
  // The sentence wraps beside the button in a narrow panel rather than running under it.
  ImFont* medium = theme::font(Family::Medium, 12);
  // What is left for the sentence after the paddings of 12, the glyph, two gaps of 8 and the
  // button. With a width of 240, a glyph of 15 and a button of 70 that is 115. It is kept at 1 or
  // more because ImGui takes a wrap width of 0 as no wrapping.
  const float wrap = std::max(width - 12 - gs.x - 8 - 8 - bw - 12, 1.0f);
  const ImVec2 ts = medium->CalcTextSizeA(12, FLT_MAX, wrap, text.data(), text.data() + text.size());
  // The taller of button and sentence, plus 8 above and below: a single line gives 26 + 16 = 42.
  const float height = std::max(26.0f, ts.y) + 16;
  ImGui::InvisibleButton("level-suggestion", ImVec2(width, height));
  out.hovered = ImGui::IsItemHovered();
  const ImRect frame(start, ImVec2(start.x + width, start.y + height));
  dl->AddRectFilled(frame.Min, frame.Max, theme::straight(theme::scaled(accent(), 0.14f)), 10);
  dl->AddRect(frame.Min, frame.Max, theme::straight(theme::scaled(accent(), 0.45f)), 10, 0, 1);
  const float cy = frame.GetCenter().y;
  theme::draw_text(dl, Family::Proportional, 15, ImVec2(frame.Min.x + 12, cy - gs.y / 2), accent(), ruler);
  dl->AddText(medium, 12, ImVec2(frame.Min.x + 12 + gs.x + 8, cy - ts.y / 2),
              theme::straight(theme::opaque(theme::TEXT_WHITE)), text.data(), text.data() + text.size(), wrap);
  // The frame's item has already moved the layout below itself. The button is placed back on top
  // of it, and the cursor is then restored so that what follows starts below the frame.
  const ImVec2 after = ImGui::GetCursorScreenPos();
  ImGui::SetCursorScreenPos(ImVec2(frame.Max.x - 12 - bw, cy - 13));
  out.clicked = button("level-it", label, {Family::Medium, 12, accent(), on_accent()});
  out.hovered |= ImGui::IsItemHovered();
  ImGui::SetCursorScreenPos(after);
  // ImGui adds the item spacing after the dummy, so it is subtracted here: with the panel's
  // spacing of 6, a dummy of 2 makes a gap of 8.
  ImGui::Dummy(ImVec2(0, 8 - ImGui::GetStyle().ItemSpacing.y));
  return out;
}

// What the pointer did to a list in this frame. The hovered entry carries a name and full settings
// to preview; the clicked one is the whole advice to apply. Both are copies, so they do not depend
// on the list.
struct CardPick {
  std::optional<std::pair<std::string, model::Develop>> hovered;
  std::optional<develop::advice::Advice> clicked;
};

CardPick suggestions_card(const std::vector<develop::advice::Advice>& list, bool computed) {
  CardPick out;
  ImDrawList* dl = ImGui::GetWindowDrawList();
  // An empty list has two meanings, told apart by computed: the photo was examined and needs
  // nothing, or the answer is still awaited. This path returns before any style is pushed, so it
  // has nothing to pop.
  if (list.empty()) {
    ImGui::Dummy(ImVec2(0, 4 - ImGui::GetStyle().ItemSpacing.y));
    const std::string g = theme::glyph(computed ? icons::CHECK_CIRCLE : icons::HOURGLASS_MEDIUM);
    const std::string text =
        computed ? "Nothing stands out: this photo looks balanced." : "Looking at this photo\xE2\x80\xA6";
    const ImVec2 at = ImGui::GetCursorScreenPos();
    const ImVec2 gs = theme::text_size(Family::Proportional, 14, g);
    // A narrow panel wraps the line rather than cutting it.
    ImFont* body = theme::font(Family::Proportional, 12);
    const float wrap = std::max(ImGui::GetContentRegionAvail().x - gs.x - 6, 1.0f);
    const ImVec2 ts = body->CalcTextSizeA(12, FLT_MAX, wrap, text.data(), text.data() + text.size());
    const float line = body->CalcTextSizeA(12, FLT_MAX, 0, "Ag").y;
    // The first line is centred at 9, level with the glyph, so the text ends at 9 - line / 2 + its
    // height. Two lines of 12 end at 9 - 6 + 24 = 27, and that is the height reserved; a single
    // short line gets at least 18.
    ImGui::Dummy(ImVec2(ImGui::GetContentRegionAvail().x, std::max(18.0f, ts.y + 9 - line / 2)));
    theme::draw_text(dl, Family::Proportional, 14, ImVec2(at.x, at.y + 9 - gs.y / 2),
                     computed ? accent() : theme::opaque(theme::DIM_GREY), g);
    dl->AddText(body, 12, ImVec2(at.x + gs.x + 6, at.y + 9 - line / 2),
                theme::straight(theme::opaque(theme::TEXT_GREY)), text.data(), text.data() + text.size(), wrap);
    ImGui::Dummy(ImVec2(0, 6 - ImGui::GetStyle().ItemSpacing.y));
    return out;
  }
  ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, ImVec2(0, 2));
  ImFont* small = theme::font(Family::Proportional, 11);
  for (std::size_t i = 0; i < list.size(); ++i) {
    const auto& a = list[i];
    const float width = ImGui::GetContentRegionAvail().x;
    // The 96 is 38 on the left for the glyph, 52 on the right for the pill (30 to its centre plus
    // half its width of 44), and 6 between text and pill.
    const float wrap = std::max(width - 96, 1.0f);
    ImFont* medium = theme::font(Family::Medium, 12.5f);
    const ImVec2 title = medium->CalcTextSizeA(12.5f, FLT_MAX, wrap, a.title.data(), a.title.data() + a.title.size());
    const float title_line = medium->CalcTextSizeA(12.5f, FLT_MAX, 0, "Ag").y;
    const ImVec2 ts = a.text.empty()
                          ? ImVec2(0, 0)
                          : small->CalcTextSizeA(11, FLT_MAX, wrap, a.text.data(), a.text.data() + a.text.size());
    // A title of more than one line pushes the text down by its extra lines.
    const float extra = std::max(0.0f, title.y - title_line);
    // The text starts at 25 plus the title's extra lines, so 36 leaves 11 below it. A text 22 high
    // under a one-line title gives 58; shorter cards stay at 52.
    const float height = std::max(52.0f, ts.y + 36 + extra);
    // The id is the position in the list, so a hover fade belongs to the slot, not to the advice
    // shown in it.
    ImGui::PushID(static_cast<int>(i));
    const bool clicked = ImGui::InvisibleButton("advice", ImVec2(width, height));
    const bool hovered = ImGui::IsItemHovered();
    const ImRect bb(ImGui::GetItemRectMin(), ImGui::GetItemRectMax());
    const float t = widgets::animate(ImGui::GetItemID(), "h", hovered, 0.12f);
    dl->AddRectFilled(bb.Min, bb.Max, theme::straight(theme::mix(Rgba{43, 43, 47}, Rgba{53, 53, 58}, t)), 10);
    // The rim is inset by half a pixel so that its line of 1 stays inside the card.
    if (t > 0)
      dl->AddRect(ImVec2(bb.Min.x + 0.5f, bb.Min.y + 0.5f), ImVec2(bb.Max.x - 0.5f, bb.Max.y - 0.5f),
                  theme::straight(theme::scaled(accent(), 0.6f * t)), 10, 0, 1);
    const float cy = bb.GetCenter().y;
    centred(dl, Family::Proportional, 17, ImVec2(bb.Min.x + 20, cy), accent(), theme::glyph(advice_glyph(a.kind)));
    dl->AddText(medium, 12.5f, ImVec2(bb.Min.x + 38, bb.Min.y + 16 - title_line / 2),
                theme::straight(theme::opaque(theme::TEXT_WHITE)), a.title.data(), a.title.data() + a.title.size(),
                wrap);
    if (!a.text.empty())
      dl->AddText(small, 11, ImVec2(bb.Min.x + 38, bb.Min.y + 25 + extra),
                  theme::straight(theme::opaque(theme::TEXT_GREY)), a.text.data(), a.text.data() + a.text.size(), wrap);
    // The pill is only painted. The click area is the whole card, and the pill lights up once the
    // hover fade is past halfway.
    const ImRect pill(bb.Max.x - 30 - 22, cy - 11, bb.Max.x - 30 + 22, cy + 11);
    dl->AddRectFilled(pill.Min, pill.Max, theme::straight(t > 0.5f ? accent() : theme::opaque(53, 53, 58)), 8);
    centred(dl, Family::Medium, 11.5f, pill.GetCenter(), t > 0.5f ? on_accent() : theme::opaque(theme::TEXT_GREY),
            "Fix");
    tooltip("Hover to preview, click to apply");
    if (hovered) out.hovered = std::pair(a.title, a.settings);
    if (clicked) out.clicked = a;
    ImGui::PopID();
  }
  ImGui::PopStyleVar();
  ImGui::Dummy(ImVec2(0, 4 - ImGui::GetStyle().ItemSpacing.y));
  return out;
}

struct LookPick {
  std::optional<std::pair<std::string, model::Develop>> hovered;
  std::optional<develop::suggest::Look> clicked;
};

LookPick looks_card(const std::vector<std::pair<develop::suggest::Look, TextureHandle>>& looks,
                    const model::Develop& at_start) {
  LookPick out;
  ImDrawList* dl = ImGui::GetWindowDrawList();
  // Three columns with two gaps of 6: an available width of 260 gives floor(248 / 3) = 82.
  // Rounding down keeps the third cell on the row.
  const float w = std::floor((ImGui::GetContentRegionAvail().x - 12) / 3);
  // ImGui does not accept a button of zero width, so a panel too narrow for the grid draws none.
  // The return comes before the style push.
  if (w <= 0) return out;
  ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, ImVec2(6, 2));
  for (std::size_t i = 0; i < looks.size(); ++i) {
    const auto& [look, texture] = looks[i];
    if (i % 3 != 0) ImGui::SameLine();
    ImGui::PushID(static_cast<int>(i));
    // A 4:3 picture with a strip of 18 below it for the name.
    const bool clicked = ImGui::InvisibleButton("look", ImVec2(w, 0.75f * w + 18));
    const bool hovered = ImGui::IsItemHovered();
    const ImRect bb(ImGui::GetItemRectMin(), ImGui::GetItemRectMax());
    const float t = widgets::animate(ImGui::GetItemID(), "h", hovered, 0.12f);
    // Compared with the settings at the start of the frame, and without crop or angle, so a
    // cropped photo can still show its look as selected.
    const bool selected = same_adjustments(look.develop, at_start);
    if (probe::on()) {
      probe::note(fmt::format("look/{}", look.name), bb);
      if (selected) probe::note(fmt::format("look/{}/on", look.name), bb);
    }
    // The picture grows by up to 1.5 on each side while hovered. The item itself keeps its size,
    // so its neighbours do not move.
    const ImRect image(bb.Min.x - 1.5f * t, bb.Min.y - 1.5f * t, bb.Min.x + w + 1.5f * t,
                       bb.Min.y + 0.75f * w + 1.5f * t);
    if (texture && texture->width > 0 && texture->height > 0) {
      // The texture fills the 4:3 box and what sticks out is cut equally from both sides. For a
      // box of 120 x 90 and a texture of 300 x 200 the scales are 0.4 and 0.45, so keep is 0.889
      // and u runs from about 0.056 to 0.944: 267 of the 300 columns are shown, which is 4:3.
      const float sw = w / static_cast<float>(texture->width), sh = 0.75f * w / static_cast<float>(texture->height);
      ImVec2 uv0(0, 0), uv1(1, 1);
      if (sw > sh) {
        const float keep = sh / sw;
        uv0.y = (1 - keep) / 2, uv1.y = (1 + keep) / 2;
      } else {
        const float keep = sw / sh;
        uv0.x = (1 - keep) / 2, uv1.x = (1 + keep) / 2;
      }
      dl->AddImageRounded(texture->id, image.Min, image.Max, uv0, uv1, IM_COL32_WHITE, 7);
    } else {
      dl->AddRectFilled(image.Min, image.Max, theme::straight(theme::opaque(theme::PLAIN_TRACK)), 7);
    }
    if (selected)
      dl->AddRect(ImVec2(image.Min.x - 1, image.Min.y - 1), ImVec2(image.Max.x + 1, image.Max.y + 1),
                  theme::straight(accent()), 8, 0, 2);
    const Color32 name = selected ? accent() : theme::opaque(t > 0.5f ? theme::TEXT_WHITE : theme::TEXT_GREY);
    centred(dl, Family::Medium, 11.5f, ImVec2((bb.Min.x + bb.Max.x) / 2, bb.Max.y - 7), name, look.name);
    tooltip("Hover to preview, click to apply");
    // The selected look matches the photo already, so it offers no preview. A click on it is still
    // reported.
    if (hovered && !selected) out.hovered = std::pair(look.name, look.develop);
    if (clicked) out.clicked = look;
    ImGui::PopID();
  }
  ImGui::PopStyleVar();
  ImGui::Dummy(ImVec2(0, 4 - ImGui::GetStyle().ItemSpacing.y));
  return out;
}

// --- actions row ---

void actions_row(App& app) {
  ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, ImVec2(4, 4));
  // Taken before the first icon is drawn, while the cursor is at the left edge and the available
  // width spans the whole row.
  const float right = ImGui::GetCursorScreenPos().x + ImGui::GetContentRegionAvail().x;
  if (widgets::icon_button(theme::glyph(icons::MAGIC_WAND), "Auto", false).clicked) app.develop_auto();
  ImGui::SameLine();
  // A default Develop also clears crop and angle, not just the sliders, and is committed at once.
  if (widgets::icon_button(theme::glyph(icons::ARROW_COUNTER_CLOCKWISE), "Reset all", false).clicked) {
    if (app.session) app.develop_set(model::Develop{}, true);
    else app.commit_develop();
  }
  ImGui::SameLine();
  if (widgets::icon_button(theme::glyph(icons::SQUARE_SPLIT_HORIZONTAL), "Before / after (\\)",
                           app.session && app.session->before)
          .clicked &&
      app.session)
    app.session->before = !app.session->before;
  ImGui::SameLine();
  const std::string paste = with_glyph(icons::CLIPBOARD_TEXT, "Paste"), copy = with_glyph(icons::COPY, "Copy");
  const float pw = theme::text_size(Family::Proportional, 12, paste).x + 20;
  const float cw = theme::text_size(Family::Proportional, 12, copy).x + 20;
  const ImVec2 at = ImGui::GetCursorScreenPos();
  // Copy and Paste are aligned to the right, so Copy starts at the edge minus both widths and the
  // pushed spacing of 4. With an edge at 400 and widths of 66 and 70, Copy runs from 260 to 326
  // and Paste from 330 to 400.
  ImGui::SetCursorScreenPos(ImVec2(right - pw - 4 - cw, at.y));
  if (button("copy", copy, {Family::Proportional, 12, std::nullopt, std::nullopt})) app.develop_copy();
  tooltip("Copy settings (Ctrl+Shift+C)");
  ImGui::SameLine();
  // Disabled while the settings clipboard is empty.
  if (button("paste", paste,
             {Family::Proportional, 12, std::nullopt, std::nullopt, 6, app.develop_clipboard.has_value()}))
    app.develop_paste();
  tooltip("Paste settings (Ctrl+Shift+V)");
  ImGui::PopStyleVar();
}

}  // namespace

// --- histogram card ---

HistogramMarks histogram_marks(const Bins& bins) {
  // The peak skips the two bins at either end, where clipped pixels pile up; a spike there would
  // otherwise press the rest of the curve flat.
  HistogramMarks m;
  for (const auto* ch : {&bins.red, &bins.green, &bins.blue})
    for (std::size_t i = 2; i <= 253; ++i) m.peak = std::max(m.peak, (*ch)[i]);
  // Summed in 64 bits, as 256 counts of 32 bits can overflow 32. The minimum of 1 keeps an empty
  // histogram from dividing by zero; it then shows no clipping.
  std::uint64_t total = 0;
  for (std::uint32_t c : bins.luma) total += c;
  total = std::max<std::uint64_t>(total, 1);
  const double t = static_cast<double>(total);
  // Clipping means more than 0.2 percent, so over 2,000 in a total of 1,000,000. Shadows need the
  // luma itself to be 0, while for highlights a single channel at 255 is enough: the largest of
  // the three is tested.
  m.shadows_clipped = static_cast<double>(bins.luma[0]) / t > 0.002;
  m.highlights_clipped = static_cast<double>(std::max({bins.red[255], bins.green[255], bins.blue[255]})) / t > 0.002;
  return m;
}

// Fills the area under one curve as a strip of 255 quads between 256 columns, written straight
// into the draw list.
void histogram_mesh(ImDrawList* dl, const std::array<std::uint32_t, 256>& counts, std::uint32_t peak,
                    const ImRect& plot, Color32 colour) {
  const ImU32 col = theme::straight(colour);
  // The texture coordinate of the white pixel makes the triangles come out in the plain vertex
  // colour.
  const ImVec2 uv = dl->_Data->TexUvWhitePixel;
  const float height = plot.GetHeight();
  // The reservation must match what is written below: 6 indices for each of 255 quads and 2
  // vertices for each of 256 columns.
  dl->PrimReserve(255 * 6, 256 * 2);
  // Read after PrimReserve, which may restart the vertex numbering when 16-bit indices run out,
  // and before the writes, which advance it.
  const auto base = static_cast<ImDrawIdx>(dl->_VtxCurrentIdx);
  for (std::size_t i = 0; i < 256; ++i) {
    const float x = plot.Min.x + static_cast<float>(i) / 255.0f * plot.GetWidth();
    dl->PrimWriteVtx(ImVec2(x, plot.Max.y), uv, col);
    dl->PrimWriteVtx(ImVec2(x, plot.Max.y - bar(counts[i], peak, height)), uv, col);
  }
  for (std::size_t i = 0; i < 255; ++i) {
    // Column i owns vertex a at the bottom and a + 1 at the top; a + 2 and a + 3 are the same for
    // the next column. The triangles a, a+1, a+3 and a, a+3, a+2 make up the quad. The loop stops
    // at 254 because the last column has no right neighbour.
    const auto a = static_cast<ImDrawIdx>(base + 2 * i);
    dl->PrimWriteIdx(a);
    dl->PrimWriteIdx(static_cast<ImDrawIdx>(a + 1));
    dl->PrimWriteIdx(static_cast<ImDrawIdx>(a + 3));
    dl->PrimWriteIdx(a);
    dl->PrimWriteIdx(static_cast<ImDrawIdx>(a + 3));
    dl->PrimWriteIdx(static_cast<ImDrawIdx>(a + 2));
  }
}

void histogram_card(const Bins* bins) {
  const float width = std::max(ImGui::GetContentRegionAvail().x, 1.0f);
  // The space is the same with and without data, so the panel does not jump when the bins arrive.
  ImGui::Dummy(ImVec2(width, 104));
  const ImRect card(ImGui::GetItemRectMin(), ImGui::GetItemRectMax());
  ImDrawList* dl = ImGui::GetWindowDrawList();
  dl->AddRectFilled(card.Min, card.Max, theme::straight(theme::opaque(theme::PLAIN_TRACK)), 10);
  if (!bins) {
    centred(dl, Family::Proportional, 11.5f, card.GetCenter(), theme::opaque(theme::DIM_GREY), "Histogram");
    return;
  }
  const ImRect plot(card.Min.x + 10, card.Min.y + 10, card.Max.x - 10, card.Max.y - 10);
  // One peak serves the three channels and the luma line, so their heights can be compared. Luma
  // does not take part in finding it, and bar() caps it where it is higher.
  const HistogramMarks m = histogram_marks(*bins);
  histogram_mesh(dl, bins->red, m.peak, plot, kRed);
  histogram_mesh(dl, bins->green, m.peak, plot, kGreen);
  histogram_mesh(dl, bins->blue, m.peak, plot, kBlue);
  std::array<ImVec2, 256> line;
  for (std::size_t i = 0; i < 256; ++i)
    line[i] = ImVec2(plot.Min.x + static_cast<float>(i) / 255.0f * plot.GetWidth(),
                     plot.Max.y - bar(bins->luma[i], m.peak, plot.GetHeight()));
  dl->AddPolyline(line.data(), 256, theme::straight(Color32{150, 150, 150, 150}), 0, 1.2f);
  // Clipped shadows are marked in the top left corner and clipped highlights in the top right, on
  // the side where their bins lie.
  if (m.shadows_clipped)
    dl->AddCircleFilled(ImVec2(card.Min.x + 12, card.Min.y + 12), 3.5f, theme::straight(theme::opaque(79, 141, 224)));
  if (m.highlights_clipped)
    dl->AddCircleFilled(ImVec2(card.Max.x - 12, card.Min.y + 12), 3.5f, theme::straight(theme::opaque(255, 107, 99)));
}

// --- rules ---

std::string level_text(const std::optional<LevelFinding>& finding, float angle) {
  if (!finding) return "No horizon or verticals found";
  const bool horizon = finding->kind == develop::level::LevelKind::Horizon;
  // The distance is measured from the angle already set, so it shrinks as the photo is
  // straightened. A finding of 1.2 reads as 1.2 off at angle 0 and as level at 1.18; below 0.05
  // the number would print as 0.0.
  const float d = std::abs(finding->angle - angle);
  if (d < 0.05f) return horizon ? "Horizon level" : "Verticals level";
  return fmt::format("{}{:.1f}\xC2\xB0 off", horizon ? "Horizon found, " : "From the verticals, ", d);
}

bool level_suggested(const std::optional<LevelFinding>& finding, float angle) {
  // Needs a confident finding of at least half a degree in either direction. The exact test for 0
  // means that any angle already set, even a wrong one, ends the suggestion.
  return finding && finding->confidence >= 0.75f && std::abs(finding->angle) >= 0.5f && angle == 0;
}

bool same_adjustments(const model::Develop& a, const model::Develop& b) {
  // Compares the ten slider values exactly and leaves out crop and angle, which are not part of a
  // look.
  return a.exposure == b.exposure && a.contrast == b.contrast && a.highlights == b.highlights &&
         a.shadows == b.shadows && a.whites == b.whites && a.blacks == b.blacks && a.temperature == b.temperature &&
         a.tint == b.tint && a.vibrance == b.vibrance && a.saturation == b.saturation;
}

std::pair<float, float> panel_width_range(float window_width) {
  // The minimum is fixed and the maximum follows the window: 1280 gives 384. Windows below about
  // 867 get 260 for both ends, and from 1400 on the maximum stays at 420.
  return {260.0f, std::clamp(0.3f * window_width, 260.0f, 420.0f)};
}

// Runs the requested crop step and keeps pe in line with the session, because finish_frame
// compares and writes pe right afterwards.
void apply_crop_action(App& app, const CropAction& action, PanelEdit& pe) {
  std::visit(
      [&](const auto& a) {
        using T = std::decay_t<decltype(a)>;
        if constexpr (std::is_same_v<T, crop_action::SetAspect>) {
          if (!app.session) return;
          // set_aspect works on the session's settings, so this frame's edit goes in first and the
          // result is read back. Without the first step the edit would be lost; without the
          // second, pe would overwrite the new crop.
          app.session->current = pe.edit;
          app.session->set_aspect(a.aspect, a.flipped);
          pe.edit = app.session->current;
        } else if constexpr (std::is_same_v<T, crop_action::Start>) {
          app.crop_start();
        } else if constexpr (std::is_same_v<T, crop_action::Done>) {
          // The cards' edit of this frame goes with the commit.
          if (app.session) app.session->current = pe.edit.clamped();
          crop_done(app);
          // Marks the edit as already written, so finish_frame finds no difference and does not
          // set it a second time.
          pe.at_start = pe.edit;
        } else if constexpr (std::is_same_v<T, crop_action::Cancel>) {
          if (!app.session || !app.session->cropping) return;
          // Copied before crop_cancel, so the values do not depend on the crop state outliving
          // that call.
          const model::Develop saved = app.session->cropping->saved;
          crop_cancel(app);
          // Only crop and angle go back; light and colour changes made while cropping stay in the
          // edit.
          pe.edit.crop = saved.crop;
          pe.edit.angle = saved.angle;
        } else if constexpr (std::is_same_v<T, crop_action::ResetCrop>) {
          // The angle is kept. The commit asked for here is the one kind that finish_frame lets
          // through while a crop is open.
          pe.edit.crop = model::Crop{};
          pe.commit = true;
        }
      },
      action);
}

void finish_frame(App& app, PanelEdit& pe, bool was_cropping) {
  // Goes first, because the action can change the edit, the starting point and the commit flag
  // that the steps below read.
  if (pe.crop_action) apply_crop_action(app, *pe.crop_action, pe);
  // While a crop is open, changes are shown but not committed; Done does that for all of them
  // together. was_cropping is the state in which the cards were drawn, since the action above may
  // have ended the crop.
  if (was_cropping && !(pe.crop_action && std::holds_alternative<crop_action::ResetCrop>(*pe.crop_action)))
    pe.commit = false;
  if (app.session) {
    // These flags are set anew in each frame, so they fall back by themselves once the drag or
    // hover ends.
    app.session->interacting = pe.dragging;
    app.session->show_grid = pe.angle_dragging;
    app.session->show_level = pe.level_hover || app.session->force_level;
  }
  // A change without commit is a live update during a drag. Commit alone also has to pass, as the
  // release frame often brings no new value. When neither holds nothing is written, so settings
  // applied straight to the session in this frame, such as by Reset all or a suggestion, are not
  // overwritten by the older copy in pe.
  if (!(pe.edit == pe.at_start) || pe.commit) app.develop_set(pe.edit, pe.commit);
}

void panel(App& app, const ImRect& pane) {
  widgets::begin_side_pane("develop-panel", pane, app.pane_rects);
  probe::note("pane/develop", pane);
  chrome::pane_edge("edge/develop", pane.Min.x, pane, -1, chrome::develop_range(ImGui::GetIO().DisplaySize.x),
                    app.develop_width);
  ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(0, 0));
  ImGui::PushStyleVar(ImGuiStyleVar_ScrollbarSize, 6);
  ImGui::PushStyleColor(ImGuiCol_ChildBg, ImVec4(0, 0, 0, 0));
  ImGui::BeginChild("develop-cards", ImVec2(0, -4), false);
  ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, ImVec2(ImGui::GetStyle().ItemSpacing.x, 6));

  // Points into app.session, so it holds only as long as nothing called below replaces or clears
  // the session.
  auto* s = app.session ? &*app.session : nullptr;
  PanelEdit pe;
  std::unique_ptr<Bins> bins;
  std::optional<LevelFinding> finding;
  std::vector<develop::advice::Advice> suggestions;
  std::vector<std::pair<develop::suggest::Look, TextureHandle>> looks;
  bool computed = false;
  if (s) {
    if (s->bins && !s->failed) bins = std::make_unique<Bins>(*s->bins);
    // The copies of settings, finding and lists are taken before the actions row, so a button
    // pressed there cannot change a list while it is being drawn.
    pe.edit = pe.at_start = s->current;
    finding = s->finding;
    suggestions = s->suggestions;
    looks = s->looks;
    // Once suggested_for is set, an empty list means there is nothing to suggest rather than that
    // the answer is pending.
    computed = s->suggested_for.has_value();
  }

  histogram_card(bins.get());
  ImGui::Dummy(ImVec2(0, 4 - ImGui::GetStyle().ItemSpacing.y));
  actions_row(app);

  if (s) {
    // Takes the angle from the session instead of pe, so that a reset pressed in the actions row
    // just above already counts.
    const LevelClick level = level_suggestion(finding, s->current.angle);
    pe.level_hover |= level.hovered;
    if (level.clicked) apply_level(app, *finding);

    widgets::caption("Suggestions");
    const ImVec2 top = ImGui::GetCursorScreenPos();
    const float across = ImGui::GetContentRegionAvail().x;
    const CardPick pick = suggestions_card(suggestions, computed);
    // The list is that of the settings shown: the panel below it stays where it is.
    if (probe::on() && !s->cropping && s->suggested_for == s->current)
      probe::note("suggestions/current", ImRect(top, ImVec2(top.x + across, ImGui::GetCursorScreenPos().y)));
    // Assigned even when nothing is hovered, which is what ends a preview once the pointer leaves.
    // A click drops the preview because the settings themselves are then applied.
    if (!s->preview_locked) s->preview = pick.clicked ? std::nullopt : pick.hovered;
    if (pick.clicked) apply_advice(app, *pick.clicked);

    if (!looks.empty()) {
      widgets::caption("Looks");
      const LookPick lp = looks_card(looks, pe.at_start);
      // Unlike above, this assigns only on a hover; otherwise the looks would wipe out the preview
      // just set by a suggestion.
      if (lp.hovered && !s->preview_locked) s->preview = lp.clicked ? std::nullopt : lp.hovered;
      if (lp.clicked) apply_look(app, *lp.clicked, pe.at_start);
    }

    // Read after the suggestions and looks were applied and kept as a copy, so crop_card and
    // finish_frame see the same crop state.
    const std::optional<CropState> cropping = s->cropping;
    widgets::caption("Crop & straighten");
    card([&] { crop_card(cropping, pe, finding); });
    widgets::caption("Light");
    card([&] { light_card(pe); });
    widgets::caption("Color");
    card([&] { color_card(pe); });

    // Has to follow the last card, as it acts on the flags and edits that they all collected in
    // pe.
    finish_frame(app, pe, cropping.has_value());
  }

  // Pops mirror the pushes: the spacing was pushed inside the child and goes before EndChild, the
  // colour and the two variables pushed outside go after it. EndChild is due whatever BeginChild
  // returned.
  ImGui::PopStyleVar();
  ImGui::EndChild();
  ImGui::PopStyleColor();
  ImGui::PopStyleVar(2);
  widgets::end_side_pane();
}

}  // namespace brisolt::desktop::develop_view
