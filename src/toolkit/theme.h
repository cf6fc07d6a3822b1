// The one dark look: accent colour, fonts, ImGui style, and the painting of the glass look
// (translucent panes with a bright upper rim, soft shadows, a dark canvas around the panes).
//
// Colours are written the way the look is specified: `Rgba` unmultiplied, `Color32` premultiplied.
// ImGui takes straight alpha, so every colour reaches a draw list through `straight`.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <imgui.h>
#include <imgui_internal.h>

namespace brisolt::desktop {

// The glass style; saved in lower case ("vibrancy", "liquid", "solid").
enum class Glass : std::uint8_t { Vibrancy, Liquid, Solid };

namespace theme {

// Unmultiplied sRGB with alpha.
struct Rgba {
  std::uint8_t r = 0, g = 0, b = 0, a = 255;
  friend bool operator==(const Rgba&, const Rgba&) = default;
};

// Premultiplied sRGB with alpha: colour channels already multiplied by alpha.
struct Color32 {
  std::uint8_t r = 0, g = 0, b = 0, a = 0;
  friend bool operator==(const Color32&, const Color32&) = default;
};

constexpr Color32 opaque(std::uint8_t r, std::uint8_t g, std::uint8_t b) { return {r, g, b, 255}; }
constexpr Color32 opaque(Rgba c) { return {c.r, c.g, c.b, 255}; }
// White or black at an alpha, premultiplied.
constexpr Color32 white_alpha(std::uint8_t a) { return {a, a, a, a}; }
constexpr Color32 black_alpha(std::uint8_t a) { return {0, 0, 0, a}; }
// All four premultiplied channels times f, rounded (the accent "scaled by f").
Color32 scaled(Color32 c, float f);

// The one conversion from a premultiplied colour to ImGui's straight-alpha ImU32.
ImU32 straight(Color32 c);
ImVec4 straight_vec4(Color32 c);

// The look's named colours.
inline constexpr Rgba TEXT_WHITE{238, 238, 241};  // primary text
inline constexpr Rgba TEXT_GREY{161, 161, 168};   // secondary text
inline constexpr Rgba DIM_GREY{108, 108, 116};    // tertiary text
inline constexpr Rgba ICON_HOVER{53, 53, 58};
inline constexpr Rgba PLAIN_TRACK{43, 43, 47};
inline constexpr Rgba WHITE{255, 255, 255};
inline constexpr Rgba CANVAS{18, 18, 20};
inline constexpr Rgba PANEL_FILL{35, 35, 39};                  // panes and windows, glass off
inline constexpr Color32 GLASS_PANE_FILL = black_alpha(46);    // panes, glass on
inline constexpr Color32 PANE_STROKE = white_alpha(16);        // hairline around panes
inline constexpr std::uint32_t DEFAULT_ACCENT_RGB = 0xF2AA3C;  // (242, 170, 60)

// Process-wide, main thread only. `install` may replace the accent once; the frame loop sets
// GLASS_ON at the start of every frame (true unless the style is Solid).
inline std::uint32_t ACCENT_RGB = DEFAULT_ACCENT_RGB;
inline bool GLASS_ON = true;

// The accent as a colour, and the accent blended 22% toward white.
Rgba accent();
Color32 light_accent();

// The accent for a system accent setting value (-1..6); none for any other value.
std::optional<std::uint32_t> accent_for(int value);
// The accent setting value that GNOME's accent-color output names ("'blue'\n"); none when the
// output names no colour of the table.
std::optional<int> accent_setting(std::string_view gsettings_output);
// Runs `gsettings get org.gnome.desktop.interface accent-color`; none when it cannot.
std::optional<std::string> read_gnome_accent();

// Glass styles in order; the text names "Vibrancy", "Liquid", "Solid".
Glass next(Glass g);
std::string_view name(Glass g);

// Blends a toward b (both unmultiplied) by t, clamped to 0..1; the result is premultiplied.
Color32 mix(Rgba a, Rgba b, float t);
inline Color32 mix(Rgba a, Rgba b, double t) { return mix(a, b, static_cast<float>(t)); }

// --- fonts ---

enum class Family : std::uint8_t { Proportional, Monospace, Medium, Semibold, PhosphorFill };

// Text styles (points).
inline constexpr float SMALL = 11;
inline constexpr float BODY = 13;
inline constexpr float BUTTON = 13;
inline constexpr float HEADING = 19;  // in Family::Semibold
inline constexpr float MONOSPACE = 12;

// Where the font files are. Inter and DejaVu come from Debian packages; the icon font from
// scripts/bootstrap.
struct FontFiles {
  std::filesystem::path regular, medium, semibold;  // Inter
  std::filesystem::path symbols, mono;              // DejaVu Sans, DejaVu Sans Mono
  std::filesystem::path icons, icons_fill;          // Phosphor regular and fill
  // The installed locations; BRISOLT_FONT_DIR overrides the icon font's folder.
  static FontFiles system();
};

// What `install` managed to load, for the log and the tests.
struct FontReport {
  bool inter = false, symbols = false, mono = false, icons = false, icons_fill = false;
};

// A baked font of the family no smaller than `size` (the largest when none is); draw it at
// `size` with ImDrawList::AddText(font, size, ...). Falls back to ImGui's default font before
// `install` or for a family that could not be loaded.
ImFont* font(Family family, float size);
inline ImFont* medium(float size) { return font(Family::Medium, size); }
inline ImFont* semibold(float size) { return font(Family::Semibold, size); }

ImVec2 text_size(Family family, float size, std::string_view text);
void draw_text(ImDrawList* dl, Family family, float size, ImVec2 pos, Color32 color, std::string_view text);
// A code point as UTF-8 text.
std::string glyph(char32_t code_point);

// Installs fonts, accent and style on the current ImGui context and builds the font atlas.
// Never fails: whatever cannot be loaded falls back to ImGui's own (a missing icon font is
// logged once).
FontReport install(const FontFiles& files = FontFiles::system(),
                   const std::function<std::optional<std::string>()>& read_accent = read_gnome_accent);

// The fonts and accent `install` reads, made ahead off the interface thread (the atlas takes
// tens of milliseconds, more on a busy machine) while the window opens.
struct Prepared {
  std::unique_ptr<ImFontAtlas> atlas;  // the context is made over it and must not outlive it
  FontReport report;
  std::optional<std::string> accent_output;  // what read_accent answered
};
// Safe on any thread while no ImGui context exists (ImGui's allocator counts into the current one).
Prepared prepare(const FontFiles& files = FontFiles::system(),
                 const std::function<std::optional<std::string>()>& read_accent = read_gnome_accent);
// What install does, with the prepared fonts and accent, on a context made with
// ImGui::CreateContext(prepared.atlas.get()).
FontReport install(const Prepared& prepared);

// --- painting ---

struct RectFill {
  ImRect rect;
  Color32 color;
  float rounding = 0;
};
struct RectStroke {  // a line just inside the rect's edge
  ImRect rect;
  float rounding = 0;
  float width = 1;
  Color32 color;
};
struct Fan {  // triangles from points[0] to each pair of neighbours after it
  std::vector<ImVec2> points;
  Color32 color;
};
using Shape = std::variant<RectFill, RectStroke, Fan>;

void paint(ImDrawList* dl, const std::vector<Shape>& shapes);

// A glass pill or button face; t in 0..1 is the hover amount.
void glass(ImDrawList* dl, const ImRect& rect, float t);
// The bright upper rim of a rounded rectangle.
void glass_rim(ImDrawList* dl, const ImRect& rect, float radius);

// What `glass` and `glass_rim` paint: the face's shadow, fill and hairline; the rim's six strokes,
// each under its own clip band.
std::vector<Shape> glass_shapes(const ImRect& rect, float t);
struct RimStroke {
  ImRect clip;
  RectStroke stroke;
};
std::vector<RimStroke> rim_strokes(const ImRect& rect, float radius);

struct Margin {
  float left = 0, right = 0, top = 0, bottom = 0;
};
// The rim of a side pane (radius 18) around the current window's work rect grown by the margin;
// returns the pane's rectangle, which the caller adds to App::pane_rects.
ImRect pane_rim(Margin margin);
// The same for a sheet or dialog pane (radius 26).
void pane_rim_radius(Margin margin);

// Ten soft shadow strokes under each pane.
std::vector<Shape> pane_shadows(const std::vector<ImRect>& panes);
// The dark canvas around the panes, with the panes' corners rounded off.
std::vector<Shape> canvas_shapes(const ImRect& canvas, const std::vector<ImRect>& panes);

}  // namespace theme
}  // namespace brisolt::desktop
