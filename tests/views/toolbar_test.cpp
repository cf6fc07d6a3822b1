// The toolbar: compaction levels from measured widths, titles and counts, the filters, and saving
// the filters as a smart album.
#include "views/toolbar.h"

#include <gtest/gtest.h>

#include "app/app.h"
#include "catalog/query.h"
#include "support/app/app_fixture.h"

namespace brisolt::desktop {
namespace {

using brisolt::testing::add_photo;
using brisolt::testing::AppFixture;
using toolbar::Widths;

// Each boundary is probed by exact fit: a row as wide as its contents plus 32 keeps its level, and
// one point less moves to the next. Every expected level follows from the same three widths, so
// changing a saving inside choose_fit moves several rows of the table at once.
TEST(ToolbarFit, LevelsFromMeasuredWidths) {
  // Title 150, inline filters 420, right group 700 at level 0.
  const Widths w{150, 420, 700, 0};
  // The full row at level 0 needs 150 + 420 + 700 + 32 = 1302 points, and the first grid cases
  // subtract from this sum.
  const float zero = 150 + 420 + 700 + 32;
  struct Row {
    const char* name;
    Widths w;
    float available;
    bool grid;
    int fit;
  };
  // In the grid, level 1 takes 118 off the right group, so 1302 - 118 = 1184 still fits and 1183
  // does not. Level 2 then swaps the 420 of inline filters for 104, needing 582 + 150 + 104 + 32 =
  // 868. The loupe rows leave the filters out of the sum, so level 0 needs 882, and 881 goes
  // straight to level 3. Widths that are all zero give level 4 even with 2000 points available,
  // not level 0.
  const std::vector<Row> table = {
      {"nothing measured yet", {}, 2000, true, 4},
      {"room for everything", w, zero, true, 0},
      {"one point short: the slider goes", w, zero - 1, true, 1},
      {"118 short: still level 1", w, zero - 118, true, 1},
      {"119 short: the filters fold", w, zero - 119, true, 2},
      {"level 2 exactly", w, 700 - 118 + 150 + 104 + 32, true, 2},
      {"level 3: narrower search", w, 700 - 158 + 150 + 104 + 32, true, 3},
      {"level 4: icons, the title counts at most 120", w, 700 - 384 + 120 + 104 + 32, true, 4},
      {"level 5", w, 700 - 384 + 120 + 104 + 31, true, 5},
      {"loupe: everything", w, 150 + 700 + 32, false, 0},
      {"loupe never uses 1 or 2", w, 150 + 700 + 31, false, 3},
      {"loupe level 3 exactly", w, 700 - 40 + 150 + 32, false, 3},
      {"loupe level 4", w, 700 - 266 + 120 + 32, false, 4},
      {"loupe level 5", w, 700 - 266 + 120 + 31, false, 5},
  };
  for (const Row& r : table) {
    SCOPED_TRACE(r.name);
    EXPECT_EQ(toolbar::choose_fit(r.w, r.available, r.grid), r.fit);
  }
}

// The inverse of the savings choose_fit applies: a right group measured while compacted is turned
// back into its level 0 width by adding what that level saved. In the grid 316 at level 4 gives
// 316 + 384 = 700, and in the loupe 500 at level 3 gives 500 + 40 = 540. The savings here and in
// LevelsFromMeasuredWidths must agree, or the chosen level would depend on the level at which the
// width was measured.
TEST(ToolbarFit, RightGroupAtLevelZero) {
  struct Row {
    int fit;
    bool grid;
    float used, zero;
  };
  // Level 5 saves 50 points more than level 4 in both views: 434 against 384 in the grid, 316
  // against 266 in the loupe.
  for (const Row& r :
       {Row{0, true, 700, 700}, Row{1, true, 582, 700}, Row{2, true, 582, 700}, Row{3, true, 542, 700},
        Row{4, true, 316, 700}, Row{5, true, 266, 700}, Row{3, false, 500, 540}, Row{5, false, 200, 516}}) {
    SCOPED_TRACE(r.fit);
    EXPECT_EQ(toolbar::right_at_zero(r.used, r.fit, r.grid), r.zero);
  }
}

// Past the last level the row still gives way: the filter button's label, then the right group's
// controls into the overflow, in order; what stays never takes more than the row, and sort is
// always somewhere to be found.
TEST(ToolbarFit, TheRowGivesWayToAnOverflow) {
  using toolbar::Overflow;
  using toolbar::RowNeeds;
  // The order of more matters, since the vectors are compared element by element; it is the order
  // in which controls leave the row.
  struct Row {
    const char* name;
    RowNeeds needs;
    bool filter_icon;
    std::vector<Overflow> more;
  };
  auto grid = [](float available, int fit, bool smart) {
    RowNeeds n;
    n.available = available;
    n.grid = true;
    n.fit = fit;
    n.smart = smart;
    n.filters_w = 420;
    return n;
  };
  // Leaves grid unset and gives no filter width, so there is no filter button to shrink and the
  // expected filter_icon stays false at every width.
  auto develop = [](float available, int fit) {
    RowNeeds n;
    n.available = available;
    n.develop = true;
    n.fit = fit;
    return n;
  };
  // The two cases at 336 points differ only in smart: without it the icon alone makes the row fit,
  // with it two controls must go as well. Each narrower case keeps the earlier evictions and adds
  // to the end of the list.
  const std::vector<Row> rows = {
      {"wide: everything in the row", grid(1200, 0, true), false, {}},
      {"level 4 with room", grid(600, 4, false), false, {}},
      // 900 x 560 with both panes: about 336 points for the row.
      {"level 5, no filter: the filter button as an icon", grid(336, 5, false), true, {}},
      {"level 5 with a filter: the smart album and export go",
       grid(336, 5, true),
       true,
       {Overflow::Smart, Overflow::Export}},
      {"narrower still: the info toggle too",
       grid(280, 5, true),
       true,
       {Overflow::Smart, Overflow::Export, Overflow::Info}},
      {"narrowest: the view switcher too",
       grid(150, 5, true),
       true,
       {Overflow::Smart, Overflow::Export, Overflow::Info, Overflow::View}},
      {"develop, level 4: sort as an icon", develop(400, 4), false, {}},
      {"develop, level 5: sort in the overflow", develop(400, 5), false, {Overflow::Sort}},
      {"develop, narrow", develop(230, 5), false, {Overflow::Sort, Overflow::Export}},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    const toolbar::RowPlan p = toolbar::plan_row(r.needs);
    EXPECT_EQ(p.filter_icon, r.filter_icon);
    EXPECT_EQ(p.more, r.more);
    // The gap counts only when there is a left part, because a row with nothing on the left has
    // nothing to separate.
    const float taken = p.right + (p.left > 0 ? p.left + p.gap : 0);
    EXPECT_LE(taken, r.needs.available) << "no control over another";
    // Sort may sit in the row, inside the folded filters or in the overflow; any one of the three
    // is enough.
    const bool sort_found =
        p.sort || p.sort_in_filters || std::find(p.more.begin(), p.more.end(), Overflow::Sort) != p.more.end();
    EXPECT_TRUE(sort_found);
  }
}

// The count and the any flag answer different questions: active_filters looks at flag, labels and
// rating, while any_filter is also true for search text or a changed sort order.
TEST(ToolbarFilters, CountsClearAndAny) {
  using catalog::query::Sort;
  struct Row {
    const char* name;
    Filters f;
    int count;
    bool any;
  };
  // Filtering for unflagged photos sets flag to Flag::none, which is not the same as leaving flag
  // unset, so it counts as 1.
  Filters flagged;
  flagged.flag = model::Flag::none;
  // Two colour labels count as one filter, so flag, labels and rating make 3; the text and the
  // sort add nothing.
  Filters all;
  all.flag = model::Flag::pick;
  all.labels = {model::ColorLabel::red, model::ColorLabel::blue};
  all.min_rating = 3;
  all.text = "sea";
  all.sort = Sort::capture_asc;
  Filters text;
  text.text = "x";
  Filters oldest;
  oldest.sort = Sort::capture_asc;
  const std::vector<Row> table = {
      {"none", {}, 0, false},
      {"unflagged counts as a flag", flagged, 1, true},
      {"all three, text and sort", all, 3, true},
      {"search text alone: no count, but a smart album can be saved", text, 0, true},
      {"oldest first alone", oldest, 0, true},
  };
  for (const Row& r : table) {
    SCOPED_TRACE(r.name);
    EXPECT_EQ(toolbar::active_filters(r.f), r.count);
    EXPECT_EQ(toolbar::any_filter(r.f), r.any);
  }
  Filters cleared = all;
  toolbar::clear_filters(cleared);
  EXPECT_EQ(toolbar::active_filters(cleared), 0);
  EXPECT_EQ(cleared.text, "sea") << "Clear filters keeps the search";
  EXPECT_EQ(cleared.sort, Sort::capture_asc) << "and the sort";
}

// Whitespace is trimmed at both ends but kept between words, and text that is blank after trimming
// falls back to the default name.
TEST(ToolbarSmartAlbum, Names) {
  struct Row {
    const char* text;
    const char* name;
  };
  for (const Row& r : {Row{"", "Smart album"}, Row{"   ", "Smart album"}, Row{"  sea  ", "sea"},
                       Row{"\tred boats\n", "red boats"}, Row{"Paris", "Paris"}}) {
    SCOPED_TRACE(r.text);
    EXPECT_EQ(toolbar::smart_album_name(r.text), r.name);
  }
}

// The result ends with a separator so that a position such as "2 of 3" can follow directly. The
// day has no leading zero and the seconds are dropped.
TEST(ToolbarTitles, CaptureDate) {
  const auto t = model::CaptureTime::make(2024, 6, 3, 14, 5, 9);
  ASSERT_TRUE(t);
  EXPECT_EQ(toolbar::capture_date(*t), "Mon 3 Jun 2024 · 14:05 · ");
}

class Toolbar : public AppFixture {};

// One App serves all the rows, so each row starts from a reset state and its setup changes only
// what it needs.
TEST_F(Toolbar, TitlesAndSubtitles) {
  for (int i = 0; i < 3; ++i) add_photo(lib, "p" + std::to_string(i) + ".jpg", i);
  App& a = start();
  frame();
  frame();
  struct Row {
    const char* name;
    std::function<void()> setup;
    const char* title;
    const char* subtitle;
  };
  const auto album = model::CollectionId::generate();
  // The setups run later, inside the loop, and read a.ids at that moment. No frame runs between
  // rows, so changing the scope leaves the loaded photos alone, and even the trash row still
  // expects "3 photos". A selection of one shows the plain count; the "of 3 selected" form starts
  // at two.
  const std::vector<Row> table = {
      {"all", [&] {}, "All Photographs", "3 photos"},
      {"two selected", [&] { a.selection.assign({a.ids[0], a.ids[1]}); }, "All Photographs", "2 of 3 selected"},
      {"one selected counts photos", [&] { a.selection.assign({a.ids[0]}); }, "All Photographs", "3 photos"},
      {"stacks", [&] { a.stacked_hidden = 1200; }, "All Photographs", "3 photos · 1,200 more in stacks"},
      {"an album that is gone", [&] { a.scope = scope::Collection{album}; }, "Album", "3 photos"},
      {"a keyword that is gone", [&] { a.scope = scope::Keyword{model::KeywordId::generate()}; }, "Keyword",
       "3 photos"},
      {"trash", [&] { a.scope = scope::Trash{}; }, "Trash", "3 photos"},
      {"loupe: the photo's name and place",
       [&] {
         // Focus is a zero-based index while the subtitle counts from one, so 1 reads as "2 of 3".
         a.view = View::Loupe;
         a.focus = 1;
       },
       "p1.jpg", "Thu 1 Jan 1970 · 10:00 · 2 of 3"},
  };
  for (const Row& r : table) {
    SCOPED_TRACE(r.name);
    a.scope = scope::All{};
    a.view = View::Grid;
    a.selection.assign({});
    a.stacked_hidden = 0;
    r.setup();
    EXPECT_EQ(toolbar::scope_title(a), r.title);
    // The loupe row is compared by its ending only, which leaves the date and time free to vary
    // here; CaptureDate covers their format.
    if (std::string(r.name).starts_with("loupe")) {
      EXPECT_TRUE(toolbar::subtitle(a).ends_with("2 of 3")) << toolbar::subtitle(a);
    } else {
      EXPECT_EQ(toolbar::subtitle(a), r.subtitle);
    }
  }
  a.view = View::Grid;
  a.focus.reset();
}

// The rows are made directly in memory, so a four-digit total needs no photos in the library.
// Index 11 shows as 12, and the total gets a thousands separator.
TEST_F(Toolbar, SubtitleOfTheTwelfthOfMany) {
  App& a = start();
  a.view = View::Loupe;
  a.rows.resize(1234);
  a.rows[11].name = "x.jpg";
  a.focus = 11;
  EXPECT_EQ(toolbar::subtitle(a), "12 of 1,234") << "no capture time: no date";
  a.rows.clear();
  a.focus.reset();
  a.view = View::Grid;
}

// First checks the operation smart_album builds, then what save_smart_album commits and reports.
TEST_F(Toolbar, SaveSmartAlbum) {
  add_photo(lib, "p.jpg", 1);
  App& a = start();
  frame();
  const auto album = model::CollectionId::generate();
  const auto keyword = model::KeywordId::generate();
  struct Row {
    const char* name;
    Scope scope;
    bool keyword;
  };
  // A stored query keeps a keyword scope, but neither an album scope nor the trashed state.
  for (const Row& r : {Row{"an album's filter drops the album", scope::Collection{album}, false},
                       Row{"a keyword stays", scope::Keyword{keyword}, true},
                       Row{"from the trash: not trashed photos", scope::Trash{}, false}}) {
    SCOPED_TRACE(r.name);
    a.scope = r.scope;
    a.filters.text = "  boats ";
    a.filters.min_rating = 2;
    auto op = toolbar::smart_album(a);
    ASSERT_TRUE(op);
    EXPECT_EQ(op->name, "boats");
    EXPECT_EQ(op->kind, model::CollectionKind::smart);
    EXPECT_FALSE(op->parent);
    ASSERT_TRUE(op->query);
    // Reading the query back checks what was really encoded. The name is trimmed to "boats", while
    // the filter keeps the search text with its spaces.
    auto f = catalog::query::read_filter(*op->query);
    ASSERT_TRUE(f);
    EXPECT_FALSE(f->collection);
    EXPECT_FALSE(f->trashed);
    EXPECT_EQ(f->keyword.has_value(), r.keyword);
    EXPECT_EQ(f->min_rating.value_or(0), 2);
    EXPECT_EQ(f->text, "  boats ");
  }

  // With no search text left, the saves below must use the default name.
  a.scope = scope::All{};
  a.filters = {};
  a.toast.reset();
  {
    // A failed commit: "Couldn't save", never "Saved smart album".
    brisolt::testing::WriteLock lock(a.catalog, lib.catalog());
    // The lock lives only in this block, so the same call can succeed once it is released.
    EXPECT_FALSE(toolbar::save_smart_album(a));
    ASSERT_TRUE(a.toast);
    EXPECT_TRUE(a.toast->starts_with("Couldn't save: ")) << *a.toast;
  }
  EXPECT_TRUE(toolbar::save_smart_album(a));
  EXPECT_EQ(a.toast, "Saved smart album “Smart album”");
  // Exactly one album shows that building operations in the loop stored nothing and that the
  // failed save left nothing behind.
  auto listed = lib.catalog().collections();
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ((*listed)[0].kind, model::CollectionKind::smart);
  EXPECT_EQ((*listed)[0].name, "Smart album");
}

// The toolbar lays itself out headless at both ends of the window sizes, in every view.
TEST_F(Toolbar, FramesAtNarrowAndWideWindows) {
  add_photo(lib, "p.jpg", 1);
  App& a = start();
  a.filters.text = "p";
  // The display size must be set before frame(), because ImGui takes it up when a frame begins.
  // Running two frames also exercises the layout with the state left by the first, and the filter
  // text must survive both.
  for (float width : {900.0f, 1440.0f}) {
    for (View v : {View::Grid, View::Loupe}) {
      SCOPED_TRACE(width);
      ImGui::GetIO().DisplaySize = ImVec2(width, 800);
      a.view = v;
      frame();
      frame();
      EXPECT_EQ(a.filters.text, "p");
    }
  }
}

}  // namespace
}  // namespace brisolt::desktop
