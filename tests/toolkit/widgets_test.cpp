/*
 * Checks the toolkit's widgets in two ways. Number formatting, geometry and rating lookup are
 * called directly with tables of inputs. Everything that draws runs in the WidgetFrames fixture,
 * which installs the theme, opens a bare window at the origin and feeds mouse positions and button
 * states to ImGui frame by frame. As widgets start at (0, 0), click positions and allocated sizes
 * can be worked out straight from the layout numbers. Animations advance by the frame time that a
 * test passes in, so no test waits on a clock.
 */
#include "toolkit/widgets.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include <imgui.h>

#include "support/app/app_fixture.h"
#include "toolkit/theme.h"

namespace brisolt::desktop::widgets {
namespace {

using brisolt::testing::HeadlessUi;

TEST(Widgets, Thousands) {
  struct Row {
    std::uint64_t n;
    const char* want;
  };
  // The last row is the largest 64-bit value, which guards against narrowing and against a buffer
  // too short for 20 digits and 6 commas.
  const Row rows[] = {{0, "0"},        {999, "999"},           {1000, "1,000"},
                      {9999, "9,999"}, {1234567, "1,234,567"}, {18446744073709551615ull, "18,446,744,073,709,551,615"}};
  for (const Row& r : rows) {
    SCOPED_TRACE(r.n);
    EXPECT_EQ(thousands(r.n), r.want);
  }
}

TEST(Widgets, NavCount) {
  struct Row {
    std::uint64_t n;
    const char* want;
  };
  // Below 10000 the count is written in full with commas; from there it is in thousands with one
  // decimal. 12345 becomes 12.3k, and 999999 rounds up to 1000.0k because there is no larger unit.
  const Row rows[] = {{7, "7"}, {9999, "9,999"}, {10000, "10.0k"}, {12345, "12.3k"}, {999999, "1000.0k"}};
  for (const Row& r : rows) {
    SCOPED_TRACE(r.n);
    EXPECT_EQ(nav_count(r.n), r.want);
  }
}

TEST(Widgets, GlassButtonWidth) {
  struct Row {
    const char* name;
    float label, min, want;
  };
  // The label gets 28 of padding: 50 + 28 = 78 beats a minimum of 60 but loses to 100.
  const Row rows[] = {
      {"label wins", 50, 60, 78},
      {"minimum wins", 50, 100, 100},
      {"minimum not a number", 50, NAN, 50},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    EXPECT_EQ(glass_button_width(r.label, r.min), r.want);
  }
}

TEST(Widgets, NavGeometry) {
  struct Row {
    unsigned depth;
    float chevron_x, icon_x, thumb_x, title_x;
  };
  // Each level of depth shifts everything right by 14. From the chevron's centre the icon is 10
  // further, the thumbnail's centre 19 and the title 34, so at depth 2 they are at 42, 52, 61 and
  // 76.
  const Row rows[] = {{0, 14, 24, 33, 48}, {1, 28, 38, 47, 62}, {2, 42, 52, 61, 76}};
  for (const Row& r : rows) {
    SCOPED_TRACE(r.depth);
    const NavGeometry g = nav_geometry(ImRect(0, 100, 240, 128), r.depth);
    EXPECT_EQ(g.chevron_centre.x, r.chevron_x);
    EXPECT_EQ(g.chevron_centre.y, 114);
    EXPECT_EQ(g.icon_x, r.icon_x);
    EXPECT_EQ(g.thumb_centre.x, r.thumb_x);
    EXPECT_EQ(g.title_x, r.title_x);
  }
}

TEST(Widgets, ChevronTurnsClockwiseToPointDown) {
  struct Row {
    float q;
    ImVec2 want[3];
  };
  // q counts quarter turns. With y pointing down, a clockwise quarter turn maps (x, y) to (-y, x),
  // so the tip (2.5, 0) lands on (0, 2.5). The tolerance is for the cosine of a right angle, which
  // is not exactly 0 in floating point.
  const Row rows[] = {
      {0, {ImVec2(-2, -4), ImVec2(2.5f, 0), ImVec2(-2, 4)}},  // pointing right
      {1, {ImVec2(4, -2), ImVec2(0, 2.5f), ImVec2(-4, -2)}},  // pointing down
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.q);
    const auto p = chevron_points(r.q);
    for (int i = 0; i < 3; ++i) {
      EXPECT_NEAR(p[i].x, r.want[i].x, 1e-5) << i;
      EXPECT_NEAR(p[i].y, r.want[i].y, 1e-5) << i;
    }
  }
}

TEST(Widgets, CentreSquareCrop) {
  struct Row {
    float w, h;
    ImRect want;
  };
  // The longer side is trimmed equally at both ends: 400 by 200 keeps the middle 200, which is
  // 0.25 to 0.75 of the width. A zero width returns the whole image, which avoids a division by
  // zero.
  const Row rows[] = {
      {400, 200, ImRect(0.25f, 0, 0.75f, 1)},
      {200, 400, ImRect(0, 0.25f, 1, 0.75f)},
      {300, 300, ImRect(0, 0, 1, 1)},
      {0, 300, ImRect(0, 0, 1, 1)},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.w);
    const ImRect uv = centre_square_uv(r.w, r.h);
    EXPECT_FLOAT_EQ(uv.Min.x, r.want.Min.x);
    EXPECT_FLOAT_EQ(uv.Min.y, r.want.Min.y);
    EXPECT_FLOAT_EQ(uv.Max.x, r.want.Max.x);
    EXPECT_FLOAT_EQ(uv.Max.y, r.want.Max.y);
  }
}

