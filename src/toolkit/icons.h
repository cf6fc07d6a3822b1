// Code points of the icon font (Phosphor 2.1.2) that the views draw. Every one is checked against
// both styles of the font by the tests.
#pragma once

#include <array>

namespace brisolt::desktop::icons {

// These values lie in Unicode's private use area (U+E000 to U+F8FF), where a code point has no
// meaning outside its font: text drawn with one needs the icon font's glyphs in the active ImGui
// font. All of them fit in 16 bits, so they also fit ImGui's default ImWchar. The list rises by
// value, and a new icon needs both a line here and an entry in ALL.
inline constexpr char32_t APERTURE = 0xE00A;
// Values set the order, not names, which is why this one stands among the arrows.
inline constexpr char32_t TRAY_ARROW_DOWN = 0xE010;
inline constexpr char32_t ARROW_COUNTER_CLOCKWISE = 0xE038;
inline constexpr char32_t ARROW_ELBOW_DOWN_RIGHT = 0xE046;
inline constexpr char32_t ARROWS_CLOCKWISE = 0xE094;
// ImGui text is UTF-8, so a code point has to be encoded before it is drawn. This one, 0xE10E,
// becomes the three bytes EE 84 8E; every value here takes three bytes and starts with EE.
inline constexpr char32_t CAMERA = 0xE10E;
// The three carets are two apart, and every value in this list is even. Adding 1 to an icon
// therefore never reaches another one listed here.
inline constexpr char32_t CARET_DOWN = 0xE136;
inline constexpr char32_t CARET_LEFT = 0xE138;
inline constexpr char32_t CARET_RIGHT = 0xE13A;
inline constexpr char32_t CHECK = 0xE182;
inline constexpr char32_t CHECK_CIRCLE = 0xE184;
inline constexpr char32_t CIRCLE_HALF = 0xE18C;
inline constexpr char32_t CLIPBOARD_TEXT = 0xE198;
inline constexpr char32_t CLOCK = 0xE19A;
// The gaps between this and the next two are 4 and 6, so code that picks a cloud for a state has
// to choose by name, not by an offset.
inline constexpr char32_t CLOUD_ARROW_DOWN = 0xE1AC;
inline constexpr char32_t CLOUD_CHECK = 0xE1B0;
inline constexpr char32_t CLOUD_SLASH = 0xE1B6;
inline constexpr char32_t COPY = 0xE1CA;
inline constexpr char32_t CROP = 0xE1D4;
inline constexpr char32_t DOWNLOAD_SIMPLE = 0xE20C;
inline constexpr char32_t ENVELOPE_SIMPLE = 0xE218;
inline constexpr char32_t FLAG = 0xE244;
inline constexpr char32_t FOLDER = 0xE24A;
inline constexpr char32_t FOLDER_OPEN = 0xE256;
inline constexpr char32_t FOLDER_SIMPLE_PLUS = 0xE25E;
inline constexpr char32_t FUNNEL = 0xE266;
inline constexpr char32_t GRID_FOUR = 0xE296;
inline constexpr char32_t HARD_DRIVES = 0xE2A0;
inline constexpr char32_t HOURGLASS_MEDIUM = 0xE2B8;
// Four names begin with IMAGE, and the other two sit far down the list at 0xE7A8 and 0xE836. All
// are plain char32_t, so the compiler does not notice when one is used for another.
inline constexpr char32_t IMAGE = 0xE2CA;
inline constexpr char32_t IMAGE_SQUARE = 0xE2CC;
// Short names such as this one and ALL are best written with the icons:: qualifier, as a
// using-directive would put them among the caller's own names. A macro of the same name defined
// before this header would replace the name here and break the declaration.
inline constexpr char32_t INFO = 0xE2CE;
inline constexpr char32_t LIGHTNING = 0xE2DE;
inline constexpr char32_t LINK = 0xE2E2;
inline constexpr char32_t LINK_SIMPLE = 0xE2E6;
// The plain glass and its minus and plus forms are separate glyphs, so a zoom control draws one
// code point and does not lay a sign over the glass.
inline constexpr char32_t MAGNIFYING_GLASS = 0xE30C;
inline constexpr char32_t MAGNIFYING_GLASS_MINUS = 0xE30E;
inline constexpr char32_t MAGNIFYING_GLASS_PLUS = 0xE310;
inline constexpr char32_t MAP_PIN = 0xE316;
inline constexpr char32_t MOON = 0xE330;
inline constexpr char32_t PLUS = 0xE3D4;
inline constexpr char32_t PROHIBIT = 0xE3DE;
inline constexpr char32_t SHARE_NETWORK = 0xE408;
inline constexpr char32_t SLIDERS_HORIZONTAL = 0xE434;
inline constexpr char32_t SORT_DESCENDING = 0xE446;
inline constexpr char32_t SQUARES_FOUR = 0xE464;
inline constexpr char32_t STACK = 0xE466;
inline constexpr char32_t STAR = 0xE46A;
inline constexpr char32_t SUN = 0xE472;
inline constexpr char32_t TAG = 0xE478;
inline constexpr char32_t TRASH = 0xE4A6;
inline constexpr char32_t USER_CIRCLE = 0xE4C4;
inline constexpr char32_t WARNING = 0xE4E0;
inline constexpr char32_t X = 0xE4F6;
inline constexpr char32_t X_CIRCLE = 0xE4F8;
// Stands apart from the other clouds, which lie between 0xE1AC and 0xE1B6; a glyph range cut to
// that block would miss it.
inline constexpr char32_t CLOUD_SUN = 0xE540;
inline constexpr char32_t LAPTOP = 0xE586;
inline constexpr char32_t SUN_HORIZON = 0xE5B6;
inline constexpr char32_t ARROW_SQUARE_IN = 0xE5DC;
inline constexpr char32_t CIRCLE_DASHED = 0xE602;
inline constexpr char32_t FRAME_CORNERS = 0xE626;
inline constexpr char32_t SPARKLE = 0xE6A2;
inline constexpr char32_t MAGIC_WAND = 0xE6B6;
inline constexpr char32_t RULER = 0xE6B8;
inline constexpr char32_t PALETTE = 0xE6C8;
inline constexpr char32_t IMAGE_BROKEN = 0xE7A8;
inline constexpr char32_t IMAGES = 0xE836;
inline constexpr char32_t SQUARE_SPLIT_HORIZONTAL = 0xE870;
inline constexpr char32_t SIDEBAR = 0xEAB6;
inline constexpr char32_t EXPORT = 0xEAF0;
// The highest value in the list. A single glyph range for all the icons has to run from 0xE00A to
// 0xEC24 inclusive, which is 3099 code points for 71 icons; a list of exact values is far smaller.
inline constexpr char32_t SIDEBAR_SIMPLE = 0xEC24;

// Holds each constant above once, in the same order, so that code can go through the icons without
// naming them. The size is written by hand and must grow with the list: an entry too many does not
// compile, but a size raised without an entry leaves a trailing 0, which is no icon. A constant
// left out of the array still compiles and can be drawn, yet anything that walks ALL, such as a
// check against the font, passes it by.
inline constexpr std::array<char32_t, 71> ALL = {APERTURE,
                                                 TRAY_ARROW_DOWN,
                                                 ARROW_COUNTER_CLOCKWISE,
                                                 ARROW_ELBOW_DOWN_RIGHT,
                                                 ARROWS_CLOCKWISE,
                                                 CAMERA,
                                                 CARET_DOWN,
                                                 CARET_LEFT,
                                                 CARET_RIGHT,
                                                 CHECK,
                                                 CHECK_CIRCLE,
                                                 CIRCLE_HALF,
                                                 CLIPBOARD_TEXT,
                                                 CLOCK,
                                                 CLOUD_ARROW_DOWN,
                                                 CLOUD_CHECK,
                                                 CLOUD_SLASH,
                                                 COPY,
                                                 CROP,
                                                 DOWNLOAD_SIMPLE,
                                                 ENVELOPE_SIMPLE,
                                                 FLAG,
                                                 FOLDER,
                                                 FOLDER_OPEN,
                                                 FOLDER_SIMPLE_PLUS,
                                                 FUNNEL,
                                                 GRID_FOUR,
                                                 HARD_DRIVES,
                                                 HOURGLASS_MEDIUM,
                                                 IMAGE,
                                                 IMAGE_SQUARE,
                                                 INFO,
                                                 LIGHTNING,
                                                 LINK,
                                                 LINK_SIMPLE,
                                                 MAGNIFYING_GLASS,
                                                 MAGNIFYING_GLASS_MINUS,
                                                 MAGNIFYING_GLASS_PLUS,
                                                 MAP_PIN,
                                                 MOON,
                                                 PLUS,
                                                 PROHIBIT,
                                                 SHARE_NETWORK,
                                                 SLIDERS_HORIZONTAL,
                                                 SORT_DESCENDING,
                                                 SQUARES_FOUR,
                                                 STACK,
                                                 STAR,
                                                 SUN,
                                                 TAG,
                                                 TRASH,
                                                 USER_CIRCLE,
                                                 WARNING,
                                                 X,
                                                 X_CIRCLE,
                                                 CLOUD_SUN,
                                                 LAPTOP,
                                                 SUN_HORIZON,
                                                 ARROW_SQUARE_IN,
                                                 CIRCLE_DASHED,
                                                 FRAME_CORNERS,
                                                 SPARKLE,
                                                 MAGIC_WAND,
                                                 RULER,
                                                 PALETTE,
                                                 IMAGE_BROKEN,
                                                 IMAGES,
                                                 SQUARE_SPLIT_HORIZONTAL,
                                                 SIDEBAR,
                                                 EXPORT,
                                                 SIDEBAR_SIMPLE};

}  // namespace brisolt::desktop::icons
