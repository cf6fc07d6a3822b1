// The grid: layout and scroll arithmetic as tables, cell geometry, and the grid of a real App in a
// headless ImGui context driven by the mouse.
#include "views/grid.h"

#include <gtest/gtest.h>
#include <imgui.h>

#include <cmath>
#include <string>
#include <vector>

#include "app/app.h"
#include "support/app/app_fixture.h"

namespace brisolt::desktop::grid {
namespace {

using brisolt::testing::add_photo;
using brisolt::testing::AppFixture;

// The expected numbers can be worked out by hand. From 1036, 18 goes on each side, leaving 1000;
// (1000 + 10) / (180 + 10) = 5.3 gives 5 columns; (1000 - 4 * 10) / 5 = 192 is the cell; 192 *
// 0.78 = 149.8, cut to 149, is the image height. The content is a band of 60, the rows at their
// pitch less the gap after the last one, and 18 below.
TEST(GridLayout, Table) {
  struct Row {
    const char* name;
    float available, thumb;
    std::size_t count;
    std::size_t columns;
    float cell, image;
    std::size_t rows;
    float content;
  };
  // Both roundings go down: 975 leaves 939, and 949 / 190 = 4.99 is still 4 columns, while one
  // point more would make 5. Columns stop at 1 and the cell at 40, so a width of 0 or 50 still
  // gives a layout that can be divided by.
  const std::vector<Row> table = {
      {"usable 1000 at 180: five columns of 192 x 149", 1036, 180, 100000, 5, 192, 149, 20000,
       60 + 20000 * 159 - 10 + 18},
      {"largest thumbnails", 1036, 380, 10, 2, 495, 386, 5, 60 + 5 * 396 - 10 + 18},
      {"smallest thumbnails", 1036, 110, 10, 8, 116, 90, 2, 60 + 2 * 100 - 10 + 18},
      {"seven photos in three columns: three rows", 606, 180, 7, 3, 183, 142, 3, 60 + 3 * 152 - 10 + 18},
      {"narrower than one thumbnail: one column", 136, 180, 3, 1, 100, 78, 3, 60 + 3 * 88 - 10 + 18},
      {"cells never narrower than 40", 50, 180, 2, 1, 40, 31, 2, 60 + 2 * 41 - 10 + 18},
      {"no width at all", 0, 180, 1, 1, 40, 31, 1, 60 + 41 - 10 + 18},
      {"a point short of five columns", 975, 180, 5, 4, 227, 177, 2, 60 + 2 * 187 - 10 + 18},
  };
  for (const Row& t : table) {
    SCOPED_TRACE(t.name);
    const Layout l = layout(t.available, t.thumb, t.count);
    EXPECT_EQ(l.columns, t.columns);
    EXPECT_EQ(l.cell, t.cell);
    EXPECT_EQ(l.image, t.image);
    EXPECT_EQ(l.pitch, t.image + 10);
    EXPECT_EQ(l.rows, t.rows);
    EXPECT_FLOAT_EQ(l.content, t.content);
  }
}

// The origin is the grid area's corner and may lie above the screen. Cell 0 starts at 100 + 18 =
// 118 and -50 + 60 = 10; index 5 wraps to the second row, one pitch lower at 10 + 159 = 169.
TEST(GridLayout, CellsStart18InAndLeave10Between) {
  const Layout l = layout(1036, 180, 12);
  const ImVec2 origin(100, -50);
  EXPECT_EQ(cell_rect(l, 0, origin), (Rect{{118, 10}, {310, 159}}));
  EXPECT_EQ(cell_rect(l, 4, origin), (Rect{{118 + 4 * 202, 10}, {118 + 4 * 202 + 192, 159}}));
  EXPECT_EQ(cell_rect(l, 5, origin), (Rect{{118, 169}, {310, 318}}));
  // The last column ends at 118 + 808 + 192 = 1118, and 1118 + 18 = 1136 is the area's right edge.
  EXPECT_EQ(cell_rect(l, 4, origin).max.x + 18, origin.x + 1036) << "18 free on the right too";
}

// The span is half open: first row, then one past the last. For 0 to 900, (900 - 60) / 159 = 5.3,
// so rows 0 to 5 are in view, and with the extra row the end is 7. The end is cut to the number of
// rows, as at 20000 and in the short grid.
TEST(GridLayout, VisibleRowsAreTheViewportsPlusOneBelow) {
  const Layout big = layout(1036, 180, 100000);  // pitch 159, 20000 rows
  const Layout seven = layout(606, 180, 7);
  struct Row {
    const char* name;
    // A reference, so the layouts have to outlive the table; both are locals declared above it.
    const Layout& l;
    float top, bottom;
    RowSpan want;
  };
  // In the third row the view runs from 219 to 378, exactly row 1. Row 2 starts at 378 and is the
  // one extra row, so the end is 3.
  const std::vector<Row> table = {
      {"top of the grid", big, 0, 900, {0, 7}},
      {"scrolled by ten rows", big, 1590, 2490, {9, 17}},
      {"band and first row scrolled away", big, 60 + 159, 60 + 159 + 159, {1, 3}},
      {"end of a 100,000-photo grid", big, big.content - 900, big.content, {19994, 20000}},
      {"short grid: all rows", seven, 0, 900, {0, 3}},
      {"viewport of nothing", big, 0, 0, {0, 1}},
  };
  for (const Row& t : table) {
    SCOPED_TRACE(t.name);
    EXPECT_EQ(visible_rows(t.l, t.top, t.bottom), t.want);
  }
  // Without photos there is not even the extra row, so a loop over the span does nothing.
  EXPECT_EQ(visible_rows(layout(1036, 180, 0), 0, 900), (RowSpan{0, 0}));
}

// No value means the scroll offset is left alone. Otherwise the row is brought in by the nearer
// edge: a row below ends 18 above the viewport's bottom, and a row above starts 60 below its top,
// which leaves space for the band.
TEST(GridLayout, ScrollToFocus) {
  const Layout l = layout(1036, 180, 100000);  // 5 columns, h 149, pitch 159
  struct Row {
    const char* name;
    std::size_t focus;
    float offset, viewport;
    std::optional<float> want;
  };
  // Photo 20 is in row 4, which ends at 60 + 636 + 149 = 845. A viewport of 845 holds it; one of
  // 844 gives 845 + 18 - 844 = 19. Photo 0 at offset 30 has its top 30 below the view's top, and
  // that is not enough room, so the target is 0. The last photo's target, 3179168, is also the
  // content height less the viewport, the furthest the grid can scroll.
  const std::vector<Row> table = {
      {"first row at the top stays", 0, 0, 900, std::nullopt},
      {"a visible row stays", 12, 0, 900, std::nullopt},
      {"a row exactly filling the bottom stays", 20, 0, 60 + 4 * 159 + 149, std::nullopt},
      {"one point short of the bottom: its bottom 18 above the viewport's", 20, 0, 60 + 4 * 159 + 148,
       60 + 4 * 159 + 149 + 18 - (60 + 4 * 159 + 148)},
      {"a row far below", 50, 0, 900, 60 + 10 * 159 + 149 + 18 - 900},
      {"a row above the view sits 60 below the top", 5, 500, 900, 159},
      {"the first row partly scrolled away", 0, 30, 900, 0},
      {"the last photo of 100,000", 99999, 0, 900, 60 + 19999 * 159 + 149 + 18 - 900},
  };
  for (const Row& t : table) {
    SCOPED_TRACE(t.name);
    // Exact comparison works even for the largest target, because whole numbers up to 2^24 fit a
    // float without rounding.
    EXPECT_EQ(focus_target(l, t.focus, t.offset, t.viewport), t.want);
  }
}

// The easing is cubic: at a half it gives 1 - 0.5^3 = 0.875, and that number comes back in the
// fade and the zoom. progress() takes now, start and duration and is held to 0..1, so 10.3 with a
// start of 10 and a duration of 0.6 is a half.
TEST(GridTiming, EasingFadePulse) {
  EXPECT_EQ(ease_out(0), 0);
  EXPECT_EQ(ease_out(1), 1);
  EXPECT_FLOAT_EQ(ease_out(0.5f), 0.875f);
  EXPECT_EQ(progress(5, 10, 0.6), 0) << "before the start";
  EXPECT_EQ(progress(11, 10, 0.6), 1);
  EXPECT_FLOAT_EQ(progress(10.3, 10, 0.6), 0.5f);
  EXPECT_EQ(fade_in(3, std::nullopt), 1) << "no load time: no fade";
  // 0.1 after loading is half of a 0.2 fade; at 0.2 the value is exactly 1, so a caller can test
  // for the end.
  EXPECT_FLOAT_EQ(fade_in(3.1, 3.0), 0.875f);
  EXPECT_EQ(fade_in(3.2, 3.0), 1);
  // 0.14 after the start is half of a 0.28 zoom. The value rises while closing just as it does
  // while opening, so whoever draws the zoom has to swap the two ends.
  const ZoomAnim z{{}, 1.0, ZoomState::Closing};
  EXPECT_FLOAT_EQ(z.eased(1.14), 0.875f);
}

// The cell less 6 on each side leaves an inner rectangle of 180 x 137, and the photo is fitted and
// centred in it. At 4:3 the full width needs a height of 135, so 1 is left above and below: 7 to
// 142. The portrait takes the height of 137 and is 102.75 wide, which leaves 38.625 on each side.
TEST(GridCell, ImageRectangle) {
  const Rect cell{{0, 0}, {192, 149}};
  Texture landscape, portrait, empty;
  landscape.width = 320;
  landscape.height = 240;
  portrait.width = 240;
  portrait.height = 320;
  struct Row {
    const char* name;
    const Texture* texture;
    Rect want;
  };
  // The placeholder's inset is 0.12 * 180 = 21.6 on all four sides, taken from the width alone. A
  // texture with no size has no aspect ratio to fit, so it falls back to the inner rectangle.
  const std::vector<Row> table = {
      {"placeholder: inner inset by 0.12 of its width", nullptr, {{27.6f, 27.6f}, {164.4f, 121.4f}}},
      {"landscape fills the width", &landscape, {{6, 7}, {186, 142}}},
      {"portrait fills the height", &portrait, {{44.625f, 6}, {147.375f, 143}}},
      {"a texture without size: the inner rectangle", &empty, {{6, 6}, {186, 143}}},
  };
  for (const Row& t : table) {
    SCOPED_TRACE(t.name);
    const Rect r = image_rect(cell, t.texture);
    EXPECT_NEAR(r.min.x, t.want.min.x, 1e-3);
    EXPECT_NEAR(r.min.y, t.want.min.y, 1e-3);
    EXPECT_NEAR(r.max.x, t.want.max.x, 1e-3);
    EXPECT_NEAR(r.max.y, t.want.max.y, 1e-3);
  }
  const Rect image{{6, 7}, {186, 142}};
  // The badge is 42 x 20, set 8 in from the image's right and top edges.
  EXPECT_EQ(stack_badge_rect(image), (Rect{{136, 15}, {178, 35}}));
  const auto sheets = stack_sheets(image, cell);
  EXPECT_EQ(sheets[0], (Rect{{16, 1}, {191, 132}})) << "moved by (10, -10), cut to the cell inset by 1";
  // Moved by (5, -5), half as far as the first; its right edge lands exactly on the limit of 191.
  EXPECT_EQ(sheets[1], (Rect{{11, 2}, {191, 137}}));
}

// Only what follows the last dot counts, in capitals. A name without a dot and one that ends in a
// dot both give an empty label.
TEST(GridCell, ExtensionLabel) {
  const std::vector<std::pair<std::string, std::string>> table = {
      {"beach.jpeg", "JPEG"}, {"IMG_0001.CR3", "CR3"}, {"no-dot", ""}, {"a.tar.gz", "GZ"}, {"trailing.", ""}};
  for (const auto& [name, want] : table) {
    SCOPED_TRACE(name);
    EXPECT_EQ(extension_label(name), want);
  }
}

// Whether p lies inside the convex quad (either winding), edges included.
bool inside(const std::array<ImVec2, 4>& q, ImVec2 p) {
  // The side of the first edge that p is clearly off; each later edge has to agree with it. This
  // is why the winding does not matter.
  int sign = 0;
  for (int i = 0; i < 4; ++i) {
    const ImVec2 a = q[i], b = q[(i + 1) % 4];
    // Signed distance from the edge; a corner of the covered rectangle may lie on it.
    const float d = ((b.x - a.x) * (p.y - a.y) - (b.y - a.y) * (p.x - a.x)) / std::hypot(b.x - a.x, b.y - a.y);
    // Because d was divided by the edge's length it is a distance in points, so the 0.01 of slack
    // means the same for long and short edges.
    const int s = d > 0.01f ? 1 : d < -0.01f ? -1 : 0;
    if (s == 0) continue;
    if (sign == 0) sign = s;
    else if (s != sign) return false;
  }
  return true;
}

// The quad has to grow as it turns, or the rectangle's corners would show through uncovered.
// Checking the four corners is enough: the quad is convex, so if it holds them it holds the whole
// rectangle.
TEST(GridCell, TurnedPhotoAlwaysCoversItsRectangle) {
  const Rect image{{10, 20}, {210, 170}};
  // At angle 0 nothing grows. This also fixes the order of the corners: index 0 is the top left
  // and index 2 the bottom right.
  const auto flat = turned_quad(image, 0);
  EXPECT_EQ(flat[0].x, 10);
  EXPECT_EQ(flat[0].y, 20);
  EXPECT_EQ(flat[2].x, 210);
  EXPECT_EQ(flat[2].y, 170);
  for (float angle : {-45.0f, -10.0f, -2.5f, 0.5f, 3.0f, 12.0f, 44.0f}) {
    SCOPED_TRACE(angle);
    const auto q = turned_quad(image, angle);
    for (ImVec2 corner : {image.min, image.max, ImVec2(image.min.x, image.max.y), ImVec2(image.max.x, image.min.y)})
      EXPECT_TRUE(inside(q, corner));
  }
}

// The ends of the found line are fractions of the uncropped frame, and tilt_line() turns them into
// points inside the image rectangle. With no crop, 0.5 of a height of 150 is 75.
TEST(GridCell, TiltMarkLineAndText) {
  const Rect image{{0, 0}, {200, 150}};
  catalog::LevelFound f;
  f.x0 = 0;
  f.y0 = 0.5f;
  f.x1 = 1;
  f.y1 = 0.5f;
  model::Develop plain;
  auto line = tilt_line(image, f, plain);
  EXPECT_NEAR(line[0].x, 0, 1e-3);
  EXPECT_NEAR(line[0].y, 75, 1e-3);
  EXPECT_NEAR(line[1].x, 200, 1e-3);
  EXPECT_NEAR(line[1].y, 75, 1e-3);

  model::Develop cropped;
  // The crop keeps x and y from 0.25 to 0.75, so a fraction is mapped as (0.5 - 0.25) / 0.5 = 0.5,
  // which is 100 of 200. f.y0 is still 0.5 from above.
  cropped.crop = {0.25f, 0.25f, 0.5f, 0.5f};
  f.x0 = 0.5f;
  f.x1 = 0.25f;
  f.y1 = 0.25f;
  line = tilt_line(image, f, cropped);
  EXPECT_NEAR(line[0].x, 100, 1e-3) << "the frame's centre is the crop's centre";
  EXPECT_NEAR(line[0].y, 75, 1e-3);
  EXPECT_NEAR(line[1].x, 0, 1e-3) << "the crop's corner is the image's corner";
  EXPECT_NEAR(line[1].y, 0, 1e-3);

  model::Develop turned;
  turned.angle = 10;
  line = tilt_line(image, f, turned);
  EXPECT_NEAR(line[0].x, 100, 1e-3) << "turning keeps the centre";
  EXPECT_NEAR(line[0].y, 75, 1e-3);

  catalog::LevelFound tilt;
  // The sign is dropped and one decimal kept. Once the second argument is true the angle does not
  // show in the text.
  tilt.angle = -2.345f;
  EXPECT_EQ(tilt_text(tilt, false), "2.3\u00b0");
  EXPECT_EQ(tilt_text(tilt, true), "Levelled");
  tilt.angle = 12;
  EXPECT_EQ(tilt_text(tilt, false), "12.0\u00b0");
}

// The grid of a real App, clicked with the mouse. In the 1440 x 900 window the central area runs
// from the sidebar (to x 252) to the info panel (from x 1156); at scroll 0 the cells sit where
// layout() puts them in it: 4 columns of 209 x 163, pitch 173.
class GridUi : public AppFixture {
 protected:
  // The photos are added before the App starts, and the frames give it a chance to lay out the
  // grid, which the helpers below read. photos[i] is the i-th photo added; its row in the grid can
  // differ once stacks are closed, so use row_of() for that.
  App& start_with(int n) {
    preview_options.manual = true;  // no preview workers: every cell shows its placeholder
    for (int i = 0; i < n; ++i) photos.push_back(add_photo(lib, "p" + std::to_string(i) + ".jpg", i));
    App& a = start();
    frame();
    frame();
    return a;
  }
  // Writes straight to the library's catalog, so a running App has to be told to reload. The cover
  // must also be listed in members: StackCreate names it, but only the loop puts photos in the
  // stack.
  model::StackId stack_of(const std::vector<model::AssetId>& members, const model::AssetId& cover) {
    const model::StackId s;
    std::vector<model::OpBody> ops{model::StackCreate{s, model::StackKind::burst, cover}};
    for (const auto& id : members) ops.push_back(model::AssetSet{id, model::StackValue{s}});
    EXPECT_TRUE(lib.catalog().commit_all(std::move(ops)).has_value());
    return s;
  }
  // Works from the App's present area, thumbnail size and row count, so the result is out of date
  // after anything that changes them. It needs a frame to have set grid_rect, and it takes no
  // account of scrolling.
  Rect cell(std::size_t n) {
    const Rect area = *app->grid_rect;
    return cell_rect(layout(area.width(), app->thumb_size, app->rows.size()), n, area.min);
  }
  // No texture is passed because the cells show placeholders here, and the badge's place is
  // measured from the placeholder's smaller rectangle.
  ImVec2 badge(std::size_t n) { return stack_badge_rect(image_rect(cell(n), nullptr)).centre(); }
  void move(ImVec2 p) {
    ImGui::GetIO().MousePos = p;
    frame();
  }
  // ImGui compares the button with its state in the frame before, so a press and its release need
  // a frame each or neither is noticed.
  void button(bool down) {
    ImGui::GetIO().MouseDown[0] = down;
    frame();
  }
  void click(ImVec2 p) {
    move(p);
    button(true);
    button(false);
  }
  // The result is used without a check, so the photo must have a row: one folded into a closed
  // stack has none.
  std::size_t row_of(const model::AssetId& id) { return *index_of(app->ids, id); }
  std::vector<model::AssetId> photos;
};

TEST_F(GridUi, BadgeClicksToggleStacksAndCellClicksSelect) {
  App& a = start_with(5);
  // p1..p3 in a stack with p2 as its cover; closed it shows as one row.
  const auto s = stack_of({photos[1], photos[2], photos[3]}, photos[2]);
  // The App did not make this change itself, so the test marks its lists as out of date. Three of
  // the five photos fold into one row, leaving 3.
  a.needs_refresh = a.lists_stale = true;
  frame();
  ASSERT_EQ(a.rows.size(), 3u);
  const std::size_t cover = row_of(photos[2]);

  click(badge(cover));
  EXPECT_TRUE(a.open_stacks.contains(s)) << "the badge opens the stack";
  EXPECT_TRUE(a.selection.selected().empty()) << "and makes no plain click";
  EXPECT_FALSE(a.focus);
  frame();
  ASSERT_EQ(a.rows.size(), 5u);

  struct Step {
    const char* name;
    std::size_t row;  // of the photo
    bool on_badge;
    bool command;
    std::vector<std::size_t> want_selected;  // photo numbers
    std::size_t want_stacks_open;
  };
  // Rows have moved since the stack opened, so they are looked up again. The table keeps row
  // numbers, and these stay right because only its last step changes the rows.
  const std::size_t member = row_of(photos[1]);
  // The selection carries over from one step to the next: {1} becomes {1, 4} with Ctrl, and
  // closing the stack leaves it alone, though photo 1 then loses its row.
  const std::vector<Step> steps = {
      {"a plain click selects one photo", row_of(photos[0]), false, false, {0}, 1},
      {"an open stack's member has no badge to click", member, true, false, {1}, 1},
      {"Ctrl-click adds to the selection", row_of(photos[4]), false, true, {1, 4}, 1},
      {"the open cover's badge closes the stack", row_of(photos[2]), true, false, {1, 4}, 0},
  };
  for (const Step& t : steps) {
    SCOPED_TRACE(t.name);
    // Ctrl stays down for all three frames of the click and is let go before the checks, so the
    // next step starts without it.
    ImGui::GetIO().KeyCtrl = t.command;
    click(t.on_badge ? badge(t.row) : cell(t.row).centre());
    ImGui::GetIO().KeyCtrl = false;
    std::unordered_set<model::AssetId> want;
    for (auto p : t.want_selected) want.insert(photos[p]);
    EXPECT_EQ(a.selection.selected(), want);
    EXPECT_EQ(a.open_stacks.size(), t.want_stacks_open);
  }
  frame();
  EXPECT_EQ(a.rows.size(), 3u) << "closed again";
}

TEST_F(GridUi, DoubleClickOpensTheLoupeFromTheCell) {
  App& a = start_with(4);
  const ImVec2 p = cell(2).centre();
  move(p);
  button(true);
  button(false);
  EXPECT_EQ(a.focus, 2u);
  EXPECT_EQ(a.view, View::Grid) << "one click stays in the grid";
  // Taken before the second press, while the grid is still what the App shows.
  const Rect from = image_rect(cell(2), nullptr);
  // The mouse has not moved, so ImGui counts this as a double click. The loupe opens on the press,
  // without waiting for the release.
  button(true);
  EXPECT_EQ(a.view, View::Loupe);
  EXPECT_EQ(a.focus, 2u);
  EXPECT_EQ(a.selection.selected(), (std::unordered_set<model::AssetId>{a.ids[2]}));
  EXPECT_EQ(a.zoom_anim.state, ZoomState::Opening);
  EXPECT_EQ(a.zoom_anim.start, from) << "the photo grows from its cell";
  button(false);
  // The limit of 20 frames makes an animation that never ends fail the test instead of hanging it.
  for (int i = 0; i < 20 && a.zoom_anim.state != ZoomState::Idle; ++i) frame();
  EXPECT_EQ(a.zoom_anim.state, ZoomState::Idle);
  EXPECT_EQ(a.view, View::Loupe);
}

TEST_F(GridUi, CullsToVisibleRowsAndScrollsToFocus) {
  // 904 wide: 4 columns of 209 x 163, pitch 173; 60 photos make 15 rows, 2663 high.
  App& a = start_with(60);
  ASSERT_EQ(a.grid_rect->width(), 904);
  ASSERT_EQ(a.columns, 4u);
  EXPECT_EQ(a.viewport_height, 900);
  // Rows 0..5 are built at the top (four visible, one partly, one more below); the one below is off
  // screen and asks for nothing: 20 thumbnails asked.
  EXPECT_EQ(a.previews->pending().size(), 20u);
  EXPECT_EQ(a.scroll_offset, 0);

  // Photo 59 is in row 59 / 4 = 14. The offset comes to 60 + 2422 + 163 + 18 - 900 = 1763, which
  // is also 2663 - 900, the end of the grid.
  a.move_to(59, false);
  a.scroll_to_focus = true;
  frame();
  // The request is used up by the frame that serves it; if it stayed set, the user could not
  // scroll away from the focused photo.
  EXPECT_FALSE(a.scroll_to_focus);
  EXPECT_EQ(a.scroll_offset, 60 + 14 * 173 + 163 + 18 - 900) << "the last row's bottom 18 above the bottom";
  ASSERT_TRUE(a.focus_cell);
  // focus_cell is the rectangle of the image, not of the cell: past the row's top come the inset
  // of 6 and the placeholder's 0.12 of the inner width, 209 - 12 = 197.
  EXPECT_EQ(a.focus_cell->min.y, 60 + 14 * 173 - a.scroll_offset + 6 + 0.12f * 197);

  a.move_to(0, false);
  a.scroll_to_focus = true;
  frame();
  EXPECT_EQ(a.scroll_offset, 0) << "a row above the view comes back 60 below the top";
  a.scroll_to_top = true;
  frame();
  EXPECT_EQ(a.scroll_offset, 0);
}

}  // namespace
}  // namespace brisolt::desktop::grid
