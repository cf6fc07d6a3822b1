/*
 * Sets up the look of the ImGui window and paints its glass and panes. Fonts, accent and style go
 * in together, either by install(files, ...) on the current context, or by prepare, which needs
 * none, and then install(prepared) once a context uses the prepared atlas. Fonts are baked under
 * names that font() later resolves by family and size. The painting functions first compute lists
 * of shapes, which paint turns into draw calls. The font index and the loaded font bytes are
 * process-wide and have no lock.
 */
#include "toolkit/theme.h"

#include <algorithm>
#include <cmath>
#include <compare>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <numbers>
#include <span>

#include <fmt/format.h>

#include "base/log.h"
#include "toolkit/command.h"
#include "toolkit/icons.h"

namespace brisolt::desktop::theme {

namespace fs = std::filesystem;

namespace {

std::shared_ptr<spdlog::logger> theme_log() { return base::logger("brisolt_desktop::theme"); }

// Drops the fraction, so callers round first: 59.5 would otherwise become 59.
std::uint8_t clamp_u8(double v) { return static_cast<std::uint8_t>(std::clamp(v, 0.0, 255.0)); }

}  // namespace

// ---- colours ----

Color32 scaled(Color32 c, float f) {
  // In float, as the painter does: 170 × 0.35 is then exactly 59.5 and rounds up.
  auto s = [f](std::uint8_t v) { return clamp_u8(std::round(static_cast<float>(v) * f)); };
  return {s(c.r), s(c.g), s(c.b), s(c.a)};
}

// Undoes the premultiplied alpha, since ImGui blends straight colours. A channel of 60 at alpha
// 120 becomes (60 * 255 + 60) / 120 = 128. The cap at 255 catches a channel larger than its alpha,
// and alpha 0 returns early because it would divide by zero.
ImU32 straight(Color32 c) {
  if (c.a == 0) return IM_COL32(0, 0, 0, 0);
  auto un = [a = c.a](std::uint8_t v) { return std::min(255, (v * 255 + a / 2) / a); };
  return IM_COL32(un(c.r), un(c.g), un(c.b), c.a);
}

ImVec4 straight_vec4(Color32 c) { return ImGui::ColorConvertU32ToFloat4(straight(c)); }

// The narrowing casts keep the low eight bits of each shift: 0x0A84FF gives 10, 132, 255.
Rgba accent() {
  return {static_cast<std::uint8_t>(ACCENT_RGB >> 16), static_cast<std::uint8_t>(ACCENT_RGB >> 8),
          static_cast<std::uint8_t>(ACCENT_RGB), 255};
}

Color32 light_accent() { return mix(accent(), WHITE, 0.22f); }

// Takes the numbers that accent_setting returns, -1 to 6; the two tables must change together.
std::optional<std::uint32_t> accent_for(int value) {
  switch (value) {
    case -1: return 0x98989D;
    case 0: return 0xFF453A;
    case 1: return 0xFF9F0A;
    case 2: return 0xFFD60A;
    case 3: return 0x32D74B;
    case 4: return 0x0A84FF;
    case 5: return 0xBF5AF2;
    case 6: return 0xFF375F;
    default: return std::nullopt;
  }
}

// Strips the white space and then one pair of single quotes, so "'blue'\n" becomes blue and gives
// 4. The match is exact and case-sensitive, and an unknown name gives nothing.
std::optional<int> accent_setting(std::string_view out) {
  auto space = [](char c) { return c == ' ' || c == '\n' || c == '\r' || c == '\t'; };
  while (!out.empty() && space(out.front())) out.remove_prefix(1);
  while (!out.empty() && space(out.back())) out.remove_suffix(1);
  if (out.size() >= 2 && out.front() == '\'' && out.back() == '\'') out = out.substr(1, out.size() - 2);
  static constexpr std::pair<std::string_view, int> kNames[] = {
      {"slate", -1}, {"red", 0}, {"orange", 1}, {"yellow", 2}, {"green", 3}, {"blue", 4}, {"purple", 5}, {"pink", 6},
  };
  for (const auto& [name, value] : kNames)
    if (out == name) return value;
  return std::nullopt;
}

// Hands on the raw output, quotes and newline included; accent_setting takes those off.
std::optional<std::string> read_gnome_accent() {
  return command_output({"gsettings", "get", "org.gnome.desktop.interface", "accent-color"});
}

Glass next(Glass g) {
  switch (g) {
    case Glass::Vibrancy: return Glass::Liquid;
    case Glass::Liquid: return Glass::Solid;
    case Glass::Solid: return Glass::Vibrancy;
  }
  // Reached just for a value outside the enum, which then counts as Liquid, as in name().
  return Glass::Liquid;
}

std::string_view name(Glass g) {
  switch (g) {
    case Glass::Vibrancy: return "Vibrancy";
    case Glass::Liquid: return "Liquid";
    case Glass::Solid: return "Solid";
  }
  return "Liquid";
}

// Interpolates the straight channels and premultiplies afterwards, so the result is a Color32 that
// straight() can undo. t is held to 0..1, which keeps the channels within their two ends.
Color32 mix(Rgba a, Rgba b, float t) {
  if (!(t >= 0)) t = 0;  // NaN too
  t = std::min(t, 1.0f);
  auto lerp = [t](std::uint8_t x, std::uint8_t y) {
    return clamp_u8(std::round(x + (static_cast<double>(y) - x) * static_cast<double>(t)));
  };
  const std::uint8_t alpha = lerp(a.a, b.a);
  // Nothing would be visible, so the channels are dropped too and the result is plain transparent.
  if (alpha == 0) return {};
  const std::uint8_t r = lerp(a.r, b.r), g = lerp(a.g, b.g), bl = lerp(a.b, b.b);
  if (alpha == 255) return {r, g, bl, 255};
  auto pm = [alpha](std::uint8_t c) {
    // A rounded division by 255 without dividing. For channel 34 at alpha 216: 7344 + 128 = 7472,
    // then (7472 + 29) >> 8 = 29, where 7344 / 255 is 28.8.
    const unsigned v = static_cast<unsigned>(c) * alpha + 128;
    return static_cast<std::uint8_t>((v + (v >> 8)) >> 8);
  };
  return {pm(r), pm(g), pm(bl), alpha};
}

// ---- fonts ----

namespace {

// The sizes rasterised for each family. A size missing here still draws, scaled from a neighbour
// that font() picks; each one added makes the atlas larger.
constexpr float kProportionalSizes[] = {10, 11, 12, 13, 15, 16, 16.5f, 19, 28};
constexpr float kMediumSizes[] = {11, 12, 12.5f, 13, 15};
constexpr float kSemiboldSizes[] = {11, 11.5f, 13, 18, 19};
constexpr float kMonoSizes[] = {12, 15, 32};  // 15 and 32: the Sync window's codes
constexpr float kFillSizes[] = {11, 13, 16, 20};

// Latin text, punctuation, and the arrows and key signs the menus and toasts use.
const ImWchar kTextRanges[] = {
    0x0020, 0x00FF, 0x0100, 0x017F, 0x0192, 0x0192, 0x2010, 0x2027, 0x2030, 0x203A, 0x2190, 0x2194,
    0x21A9, 0x21A9, 0x21E5, 0x21E5, 0x21E7, 0x21E7, 0x2212, 0x2212, 0x2303, 0x2303, 0x2318, 0x2318,
    0x2325, 0x2326, 0x232B, 0x232B, 0x238B, 0x238B, 0x25B8, 0x25BE, 0x2713, 0x2713, 0,
};
const ImWchar kSpaceRange[] = {0x0020, 0x007E, 0};

// Only the icons the views draw: the whole set at every size would make a huge atlas.
const ImWchar* icon_ranges() {
  // Static because ImGui keeps the pointer to the ranges, not a copy, until the atlas is built. A
  // range is a first and a last character, so an icon is pushed twice to stand for itself alone,
  // and the 0 ends the list.
  static const std::vector<ImWchar> ranges = [] {
    std::vector<ImWchar> r;
    for (char32_t c : icons::ALL) {
      r.push_back(static_cast<ImWchar>(c));
      r.push_back(static_cast<ImWchar>(c));
    }
    r.push_back(0);
    return r;
  }();
  return ranges.data();
}

// Font bytes live for the process: atlases keep pointers into them (not copies) for rebuilds.
const std::vector<unsigned char>* font_bytes(const fs::path& path) {
  // A map's entries stay where they are when others are added, so the pointers returned remain
  // valid. A file that could not be used is not entered, and is tried again at the next call.
  static std::map<fs::path, std::vector<unsigned char>> loaded;
  if (path.empty()) return nullptr;
  if (auto it = loaded.find(path); it != loaded.end()) return &it->second;
  // Sized first and read whole: byte by byte, the fonts' megabytes were a noticeable part of every
  // start in the sanitizer build.
  std::error_code ec;
  const std::uintmax_t size = fs::file_size(path, ec);
  constexpr std::uintmax_t kMaxFont = 64u << 20;
  // Twelve bytes is the size of the header such a font starts with; the limit also guarantees the
  // four bytes compared below. The upper bound is 64 MiB.
  if (ec || size < 12 || size > kMaxFont) return nullptr;
  std::ifstream in(path, std::ios::binary);
  if (!in) return nullptr;
  std::vector<unsigned char> bytes(static_cast<std::size_t>(size));
  if (!in.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()))) return nullptr;
  // TrueType or CFF OpenType; anything else would trip the rasteriser's asserts.
  static constexpr unsigned char kTrue[] = {0, 1, 0, 0};
  const bool sfnt = std::memcmp(bytes.data(), kTrue, 4) == 0 || std::memcmp(bytes.data(), "OTTO", 4) == 0 ||
                    std::memcmp(bytes.data(), "true", 4) == 0;
  if (!sfnt) return nullptr;
  return &loaded.emplace(path, std::move(bytes)).first->second;
}