TEST(Widgets, StarsShownRating) {
  const ImRect control(100, 50, 100 + 5 * 18, 50 + 20);  // size 14: cells 18 wide
  struct Row {
    const char* name;
    std::optional<ImVec2> pointer;
    std::uint8_t rating, want;
  };
  // A pointer over the stars previews that star, otherwise the stored rating shows. At x = 123 the
  // offset 23 / 18 falls in the second cell, so star 2 is shown. The left edge belongs to star 1,
  // and past the last cell at 190 the stored rating returns.
  const Row rows[] = {
      {"pointer away", std::nullopt, 4, 4},
      {"over star 2 of a 4-star rating", ImVec2(100 + 18 + 5, 60), 4, 2},
      {"over star 5", ImVec2(100 + 4 * 18 + 1, 60), 0, 5},
      {"left edge of star 1", ImVec2(100, 60), 3, 1},
      {"right of the stars", ImVec2(100 + 5 * 18 + 1, 60), 3, 3},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    EXPECT_EQ(shown_rating(control, 14, r.pointer, r.rating), r.want);
  }
}

// A window at the origin with no padding; widgets drawn in it start at (0, 0).
class WidgetFrames : public ::testing::Test {
 protected:
  // Members are built before this body runs, so ui already exists when install needs it.
  WidgetFrames() { theme::install(theme::FontFiles::system(), nullptr); }

  void frame(const std::function<void()>& body, float dt = 1.0f / 60) {
    ui.frame(
        [&] {
          ImGui::SetNextWindowPos(ImVec2(0, 0));
          ImGui::SetNextWindowSize(ImVec2(400, 300));
          // ImGui reads the padding in Begin, so it is pushed before that call and popped after
          // End to keep the style stack balanced.
          ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(0, 0));
          ImGui::Begin("widgets", nullptr, ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoSavedSettings);
          body();
          ImGui::End();
          ImGui::PopStyleVar();
        },
        dt);
  }
  // Hover, press and release at `at`, running `body` in each frame.
  void click(ImVec2 at, const std::function<void()>& body) {
    ImGuiIO& io = ImGui::GetIO();
    io.MousePos = at;
    // ImGui sees a press or release as a change between frames, so each state needs its own frame.
    // The first one lets the widget become hovered before the button goes down. The pointer stays
    // at the position afterwards, which is why some tests call away.
    for (bool down : {false, true, false}) {
      io.MouseDown[0] = down;
      frame(body);
    }
  }
  void away() { ImGui::GetIO().MousePos = ImVec2(-100, -100); }

  HeadlessUi ui{800, 600};
};

