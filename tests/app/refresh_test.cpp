// App::refresh over a temporary catalog: what each flag re-reads and the fallbacks on failure.
#include <gtest/gtest.h>

#include "app/app.h"
#include "support/app/app_fixture.h"
#include "support/manual_clock.h"

namespace brisolt::desktop {
namespace {

using brisolt::testing::add_photo;
using brisolt::testing::AppFixture;

// Runs the app on a clock that moves when the test says so, which lets the two-second limit on
// list reads be checked to the millisecond without sleeping.
class Refresh : public AppFixture {
 protected:
  brisolt::testing::ManualClock clock;
  void SetUp() override { steady = clock.steady(); }
};

TEST_F(Refresh, FocusHandOverAndEmptyListing) {
  std::vector<model::AssetId> p;
  for (int i = 0; i < 3; ++i) p.push_back(add_photo(lib, "p" + std::to_string(i) + ".jpg", i));
  App& a = start();
  frame();
  // The listing runs opposite to the order in which the photos were added, so index 0 is p2 and
  // index 2 is p0.
  ASSERT_EQ(a.ids, (std::vector<model::AssetId>{p[2], p[1], p[0]}));
  struct Row {
    const char* name;
    std::size_t focused;
    std::optional<model::AssetId> then;
  };
  // Each row trashes the focused photo.
  const std::vector<Row> table = {{"last photo leaves: the new last takes over", 2, p[1]},
                                  {"first photo leaves: the next takes over", 0, p[1]},
                                  {"the only photo leaves: nothing is focused", 0, std::nullopt}};
  // The rows build on each other. Trashing index 2 of [p2, p1, p0] moves the focus back to p1,
  // trashing index 0 of [p2, p1] moves it on to p1, and trashing the remaining photo leaves
  // nothing.
  for (const Row& t : table) {
    SCOPED_TRACE(t.name);
    a.select(t.focused);
    // Commits straight to the catalog, past the app, so the refresh has to be requested by hand on
    // the next line.
    ASSERT_TRUE(lib.catalog().commit(model::AssetSet{a.ids[t.focused], model::TrashedValue{true}}).has_value());
    a.needs_refresh = true;
    frame();
    // The selection keeps the focus as an asset id while App::focus is an index into ids. After a
    // refresh both have to name the same photo, which the checks below compare.
    EXPECT_EQ(a.selection.focus, t.then);
    if (t.then) {
      EXPECT_TRUE(a.selection.contains(*t.then));
      EXPECT_EQ(a.ids[*a.focus], *t.then);
    } else {
      // With an empty listing, an index or detail left over would refer to a photo that is gone.
      EXPECT_TRUE(a.ids.empty() && a.rows.empty());
      EXPECT_TRUE(a.selection.selected().empty());
      EXPECT_FALSE(a.focus);
      EXPECT_FALSE(a.detail);
    }
  }
}

TEST_F(Refresh, AFailedQueryKeepsTheRows) {
  add_photo(lib, "a.jpg", 1);
  add_photo(lib, "b.jpg", 2);
  App& a = start();
  frame();
  a.select(1);
  ASSERT_EQ(a.ids.size(), 2u);
  // Moving this table away makes the listing query fail while the photos themselves stay
  // untouched.
  ASSERT_TRUE(lib.catalog().conn.exec("ALTER TABLE meta RENAME TO meta_away").has_value());
  a.needs_refresh = true;
  frame();
  ASSERT_TRUE(a.toast);
  EXPECT_TRUE(a.toast->starts_with("Query failed: ")) << *a.toast;
  // The old rows and the focus survive the failure, so the user keeps the grid and sees a toast.
  EXPECT_EQ(a.ids.size(), 2u);
  EXPECT_EQ(a.focus, 1u);
  // With the table back, the same request succeeds, so a failed refresh leaves nothing that blocks
  // the next one.
  ASSERT_TRUE(lib.catalog().conn.exec("ALTER TABLE meta_away RENAME TO meta").has_value());
  a.needs_refresh = true;
  frame();
  EXPECT_EQ(a.ids.size(), 2u);
}

TEST_F(Refresh, SideListsAtMostEveryTwoSeconds) {
  add_photo(lib, "a.jpg", 1);
  App& a = start();
  frame();
  // The first frame leaves the side lists unread. The second reads them, and the two-second wait
  // counts from there.
  frame();
  ASSERT_FALSE(a.lists_stale);
  EXPECT_EQ(a.stats.assets, 1);

  add_photo(lib, "b.jpg", 2);
  a.lists_stale = true;
  // Drops the repaints asked for during start-up so that the check below sees the postponed read
  // alone.
  repaints.delayed.clear();
  clock.advance(std::chrono::milliseconds(500));
  frame();
  EXPECT_TRUE(a.lists_stale) << "within 2 seconds of the last reload";
  EXPECT_EQ(a.stats.assets, 1);
  // A postponed read asks for a later repaint, or the lists would stay stale until something else
  // drew a frame. The delay is the full 2 seconds, not the 1.5 that remain.
  EXPECT_EQ(repaints.delayed, std::vector<double>{2.0});
  // 500 + 1499 = 1999 ms is still too early, and the extra millisecond below reaches the limit
  // exactly.
  clock.advance(std::chrono::milliseconds(1499));
  frame();
  EXPECT_TRUE(a.lists_stale);
  clock.advance(std::chrono::milliseconds(1));
  frame();
  EXPECT_FALSE(a.lists_stale);
  EXPECT_EQ(a.stats.assets, 2);
}

// The first frame lists the library before the sidebar's lists are read: the photo count the
// listing knows is shown from that frame on, and the lists are marked as not read yet.
TEST_F(Refresh, TheFirstFrameCountsThePhotosBeforeTheSidebarsRead) {
  for (int i = 0; i < 3; ++i) add_photo(lib, "f" + std::to_string(i) + ".jpg", i);
  App& a = start();
  frame();
  ASSERT_EQ(a.ids.size(), 3u);
  // lists_read tells whether the side lists were ever loaded and lists_stale that a read is due.
  // After the first frame they are unread and due, yet the photo count is already right.
  EXPECT_FALSE(a.lists_read);
  EXPECT_TRUE(a.lists_stale) << "the sidebar's read comes after the first frame";
  EXPECT_EQ(a.stats.assets, 3);
  frame();
  EXPECT_TRUE(a.lists_read);
  EXPECT_EQ(a.stats.assets, 3);
}

// With a saved listing index that holds the album and keyword members, the first frame lists the
// albums and keywords with their counts too; without one they wait for the sidebar's read.
class FirstFrameAlbums : public Refresh, public ::testing::WithParamInterface<bool> {};

TEST_P(FirstFrameAlbums, FromTheSavedIndexOrAfterTheSidebarsRead) {
  const bool saved = GetParam();
  const auto a1 = add_photo(lib, "a.jpg", 1);
  const auto b1 = add_photo(lib, "b.jpg", 2);
  add_photo(lib, "c.jpg", 3);
  model::CollectionCreate trip;
  trip.name = "Trip";
  ASSERT_TRUE(lib.catalog()
                  .commit_all({trip, model::Membership{trip.collection, a1, true},
                               model::Membership{trip.collection, b1, true}})
                  .has_value());
  if (saved) {
    ASSERT_TRUE(lib.catalog().list_assets({}).has_value());
    // The result is checked twice: for an error, and for the flag inside that says whether an
    // index was written.
    auto written = lib.catalog().save_listing_index(1);
    ASSERT_TRUE(written.has_value() && *written);
  }
  App& a = start();
  frame();
  ASSERT_EQ(a.ids.size(), 3u);
  EXPECT_FALSE(a.lists_read);
  // Without the index the album list is empty at this point, which is why lists_read has to tell
  // "not read yet" from "no albums".
  ASSERT_EQ(a.albums.size(), saved ? 1u : 0u);
  if (saved) {
    EXPECT_EQ(a.albums[0].name, "Trip");
    // Trip holds a.jpg and b.jpg; c.jpg is in no album and must not be counted.
    EXPECT_EQ(a.albums[0].count, std::optional<int64_t>(2));
  }
  frame();
  // From the second frame on both variants must agree, so the saved index changes when the albums
  // appear but not what they show.
  ASSERT_TRUE(a.lists_read);
  ASSERT_EQ(a.albums.size(), 1u);
  EXPECT_EQ(a.albums[0].count, std::optional<int64_t>(2));
}

// Names the two runs after the state of the index, so a failure says which one broke.
INSTANTIATE_TEST_SUITE_P(Refresh, FirstFrameAlbums, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "SavedIndex" : "NoSavedIndex"; });

TEST_F(Refresh, ScopeChangesAndMultiSelection) {
  const auto a1 = add_photo(lib, "a.jpg", 1);
  const auto b1 = add_photo(lib, "b.jpg", 2);
  model::CollectionCreate one, two;
  one.name = "One";
  two.name = "Two";
  // Album One gets both photos and Two gets just b1, so the two have different counts in the
  // multi-selection below.
  ASSERT_TRUE(
      lib.catalog()
          .commit_all({one, two, model::Membership{one.collection, a1, true},
                       model::Membership{one.collection, b1, true}, model::Membership{two.collection, b1, true}})
          .has_value());
  // Both photos share the rating 3 but a single one is a pick, giving one uniform and one mixed
  // value to summarise.
  ASSERT_TRUE(lib.catalog()
                  .commit_all({model::AssetSet{a1, model::RatingValue{*model::Rating::try_from(3)}},
                               model::AssetSet{b1, model::RatingValue{*model::Rating::try_from(3)}},
                               model::AssetSet{a1, model::FlagValue{model::Flag::pick}}})
                  .has_value());
  App& a = start();
  frame();
  struct Row {
    const char* name;
    Scope scope;
    std::uint8_t min_rating;
    bool to_top;
  };
  const std::vector<Row> table = {{"album one", scope::Collection{one.collection}, 0, true},
                                  {"same album, other filters", scope::Collection{one.collection}, 2, false},
                                  {"another album", scope::Collection{two.collection}, 2, true},
                                  {"all", scope::All{}, 0, true}};
  // Each row is judged against the scope left by the one before. A new scope sends the grid to the
  // top; raising min_rating from 0 to 2 within album one keeps the scroll position.
  for (const Row& t : table) {
    SCOPED_TRACE(t.name);
    a.scroll_to_top = false;
    a.scope = t.scope;
    a.filters.min_rating = t.min_rating;
    a.needs_refresh = true;
    a.refresh();  // not a whole frame: the grid takes the request in the same frame
    EXPECT_EQ(a.scroll_to_top, t.to_top);
  }

  // The last row left the scope at All without a rating limit, so both photos are listed here.
  a.select(0);
  frame();
  EXPECT_FALSE(a.multi) << "one photo: the detail alone";
  ASSERT_TRUE(a.detail);
  a.select_all();
  frame();
  ASSERT_TRUE(a.multi);
  EXPECT_EQ(a.multi->count, 2u);
  EXPECT_TRUE(a.multi->rating_same);
  EXPECT_EQ(a.multi->rating, 3);
  EXPECT_FALSE(a.multi->flag) << "pick and none: mixed";
  // Copied into a map so that the comparison doesn't depend on the order in which the albums are
  // reported.
  std::map<model::CollectionId, std::uint64_t> albums(a.multi->albums.begin(), a.multi->albums.end());
  EXPECT_EQ(albums, (std::map<model::CollectionId, std::uint64_t>{{one.collection, 2}, {two.collection, 1}}));

  frame();
  frame();
  // Moves past the limit on side-list reads, so the stale flag set next is honoured in the very
  // next frame.
  clock.advance(std::chrono::seconds(2));
  a.lists_stale = true;
  frame();
  EXPECT_EQ(a.stats_extra, 1u) << "one pick";
  EXPECT_EQ(a.albums.size(), 2u);
  // Every album has its cover entry, including Two with its single photo.
  EXPECT_EQ(a.album_covers.size(), 2u);
}

}  // namespace
}  // namespace brisolt::desktop