// The middle part of a baked font's name, written by build_fonts and matched by baked_fonts. The
// keys must differ from each other and contain no colon, which ends them.
std::string_view family_key(Family f) {
  switch (f) {
    case Family::Proportional: return "prop";
    case Family::Monospace: return "mono";
    case Family::Medium: return "medium";
    case Family::Semibold: return "semibold";
    case Family::PhosphorFill: return "fill";
  }
  return "prop";
}

// Adds one face at one size. With `merge` its glyphs join the font added last instead of starting
// a new one, so the order of calls decides what belongs together.
void add_source(ImFontAtlas* atlas, const std::vector<unsigned char>& bytes, float size, bool merge,
                const ImWchar* ranges, std::string_view label) {
  ImFontConfig cfg;
  // Handed over as owned, then marked as not: ImGui copies a face it does not own for every source
  // (tens of megabytes over the look's sizes), while font_bytes keeps one copy for the process.
  cfg.FontDataOwnedByAtlas = true;
  cfg.MergeMode = merge;
  cfg.OversampleH = 2;
  cfg.OversampleV = 1;
  // Cut to leave room for the closing zero. The name is what baked_fonts reads later.
  const auto n = std::min(label.size(), sizeof cfg.Name - 1);
  std::memcpy(cfg.Name, label.data(), n);
  cfg.Name[n] = 0;
  atlas->AddFontFromMemoryTTF(const_cast<unsigned char*>(bytes.data()), static_cast<int>(bytes.size()), size, &cfg,
                              ranges);
  // Must follow at once: an atlas that still counted itself the owner would free memory that
  // belongs to the vector in font_bytes.
  atlas->ConfigData.back().FontDataOwnedByAtlas = false;
}

