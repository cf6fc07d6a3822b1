// The develop view's drawing: the canvas in the central area (photo, before/after and preview
// labels, the straighten grid, the level line, the crop frame and its drag) and the develop panel
// on the right (histogram, actions, suggestions, looks, crop and straighten, light and colour),
// with the one slider they share. The views keep no state of their own between frames beyond
// ImGui's hover fades; they act through the App and its develop session.
#pragma once

#include <imgui.h>
#include <imgui_internal.h>

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "app/develop_edits.h"
#include "app/develop_session.h"
#include "develop/advice.h"
#include "develop/suggest.h"
#include "model/develop.h"
#include "toolkit/theme.h"

namespace brisolt::desktop {
class App;
}

namespace brisolt::desktop::develop_view {

// --- the slider ---

struct SliderSpec {
  std::string_view unit;  // "°" for the angle, else empty
  float min = 0, max = 1;
  std::uint16_t decimals = 0;
  float step = 1;
};

// Plain, or a gradient from the colour at `min` to the colour at `max`.
struct Gradient {
  theme::Rgba from, to;
};
using SliderTrack = std::optional<Gradient>;

struct SliderResult {
  bool dragging = false;
  bool released = false;  // a click, a double-click or the end of a drag
};

// The value at pointer x on a track from `left` to `right`: snapped to the step (halves away from
// zero) and to 0 within one and a half steps of it.
float slider_value(const SliderSpec& spec, float pointer_x, float left, float right);
// "0" and the unit at zero; otherwise signed with the slider's decimals, "-" written as U+2212.
std::string value_text(const SliderSpec& spec, float value);

// Where the slider of that label was laid out in its latest frame (for the tests' pointer).
std::optional<ImRect> slider_rect(std::string_view label);

SliderResult dev_slider(std::string_view label, float& value, const SliderSpec& spec, const SliderTrack& track = {});

// --- the histogram card ---

struct HistogramMarks {
  std::uint32_t peak = 1;  // the largest colour count of bins 2..253, at least 1
  bool shadows_clipped = false;
  bool highlights_clipped = false;
};
HistogramMarks histogram_marks(const Bins& bins);
// The filled area of one channel: 512 vertices (bottom and top per bin) and 1530 indices.
void histogram_mesh(ImDrawList* dl, const std::array<std::uint32_t, 256>& counts, std::uint32_t peak,
                    const ImRect& plot, theme::Color32 colour);
void histogram_card(const Bins* bins);

// --- the crop card ---

namespace crop_action {
struct Start {};
struct Done {};
struct Cancel {};
struct ResetCrop {};
struct SetAspect {
  Aspect aspect;
  bool flipped = false;
};
}  // namespace crop_action
using CropAction = std::variant<crop_action::Start, crop_action::Done, crop_action::Cancel, crop_action::ResetCrop,
                                crop_action::SetAspect>;

// The aspect chips in their order.
inline constexpr std::array<Aspect, 6> kAspects = {Aspect::original(), Aspect::free(),   Aspect::of(1, 1),
                                                   Aspect::of(4, 5),   Aspect::of(3, 2), Aspect::of(16, 9)};

// The label beside the "Level" button.
std::string level_text(const std::optional<LevelFinding>& finding, float angle);

// --- the panel ---

// What one frame of the panel works on.
struct PanelEdit {
  model::Develop edit;
  model::Develop at_start;
  bool commit = false;
  bool dragging = false;
  bool angle_dragging = false;
  bool level_hover = false;
  std::optional<CropAction> crop_action;
  std::optional<std::pair<std::string, model::Develop>> hovered;
};

// The panel's width range for a window width: 260 to clamp(0.3 × width, 260, 420).
std::pair<float, float> panel_width_range(float window_width);

// Applies what the crop card asked for, on the panel's edit.
void apply_crop_action(App& app, const CropAction& action, PanelEdit& pe);
// The end of a panel frame: the crop action, the hold on commits while the frame was in crop mode
// (except a reset), the canvas's flags, and the write-back of the edit.
void finish_frame(App& app, PanelEdit& pe, bool was_cropping);
// A look is selected when its ten adjustments equal those of `at_start` (crop and angle aside).
bool same_adjustments(const model::Develop& a, const model::Develop& b);
// The straighten suggestion shows: a confident finding of at least half a degree, and no angle yet.
bool level_suggested(const std::optional<LevelFinding>& finding, float angle);

// The side panel with its cards; once a frame in Develop, before the canvas.
void panel(App& app, const ImRect& pane);

// --- the canvas ---

// A label whose top-left corner is `at`.
void pill(ImDrawList* dl, std::string_view text, ImVec2 at);

// The crop frame's handle under the point with a reach of 14 points; none outside.
std::optional<CropHandle> hit_test(const ImRect& frame, ImVec2 p);
// The photo fitted into the inner rectangle, centred (never NaN).
ImRect fit(const ImRect& inner, ImVec2 size);
// The level line's end points on screen.
std::array<ImVec2, 2> level_points(const LevelFinding& finding, const model::Crop& crop, float angle,
                                   std::uint32_t width, std::uint32_t height, const ImRect& r);
// The cursor a handle shows (hover, or while dragging).
ImGuiMouseCursor handle_cursor(CropHandle handle, bool dragging);

// The canvas; once a frame in Develop inside the central area.
void view(App& app);

}  // namespace brisolt::desktop::develop_view
