/*
 * Checks which rows, order and errors a catalog listing gives for an AssetFilter, by running real
 * SQL against a test catalog. The ListingTest cases commit model operations, call list_assets and
 * compare ids or row fields; a few write to the tables directly to get states that are awkward or
 * impossible to reach through commits. The FilterJson cases need no catalog and cover the JSON
 * text that a smart collection stores as its query. The commit-during-listing test also changes
 * listing_lookup_limit, which is shared with the rest of the program, so it puts the old value
 * back at the end.
 */
#include <gtest/gtest.h>

#include "base/clock.h"
#include "catalog/catalog.h"
#include "catalog/query.h"
#include "catalog/test_util.h"
#include "support/fixtures.h"

namespace brisolt::catalog {
namespace {

using brisolt::testing::TempDir;
using query::AssetFilter;
using query::Sort;
using testing::make_op;
using testing::nth_id;
using testing::scalar;

// Dereferences the result of try_from without a check, so pass only numbers that try_from accepts
// as a rating.
model::Rating listing_stars(uint8_t n) { return *model::Rating::try_from(n); }

// GoogleTest builds a new fixture object for each TEST_F, so tests can reuse small numbers such as
// photo(1, 1) without meeting rows from another test.
class ListingTest : public testing::CatalogFixture {
 protected:
  // A created photo with a capture time (day of May 2024) and an original file.
  AssetId photo(int n, std::optional<int> day = std::nullopt) {
    // The asset id and the file id both come from n, so n must differ between calls within one
    // test. Leaving out the day leaves capture_time unset, which the tie test uses for its undated
    // photo.
    AssetId a = nth_id<AssetId>(n, 1);
    model::AssetMeta m;
    if (day) m.capture_time = model::CaptureTime::make(2024, 5, *day, 12, 0, 0);
    // The hash is n written as 64 hex digits, so photo(1) gets 63 zeros and a 1. The cache key
    // test rebuilds that same string, and the text filter test finds photo 3 by its name
    // IMG_0003.JPG.
    model::FileMeta f{
        nth_id<FileId>(n, 1),           model::FileRole::original, fmt::format("{:064x}", n), "sha", 1, "jpg",
        fmt::format("IMG_{:04}.JPG", n)};
    commit({model::AssetCreate{a, m}, model::FileAdd{a, f}});
    return a;
  }
  // Keeps the order of the listing, so comparing the result checks sorting as well as membership.
  // EXPECT_TRUE records a failed listing but does not stop, hence the second check before rows is
  // read. A failure then returns an empty list, and the test still fails even where an empty list
  // was expected.
  std::vector<AssetId> ids(const AssetFilter& f) {
    auto rows = cat().list_assets(f);
    EXPECT_TRUE(rows) << rows.error().display();
    std::vector<AssetId> out;
    if (rows)
      for (auto& r : *rows) out.push_back(r.id);
    return out;
  }
};

// Fixes the exact SQL text, the order of the conditions and the order of the bound values for one
// filter that sets rating, flag, labels, keyword, text and collection together.
TEST_F(ListingTest, WorkedExampleConditionsAndParameters) {
  AssetFilter f;
  f.min_rating = 3;
  f.flag = model::Flag::pick;
  f.labels = {model::ColorLabel::red, model::ColorLabel::blue};
  KeywordId k = nth_id<KeywordId>(7);
  CollectionId c = nth_id<CollectionId>(8);
  f.keyword = k;
  f.text = "sea view";
  f.collection = c;
  f.sort = Sort::capture_asc;
  // The collection has to exist before the filter is used, because listing an unknown collection
  // is an error. Being manual, it is matched through its rows in collection_assets and not through
  // a stored query.
  commit({model::CollectionCreate{c, std::nullopt, "Album", model::CollectionKind::manual, std::nullopt}});
  // push_filter appends to what the caller already has. These three conditions hold one
  // placeholder, so params starts with one value, the library; later values must keep matching the
  // question marks from left to right.
  std::vector<std::string> conditions{"a.library = ?", "a.created_hlc IS NOT NULL", "a.trashed = 0"};
  std::vector<query::SqlParam> params{cat().library.to_string()};
  ASSERT_TRUE(cat().push_filter(f, conditions, params));
  EXPECT_EQ(conditions,
            (std::vector<std::string>{
                "a.library = ?", "a.created_hlc IS NOT NULL", "a.trashed = 0", "a.rating >= ?", "a.flag = ?",
                "a.label IN (?,?)", "a.id IN (SELECT asset FROM asset_keywords WHERE keyword = ? AND present = 1)",
                "a.id IN (SELECT asset FROM assets_fts WHERE assets_fts MATCH ?)",
                "a.id IN (SELECT asset FROM collection_assets WHERE collection = ? AND present = 1)"}));
  // Eight values for eight placeholders: the library, one each for rating and flag, two for the
  // labels, then keyword, text and collection. The text "sea view" becomes two quoted words, each
  // with a star, so in SQLite full-text search both must occur and each may be just the start of a
  // longer word.
  EXPECT_EQ(params, (std::vector<query::SqlParam>{cat().library.to_string(), int64_t{3}, "pick", "red", "blue",
                                                  k.to_string(), "\"sea\"* \"view\"*", c.to_string()}));
  EXPECT_EQ(query::sort_order_by(f.sort), "a.capture_time ASC, a.created_hlc ASC");
  // Runs the whole query as well, since comparing strings would not show whether SQLite accepts
  // the statement. Just success is checked; no asset exists here to be listed.
  EXPECT_TRUE(cat().list_assets(f));
}

TEST_F(ListingTest, EachFilterAloneAndCombined) {
  // Capture days 1 to 4 give each photo its own place, so newest first is d, c, b, a before any
  // filter is applied.
  AssetId a = photo(1, 1), b = photo(2, 2), c = photo(3, 3), d = photo(4, 4);
  KeywordId k = nth_id<KeywordId>(1);
  CollectionId album = nth_id<CollectionId>(1);
  // After this commit, a has 5 stars, pick, red and is in the album; b has 3 stars, the title, the
  // keyword and is in the album; c is rejected, blue and had its keyword taken off again; d is in
  // the trash and in the album. The expected lists below follow from this.
  commit({model::AssetSet{a, model::RatingValue{listing_stars(5)}},
          model::AssetSet{b, model::RatingValue{listing_stars(3)}},
          model::AssetSet{a, model::FlagValue{model::Flag::pick}},
          model::AssetSet{c, model::FlagValue{model::Flag::reject}},
          model::AssetSet{a, model::LabelValue{model::ColorLabel::red}},
          model::AssetSet{c, model::LabelValue{model::ColorLabel::blue}},
          model::AssetSet{b, model::TitleValue{"Sea view"}}, model::AssetSet{d, model::TrashedValue{true}},
          model::KeywordCreate{k, std::nullopt, "boat"}, model::Tag{b, k, true}, model::Tag{c, k, true},
          model::Tag{c, k, false},
          model::CollectionCreate{album, std::nullopt, "A", model::CollectionKind::manual, std::nullopt},
          model::Membership{album, a, true}, model::Membership{album, b, true}, model::Membership{album, d, true}});
  // Each case starts from a default filter and changes just the fields it names, so nothing
  // carries over from one case to the next.
  auto with = [](auto set) {
    AssetFilter f;
    set(f);
    return f;
  };
  struct Case {
    const char* name;
    AssetFilter filter;
    std::vector<AssetId> expected;
  };
  // Expected ids are in listing order. The default filter leaves out the trash, so d is missing
  // until trashed is set. Asking for red twice must still give a once, and text made of blanks and
  // quotes must add no condition, since it holds no word to search for.
  const Case cases[] = {
      {"everything, newest first", {}, {c, b, a}},
      {"min rating 0 is no condition", with([](AssetFilter& f) { f.min_rating = 0; }), {c, b, a}},
      {"min rating 3", with([](AssetFilter& f) { f.min_rating = 3; }), {b, a}},
      {"min rating 5", with([](AssetFilter& f) { f.min_rating = 5; }), {a}},
      {"min rating 9", with([](AssetFilter& f) { f.min_rating = 9; }), {}},
      {"flag none", with([](AssetFilter& f) { f.flag = model::Flag::none; }), {b}},
      {"flag pick", with([](AssetFilter& f) { f.flag = model::Flag::pick; }), {a}},
      {"labels red twice",
       with([](AssetFilter& f) { f.labels = {model::ColorLabel::red, model::ColorLabel::red}; }),
       {a}},
      {"labels red or blue",
       with([](AssetFilter& f) { f.labels = {model::ColorLabel::red, model::ColorLabel::blue}; }),
       {c, a}},
      {"keyword, removed tag not counted", with([k](AssetFilter& f) { f.keyword = k; }), {b}},
      {"text", with([](AssetFilter& f) { f.text = "sea"; }), {b}},
      {"text of file name", with([](AssetFilter& f) { f.text = "IMG_0003"; }), {c}},
      {"blank text adds nothing", with([](AssetFilter& f) { f.text = " \t\"\" "; }), {c, b, a}},
      {"album", with([album](AssetFilter& f) { f.collection = album; }), {b, a}},
      {"trash", with([](AssetFilter& f) { f.trashed = true; }), {d}},
      {"trashed album member",
       with([album](AssetFilter& f) {
         // The trashed field picks one side and does not widen the listing: the same album gives b
         // and a without it, and d alone with it.
         f.collection = album;
         f.trashed = true;
       }),
       {d}},
      {"oldest first", with([](AssetFilter& f) { f.sort = Sort::capture_asc; }), {a, b, c}},
      {"combined",
       with([album](AssetFilter& f) {
         // The conditions must hold together. Both a and b are in the album and not in the trash,
         // but b has 3 stars, below 4, and no pick flag, so a is left alone.
         f.collection = album;
         f.min_rating = 4;
         f.flag = model::Flag::pick;
       }),
       {a}},
      {"combined to nothing",
       with([k](AssetFilter& f) {
         // Only b still has the keyword, and its 3 stars are below 4, so the two conditions have
         // no photo in common. An empty result is a success, not an error.
         f.keyword = k;
         f.min_rating = 4;
       }),
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ids(c.filter), c.expected);
  }
}

TEST_F(ListingTest, TiesOnCaptureTimeGoByCreationAndPlaceholdersAreHidden) {
  // With the wall clock held still, the three photos are created at the same clock time. Their
  // creation order must then come from something other than that time, which is what the tie
  // checks below rely on.
  auto frozen = base::ScopedWallClock([] { return base::WallTime{1'700'000'000, 0}; });
  AssetId first = photo(1, 9), second = photo(2, 9), undated = photo(3);
  // A placeholder: an edit that arrived before its create.
  std::vector<model::Op> early{
      make_op(cat().library, 5, nth_id<DeviceId>(1), model::AssetSet{nth_id<AssetId>(99), model::TitleValue{"x"}})};
  ASSERT_TRUE(testing::ingest(cat(), early));
  AssetFilter f;
  // The first two share a capture time, so creation order decides, and it turns round together
  // with the main sort: later created first when descending, earlier first when ascending. SQLite
  // sorts NULL below other values, which puts the undated photo last here and first under
  // capture_asc.
  EXPECT_EQ(ids(f), (std::vector<AssetId>{second, first, undated}));
  f.sort = Sort::capture_asc;
  EXPECT_EQ(ids(f), (std::vector<AssetId>{undated, first, second}));
  f.sort = Sort::import_desc;
  EXPECT_EQ(ids(f), (std::vector<AssetId>{undated, second, first}));
  // The placeholder must not turn up in the trash view either, so both values of trashed are
  // covered.
  f.trashed = true;
  EXPECT_EQ(ids(f), std::vector<AssetId>{});
}

TEST_F(ListingTest, PrimaryFileDisplayNameAndProxyOnly) {
  // The number n goes into both the file id and the hash, so a hash such as b3-2 in a result shows
  // directly which file was chosen as the primary one.
  auto file = [](int n, model::FileRole role, std::string name) {
    return model::FileMeta{nth_id<FileId>(n, 2), role, "b3-" + std::to_string(n), "s", 1, "x", std::move(name)};
  };
  AssetId orig = nth_id<AssetId>(1), proxies = nth_id<AssetId>(2), originals = nth_id<AssetId>(3),
          sidecar = nth_id<AssetId>(4), bare = nth_id<AssetId>(5), alternate = nth_id<AssetId>(6);
  // Each asset tests one choice. An original wins over proxies added before and after it, and an
  // alternate wins over a proxy. Among equals the expected file is the one added last: 5 after 4
  // for the proxies, but 6 after 7 for the originals, so the numbers run in opposite directions.
  // Sidecar and motion files are never chosen here.
  commit({model::AssetCreate{orig, {}}, model::FileAdd{orig, file(1, model::FileRole::proxy, "p1")},
          model::FileAdd{orig, file(2, model::FileRole::original, "o2")},
          model::FileAdd{orig, file(3, model::FileRole::proxy, "p3")}, model::AssetCreate{proxies, {}},
          model::FileAdd{proxies, file(4, model::FileRole::proxy, "p4")},
          model::FileAdd{proxies, file(5, model::FileRole::proxy, "p5")}, model::AssetCreate{originals, {}},
          model::FileAdd{originals, file(7, model::FileRole::original, "o7")},
          model::FileAdd{originals, file(6, model::FileRole::original, "o6")}, model::AssetCreate{sidecar, {}},
          model::FileAdd{sidecar, file(8, model::FileRole::sidecar, "s8.xmp")},
          model::FileAdd{sidecar, file(9, model::FileRole::motion, "m9.mov")}, model::AssetCreate{bare, {}},
          model::AssetCreate{alternate, {}}, model::FileAdd{alternate, file(10, model::FileRole::proxy, "p10")},
          model::FileAdd{alternate, file(11, model::FileRole::alternate, "a11")}});
  // Gives the asset that has just a sidecar and a motion file a name to show. The row supplies the
  // name alone: the asset still has no hash, no cache key and counts as proxy only.
  ASSERT_TRUE(cat().conn.exec("INSERT INTO expected_originals VALUES ('sha', '" + sidecar.to_string() +
                              "', 'Expected.CR3', 1, 'lightroom')"));
  auto rows = cat().list_assets({});
  ASSERT_TRUE(rows);
  // Results are looked up by asset id because none of these assets has a capture time, and their
  // order is not the point here. The empty-set sign marks a missing hash, which keeps it apart
  // from the empty name that the bare asset gets.
  std::map<std::string, std::string> got;
  for (auto& r : *rows)
    got[r.id.to_string()] = r.blake3.value_or("∅") + "|" + r.name + "|" +
                            (r.proxy_only ? "proxy-only" : "has-original") + "|" + r.cache_key().value_or("no key");
  EXPECT_EQ(got[orig.to_string()], "b3-2|o2|has-original|b3-2");
  EXPECT_EQ(got[proxies.to_string()], "b3-5|p5|proxy-only|b3-5");
  EXPECT_EQ(got[originals.to_string()], "b3-6|o6|has-original|b3-6");
  EXPECT_EQ(got[sidecar.to_string()], "∅|Expected.CR3|proxy-only|no key");
  EXPECT_EQ(got[bare.to_string()], "∅||proxy-only|no key");
  EXPECT_EQ(got[alternate.to_string()], "b3-11|a11|has-original|b3-11");
}

TEST_F(ListingTest, CacheKeyAndDamagedDevelop) {
  AssetId a = photo(1, 1);
  std::string blake3 = fmt::format("{:064x}", 1);
  // Lists again on each call, so every check sees the row as stored after the latest commit or
  // update. The row is returned by value because the list it comes from ends with the lambda.
  auto row = [&] {
    auto rows = cat().list_assets({});
    EXPECT_TRUE(rows && rows->size() == 1);
    return rows->front();
  };
  EXPECT_EQ(row().cache_key(), blake3);
  // A develop value with nothing changed must give the same key as no develop value at all, so
  // storing default settings does not alter the key.
  commit({model::AssetSet{a, model::DevelopValue{model::Develop{}}}});
  EXPECT_EQ(row().cache_key(), blake3);
  model::Develop d;
  d.exposure = 0.5f;
  d.contrast = 12.0f;
  d.angle = -1.25f;
  d.crop = model::Crop{0.1f, 0.05f, 0.8f, 0.9f};
  commit({model::AssetSet{a, model::DevelopValue{d}}});
  // An edited photo's key is the hash, then "-e", then the fingerprint as 16 hex digits: 64 + 2 +
  // 16 = 82 characters. The fixed digits also pin the fingerprint itself, so a change in how it is
  // computed breaks this line.
  EXPECT_EQ(row().cache_key(), blake3 + "-e1c3920c98a8c505e");
  EXPECT_EQ(row().cache_key()->size(), 82u);
  // A small fingerprint keeps its leading zeros.
  query::AssetRow r;
  r.blake3 = "x";
  model::Develop small;
  // Tries exposures in steps of 0.001 until a fingerprint falls below 2 to the power 60, which
  // means its first hex digit of 16 is zero. The missing develop value makes the loop run at least
  // once, and the bound keeps it finite; the assertion after it catches a search that found
  // nothing.
  for (int i = 0; i < 100000 && (!r.develop || r.develop->fingerprint() >= (uint64_t{1} << 60)); ++i) {
    small.exposure = static_cast<float>(i) / 1000.0f;
    r.develop = small;
  }
  ASSERT_LT(r.develop->fingerprint(), uint64_t{1} << 60);
  // One character of hash, two for "-e" and 16 digits. Position 3 is therefore the first digit,
  // which would be missing if the number were written without padding.
  EXPECT_EQ(r.cache_key()->size(), 1u + 2u + 16u);
  EXPECT_EQ(r.cache_key()->substr(3, 1), "0");
  // Written by SQL to put an unreadable develop value in the row. The listing still succeeds,
  // treats the photo as having no develop value, and the key falls back to the plain hash.
  ASSERT_TRUE(cat().conn.exec("UPDATE assets SET develop = '{\"exposure\":null}'"));
  EXPECT_EQ(row().develop, std::nullopt);
  EXPECT_EQ(row().cache_key(), blake3);
}

// Separates two kinds of bad data. A wrong rating, flag or stack id makes the whole listing fail
// with a message naming the value or column, while an unreadable label or capture time is
// tolerated and the row is still listed.
TEST_F(ListingTest, CorruptRowsAndUnreadableFields) {
  photo(1, 1);
  struct Case {
    const char* name;
    const char* update;
    std::optional<std::string> error;
  };
  const Case cases[] = {
      {"rating above five", "UPDATE assets SET rating = 6", "corrupt catalog: rating 6"},
      {"unknown flag", "UPDATE assets SET flag = 'Pick'", "corrupt catalog: flag \"Pick\""},
      {"bad stack id", "UPDATE assets SET stack = 'nope'", "corrupt catalog: bad id \"nope\""},
      {"rating as text", "UPDATE assets SET rating = 'x'",
       "sqlite: Invalid column type Text at index: 2, name: rating"},
      {"unknown label is none", "UPDATE assets SET label = 'mauve'", std::nullopt},
      {"label in capitals", "UPDATE assets SET label = 'RED'", std::nullopt},
      {"capture time in another form", "UPDATE assets SET capture_time = '2024:05:01 12:00:00'", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The savepoint lets each case damage the same photo on its own. ROLLBACK TO undoes the update
    // but leaves the savepoint open, so RELEASE is needed to close it before the next case opens
    // one of the same name.
    ASSERT_TRUE(cat().conn.exec("SAVEPOINT t"));
    ASSERT_TRUE(cat().conn.exec(c.update));
    auto rows = cat().list_assets({});
    if (c.error) {
      ASSERT_FALSE(rows);
      EXPECT_EQ(rows.error().display(), *c.error);
    } else {
      ASSERT_TRUE(rows) << rows.error().display();
      EXPECT_EQ(rows->size(), 1u);
    }
    ASSERT_TRUE(cat().conn.exec("ROLLBACK TO t; RELEASE t"));
  }
  // Looks at the values that the tolerant cases above merely let through. Labels are read without
  // regard to case, so RED is red, unlike the flag, where Pick is an error. A capture time that
  // can't be read becomes no time.
  ASSERT_TRUE(cat().conn.exec("UPDATE assets SET label = 'RED', capture_time = 'yesterday'"));
  auto rows = cat().list_assets({});
  ASSERT_TRUE(rows);
  EXPECT_EQ(rows->front().label, model::ColorLabel::red);
  EXPECT_EQ(rows->front().capture_time, std::nullopt);
}

TEST_F(ListingTest, SmartAlbums) {
  AssetId a = photo(1, 1), b = photo(2, 2), c = photo(3, 3);
  commit({model::AssetSet{a, model::RatingValue{listing_stars(4)}},
          model::AssetSet{b, model::RatingValue{listing_stars(2)}},
          model::AssetSet{c, model::RatingValue{listing_stars(5)}},
          model::AssetSet{c, model::FlagValue{model::Flag::pick}}, model::AssetSet{b, model::TrashedValue{true}}});
  CollectionId smart = nth_id<CollectionId>(1), nested = nth_id<CollectionId>(2), empty_smart = nth_id<CollectionId>(3),
               broken = nth_id<CollectionId>(4);
  // Were the stored trashed value used, the smart album would look in the trash, where b has 2
  // stars, and come back empty. The expected c and a show that the caller's own trashed value
  // decides.
  AssetFilter stored;
  stored.min_rating = 3;
  stored.trashed = true;  // plays no part
  stored.sort = Sort::import_desc;
  AssetFilter refers;
  refers.collection = smart;
  auto as_value = [](const AssetFilter& f) { return *json::parse(query::filter_text(f)); };
  // The third collection is smart but has no stored query, so it lists its members like a manual
  // one, which is why a is added to it by hand.
  commit({model::CollectionCreate{smart, std::nullopt, "Good", model::CollectionKind::smart, as_value(stored)},
          model::CollectionCreate{nested, std::nullopt, "Nested", model::CollectionKind::smart, as_value(refers)},
          model::CollectionCreate{empty_smart, std::nullopt, "Plain", model::CollectionKind::smart, std::nullopt},
          model::Membership{empty_smart, a, true}});
  EXPECT_EQ(scalar(cat().conn, "SELECT query FROM collections WHERE id = '" + smart.to_string() + "'"),
            "{\"collection\":null,\"flag\":null,\"keyword\":null,\"labels\":[],\"min_rating\":3,"
            "\"sort\":\"import_desc\",\"text\":null,\"trashed\":true}");
  AssetFilter f;
  f.collection = smart;
  EXPECT_EQ(ids(f), (std::vector<AssetId>{c, a}));
  // The caller's conditions are added to the stored ones. Both c and a have at least 3 stars, but
  // c alone is a pick, and asking for rejects leaves nothing.
  f.flag = model::Flag::pick;
  EXPECT_EQ(ids(f), std::vector<AssetId>{c});
  f.flag = model::Flag::reject;
  EXPECT_EQ(ids(f), std::vector<AssetId>{});
  f = {};
  f.collection = empty_smart;
  EXPECT_EQ(ids(f), std::vector<AssetId>{a});

  struct Case {
    const char* name;
    CollectionId id;
    std::string error;
  };
  // Goes in by SQL because its query is not one that filter_text could write from an AssetFilter:
  // the rating is negative. Column 17 in the expected error is the closing brace, just after -1.
  ASSERT_TRUE(cat().conn.exec("INSERT INTO collections (id, library, kind, name, query) VALUES ('" +
                              broken.to_string() + "', 'l', 'smart', 'Broken', '{\"min_rating\":-1}')"));
  CollectionId missing = nth_id<CollectionId>(9);
  // These are errors and not empty listings. The nested collection could be created without
  // complaint; the reference is refused when it is listed, so one smart collection can't lead on
  // to another.
  const Case cases[] = {
      {"refers to a collection", nested, "smart collections can't reference collections"},
      {"no such collection", missing, "no collection " + missing.to_string()},
      {"stored query unreadable", broken, "json: invalid value: integer `-1`, expected u8 at line 1 column 17"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    AssetFilter g;
    g.collection = c.id;
    auto rows = cat().list_assets(g);
    ASSERT_FALSE(rows);
    EXPECT_EQ(rows.error().display(), c.error);
  }
  // The result has two layers: the outer one tells whether the lookup worked, the inner one
  // whether the collection exists. The query comes back whole, including the trashed and sort
  // values, and a smart collection carries no count. An unknown id is a success with nothing
  // inside, unlike in list_assets.
  auto trashed_album = cat().collection(smart);
  ASSERT_TRUE(trashed_album && *trashed_album);
  EXPECT_EQ((*trashed_album)->query, stored);
  EXPECT_EQ((*trashed_album)->count, std::nullopt);
  auto none = cat().collection(missing);
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
}

// Another connection commits while a listing runs, between its first read and a later one
// (the full read of the files, or catching up with the log): every row still shows one state,
// the one before that commit.
TEST_F(ListingTest, ACommitDuringTheListingIsNotMixedIn) {
  struct Case {
    const char* name;
    size_t lookup_limit;
    const char* files_statement;
  };
  // The order of the cases matters. The first needs a catalog that has not been listed yet, and
  // the second relies on the listings made by the first. Each pairs a lookup limit with the
  // statement during which the other connection commits.
  const Case cases[] = {
      {"first listing reads the files", 1'000'000, "SELECT asset, role, id, blake3, name FROM files"},
      {"later listing catches up with the log", 0, "SELECT body FROM ops WHERE seq >"},
  };
  size_t saved = query::listing_lookup_limit.load();
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    query::listing_lookup_limit = c.lookup_limit;
    AssetId a = nth_id<AssetId>(++n, 7);
    model::FileMeta proxy{nth_id<FileId>(n, 7), model::FileRole::proxy, "old", "sha", 1, "jpg", "old.jpg"};
    model::FileMeta original{nth_id<FileId>(n, 8), model::FileRole::original, "new", "sha", 1, "jpg", "new.jpg"};
    commit({model::AssetCreate{a, {}}, model::FileAdd{a, proxy},
            model::AssetSet{a, model::RatingValue{listing_stars(1)}}});
    // A second connection to the same database file. A commit through cat() would run inside the
    // listing's own connection and so could not show whether the listing is kept apart from other
    // writers.
    Catalog other = testing::open_ok(dir_ / "catalog.db");
    testing::OnStatement hook(cat().conn, c.files_statement, [&] {
      auto r =
          other.commit_all({model::AssetSet{a, model::RatingValue{listing_stars(4)}}, model::FileAdd{a, original}});
      ASSERT_TRUE(r) << r.error().display();
    });
    auto during = cat().list_assets(AssetFilter{});
    // Without this check the test could pass for the wrong reason: if the statement never ran, no
    // commit would have happened and the old state would be seen anyway.
    ASSERT_TRUE(hook.fired());
    ASSERT_TRUE(during) << during.error().display();
    ASSERT_EQ(during->size(), 1u);
    // The other commit changes the rating from 1 to 4 and adds an original. A mixed row would
    // show, for example, 4 stars with the old hash, so fields from both the asset and its files
    // are compared.
    EXPECT_EQ((*during)[0].rating.value(), 1);
    EXPECT_EQ((*during)[0].blake3, "old");
    EXPECT_EQ((*during)[0].name, "old.jpg");
    EXPECT_TRUE((*during)[0].proxy_only);
    // The listing must end its read transaction. If it stayed open, the next listing on this
    // connection would go on seeing the old snapshot and miss the commit.
    EXPECT_FALSE(cat().conn.in_transaction());
    auto after = cat().list_assets(AssetFilter{});
    ASSERT_TRUE(after);
    EXPECT_EQ((*after)[0].rating.value(), 4);
    EXPECT_EQ((*after)[0].blake3, "new");
    EXPECT_FALSE((*after)[0].proxy_only);
    // Moves this asset to the trash so that the next case again finds exactly one row.
    commit({model::AssetSet{a, model::TrashedValue{true}}});
  }
  query::listing_lookup_limit = saved;
}

// The full filter uses values that are easy to lose: the flag none, which differs from no flag
// condition, labels out of their usual order, and text with quotes and a non-ASCII letter. The
// default filter checks that unset fields come back unset.
TEST(FilterJson, WriteAndReadBack) {
  AssetFilter full;
  full.min_rating = 2;
  full.flag = model::Flag::none;
  full.labels = {model::ColorLabel::purple, model::ColorLabel::red};
  full.collection = nth_id<CollectionId>(1);
  full.keyword = nth_id<KeywordId>(2);
  full.text = "é \"x\"";
  full.trashed = true;
  full.sort = Sort::capture_asc;
  for (const AssetFilter& f : {AssetFilter{}, full}) {
    auto back = query::parse_filter(query::filter_text(f));
    ASSERT_TRUE(back) << back.error().to_string();
    EXPECT_EQ(*back, f);
  }
  // Unset fields are written out as null or as their default, with the keys in alphabetical order.
  // Smart collections store this text, so its exact form matters.
  EXPECT_EQ(query::filter_text({}),
            "{\"collection\":null,\"flag\":null,\"keyword\":null,\"labels\":[],\"min_rating\":null,"
            "\"sort\":\"capture_desc\",\"text\":null,\"trashed\":false}");
}

TEST(FilterJson, ReaderRules) {
  struct Case {
    const char* name;
    const char* text;
    std::optional<std::string> error;  // none: reads
  };
  // Missing keys take their defaults, but null is accepted just for optional fields, not for
  // labels, trashed or sort. The rating limit is that of an 8-bit number, 255, and not five stars;
  // a high value such as 9 simply matches nothing in a listing.
  const Case cases[] = {
      {"empty object", "{}", std::nullopt},
      {"unknown keys ignored", "{\"zoom\":[1,{}],\"trashed\":true}", std::nullopt},
      {"array form with defaults", "[3,\"pick\"]", std::nullopt},
      {"null for optional fields", "{\"min_rating\":null,\"flag\":null,\"collection\":null,\"text\":null}",
       std::nullopt},
      {"sort as object", "{\"sort\":{\"import_desc\":null}}", std::nullopt},
      {"rating 255", "{\"min_rating\":255}", std::nullopt},
      {"rating 256", "{\"min_rating\":256}", "invalid value: integer `256`, expected u8"},
      {"rating fraction", "{\"min_rating\":1.5}", "invalid type: floating point `1.5`, expected u8"},
      {"duplicate", "{\"flag\":\"pick\",\"flag\":\"none\"}", "duplicate field `flag`"},
      {"null labels", "{\"labels\":null}", "invalid type: null, expected a sequence"},
      {"null trashed", "{\"trashed\":null}", "invalid type: null, expected a boolean"},
      {"null sort", "{\"sort\":null}", "invalid type: null, expected variant identifier"},
      {"unknown sort", "{\"sort\":\"Capture_desc\"}",
       "unknown variant `Capture_desc`, expected one of `capture_desc`, `capture_asc`, `import_desc`"},
      {"unknown label", "{\"labels\":[\"pink\"]}",
       "unknown variant `pink`, expected one of `red`, `yellow`, `green`, `blue`, `purple`"},
      {"not a record", "7", "invalid type: integer `7`, expected struct AssetFilter"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto v = json::parse(c.text);
    // Parsing must succeed in each case, even with a repeated key, so the error has to come from
    // read_filter. The parsed value therefore has to keep both copies of flag for the duplicate to
    // be noticed.
    ASSERT_TRUE(v);
    auto f = query::read_filter(*v);
    if (c.error) {
      ASSERT_FALSE(f);
      EXPECT_EQ(f.error().message, *c.error);
    } else {
      EXPECT_TRUE(f) << f.error().to_string();
    }
  }
  // In the array form values go by position: the first is the rating, the second the flag. The
  // array may stop early, and the fields after it, such as sort, keep their defaults.
  auto arr = query::parse_filter("[3,\"pick\"]");
  ASSERT_TRUE(arr);
  EXPECT_EQ(arr->min_rating, 3);
  EXPECT_EQ(arr->flag, model::Flag::pick);
  EXPECT_EQ(arr->sort, Sort::capture_desc);
}

}  // namespace
}  // namespace brisolt::catalog