// The fonts of the current atlas by family and size, found by the names `install` gave them.
struct Baked {
  Family family;
  float size;
  ImFont* font;
};
// Bumped by every install: an atlas rebuilt in place can hold new fonts at the old addresses.
unsigned font_generation = 0;

// What the last lookup was built from, so that baked_fonts can tell whether it still holds.
struct Index {
  const ImFontAtlas* atlas = nullptr;
  unsigned generation = 0;
  std::vector<ImFont*> seen;  // the atlas's fonts when indexed
  std::vector<Baked> fonts;
};

// Returns the index of the current context's fonts, built again when the atlas, the generation or
// the list of font pointers has changed. The reference is to a static that a later call may
// refill, so it should not be kept over an install.
const std::vector<Baked>& baked_fonts() {
  static Index index;
  ImGuiContext* ctx = ImGui::GetCurrentContext();
  if (!ctx) {
    // Without a context the old pointers may belong to an atlas that is gone, so they are
    // forgotten.
    index = {};
    return index.fonts;
  }
  const ImFontAtlas* atlas = ImGui::GetIO().Fonts;
  const bool same = index.atlas == atlas && index.generation == font_generation &&
                    index.seen.size() == static_cast<std::size_t>(atlas->Fonts.Size) &&
                    std::equal(index.seen.begin(), index.seen.end(), atlas->Fonts.begin());
  if (same) return index.fonts;
  index = {atlas, font_generation, std::vector<ImFont*>(atlas->Fonts.begin(), atlas->Fonts.end()), {}};
  for (ImFont* f : atlas->Fonts) {
    if (!f->ConfigData) continue;
    // ConfigData is the font's first source. From "b:prop:16.5" the family is prop; the size comes
    // from SizePixels, not from the text. Fonts added by others lack the prefix and are skipped.
    std::string_view n = f->ConfigData->Name;
    if (!n.starts_with("b:")) continue;
    n.remove_prefix(2);
    const auto colon = n.find(':');
    if (colon == std::string_view::npos) continue;
    const std::string_view fam = n.substr(0, colon);
    for (Family cand :
         {Family::Proportional, Family::Monospace, Family::Medium, Family::Semibold, Family::PhosphorFill}) {
      if (family_key(cand) == fam) index.fonts.push_back({cand, f->ConfigData->SizePixels, f});
    }
  }
  return index.fonts;
}

}  // namespace

