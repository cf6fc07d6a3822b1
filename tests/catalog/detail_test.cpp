/*
 * Runs the catalog's read queries against small catalogs with known contents: one photo in full,
 * files, tags, collections, covers, keyword paths, stacks, totals and the version. Most data goes
 * in as operations through the fixture's commit helper, so the queries read tables that real
 * commits filled. Ingested operations supply assets that were never created, and raw SQL supplies
 * column values that the tests want the readers to reject or tolerate. Fixed ids from nth_id let
 * the expected results be written out in advance.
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
using testing::make_op;
using testing::nth_id;

// Dereferences the result unchecked, so n must be a star count that try_from accepts; the tests
// here pass 2 and 5.
model::Rating detail_stars(uint8_t n) { return *model::Rating::try_from(n); }

class DetailTest : public testing::CatalogFixture {
 protected:
  // A failed ASSERT leaves only this helper. The failure is reported, but the calling test carries
  // on with its next statement.
  void commit(std::vector<model::OpBody> bodies, std::vector<LocalFile> local = {}) {
    auto r = cat().commit_with_local(std::move(bodies), local);
    ASSERT_TRUE(r) << r.error().display();
  }
  // Nearly every field follows from n, so expectations can be worked out by hand: file(4, ...) has
  // id nth_id<FileId>(4, 3), hash "b3-4", size 400 and name "f4". The sha is the exception: it is
  // "sha" for every file unless the test passes one.
  model::FileMeta file(int n, model::FileRole role, std::string sha = "sha") {
    return model::FileMeta{nth_id<FileId>(n, 3), role,  "b3-" + std::to_string(n), std::move(sha),
                           uint64_t(n) * 100,    "jpg", "f" + std::to_string(n)};
  }
};

// Builds one photo with every kind of attached data, mixing in entries that must not show up, and
// expects asset() to return the whole picture in a defined order.
TEST_F(DetailTest, FullDetailOfOnePhoto) {
  AssetId a = nth_id<AssetId>(1);
  KeywordId on = nth_id<KeywordId>(1), off = nth_id<KeywordId>(2);
  CollectionId album = nth_id<CollectionId>(1), binned = nth_id<CollectionId>(2);
  model::AssetMeta m;
  // The quarter second, the negative offset and the fractional floats must all survive storage
  // exactly, because the whole struct is compared with == further down.
  m.capture_time = model::CaptureTime::make(2024, 5, 1, 12, 0, 0, 250'000'000);
  m.capture_offset_minutes = -330;
  m.camera_make = "Sony";
  m.width = 6000;
  m.height = 4000;
  m.orientation = 8;
  m.gps = model::GpsPosition{1.5, -2.25};
  m.iso = 64;
  m.exposure = "1/8000";
  m.aperture = 2.8f;
  m.focal_length = 35.0f;
  // Three entries are here to be filtered or reordered. The keyword off is tagged and then
  // untagged, the album binned is trashed after the photo joins it, and the files are added in the
  // order 3, 2, 4, 1. Only file 4 gets a local path, and its id has to equal the one that file(4,
  // ...) builds.
  commit({model::AssetCreate{a, m}, model::FileAdd{a, file(3, model::FileRole::sidecar)},
          model::FileAdd{a, file(2, model::FileRole::proxy)}, model::FileAdd{a, file(4, model::FileRole::original)},
          model::FileAdd{a, file(1, model::FileRole::sidecar)}, model::AssetSet{a, model::TitleValue{"T"}},
          model::AssetSet{a, model::CaptionValue{"C"}}, model::AssetSet{a, model::TrashedValue{true}},
          model::KeywordCreate{on, std::nullopt, "on"}, model::Tag{a, on, true}, model::Tag{a, off, true},
          model::Tag{a, off, false},
          model::CollectionCreate{album, std::nullopt, "A", model::CollectionKind::manual, std::nullopt},
          model::CollectionCreate{binned, std::nullopt, "B", model::CollectionKind::manual, std::nullopt},
          model::Membership{album, a, true}, model::Membership{binned, a, true}, model::CollectionTrash{binned, true}},
         {{nth_id<FileId>(4, 3), "/pics/f4.jpg", 5}});
  // The result has two levels: the outer one fails on a database error, the inner one is empty
  // when there is no such photo. Both are checked before the detail is read.
  auto d = cat().asset(a);
  ASSERT_TRUE(d) << d.error().display();
  ASSERT_TRUE(*d);
  EXPECT_EQ((*d)->meta, m);
  EXPECT_EQ((*d)->title, "T");
  EXPECT_EQ((*d)->caption, "C");
  EXPECT_TRUE((*d)->trashed);
  EXPECT_EQ((*d)->keywords, std::vector<KeywordId>{on});
  EXPECT_EQ((*d)->collections, std::vector<CollectionId>{album});
  std::vector<std::string> files;
  // Flattens each file to name:role:path, with "-" for a file that has no location on this device,
  // so a mismatch prints readably.
  for (auto& f : (*d)->files)
    files.push_back(f.name + ":" + std::string(model::name(f.role)) + ":" + f.path.value_or("-"));
  // The original comes first although it was added third. The rest follow by number whatever their
  // role, which is why a proxy sits between two sidecars.
  EXPECT_EQ(files,
            (std::vector<std::string>{"f4:original:/pics/f4.jpg", "f1:sidecar:-", "f2:proxy:-", "f3:sidecar:-"}));
  // The row takes its hash from the original, file 4, and not from the file that was added first.
  EXPECT_EQ((*d)->row.blake3, "b3-4");
  // The same row the listing gives.
  query::AssetFilter trash;
  // The photo was trashed above, so the listing finds it only when asked for trashed rows.
  trash.trashed = true;
  auto listed = cat().list_assets(trash);
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ(listed->front(), (*d)->row);
}

TEST_F(DetailTest, PlaceholdersAndOddColumns) {
  // Sets a title on an asset that has no AssetCreate. The operation is accepted, yet asset()
  // reports no such photo and web_details() leaves it out.
  std::vector<model::Op> early{
      make_op(cat().library, 5, nth_id<DeviceId>(1), model::AssetSet{nth_id<AssetId>(9), model::TitleValue{"x"}})};
  ASSERT_TRUE(testing::ingest(cat(), early));
  auto none = cat().asset(nth_id<AssetId>(9));
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
  auto web = cat().web_details();
  ASSERT_TRUE(web);
  EXPECT_TRUE(web->empty());

  AssetId a = nth_id<AssetId>(1);
  commit({model::AssetCreate{a, {}}});
  struct Case {
    const char* name;
    const char* update;
    // Empty means that the query must succeed on the altered row; otherwise this is the exact
    // error text.
    std::optional<std::string> error;
  };
  // The two failing numbers sit one step outside their types. 4294967296 is 2^32, one more than a
  // 32-bit unsigned integer holds, and -32769 is one less than the smallest 16-bit signed value.
  // An integer in the aperture column is accepted, since SQLite may hand back a whole number where
  // a real is expected.
  const Case cases[] = {
      {"one gps coordinate", "UPDATE assets SET gps_lat = 1.0", std::nullopt},
      {"integer aperture", "UPDATE assets SET aperture = 2", std::nullopt},
      {"width too large", "UPDATE assets SET width = 4294967296",
       "sqlite: Integer 4294967296 out of range at index 16"},
      {"offset too small", "UPDATE assets SET capture_offset = -32769",
       "sqlite: Integer -32769 out of range at index 12"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case runs inside its own savepoint, so its update is gone before the next one starts.
    // Otherwise the oversized width would still be there when the offset is tested, and the wrong
    // column would be reported.
    ASSERT_TRUE(cat().conn.exec("SAVEPOINT t"));
    ASSERT_TRUE(cat().conn.exec(c.update));
    auto d = cat().asset(a);
    if (c.error) {
      ASSERT_FALSE(d);
      EXPECT_EQ(d.error().display(), *c.error);
    } else {
      ASSERT_TRUE(d && *d) << (d ? "none" : d.error().display());
      // Holds for both succeeding cases: a latitude without a longitude gives no position, and the
      // aperture case never had coordinates.
      EXPECT_EQ((*d)->meta.gps, std::nullopt);
    }
    // ROLLBACK TO undoes the changes but keeps the savepoint open, so RELEASE is needed to end it.
    ASSERT_TRUE(cat().conn.exec("ROLLBACK TO t; RELEASE t"));
  }
}

TEST_F(DetailTest, FilesBySha256AndBadRoles) {
  // Files 1 and 2 share a hash across two photos and two roles, and both must be found. File 3
  // differs only in letter case and must not be, which makes the expected count 2 and not 3.
  AssetId a = nth_id<AssetId>(1), b = nth_id<AssetId>(2);
  commit({model::FileAdd{a, file(1, model::FileRole::original, "same")},
          model::FileAdd{b, file(2, model::FileRole::proxy, "same")},
          model::FileAdd{b, file(3, model::FileRole::proxy, "SAME")}});
  auto same = cat().files_by_sha256("same");
  ASSERT_TRUE(same);
  EXPECT_EQ(same->size(), 2u);
  auto nothing = cat().files_by_sha256("none");
  ASSERT_TRUE(nothing);
  EXPECT_TRUE(nothing->empty());
  // Role names are matched with their case, so "Original" is unknown. Photo b still owns file 2
  // with a valid role, but one unreadable row fails the whole call instead of being skipped.
  ASSERT_TRUE(cat().conn.exec("UPDATE files SET role = 'Original' WHERE sha256 = 'SAME'"));
  auto bad = cat().asset_files(b);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().display(), "corrupt catalog: file role \"Original\"");
}

TEST_F(DetailTest, PointQuestions) {
  AssetId a = nth_id<AssetId>(1);
  KeywordId k = nth_id<KeywordId>(1);
  // Uses number 2 where the photo uses 1. If both ids had the same bytes, swapping them further
  // down would name the same pair and the argument order would go untested.
  CollectionId c = nth_id<CollectionId>(2);
  commit({model::AssetCreate{a, {}}, model::Tag{a, k, true}, model::Tag{a, k, false}, model::Membership{c, a, true},
          model::AssetSet{a, model::FlagValue{model::Flag::none}}});
  // The answer has three values: true when tagged, false when a tag was removed, and empty when
  // the pair was never touched. The removed tag therefore reads false here, and keyword 2 reads
  // empty.
  auto tag = cat().tag_state(a, k);
  ASSERT_TRUE(tag);
  EXPECT_EQ(*tag, std::optional<bool>(false));
  auto untouched = cat().tag_state(a, nth_id<KeywordId>(2));
  ASSERT_TRUE(untouched);
  EXPECT_EQ(*untouched, std::nullopt);
  auto member = cat().membership_state(c, a);
  ASSERT_TRUE(member);
  EXPECT_EQ(*member, std::optional<bool>(true));
  // Collection first: the swapped ids name another pair.
  auto swapped = cat().membership_state(CollectionId::from_bytes(a.bytes()), AssetId::from_bytes(c.bytes()));
  ASSERT_TRUE(swapped);
  EXPECT_EQ(*swapped, std::nullopt);
  struct Case {
    model::AssetField field;
    bool set;
  };
  // The question is whether a value was ever written, not whether it is a meaningful one. The flag
  // was explicitly set to none above and counts as set, while the fields nobody wrote do not.
  for (auto [field, set] : {Case{model::AssetField::flag, true}, Case{model::AssetField::rating, false},
                            Case{model::AssetField::develop, false}, Case{model::AssetField::stack, false}}) {
    SCOPED_TRACE(model::name(field));
    auto r = cat().field_is_set(a, field);
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, set);
  }
  // An unknown photo is no error; its fields simply count as unset.
  auto absent = cat().field_is_set(nth_id<AssetId>(5), model::AssetField::title);
  ASSERT_TRUE(absent);
  EXPECT_FALSE(*absent);
}

TEST_F(DetailTest, WebDetails) {
  AssetId a = nth_id<AssetId>(1), b = nth_id<AssetId>(2), binned = nth_id<AssetId>(3);
  model::AssetMeta m;
  m.width = 10;
  commit({model::AssetCreate{a, m}, model::FileAdd{a, file(1, model::FileRole::original)},
          model::AssetSet{a, model::TitleValue{"t"}}, model::AssetCreate{b, {}},
          model::FileAdd{b, file(2, model::FileRole::proxy)}, model::AssetCreate{binned, {}},
          model::AssetSet{binned, model::TrashedValue{true}}});
  // Adds a row under library id 4 by hand. It has to stay out of the result, as does the trashed
  // photo, so two of the four rows remain.
  ASSERT_TRUE(cat().conn.exec("INSERT INTO assets (id, library, created_hlc) VALUES ('" +
                              nth_id<AssetId>(4).to_string() + "', '" + nth_id<LibraryId>(4).to_string() + "', 1)"));
  auto web = cat().web_details();
  ASSERT_TRUE(web);
  ASSERT_EQ(web->size(), 2u);
  // A text that was never set comes back as an empty string, while an unset number stays empty as
  // an optional.
  EXPECT_EQ(web->at(a), (query::WebDetails{"t", "", 10, std::nullopt, "b3-1"}));
  // Photo b owns only a proxy, and a proxy's hash is not offered in place of an original's.
  EXPECT_EQ(web->at(b).blake3, std::nullopt);
}

TEST_F(DetailTest, CollectionsCountsAndCovers) {
  auto frozen = base::ScopedWallClock([] { return base::WallTime{1'700'000'000, 0}; });
  auto dated = [](int day) {
    model::AssetMeta m;
    m.capture_time = model::CaptureTime::make(2024, 1, day, 0, 0, 0);
    return m;
  };
  // Despite the 3 in their names, old3, new3 and undated3 get no rating operation. Their ratings
  // tie because all three are unset, which leaves capture time to decide the cover.
  AssetId picked2 = nth_id<AssetId>(1), five = nth_id<AssetId>(2), old3 = nth_id<AssetId>(3), new3 = nth_id<AssetId>(4),
          undated3 = nth_id<AssetId>(5), binned = nth_id<AssetId>(6), hidden = nth_id<AssetId>(7);
  CollectionId apple = nth_id<CollectionId>(1), banana = nth_id<CollectionId>(2), cherry = nth_id<CollectionId>(3),
               smart = nth_id<CollectionId>(4), folder = nth_id<CollectionId>(5), gone = nth_id<CollectionId>(6);
  auto create = [](CollectionId id, std::string name, model::CollectionKind kind) {
    return model::CollectionCreate{id, std::nullopt, std::move(name), kind, std::nullopt};
  };
  // The collections are created as cherry, Banana, apple, so that a listing in creation order
  // would not pass for a sorted one.
  commit({model::AssetCreate{picked2, dated(1)}, model::AssetSet{picked2, model::RatingValue{detail_stars(2)}},
          model::AssetSet{picked2, model::FlagValue{model::Flag::pick}}, model::AssetCreate{five, dated(2)},
          model::AssetSet{five, model::RatingValue{detail_stars(5)}}, model::AssetCreate{old3, dated(3)},
          model::AssetCreate{new3, dated(4)}, model::AssetCreate{undated3, {}}, model::AssetCreate{binned, dated(9)},
          model::AssetSet{binned, model::TrashedValue{true}}, create(cherry, "cherry", model::CollectionKind::manual),
          create(banana, "Banana", model::CollectionKind::manual),
          create(apple, "apple", model::CollectionKind::manual), create(smart, "smart", model::CollectionKind::smart),
          create(folder, "folder", model::CollectionKind::set), create(gone, "gone", model::CollectionKind::manual),
          model::CollectionTrash{gone, true},
          // apple: picked two-star against unpicked five-star.
          model::Membership{apple, picked2, true}, model::Membership{apple, five, true},
          // banana: equal ratings, the later capture wins; the undated one loses.
          model::Membership{banana, old3, true}, model::Membership{banana, new3, true},
          model::Membership{banana, undated3, true}, model::Membership{banana, binned, true},
          // cherry: only a trashed member and a placeholder.
          model::Membership{cherry, binned, true}, model::Membership{cherry, hidden, true},
          model::Membership{gone, five, true}});
  // hidden gets five stars but no AssetCreate, so it remains a placeholder. With that rating it
  // would become cherry's cover if placeholders were eligible.
  std::vector<model::Op> placeholder{
      make_op(cat().library, 5, nth_id<DeviceId>(1), model::AssetSet{hidden, model::RatingValue{detail_stars(5)}})};
  ASSERT_TRUE(testing::ingest(cat(), placeholder));

  auto cols = cat().collections();
  ASSERT_TRUE(cols) << cols.error().display();
  std::vector<std::string> listed;
  for (auto& c : *cols) listed.push_back(c.name + "=" + (c.count ? std::to_string(*c.count) : "none"));
  // The order ignores case, as a plain byte order would put "Banana" first. Trashed photos are not
  // counted, so Banana has 3 of its 4 members, but placeholders are: cherry's 1 is hidden. Set and
  // smart collections have no count, and the trashed album is not listed.
  EXPECT_EQ(listed, (std::vector<std::string>{"apple=2", "Banana=3", "cherry=1", "folder=none", "smart=none"}));

  auto covers = cat().collection_covers();
  ASSERT_TRUE(covers) << covers.error().display();
  EXPECT_EQ(covers->size(), 3u);  // apple, banana and the trashed album; not cherry
  EXPECT_EQ(covers->at(apple).id, picked2);
  EXPECT_EQ(covers->at(banana).id, new3);
  EXPECT_EQ(covers->at(gone).id, five);

  // Counting over a selection follows other rules than the listing. picked2 appears twice but
  // counts once, so apple gets 2. The trashed photo does count, giving banana 3 (old3, new3,
  // binned) and cherry 1. The trashed album is left out although five belongs to it.
  std::vector<AssetId> selection{picked2, five, old3, new3, binned, picked2};
  auto counts = cat().collection_counts(selection);
  ASSERT_TRUE(counts);
  std::map<CollectionId, int64_t> by_id(counts->begin(), counts->end());
  EXPECT_EQ(by_id, (std::map<CollectionId, int64_t>{{apple, 2}, {banana, 3}, {cherry, 1}}));
  // An empty selection yields no counts; it does not stand for the whole catalog.
  auto empty = cat().collection_counts({});
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
}

TEST_F(DetailTest, CountsOverALargeSelection) {
  KeywordId k = nth_id<KeywordId>(1);
  CollectionId c = nth_id<CollectionId>(1);
  std::vector<model::OpBody> bodies{
      model::KeywordCreate{k, std::nullopt, "k"},
      model::CollectionCreate{c, std::nullopt, "c", model::CollectionKind::manual, std::nullopt}};
  std::vector<AssetId> selection;
  // Every second id is tagged and every fourth joins the collection, so 20,000 ids give 10,000 and
  // 5,000. None of these photos is ever created, which means the counts must come from the tag and
  // membership rows alone.
  for (int i = 0; i < 20'000; ++i) {
    AssetId a = nth_id<AssetId>(i, 7);
    selection.push_back(a);
    if (i % 2 == 0) bodies.push_back(model::Tag{a, k, true});
    if (i % 4 == 0) bodies.push_back(model::Membership{c, a, true});
  }
  commit(std::move(bodies));
  auto kc = cat().keyword_counts(selection);
  ASSERT_TRUE(kc);
  ASSERT_EQ(kc->size(), 1u);
  EXPECT_EQ(kc->front(), std::make_pair(k, int64_t{10'000}));
  auto cc = cat().collection_counts(selection);
  ASSERT_TRUE(cc);
  ASSERT_EQ(cc->size(), 1u);
  EXPECT_EQ(cc->front(), std::make_pair(c, int64_t{5'000}));
}

TEST_F(DetailTest, KeywordPaths) {
  // Counting operations shows whether a call wrote anything, which its return value alone would
  // not reveal.
  auto count_ops = [&] { return testing::scalar_int(cat().conn, "SELECT count(*) FROM ops"); };
  auto none = cat().keyword_by_path("Travel/Italy");
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
  // U+3000 is the ideographic space; it is trimmed from a level's name just like an ordinary
  // blank. Two missing levels cost two operations.
  auto italy = cat().ensure_keyword_path(" Travel\u3000/ Italy ");
  ASSERT_TRUE(italy) << italy.error().display();
  EXPECT_EQ(count_ops(), 2);
  // The parent is written before its child: Travel has no parent, hence 1, and Italy has one,
  // hence 0.
  EXPECT_EQ(testing::rows(cat().conn,
                          "SELECT json_extract(body, '$.name'), json_extract(body, '$.parent') IS NULL"
                          " FROM ops ORDER BY seq"),
            (std::vector<std::string>{"Travel|1", "Italy|0"}));
  // Asking for an existing path returns the same id and adds no operation.
  auto again = cat().ensure_keyword_path("Travel/Italy");
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *italy);
  EXPECT_EQ(count_ops(), 2);
  struct Case {
    const char* name;
    const char* path;
    bool found;
  };
  // Blank levels are dropped before matching, so doubled or outer slashes do no harm. The names
  // that remain must match exactly, case included, and a path with no levels left finds nothing
  // without being an error.
  const Case cases[] = {
      {"exact", "Travel/Italy", true},
      {"separators doubled", "/Travel//Italy/", true},
      {"case matters", "travel/Italy", false},
      {"deeper level missing", "Travel/Italy/Rome", false},
      {"empty", "", false},
      {"only separators and blanks", " / \t/ ", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = cat().keyword_by_path(c.path);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->has_value(), c.found);
  }
  // Unlike the lookup, the creating call refuses a path with no usable level, and it does so
  // without writing an operation.
  auto empty = cat().ensure_keyword_path(" / / ");
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().kind, Error::Kind::Invalid);
  EXPECT_EQ(empty.error().display(), "empty keyword");
  EXPECT_EQ(count_ops(), 2);
  // A stored name with surrounding blanks is never matched; a new keyword is made beside it.
  KeywordId padded = nth_id<KeywordId>(50);
  ASSERT_TRUE(cat().commit(model::KeywordCreate{padded, std::nullopt, " Sea "}));
  auto sea = cat().ensure_keyword_path("Sea");
  ASSERT_TRUE(sea);
  EXPECT_NE(*sea, padded);
  auto kws = cat().keywords();
  ASSERT_TRUE(kws);
  std::vector<std::string> names;
  for (auto& k : *kws) names.push_back(k.name);
  // Children are listed flat among their parents, and the padded name sorts first because a blank
  // comes before the letters.
  EXPECT_EQ(names, (std::vector<std::string>{" Sea ", "Italy", "Sea", "Travel"}));
}

TEST_F(DetailTest, KeywordsStacksMembershipsStatsAndVersion) {
  auto stats = cat().stats();
  ASSERT_TRUE(stats);
  EXPECT_EQ(*stats, (query::CatalogStats{0, 0, 0, 0}));
  AssetId a = nth_id<AssetId>(1), b = nth_id<AssetId>(2);
  KeywordId k = nth_id<KeywordId>(1);
  StackId s = nth_id<StackId>(1);
  CollectionId c = nth_id<CollectionId>(1);
  commit({model::AssetCreate{a, {}}, model::AssetCreate{b, {}}, model::FileAdd{a, file(1, model::FileRole::original)},
          model::FileAdd{b, file(2, model::FileRole::original)}, model::AssetSet{b, model::TrashedValue{true}},
          model::KeywordCreate{k, std::nullopt, "k"}, model::Tag{a, k, true}, model::Tag{b, k, true},
          model::StackCreate{s, model::StackKind::burst, a}, model::AssetSet{a, model::StackValue{s}},
          model::AssetSet{b, model::StackValue{s}}, model::Membership{c, a, true}});
  stats = cat().stats();
  ASSERT_TRUE(stats);
  // One photo, as the trashed one is left out; two files, as its file still counts; 100 + 200 =
  // 300 bytes; and the twelve operations of the commit above.
  EXPECT_EQ(*stats, (query::CatalogStats{1, 2, 300, 12}));
  auto kws = cat().keywords();
  ASSERT_TRUE(kws);
  ASSERT_EQ(kws->size(), 1u);
  // Both photos carry the keyword, but b is in the trash and is not counted. The stack's count of
  // 1 below arises the same way.
  EXPECT_EQ(kws->front().count, 1);
  auto st = cat().stacks();
  ASSERT_TRUE(st);
  ASSERT_EQ(st->size(), 1u);
  EXPECT_EQ(st->front().kind, model::StackKind::burst);
  EXPECT_EQ(st->front().cover, a);
  EXPECT_EQ(st->front().count, 1);
  // The new row's asset is not a valid id. memberships() skips it instead of failing: three
  // keyword rows are stored and two are returned, the trashed photo's among them.
  ASSERT_TRUE(cat().conn.exec("INSERT INTO asset_keywords VALUES ('junk', '" + k.to_string() + "', 1, 1, 'd')"));
  auto m = cat().memberships();
  ASSERT_TRUE(m);
  EXPECT_EQ(m->collections.size(), 1u);
  EXPECT_EQ(m->keywords.size(), 2u);
  auto v = cat().version();
  ASSERT_TRUE(v);
  EXPECT_EQ(*v, testing::scalar_int(cat().conn, "SELECT MAX(hlc) FROM ops"));
  // With no operations left there is no highest hlc, so the version falls back to the stored
  // clock_floor.
  ASSERT_TRUE(cat().conn.exec("DELETE FROM ops; INSERT INTO meta VALUES ('clock_floor', '4242')"));
  v = cat().version();
  ASSERT_TRUE(v);
  EXPECT_EQ(*v, 4242);
  ASSERT_TRUE(cat().conn.exec("UPDATE stacks SET kind = 'heap'"));
  auto bad = cat().stacks();
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().display(), "corrupt catalog: stack kind \"heap\"");
}

}  // namespace
}  // namespace brisolt::catalog
