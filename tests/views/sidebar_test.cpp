// The sidebar: counts, the album and keyword trees, the Library rows, the status footer's summary,
// album creation and deletion, and the lists read on their own thread.
#include "views/sidebar.h"

#include <gtest/gtest.h>

#include <chrono>

#include "app/app.h"
#include "app/side_lists.h"
#include "support/app/app_fixture.h"
#include "views/status_footer.h"

namespace brisolt::desktop {
namespace {

using brisolt::testing::add_photo;
using brisolt::testing::AppFixture;
using brisolt::testing::WriteLock;
using catalog::query::CollectionRow;
using catalog::query::KeywordRow;
using model::CollectionKind;

// The rows sit on both sides of each comma: 999 has none, 1000 gains one, and the largest 64-bit
// value gives six commas with a leading group of two digits. That last row also rules out a detour
// through a signed or narrower type.
TEST(Thousands, GroupsOfThree) {
  struct Row {
    std::uint64_t n;
    const char* text;
  };
  for (const Row& r :
       {Row{0, "0"}, Row{7, "7"}, Row{999, "999"}, Row{1000, "1,000"}, Row{12345, "12,345"}, Row{999999, "999,999"},
        Row{1234567, "1,234,567"}, Row{18446744073709551615ULL, "18,446,744,073,709,551,615"}}) {
    SCOPED_TRACE(r.text);
    EXPECT_EQ(thousands(r.n), r.text);
  }
}

// The maximum is 24% of the window, held between 210 and 380: 1000 gives 240, 2000 would give 480
// and is cut to 380, 600 would give 144 and is raised to 210. The initial width is 252 clamped to
// that range, so a 900 window starts at its maximum, 216.
TEST(SidebarWidth, RangeFollowsTheWindow) {
  struct Row {
    float window, max, initial;
  };
  for (const Row& r :
       {Row{900, 216, 216}, Row{1000, 240, 240}, Row{1440, 345.6f, 252}, Row{2000, 380, 252}, Row{600, 210, 210}}) {
    SCOPED_TRACE(r.window);
    const auto w = sidebar::width_range(r.window);
    EXPECT_EQ(w.min, 210);
    EXPECT_FLOAT_EQ(w.max, r.max);
    EXPECT_FLOAT_EQ(w.initial, r.initial);
  }
}

TEST(SideLists, LowerCaseAndNameOrder) {
  struct Row {
    const char* text;
    const char* lower;
  };
  // Lower-casing has to work on whole UTF-8 characters, hence the accented and Greek rows. A byte
  // that is not valid UTF-8 passes through unchanged instead of being dropped or replaced.
  for (const Row& r : {Row{"Banana", "banana"}, Row{"ÉCOLE", "école"}, Row{"ΣΟΦΙΑ", "σοφια"}, Row{"Ärger", "ärger"},
                       Row{"bad \xff byte", "bad \xff byte"}, Row{"", ""}}) {
    SCOPED_TRACE(r.text);
    EXPECT_EQ(side::lower(r.text), r.lower);
  }
  EXPECT_TRUE(side::name_before("apple", "apricot"));
  EXPECT_TRUE(side::name_before("apricot", "Banana"));
  EXPECT_TRUE(side::name_before("Trip", "trips")) << "a prefix first";
  // Names that differ only by case compare as equal, so neither comes before the other. A sort
  // needs this strictness: answering true in both directions would break its ordering contract.
  EXPECT_FALSE(side::name_before("banana", "Banana"));
}

// Each row gets a fresh id, so two albums with the same name still stay apart. Leaving out the
// parent puts the album at the top level, and leaving out the count means unknown, which is not
// the same as zero.
CollectionRow album(const char* name, CollectionKind kind, std::optional<model::CollectionId> parent = {},
                    std::optional<int64_t> count = {}) {
  CollectionRow r;
  r.id = model::CollectionId::generate();
  r.name = name;
  r.kind = kind;
  r.parent = parent;
  r.count = count;
  return r;
}

// The trees hold positions into the row list, not rows, so a group only makes sense together with
// the very list it was built from.
std::vector<std::string> names(const std::vector<CollectionRow>& rows, const std::vector<std::size_t>& group) {
  std::vector<std::string> out;
  for (std::size_t i : group) out.push_back(rows[i].name);
  return out;
}

TEST(AlbumTree, BuildAndSort) {
  std::vector<CollectionRow> rows;
  rows.push_back(album("Banana", CollectionKind::manual, {}, 3));
  rows.push_back(album("apricot", CollectionKind::smart));
  rows.push_back(album("apple", CollectionKind::manual, {}, 1));
  rows.push_back(album("2024", CollectionKind::set));
  // The id is copied out here because the later push_back calls can move the rows in memory.
  const auto year = rows.back().id;
  rows.push_back(album("Beach", CollectionKind::manual, year, 10));
  rows.push_back(album("Summer", CollectionKind::set, year));
  rows.push_back(album("Alps", CollectionKind::manual, year, 5));
  rows.push_back(album("Smart in 2024", CollectionKind::smart, year));
  // This parent id belongs to no row. The album must still show up somewhere, so the tree treats
  // it as a root.
  rows.push_back(album("Orphan", CollectionKind::manual, model::CollectionId::generate(), 2));
  rows.push_back(album("zz folder", CollectionKind::set));

  const side::AlbumTree t = side::album_tree(rows);
  struct Row {
    const char* name;
    std::vector<std::size_t> group;
    std::vector<std::string> want;
  };
  // Only folders are set apart. Manual and smart albums share one list ordered by name without
  // regard to case, which is why the smart "apricot" lands between the manual "apple" and
  // "Banana".
  const std::vector<Row> table = {
      {"top level: folders first, then apple, apricot, Banana; a missing parent lists at the top",
       t.roots,
       {"2024", "zz folder", "apple", "apricot", "Banana", "Orphan"}},
      {"inside 2024: the folder Summer first", t.of(year), {"Summer", "Alps", "Beach", "Smart in 2024"}},
      {"an album has no children", t.of(rows[0].id), {}},
  };
  for (const Row& r : table) {
    SCOPED_TRACE(r.name);
    EXPECT_EQ(names(rows, r.group), r.want);
  }
  // The smart album in the folder has no count and the nested folder Summer adds nothing, so only
  // Beach and Alps contribute.
  EXPECT_EQ(side::folder_count(rows, t, year), 15u) << "the direct manual albums 10 + 5";
  // The last row is "zz folder", which has no children: an empty folder answers zero.
  EXPECT_EQ(side::folder_count(rows, t, rows.back().id), 0u);
}

KeywordRow keyword(const char* name, int64_t count, std::optional<model::KeywordId> parent = {}) {
  KeywordRow k;
  k.id = model::KeywordId::generate();
  k.name = name;
  k.count = count;
  k.parent = parent;
  return k;
}

// A total is the keyword's own count plus the totals of its children, stored at the same index as
// its row. Animals is 3 + 5 + 1 = 9 through Cats and Kittens, while "places" has no photos of its
// own and gets 2 from Paris.
TEST(KeywordTree, Totals) {
  std::vector<KeywordRow> rows;
  rows.push_back(keyword("Animals", 3));
  // The parent id is copied into the new row before push_back runs, so growing the vector cannot
  // disturb it.
  rows.push_back(keyword("Cats", 5, rows[0].id));
  rows.push_back(keyword("Kittens", 1, rows[1].id));
  rows.push_back(keyword("places", 0));
  rows.push_back(keyword("Paris", 2, rows[3].id));
  rows.push_back(keyword("empty", 0));
  rows.push_back(keyword("zero child", 0, rows[3].id));
  rows.push_back(keyword("lost", 4, model::KeywordId::generate()));
  // Two keywords naming each other as parent: reached from no root, each keeps its own count.
  rows.push_back(keyword("loop a", 1));
  rows.push_back(keyword("loop b", 1, rows.back().id));
  // The loop can only be closed once both rows exist, since each id is generated when its row is
  // made.
  rows[8].parent = rows[9].id;

  const side::KeywordTree t = side::keyword_tree(rows);
  struct Row {
    std::size_t i;
    std::uint64_t total;
  };
  for (const Row& r :
       {Row{0, 9}, Row{1, 6}, Row{2, 1}, Row{3, 2}, Row{4, 2}, Row{5, 0}, Row{6, 0}, Row{7, 4}, Row{8, 1}, Row{9, 1}}) {
    SCOPED_TRACE(rows[r.i].name);
    EXPECT_EQ(t.totals[r.i], r.total);
  }
  std::vector<std::string> roots;
  for (std::size_t i : t.roots) roots.push_back(rows[i].name);
  // Roots are in name order ignoring case. "lost" is here because its parent is not in the list,
  // and "empty" stays although it has no photos. The two loop rows are absent: each has a parent
  // that exists, so neither is a root.
  EXPECT_EQ(roots, (std::vector<std::string>{"Animals", "empty", "lost", "places"}));
  EXPECT_TRUE(t.any_counted);

  const side::KeywordTree none = side::keyword_tree({keyword("a", 0), keyword("b", 0)});
  EXPECT_FALSE(none.any_counted) << "keywords without photos: no Keywords section";
}

// Every keyword is the child of the one before it, 100,000 levels deep. Summing by recursion would
// need a call frame per level and could overflow the stack, so the totals must be built
// iteratively; the root then collects one photo from each level.
TEST(KeywordTree, DeepChainDoesNotRecurse) {
  std::vector<KeywordRow> rows;
  rows.push_back(keyword("k0", 1));
  for (int i = 1; i < 100000; ++i) rows.push_back(keyword("k", 1, rows.back().id));
  const side::KeywordTree t = side::keyword_tree(rows);
  EXPECT_EQ(t.totals[0], 100000u);
}

// --- the status footer ---

using namespace std::chrono_literals;
using footer::Inputs;
using footer::LrStatus;

TEST(StatusFooter, AgeAndSizeTexts) {
  const auto now = std::chrono::system_clock::now();
  struct Age {
    std::chrono::seconds ago;
    const char* text;
  };
  // Ages are cut down to whole units, never rounded up: 90 s is 1 min and 3599 s is still 59 min.
  // A time in the future, as after a clock correction, reads "just now", and hours are not turned
  // into days.
  for (const Age& r : {Age{-5s, "just now"}, Age{0s, "just now"}, Age{59s, "just now"}, Age{60s, "1 min ago"},
                       Age{90s, "1 min ago"}, Age{3599s, "59 min ago"}, Age{3600s, "1 h ago"}, Age{48h, "48 h ago"}}) {
    SCOPED_TRACE(r.text);
    EXPECT_EQ(footer::age_text(now - r.ago, now), r.text);
  }
  struct Size {
    std::uint64_t bytes;
    const char* text;
  };
  // Units are decimal. Below 1 GB the megabytes are cut down, so one byte short still reads 999
  // MB. From 1 to 10 GB one decimal is rounded, which is how 9.99 becomes "10.0 GB"; from 10 GB on
  // the decimal goes away.
  for (const Size& r :
       {Size{0, "0 MB"}, Size{999'999'999, "999 MB"}, Size{1'000'000'000, "1.0 GB"}, Size{2'500'000'000, "2.5 GB"},
        Size{9'990'000'000, "10.0 GB"}, Size{10'000'000'000, "10 GB"}, Size{123'456'000'000, "123 GB"}}) {
    SCOPED_TRACE(r.text);
    EXPECT_EQ(footer::size_text(r.bytes), r.text);
  }
}

TEST(StatusFooter, SummaryPrecedence) {
  // Two clocks are needed: waits, retries and backup pace are measured on the steady clock, the
  // last sync on the wall clock. Both are read once, so the expected texts don't depend on how
  // long the test runs.
  const auto now = std::chrono::steady_clock::now();
  const auto wall = std::chrono::system_clock::now();
  // The base has no sync status, which stands for no account. Each case adds only what it is
  // about.
  auto base = [&] {
    Inputs in;
    in.now = now;
    in.wall_now = wall;
    in.photos = 12345;
    return in;
  };
  auto synced = [&](footer::Phase p, bool live = true, std::optional<std::chrono::seconds> ago = 90s) {
    footer::SyncStatus s;
    s.phase = std::move(p);
    s.live = live;
    if (ago) s.last_sync = wall - *ago;
    return s;
  };
  // The stage counts megabytes, 900 of 2500, while the pace samples count bytes. They differ by
  // 240 MB, so 120 s apart means 2 MB/s; the 1600 MB left take 800 s, or 13.3 minutes, shown
  // rounded up as 14.
  auto backup = [&](std::chrono::seconds apart) {
    media::MediaStatus m;
    m.stage = "Backing up originals";
    m.stage_done = 900;
    m.stage_total = 2500;
    m.pace.samples = {{now - apart, 1'000'000'000}, {now, 1'240'000'000}};
    return m;
  };
  // The two pairs of numbers serve different stages: done and total give 1200 / 5000 = 0.24 while
  // bringing originals, and the originals pair is what the waiting text shows.
  auto lr = [](LrStatus::Stage stage) {
    LrStatus l;
    l.stage = stage;
    l.done = 1200;
    l.total = 5000;
    l.originals_here = 300;
    l.originals_total = 1000;
    return l;
  };
  struct Row {
    const char* name;
    Inputs in;
    const char* title;
    const char* detail;
    bool busy;
    std::optional<float> progress;
  };
  std::vector<Row> table;
  {
    Inputs in = base();
    table.push_back({"no account", in, "Sync is off", "Sign in to keep every computer the same", false, {}});
  }
  {
    Inputs in = base();
    in.sync = synced(footer::phase::Idle{});
    table.push_back({"idle, live", in, "Synced 1 min ago", "12,345 photos", false, {}});
    // Each table row holds its own copy of the inputs, so changing them here leaves the rows
    // already added as they were.
    in.sync->live = false;
    table.push_back({"idle, reconnecting", in, "Synced 1 min ago · reconnecting", "12,345 photos", false, {}});
    in.sync = synced(footer::phase::Idle{}, true, std::nullopt);
    table.push_back({"idle before any sync", in, "Synced ", "12,345 photos", false, {}});
    in.sync = synced(footer::phase::Idle{}, true, 48h);
    table.push_back({"two days ago", in, "Synced 48 h ago", "12,345 photos", false, {}});
  }
  {
    Inputs in = base();
    in.sync = synced(footer::phase::Syncing{});
    in.expected_originals = 250;
    table.push_back(
        {"syncing, originals still in Lightroom", in, "Syncing edits…", "250 originals still in Lightroom", true, {}});
    // Half a minute would come out as 0 min when cut down, so the wait is held at 1 or more.
    in.sync = synced(footer::phase::Waiting{now + 30s});
    table.push_back({"waiting 30 s: never below a minute",
                     in,
                     "Taking a break · 1 min",
                     "The server asked to slow down",
                     false,
                     {}});
    // The remaining 42.7 s are cut down to whole seconds.
    in.sync = synced(footer::phase::Retrying{now + 42700ms});
    table.push_back({"retrying", in, "Offline", "Trying again in 42 s", false, {}});
    // A retry time already behind now is held at zero, so the countdown never turns negative.
    in.sync = synced(footer::phase::Retrying{now - 5s});
    table.push_back({"retry time passed", in, "Offline", "Trying again in 0 s", false, {}});
  }
  {
    Inputs in = base();
    in.sync = synced(footer::phase::Idle{});
    in.media = backup(120s);
    table.push_back({"backing up with an estimate", in, "Backing up originals · 36%",
                     "900 MB of 2.5 GB · about 14 min left", true, 0.36f});
    // One second less than a minute between samples is too short to judge the pace. The percentage
    // and the amounts stay, only the time left is dropped.
    in.media = backup(59s);
    table.push_back({"backing up, samples under a minute apart", in, "Backing up originals · 36%", "900 MB of 2.5 GB",
                     true, 0.36f});
    // Outside the backup stage the numbers are items, not megabytes. The text names the item being
    // worked on, so 4 done reads "5 of 120", and the progress uses the same 5.
    in.media = media::MediaStatus{};
    in.media.stage = "Sending previews";
    in.media.stage_done = 4;
    in.media.stage_total = 120;
    table.push_back({"another media step", in, "Sending previews", "5 of 120", true, 5.0f / 120});
  }
  {
    Inputs in = base();
    // Lightroom work and a backup are both set here on purpose: the stop has to hide them, with no
    // busy mark and no progress.
    in.sync = synced(footer::phase::Stopped{"Library belongs to another account"});
    in.lr = lr(LrStatus::Stage::Bringing);
    in.media = backup(120s);
    table.push_back(
        {"stopped wins over everything", in, "Sync stopped", "Library belongs to another account", false, {}});
    // With the stop gone, the same Lightroom work takes the title and the progress bar, and the
    // backup shrinks to a note at the end of the detail.
    in.sync = synced(footer::phase::Idle{});
    table.push_back({"bringing originals during a backup", in, "Bringing originals from Lightroom",
                     "1,200 of 5,000 · backing up originals", true, 0.24f});
    // The stage is still Bringing and the backup is still set, yet the pause reason replaces both
    // texts and clears the busy mark and the progress.
    in.lr->paused = "Lightroom is open";
    table.push_back({"paused", in, "Paused", "Lightroom is open", false, {}});
  }
  {
    Inputs in = base();
    // Waiting for Lightroom is not activity of its own, so the title stays with the sync state and
    // only the detail changes.
    in.lr = lr(LrStatus::Stage::Waiting);
    table.push_back({"waiting for Lightroom, no account",
                     in,
                     "Sync is off",
                     "Waiting for Lightroom · 300 of 1,000 here",
                     false,
                     {}});
    in.lr = lr(LrStatus::Stage::SettingUp);
    // A zero total gives no progress at all, since the fraction would divide by zero.
    in.lr->total = 0;
    table.push_back({"setting up without a total", in, "Setting up from Lightroom", "1,200 of 0", true, {}});
  }
  for (const Row& r : table) {
    SCOPED_TRACE(r.name);
    const footer::Summary s = footer::summary(r.in);
    EXPECT_EQ(s.title, r.title);
    EXPECT_EQ(s.detail, r.detail);
    EXPECT_EQ(s.busy, r.busy);
    // This must be an ASSERT: it ends the test on a mismatch, so the dereferences below run only
    // when both values exist.
    ASSERT_EQ(s.progress.has_value(), r.progress.has_value());
    if (r.progress) {
      EXPECT_NEAR(*s.progress, *r.progress, 1e-6);
    }
  }
}

// --- rows and actions on a real library ---

class Sidebar : public AppFixture {};

TEST_F(Sidebar, LibraryRowsFollowTheCounts) {
  for (int i = 0; i < 3; ++i) add_photo(lib, "p" + std::to_string(i) + ".jpg", i);
  App& a = start();
  frame();
  frame();
  auto titles = [&] {
    std::vector<std::string> out;
    for (const auto& r : sidebar::library_rows(a)) out.push_back(r.title);
    return out;
  };
  EXPECT_EQ(titles(), (std::vector<std::string>{"All Photographs", "Picks", "Trash"}));
  EXPECT_EQ(sidebar::library_rows(a)[0].count, 3u);
  EXPECT_FALSE(sidebar::library_rows(a)[2].count) << "Trash shows no count";

  // A pass in progress is enough to insert the Tilted row, ahead of Trash, with a count of 0
  // instead of none.
  a.level_progress = jobs::LevelProgress{12, 340};
  auto rows = sidebar::library_rows(a);
  ASSERT_EQ(rows.size(), 4u);
  EXPECT_EQ(rows[2].title, "Tilted");
  EXPECT_EQ(rows[2].count, 0u) << "a running pass shows the row before anything was found";
  a.level_progress.reset();
  // Clearing the progress removed Tilted again, as nothing was found. One group of two photos
  // brings in Duplicates at the same position.
  a.duplicates = {{a.ids[0], a.ids[1]}};
  EXPECT_EQ(titles(), (std::vector<std::string>{"All Photographs", "Picks", "Duplicates", "Trash"}));

  // A click on a place lists it in the grid; on the current place it changes nothing.
  a.view = View::Loupe;
  // The flags are cleared first, so finding them set afterwards proves that choose raised them.
  a.needs_refresh = a.lists_stale = a.detail_stale = false;
  sidebar::choose(a, scope::Picks{});
  EXPECT_EQ(a.scope, Scope(scope::Picks{}));
  EXPECT_EQ(a.view, View::Grid);
  EXPECT_TRUE(a.needs_refresh && a.lists_stale && a.detail_stale);
  a.needs_refresh = false;
  // The view is moved off the grid again, so a second click that wrongly switched views would
  // show.
  a.view = View::Loupe;
  sidebar::choose(a, scope::Picks{});
  EXPECT_FALSE(a.needs_refresh);
  EXPECT_EQ(a.view, View::Loupe);
}

TEST_F(Sidebar, CreateAndDeleteAlbums) {
  add_photo(lib, "p.jpg", 1);
  App& a = start();
  frame();
  struct Row {
    const char* name;
    const char* typed;
    bool created;
  };
  // The order matters: the two refused names come first and must leave the scope alone, and the
  // last row creates the album that the checks after the loop expect to be current. Spaces and
  // tabs are trimmed from both ends before the name is tested for being empty.
  for (const Row& r : {Row{"blank", "   ", false}, Row{"empty", "", false}, Row{"trimmed", "  Trips \t", true}}) {
    SCOPED_TRACE(r.name);
    const Scope before = a.scope;
    EXPECT_EQ(sidebar::create_album(a, r.typed), r.created);
    if (!r.created) {
      EXPECT_EQ(a.scope, before);
    }
  }
  ASSERT_TRUE(std::holds_alternative<scope::Collection>(a.scope));
  const auto id = std::get<scope::Collection>(a.scope).id;
  auto listed = lib.catalog().collections();
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ((*listed)[0].name, "Trips");
  EXPECT_EQ((*listed)[0].kind, CollectionKind::manual);
  EXPECT_FALSE((*listed)[0].parent);

  {
    // A failed commit leaves the place as it was: the grid would list an album that is not there.
    WriteLock lock(a.catalog, lib.catalog());
    // The scope is moved off the new album first, so that a creation that switched before
    // committing would be noticed.
    a.scope = scope::All{};
    EXPECT_FALSE(sidebar::create_album(a, "Never"));
    EXPECT_EQ(a.scope, Scope(scope::All{}));
    ASSERT_TRUE(a.toast);
    EXPECT_TRUE(a.toast->starts_with("Couldn't save: ")) << *a.toast;
  }
  // The lock went away with its block, so this commit can succeed. The album is made current by
  // hand because the scope only has to fall back to All when the deleted album is the one listed.
  a.scope = scope::Collection{id};
  EXPECT_TRUE(sidebar::delete_collection(a, id));
  EXPECT_EQ(a.scope, Scope(scope::All{})) << "deleting the listed album lists everything";
  listed = lib.catalog().collections();
  ASSERT_TRUE(listed);
  EXPECT_TRUE(listed->empty());
}

TEST_F(Sidebar, BadgesAndKeepHint) {
  App& a = start();
  const auto kept = model::CollectionId::generate(), plain = model::CollectionId::generate();
  a.stored_albums.insert(kept);
  // Without a syncer there is no media status, so the badge for a kept album comes from
  // stored_albums alone.
  EXPECT_EQ(sidebar::badges(a, kept), theme::glyph(0xE586));
  EXPECT_FALSE(sidebar::badges(a, plain));
  EXPECT_EQ(sidebar::keep_here_hint(a, kept), "Its originals come here, and stay.");
  EXPECT_EQ(sidebar::keep_here_hint(a, plain),
            "Every original is on this computer already (Keep all). This counts once you choose Optimize.");

  // With a media status: shares (an expired one shows nothing) and per-album progress.
  a.syncer = sync::Syncer::idle();
  // This reference points into the syncer's status, so it must not be used after the reset at the
  // end of the test.
  media::MediaStatus& m = *a.syncer->media_status;
  m.shares.resize(2);
  // Shares name their album by the id's text form, while kept_albums is keyed by the id itself.
  m.shares[0].collection = kept.to_string();
  m.shares[1].collection = plain.to_string();
  m.shares[1].expired = true;
  m.kept_albums[kept] = {3, 10};
  m.archived_bytes = 1;
  // The share badge comes first, then the kept badge, with one space between them.
  EXPECT_EQ(sidebar::badges(a, kept), theme::glyph(0xE408) + " " + theme::glyph(0xE586));
  EXPECT_FALSE(sidebar::badges(a, plain)) << "an expired share";
  EXPECT_EQ(sidebar::keep_here_hint(a, kept), "3 of 10 originals here; the rest are coming.");
  // When both numbers are equal the hint changes from progress to the finished wording, instead of
  // saying "10 of 10" with the rest still coming.
  m.kept_albums[kept] = {10, 10};
  EXPECT_EQ(sidebar::keep_here_hint(a, kept), "All 10 originals are here, and stay.");
  EXPECT_EQ(sidebar::keep_here_hint(a, plain), "Its originals come here and stay, whatever Optimize frees.");
  a.syncer.reset();
}

// The card reads the sync runner's status every frame: a signed-in library that syncs never
// reads "Sync is off".
TEST_F(Sidebar, TheFooterReadsTheSyncStatus) {
  App& a = start();
  // No syncer means no sync status in the inputs, and that absence is what reads as off.
  EXPECT_EQ(footer::summary(footer::inputs(a)).title, "Sync is off");
  a.syncer = sync::Syncer::idle();
  struct Row {
    const char* name;
    sync::Phase phase;
    const char* title;
  };
  const auto later = std::chrono::steady_clock::now() + std::chrono::minutes(3);
  const Row rows[] = {
      {"syncing", {sync::Phase::Syncing{}}, "Syncing edits…"},
      {"stopped", {sync::Phase::Stopped{"this version is too old"}}, "Sync stopped"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    a.syncer->sync_status->change([&](sync::Status& st) { st.phase = r.phase; });
    // The inputs are built again after each change, since they carry the status as it was when
    // they were taken.
    const footer::Inputs in = footer::inputs(a);
    ASSERT_TRUE(in.sync);
    EXPECT_EQ(footer::summary(in).title, r.title);
  }
  a.syncer->sync_status->change([&](sync::Status& st) {
    // The retry moment is a steady clock time and must arrive in the footer's own phase type
    // unshifted, because the countdown is worked out from it.
    st.phase.value = sync::Phase::Retrying{later, "network"};
    // The wall time is seconds plus nanoseconds. Both parts must survive the conversion:
    // 1,700,000,000 s and half a second make 1,700,000,000,500 ms.
    st.last_synced = base::WallTime{1'700'000'000, 500'000'000};
    st.live = true;
  });
  const footer::Inputs in = footer::inputs(a);
  ASSERT_TRUE(in.sync);
  ASSERT_TRUE(std::holds_alternative<footer::phase::Retrying>(in.sync->phase));
  EXPECT_EQ(std::get<footer::phase::Retrying>(in.sync->phase).until, later);
  ASSERT_TRUE(in.sync->last_sync);
  EXPECT_EQ(std::chrono::duration_cast<std::chrono::milliseconds>(in.sync->last_sync->time_since_epoch()).count(),
            1'700'000'000'500);
  EXPECT_TRUE(in.sync->live);
  a.syncer.reset();
}

// The lists are read on their own thread: the frame only takes the answer.
TEST_F(Sidebar, LoaderReadsTheListsOffTheFrame) {
  // The loop overwrites this each time, so it ends as the id of the last photo added. Which photo
  // gets the tag makes no difference to the counts.
  model::AssetId first;
  for (int i = 0; i < 4; ++i) first = add_photo(lib, "p" + std::to_string(i) + ".jpg", i);
  // One path creates both keywords, Animals and its child Cats, and returns the id of the last
  // one. The tag below therefore goes on Cats only.
  auto k = lib.catalog().ensure_keyword_path("Animals/Cats");
  ASSERT_TRUE(k);
  ASSERT_TRUE(lib.catalog().commit(model::Tag{first, *k, true}));
  ASSERT_TRUE(lib.catalog().commit(
      model::CollectionCreate{model::CollectionId::generate(), std::nullopt, "Trips", CollectionKind::manual, {}}));

  // The loader is given the library's paths instead of the open catalog. Everything above is
  // committed before the request, so the read can see it.
  side::Loader loader(lib.paths(), nullptr);
  loader.request();
  EXPECT_TRUE(loader.busy());
  // The loader counts as busy from the request until its answer is taken, so the test waits here
  // before checking that it is idle.
  auto lists = loader.take_for(30);
  ASSERT_TRUE(lists);
  EXPECT_FALSE(loader.busy());
  EXPECT_EQ(lists->stats.assets, 4);
  ASSERT_EQ(lists->albums.size(), 1u);
  EXPECT_EQ(lists->albums[0].name, "Trips");
  ASSERT_EQ(lists->keywords.size(), 2u);
  ASSERT_EQ(lists->keyword_tree.roots.size(), 1u);
  // Animals has no photo of its own: the 1 comes up from Cats, so the tree arrives already
  // totalled from the loader's thread.
  EXPECT_EQ(lists->keyword_tree.totals[lists->keyword_tree.roots[0]], 1u) << "Animals counts its child's photo";
  EXPECT_FALSE(loader.take()) << "one read, one answer";
}

// The sidebar draws headless over albums and keywords without touching the catalog.
TEST_F(Sidebar, DrawsAFrameWithAlbumsAndKeywords) {
  add_photo(lib, "p.jpg", 1);
  App& a = start();
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(sidebar::create_album(a, "Album " + std::to_string(i)));
  // Creating an album makes it the current place, so the scope is put back to All. Setting it
  // directly raises no flags the way choose does, hence the explicit refresh on the next line.
  a.scope = scope::All{};
  a.needs_refresh = true;
  // This is a request to open a section, not a record of open ones: the sidebar empties the list
  // when it draws, which the last check relies on.
  a.open_sections.push_back("keywords");
  frame();
  frame();
  ASSERT_EQ(a.albums.size(), 3u);
  ASSERT_FALSE(a.pane_rects.empty());
  EXPECT_EQ(a.pane_rects[0].Min.x, 8);
  EXPECT_TRUE(a.open_sections.empty()) << "taken by the sidebar";
}

}  // namespace
}  // namespace brisolt::desktop