FontFiles FontFiles::system() {
  const fs::path inter = "/usr/share/fonts/opentype/inter";
  const fs::path dejavu = "/usr/share/fonts/truetype/dejavu";
  fs::path icons = "/usr/local/share/brisolt/fonts";
  // Replaces the directory of the two icon fonts; the text faces keep their system paths. An empty
  // variable counts as unset.
  if (const char* dir = std::getenv("BRISOLT_FONT_DIR"); dir && *dir) icons = dir;
  return {inter / "Inter-Regular.otf", inter / "Inter-Medium.otf",    inter / "Inter-SemiBold.otf",
          dejavu / "DejaVuSans.ttf",   dejavu / "DejaVuSansMono.ttf", icons / "Phosphor.ttf",
          icons / "Phosphor-Fill.ttf"};
}

// Picks the smallest baked size that is at least `size`, as shrinking glyphs looks better than
// enlarging them: Proportional 14 takes the 15 font. Above the largest, that one is used: 40 takes
// 28. A family with no fonts falls back below.
ImFont* font(Family family, float size) {
  const auto& fonts = baked_fonts();
  ImFont* best = nullptr;
  float best_size = 0;
  ImFont* largest = nullptr;
  float largest_size = 0;
  for (const Baked& b : fonts) {
    if (b.family != family) continue;
    if (b.size >= size && (!best || b.size < best_size)) best = b.font, best_size = b.size;
    if (!largest || b.size > largest_size) largest = b.font, largest_size = b.size;
  }
  if (best) return best;
  if (largest) return largest;
  if (family == Family::PhosphorFill || family == Family::Medium || family == Family::Semibold) {
    // Goes one level deep at most, because Proportional is not among the families that fall back.
    // Monospace goes straight to ImGui's current font.
    if (!fonts.empty()) return font(Family::Proportional, size);
  }
  return ImGui::GetCurrentContext() ? ImGui::GetFont() : nullptr;
}

// Measures on one line: no width limit and no wrapping. Needs an ImGui context, as font() gives
// null without one.
ImVec2 text_size(Family family, float size, std::string_view text) {
  ImFont* f = font(family, size);
  return f->CalcTextSizeA(size, FLT_MAX, 0, text.data(), text.data() + text.size());
}

void draw_text(ImDrawList* dl, Family family, float size, ImVec2 pos, Color32 color, std::string_view text) {
  dl->AddText(font(family, size), size, pos, straight(color), text.data(), text.data() + text.size());
}

// Encodes one code point as UTF-8, six bits to each trailing byte. 0x2318 takes the three-byte
// branch and gives E2 8C 98.
std::string glyph(char32_t c) {
  std::string s;
  if (c < 0x80) {
    s += static_cast<char>(c);
  } else if (c < 0x800) {
    s += static_cast<char>(0xC0 | (c >> 6));
    s += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    s += static_cast<char>(0xE0 | (c >> 12));
    s += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    s += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    s += static_cast<char>(0xF0 | (c >> 18));
    s += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    s += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    s += static_cast<char>(0x80 | (c & 0x3F));
  }
  return s;
}

