// The develop panel's one slider: label, signed value text and a thin track with a pill knob.
#include "views/develop_view.h"

#include <algorithm>
#include <cmath>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "toolkit/probe.h"
#include "toolkit/widgets.h"

namespace brisolt::desktop::develop_view {

namespace {

// Three bytes in UTF-8, so value_text appends it as a string in place of the single '-' character.
constexpr std::string_view kMinus = "\xE2\x88\x92";  // U+2212

// Linear map from value to screen x, without clamping: for a range of -100..100 on a track from 0
// to 200, 50 lands at 150. It divides by the range, so max must differ from min.
float position(const SliderSpec& spec, float v, float left, float right) {
  return left + (v - spec.min) / (spec.max - spec.min) * (right - left);
}

// The interaction of a press on the row: 0 pressed, 1 dragging, 2 a double-click's (ignored).
enum : int { kPressed = 0, kDragging = 1, kSwallowed = 2 };

// The rows of the latest frames, by label.
std::vector<std::pair<std::string, ImRect>>& rows() {
  // Entries are added or updated by dev_slider and never removed here, so a rectangle outlives its
  // slider's last frame. Two sliders with the same label share one entry.
  static std::vector<std::pair<std::string, ImRect>> all;
  return all;
}

}  // namespace

std::optional<ImRect> slider_rect(std::string_view label) {
  for (const auto& [l, r] : rows())
    if (l == label) return r;
  return std::nullopt;
}

float slider_value(const SliderSpec& spec, float pointer_x, float left, float right) {
  // A row under 4 points wide leaves right at or before left; t is then 0, which avoids dividing
  // by zero.
  const float t = right > left ? std::clamp((pointer_x - left) / (right - left), 0.0f, 1.0f) : 0.0f;
  float v = std::round((spec.min + (spec.max - spec.min) * t) / spec.step) * spec.step;
  // With a range of -100..100, a step of 1 and a track from 0 to 200, pointer 130 gives 30, while
  // pointer 101 gives 1, which becomes 0. This makes zero easy to hit; the smallest values left
  // are two steps away.
  if (std::abs(v) < 1.5f * spec.step) v = 0;
  return v;
}

std::string value_text(const SliderSpec& spec, float value) {
  if (value == 0) return fmt::format("0{}", spec.unit);
  std::string s = fmt::format("{:+.{}f}{}", value, spec.decimals, spec.unit);
  std::string out;
  for (char c : s) {
    // Going byte by byte is fine for a unit like "°", since no byte of a multi-byte UTF-8
    // character equals '-'.
    if (c == '-') out += kMinus;
    else out += c;
  }
  return out;
}

// Handles the pointer first and draws afterwards, so a changed value shows in the same frame. The
// value is written in place; the result tells the caller whether a drag is running or an
// interaction has ended.
SliderResult dev_slider(std::string_view label, float& value, const SliderSpec& spec, const SliderTrack& track) {
  ImGuiWindow* w = ImGui::GetCurrentWindow();
  if (w->SkipItems) return {};
  // ImGui asserts on an invisible button of zero width, and the space left can be zero or less.
  const float width = std::max(ImGui::GetContentRegionAvail().x, 1.0f);
  // A string_view need not end in a null, so both ends are passed.
  ImGui::PushID(label.data(), label.data() + label.size());
  ImGui::InvisibleButton("slider", ImVec2(width, 38));
  const ImGuiID id = ImGui::GetItemID();
  const ImRect bb(ImGui::GetItemRectMin(), ImGui::GetItemRectMax());
  const bool hovered = ImGui::IsItemHovered();
  if (probe::on()) probe::note(fmt::format("slider/{}", label), bb);
  if (auto known = std::find_if(rows().begin(), rows().end(), [&](const auto& r) { return r.first == label; });
      known != rows().end())
    known->second = bb;
  else rows().emplace_back(std::string(label), bb);
  ImGuiStorage* st = ImGui::GetStateStorage();
  // The press state lives in the window's storage between frames, under a key derived from the
  // item's id, so each slider has its own.
  const ImGuiID state_key = ImHashStr("press", 0, id);
  const float left = bb.Min.x + 2, right = bb.Max.x - 2;

  SliderResult r;
  bool set_from_pointer = false;
  if (ImGui::IsItemActivated()) {
    if (ImGui::IsMouseDoubleClicked(ImGuiMouseButton_Left)) {
      // The second press resets to zero and reports the release at once. Swallowing the rest of
      // the press keeps its drag or release from setting the value again.
      value = 0;
      r.released = true;
      st->SetInt(state_key, kSwallowed);
    } else {
      st->SetInt(state_key, kPressed);
    }
  }
  if (ImGui::IsItemActive()) {
    int s = st->GetInt(state_key, kPressed);
    // A press becomes a drag only past ImGui's drag threshold; until then the value stays put.
    if (s == kPressed && ImGui::IsMouseDragging(ImGuiMouseButton_Left)) s = kDragging;
    st->SetInt(state_key, s);
    if (s == kDragging) {
      r.dragging = true;
      set_from_pointer = true;
    }
  } else if (ImGui::IsItemDeactivated()) {
    const int s = st->GetInt(state_key, kPressed);
    if (s == kDragging) {
      r.released = true;
      set_from_pointer = true;
    } else if (s == kPressed) {
      // A press that never became a drag jumps to the pointer on release.
      r.released = true;  // a click
      set_from_pointer = true;
    }
    st->SetInt(state_key, kSwallowed);
  }
  // Without a valid mouse position the value is kept; ImGui's far negative placeholder would
  // otherwise clamp to the minimum.
  if (set_from_pointer && ImGui::IsMousePosValid()) value = slider_value(spec, ImGui::GetIO().MousePos.x, left, right);

  // Drawing.
  ImDrawList* dl = ImGui::GetWindowDrawList();
  const float x0 = bb.Min.x, y0 = bb.Min.y, x1 = bb.Max.x, y1 = bb.Max.y;
  const bool zero = value == 0;
  const ImVec2 label_size = theme::text_size(theme::Family::Proportional, 12.5f, label);
  theme::draw_text(dl, theme::Family::Proportional, 12.5f, ImVec2(x0, y0 + 11 - label_size.y / 2),
                   theme::opaque(zero ? theme::TEXT_GREY : theme::TEXT_WHITE), label);
  const std::string text = value_text(spec, value);
  const ImVec2 text_size = theme::text_size(theme::Family::Medium, 12, text);
  theme::draw_text(dl, theme::Family::Medium, 12, ImVec2(x1 - text_size.x, y0 + 11 - text_size.y / 2),
                   theme::opaque(zero ? theme::DIM_GREY : theme::accent()), text);

  const ImRect tr(left, y1 - 11, right, y1 - 7);
  if (track) {
    const ImU32 a = theme::straight(theme::scaled(theme::opaque(track->from), 0.8f));
    const ImU32 b = theme::straight(theme::scaled(theme::opaque(track->to), 0.8f));
    // Corners run clockwise from the top left, so a, b, b, a gives a left-to-right gradient.
    dl->AddRectFilledMultiColor(tr.Min, tr.Max, a, b, b, a);
  } else {
    dl->AddRectFilled(tr.Min, tr.Max, theme::straight(theme::white_alpha(26)), 3);
  }
  const float zx = position(spec, 0, left, right);
  dl->AddLine(ImVec2(zx, y1 - 14), ImVec2(zx, y1 - 4), theme::straight(theme::opaque(theme::DIM_GREY)), 1);
  // The value may come in from outside the range; clamping keeps the knob on the track while the
  // text shows the real number.
  const float kx = position(spec, std::clamp(value, spec.min, spec.max), left, right);
  // The fill runs from the zero mark to the knob; min and max order the ends when a negative value
  // puts the knob on the left.
  if (!track && !zero)
    dl->AddRectFilled(ImVec2(std::min(zx, kx), tr.Min.y), ImVec2(std::max(zx, kx), tr.Max.y),
                      theme::straight(theme::scaled(theme::opaque(theme::accent()), 0.85f)), 2);
  // Dragging counts as well, because the pointer can leave the row while holding the knob.
  const float t = widgets::animate(id, "h", hovered || r.dragging, 0.12f);
  const float kw = 20 + 4 * t, kh = 13 + 2 * t;
  const ImVec2 kc(kx, y1 - 9);
  const ImRect knob(kc.x - kw / 2, kc.y - kh / 2, kc.x + kw / 2, kc.y + kh / 2);
  const float radius = std::clamp(kh / 2, 0.0f, 255.0f);
  // Drawn before the white knob, so only the rim reaching past it, mostly below, shows as a
  // shadow.
  dl->AddRectFilled(ImVec2(knob.Min.x - 1, knob.Min.y + 0.5f), ImVec2(knob.Max.x + 1, knob.Max.y + 2.5f),
                    theme::straight(theme::black_alpha(70)), radius + 1);
  dl->AddRectFilled(knob.Min, knob.Max, IM_COL32_WHITE, radius);
  dl->AddRect(ImVec2(knob.Min.x + 0.25f, knob.Min.y + 0.25f), ImVec2(knob.Max.x - 0.25f, knob.Max.y - 0.25f),
              theme::straight(theme::black_alpha(40)), radius, 0, 0.5f);
  ImGui::PopID();
  return r;
}

}  // namespace brisolt::desktop::develop_view
