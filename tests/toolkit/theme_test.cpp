/*
 * Checks colour arithmetic, accent lookup, style values, the shapes painted for glass and panes,
 * and font loading against fixed expected results. The colour and shape tests call functions that
 * return plain values or lists of shapes, so they need no ImGui context. Tests that call install
 * build a HeadlessUi first and then read the outcome from ImGui's style, from the font atlas or
 * from the returned FontReport. The accent is process-wide state, so the test that changes it
 * holds a guard that puts the default back. Tests that depend on real glyphs skip when a font file
 * is absent, while the fallback tests run everywhere.
 */
#include "toolkit/theme.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <imgui.h>

#include "support/app/app_fixture.h"
#include "toolkit/icons.h"

namespace brisolt::desktop::theme {

// Colours print as tuples in failures.
void PrintTo(const Color32& c, std::ostream* os) {
  *os << "(" << int(c.r) << ", " << int(c.g) << ", " << int(c.b) << ", " << int(c.a) << ")";
}

namespace {

namespace fs = std::filesystem;

using brisolt::testing::HeadlessUi;

// Restores the process-wide accent after a test changed it.
struct AccentGuard {
  // Runs on every way out of the test's scope, including the early return of a failed ASSERT, so
  // later tests in the same process start from the default accent.
  ~AccentGuard() { ACCENT_RGB = DEFAULT_ACCENT_RGB; }
};

TEST(Theme, MixBlendsAndPremultiplies) {
  struct Row {
    const char* name;
    Rgba a, b;
    float t;
    Color32 want;
  };
  // Channels are blended first, then multiplied by the blended alpha and rounded. At the midpoint,
  // blue goes 47 to 58, giving 52.5 and so 53. The glass face at rest has red 34 × 216 / 255 =
  // 28.8, stored as 29. A t outside 0 to 1 is clamped, and NaN has its own row because ordinary
  // comparisons with it are false and could slip past a clamp.
  const Row rows[] = {
      {"midpoint rounds half up", {43, 43, 47}, {53, 53, 58}, 0.5f, {48, 48, 53, 255}},
      {"below 0 is the first", {43, 43, 47}, {53, 53, 58}, -3, {43, 43, 47, 255}},
      {"above 1 is the second", {43, 43, 47}, {53, 53, 58}, 7, {53, 53, 58, 255}},
      {"NaN is the first", {43, 43, 47}, {53, 53, 58}, std::nanf(""), {43, 43, 47, 255}},
      {"alpha 0 is all zero", {200, 100, 50, 0}, {10, 10, 10, 0}, 0.5f, {0, 0, 0, 0}},
      {"glass face at rest", {34, 34, 37, 216}, {48, 48, 52, 230}, 0, {29, 29, 31, 216}},
      {"glass face hovered", {34, 34, 37, 216}, {48, 48, 52, 230}, 1, {43, 43, 47, 230}},
      {"white at half alpha", {255, 255, 255, 128}, {255, 255, 255, 128}, 0, {128, 128, 128, 128}},
      {"light accent", {242, 170, 60}, {255, 255, 255}, 0.22f, {245, 189, 103, 255}},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    EXPECT_EQ(mix(r.a, r.b, r.t), r.want);
  }
}

TEST(Theme, StraightUndoesPremultiplication) {
  struct Row {
    const char* name;
    Color32 in;
    ImU32 want;
  };
  // Each channel is divided by alpha again: 64 × 255 / 128 = 127.5 becomes 128. Alpha 0 must give
  // all zero instead of a division by zero. A channel larger than its alpha, such as 200 over 100,
  // would come to 510, so it has to stop at 255 before it is packed into a byte.
  const Row rows[] = {
      {"transparent", {0, 0, 0, 0}, IM_COL32(0, 0, 0, 0)},
      {"pane stroke", white_alpha(16), IM_COL32(255, 255, 255, 16)},
      {"glass pane fill", black_alpha(46), IM_COL32(0, 0, 0, 46)},
      {"opaque", opaque(18, 18, 20), IM_COL32(18, 18, 20, 255)},
      {"half grey", {64, 64, 64, 128}, IM_COL32(128, 128, 128, 128)},
      {"channel above alpha clamps", {200, 0, 0, 100}, IM_COL32(255, 0, 0, 100)},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    EXPECT_EQ(straight(r.in), r.want);
  }
  // The accent at 35 % for the selection: channel × 0.35 rounded, alpha 89.
  EXPECT_EQ(scaled(opaque(242, 170, 60), 0.35f), (Color32{85, 60, 21, 89}));
}

TEST(Theme, AccentTableAndSetting) {
  struct Row {
    int value;
    std::optional<std::uint32_t> want;
  };
  // Valid values run from -1 to 6. The rows at -2 and 7 sit just outside both ends and must yield
  // no colour, so a caller can tell an unknown value from a real one.
  const Row rows[] = {{-2, std::nullopt}, {-1, 0x98989D}, {0, 0xFF453A}, {1, 0xFF9F0A}, {2, 0xFFD60A},
                      {3, 0x32D74B},      {4, 0x0A84FF},  {5, 0xBF5AF2}, {6, 0xFF375F}, {7, std::nullopt}};
  for (const Row& r : rows) {
    SCOPED_TRACE(r.value);
    EXPECT_EQ(accent_for(r.value), r.want);
  }
  struct Text {
    const char* out;
    std::optional<int> want;
  };
  // Whitespace around the text is ignored and a bare name works as well as a quoted one. An
  // opening quote without its partner is refused, matching is case-sensitive, and a number is not
  // taken as a table value even though 4 is what blue maps to.
  const Text texts[] = {{"'blue'\n", 4},
                        {"'slate'", -1},
                        {"  'pink'  \n", 6},
                        {"red", 0},
                        {"'teal'\n", std::nullopt},
                        {"", std::nullopt},
                        {"'Blue'", std::nullopt},
                        {"'blue", std::nullopt},
                        {"4", std::nullopt}};
  for (const Text& t : texts) {
    SCOPED_TRACE(t.out);
    EXPECT_EQ(accent_setting(t.out), t.want);
  }
}

TEST(Theme, InstallReadsTheAccentOnce) {
  AccentGuard guard;
  struct Row {
    const char* name;
    std::optional<std::string> out;
    std::uint32_t want;
  };
  const Row rows[] = {
      {"absent setting", std::nullopt, 0xF2AA3C},
      {"graphite", "'slate'\n", 0x98989D},
      {"blue", "'blue'\n", 0x0A84FF},
      {"not in the table", "'teal'\n", 0xF2AA3C},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    // Every row starts from the default, so the expected colour of a row cannot be left over from
    // the one before. Without this, the last row could meet the blue set by the third.
    ACCENT_RGB = DEFAULT_ACCENT_RGB;
    // The context has to exist before install and GetStyle, since both work on ImGui's current
    // one.
    HeadlessUi ui;
    install(FontFiles{}, [&] { return r.out; });
    EXPECT_EQ(ACCENT_RGB, r.want);
    // The selection background is the accent at 35 %: 255 × 0.35 = 89.25, rounded to 89. This
    // holds whichever accent was chosen.
    EXPECT_EQ(ImGui::GetStyle().Colors[ImGuiCol_TextSelectedBg].w, 89.0f / 255);
  }
}

TEST(Theme, StyleNumbers) {
  HeadlessUi ui;
  // Empty font paths and no settings reader: the style numbers must not depend on installed fonts
  // or on the desktop's accent.
  install(FontFiles{}, nullptr);
  const ImGuiStyle& s = ImGui::GetStyle();
  EXPECT_EQ(s.ItemSpacing.x, 8);
  EXPECT_EQ(s.ItemSpacing.y, 6);
  EXPECT_EQ(s.WindowPadding.x, 6);
  EXPECT_EQ(s.WindowRounding, 22);
  EXPECT_EQ(s.PopupRounding, 12);
  EXPECT_EQ(s.FrameRounding, 13);
  // Interactive widgets are 26 high with body text.
  ui.frame([] { EXPECT_EQ(ImGui::GetFrameHeight(), 26); });
  EXPECT_EQ(ImGui::ColorConvertFloat4ToU32(s.Colors[ImGuiCol_Text]), IM_COL32(238, 238, 241, 255));
  EXPECT_EQ(ImGui::ColorConvertFloat4ToU32(s.Colors[ImGuiCol_Border]), IM_COL32(255, 255, 255, 18));
  EXPECT_EQ(ImGui::ColorConvertFloat4ToU32(s.Colors[ImGuiCol_FrameBgHovered]), IM_COL32(53, 53, 58, 255));
}

TEST(Theme, GlassNextAndNames) {
  // The three styles form a ring, so stepping from any of them returns to it after three calls.
  EXPECT_EQ(next(Glass::Vibrancy), Glass::Liquid);
  EXPECT_EQ(next(Glass::Liquid), Glass::Solid);
  EXPECT_EQ(next(Glass::Solid), Glass::Vibrancy);
  EXPECT_EQ(name(Glass::Vibrancy), "Vibrancy");
  EXPECT_EQ(name(Glass::Liquid), "Liquid");
  EXPECT_EQ(name(Glass::Solid), "Solid");
}

TEST(Theme, GlassFaceAndRim) {
  struct Row {
    const char* name;
    ImRect rect;
    float face_radius, band;
  };
  // The face radius is half the height, capped at 255: 600 high would give 300 and is cut to 255.
  // The rim band also follows half the height but stops at 28, so the 26 high button gets 13 and
  // the 80 high card gets 28.
  const Row rows[] = {
      {"button 26 high", ImRect(10, 20, 110, 46), 13, 13},
      {"card 80 high", ImRect(0, 0, 300, 80), 40, 28},
      {"huge pill: radius clamps to 255", ImRect(0, 0, 2000, 600), 255, 28},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    const auto shapes = glass_shapes(r.rect, 0);
    // An ASSERT, because the indexing below would run past the end of a shorter list. The order is
    // also the paint order: shadow, then face, then outline.
    ASSERT_EQ(shapes.size(), 3u);
    const auto& shadow = std::get<RectFill>(shapes[0]);
    // The shadow is the face grown by 1 on each side and moved down by 2, which makes the top edge
    // +1 and the bottom edge +3.
    EXPECT_EQ(shadow.rect.Min.x, r.rect.Min.x - 1);
    EXPECT_EQ(shadow.rect.Min.y, r.rect.Min.y + 1);
    EXPECT_EQ(shadow.rect.Max.x, r.rect.Max.x + 1);
    EXPECT_EQ(shadow.rect.Max.y, r.rect.Max.y + 3);
    EXPECT_EQ(shadow.color, black_alpha(60));
    EXPECT_EQ(shadow.rounding, r.face_radius);
    EXPECT_EQ(std::get<RectFill>(shapes[1]).rounding, r.face_radius);
    EXPECT_EQ(std::get<RectStroke>(shapes[2]).color, white_alpha(16));

    const auto rim = rim_strokes(r.rect, r.rect.GetHeight() / 2);
    ASSERT_EQ(rim.size(), 6u);
    // The rim fades downwards in six steps: 26 × (6 - i) / 6 with the fraction dropped, so step 1
    // is 21.67 and becomes 21.
    const std::uint8_t alphas[] = {26, 21, 17, 13, 8, 4};
    for (std::size_t i = 0; i < 6; ++i) {
      EXPECT_EQ(rim[i].stroke.color, white_alpha(alphas[i])) << i;
      // The clips cut the band into equal slices that start where the previous one should end. For
      // the card, slice 3 starts 28 × 3 / 6 = 14 below the top. The clip is 2 wider than the
      // rectangle on both sides, which leaves room for the stroke at the edges.
      EXPECT_FLOAT_EQ(rim[i].clip.Min.y, r.rect.Min.y + r.band * static_cast<float>(i) / 6) << i;
      EXPECT_EQ(rim[i].clip.Min.x, r.rect.Min.x - 2);
      EXPECT_EQ(rim[i].clip.Max.x, r.rect.Max.x + 2);
    }
    EXPECT_FLOAT_EQ(rim[5].clip.Max.y, r.rect.Min.y + r.band);
  }
}

TEST(Theme, PaneShadows) {
  const auto shapes = pane_shadows({ImRect(8, 8, 260, 752), ImRect(900, 8, 1192, 752)});
  // Ten strokes for each pane, with all strokes of the first pane before those of the second.
  ASSERT_EQ(shapes.size(), 20u);
  const std::uint8_t alphas[] = {21, 17, 13, 10, 7, 5, 3, 1, 0, 0};
  // Stroke k is the pane grown by k and moved down by 2, so the top is 8 + 2 - k and the bottom
  // 752 + 2 + k. Rounding grows by the same k from the pane's 18, which keeps the rings
  // concentric. The last two have alpha 0 but still count among the ten.
  for (int k = 1; k <= 10; ++k) {
    SCOPED_TRACE(k);
    const auto& s = std::get<RectStroke>(shapes[static_cast<std::size_t>(k) - 1]);
    const float g = static_cast<float>(k);
    EXPECT_EQ(s.rect.Min.x, 8 - g);
    EXPECT_EQ(s.rect.Min.y, 10 - g);
    EXPECT_EQ(s.rect.Max.x, 260 + g);
    EXPECT_EQ(s.rect.Max.y, 754 + g);
    EXPECT_EQ(s.rounding, 18 + g);
    EXPECT_EQ(s.width, 1);
    EXPECT_EQ(s.color, black_alpha(alphas[k - 1]));
  }
  // Index 10 is the first stroke of the second pane, whose left edge is 900 - 1.
  EXPECT_EQ(std::get<RectStroke>(shapes[10]).rect.Min.x, 899);
  EXPECT_TRUE(pane_shadows({}).empty());
}

// Keeps the order in which the rectangles were emitted, which the comparison in same relies on.
std::vector<ImRect> fills(const std::vector<Shape>& shapes) {
  std::vector<ImRect> out;
  for (const auto& s : shapes)
    if (const auto* f = std::get_if<RectFill>(&s)) out.push_back(f->rect);
  return out;
}

// Adds one for each shape holding a Fan, as true converts to 1.
std::size_t fans(const std::vector<Shape>& shapes) {
  std::size_t n = 0;
  for (const auto& s : shapes) n += std::holds_alternative<Fan>(s);
  return n;
}

// Exact and order-sensitive: the same rectangles in another order count as different. Exact float
// comparison is fine here because the expected edges are whole numbers.
bool same(const std::vector<ImRect>& a, const std::vector<ImRect>& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (a[i].Min.x != b[i].Min.x || a[i].Min.y != b[i].Min.y || a[i].Max.x != b[i].Max.x || a[i].Max.y != b[i].Max.y)
      return false;
  }
  return true;
}

TEST(Theme, CanvasShapes) {
  const ImRect canvas(0, 0, 1200, 760);
  struct Row {
    const char* name;
    ImRect canvas;
    std::vector<ImRect> panes;
    std::vector<ImRect> want_fills;
    std::size_t want_fans;
  };
  // The canvas is painted around the panes from left to right: a full-height column for each gap,
  // and a strip above and below each pane. With the sidebar at 8 to 260, that is column 0 to 8,
  // strips at 0 to 8 and 752 to 760, then column 260 to 900. A piece without width or height is
  // left out, but each pane still gets its four corner fans, even an empty one.
  const std::vector<Row> rows = {
      {"solid: one rectangle, no fans", canvas, {}, {canvas}, 0},
      {"sidebar and info pane",
       canvas,
       {ImRect(8, 8, 260, 752), ImRect(900, 8, 1192, 752)},
       {ImRect(0, 0, 8, 760), ImRect(8, 0, 260, 8), ImRect(8, 752, 260, 760), ImRect(260, 0, 900, 760),
        ImRect(900, 0, 1192, 8), ImRect(900, 752, 1192, 760), ImRect(1192, 0, 1200, 760)},
       8},
      {"panes given right to left are sorted",
       canvas,
       {ImRect(900, 8, 1192, 752), ImRect(8, 8, 260, 752)},
       {ImRect(0, 0, 8, 760), ImRect(8, 0, 260, 8), ImRect(8, 752, 260, 760), ImRect(260, 0, 900, 760),
        ImRect(900, 0, 1192, 8), ImRect(900, 752, 1192, 760), ImRect(1192, 0, 1200, 760)},
       8},
      {"touching top and bottom: no strips",
       canvas,
       {ImRect(100, 0, 300, 760)},
       {ImRect(0, 0, 100, 760), ImRect(300, 0, 1200, 760)},
       4},
      {"side by side, no gap: no column between", canvas, {ImRect(0, 0, 300, 760), ImRect(300, 0, 1200, 760)}, {}, 8},
      {"zero-height canvas: no columns", ImRect(0, 0, 1200, 0), {ImRect(100, 0, 300, 0)}, {}, 4},
      {"empty pane: column only",
       canvas,
       {ImRect(500, 100, 500, 200)},
       {ImRect(0, 0, 500, 760), ImRect(500, 0, 1200, 760)},
       4},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    const auto shapes = canvas_shapes(r.canvas, r.panes);
    EXPECT_TRUE(same(fills(shapes), r.want_fills));
    EXPECT_EQ(fans(shapes), r.want_fans);
    for (const auto& s : shapes) {
      if (const auto* f = std::get_if<RectFill>(&s)) {
        EXPECT_EQ(f->color, opaque(18, 18, 20));
        // The rectangles stay square so that neighbours meet without notches. Rounding the pane
        // corners is left to the fans.
        EXPECT_EQ(f->rounding, 0);
      }
    }
  }
}

TEST(Theme, CanvasCornerFans) {
  const auto shapes = canvas_shapes(ImRect(0, 0, 1000, 800), {ImRect(100, 50, 400, 750)});
  // Points into shapes, which therefore has to outlive it. Inside this test the name hides the
  // filesystem alias.
  std::vector<const Fan*> fs;
  for (const auto& s : shapes)
    if (const auto* f = std::get_if<Fan>(&s)) fs.push_back(f);
  ASSERT_EQ(fs.size(), 4u);
  struct Corner {
    const char* name;
    ImVec2 point, first, last;
  };
  // Fans come clockwise from the top-left, and each arc also runs clockwise on screen. The pane
  // radius is 18, so the top-left arc goes from (100, 50 + 18) to (100 + 18, 50).
  const Corner corners[] = {
      {"top-left", ImVec2(100, 50), ImVec2(100, 68), ImVec2(118, 50)},
      {"top-right", ImVec2(400, 50), ImVec2(382, 50), ImVec2(400, 68)},
      {"bottom-right", ImVec2(400, 750), ImVec2(400, 732), ImVec2(382, 750)},
      {"bottom-left", ImVec2(100, 750), ImVec2(118, 750), ImVec2(100, 732)},
  };
  for (std::size_t i = 0; i < 4; ++i) {
    SCOPED_TRACE(corners[i].name);
    const Fan& f = *fs[i];
    ASSERT_EQ(f.points.size(), 14u);  // the corner and 13 points on the arc: 12 triangles
    EXPECT_EQ(f.points[0].x, corners[i].point.x);
    EXPECT_EQ(f.points[0].y, corners[i].point.y);
    // Arc points come from trigonometry and get a tolerance, while the corner itself is copied and
    // must match exactly.
    EXPECT_NEAR(f.points[1].x, corners[i].first.x, 1e-3);
    EXPECT_NEAR(f.points[1].y, corners[i].first.y, 1e-3);
    EXPECT_NEAR(f.points[13].x, corners[i].last.x, 1e-3);
    EXPECT_NEAR(f.points[13].y, corners[i].last.y, 1e-3);
    EXPECT_EQ(f.color, opaque(18, 18, 20));
  }
}

// The font files bootstrap installs; tests that need them skip without them.
bool fonts_present(const FontFiles& f) {
  for (const auto& p : {f.regular, f.medium, f.semibold, f.symbols, f.mono, f.icons, f.icons_fill})
    if (!fs::exists(p)) return false;
  return true;
}

TEST(ThemeFonts, EveryNamedIconExistsInBothStyles) {
  const FontFiles files = FontFiles::system();
  if (!fonts_present(files)) GTEST_SKIP() << "fonts not installed (run scripts/bootstrap): " << files.icons;
  HeadlessUi ui;
  const FontReport report = install(files, nullptr);
  EXPECT_TRUE(report.inter && report.symbols && report.mono && report.icons && report.icons_fill);
  for (Family fam : {Family::Proportional, Family::Medium, Family::Semibold, Family::PhosphorFill}) {
    ImFont* f = font(fam, 13);
    ASSERT_NE(f, nullptr);
    for (char32_t c : icons::ALL) {
      // FindGlyph would hand back the fallback glyph for a missing character and hide the gap.
      // This variant returns null instead.
      const ImFontGlyph* g = f->FindGlyphNoFallback(static_cast<ImWchar>(c));
      ASSERT_NE(g, nullptr) << "family " << int(fam) << " lacks U+" << std::hex << std::uppercase << unsigned(c);
      // A glyph can be present yet have no pixels, so presence alone would not prove that the icon
      // shows.
      EXPECT_TRUE(g->Visible) << std::hex << unsigned(c);
    }
  }
}

TEST(ThemeFonts, InterOutlinesRasterise) {
  const FontFiles files = FontFiles::system();
  if (!fonts_present(files)) GTEST_SKIP() << "fonts not installed (run scripts/bootstrap)";
  HeadlessUi ui;
  install(files, nullptr);
  // The CFF outlines of Inter reach the atlas: 'A' has ink, and the key signs come from a face.
  unsigned char* pixels = nullptr;
  int w = 0, h = 0;
  // Builds the atlas if needed and returns one coverage byte per pixel. The buffer belongs to the
  // atlas and must not be freed here.
  ImGui::GetIO().Fonts->GetTexDataAsAlpha8(&pixels, &w, &h);
  for (Family fam : {Family::Proportional, Family::Medium, Family::Semibold, Family::Monospace}) {
    SCOPED_TRACE(int(fam));
    ImFont* f = font(fam, 13);
    const ImFontGlyph* a = f->FindGlyphNoFallback('A');
    ASSERT_NE(a, nullptr);
    ASSERT_TRUE(a->Visible);
    int ink = 0;
    // Texture coordinates run from 0 to 1, so multiplying by the atlas size gives the glyph's
    // pixel box. Only pixels more than half covered count as ink.
    for (int y = static_cast<int>(a->V0 * h); y < static_cast<int>(a->V1 * h); ++y)
      for (int x = static_cast<int>(a->U0 * w); x < static_cast<int>(a->U1 * w); ++x) ink += pixels[y * w + x] > 128;
    EXPECT_GT(ink, 10);
  }
  for (char32_t c : {U'⌘', U'⇧', U'⌥', U'⌃', U'—', U'…', U'−', U'ƒ'})
    EXPECT_NE(font(Family::Proportional, 13)->FindGlyphNoFallback(static_cast<ImWchar>(c)), nullptr) << unsigned(c);
  // Medium and semibold are heavier faces than regular: wider ink at the same size.
  EXPECT_LT(font(Family::Proportional, 13)->CalcTextSizeA(13, FLT_MAX, 0, "Brisolt Library").x,
            font(Family::Semibold, 13)->CalcTextSizeA(13, FLT_MAX, 0, "Brisolt Library").x);
}

TEST(ThemeFonts, SizesPickTheNearestBakedFont) {
  const FontFiles files = FontFiles::system();
  if (!fonts_present(files)) GTEST_SKIP() << "fonts not installed (run scripts/bootstrap)";
  HeadlessUi ui;
  install(files, nullptr);
  struct Row {
    Family fam;
    float ask, got;
  };
  // A size that was not baked gets the nearest one: 14 lies equally far from 13 and 15 and takes
  // the larger, and 40 falls back to 28. The sets differ by family, since Monospace does have 32.
  const Row rows[] = {
      {Family::Proportional, 13, 13},   {Family::Proportional, 16.5f, 16.5f}, {Family::Proportional, 14, 15},
      {Family::Proportional, 40, 28},   {Family::Medium, 12.5f, 12.5f},       {Family::Semibold, 19, 19},
      {Family::Semibold, 11.5f, 11.5f}, {Family::Monospace, 12, 12},          {Family::PhosphorFill, 11, 11},
      {Family::Monospace, 32, 32},      {Family::Semibold, 18, 18},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.ask);
    EXPECT_EQ(font(r.fam, r.ask)->FontSize, r.got) << int(r.fam);
  }
  EXPECT_EQ(ImGui::GetIO().FontDefault, font(Family::Proportional, BODY));
}