namespace {

// Fills `atlas` with the look's fonts and rasterises it. Touches no ImGui context, so it may run
// on any thread while no context is in use.
FontReport build_fonts(ImFontAtlas* atlas, const FontFiles& files) {
  FontReport report;
  const auto* regular = font_bytes(files.regular);
  const auto* medium_b = font_bytes(files.medium);
  const auto* semibold_b = font_bytes(files.semibold);
  const auto* symbols = font_bytes(files.symbols);
  const auto* mono = font_bytes(files.mono);
  const auto* icon = font_bytes(files.icons);
  const auto* fill = font_bytes(files.icons_fill);
  report.inter = regular && medium_b && semibold_b;
  report.symbols = symbols;
  report.mono = mono;
  report.icons = icon;
  report.icons_fill = fill;

  // Kept over the rebuild and put back after it, so that an atlas already tied to a texture still
  // names it.
  const ImTextureID tex = atlas->TexID;
  atlas->Clear();
  // As tall as the glyphs need (about 1200 rows of 2048): less to rasterise into and to upload.
  atlas->Flags |= ImFontAtlasFlags_NoPowerOfTwoHeight;
  // Without the text face, DejaVu Sans stands in; without that, ImGui's own bitmap font.
  auto primary_or = [&](const std::vector<unsigned char>* face) { return face ? face : (regular ? regular : symbols); };

  // Bakes one font per size. The first source starts the font and the later ones merge into it;
  // where two sources have the same character, the earlier wins, so the text face goes first and
  // the symbols fill its gaps.
  auto add_family = [&](Family fam, std::span<const float> sizes, const std::vector<unsigned char>* face) {
    for (float size : sizes) {
      const std::string label = fmt::format("b:{}:{}", family_key(fam), size);
      bool any = false;
      auto add = [&](const std::vector<unsigned char>& bytes, const ImWchar* ranges) {
        add_source(atlas, bytes, size, any, ranges, label);
        any = true;
      };
      if (fam == Family::PhosphorFill) {
        // Dereferenced unchecked: this family is added just when its file was loaded.
        add(*fill, icon_ranges());
        if (regular) add(*regular, kSpaceRange);
        continue;
      }
      if (face) add(*face, kTextRanges);
      else {
        ImFontConfig cfg;
        cfg.SizePixels = size;
        const auto n = std::min(label.size(), sizeof cfg.Name - 1);
        // Labelled like the other fonts, so that font() finds ImGui's built-in face under this
        // family and size.
        std::memcpy(cfg.Name, label.data(), n);
        cfg.Name[n] = 0;
        atlas->AddFontDefault(&cfg);
        any = true;
      }
      if (fam != Family::Monospace && icon) add(*icon, icon_ranges());
      // When the symbols face is already standing in for the text face, merging it again would add
      // nothing.
      if (symbols && face != symbols) add(*symbols, kTextRanges);
    }
  };
  add_family(Family::Proportional, kProportionalSizes, primary_or(regular));
  add_family(Family::Monospace, kMonoSizes, mono);
  add_family(Family::Medium, kMediumSizes, primary_or(medium_b));
  add_family(Family::Semibold, kSemiboldSizes, primary_or(semibold_b));
  if (fill) add_family(Family::PhosphorFill, kFillSizes, nullptr);

  unsigned char* pixels = nullptr;
  int w = 0, h = 0;
  // Coverage only: the window uploads it as one channel (GlFontAtlas); RGBA would be four times
  // the memory to fill and to upload.
  atlas->GetTexDataAsAlpha8(&pixels, &w, &h);
  atlas->TexID = tex;
  if (!icon || !fill)
    theme_log()->warn("icon font missing (looked for {} and {}); icons draw as placeholders", files.icons.string(),
                      files.icons_fill.string());
  if (!report.inter)
    theme_log()->warn("Inter not found under {}; using a fallback face", files.regular.parent_path().string());
  theme_log()->info("fonts installed atlas={}x{} fonts={}", w, h, atlas->Fonts.Size);
  return report;
}

FontReport install_fonts(const FontFiles& files) {
  const FontReport report = build_fonts(ImGui::GetIO().Fonts, files);
  // Bumped before font() is called, which would otherwise trust an index of the fonts that were
  // just cleared.
  ++font_generation;
  ImGui::GetIO().FontDefault = font(Family::Proportional, BODY);
  return report;
}

// No output, or a name without a known colour, leaves the accent as it is. Runs before
// install_style, which copies the accent into the style's colours.
void install_accent(const std::optional<std::string>& gsettings_output) {
  if (!gsettings_output) return;
  if (auto value = accent_setting(*gsettings_output)) {
    if (auto rgb = accent_for(*value)) ACCENT_RGB = *rgb;
  }
}

void install_style() {
  ImGuiStyle& s = ImGui::GetStyle();
  // Gives each colour a starting value; those not assigned below keep ImGui's dark ones.
  ImGui::StyleColorsDark(&s);
  s.ItemSpacing = ImVec2(8, 6);
  // 13-point text in a 26-point widget.
  s.FramePadding = ImVec2(10, 6.5f);
  s.WindowPadding = ImVec2(6, 6);
  s.WindowRounding = 22;
  s.WindowBorderSize = 1;
  s.ChildRounding = 13;
  s.PopupRounding = 12;
  s.PopupBorderSize = 1;
  // Half of the 26-point widget height, which makes the ends of buttons and fields full half
  // circles.
  s.FrameRounding = 13;
  s.GrabRounding = 13;
  s.GrabMinSize = 12;
  s.ScrollbarRounding = 9;
  s.TabRounding = 13;

  const Color32 acc = opaque(accent());
  ImVec4* c = s.Colors;
  // The style table holds straight colours, so the premultiplied ones are converted on the way in.
  auto col = [](Color32 v) { return straight_vec4(v); };
  c[ImGuiCol_Text] = col(opaque(TEXT_WHITE));
  c[ImGuiCol_TextDisabled] = col(opaque(TEXT_GREY));
  c[ImGuiCol_WindowBg] = col(opaque(PANEL_FILL));
  c[ImGuiCol_PopupBg] = col(opaque(PANEL_FILL));
  c[ImGuiCol_MenuBarBg] = col(opaque(PANEL_FILL));
  c[ImGuiCol_Border] = col(white_alpha(18));
  c[ImGuiCol_BorderShadow] = col({});
  c[ImGuiCol_FrameBg] = col(opaque(43, 43, 47));
  c[ImGuiCol_FrameBgHovered] = col(opaque(53, 53, 58));
  c[ImGuiCol_FrameBgActive] = col(opaque(52, 52, 58));
  c[ImGuiCol_Button] = col(opaque(43, 43, 47));
  c[ImGuiCol_ButtonHovered] = col(opaque(53, 53, 58));
  c[ImGuiCol_ButtonActive] = col(opaque(52, 52, 58));
  c[ImGuiCol_Header] = col(opaque(43, 43, 47));
  c[ImGuiCol_HeaderHovered] = col(opaque(53, 53, 58));
  c[ImGuiCol_HeaderActive] = col(opaque(52, 52, 58));
  c[ImGuiCol_Separator] = col(opaque(52, 52, 57));
  c[ImGuiCol_SeparatorHovered] = col(opaque(TEXT_GREY));
  c[ImGuiCol_SeparatorActive] = col(acc);
  c[ImGuiCol_TextSelectedBg] = col(scaled(acc, 0.35f));
  c[ImGuiCol_CheckMark] = col(acc);
  c[ImGuiCol_SliderGrab] = col(opaque(TEXT_WHITE));
  c[ImGuiCol_SliderGrabActive] = col(opaque(WHITE));
  c[ImGuiCol_NavHighlight] = col(acc);
  c[ImGuiCol_DragDropTarget] = col(acc);
  c[ImGuiCol_PlotHistogram] = col(acc);
  c[ImGuiCol_ResizeGrip] = col({});
  c[ImGuiCol_ScrollbarBg] = col({});
}

}  // namespace