TEST_F(WidgetFrames, SizesAllocated) {
  const std::vector<Segment> segs = {{0, "Grid"}, {1, "Loupe"}, {2, "Develop"}};
  float seg_sum = 0;
  std::uint8_t value = 0;
  bool on = false;
  struct Row {
    const char* name;
    std::function<void()> draw;
    std::function<ImVec2()> want;
  };
  // The wanted size is a function because seg_sum is only filled in while the frame is drawn.
  // Segments are their label plus 24 wide, and the group adds 6 on glass or 4 when plain. Stars
  // are 5 cells of 14 + 4, giving 90.
  const std::vector<Row> rows = {
      {"glass icon", [] { glass_icon("g", theme::glyph(0xE296), "Grid", true); }, [] { return ImVec2(42, 32); }},
      {"icon button", [] { icon_button(theme::glyph(0xE2CE), "Info", false); }, [] { return ImVec2(28, 26); }},
      {"glass button", [] { glass_button("b", "Import", 60); },
       [] { return ImVec2(glass_button_width(theme::text_size(theme::Family::Medium, 12.5f, "Import").x, 60), 32); }},
      {"segmented on glass", [&] { segmented_in("s", segs, value, true); }, [&] { return ImVec2(seg_sum + 6, 32); }},
      {"segmented plain", [&] { segmented_in("s2", segs, value, false); }, [&] { return ImVec2(seg_sum + 4, 26); }},
      {"stars of 14", [] { stars("r", 3, theme::opaque(theme::DIM_GREY), 14); }, [] { return ImVec2(90, 20); }},
      {"switch", [&] { switch_(on); }, [] { return ImVec2(34, 20); }},
      {"nav item: the full width, 28 high",
       [] { nav_item({.icon = theme::glyph(0xE836), .title = "All Photographs"}); }, [] { return ImVec2(400, 28); }},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    ImVec2 got;
    frame([&] {
      seg_sum = 0;
      for (const auto& s : segs) seg_sum += theme::text_size(theme::Family::Medium, 12, s.label).x + 24;
      r.draw();
      // From the window's origin, the furthest the layout reached is the size allocated.
      got = ImGui::GetCurrentWindow()->DC.CursorMaxPos;
    });
    const ImVec2 want = r.want();
    EXPECT_FLOAT_EQ(got.x, want.x);
    EXPECT_FLOAT_EQ(got.y, want.y);
  }
}

TEST_F(WidgetFrames, SegmentedClicks) {
  const std::vector<Segment> segs = {{3, "One"}, {5, "Two"}, {7, "Three"}};
  std::uint8_t value = 9;  // among none: the first shows selected
  bool changed = false;
  // The widget call stands first, so the short-circuit never skips drawing it. The flag collects
  // over the frames of a click, since the change is reported in just one of them.
  auto body = [&] { changed = segmented_in("seg", segs, value, false) || changed; };
  away();
  frame(body);
  const float first = theme::text_size(theme::Family::Medium, 12, "One").x + 24;
  // The plain group has 2 of padding, so this is the middle of the first segment, at half of the
  // 26 height. The value matches no segment, and clicking the one shown as selected must leave it
  // at 9.
  click(ImVec2(2 + first / 2, 13), body);
  EXPECT_FALSE(changed) << "the first segment counts as selected";
  EXPECT_EQ(value, 9);
  // Five pixels into the second segment.
  click(ImVec2(2 + first + 5, 13), body);
  EXPECT_TRUE(changed);
  EXPECT_EQ(value, 5);
  changed = false;
  click(ImVec2(2 + first + 5, 13), body);
  EXPECT_FALSE(changed) << "clicking the selected segment changes nothing";
}

TEST_F(WidgetFrames, StarsClicks) {
  struct Row {
    const char* name;
    std::uint8_t rating;
    int star;
    std::uint8_t want;
  };
  const Row rows[] = {{"new rating", 2, 4, 4}, {"the current rating clears it", 3, 3, 0}, {"from none", 0, 1, 1}};
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    StarsResult got;
    auto body = [&] {
      const StarsResult s = stars("stars", r.rating, theme::opaque(theme::DIM_GREY), 14);
      // Keeps the result of the frame that reports the click, so the hover and press frames cannot
      // overwrite it.
      if (s.clicked) got = s;
    };
    // The middle of the star's cell: star 4 is at 18 × 3 + 9 = 63.
    click(ImVec2(18.0f * static_cast<float>(r.star - 1) + 9, 10), body);
    EXPECT_TRUE(got.clicked);
    EXPECT_EQ(got.rating, r.want);
  }
}

