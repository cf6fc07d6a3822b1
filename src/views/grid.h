// The thumbnail grid of the listing: the layout arithmetic of one frame, the frame itself (scrolling,
// culling to the visible rows, clicks, double clicks and stack badges) and the painting of a cell.
// The grid owns nothing: it reads the App and writes a few of its per-frame fields.
#pragma once

#include <imgui.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "app/grid_state.h"
#include "catalog/levels.h"
#include "catalog/query.h"
#include "model/develop.h"
#include "model/values.h"
#include "toolkit/texture.h"

namespace brisolt::desktop {
class App;
}

namespace brisolt::desktop::grid {

inline constexpr float kGap = 10;        // between cells and between rows
inline constexpr float kSide = 18;       // free on the left and right, and under the last row
inline constexpr float kTopBand = 60;    // empty band at the top of the scrolled content
inline constexpr float kMargin = 36;     // available width minus usable width
inline constexpr float kMinCell = 40;    // narrowest cell
inline constexpr float kAspect = 0.78f;  // image height per cell width

// The layout values of one frame, in points.
struct Layout {
  float usable = 0;         // W
  std::size_t columns = 1;  // C
  float cell = 0;           // w: cell width
  float image = 0;          // h: cell (image area) height
  float pitch = 0;          // p: row pitch
  std::size_t rows = 0;     // R
  float content = 0;        // height of the scrolled content
};

Layout layout(float available_width, float thumb_size, std::size_t count);

// Cell n's rectangle with the scrolled content's top-left at `origin`.
Rect cell_rect(const Layout& l, std::size_t n, ImVec2 origin);

// The rows [first, last) built for a viewport from `top` to `bottom` in content coordinates: one
// row more than is visible below, so that the same thumbnails are asked for as they scroll in.
struct RowSpan {
  std::size_t first = 0, last = 0;
  friend bool operator==(const RowSpan&, const RowSpan&) = default;
};
RowSpan visible_rows(const Layout& l, float top, float bottom);

// The scroll offset that brings the focused row into view, given last frame's offset and viewport
// height; none when the row is already fully visible.
std::optional<float> focus_target(const Layout& l, std::size_t focus, float offset, float viewport);

// The opacity of a thumbnail loaded at `loaded` (none: shown at once).
float fade_in(double now, std::optional<double> loaded);

// What the grid hands the painter about a cell's stack.
struct StackBadge {
  std::size_t count = 0;  // members; no badge below 2
  bool open = false;
  bool cover = false;
  bool shown() const { return count >= 2; }
};

enum class FocusState : std::uint8_t { None, Selected, Focused };

// Everything paint_cell is told; all decisions are the grid's.
struct Cell {
  Rect rect;
  const catalog::query::AssetRow* row = nullptr;
  const Texture* texture = nullptr;
  std::optional<double> loaded;  // when the texture arrived
  FocusState focus = FocusState::None;
  float hover = 0;             // 0..1
  std::optional<float> pulse;  // progress 0..1 while a pulse runs
  double now = 0;
  float alpha = 1;  // the transition alpha of a hidden cell
  bool hidden = false;
  bool straightening = false;
  float angle = 0;  // degrees, shown while straightening
  StackBadge stack;
};

// Where the photo of a cell goes: the cell inset by 6, the photo fitted and centred; without a
// texture a smaller square-ish placeholder.
Rect image_rect(const Rect& cell, const Texture* texture);

// The stack badge's rectangle over an image.
Rect stack_badge_rect(const Rect& image);

// The two sheets behind a closed stack's photo, back one first.
std::array<Rect, 2> stack_sheets(const Rect& image, const Rect& cell);

// The upper-cased extension of a display name ("" without a dot).
std::string extension_label(std::string_view name);

// The corners of the turned photo while it straightens (half sizes grown so that it covers the
// rectangle), clockwise from the top-left, turned by `degrees` about the centre.
std::array<ImVec2, 4> turned_quad(const Rect& image, float degrees);

// The finding's line on the thumbnail: its end points in screen points.
std::array<ImVec2, 2> tilt_line(const Rect& image, const catalog::LevelFound& finding, const model::Develop& develop);

// The badge text of a tilt mark: "Levelled", or the angle without its sign to one decimal and "°".
std::string tilt_text(const catalog::LevelFound& finding, bool levelled);

// Label dot colours, opaque.
ImU32 label_colour(model::ColorLabel label);

// The photo's preview for the loupe and the grid-loupe transition: the large one when held, else the
// thumbnail; both are queued when missing. None without a cache key.
TextureHandle focus_texture(App& app, const catalog::query::AssetRow& row);

// One frame of the grid into the current window's content region.
void grid(App& app);

// Paints one cell into `dl` and returns its image rectangle; asks `app` for repaints while fading or
// pulsing through `repaint`.
Rect paint_cell(ImDrawList* dl, const Cell& cell, bool& repaint);

// A small rounded label with its right edge at `right` and its top at `top`.
void pill(ImDrawList* dl, std::string_view text, float right, float top);

// The finding's line over the image with its angle badge (Tilted scope).
void tilt_mark(ImDrawList* dl, const Rect& image, const catalog::LevelFound& finding, const model::Develop& develop,
               bool levelled);

}  // namespace brisolt::desktop::grid