// The accent goes first because the style is computed from it. An empty read_accent skips the
// step.
FontReport install(const FontFiles& files, const std::function<std::optional<std::string>()>& read_accent) {
  if (read_accent) install_accent(read_accent());
  const FontReport report = install_fonts(files);
  install_style();
  return report;
}

// The slow part of an install: reading and rasterising the fonts, and asking for the accent. The
// answer is merely stored; ACCENT_RGB and the style change in install(prepared), on the caller's
// thread.
Prepared prepare(const FontFiles& files, const std::function<std::optional<std::string>()>& read_accent) {
  Prepared p;
  p.atlas = std::make_unique<ImFontAtlas>();
  p.report = build_fonts(p.atlas.get(), files);
  if (read_accent) p.accent_output = read_accent();
  return p;
}

FontReport install(const Prepared& prepared) {
  // The context must have been created with the prepared atlas. `prepared` still owns it, so it
  // has to outlive the context's use of the fonts.
  IM_ASSERT(ImGui::GetIO().Fonts == prepared.atlas.get());
  install_accent(prepared.accent_output);
  // No font was built here, but a new atlas can lie at the address of one indexed before.
  ++font_generation;
  ImGui::GetIO().FontDefault = font(Family::Proportional, BODY);
  install_style();
  return prepared.report;
}

// ---- painting ----