TEST_F(WidgetFrames, SwitchChangesAtOnceAndSlides) {
  bool on = false;
  Response last;
  auto body = [&] { last = switch_(on); };
  away();
  frame(body);
  // The flag is shared by all animations, so it is cleared before each stretch. If it is set
  // afterwards, the frames in between did it.
  ANIMATING = false;
  click(ImVec2(17, 10), body);
  EXPECT_TRUE(on);
  // last is overwritten in every frame, so after a click it holds the response of the release
  // frame.
  EXPECT_TRUE(last.changed) << "marked changed in the frame of the click";
  EXPECT_TRUE(ANIMATING) << "the knob is still on its way";
  away();
  // 0.12 seconds later the knob has arrived.
  ANIMATING = false;
  frame(body, 0.06f);
  EXPECT_TRUE(ANIMATING);
  ANIMATING = false;
  // These bring the time since the click to at least 0.18 seconds, past the 0.12 the slide takes.
  frame(body, 0.06f);
  frame(body, 0.06f);
  EXPECT_FALSE(ANIMATING);
  EXPECT_FALSE(last.changed);
}

TEST_F(WidgetFrames, NavItemChevronAndRow) {
  NavRow row{.icon = theme::glyph(0xE24A), .chevron = 0.0f, .title = "Trips", .depth = 2};
  NavResult got;
  bool row_clicked = false, chevron_clicked = false;
  auto body = [&] {
    got = nav_item(row);
    row_clicked = row_clicked || got.response.clicked;
    chevron_clicked = chevron_clicked || got.chevron_clicked;
  };
  // The chevron lies inside the row, so its click must not also count as a click on the row.
  click(ImVec2(42, 14), body);  // the chevron's centre at depth 2
  EXPECT_TRUE(chevron_clicked);
  EXPECT_FALSE(row_clicked);
  chevron_clicked = false;
  // Far right of the title's start at 76, where only the row itself can react.
  click(ImVec2(200, 14), body);
  EXPECT_TRUE(row_clicked);
  EXPECT_FALSE(chevron_clicked);
}

TEST_F(WidgetFrames, AnimationReachesItsTargetLinearly) {
  float v = 0;
  const ImGuiID id = 1234;
  frame([&] { v = animate(id, "x", 0.0f, 0.2f); });
  EXPECT_EQ(v, 0) << "the first call takes the target at once";
  // The value is remembered under the id and key between frames. Going from 0 to 10 in 0.2 seconds
  // moves 50 a second: 0.05 gives 2.5, a further 0.1 gives 7.5, and the next 0.1 would reach 12.5
  // but stops at the target.
  frame([&] { v = animate(id, "x", 10.0f, 0.2f); }, 0.05f);
  EXPECT_FLOAT_EQ(v, 2.5f);
  frame([&] { v = animate(id, "x", 10.0f, 0.2f); }, 0.1f);
  EXPECT_FLOAT_EQ(v, 7.5f);
  frame([&] { v = animate(id, "x", 10.0f, 0.2f); }, 0.1f);
  EXPECT_FLOAT_EQ(v, 10);
}

}  // namespace
TEST_F(WidgetFrames, TextCutWithAnEllipsisFitsItsWidth) {
  using theme::Family;
  // Runs inside a frame, with the fixture's fonts installed, because cutting depends on measured
  // text widths.
  frame([] {
    const std::string long_text = "Sign in to keep every computer the same";
    const float whole = theme::text_size(Family::Proportional, 11, long_text).x;
    // A width exactly equal to the text still fits, so no ellipsis is added.
    EXPECT_EQ(fit_right(Family::Proportional, 11, long_text, whole), long_text) << "fits: unchanged";
    EXPECT_EQ(fit_left(Family::Proportional, 11, long_text, whole + 5), long_text);
    for (float width : {whole - 1, whole / 2, 20.0f}) {
      SCOPED_TRACE(width);
      const std::string end = fit_right(Family::Proportional, 11, long_text, width);
      EXPECT_TRUE(end.ends_with("\xE2\x80\xA6")) << end;
      // The ellipsis is 3 bytes in UTF-8, so removing 3 bytes leaves the kept text, which must be
      // an untouched piece of the original. The width check that follows includes the ellipsis.
      EXPECT_TRUE(long_text.starts_with(end.substr(0, end.size() - 3))) << end;
      EXPECT_LE(theme::text_size(Family::Proportional, 11, end).x, width);
      const std::string start = fit_left(Family::Proportional, 11, long_text, width);
      EXPECT_TRUE(start.starts_with("\xE2\x80\xA6")) << start;
      EXPECT_TRUE(long_text.ends_with(start.substr(3))) << start;
      EXPECT_LE(theme::text_size(Family::Proportional, 11, start).x, width);
    }
  });
}

}  // namespace brisolt::desktop::widgets
