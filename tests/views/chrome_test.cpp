/*
 * Covers the window's own chrome at two levels. Plain tests call the layout functions for the
 * button band, the three window buttons and the side panes, then run native::place through a
 * sequence of steps on one glass layer. The ChromeApp tests start an App and either set its modes,
 * run a frame and read the rectangles and glass views it left behind, or click and record which
 * window callbacks ran. TOP is a global that the tests for buttons and panes set to zero first,
 * because their expected coordinates assume no offset.
 */
#include "toolkit/chrome.h"
#include "views/frame.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "app/app.h"
#include "support/app/app_fixture.h"

namespace brisolt::desktop::chrome {
namespace {

// Compares floats exactly, with no tolerance, so a layout that drifts by a fraction of a point
// fails.
bool same(const ImRect& a, const ImRect& b) {
  return a.Min.x == b.Min.x && a.Min.y == b.Min.y && a.Max.x == b.Max.x && a.Max.y == b.Max.y;
}

TEST(Chrome, ButtonBand) {
  struct Row {
    const char* name;
    Frame band;
    float window_height;
    std::optional<Frame> want;
  };
  // The band has to end at the window's height: 900 - 56 = 844. Drift below half a point, such as
  // 844.4, counts as in place, and an empty result means no new frame is needed. x and width come
  // back as given, as the row with x 3 shows.
  const Row rows[] = {
      {"window 900 high: band at 844, 56 high", {0, 870, 1200, 30}, 900, Frame{0, 844, 1200, 56}},
      {"already in place", {0, 844, 1200, 56}, 900, std::nullopt},
      {"within half a point", {0, 844.4f, 1200, 55.6f}, 900, std::nullopt},
      {"bottom off by more than half a point", {0, 844.6f, 1200, 56}, 900, Frame{0, 844, 1200, 56}},
      {"height off by more than half a point", {3, 844, 1200, 56.6f}, 900, Frame{3, 844, 1200, 56}},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    EXPECT_EQ(band_frame(r.band, r.window_height), r.want);
  }
}

TEST(Chrome, ButtonPositions) {
  TOP = 0;  // no menu bar above the window's content
  struct Row {
    float w, h;
    ImVec2 close, minimize, zoom;
  };
  // An origin is the centre less half the size: 22 - 14 / 2 = 15 and 28 - 16 / 2 = 20. A 12 by 12
  // button therefore starts at 16 and 22 yet keeps the same centre.
  const Row rows[] = {
      {14, 16, ImVec2(15, 20), ImVec2(35, 20), ImVec2(55, 20)},
      {12, 12, ImVec2(16, 22), ImVec2(36, 22), ImVec2(56, 22)},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.w);
    const auto o = button_origins(r.w, r.h);
    const ImVec2 want[] = {r.close, r.minimize, r.zoom};
    for (std::size_t i = 0; i < 3; ++i) {
      EXPECT_EQ(o[i].x, want[i].x) << i;
      EXPECT_EQ(o[i].y, want[i].y) << i;
    }
  }
  // Centres 22, 42 and 62 from the left, in the middle of the band, in top-left coordinates.
  const auto rects = button_rects(14, 16);
  const float centres[] = {22, 42, 62};
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(rects[i].GetCenter().x, centres[i]);
    EXPECT_EQ(rects[i].GetCenter().y, BAND / 2);
  }
  // Exactly half a point of drift is tolerated on both axes; 0.6 on either one asks for a move.
  EXPECT_FALSE(needs_move(ImVec2(15, 20), ImVec2(15.5f, 19.5f)));
  EXPECT_TRUE(needs_move(ImVec2(15, 20), ImVec2(15.6f, 20)));
  EXPECT_TRUE(needs_move(ImVec2(15, 20), ImVec2(15, 19.4f)));
}