TEST(ThemeFonts, ReinstallOnTheSameContextFindsTheNewFonts) {
  HeadlessUi ui;
  install(FontFiles::system(), nullptr);
  ASSERT_NE(font(Family::Medium, 12.5f), nullptr);
  // The second install must replace the fonts that lookup returns. A pointer kept from the first
  // would no longer be in the atlas list. The search compares pointers without following them, so
  // a stale one is reported, not dereferenced.
  install(FontFiles::system(), nullptr);
  const ImVector<ImFont*>& fonts = ImGui::GetIO().Fonts->Fonts;
  for (Family fam : {Family::Proportional, Family::Monospace, Family::Medium, Family::Semibold, Family::PhosphorFill}) {
    SCOPED_TRACE(int(fam));
    EXPECT_NE(std::find(fonts.begin(), fonts.end(), font(fam, 13)), fonts.end());
  }
}

TEST(ThemeFonts, MissingIconFontFallsBack) {
  FontFiles files = FontFiles::system();
  // Only the two icon paths are replaced, so the other faces load or fall back as the machine
  // allows and no skip is needed.
  files.icons = "/nonexistent/Phosphor.ttf";
  files.icons_fill = "/nonexistent/Phosphor-Fill.ttf";
  HeadlessUi ui;
  const FontReport report = install(files, nullptr);
  EXPECT_FALSE(report.icons);
  EXPECT_FALSE(report.icons_fill);
  // Still a working atlas; the filled family stands in with the proportional one.
  ASSERT_NE(font(Family::PhosphorFill, 11), nullptr);
  EXPECT_EQ(font(Family::PhosphorFill, 11), font(Family::Proportional, 11));
  ui.frame([] { ImGui::TextUnformatted("\xee\x91\xaa stars"); });
}

TEST(ThemeFonts, NoFontFilesAtAllStillBuilds) {
  HeadlessUi ui;
  const FontReport report = install(FontFiles{}, nullptr);
  EXPECT_FALSE(report.inter);
  // Even with no file loaded, a named family must resolve to a usable font, because callers use
  // the result directly.
  ASSERT_NE(font(Family::Medium, 12.5f), nullptr);
  ui.frame([] { ImGui::TextUnformatted("hello"); });
}

TEST(ThemeFonts, NotAFontFileIsRefused) {
  const fs::path dir = fs::temp_directory_path() / "brisolt-theme-test";
  fs::create_directories(dir);
  const fs::path bogus = dir / "Inter-Regular.otf";
  {
    // The inner scope closes the stream, so the text is on disk before install opens the file.
    std::ofstream out(bogus, std::ios::binary);
    out << "this is not a font, just some text long enough";
  }
  FontFiles files;
  files.regular = files.medium = files.semibold = bogus;
  HeadlessUi ui;
  // An EXPECT and not an ASSERT, so a failure still reaches the removal of the directory below.
  EXPECT_FALSE(install(files, nullptr).inter);
  fs::remove_all(dir);
}

}  // namespace
}  // namespace brisolt::desktop::theme
