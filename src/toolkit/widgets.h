// The application's own controls: icon strip on glass, round icon buttons, glass text buttons, a
// segmented control with a sliding pill, star rating, on/off switch, captions and the sidebar's
// navigation rows. Each allocates its size at the cursor of the current ImGui window; the caller
// owns the value and passes it in every frame.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <imgui.h>
#include <imgui_internal.h>

#include "toolkit/theme.h"

namespace brisolt::desktop {

// A count with a comma before every group of three digits: 1234567 → "1,234,567".
std::string thousands(std::uint64_t n);

namespace widgets {

struct Response {
  bool clicked = false;
  bool hovered = false;
  bool held = false;
  bool changed = false;
  ImRect rect;
};

// Set while an animation has not reached its target; the frame loop asks for another frame.
inline bool ANIMATING = false;
// Eases the value under `id`+`salt` toward `target` over `seconds`, linearly in frame time; the
// first call gives the target at once.
float animate(ImGuiID id, std::string_view salt, float target, float seconds);
inline float animate(ImGuiID id, std::string_view salt, bool on, float seconds) {
  return animate(id, salt, on ? 1.0f : 0.0f, seconds);
}

// Building blocks of the controls, for views drawing their own.
void centred_text(ImDrawList* dl, theme::Family fam, float size, ImVec2 centre, theme::Color32 colour,
                  std::string_view text);
void tooltip(bool hovered, std::string_view text);
// Text of a family and size at the cursor, as one item; its rectangle.
ImRect text_item(theme::Family fam, float size, theme::Color32 colour, std::string_view text);
ImGuiID id_of(std::string_view s);
ImGuiID id_of(ImGuiID seed, int n);
// Reserves `size` at the cursor; none when the window skips its items.
std::optional<ImRect> allocate(ImVec2 size);
// A clickable item over `bb`. Every custom control gets its press and release here: the id is kept
// alive, so a hashed id holds its pressed state from the press to the release.
Response interact(const ImRect& bb, ImGuiID id);

// Margins inside a box.
struct Inset {
  float left = 0, top = 0, right = 0, bottom = 0;
};
// What `body` lays out `width` wide less the margins (it gets that inner width), with `behind`
// drawn under it once its height is known; the box's rectangle. Boxes nest: each one splits the
// draw list with a splitter of its own. The cursor ends below the box with `after` more.
ImRect boxed(float width, Inset margins, const std::function<void(float inner)>& body,
             const std::function<void(ImDrawList*, const ImRect&)>& behind, float after = 0);

Response glass_icon(std::string_view id_source, std::string_view glyph, std::string_view tooltip, bool on);
Response icon_button(std::string_view glyph, std::string_view tooltip, bool active);
Response glass_button(std::string_view id_source, std::string_view label, float min_width);
// The glass button's width for a label of that width: label + 28, or the minimum when larger.
float glass_button_width(float label_width, float min_width);

struct Segment {
  std::uint8_t value = 0;
  std::string label;
};
// True when a click chose another segment (stored in `current`).
bool segmented_in(std::string_view id_source, std::span<const Segment> segments, std::uint8_t& current, bool glass);
// The same for any one-byte enumeration.
template <class E>
bool segmented_in(std::string_view id_source, std::span<const std::pair<E, std::string>> items, E& current,
                  bool glass) {
  std::vector<Segment> segs;
  for (const auto& [v, label] : items) segs.push_back({static_cast<std::uint8_t>(v), label});
  auto byte = static_cast<std::uint8_t>(current);
  const bool changed = segmented_in(id_source, segs, byte, glass);
  if (changed) current = static_cast<E>(byte);
  return changed;
}

struct StarsResult {
  bool clicked = false;
  std::uint8_t rating = 0;
};
StarsResult stars(std::string_view id_source, std::uint8_t rating, theme::Color32 empty, float size);
// The rating the stars show: the first cell (1..5) under the pointer, else the current rating.
std::uint8_t shown_rating(const ImRect& control, float size, std::optional<ImVec2> pointer, std::uint8_t rating);

Response switch_(bool& on);

// The glass pane at the window's right (the info panel, the develop panel): a window `id` over
// `pane` whose rim goes into `rims`. `end_side_pane` closes it.
// The text cut from the left (`fit_left`) or at its end (`fit_right`) with "…" so that it fits
// `width` at that family and size; whole characters go.
std::string fit_left(theme::Family fam, float size, std::string s, float width);
std::string fit_right(theme::Family fam, float size, std::string s, float width);

// A borderless glass window over `pane` with the panes' rounding, fill and stroke, its style
// kept for what is drawn inside; `end_glass_pane` closes it. A window that wants the default
// style inside calls `pop_glass_style` right after and `ImGui::End` itself.
void begin_glass_pane(const char* id, const ImRect& pane, ImVec2 padding, ImGuiWindowFlags extra = 0);
void pop_glass_style();
void end_glass_pane();
void begin_side_pane(const char* id, const ImRect& pane, std::vector<ImRect>& rims);
void end_side_pane();

void caption(std::string_view text);

// A single-line text field editing `text` in place, with a hint shown while it is empty; true
// when the text changed (or, with ImGuiInputTextFlags_EnterReturnsTrue, when Enter was pressed).
bool input_text(const char* id, const char* hint, std::string& text, ImGuiInputTextFlags flags = 0);

struct NavTexture {
  ImTextureID id = nullptr;
  float width = 0, height = 0;
};
struct NavRow {
  std::optional<std::uint64_t> count = {};
  std::variant<std::string, NavTexture> icon = {};
  std::optional<float> chevron = {};  // openness, 0 closed .. 1 open
  std::string title = {};
  unsigned depth = 0;
  std::optional<std::string> trailing = {};
  bool selected = false;
};
struct NavResult {
  Response response;
  bool chevron_clicked = false;
};
NavResult nav_item(const NavRow& row);

// Where a row's parts go, from its rectangle and depth.
struct NavGeometry {
  float x0;               // the indent
  ImVec2 chevron_centre;  // of its 16 × 16 area
  float icon_x;           // a glyph's left edge
  ImVec2 thumb_centre;    // a cover thumbnail's centre
  float title_x;
};
NavGeometry nav_geometry(const ImRect& row, unsigned depth);
// The count as a row shows it: thousands below 10000, else "12.3k".
std::string nav_count(std::uint64_t n);
// The three points of the chevron, relative to its centre, at openness q.
std::array<ImVec2, 3> chevron_points(float q);
// The texture coordinates that crop an image to its middle square.
ImRect centre_square_uv(float width, float height);

}  // namespace widgets
}  // namespace brisolt::desktop