void paint(ImDrawList* dl, const std::vector<Shape>& shapes) {
  for (const Shape& shape : shapes) {
    if (const auto* f = std::get_if<RectFill>(&shape)) {
      dl->AddRectFilled(f->rect.Min, f->rect.Max, straight(f->color), f->rounding);
    } else if (const auto* s = std::get_if<RectStroke>(&shape)) {
      // ImGui centres a stroke on its path; moving the path in by half the width keeps a thick
      // stroke from spreading past the rectangle.
      const float h = s->width / 2;
      dl->AddRect(ImVec2(s->rect.Min.x + h, s->rect.Min.y + h), ImVec2(s->rect.Max.x - h, s->rect.Max.y - h),
                  straight(s->color), s->rounding, 0, s->width);
    } else if (const auto* fan = std::get_if<Fan>(&shape)) {
      if (fan->points.size() < 3) continue;
      // No anti-aliased fringe: neighbouring triangles would show seams.
      const ImU32 col = straight(fan->color);
      // Triangles share the first point, so n points make n - 2 of them: the 14 points of a canvas
      // corner make 12, with 36 vertices and 36 indices. PrimVtx writes one of each, which must
      // come to exactly what PrimReserve set aside.
      const int tris = static_cast<int>(fan->points.size()) - 2;
      const ImVec2 uv = dl->_Data->TexUvWhitePixel;
      dl->PrimReserve(tris * 3, tris * 3);
      for (int i = 0; i < tris; ++i) {
        dl->PrimVtx(fan->points[0], uv, col);
        dl->PrimVtx(fan->points[static_cast<std::size_t>(i) + 1], uv, col);
        dl->PrimVtx(fan->points[static_cast<std::size_t>(i) + 2], uv, col);
      }
    }
  }
}

// Listed back to front: a shadow one point larger and two points lower, the body, and a thin
// outline. `t` runs the body from its resting colour at 0 to a lighter, denser one at 1. The
// radius is half the height without its fraction, so a 45-point bar gets 22.
std::vector<Shape> glass_shapes(const ImRect& r, float t) {
  const float h = r.GetHeight();
  const float radius = std::trunc(std::clamp(h / 2, 0.0f, 255.0f));
  return {
      RectFill{ImRect(r.Min.x - 1, r.Min.y + 1, r.Max.x + 1, r.Max.y + 3), black_alpha(60), radius},
      RectFill{r, mix(Rgba{34, 34, 37, 216}, Rgba{48, 48, 52, 230}, t), radius},
      RectStroke{r, radius, 1, white_alpha(16)},
  };
}

// Fakes a gradient along the top edge: the same outline six times, each clipped to its own band
// and fainter than the one above, with alphas 26, 21, 17, 13, 8 and 4. The bands share half the
// height, at most 28 points; a 44-point bar has six of 22 / 6 = 3.67 points.
std::vector<RimStroke> rim_strokes(const ImRect& r, float radius) {
  const float band = std::min(r.GetHeight() / 2, 28.0f);
  const float rounding = std::trunc(std::clamp(radius, 0.0f, 255.0f));
  std::vector<RimStroke> out;
  for (int i = 0; i < 6; ++i) {
    const ImRect clip(r.Min.x - 2, r.Min.y + band * static_cast<float>(i) / 6, r.Max.x + 2,
                      r.Min.y + band * static_cast<float>(i + 1) / 6);
    const auto alpha = static_cast<std::uint8_t>(std::trunc((1 - i / 6.0) * 26));
    out.push_back({clip, RectStroke{r, rounding, 1, white_alpha(alpha)}});
  }
  return out;
}

void glass(ImDrawList* dl, const ImRect& rect, float t) {
  paint(dl, glass_shapes(rect, t));
  glass_rim(dl, rect, rect.GetHeight() / 2);
}

void glass_rim(ImDrawList* dl, const ImRect& rect, float radius) {
  for (const RimStroke& s : rim_strokes(rect, radius)) {
    // Intersected with the clip already in force, so a rim in a scrolled list does not show
    // outside it.
    dl->PushClipRect(s.clip.Min, s.clip.Max, true);
    paint(dl, {s.stroke});
    dl->PopClipRect();
  }
}

namespace {

// Grows the current window's work area by the margin to get back to the pane's outer edge, so `m`
// must match the space left around the content. Needs a current window.
ImRect pane_rect(Margin m) {
  const ImGuiWindow* w = ImGui::GetCurrentWindow();
  const ImRect r = w->WorkRect;
  return ImRect(r.Min.x - m.left, r.Min.y - m.top, r.Max.x + m.right, r.Max.y + m.bottom);
}

void rim_on_pane(const ImRect& pane, float radius) {
  ImDrawList* dl = ImGui::GetWindowDrawList();
  // Replaces the window's clip instead of narrowing it, as the pane's edge lies outside the
  // content and could be cut off. Two points of slack leave room for the stroke; glass_rim then
  // clips within this.
  dl->PushClipRect(ImVec2(pane.Min.x - 2, pane.Min.y - 2), ImVec2(pane.Max.x + 2, pane.Max.y + 2), false);
  glass_rim(dl, pane, radius);
  dl->PopClipRect();
}

}  // namespace