TEST(Chrome, PaneLayout) {
  TOP = 0;  // no menu bar above the window's content
  struct Row {
    const char* name;
    ImVec2 window;
    // 0 is automatic, 1 shown, 2 hidden. Automatic drops the info pane below a window width of
    // 1180. In View::Develop the info mode has no say: the right pane appears with mode 2, and
    // with mode 0 at a width of only 900.
    std::uint8_t sidebar_mode, info_mode;
    View view;
    std::optional<ImRect> sidebar, right;
  };
  // The develop pane starts 0.3 of the width from the right, 900 - 270 = 630, but at 1440, where
  // 0.3 would be 432, it starts only 300 from it. Panes stay 8 points clear of the window's edges.
  const Row rows[] = {
      {"wide window, auto", ImVec2(1440, 900), 0, 0, View::Grid, ImRect(8, 8, 252, 892), ImRect(1156, 8, 1432, 892)},
      {"info auto at exactly 1180", ImVec2(1180, 760), 0, 0, View::Grid, ImRect(8, 8, 252, 752),
       ImRect(1180 - 284, 8, 1172, 752)},
      {"info auto hidden at 1179", ImVec2(1179, 760), 0, 0, View::Grid, ImRect(8, 8, 252, 752), std::nullopt},
      {"info shown in a narrow window: width clamps to 270", ImVec2(960, 700), 1, 1, View::Grid,
       ImRect(8, 8, 230.4f, 692), ImRect(960 - 270, 8, 952, 692)},
      {"sidebar hidden, info hidden", ImVec2(1440, 900), 2, 2, View::Loupe, std::nullopt, std::nullopt},
      {"develop panel replaces the info panel", ImVec2(1440, 900), 1, 2, View::Develop, ImRect(8, 8, 252, 892),
       ImRect(1140, 8, 1432, 892)},
      {"develop panel in a narrow window: 0.3 of its width", ImVec2(900, 700), 2, 0, View::Develop, std::nullopt,
       ImRect(630, 8, 892, 692)},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    const Panes p = pane_layout(r.window, r.sidebar_mode, r.info_mode, r.view);
    // Presence is compared first, and fatally, so the dereference below does not touch an empty
    // pane.
    ASSERT_EQ(p.sidebar.has_value(), r.sidebar.has_value());
    if (r.sidebar) {
      EXPECT_TRUE(same(*p.sidebar, *r.sidebar)) << p.sidebar->Max.x;
    }
    ASSERT_EQ(p.right.has_value(), r.right.has_value());
    if (r.right) {
      EXPECT_TRUE(same(*p.right, *r.right)) << p.right->Min.x;
    }
    EXPECT_EQ(p.develop, r.view == View::Develop);
  }
}

TEST(Chrome, GlassViewsAreReusedHiddenAndReplaced) {
  const std::vector<ImRect> three = {ImRect(8, 8, 252, 892), ImRect(300, 8, 900, 892), ImRect(1156, 8, 1432, 892)};
  const std::vector<ImRect> two(three.begin(), three.begin() + 2);
  std::vector<ImRect> three_moved = three;
  three_moved[2] = ImRect(1100, 8, 1432, 892);

  // Carried from step to step, so the rows depend on their order: the counts are the difference
  // from the layer that the step before left.
  std::optional<native::Layer> layer;
  struct Step {
    const char* name;
    Glass style;
    std::vector<ImRect> panes;
    native::Changes want;
    std::size_t views, visible;
  };
  // Views are reused while the style stays the same: with two panes the third view is hidden, not
  // removed, and it returns as one move and one show with nothing created. A new style cannot
  // reuse them, so Liquid removes three and creates three. Solid leaves a layer that exists but
  // holds no views.
  const Step steps[] = {
      {"three panes in Vibrancy", Glass::Vibrancy, three, {0, 3, 3, 3, 0}, 3, 3},
      {"same again: nothing changes", Glass::Vibrancy, three, {}, 3, 3},
      {"two panes: the third is hidden", Glass::Vibrancy, two, {0, 0, 0, 0, 1}, 3, 2},
      {"three again: shown with its new frame, none created", Glass::Vibrancy, three_moved, {0, 0, 1, 1, 0}, 3, 3},
      {"Liquid replaces every view", Glass::Liquid, three, {3, 3, 3, 3, 0}, 3, 3},
      {"Solid leaves none", Glass::Solid, three, {3, 0, 0, 0, 0}, 0, 0},
      {"Solid again: still none", Glass::Solid, {}, {}, 0, 0},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.name);
    const native::Changes c = native::place(layer, s.style, s.panes);
    EXPECT_EQ(c.removed, s.want.removed);
    EXPECT_EQ(c.created, s.want.created);
    EXPECT_EQ(c.moved, s.want.moved);
    EXPECT_EQ(c.shown, s.want.shown);
    EXPECT_EQ(c.hidden, s.want.hidden);
    ASSERT_TRUE(layer);
    EXPECT_EQ(layer->style, s.style);
    EXPECT_EQ(layer->views.size(), s.views);
    std::size_t visible = 0;
    for (std::size_t i = 0; i < layer->views.size(); ++i) {
      // A hidden view has no pane to match: in the two-pane step, index 2 lies past the end of
      // s.panes.
      if (layer->views[i].hidden) continue;
      ++visible;
      EXPECT_TRUE(same(layer->views[i].rect, s.panes[i])) << i;
    }
    EXPECT_EQ(visible, s.visible);
  }
}

