/*
 * Builds an App on a library and settings store supplied by the fixture, drives it by hand and
 * reads its public fields, so each test sees state between frames. The usual path is to fill lib
 * and store, call start(), let background answers in with settle_keychain() or settle(), run
 * frame(), and then compare. Tables of rows share one library and one store, so most loops end
 * with app.reset() and some depend on the order of their rows. Clocks, the catalog check, the sync
 * start and the thumbnail loader are replaced through fixture members, which have to be set before
 * start() to take effect.
 */
#include "app/app.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <atomic>
#include <functional>
#include <future>
#include <random>
#include <set>
#include <sstream>
#include <thread>

#include "app/folders.h"
#include "base/log.h"
#include "support/app/app_fixture.h"
#include "support/fixtures.h"
#include "support/log_capture.h"
#include "support/manual_clock.h"
#include "support/server/library_log.h"
#include "support/server/server.h"
#include "sync/snapshot.h"
#include "sync/store.h"

namespace brisolt::desktop {
namespace {

using brisolt::testing::add_photo;
using brisolt::testing::AppFixture;
using brisolt::testing::PhotoSpec;

// The place that an App nobody has touched saves. It is compared as text, so the order of the keys
// and the nulls written out are part of what is checked.
const std::string kDefaultPlace =
    R"({"scope":"All","filters":{"min_rating":0,"flag":null,"labels":[],"text":"","sort":"capture_desc"},)"
    R"("view":"Grid","focus":null})";

// The id exists as soon as the CollectionCreate is constructed, which is why it can be returned
// after the commit. A failed commit is recorded with EXPECT, because ASSERT cannot be used in a
// function that returns a value; the caller then goes on with an id the catalog does not hold.
model::CollectionId add_album(brisolt::testing::Library& lib, const std::string& name) {
  model::CollectionCreate c;
  c.name = name;
  auto done = lib.catalog().commit(c);
  EXPECT_TRUE(done.has_value());
  return c.collection;
}

class AppStart : public AppFixture {};

// Having no settings store and having an empty one must lead to the same defaults, so the whole
// list is checked once for each.
TEST_F(AppStart, FirstStartDefaults) {
  for (bool with_store : {false, true}) {
    SCOPED_TRACE(with_store ? "empty settings store" : "no settings store");
    // Lowered first because this flag outlives the App: the check for true further down then
    // proves that this start raised it, not an earlier round or test.
    media::KEEP_UNDECIDED = false;
    App& a = start(with_store);
    EXPECT_EQ(a.scope, Scope(scope::All{}));
    EXPECT_EQ(a.filters, Filters{});
    EXPECT_EQ(a.view, View::Grid);
    EXPECT_FALSE(a.restore);
    EXPECT_EQ(a.thumb_size, 180.0f);
    EXPECT_EQ(a.glass, Glass::Liquid);
    EXPECT_TRUE(a.optimize_storage->load());
    EXPECT_FALSE(a.keep_decided);
    EXPECT_TRUE(media::KEEP_UNDECIDED.load());
    EXPECT_FALSE(a.onboarded);
    // Step 2 is the value before any first-run decision. Only the keychain's answer on an empty
    // library that was never onboarded moves it to 0, as the keychain test below shows.
    EXPECT_EQ(a.onboarding_step, 2);
    EXPECT_TRUE(a.share_from_name.empty());
    EXPECT_FALSE(a.copy_dest);
    // The refresh flags begin raised, so the first frames read the listing, the side lists and the
    // detail without anything having changed.
    EXPECT_TRUE(a.needs_refresh && a.lists_stale && a.detail_stale && a.similar_pending);
    EXPECT_TRUE(a.keychain_rx);
    EXPECT_FALSE(a.syncer);
    EXPECT_EQ(a.window_width, 1440.0f);
    EXPECT_TRUE(a.stored_albums.empty());
    settle_keychain();
    app.reset();
  }
}

// Each hook adds its name to one vector, so a single comparison checks the order and also that no
// hook runs twice or is left out.
TEST_F(AppStart, HooksRunInOrder) {
  std::vector<std::string> calls;
  hooks.install_theme = [&] { calls.push_back("theme"); };
  hooks.install_menu = [&] { calls.push_back("menu"); };
  hooks.start_updater = [&] { calls.push_back("updater"); };
  // No setting says onboarded here, so the flag is false until the keychain has answered. Getting
  // "screenshot" and not "?" therefore also shows that this hook runs before the first-run
  // decision.
  hooks.start_screenshot_mode = [&](App& a) { calls.push_back(a.onboarded ? "?" : "screenshot"); };
  hooks.start_develop_worker = [&](App&) { calls.push_back("develop"); };
  start();
  EXPECT_EQ(calls, (std::vector<std::string>{"theme", "menu", "updater", "screenshot", "develop"}));
  settle_keychain();
}

TEST_F(AppStart, RepaintsAfterTheAppIsGoneReachNobody) {
  // The counter is shared with the callback by value, so a repaint that arrives late still has
  // something valid to count on, whichever of the two goes first.
  auto calls = std::make_shared<std::atomic<int>>(0);
  Host host = repaints.host();
  host.repaint = [calls] { ++*calls; };
  // The App is created directly because this test needs its own repaint callback in the Host, and
  // because it decides itself when the App is destroyed.
  auto made = App::create(host, import::LibraryPaths::under(lib.root()));
  ASSERT_TRUE(made.has_value()) << made.error();
  // What a detached thread of the App keeps: its copy of the repaint.
  const jobs::Repaint late = (*made)->host().repaint;
  late();
  // Read after one late() call with the App alive, so it is at least 1; repaints the App asked for
  // while being created may add to it. After the reset the same copy is called again and the count
  // has to stay put.
  const int before = calls->load();
  EXPECT_GE(before, 1);
  made->reset();
  late();
  EXPECT_EQ(calls->load(), before);
}

TEST_F(AppStart, AnUnopenableCatalogFailsWithItsText) {
  // A plain file where a folder is needed makes the path below it impossible to create. Unlike a
  // permission bit, this also fails for a user with full rights.
  brisolt::testing::write_file(lib.root() / "blocker", std::string("x"));
  Host host = repaints.host();
  auto made = App::create(host, import::LibraryPaths::under(lib.root() / "blocker" / "lib"));
  ASSERT_FALSE(made.has_value());
  // The error has to carry the path, so that whoever reads it can tell which library could not be
  // opened.
  EXPECT_NE(made.error().find("blocker"), std::string::npos) << made.error();
}

// Settings are stored as text, so each row gives raw text and checks what the start makes of it,
// including text that is out of range or not understood.
TEST_F(AppStart, ReadsTheSavedSettings) {
  struct Row {
    const char* name;
    std::vector<std::pair<const char*, const char*>> entries;
    std::function<void(const App&)> check;
  };
  // A finite thumbnail size is clamped to 110 through 380: 50 becomes 110 and 1e30, which a float
  // can hold, becomes 380. 1e300 is beyond a float, so like inf, NaN and plain words it falls back
  // to the default 180 instead of the upper limit. Glass names are matched by case, so "Solid" is
  // as unknown as "frosted" and gives Liquid.
  const std::vector<Row> rows = {
      {"thumb size exact", {{"thumb_size", "216.00002"}}, [](const App& a) { EXPECT_EQ(a.thumb_size, 216.00002f); }},
      {"thumb size below range", {{"thumb_size", "50"}}, [](const App& a) { EXPECT_EQ(a.thumb_size, 110.0f); }},
      {"thumb size above range", {{"thumb_size", "1e30"}}, [](const App& a) { EXPECT_EQ(a.thumb_size, 380.0f); }},
      {"thumb size beyond f32", {{"thumb_size", "1e300"}}, [](const App& a) { EXPECT_EQ(a.thumb_size, 180.0f); }},
      {"thumb size NaN", {{"thumb_size", "NaN"}}, [](const App& a) { EXPECT_EQ(a.thumb_size, 180.0f); }},
      {"thumb size inf", {{"thumb_size", "inf"}}, [](const App& a) { EXPECT_EQ(a.thumb_size, 180.0f); }},
      {"thumb size text", {{"thumb_size", "big"}}, [](const App& a) { EXPECT_EQ(a.thumb_size, 180.0f); }},
      {"thumb size at the limits", {{"thumb_size", "380"}}, [](const App& a) { EXPECT_EQ(a.thumb_size, 380.0f); }},
      {"glass solid", {{"glass", "solid"}}, [](const App& a) { EXPECT_EQ(a.glass, Glass::Solid); }},
      {"glass vibrancy", {{"glass", "vibrancy"}}, [](const App& a) { EXPECT_EQ(a.glass, Glass::Vibrancy); }},
      {"glass Solid", {{"glass", "Solid"}}, [](const App& a) { EXPECT_EQ(a.glass, Glass::Liquid); }},
      {"glass unknown", {{"glass", "frosted"}}, [](const App& a) { EXPECT_EQ(a.glass, Glass::Liquid); }},
      {"optimize no",
       {{"optimize_storage", "no"}},
       [](const App& a) {
         // Text other than "false" still counts as a decision but leaves the optimization on.
         // Being decided is what lowers KEEP_UNDECIDED; the choice itself does not matter for
         // that.
         EXPECT_TRUE(a.keep_decided);
         EXPECT_TRUE(a.optimize_storage->load());
         EXPECT_FALSE(media::KEEP_UNDECIDED.load());
       }},
      {"optimize false",
       {{"optimize_storage", "false"}},
       [](const App& a) {
         // Here both parts change: the user has decided, and the decision is to keep storage
         // unoptimized.
         EXPECT_TRUE(a.keep_decided);
         EXPECT_FALSE(a.optimize_storage->load());
       }},
      {"onboarded", {{"onboarded", "true"}}, [](const App& a) { EXPECT_TRUE(a.onboarded); }},
      {"onboarded other text", {{"onboarded", "TRUE"}}, [](const App& a) { EXPECT_FALSE(a.onboarded); }},
      {"names",
       {{"share_from_name", "Ana"}, {"copy_dest", "/media/Fotos"}},
       [](const App& a) {
         EXPECT_EQ(a.share_from_name, "Ana");
         EXPECT_EQ(a.copy_dest, std::filesystem::path("/media/Fotos"));
       }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // A new store on the same path keeps the entries of the row before from leaking into this one.
    store = SettingsStore(store.file());
    for (auto [k, v] : row.entries) store.set(k, v);
    // Raised first so that the "no" row can show a start lowering it; a false left from an earlier
    // row would prove nothing.
    media::KEEP_UNDECIDED = true;
    // The check runs before the keychain has answered. That matters for the onboarded rows: once
    // the answer is in, onboarded becomes true whatever was stored, and "TRUE" would look
    // accepted.
    row.check(start());
    app.reset();
  }
}

// A saved place is taken whole or not at all. If its album or keyword is gone, its filters and
// focus go too, since filters made for another scope would hide photos for no visible reason.
TEST_F(AppStart, RestoresThePlaceOnlyWhenItStillHolds) {
  const auto kept = add_album(lib, "Kept");
  const auto gone = add_album(lib, "Gone");
  ASSERT_TRUE(lib.catalog().commit(model::CollectionTrash{gone, true}).has_value());
  const auto keyword = *lib.catalog().ensure_keyword_path("travel");
  const auto photo = add_photo(lib, "a.jpg", 1);

  // The rating filter of 2 is copied into the places that must be dropped, so a start that
  // rejected only the scope and kept the filter would be caught.
  Place album_place;
  album_place.scope = scope::Collection{kept};
  album_place.filters.min_rating = 2;
  Place gone_place = album_place;
  gone_place.scope = scope::Collection{gone};
  // The focused photo does exist, yet restore has to stay empty: a valid focus does not save a
  // place whose album is in the trash.
  gone_place.focus = photo;
  Place missing_keyword = album_place;
  missing_keyword.scope = scope::Keyword{model::KeywordId()};
  Place keyword_place;
  keyword_place.scope = scope::Keyword{keyword};
  // A view other than the grid needs a photo to show. Without a focus it is not restored, while
  // the rest of the place still is.
  Place develop_no_focus;
  develop_no_focus.view = View::Develop;
  Place loupe_focus;
  loupe_focus.view = View::Loupe;
  loupe_focus.focus = photo;

  struct Row {
    const char* name;
    std::string text;
    Scope scope;
    Filters filters;
    // Focus and view wait here as a pair until the first listing exists; only then can the photo
    // be looked up among the listed ones.
    std::optional<std::pair<model::AssetId, View>> restore;
  };
  Filters rated;
  rated.min_rating = 2;
  // In the last row the scope is spelled "all" where a saved place has "All", so the text as a
  // whole is unreadable and its rating filter of 2 must not be applied either.
  const std::vector<Row> rows = {
      {"album kept", place_json(album_place), scope::Collection{kept}, rated, std::nullopt},
      {"album trashed: dropped whole", place_json(gone_place), scope::All{}, Filters{}, std::nullopt},
      {"keyword gone: dropped whole", place_json(missing_keyword), scope::All{}, Filters{}, std::nullopt},
      {"keyword kept", place_json(keyword_place), scope::Keyword{keyword}, Filters{}, std::nullopt},
      {"view without focus starts in the grid", place_json(develop_no_focus), scope::All{}, Filters{}, std::nullopt},
      {"focus with view", place_json(loupe_focus), scope::All{}, Filters{}, std::pair(photo, View::Loupe)},
      {"unreadable", R"({"scope":"all","filters":{"min_rating":2},"view":"Grid"})", scope::All{}, Filters{},
       std::nullopt},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    store.set("place", row.text);
    App& a = start();
    EXPECT_EQ(a.scope, row.scope);
    EXPECT_EQ(a.filters, row.filters);
    EXPECT_EQ(a.restore, row.restore);
    // Even the row with a focus and the loupe starts in the grid, because no frame has run yet;
    // the next test shows the switch.
    EXPECT_EQ(a.view, View::Grid);
    app.reset();
  }
}

// The restored photo is the middle one of three. Newest first the order is c, b, a, so its index
// is 1, and a focus that merely fell on the first or last photo would fail.
TEST_F(AppStart, TheFirstListingAppliesTheRestoredFocusAndView) {
  add_photo(lib, "a.jpg", 1);
  const auto b = add_photo(lib, "b.jpg", 2);
  add_photo(lib, "c.jpg", 3);
  Place p;
  p.view = View::Loupe;
  p.focus = b;
  store.set("place", place_json(p));
  App& a = start();
  // One frame lists the photos, applies the waiting focus and view, and reads the detail of the
  // focused photo, in that order, since each step needs the one before.
  frame();
  ASSERT_EQ(a.ids.size(), 3u);
  EXPECT_EQ(a.view, View::Loupe);
  EXPECT_EQ(a.selection.focus, b);
  ASSERT_TRUE(a.focus);
  // selection.focus is a photo's id while focus is its index in ids. Both have to name the same
  // photo.
  EXPECT_EQ(a.ids[*a.focus], b);
  // The pair is used up by the first listing; if it stayed, a later refresh would pull the user
  // back to the old photo.
  EXPECT_FALSE(a.restore);
  ASSERT_TRUE(a.detail);
  EXPECT_EQ(a.detail->row.id, b);
}

// The catalog opened and listed ahead of the App (while the window starts): its listing is the
// App's first one only while it still holds, never a stale or another place's.
TEST_F(AppStart, TheListingMadeAheadIsTakenOnlyWhileItHolds) {
  const auto album = add_album(lib, "Kept");
  const auto a = add_photo(lib, "a.jpg", 1);
  const auto b = add_photo(lib, "b.jpg", 2);
  ASSERT_TRUE(lib.catalog().commit(model::Membership{album, b, true}).has_value());
  Place in_album;
  in_album.scope = scope::Collection{album};

  struct Row {
    const char* name;
    std::optional<std::string> saved_place;   // what open_ahead is told
    std::optional<std::string> stored_place;  // what the App reads
    // Between the listing ahead and the App: a rating on the ahead connection, or a photo added by
    // another connection.
    bool own_write = false, other_write = false;
    std::vector<model::AssetId> listed;  // the first frame's photos, newest first
    bool taken;                          // the rows made ahead are the first frame's, not read again
  };
  // The third row lists the album ahead, one photo, while the App wants all photos and so has to
  // read two. The last row leaves its list empty because the added photo has no id until the loop
  // adds it.
  const std::vector<Row> rows = {
      {"all photos, nothing since", std::nullopt, std::nullopt, false, false, {b, a}, true},
      {"the album, nothing since", place_json(in_album), place_json(in_album), false, false, {b}, true},
      {"another place than the App's", place_json(in_album), std::nullopt, false, false, {b, a}, false},
      {"a write of its own connection since", std::nullopt, std::nullopt, true, false, {b, a}, false},
      {"another connection's photo since", std::nullopt, std::nullopt, false, true, {}, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // A clean exit after a sound check: the start's upkeep is only its note in the catalog, done
    // here before the first frame; it never makes the listing made ahead stale.
    const std::string window[] = {"window"}, checked[] = {"catalog-check"};
    ASSERT_TRUE(lib.catalog().media_mark(kUpkeepKind, window, "closed"));
    ASSERT_TRUE(lib.catalog().media_mark(kUpkeepKind, checked, "sound"));
    auto opened = open_ahead(lib.paths(), row.saved_place);
    ASSERT_TRUE(opened.has_value()) << opened.error();
    ASSERT_TRUE(opened->first);
    // One photo when the album was listed ahead, two for the whole library. This shows that the
    // listing made ahead really was for the place it was given.
    EXPECT_EQ(opened->first->rows.size(), row.saved_place ? 1u : 2u);
    // Moving a vector hands over its buffer, so the address of the rows tells the two cases apart:
    // the same address means the App took the rows made ahead, another one means it read them
    // again. Equal contents alone could not show that.
    const void* ahead = opened->first->rows.data();
    std::vector<model::AssetId> expected = row.listed;
    if (row.own_write) {
      // Written through the connection that the App is about to take over, whereas the next case
      // writes through the library's own. The two kinds of change have to be noticed separately.
      ASSERT_TRUE(opened->catalog.commit(model::AssetSet{a, model::RatingValue{*model::Rating::try_from(4)}}));
    }
    if (row.other_write) expected = {add_photo(lib, "new.jpg", 3), b, a};
    if (row.stored_place) store.set("place", *row.stored_place);
    else store.set("place", "");
    App& app_ = start(true, std::move(*opened));
    ASSERT_TRUE(app_.catalog_check_rx);
    // No value within the wait could also be a timeout. Only together with finished() does it show
    // that the upkeep ended without an outcome to report.
    EXPECT_FALSE(app_.catalog_check_rx->recv_for(std::chrono::seconds(60))) << "no check was due";
    EXPECT_TRUE(app_.catalog_check_rx->finished());
    frame();
    EXPECT_EQ(app_.ids, expected);
    EXPECT_EQ(app_.rows.data() == ahead, row.taken);
    // The rated photo is the older one and so at index 1. Its new rating proves that the listing
    // was read after the write.
    if (row.own_write) {
      ASSERT_EQ(app_.rows.size(), 2u);
      EXPECT_EQ(app_.rows[1].rating.value(), 4);
    }
    app.reset();
  }
}

// With the listing made ahead, the first cells' thumbnails are asked for before the first frame
// (the loader's workers held back here, so the requests stay pending); a start that restores a
// focused photo scrolls to it and asks for nothing ahead.
TEST_F(AppStart, TheFirstCellsThumbnailsAreAskedForBeforeTheFirstFrame) {
  // Set before start(), since the App makes its loader then. With no worker taking requests,
  // pending() still holds all that was asked for when the test looks.
  preview_options.manual = true;
  std::vector<model::AssetId> photos;
  // The loop counter is also the photo's time, so p59 comes first in the listing, and photos[3]
  // comes near its end at index 56.
  for (int i = 0; i < 60; ++i) photos.push_back(add_photo(lib, fmt::format("p{}.jpg", i), i));
  Place focused;
  focused.focus = photos[3];
  struct Row {
    const char* name;
    std::optional<std::string> place;
    std::size_t asked;
  };
  const std::vector<Row> rows = {
      {"no saved place: the first 48 of 60", std::nullopt, 48},
      {"a focused photo to restore: none", place_json(focused), 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    store.set("place", row.place.value_or(""));
    auto opened = open_ahead(lib.paths(), row.place);
    ASSERT_TRUE(opened.has_value()) << opened.error();
    ASSERT_TRUE(opened->first);
    std::vector<std::string> first_keys;
    // The expected keys are noted before the move below, which takes the rows out of reach.
    for (std::size_t i = 0; i < row.asked; ++i) first_keys.push_back(*opened->first->rows[i].cache_key());
    App& a = start(true, std::move(*opened));
    // No frame has run, so these requests can only come from the start. The count rules out extra
    // requests, and the lookups after it show that they are for the first cells.
    EXPECT_EQ(a.previews->pending().size(), row.asked);
    for (const auto& key : first_keys)
      EXPECT_TRUE(a.previews->pending().contains(PreviewPair{key, imaging::PreviewSize::Thumb})) << key;
    app.reset();
  }
}

// The catalog can be opened in two ways, ahead or inside App::create. The user should read the
// same error either way, so the two texts are compared with each other and not with a fixed one.
TEST_F(AppStart, AnUnopenableCatalogFailsAheadWithTheSameText) {
  brisolt::testing::write_file(lib.root() / "blocker", std::string("x"));
  const auto paths = import::LibraryPaths::under(lib.root() / "blocker" / "lib");
  auto ahead = open_ahead(paths, std::nullopt);
  ASSERT_FALSE(ahead.has_value());
  auto made = App::create(repaints.host(), paths);
  ASSERT_FALSE(made.has_value());
  EXPECT_EQ(ahead.error(), made.error());
}

TEST_F(AppStart, SavesTheSettings) {
  App& a = start();
  // The first-run decision hangs on the keychain, so "onboarded" would not yet be saved as true
  // without this.
  settle_keychain();
  a.save(store);
  EXPECT_EQ(store.get("place"), kDefaultPlace);
  EXPECT_EQ(store.get("thumb_size"), "180");
  EXPECT_EQ(store.get("glass"), "liquid");
  EXPECT_EQ(store.get("share_from_name"), "");
  EXPECT_FALSE(store.get("optimize_storage")) << "undecided: left absent";
  EXPECT_FALSE(store.get("copy_dest"));
  EXPECT_EQ(store.get("onboarded"), "true") << "the keychain answered, so the first-run decision was made";

  // In float arithmetic this product is not 216 but the next value up, which is written as
  // 216.00002. The text must be exact enough to read back to the same float, as the settings table
  // above checks from the other side.
  a.thumb_size = 180.0f * 1.2f;
  a.glass = Glass::Solid;
  // This flag, not the value, decides whether optimize_storage is written at all. Above it was
  // false and the key stayed absent, so that a later start can still tell "never asked" from "said
  // yes".
  a.keep_decided = true;
  a.optimize_storage->store(false);
  ASSERT_TRUE(a.set_copy_dest("/media/Fotos").has_value());
  a.save(store);
  EXPECT_EQ(store.get("thumb_size"), "216.00002");
  EXPECT_EQ(store.get("glass"), "solid");
  EXPECT_EQ(store.get("optimize_storage"), "false");
  EXPECT_EQ(store.get("copy_dest"), "/media/Fotos");

  // Keys are never removed; the store round-trips through its file.
  a.copy_dest.reset();
  // With copy_dest empty again, saving writes nothing for it and the old text stays in the store,
  // so the next start would read the folder again.
  a.save(store);
  EXPECT_EQ(store.get("copy_dest"), "/media/Fotos");
  ASSERT_TRUE(store.write().has_value());
  EXPECT_EQ(SettingsStore::load(store.file()).entries(), store.entries());
}

TEST_F(AppStart, ACopyFolderThatIsNotUtf8IsRefused) {
  App& a = start();
  ASSERT_TRUE(a.set_copy_dest("/media/Fotos").has_value());
  // The byte F6 never occurs in valid UTF-8, although a Linux path may contain it. The hex escape
  // ends before the "s", which is no hex digit. Settings are text, so such a folder could not be
  // saved and read back unchanged.
  auto r = a.set_copy_dest(std::filesystem::path(std::string("/media/Fot\xf6s")));
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().find("not UTF-8"), std::string::npos) << r.error();
  EXPECT_EQ(a.copy_dest, std::filesystem::path("/media/Fotos")) << "the earlier choice stays";
  // Saved as well as checked in memory, so the refused path cannot have reached the store by
  // another way.
  a.save(store);
  EXPECT_EQ(store.get("copy_dest"), "/media/Fotos");
}

TEST_F(AppStart, TheKeychainAnswersNoneAndTheFirstRunDecisionFollows) {
  struct Row {
    const char* name;
    bool photos;
    bool onboarded;
    std::uint8_t step;
  };
  // The row with photos has to come last: the library is shared by all rows and a photo, once
  // added, would make it no longer empty for the first two.
  const std::vector<Row> rows = {
      {"empty library, first start", false, false, 0},
      {"empty library, already onboarded", false, true, 2},
      {"library with photos", true, false, 2},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // The photo is added only to an empty library, and a failed query counts as empty.
    if (row.photos && lib.catalog().is_empty().value_or(true)) add_photo(lib, "a.jpg", 1);
    store = SettingsStore(store.file());
    if (row.onboarded) store.set("onboarded", "true");
    App& a = start();
    // The decision waits because a keychain with credentials in it would mean an existing library,
    // for which the first-run sheet is wrong even while no photos are here yet.
    EXPECT_EQ(a.onboarding_step, 2) << "no decision before the keychain answers";
    settle_keychain();
    EXPECT_FALSE(a.keychain_rx);
    EXPECT_FALSE(a.syncer);
    // True for every row, even the one that gets the sheet: it records that the decision was made,
    // while the step tells whether the sheet shows. Step 0 opens it, step 2 does not.
    EXPECT_TRUE(a.onboarded);
    EXPECT_EQ(a.onboarding_step, row.step);
    app.reset();
  }
}

TEST_F(AppStart, ADamagedCatalogIsToldWithWhatToDo) {
  add_photo(lib, "a.jpg", 1);
  // The sound round goes first because the damage stays in the file.
  for (bool damaged : {false, true}) {
    SCOPED_TRACE(damaged ? "damaged" : "sound");
    if (damaged) {
      // The files index now claims another column: its entries no longer match the rows.
      auto conn = catalog::Connection::open(lib.paths().catalog.string());
      ASSERT_TRUE(conn);
      ASSERT_TRUE(conn->exec("PRAGMA writable_schema = ON"));
      // Only the text that defines the index is changed, not its entries. They still hold blake3
      // values while the definition now says sha256, so the file opens as usual and only a check
      // of the index against the table finds the mismatch.
      ASSERT_TRUE(conn->exec(
          "UPDATE sqlite_schema SET sql = 'CREATE INDEX files_blake3 ON files(sha256)' WHERE name = 'files_blake3'"));
    }
    brisolt::testing::LogCapture captured;
    App& a = start();
    // The condition says what is still outstanding: the channel is held until the check has
    // answered or ended, and settle() returns once it is gone.
    settle([&] { return a.catalog_check_rx.has_value(); }, "the catalog check");
    const std::string notice = damaged_catalog_notice(lib.paths().catalog);
    if (damaged) {
      EXPECT_EQ(a.toast, notice);
      // An ordinary toast gets 4 seconds. This one tells the user what to do and has to stay
      // longer.
      EXPECT_GT(a.toast_left, 4.0);
      EXPECT_FALSE(captured.matching("is damaged: ").empty());
    } else {
      // Compared with the notice only, so an unrelated toast would not fail the sound round.
      EXPECT_NE(a.toast.value_or(""), notice);
    }
    app.reset();
  }
}

// The check's own outcome, given through its seam: a file so damaged that SQLite refuses to check
// it is damage like the problems a check finds.
TEST_F(AppStart, ACatalogCheckThatFailsOnTheDamageIsToldAsDamage) {
  using Outcome = catalog::Result<std::vector<std::string>>;
  struct Row {
    const char* name;
    Outcome outcome;
    bool notice;
  };
  // An error is damage when its code says the file itself is broken. SQLITE_CORRUPT_INDEX is an
  // extended code, 779, whose low byte is SQLITE_CORRUPT, 11, so comparing with the plain code
  // alone would miss it. SQLITE_BUSY says nothing about the contents and must not alarm the user.
  const Row rows[] = {
      {"sound", Outcome(std::vector<std::string>{}), false},
      {"problems found", Outcome(std::vector<std::string>{"row 2 missing from index files_blake3"}), true},
      {"malformed",
       Outcome(std::unexpected(catalog::Error::sqlite({SQLITE_CORRUPT, "database disk image is malformed"}))), true},
      {"malformed, in an index", Outcome(std::unexpected(catalog::Error::sqlite({SQLITE_CORRUPT_INDEX, "malformed"}))),
       true},
      {"not a database", Outcome(std::unexpected(catalog::Error::sqlite({SQLITE_NOTADB, "file is not a database"}))),
       true},
      {"could not check (busy)", Outcome(std::unexpected(catalog::Error::sqlite({SQLITE_BUSY, "database is locked"}))),
       false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // The row is captured by reference, which holds because the check has answered and the App is
    // gone before the loop moves on. A copy of the outcome is handed out.
    check_catalog = [&row](const std::filesystem::path&, const std::function<bool()>&) { return row.outcome; };
    App& a = start();
    settle([&] { return a.catalog_check_rx.has_value(); }, "the catalog check");
    const std::string notice = damaged_catalog_notice(lib.paths().catalog);
    // An empty toast compares unequal to the text, so one line covers both the rows with a notice
    // and those without.
    EXPECT_EQ(a.toast == notice, row.notice) << a.toast.value_or("(no toast)");
    app.reset();  // without a clean exit: the next start checks again
  }
}

// The check reads the whole catalog: it runs after a run that ended without closing, or when the
// last sound check is a week old, and not otherwise.
TEST_F(AppStart, TheCatalogCheckRunsAfterAnUncleanExitOrAfterAWeek) {
  add_photo(lib, "a.jpg", 1);
  // Atomic because the check runs on a thread of its own while the test reads the count.
  std::atomic<int> checks{0};
  // Counts and then runs the real check, so that the start after it finds a true record of the
  // last sound check.
  check_catalog = [&](const std::filesystem::path& path, const std::function<bool()>& go_on) {
    ++checks;
    return catalog::check_catalog_file(path, 10, go_on);
  };
  std::atomic<std::int64_t> now{1'750'000'000};
  // The rule is about days between starts, so wall time is taken from a variable the loop moves.
  // The guard lives to the end of the test, past the last App.
  const base::ScopedWallClock wall([&] { return base::WallTime{now.load(), 0}; });
  struct Row {
    const char* name;
    int days;  // since the start before
    bool checks;
    bool clean_exit;  // how this run ends
  };
  // Counting days from the first start: it checks on day 0. Day 1 follows a clean exit, so no
  // check, but that run ends uncleanly and the next start checks, still on day 1. Day 7 is six
  // days later, no check; day 8 is seven, so it checks. The clock then goes back to day 5, before
  // the last check, which makes its age meaningless and forces one. Day 6 is one day after that,
  // no check.
  const Row rows[] = {
      {"the first start", 0, true, true},
      {"a day later, after a clean exit", 1, false, false},
      {"after an exit without closing", 0, true, true},
      {"six days after the last check", 6, false, true},
      {"a week after the last check", 1, true, true},
      {"the clock set back before the last check", -3, true, true},
      {"then a day later", 1, false, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    now += std::int64_t{row.days} * 86'400;
    const int before = checks.load();
    App& a = start();
    // Waited for even in the rows with no check due: the channel ends then too, and only
    // afterwards is the count final.
    settle([&] { return a.catalog_check_rx.has_value(); }, "the catalog check");
    EXPECT_EQ(checks.load() - before, row.checks ? 1 : 0);
    EXPECT_FALSE(a.toast);
    // Destroying the App does not count as a clean exit. Without this note, which needs a living
    // App, the next start checks again.
    if (row.clean_exit) a.note_clean_exit();
    app.reset();
  }
}

// A user at work pauses the check until a moment after the last input; a quit meanwhile ends it
// at once.
TEST_F(AppStart, TheCatalogCheckWaitsForTheUserAndNeverDelaysAQuit) {
  for (int i = 0; i < 20; ++i) add_photo(lib, fmt::format("p{}.jpg", i), i);
  brisolt::testing::ManualClock clock;
  // Whether the user is at work is measured on the manual clock, so a pause ends only when the
  // test moves time.
  base::Interaction user(clock.steady());
  interaction = &user;
  std::atomic<int> steps{0};
  std::atomic<bool> touch_in_check{false};  // the user starts working once the check is under way
  std::optional<std::promise<bool>> ended;  // the check's end; true when it got through
  // Wraps the real check to watch it from inside. The check calls the inner function again and
  // again to ask whether it may go on; the first such call can make the user active, which pauses
  // a check already under way.
  check_catalog = [&](const std::filesystem::path& path, const std::function<bool()>& go_on) {
    auto outcome = catalog::check_catalog_file(path, 10, [&] {
      if (++steps == 1 && touch_in_check) user.touched();
      return go_on();
    });
    // The result goes out through a promise and not through the App, because in the quit round
    // there is no App left to ask.
    ended->set_value(outcome.has_value());
    return outcome;
  };
  for (const bool quit : {false, true}) {
    SCOPED_TRACE(quit ? "quit while the user works" : "the user stops");
    // A promise can be fulfilled once, so each round needs a new one, and its future is taken
    // before start() can set the check going.
    ended.emplace();
    auto end = ended->get_future();
    steps = 0;
    touch_in_check = quit;
    // In this round the user is active before the start, so the check has to wait before doing any
    // work. The quit round reaches its pause in the middle of the check instead.
    if (!quit) user.touched();
    App& a = start();
    // Blocks until a thread really is waiting on the manual clock. Without it the frame below
    // could run before the check got that far, and "no answer" would prove nothing.
    clock.await_waiters(1);  // the check waits for the user
    frame();
    EXPECT_TRUE(a.catalog_check_rx) << "no answer while the user works";
    if (quit) {
      // Time is not advanced in this round, so the pause cannot run out by itself. The check can
      // end only because the App went away, and the result without a value shows that it stopped
      // early.
      app.reset();
      ASSERT_EQ(end.wait_for(std::chrono::seconds(60)), std::future_status::ready) << "the quit waited for the check";
      EXPECT_FALSE(end.get()) << "cut short";
      continue;
    }
    // Exactly the settling time after the last input is enough to let the check run on.
    clock.advance(base::Interaction::kSettle);
    settle([&] { return a.catalog_check_rx.has_value(); }, "the catalog check");
    EXPECT_TRUE(end.get());
    EXPECT_GT(steps.load(), 0) << "the check asked to go on as it went";
    EXPECT_FALSE(a.toast);
    app.reset();
  }
}

// A snapshot transfer killed in a bootstrap leaves its folder in the temporary directory: the next
// start removes it once old enough and not locked by a transfer under way.
TEST_F(AppStart, SnapshotFoldersOfKilledTransfersGoAtTheNextStart) {
  namespace fs = std::filesystem;
  const fs::path temp = fs::temp_directory_path();
  // The system's temporary directory is shared with other processes. The process id and the random
  // seed keep a parallel run from using, or deleting, the same folders.
  const std::string tag = fmt::format("{}-{}", ::getpid(), ::testing::UnitTest::GetInstance()->random_seed());
  const fs::path killed = temp / fmt::format("{}killed{}", brisolt::sync::kSnapshotFolderPrefix, tag);
  const fs::path young = temp / fmt::format("{}young{}", brisolt::sync::kSnapshotFolderPrefix, tag);
  // Both folders get the same contents, so age is the only difference the cleanup can go by.
  for (const fs::path& d : {killed, young}) {
    fs::create_directories(d);
    brisolt::testing::write_file(d / "snapshot.db.part", std::string(4096, 'x'));
  }
  const std::int64_t hour_ago = base::wall_now().seconds - 3600;
  const timespec times[2] = {{hour_ago, 0}, {hour_ago, 0}};
  // Done after the file is written, since creating a file in a folder sets the folder's time to
  // now. The other folder keeps that fresh time.
  ASSERT_EQ(::utimensat(AT_FDCWD, killed.c_str(), times, 0), 0);
  App& a = start();
  // Removing leftovers belongs to the same background upkeep as the catalog check, so the end of
  // its channel means the removal has happened.
  settle([&] { return a.catalog_check_rx.has_value(); }, "the start's upkeep");
  EXPECT_FALSE(fs::exists(killed));
  EXPECT_TRUE(fs::exists(young)) << "a folder younger than a leftover may belong to a transfer starting";
  // The App rightly left this one, so the test removes it itself.
  fs::remove_all(young);
}

// sync.json or app.ron there but unreadable: the window says so once, with what was done.
TEST_F(AppStart, AnUnreadableSignInRecordOrSettingsFileIsToldOnce) {
  namespace fs = std::filesystem;
  const fs::path record = brisolt::sync::Store::for_catalog(lib.paths().catalog, lib.catalog().library).path;
  const fs::path settings = store.file();
  struct Row {
    const char* name;
    // The sign-in record is broken on disk, where the start reads it. The settings rows have to
    // load the broken file into the store as well, because the App is given a store and does not
    // open the file.
    std::function<void()> damage;
    std::optional<std::string> notice;
  };
  // The broken texts stop in the middle of a value, as a write cut short would. In the last row
  // the text is well formed but 19 bytes long against a limit of 8, so it is refused for its size
  // and the notice says so.
  const std::vector<Row> rows = {
      {"all readable", [] {}, std::nullopt},
      {"a damaged sign-in record", [&] { brisolt::testing::write_file(record, std::string(R"({"url": 3, "em)")); },
       unreadable_sign_in_notice(record)},
      {"damaged settings",
       [&] {
         fs::create_directories(settings.parent_path());
         brisolt::testing::write_file(settings, std::string("(thumb_size: \"180\", glass"));
         store = SettingsStore::load(settings);
       },
       unreadable_settings_notice(settings, false)},
      {"settings too large to read",
       [&] {
         fs::create_directories(settings.parent_path());
         brisolt::testing::write_file(settings, std::string("(thumb_size: \"180\")"));
         store = SettingsStore::load(settings, kSettingsKeys, 8);
       },
       unreadable_settings_notice(settings, true)},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Damage from the row before would add a second notice, so each row starts with neither file.
    // Removing a file that is not there is no error.
    fs::remove(record);
    fs::remove(settings);
    store = SettingsStore(settings);
    row.damage();
    brisolt::testing::LogCapture captured;
    App& a = start();
    // Both background answers are taken in before looking, so that a toast they might bring cannot
    // come later and be mistaken for a repetition.
    settle_keychain();
    settle([&] { return a.catalog_check_rx.has_value(); }, "the catalog check");
    // Two optionals are compared, so the first row requires that there is no toast at all.
    EXPECT_EQ(a.toast, row.notice);
    // Twenty seconds in steps of one, enough for the notice to time out and for a repeated one to
    // show up.
    for (int i = 0; i < 20; ++i) frame(1.0f);
    EXPECT_FALSE(a.toast) << "said once, then gone";
    if (row.notice) {
      EXPECT_EQ(captured.matching(*row.notice).size(), 1u);
    }
    app.reset();
  }
}

// Damage that writing a snapshot found is told as the catalog check tells it, and only once.
TEST_F(AppStart, DamageFoundWhileWritingASnapshotIsToldOnce) {
  add_photo(lib, "a.jpg", 1);
  App& a = start();
  settle([&] { return a.catalog_check_rx.has_value(); }, "the catalog check");
  const std::string notice = damaged_catalog_notice(lib.paths().catalog);
  // An idle Syncer has the status the App reads but no run under way, so the test alone decides
  // what the status says.
  a.syncer = sync::Syncer::idle();
  frame();
  EXPECT_NE(a.toast.value_or(""), notice) << "a sound run";
  brisolt::testing::LogCapture captured;
  // Sets the field that a snapshot run fills in. It stays set afterwards, so the App has to
  // remember that it has already told the user.
  a.syncer->sync_status->change([](sync::Status& s) { s.catalog_damaged = "row 3 missing from index files_asset"; });
  frame();
  EXPECT_EQ(a.toast, notice);
  EXPECT_GT(a.toast_left, 4.0);
  EXPECT_EQ(captured.matching("is damaged: row 3 missing from index files_asset").size(), 1u);
  // Cleared by hand rather than by waiting. The damage is still in the status, and a second notice
  // in the next frame would mean that every frame brings one.
  a.toast.reset();
  frame();
  EXPECT_FALSE(a.toast) << "told again";
  a.syncer.reset();
  app.reset();
}

TEST_F(AppStart, StoredCredentialsStartTheRunnersAndMeanNoFirstRunSheet) {
  brisolt::testing::server::AccountServer server;
  brisolt::testing::server::LibraryLog oplog(server);
  const std::string token = server.add_device("ana@example.com");
  // The account's library has the catalog's own id, as the stored credentials are kept for this
  // catalog and the runner asks the server for that id.
  server.add_library("ana@example.com", lib.catalog().library.to_string(), "Photos");
  ::setenv("BRISOLT_CREDENTIALS", "file", 1);
  // The variable set just above has to cover both the saving of the credentials here and their
  // reading by the App, so it is removed only after the keychain has answered.
  const auto stored = brisolt::sync::Store::for_catalog(lib.paths().catalog, lib.catalog().library);
  const brisolt::sync::Credentials credentials{server.url(), "ana@example.com", token};
  ASSERT_TRUE(stored.save(credentials).has_value());
  std::shared_ptr<sync::Running> running;
  std::optional<brisolt::sync::Credentials> given;
  // Stands between the App and the real Syncer: it notes what the App passed on, then starts the
  // runners. The credentials are copied before they are moved away, and the running count is kept
  // so that the test can wait for the threads after the Syncer is gone.
  start_syncer = [&](std::filesystem::path catalog, media::MediaPaths media, brisolt::sync::Credentials c,
                     jobs::Repaint repaint) {
    given = c;
    EXPECT_EQ(catalog, lib.paths().catalog);
    auto s = sync::Syncer::start(std::move(catalog), std::move(media), std::move(c), std::move(repaint));
    running = s.running;
    return s;
  };
  App& a = start();
  // The start must not block on the keychain, so there is a time in which the App runs without
  // sync.
  EXPECT_FALSE(a.syncer) << "not before the keychain answers";
  settle_keychain();
  ::unsetenv("BRISOLT_CREDENTIALS");
  EXPECT_TRUE(a.linked);
  ASSERT_TRUE(a.syncer);
  EXPECT_EQ(given, credentials);
  EXPECT_TRUE(a.onboarded);
  EXPECT_EQ(a.onboarding_step, 2) << "an empty but linked library shows no first-run sheet";

  // The first run happens at once; a commit afterwards is pushed after its nudge.
  auto idle = [&] { return std::holds_alternative<sync::Phase::Idle>(a.syncer->status().phase.value); };
  // The count is read before idle() is asked. A repaint that comes between the question and the
  // wait then already exceeds the count and ends the wait, where reading it later would miss that
  // repaint.
  for (int seen = repaints.count(); !idle(); seen = repaints.count()) ASSERT_TRUE(repaints.wait_beyond(seen));
  // Raises the flag by hand as a runner that changed the catalog would. The frame must take it
  // down again, or each later frame would refresh the listing.
  a.syncer->changed->store(true);
  frame();
  EXPECT_FALSE(a.syncer->changed->load()) << "the frame took the flag";

  app.reset();  // drops the Syncer: every runner ends
  // The threads may outlive the App for a moment. They are waited for before the server's requests
  // are read and before the server itself goes.
  running->await_none();
  // A request for the library's ops proves that the pull used the stored credentials' server and
  // the right library.
  EXPECT_FALSE(server.requests("GET", "/v1/libraries/" + lib.catalog().library.to_string() + "/ops").empty());
}

// Nudging the runner is a courtesy after a commit. If its channel is full the commit still stands,
// and what the App shows must be brought up to date all the same.
TEST_F(AppStart, ANudgeThatCannotBeSentLeavesTheRefreshFlags) {
  brisolt::testing::server::AccountServer server;
  brisolt::testing::server::LibraryLog oplog(server);
  const std::string lib_id = lib.catalog().library.to_string();
  const std::string token = server.add_device("ana@example.com");
  server.add_library("ana@example.com", lib_id, "Photos");
  // The first run hangs in its pull, so nothing takes the commands off the channel.
  server.fault("GET", "/v1/libraries/" + lib_id + "/ops", brisolt::testing::server::Fault::stall(0));
  ::setenv("BRISOLT_CREDENTIALS", "file", 1);
  const auto stored = brisolt::sync::Store::for_catalog(lib.paths().catalog, lib.catalog().library);
  ASSERT_TRUE(stored.save(brisolt::sync::Credentials{server.url(), "ana@example.com", token}).has_value());
  App& a = start();
  settle_keychain();
  ::unsetenv("BRISOLT_CREDENTIALS");
  ASSERT_TRUE(a.syncer);
  auto running = a.syncer->running;
  while (server.stalled() == 0) std::this_thread::yield();
  // Filled only after the server reports a stalled request: before that the runner might still
  // take a command and leave room for one more.
  for (std::size_t i = 0; i < sync::kCommandRoom; ++i) a.syncer->nudge();
  ASSERT_FALSE(a.syncer->commands->send(sync::Cmd::Nudge)) << "the channel is full";

  // Lowered so that the flags seen after the commit are the ones it raised.
  a.needs_refresh = a.detail_stale = a.lists_stale = false;
  EXPECT_TRUE(a.commit_batch({model::KeywordCreate{model::KeywordId::generate(), std::nullopt, "sea"}}));
  // The flags are raised by what the edit touches: the keyword list and the detail may show the
  // new keyword, but no row of the grid does, so a full new listing would be wasted.
  EXPECT_FALSE(a.needs_refresh) << "a new keyword changes no listed photo";
  EXPECT_TRUE(a.detail_stale);
  EXPECT_TRUE(a.lists_stale);

  // The App goes first, while the pull still hangs, so its end must not depend on the server. Then
  // the stall is released, as the runner can finish only once its request returns.
  app.reset();
  server.release_stalls();
  running->await_none();
}

TEST_F(AppStart, PreviewWorkers) {
  // From one CPU up the count is clamped to 2 through 6: 1 gives 2, 3 gives 3, 16 gives 6. Zero is
  // what std::thread::hardware_concurrency reports when it cannot tell, and it gives 4 instead of
  // the minimum.
  const std::vector<std::pair<unsigned, unsigned>> rows = {{0, 4}, {1, 2}, {2, 2}, {3, 3}, {6, 6}, {16, 6}};
  for (auto [cpus, want] : rows) {
    SCOPED_TRACE(cpus);
    EXPECT_EQ(previews::worker_count(cpus), want);
  }
}

class Toasts : public AppFixture {};

// Follows a toast's time by hand: 4 seconds from each flash, less the length of each frame.
TEST_F(Toasts, ReplaceTimeOutAndLog) {
  brisolt::testing::LogCapture captured;
  App& a = start();
  a.flash("toast number one");
  a.flash("Unstacked {} photos", 3);
  EXPECT_EQ(a.toast, "Unstacked 3 photos");
  EXPECT_EQ(a.toast_left, 4.0);

  // Repaints asked for by the start are thrown out, so the list holds only what the toast needs.
  repaints.delayed.clear();
  frame(1.5f);
  EXPECT_EQ(a.toast_left, 2.5);
  // With nothing else going on no frame would come, and the toast would never leave. Each frame
  // with a toast therefore asks for another a quarter of a second later.
  EXPECT_EQ(repaints.delayed, std::vector<double>{0.25});
  frame(1.5f);
  ASSERT_TRUE(a.toast);
  // Only 1 second was left here. The long frame after it would remove the toast if the new text
  // had not started again from 4; 3.9 and 0.1 then use those up.
  a.flash("again");  // restarts the time
  frame(3.9f);
  EXPECT_EQ(a.toast, "again");
  frame(0.1f);
  EXPECT_FALSE(a.toast) << "gone at exactly 0";
  repaints.delayed.clear();
  frame(1.0f);
  EXPECT_TRUE(repaints.delayed.empty()) << "no timer without a toast";

  // The first toast was replaced before any frame ran, so it can be in the log only if flash()
  // writes it there at once.
  EXPECT_EQ(captured.matching("toast number one").size(), 1u) << "a replaced toast is still logged";
  EXPECT_EQ(captured.matching("Unstacked 3 photos").size(), 1u);
}

TEST_F(Toasts, SharingWhileSignedOutAsksForASignIn) {
  App& a = start();
  // Needed for a definite state: only after the keychain has answered with nothing is the App
  // known to be signed out.
  settle_keychain();
  const auto album = add_album(lib, "A");
  struct Row {
    const char* name;
    std::function<void()> act;
    std::string want;
  };
  const std::vector<Row> rows = {
      {"share while signed out", [&] { a.open_share_sheet(album); }, "Sign in (Sync) to share albums"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    row.act();
    EXPECT_EQ(a.toast, row.want);
    // The toast is the whole reaction. Neither the sign-in dialog nor the share sheet may open by
    // itself.
    EXPECT_FALSE(a.sync_dialog);
    EXPECT_FALSE(a.share_sheet);
    EXPECT_FALSE(a.lr_job);
    EXPECT_FALSE(a.lr_dialog_open);
  }
}

class Lightroom : public AppFixture {};

// Bring Over from Lightroom opens a job and the tab; while the job is at work it only shows the
// tab again; a job that has ended (no library here) is replaced by a new one.
TEST_F(Lightroom, OpenShowsTheTabAndReplacesOnlyAnEndedJob) {
  App& a = start();
  settle_keychain();
  std::mutex gate_mu;
  std::condition_variable gate_cv;
  bool released = false;
  // Holds the job in its first step until the test lets it go, so "still at work" lasts as long as
  // needed. The condition is checked under the lock, so a release that comes before the wait is
  // not lost.
  jobs.lr_library = [&]() -> std::optional<std::filesystem::path> {
    std::unique_lock lock(gate_mu);
    gate_cv.wait(lock, [&] { return released; });
    return std::nullopt;
  };
  a.open_lightroom();
  ASSERT_TRUE(a.lr_job);
  EXPECT_TRUE(a.lr_dialog_open);
  EXPECT_FALSE(a.toast);
  // The fixture keeps each job the App asks for, which makes the length of this list the number of
  // jobs started.
  ASSERT_EQ(jobs.lightroom.size(), 1u);
  EXPECT_FALSE(jobs.lightroom[0].resume);
  EXPECT_EQ(jobs.lightroom[0].paths.catalog, a.paths.catalog);
  EXPECT_EQ(jobs.lightroom[0].paths.proxies, a.paths.proxies);
  EXPECT_EQ(jobs.lightroom[0].paths.originals,
            media_paths(a.paths, a.copy_dest, a.optimize_storage, pictures).originals);

  // As if the user had closed the tab. Asking again must bring it back and leave the running job
  // alone, since two jobs would work on the same import.
  a.lr_dialog_open = false;
  a.open_lightroom();  // still reading
  EXPECT_EQ(jobs.lightroom.size(), 1u);
  EXPECT_TRUE(a.lr_dialog_open);

  {
    const std::lock_guard lock(gate_mu);
    released = true;
  }
  gate_cv.notify_all();
  // The new request below is only meaningful once the first job has truly ended; asked earlier, it
  // would just show the tab again.
  jobs.await_lightroom(*a.lr_job, [](const lightroom::Status& s) {
    return std::holds_alternative<lightroom::phase::NoLibrary>(s.phase);
  });
  // The gate's locals end with this test; the next job must not reach them.
  jobs.lr_library = [] { return std::nullopt; };
  a.open_lightroom();
  EXPECT_EQ(jobs.lightroom.size(), 2u) << "an ended job is replaced";
  jobs.await_lightroom(*a.lr_job, [](const lightroom::Status& s) {
    return std::holds_alternative<lightroom::phase::NoLibrary>(s.phase);
  });

  // The tab closes with the job gone; a raised changed flag refreshes the listing once.
  a.lr_job->changed->store(true);
  // Lowered after the flag was raised, so that it can only be the draining that sets it.
  a.needs_refresh = false;
  a.drain_lightroom();
  EXPECT_TRUE(a.needs_refresh);
  EXPECT_FALSE(a.lr_job->changed->load());
  // The tab follows the job: with no job there is nothing to show, and the next frame closes it.
  a.lr_job.reset();
  frame();
  EXPECT_FALSE(a.lr_dialog_open);
}

// At start, a catalog that still expects originals from Lightroom and a library in Pictures open a
// job in resume mode, once.
TEST_F(Lightroom, ResumesOnceWhenOriginalsAreExpected) {
  testing::TempDir home("lr-home");
  std::filesystem::create_directories(home / "Pictures" / "Lightroom Library.lrlibrary");
  const char* old = std::getenv("HOME");
  // Copied at once, because setenv may invalidate the pointer getenv returned. Afterwards the
  // pointer is used only to tell whether there was a value.
  const std::string saved = old ? old : "";
  ::setenv("HOME", home.path().c_str(), 1);
  const auto photo = add_photo(lib, "x.jpg", 1);
  // Recorded before the start, as resuming is decided from what the catalog expects and from the
  // library folder in Pictures. Here both conditions hold.
  ASSERT_TRUE(lib.catalog().expect_original(std::string(64, 'a'), photo, "x.jpg", 10, "lightroom"));
  App& a = start();
  settle_keychain();
  // The second frame is there for "once": the conditions still hold in it, and it must not start a
  // second job. HOME is put back only after both.
  frame();
  frame();
  if (old) ::setenv("HOME", saved.c_str(), 1);
  else ::unsetenv("HOME");
  ASSERT_EQ(jobs.lightroom.size(), 1u);
  EXPECT_TRUE(jobs.lightroom[0].resume);
  EXPECT_FALSE(a.lr_dialog_open) << "resuming shows nothing";
}

class Listing : public AppFixture {};

// The counts kept with the selection follow every change of the selection, the listing, the
// tilted photos and the view; each step checks them against a count made afresh.
TEST_F(Listing, SelectionCountsFollowEveryChange) {
  std::vector<model::AssetId> photos;
  for (int i = 0; i < 6; ++i) photos.push_back(add_photo(lib, "c" + std::to_string(i) + ".jpg", i));
  App& a = start();
  frame();
  frame();  // the sidebar's lists (and the tilted photos they carry) are read
  ASSERT_FALSE(a.lists_stale);
  ASSERT_EQ(a.ids.size(), 6u);
  // The plain definition of the number, counted over the listing each time. The App keeps its own
  // count up to date instead, and the two may never differ.
  auto fresh_tilted = [&] {
    std::size_t n = 0;
    for (const auto& id : a.ids) n += a.selection.contains(id) && a.tilted.contains(id);
    return n;
  };
  struct Step {
    std::string name;
    std::function<void()> change;
    std::size_t targets, tilted;
  };
  // The steps build on one another, so their order matters. Indexes 1 and 4 are tilted.
  // Deselecting 1 leaves 5 selected and 1 tilted; trashing the photo at 4 leaves 4 and 0. The
  // photo at 1 was deselected but never left the listing, so selecting 0 and 1 in the last step
  // gives 2 and 1. The loupe counts the focus alone and leaves the selection as it was, hence 4
  // again in the grid.
  const std::vector<Step> steps = {
      {"one clicked", [&] { a.click(0, false, false); }, 1, 0},
      {"all selected", [&] { a.select_all(); }, 6, 0},
      {"two found tilted", [&] { a.set_tilted({a.ids[1], a.ids[4]}); }, 6, 2},
      {"one deselected", [&] { a.click(1, true, false); }, 5, 1},
      {"a selected photo leaves the listing",
       [&] {
         ASSERT_TRUE(lib.catalog().commit(model::AssetSet{a.ids[4], model::TrashedValue{true}}).has_value());
         // The commit went straight to the catalog, so the App has to be told that its listing is
         // out of date.
         a.needs_refresh = true;
         frame();
       },
       4, 0},
      {"in the loupe the focus alone", [&] { a.view = View::Loupe; }, 1, 0},
      {"back in the grid", [&] { a.view = View::Grid; }, 4, 0},
      {"down to the focus", [&] { a.selection.collapse(); }, 1, 0},
      {"a new selection", [&] { a.selection.assign({a.ids[0], a.ids[1]}); }, 2, 1},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    step.change();
    EXPECT_EQ(a.target_count(), step.targets);
    // The count is kept for speed and the list is made when an edit needs it. If they parted, the
    // window would announce another number of photos than it changes.
    EXPECT_EQ(a.target_count(), a.edit_targets().size());
    EXPECT_EQ(a.tilted_selected(), step.tilted);
    EXPECT_EQ(a.tilted_selected(), fresh_tilted());
  }
}

// The user's edits are taken into the listing in place; after each, listing again from the
// catalog must give exactly what the patch left: rows, ids, stack folding, selection and focus.
TEST_F(Listing, EditsPatchedInPlaceEqualANewListing) {
  std::vector<model::AssetId> photos;
  for (int i = 0; i < 24; ++i) photos.push_back(add_photo(lib, "p" + std::to_string(i) + ".jpg", i));
  catalog::Catalog& cat = lib.catalog();
  // Two stacks of three, one with a cover; an album and a keyword holding every other photo.
  for (int s = 0; s < 2; ++s) {
    // Constructing the id makes a new one. The first stack takes photos 0 to 2, the second 3 to 5,
    // and the other 18 stay single.
    const model::StackId stack;
    ASSERT_TRUE(cat.commit(model::StackCreate{stack, model::StackKind::manual, photos[3 * s + 1]}).has_value());
    for (int k = 0; k < 3; ++k)
      ASSERT_TRUE(cat.commit(model::AssetSet{photos[3 * s + k], model::StackValue{stack}}).has_value());
  }
  const model::CollectionId album;
  ASSERT_TRUE(
      cat.commit(model::CollectionCreate{album, std::nullopt, "Best", model::CollectionKind::manual, std::nullopt})
          .has_value());
  const model::KeywordId keyword;
  ASSERT_TRUE(cat.commit(model::KeywordCreate{keyword, std::nullopt, "sea"}).has_value());
  // Every other photo cuts through the stacks: of the first, photos 0 and 2 are in the album and 1
  // is not. Folding is thus also tried on stacks that are only partly listed.
  for (std::size_t i = 0; i < photos.size(); i += 2) {
    ASSERT_TRUE(cat.commit(model::Membership{album, photos[i], true}).has_value());
    ASSERT_TRUE(cat.commit(model::Tag{photos[i], keyword, true}).has_value());
  }
  App& a = start();
  frame();
  frame();  // the sidebar's lists: the album's kind is known
  ASSERT_TRUE(a.lists_read);

  // Hides the App's own Place within this test; this one only pairs a name with a scope and
  // filters.
  struct Place {
    std::string name;
    Scope scope;
    Filters filters;
  };
  Filters rated;
  rated.min_rating = 3;
  Filters red;
  red.labels = {model::ColorLabel::red};
  Filters unflagged;
  unflagged.flag = model::Flag::none;
  // Each place has a condition that one of the edits below can break, such as a rating under 3 or
  // a removed keyword, so photos have to leave the listing as well as change in it.
  const std::vector<Place> places = {
      {"all", scope::All{}, {}},
      {"rated 3 and up", scope::All{}, rated},
      {"red", scope::All{}, red},
      {"unflagged", scope::All{}, unflagged},
      {"picks", scope::Picks{}, {}},
      {"trash", scope::Trash{}, {}},
      {"album", scope::Collection{album}, {}},
      {"keyword", scope::Keyword{keyword}, {}},
  };
  // A fixed seed with a plain remainder gives the same steps on every standard library, so a
  // failure can be repeated from its place and step number; the standard's distributions are free
  // to differ. pick() needs n above zero, which the refill below ensures for the listing.
  std::mt19937 rng(67);
  auto pick = [&](std::size_t n) { return static_cast<std::size_t>(rng() % n); };
  std::size_t patched = 0, left = 0;
  for (const Place& place : places) {
    SCOPED_TRACE(place.name);
    // The last place's view and open stacks are put back, so each place starts folded and in the
    // grid.
    a.scope = place.scope;
    a.filters = place.filters;
    a.view = View::Grid;
    a.all_stacks_open = false;
    a.open_stacks.clear();
    a.needs_refresh = true;
    a.refresh();
    for (int step = 0; step < 60; ++step) {
      SCOPED_TRACE(step);
      if (a.ids.empty()) {
        // Bring photos back: out of the trash, rated, unflagged and red, into the album and keyword.
        for (const auto& id : photos) {
          // These commits bypass the App on purpose: they prepare the next steps and are not edits
          // under test. Photos are put in the trash only for the trash place, and every other
          // value is chosen to satisfy all places at once.
          ASSERT_TRUE(
              cat.commit(model::AssetSet{id, model::TrashedValue{std::holds_alternative<scope::Trash>(place.scope)}})
                  .has_value());
          ASSERT_TRUE(cat.commit(model::AssetSet{id, model::RatingValue{*model::Rating::try_from(4)}}).has_value());
          ASSERT_TRUE(cat.commit(model::AssetSet{id, model::FlagValue{std::holds_alternative<scope::Picks>(place.scope)
                                                                          ? model::Flag::pick
                                                                          : model::Flag::none}})
                          .has_value());
          ASSERT_TRUE(cat.commit(model::AssetSet{id, model::LabelValue{model::ColorLabel::red}}).has_value());
          ASSERT_TRUE(cat.commit(model::Membership{album, id, true}).has_value());
          ASSERT_TRUE(cat.commit(model::Tag{id, keyword, true}).has_value());
        }
        a.needs_refresh = true;
        a.refresh();
        ASSERT_FALSE(a.ids.empty());
      }
      // A selection: one photo, a few, or all; now and then the loupe, where the focus alone is edited.
      const std::size_t n = a.ids.size();
      // After the index, click() takes whether to toggle that photo and whether to extend the
      // selection up to it. The size n is kept from before the edit, to see afterwards whether
      // photos left.
      switch (pick(4)) {
        case 0: a.click(pick(n), false, false); break;
        case 1:
          a.click(pick(n), false, false);
          a.click(pick(n), true, false);
          a.click(pick(n), true, false);
          break;
        case 2: a.select_all(); break;
        case 3: a.click(pick(n), false, true); break;
      }
      a.view = pick(5) == 0 ? View::Loupe : View::Grid;
      a.refresh();  // the detail the selection asks for
      // Random edits of each kind the user can make. Some change nothing, as setting the flag a
      // photo already has, and that must leave the listing equal too.
      switch (pick(8)) {
        case 0:
          a.edit_selected(model::RatingValue{*model::Rating::try_from(static_cast<std::uint8_t>(pick(6)))});
          break;
        case 1: {
          const model::Flag flags[] = {model::Flag::none, model::Flag::pick, model::Flag::reject};
          a.edit_selected(model::FlagValue{flags[pick(3)]});
          break;
        }
        case 2:
          a.edit_selected(model::LabelValue{
              pick(3) == 0 ? std::nullopt : std::optional(pick(2) ? model::ColorLabel::red : model::ColorLabel::blue)});
          break;
        case 3: a.trash_selected(); break;
        case 4: a.tag_targets(keyword, pick(2) == 0); break;
        case 5: a.member_targets(album, pick(2) == 0); break;
        case 6: {
          model::Develop d;
          d.exposure = static_cast<float>(pick(5)) * 0.25f;
          a.edit_selected(model::DevelopValue{d});
          break;
        }
        case 7:
          // Ratings again, but from 0 to 2 only, so that photos fall below the filter of 3 often
          // enough for leaving to be well tried.
          a.edit_selected(model::RatingValue{*model::Rating::try_from(static_cast<std::uint8_t>(pick(3)))});
          break;
      }
      // For some edits the App asks for a new listing instead of patching. The flag is then still
      // raised, and the next step's refresh carries it out.
      if (a.needs_refresh) continue;  // listed again: nothing patched to compare
      ++patched;
      left += a.ids.size() < n;
      // Copies of what the patch left, taken before the refresh below replaces all of it.
      const auto rows = a.rows;
      const auto ids = a.ids;
      const auto stack_counts = a.stack_counts;
      const auto hidden = a.stacked_hidden;
      const Selection selection = a.selection;
      const auto focus = a.focus;
      a.needs_refresh = true;
      a.refresh();
      ASSERT_EQ(ids, a.ids);
      // Has to stop the test when it fails, as the loop below indexes both lists by the same
      // number.
      ASSERT_EQ(rows.size(), a.rows.size());
      for (std::size_t i = 0; i < rows.size(); ++i) {
        // Gives a failed comparison readable values. The full comparison after it also covers the
        // fields this text leaves out.
        auto said = [](const catalog::query::AssetRow& r) {
          return fmt::format("{} rating {} flag {} label {} develop {}", r.name, r.rating.value(),
                             static_cast<int>(r.flag), r.label ? static_cast<int>(*r.label) : -1,
                             r.develop ? model::to_json(*r.develop) : "none");
        };
        ASSERT_EQ(said(rows[i]), said(a.rows[i])) << i;
        ASSERT_TRUE(rows[i] == a.rows[i]) << i;
      }
      EXPECT_EQ(stack_counts, a.stack_counts);
      EXPECT_EQ(hidden, a.stacked_hidden);
      EXPECT_TRUE(selection == a.selection);
      EXPECT_EQ(focus, a.focus);
    }
  }
  // Both ways were taken: rows changed in place, and rows that left the listing.
  EXPECT_GT(patched, 100u);
  EXPECT_GT(left, 10u);
}

TEST_F(Listing, SelectionWrappersKeepFocusAndRefreshHandsItOn) {
  std::vector<model::AssetId> photos;
  for (int i = 0; i < 5; ++i) photos.push_back(add_photo(lib, "p" + std::to_string(i) + ".jpg", i));
  App& a = start();
  frame();
  ASSERT_EQ(a.ids.size(), 5u);  // newest first
  a.click(1, false, false);
  EXPECT_EQ(a.focus, 1u);
  EXPECT_TRUE(a.detail_stale);
  a.click(3, false, true);
  EXPECT_EQ(a.focus, 3u);
  // Extending from index 1 to 3 selects both ends and the photo between them, 3 in all.
  EXPECT_EQ(a.selection.selected().size(), 3u);
  a.move_to(4, false);
  EXPECT_EQ(a.focus, 4u);
  a.select(2);
  EXPECT_EQ(a.focus, 2u);
  // Moving the focus only marks the detail as stale; the frame reads it.
  frame();
  ASSERT_TRUE(a.detail);
  EXPECT_EQ(a.detail->row.id, a.ids[2]);

  // The focused photo leaves the listing (trashed): the photo now at its place takes over.
  const auto leaving = a.ids[2];
  // Noted before the refresh. When the photo at 2 goes, this one moves up from 3 to 2, so the
  // index of the focus stays the same while its id changes.
  const auto next = a.ids[3];
  ASSERT_TRUE(lib.catalog().commit(model::AssetSet{leaving, model::TrashedValue{true}}).has_value());
  a.needs_refresh = true;
  frame();
  ASSERT_EQ(a.ids.size(), 4u);
  EXPECT_EQ(a.selection.focus, next);
  EXPECT_EQ(a.focus, 2u);
  // The new focus is also selected, so an edit made right after has a target.
  EXPECT_TRUE(a.selection.contains(next));
}

TEST_F(Listing, FilterFollowsScopeAndFilters) {
  App& a = start();
  const auto album = add_album(lib, "A");
  a.filters.text = "   ";
  a.filters.min_rating = 3;
  a.filters.flag = model::Flag::reject;
  a.scope = scope::Picks{};
  auto f = a.filter();
  EXPECT_FALSE(f.text) << "blank search text is no condition";
  // The scope wins over the filter: picks means flagged as pick, even though the user's own filter
  // says reject. The trash sets no flag, so there the user's choice counts again.
  EXPECT_EQ(f.flag, model::Flag::pick);
  EXPECT_EQ(f.min_rating, 3);
  a.scope = scope::Trash{};
  a.filters.text = "sea";
  f = a.filter();
  EXPECT_TRUE(f.trashed);
  EXPECT_EQ(f.flag, model::Flag::reject);
  EXPECT_EQ(f.text, "sea");
  a.scope = scope::Collection{album};
  EXPECT_EQ(a.filter().collection, album);
}

}  // namespace
}  // namespace brisolt::desktop

namespace brisolt::desktop {
namespace {

TEST_F(Listing, PreviewsReachTheFrameLoop) {
  PhotoSpec p;
  // The original has no path on this machine, so the thumbnail can come only from the preview
  // cache.
  p.files.push_back({model::FileRole::original, "sea.jpg", std::nullopt, ""});
  p.thumb = brisolt::testing::seascape(120, 80, 2);
  lib.add(p);
  App& a = start();
  // Counted before the first frame: the grid asks for the thumbnail in that frame, and the
  // worker's repaint may come before the frame returns.
  int seen = repaints.count();
  frame();
  ASSERT_EQ(a.rows.size(), 1u);
  const auto key = *a.rows[0].cache_key();
  // The frame has only asked for the thumbnail. Textures are made on the frame loop, so even a
  // very quick worker is not seen before the next frame.
  EXPECT_FALSE(a.previews->get(key, imaging::PreviewSize::Thumb));
  // A worker reads the cached thumbnail, sends it and then asks for a repaint; the next frame
  // uploads it.
  while (!a.previews->get(key, imaging::PreviewSize::Thumb)) {
    ASSERT_TRUE(repaints.wait_beyond(seen));
    // Read before the frame, so a repaint that arrives while the frame runs still counts as new in
    // the next round.
    seen = repaints.count();
    frame();
  }
  auto texture = a.previews->get(key, imaging::PreviewSize::Thumb);
  ASSERT_TRUE(texture);
  EXPECT_EQ(texture->width, 120u);
  // Asking for the same preview in several frames must not upload it more than once.
  EXPECT_EQ(gpu.live, 1);
}

}  // namespace
}  // namespace brisolt::desktop

namespace brisolt::desktop {
namespace {

TEST_F(Listing, TheFirstFrameListsTheGridAndTheSideListsFollow) {
  add_photo(lib, "a.jpg", 1);
  add_album(lib, "Trips");
  App& a = start();
  // Taken after the start, so the comparison below sees only repaints from the first frame on.
  const int seen = repaints.count();
  frame();
  EXPECT_EQ(a.rows.size(), 1u);
  // The side lists are put off so that the photos appear sooner. The repaint asked for is what
  // brings the second frame, without which the albums would stay missing until the user did
  // something.
  EXPECT_TRUE(a.lists_stale);
  EXPECT_TRUE(a.albums.empty());
  EXPECT_GT(repaints.count(), seen) << "a second frame is asked for";
  frame();
  EXPECT_FALSE(a.lists_stale);
  ASSERT_EQ(a.albums.size(), 1u);
  EXPECT_EQ(a.albums[0].name, "Trips");
  EXPECT_EQ(a.stats.assets, 1);
}

}  // namespace
}  // namespace brisolt::desktop

namespace brisolt::desktop {
namespace {

class RestingFocus : public AppFixture {};

TEST_F(RestingFocus, MarksOpenedPhotosAndWatchesMissingOriginals) {
  brisolt::testing::ManualClock clock;
  // Given before start() so that the App times its checks for missing originals by the manual
  // clock.
  steady = clock.steady();
  const auto file = lib.write_image("here.jpg", brisolt::testing::scene(64, 48, 1));
  PhotoSpec here;
  here.files.push_back({model::FileRole::original, "here.jpg", file, ""});
  // Puts this photo at index 0 and the one without a local original at index 1, which the steps
  // below rely on.
  here.time = brisolt::testing::at(11, 0, 3);  // newer: listed first
  const auto a_id = lib.add(here);
  const auto b_id = add_photo(lib, "elsewhere.jpg", 2);  // no local copy of its original
  App& a = start();
  frame();
  ASSERT_EQ(a.ids, (std::vector<model::AssetId>{a_id, b_id}));

  // Reads the ledger from the catalog each time, so it shows what was really stored. Keys are the
  // photos' ids, and a set makes repeated openings of one photo count once.
  auto opened = [&] {
    auto ledger = lib.catalog().media_ledger("opened");
    EXPECT_TRUE(ledger.has_value());
    std::set<std::string> keys;
    for (const auto& [k, e] : *ledger) keys.insert(k);
    return keys;
  };
  // Time moves first, so the frame sees the new view and photo at the later time.
  auto step = [&](View v, std::size_t i, std::chrono::milliseconds later) {
    clock.advance(later);
    a.view = v;
    a.select(i);
    frame();
  };

  step(View::Grid, 1, {});
  EXPECT_TRUE(opened().empty()) << "nothing is opened in the grid";
  EXPECT_FALSE(a.original_wanted) << "the grid asks for nothing";

  step(View::Loupe, 0, {});
  EXPECT_EQ(opened(), std::set<std::string>{a_id.to_string()});
  EXPECT_FALSE(a.original_wanted);

  // Only 100 milliseconds after the last check, yet the missing original is noticed: a newly
  // opened photo is looked at straight away, and the half-second interval applies to looking again
  // at the same one.
  step(View::Loupe, 1, std::chrono::milliseconds(100));
  EXPECT_EQ(opened(), (std::set<std::string>{a_id.to_string(), b_id.to_string()}));
  EXPECT_EQ(a.original_wanted, b_id) << "detected, though no sync runner asks for it";

  // The original lands; the next check, more than half a second later, sees it.
  auto files = lib.catalog().asset_files(b_id);
  // The file's id is needed to give it a local path; the photo must therefore already have a file
  // on record, even with nothing on disk.
  ASSERT_TRUE(files && !files->empty());
  const auto landed = lib.write_image("elsewhere.jpg", brisolt::testing::scene(64, 48, 2));
  ASSERT_TRUE(lib.catalog().set_local_path((*files)[0].id, landed, std::nullopt).has_value());
  // The last check was made when the photo was opened. At 500 milliseconds the old answer still
  // stands; one more makes 501 and the file is looked for again. The frame at 500 must not restart
  // the interval.
  clock.advance(std::chrono::milliseconds(500));
  frame();
  EXPECT_EQ(a.original_wanted, b_id) << "exactly half a second is not more";
  clock.advance(std::chrono::milliseconds(1));
  frame();
  EXPECT_FALSE(a.original_wanted);

  // Leaving and reopening the photo looks again at once. Its original is now here, so nothing is
  // wanted, and the ledger still has two entries since this photo was in it already.
  step(View::Grid, 1, {});
  step(View::Loupe, 1, {});
  EXPECT_EQ(opened().size(), 2u);
  EXPECT_FALSE(a.original_wanted);
}

}  // namespace
}  // namespace brisolt::desktop
