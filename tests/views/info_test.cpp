// The info panel: derived texts as tables, which cards show when, the multi-selection's count
// rows, the keyword field's path tagging on a real catalog, and the panel drawn headless.
#include "views/info.h"

#include <gtest/gtest.h>
#include <imgui.h>

#include <algorithm>
#include <string>
#include <vector>

#include "app/app.h"
#include "support/app/app_fixture.h"

namespace brisolt::desktop::info {
namespace {

using brisolt::testing::add_photo;
using brisolt::testing::AppFixture;

// Each row passes one set of metadata through the four line builders, so a case pins both the text
// that appears and the lines that stay empty. A missing value takes its separator with it: an ISO
// alone gives "ISO 6400" with no gaps around it.
TEST(InfoText, CameraLines) {
  struct Row {
    const char* name;
    model::AssetMeta meta;
    std::string camera, exposure, dimensions, position;
  };
  model::AssetMeta full;
  full.camera_make = "FUJIFILM";
  full.camera_model = "X-T5";
  full.exposure = "1/250";
  full.aperture = 2.8f;
  full.iso = 200;
  // Focal length is shown in whole millimetres, so 35.4 reads "35 mm".
  full.focal_length = 35.4f;
  full.width = 6000;
  // 6000 × 4000 is 24,000,000 pixels, hence "24.0 MP". Swapping the sides for a turned photo
  // leaves that product alone.
  full.height = 4000;
  // Coordinates are cut to four decimals and keep their sign: -2.3522219 becomes "-2.3522".
  full.gps = model::GpsPosition{48.856614, -2.3522219};
  model::AssetMeta iso_only;
  iso_only.iso = 6400;
  model::AssetMeta repeats;
  repeats.camera_make = "Canon";
  repeats.camera_model = "Canon EOS R5";
  // The height stays unset on purpose: one side without the other must give an empty dimensions
  // line, not half of one.
  repeats.width = 6000;
  model::AssetMeta model_only;
  model_only.camera_model = "Pixel 8";
  // Between two printable apertures: 1.68 rounds up to "ƒ/1.7", where truncation would give 1.6.
  model_only.aperture = 1.68f;
  model::AssetMeta turned = full;  // shown a quarter turn round: the stored sides swap
  turned.orientation = 6;
  model::AssetMeta turned_back = full;
  turned_back.orientation = 8;
  model::AssetMeta mirrored = full;  // orientations 1 to 4 keep the sides
  mirrored.orientation = 3;
  const std::vector<Row> rows = {
      {"everything", full, "FUJIFILM X-T5", "1/250 s   ƒ/2.8   ISO 200   35 mm", "6000 × 4000 · 24.0 MP",
       "48.8566, -2.3522"},
      {"only an ISO", iso_only, "", "ISO 6400", "", ""},
      {"a model repeating the make is kept whole; width without height", repeats, "Canon Canon EOS R5", "", "", ""},
      {"model without make, aperture to one decimal", model_only, "Pixel 8", "ƒ/1.7", "", ""},
      {"nothing", model::AssetMeta{}, "", "", "", ""},
      {"orientation 6 shows the sides swapped", turned, "FUJIFILM X-T5", "1/250 s   ƒ/2.8   ISO 200   35 mm",
       "4000 × 6000 · 24.0 MP", "48.8566, -2.3522"},
      {"orientation 8 too", turned_back, "FUJIFILM X-T5", "1/250 s   ƒ/2.8   ISO 200   35 mm", "4000 × 6000 · 24.0 MP",
       "48.8566, -2.3522"},
      {"orientation 3 keeps them", mirrored, "FUJIFILM X-T5", "1/250 s   ƒ/2.8   ISO 200   35 mm",
       "6000 × 4000 · 24.0 MP", "48.8566, -2.3522"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    EXPECT_EQ(camera_line(r.meta), r.camera);
    EXPECT_EQ(exposure_line(r.meta), r.exposure);
    EXPECT_EQ(dimensions_line(r.meta), r.dimensions);
    EXPECT_EQ(position_line(r.meta), r.position);
  }
}

TEST(InfoText, DatesFilesStacksAndTilts) {
  struct Date {
    model::CaptureTime t;
    std::string want;
  };
  // The results of make are dereferenced unchecked, so these must stay valid dates; 29 February
  // needs a leap year such as 2000. Seconds are dropped rather than rounded, so 23:59:59 stays on
  // 31 December as "23:59".
  const std::vector<Date> dates = {
      {*model::CaptureTime::make(2025, 6, 3, 14, 5, 9), "Tuesday 3 June 2025 · 14:05"},
      {*model::CaptureTime::make(2000, 2, 29, 0, 0, 0), "Tuesday 29 February 2000 · 00:00"},
      {*model::CaptureTime::make(1999, 12, 31, 23, 59, 59), "Friday 31 December 1999 · 23:59"},
  };
  for (const Date& d : dates) {
    SCOPED_TRACE(d.want);
    EXPECT_EQ(capture_text(d.t), d.want);
  }
  struct File {
    model::FileRole role;
    std::int64_t bytes;
    std::string want;
  };
  // Megabytes are decimal with one digit after the point. 24,512,345 bytes read "24.5 MB", and
  // 4,100 bytes still get a size, "0.0 MB". 1,250,000 is an exact tie and goes to the even digit,
  // "1.2 MB"; 9,990,000 carries over to "10.0 MB".
  const std::vector<File> files = {
      {model::FileRole::original, 24'512'345, "original · 24.5 MB"},
      {model::FileRole::alternate, 3'000'000, "alternate · 3.0 MB"},
      {model::FileRole::sidecar, 4'100, "sidecar · 0.0 MB"},
      {model::FileRole::proxy, 1'250'000, "proxy · 1.2 MB"},
      {model::FileRole::motion, 9'990'000, "Live Photo motion · 10.0 MB"},
  };
  for (const File& f : files) {
    SCOPED_TRACE(f.want);
    EXPECT_EQ(file_size_text(f.role, f.bytes), f.want);
  }
  // The unknown kind shares its name with a manual stack, so the card has a title even before the
  // stack's kind is known.
  EXPECT_EQ(stack_kind_name(model::StackKind::bracket), "Exposure bracket");
  EXPECT_EQ(stack_kind_name(model::StackKind::burst), "Burst");
  EXPECT_EQ(stack_kind_name(model::StackKind::manual), "Stack");
  EXPECT_EQ(stack_kind_name(model::StackKind::pair), "RAW + JPEG");
  EXPECT_EQ(stack_kind_name(std::nullopt), "Stack") << "a stack not listed yet";

  // The kind is left at its default, which the texts name as the horizon. The angle is negative to
  // show that both sentences drop the sign: -2.34 reads "2.3°" whichever way the photo leans.
  catalog::LevelFound horizon;
  horizon.angle = -2.34f;
  EXPECT_EQ(tilted_text(horizon), "The horizon is 2.3° off");
  EXPECT_EQ(levelled_text(horizon), "Straightened by 2.3°");
  catalog::LevelFound verticals;
  verticals.kind = catalog::LevelKind::verticals;
  // Rounded to one decimal, 1.06 becomes "1.1°".
  verticals.angle = 1.06f;
  EXPECT_EQ(tilted_text(verticals), "The verticals is 1.1° off");
}

class InfoUi : public AppFixture {
 protected:
  // The options and photos are put in place before start(), so the app comes up with them already
  // there. Tests may then index photos and expect the same photos in the running app.
  App& start_with(int n) {
    preview_options.manual = true;
    for (int i = 0; i < n; ++i) photos.push_back(add_photo(lib, "p" + std::to_string(i) + ".jpg", i));
    App& a = start();
    frame();
    frame();
    return a;
  }
  // Read from the library at the moment of the call, and returned by value, so a test can alter
  // its copy without touching the catalog.
  catalog::query::AssetDetail detail(std::size_t i) { return lib.detail(photos[i]); }
  std::vector<model::AssetId> photos;
};

// Conditions are switched on one at a time, each undone before the next, because most checks look
// at the front card and a leftover condition could take its place. Photo facts are edited in the
// local detail, while duplicates, scope and tilt live in the app.
TEST_F(InfoUi, SingleCardConditions) {
  App& a = start_with(2);
  const model::AssetId id = photos[0];
  catalog::query::AssetDetail d = detail(0);
  // Whatever metadata the fixture's photo has is wiped, so the Camera card depends on what is set
  // below.
  d.meta = model::AssetMeta{};
  using S = Section;
  const std::vector<S> base = {S::Keywords, S::Albums, S::Files};
  EXPECT_EQ(single_sections(a, d), base) << "nothing known: keywords, albums and files only";

  d.meta.iso = 100;
  EXPECT_EQ(single_sections(a, d), (std::vector<S>{S::Camera, S::Keywords, S::Albums, S::Files})) << "ISO alone";
  d.meta = model::AssetMeta{};
  // An optional that holds an empty string differs from an unset one: the card's condition is
  // presence, not text.
  d.meta.lens = "";
  EXPECT_EQ(single_sections(a, d).front(), S::Camera) << "a present but empty lens shows the card";
  d.meta = model::AssetMeta{};

  // Having a stack id at all is enough for the card; no such stack exists in the catalog.
  d.row.stack = model::StackId{};
  EXPECT_EQ(single_sections(a, d).front(), S::Stack);
  d.row.stack.reset();

  // The photo is missing from the first group and present in the second, so the lookup has to pass
  // over group 0 and find group 1, which has two members.
  a.duplicates = {{photos[1]}, {photos[1], id}};
  EXPECT_EQ(single_sections(a, d), base) << "groups show only in the Duplicates scope";
  a.scope = scope::Duplicates{};
  EXPECT_EQ(single_sections(a, d).front(), S::Duplicates);
  EXPECT_EQ(duplicate_group(a, id), (std::pair<std::size_t, std::size_t>(1, 2)));
  // Back to the ordinary scope, or the Duplicates card would still be there in the comparisons
  // with the base list.
  a.scope = scope::All{};

  // A stored finding alone is not enough; the photo must also be in the tilted set, which the next
  // step fills.
  a.levels[id] = catalog::LevelFound{};
  EXPECT_EQ(single_sections(a, d), base) << "a finding neither tilted nor levelled shows nothing";
  a.set_tilted({id});
  EXPECT_EQ(single_sections(a, d).front(), S::Tilted);
  // The map entry counts even though its value is empty. The photo is still in the tilted set
  // here, so both conditions hold and the order of preference is what gets tested.
  a.level_undo[id] = std::nullopt;
  EXPECT_EQ(single_sections(a, d).front(), S::Levelled) << "levelled wins over tilted";
}

// The summary is filled in by hand and need not agree with the selection of twelve. That separates
// the two sources: the summary's count decides the Exposures card and the row totals, while the
// tilted count comes from the app's selection.
TEST_F(InfoUi, MultiCardConditionsAndCountRows) {
  App& a = start_with(12);
  a.select_all();
  MultiSummary s;
  using M = MultiSection;
  // 9 and 10 stand on either side of the limit: nine photos still get the Exposures card, ten do
  // not.
  for (std::uint64_t count : {2u, 9u, 10u, 12u}) {
    SCOPED_TRACE(count);
    s.count = count;
    const bool exposures = count <= 9;
    const std::vector<M> want =
        exposures ? std::vector<M>{M::Exposures, M::Keywords, M::Albums} : std::vector<M>{M::Keywords, M::Albums};
    EXPECT_EQ(multi_sections(a, s), want);
  }
  a.set_tilted({photos.begin(), photos.end()});
  EXPECT_EQ(tilted_selected(a), 12u);
  EXPECT_EQ(multi_sections(a, s).front(), M::Tilted) << "12 selected, all tilted";

  const auto travel = lib.catalog().ensure_keyword_path("Travel");
  // The id returned for a path is that of its last level, which is why the row below is named
  // "Italy" and not "Travel/Italy".
  const auto italy = lib.catalog().ensure_keyword_path("Travel/Italy");
  ASSERT_TRUE(travel && italy);
  // Row names are looked up in the app's own list. The keywords were written straight to the
  // catalog, so the list is reloaded here before the rows are built.
  a.keywords = *lib.catalog().keywords();
  s.count = 5;
  // Each pair is a keyword and how many of the five photos carry it. 5 of 5 sets the row's all
  // flag, 2 of 5 does not, and the last id belongs to no listed keyword, so its row keeps the
  // count with an empty name.
  s.keywords = {{*travel, 5}, {*italy, 2}, {model::KeywordId{}, 1}};
  const auto rows = keyword_rows(a, s);
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0].name, "Travel");
  EXPECT_EQ(rows[0].count, "5/5");
  EXPECT_TRUE(rows[0].all) << "bright, remove only";
  EXPECT_EQ(rows[1].name, "Italy");
  EXPECT_EQ(rows[1].count, "2/5");
  EXPECT_FALSE(rows[1].all) << "dim, add and remove";
  EXPECT_EQ(rows[2].name, "") << "an id missing from the lists";
  EXPECT_EQ(rows[2].count, "1/5");

  // The id is chosen here and handed to the create operation, so the same value can be used in the
  // summary and the candidate list.
  const model::CollectionId album;
  ASSERT_TRUE(lib.catalog().commit_all(
      {model::CollectionCreate{album, std::nullopt, "Summer", model::CollectionKind::manual, std::nullopt}}));
  a.albums = *lib.catalog().collections();
  s.albums = {{album, 3}};
  const auto albums = album_rows(a, s);
  ASSERT_EQ(albums.size(), 1u);
  EXPECT_EQ(albums[0].name, "Summer");
  EXPECT_EQ(albums[0].count, "3/5");
  // The second argument lists the albums to leave out. With the one manual album excluded nothing
  // remains to offer; with an empty list it comes back.
  EXPECT_EQ(album_candidates(a, std::vector<model::CollectionId>{album}).size(), 0u)
      << "no add-to-album control when every manual album holds the photo";
  EXPECT_EQ(album_candidates(a, {}).size(), 1u);
}

TEST_F(InfoUi, KeywordFieldTagsThePath) {
  App& a = start_with(3);
  // Selecting 0 and then clicking 1 with the first modifier flag leaves both selected and the
  // focus on photo 1. The steps rely on this: the grid tags photos 0 and 1, the loupe just 1, and
  // photo 2 stays untouched as a control.
  a.select(0);
  a.click(1, true, false);
  frame();
  struct Step {
    const char* name;
    View view;
    std::string typed;
    bool tagged;
    std::string left;  // in the field afterwards
    std::string leaf;  // the keyword tagged
    // Positions in the app's id list, compared with every photo there, so a tag on a photo that
    // should not have it fails as well.
    std::vector<std::size_t> carrying;
  };
  const std::vector<Step> steps = {
      {"only spaces: nothing, the spaces stay", View::Grid, "   ", false, "   ", "", {}},
      {"two levels with spaces around the slash, in the grid: both selected",
       View::Grid,
       " Travel / Italy ",
       true,
       "",
       "Italy",
       {0, 1}},
      {"an empty level is skipped; in the loupe only the focused photo",
       View::Loupe,
       "Places//Rome",
       true,
       "",
       "Rome",
       {1}},
      {"no level at all: a toast, the field emptied", View::Grid, "/ /", false, "", "", {}},
  };
  for (const Step& t : steps) {
    SCOPED_TRACE(t.name);
    a.view = t.view;
    // Cleared first, so a toast found afterwards was raised by this step.
    a.toast.reset();
    a.keyword_input = t.typed;
    EXPECT_EQ(commit_keyword(a), t.tagged);
    EXPECT_EQ(a.keyword_input, t.left);
    frame();
    if (!t.tagged) {
      // Two kinds of refusal are told apart by what remains in the field: blank input keeps its
      // spaces, while a path of nothing but slashes empties the field and must explain itself in a
      // toast.
      if (t.left.empty()) {
        ASSERT_TRUE(a.toast);
        EXPECT_TRUE(a.toast->starts_with("Keyword: ")) << *a.toast;
      }
      continue;
    }
    // Read again after the commit, since the keywords of a path may have been created by it.
    const auto kws = *lib.catalog().keywords();
    const auto leaf = std::ranges::find_if(kws, [&](const auto& k) { return k.name == t.leaf; });
    ASSERT_NE(leaf, kws.end());
    for (std::size_t i = 0; i < a.ids.size(); ++i) {  // list positions
      const auto d = lib.detail(a.ids[i]);
      const bool has = std::ranges::find(d.keywords, leaf->id) != d.keywords.end();
      EXPECT_EQ(has, std::ranges::find(t.carrying, i) != t.carrying.end()) << "photo " << i;
    }
  }
  const auto kws = *lib.catalog().keywords();
  // Gives the name of a keyword's parent, or an empty string when the name is unknown or stands at
  // the top. It shows that the path was stored as nested levels: for "Places//Rome" the parent of
  // Rome is Places itself, with no nameless level between them.
  auto parent_of = [&](std::string_view name) -> std::string {
    for (const auto& k : kws)
      if (k.name == name && k.parent)
        for (const auto& p : kws)
          if (p.id == *k.parent) return p.name;
    return "";
  };
  EXPECT_EQ(parent_of("Italy"), "Travel");
  EXPECT_EQ(parent_of("Rome"), "Places");
}

TEST_F(InfoUi, PanelDrawsEachLayout) {
  App& a = start_with(3);
  // Draws a frame before looking, so it reports on the state as just set. A pane whose left edge
  // lies beyond x 1100 is taken to be the info panel at the right of the window.
  const auto drawn = [&] {
    frame();
    return std::ranges::any_of(a.pane_rects, [](const ImRect& r) { return r.Min.x > 1100; });
  };
  EXPECT_TRUE(drawn()) << "the empty state";
  a.select(0);
  frame();
  ASSERT_TRUE(a.detail);
  EXPECT_FALSE(shows_multi(a));
  EXPECT_TRUE(drawn()) << "one photo";
  a.click(2, true, false);
  frame();
  ASSERT_TRUE(a.multi);
  EXPECT_TRUE(shows_multi(a));
  EXPECT_TRUE(drawn()) << "two photos";
  a.view = View::Loupe;
  // Asked before another frame is drawn: the answer follows the view at once, although both photos
  // are still selected.
  EXPECT_FALSE(shows_multi(a)) << "in the loupe the panel describes the focused photo";
  EXPECT_TRUE(drawn());
  // Back to the grid first, so that the missing pane can be put down to the panel's mode and not
  // to the view.
  a.view = View::Grid;
  a.info_mode = 2;
  frame();
  EXPECT_FALSE(std::ranges::any_of(a.pane_rects, [](const ImRect& r) { return r.Min.x > 1100; })) << "hidden";
}

}  // namespace
}  // namespace brisolt::desktop::info