class ChromeApp : public brisolt::testing::AppFixture {
 protected:
  // A primary click at `at`: hover, press, release, one frame each.
  void click(ImVec2 at) {
    ImGuiIO& io = ImGui::GetIO();
    io.MousePos = at;
    // The first frame has the button up, so that ImGui knows what lies under the pointer before
    // the press; the last leaves it up for the next click.
    for (bool down : {false, true, false}) {
      io.MouseDown[0] = down;
      frame();
    }
  }
};

TEST_F(ChromeApp, FramePaintsPanesAndBackdrop) {
  struct Row {
    const char* name;
    Glass glass;
    std::uint8_t sidebar_mode, info_mode;
    std::size_t panes, views;
    bool glass_on;
  };
  const Row rows[] = {
      {"liquid: sidebar and info", Glass::Liquid, 0, 0, 2, 2, true},
      {"vibrancy, info hidden", Glass::Vibrancy, 0, 2, 1, 1, true},
      {"solid: panes but no glass views", Glass::Solid, 0, 0, 2, 0, false},
      {"no panels", Glass::Liquid, 2, 2, 0, 0, true},
  };
  // One App runs through the rows, so views from an earlier row may linger hidden; only visible
  // ones are counted below.
  App& a = start();
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    a.glass = r.glass;
    a.sidebar_mode = r.sidebar_mode;
    a.info_mode = r.info_mode;
    frame();
    // The flag follows the style and not the panes: Liquid with no panels still sets it.
    EXPECT_EQ(theme::GLASS_ON, r.glass_on);
    ASSERT_EQ(a.pane_rects.size(), r.panes);
    ASSERT_TRUE(a.glass_layer);
    std::size_t visible = 0;
    for (const auto& v : a.glass_layer->views) visible += !v.hidden;
    EXPECT_EQ(visible, r.views);
    if (r.sidebar_mode != 2) {
      EXPECT_TRUE(std::any_of(a.pane_rects.begin(), a.pane_rects.end(), [](const ImRect& p) {
        return same(p, ImRect(8, 8, 252, 892));
      })) << "the sidebar";
    }
  }
}

TEST_F(ChromeApp, WindowButtonsAndTitleStripCallTheWindow) {
  std::vector<std::string> calls;
  window.close = [&] { calls.push_back("close"); };
  window.minimize = [&] { calls.push_back("minimize"); };
  window.toggle_maximize = [&] { calls.push_back("zoom"); };
  window.start_move = [&] { calls.push_back("move"); };
  window.start_resize = [&] { calls.push_back("resize"); };
  store.set("onboarded", "true");  // no first-run sheet over the window
  start();
  frame();
  struct Row {
    const char* name;
    ImVec2 at;
    std::vector<std::string> want;
  };
  // The button points are the centres from the ButtonPositions test, at y 28. (32, 40) lies
  // between close and minimize and must not start a move, though the strip at (150, 30) does. The
  // whole list is compared, so a callback that runs twice during a click's three frames fails too.
  const Row rows[] = {
      {"close", ImVec2(22, 28), {"close"}},
      {"minimize", ImVec2(42, 28), {"minimize"}},
      {"zoom", ImVec2(62, 28), {"zoom"}},
      {"between the buttons", ImVec2(32, 40), {}},
      {"sidebar title strip", ImVec2(150, 30), {"move"}},
      {"bottom-right corner", ImVec2(1432, 892), {"resize"}},
      {"the middle of the window", ImVec2(700, 400), {}},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    calls.clear();
    click(r.at);
    EXPECT_EQ(calls, r.want);
  }
}

}  // namespace
}  // namespace brisolt::desktop::chrome