// Draws the rim at radius 18, the corner that canvas_shapes cuts, and returns the pane for the
// caller's use.
ImRect pane_rim(Margin margin) {
  const ImRect pane = pane_rect(margin);
  rim_on_pane(pane, 18);
  return pane;
}

// The same rim with a fixed radius of 26, returning nothing.
void pane_rim_radius(Margin margin) { rim_on_pane(pane_rect(margin), 26); }

// Builds a soft shadow from ten outlines around each pane, each a point further out and all two
// points lower. The alpha falls with the square of the distance: 21 for k = 1, 7 for k = 5 and 1
// for k = 8.
std::vector<Shape> pane_shadows(const std::vector<ImRect>& panes) {
  std::vector<Shape> out;
  for (const ImRect& p : panes) {
    for (int k = 1; k <= 10; ++k) {
      const float g = static_cast<float>(k);
      const double fade = 1 - k / 11.0;
      const auto alpha = static_cast<std::uint8_t>(std::trunc(26 * fade * fade));
      // The radius grows with the distance, which keeps the outlines concentric with the pane's
      // 18-point corner.
      out.push_back(RectStroke{ImRect(p.Min.x - g, p.Min.y + 2 - g, p.Max.x + g, p.Max.y + 2 + g), g + 18, 1,
                               black_alpha(alpha)});
    }
  }
  return out;
}

// Paints the canvas around the panes and leaves them as holes. A sweep from left to right fills
// the gaps between panes, and the strips above and below each one. With a canvas from 0 to 100 and
// a pane from 10 to 90, the gaps are 0 to 10 and 90 to 100. Expects panes side by side: one
// stacked over another would be covered by its strips.
std::vector<Shape> canvas_shapes(const ImRect& canvas, const std::vector<ImRect>& panes) {
  constexpr float kCorner = 18;
  const Color32 colour = opaque(CANVAS);
  std::vector<ImRect> sorted = panes;
  std::stable_sort(sorted.begin(), sorted.end(),
                   [](const ImRect& a, const ImRect& b) { return std::strong_order(a.Min.x, b.Min.x) < 0; });
  std::vector<Shape> out;
  const bool tall = canvas.Max.y > canvas.Min.y;
  float x = canvas.Min.x;
  for (const ImRect& p : sorted) {
    if (tall && p.Min.x > x) out.push_back(RectFill{ImRect(x, canvas.Min.y, p.Min.x, canvas.Max.y), colour});
    x = p.Max.x;
    // A pane without width has no strips above or below, but the sweep still moves on from it.
    if (p.Min.x < p.Max.x) {
      if (p.Min.y > canvas.Min.y) out.push_back(RectFill{ImRect(p.Min.x, canvas.Min.y, p.Max.x, p.Min.y), colour});
      if (p.Max.y < canvas.Max.y) out.push_back(RectFill{ImRect(p.Min.x, p.Max.y, p.Max.x, canvas.Max.y), colour});
    }
  }
  if (tall && canvas.Max.x > x) out.push_back(RectFill{ImRect(x, canvas.Min.y, canvas.Max.x, canvas.Max.y), colour});
  constexpr double kPi = std::numbers::pi;
  // The holes are square so far. Each corner gets a fan from its sharp point to the quarter circle
  // inside it, which fills the sliver outside the arc and makes the hole round.
  for (const ImRect& p : sorted) {
    struct Corner {
      ImVec2 point, centre;
      // The angle where the arc begins. With y pointing down, the top left arc runs from kPi
      // (left) to 3/2 kPi (up).
      double start;
    };
    const Corner corners[] = {
        {p.Min, ImVec2(p.Min.x + kCorner, p.Min.y + kCorner), kPi},
        {ImVec2(p.Max.x, p.Min.y), ImVec2(p.Max.x - kCorner, p.Min.y + kCorner), -kPi / 2},
        {p.Max, ImVec2(p.Max.x - kCorner, p.Max.y - kCorner), 0},
        {ImVec2(p.Min.x, p.Max.y), ImVec2(p.Min.x + kCorner, p.Max.y - kCorner), kPi / 2},
    };
    for (const Corner& c : corners) {
      Fan fan{{c.point}, colour};
      // Thirteen points, 7.5 degrees apart, both ends included so that the arc meets the straight
      // edges.
      for (int i = 0; i <= 12; ++i) {
        const double a = c.start + (kPi / 2) * i / 12;
        fan.points.emplace_back(c.centre.x + static_cast<float>(kCorner * std::cos(a)),
                                c.centre.y + static_cast<float>(kCorner * std::sin(a)));
      }
      out.push_back(std::move(fan));
    }
  }
  return out;
}

}  // namespace brisolt::desktop::theme
