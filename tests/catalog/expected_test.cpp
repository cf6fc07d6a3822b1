/*
 * Checks how originals announced ahead of their arrival are recorded, looked up, fulfilled and
 * merged. An announcement ties a hash, name and size to a photo that exists already. When a
 * separate photo with the same name and capture time turns up, the merge adds its original to the
 * announced photo, trashes the separate one and replaces the announcement with an alias. The tests
 * cover that path, the situations in which nothing may be merged, and the rollback after a failure
 * halfway.
 */
#include "catalog/expected.h"

#include <gtest/gtest.h>

#include "catalog/catalog.h"
#include "catalog/test_util.h"
#include "support/fixtures.h"

namespace brisolt::catalog {
namespace {

using brisolt::testing::TempDir;
using testing::rows;
using testing::scalar;
using testing::scalar_int;

// Dereferences unchecked, so second and nanos must form a valid time. A nanos of 1'000'000 is one
// millisecond, the smallest difference used in these tests.
model::CaptureTime when(unsigned second, uint32_t nanos = 0) {
  return *model::CaptureTime::make(2023, 7, 14, 9, 30, second, nanos);
}

// The helpers are public because the case table in CopiesThatMustNotMerge calls them through an
// ExpectedTest reference, where protected members would be out of reach.
class ExpectedTest : public testing::CatalogFixture {
 public:
  // The counter makes each file's hashes and size unique, so two files never match by content by
  // accident. The first one has size 1001, and each hash is a two-character prefix plus 62 hex
  // digits, 64 characters in all.
  model::FileMeta file(model::FileRole role, const std::string& name) {
    model::FileMeta f;
    f.role = role;
    ++n_;
    f.blake3 = fmt::format("b3{:062x}", n_);
    f.sha256 = fmt::format("s2{:062x}", n_);
    f.size = 1000 + n_;
    f.format = "jpeg";
    f.name = name;
    return f;
  }
  // A photo with its files; `held` gives the first file a location on this device.
  AssetId photo(std::optional<model::CaptureTime> t, std::vector<model::FileMeta> files, bool held = false,
                bool trashed = false) {
    AssetId a = AssetId::generate();
    model::AssetMeta meta;
    meta.capture_time = t;
    std::vector<model::OpBody> bodies{model::AssetCreate{a, meta}};
    for (auto& f : files) bodies.push_back(model::FileAdd{a, f});
    if (trashed) bodies.push_back(model::AssetSet{a, model::TrashedValue{true}});
    std::vector<LocalFile> local;
    // Only the first file gets a path, and held has no effect on a photo without files.
    if (held && !files.empty()) local.push_back(LocalFile{files[0].file, "/pictures/" + files[0].name, 1234});
    auto r = cat().commit_with_local(std::move(bodies), local);
    // ASSERT needs a function returning void, so this helper can only use EXPECT; on failure it
    // still returns the id.
    EXPECT_TRUE(r) << r.error().display();
    return a;
  }
  // A Lightroom photo: a proxy stands in, the original is announced.
  AssetId announced(model::CaptureTime t, const std::string& name, const std::string& sha) {
    AssetId a = photo(t, {file(model::FileRole::proxy, "proxy.jpg")});
    // The announced size of 5000 and the given hash agree with none of the files built here.
    // Merges that succeed in these tests therefore rest on name and capture time alone.
    EXPECT_TRUE(cat().expect_original(sha, a, name, 5000, "lightroom"));
    return a;
  }
  std::string col(const std::string& sql) { return scalar(cat().conn, sql); }
  bool trashed(const AssetId& a) { return col("SELECT trashed FROM assets WHERE id = '" + a.to_string() + "'") == "1"; }

  uint64_t n_ = 0;
};

TEST_F(ExpectedTest, AnnouncementsAndLookups) {
  AssetId first = photo(when(1), {});
  AssetId second = photo(when(1), {});
  ASSERT_TRUE(cat().expect_original("aa", first, "IMG_0001.JPG", 10, "lightroom"));
  // The hash is already announced. The call succeeds but changes nothing: photo, name, size and
  // source all stay those of the first announcement.
  ASSERT_TRUE(cat().expect_original("aa", second, "other.jpg", 20, "elsewhere"));
  EXPECT_EQ(*cat().expected_original("aa"), first);
  EXPECT_EQ(*cat().expected_original("zz"), std::nullopt);
  EXPECT_EQ(col("SELECT name || '|' || size || '|' || source FROM expected_originals"), "IMG_0001.JPG|10|lightroom");
  EXPECT_EQ(*cat().expected_count(), 1);

  AssetId accented = photo(when(2), {});
  ASSERT_TRUE(cat().expect_original("bb", accented, "\xc3\x89t\xc3\xa9.jpg", 1, "lightroom"));  // Été.jpg
  // Keeps a quarter second, to show that a fractional capture time can be found again when the
  // fraction is equal.
  AssetId fraction = photo(when(3, 250'000'000), {});
  ASSERT_TRUE(cat().expect_original("cc", fraction, "frac.jpg", 1, "lightroom"));

  struct Case {
    const char* name;
    std::string file_name;
    model::CaptureTime t;
    std::optional<ExpectedMatch> want;
  };
  // Only ASCII letters are compared without regard to case. "T" matches "t" and "JPG" matches
  // "jpg", but the UTF-8 bytes c3 89 and c3 a9, a capital and a small accented e, stay different.
  // Capture times must agree to the fraction, so one millisecond is enough to miss.
  const Case cases[] = {
      {"case-insensitive name, same time", "img_0001.jpg", when(1), ExpectedMatch{first, "aa"}},
      {"one millisecond apart", "IMG_0001.JPG", when(1, 1'000'000), std::nullopt},
      {"other name", "IMG_0002.JPG", when(1), std::nullopt},
      {"accented capital differs", "\xc3\xa9t\xc3\xa9.jpg", when(2), std::nullopt},
      {"accented exact", "\xc3\x89T\xc3\xa9.JPG", when(2), ExpectedMatch{accented, "bb"}},
      {"fractional time", "FRAC.JPG", when(3, 250'000'000), ExpectedMatch{fraction, "cc"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = cat().expected_by_name_and_time(c.file_name, c.t);
    ASSERT_TRUE(got) << got.error().display();
    EXPECT_EQ(*got, c.want);
  }
  // Two announcements fitting one name and time match nothing.
  AssetId twin = photo(when(1), {});
  // Now "aa" and "dd" both fit this name, differing only in case, at the same second. The lookup
  // that succeeded in the table above must give up instead of choosing one.
  ASSERT_TRUE(cat().expect_original("dd", twin, "img_0001.jpg", 1, "lightroom"));
  EXPECT_EQ(*cat().expected_by_name_and_time("IMG_0001.JPG", when(1)), std::nullopt);
  // A photo without capture time matches nothing.
  AssetId timeless = photo(std::nullopt, {});
  ASSERT_TRUE(cat().expect_original("ee", timeless, "t.jpg", 1, "lightroom"));
  EXPECT_EQ(*cat().expected_by_name_and_time("t.jpg", when(0)), std::nullopt);

  // Five hashes are open: aa, bb, cc, dd and ee. The repeated announcement of aa added none.
  EXPECT_EQ(*cat().expected_count(), 5);
  // Fulfilling an unknown hash succeeds and removes nothing, so callers need not check first.
  ASSERT_TRUE(cat().fulfil_expected("never announced"));
  EXPECT_EQ(*cat().expected_count(), 5);
  ASSERT_TRUE(cat().fulfil_expected("aa"));
  EXPECT_EQ(*cat().expected_count(), 4);
  EXPECT_EQ(*cat().expected_original("aa"), std::nullopt);

  // An id that cannot be parsed is reported as corruption; an empty answer would look as if the
  // hash had never been announced.
  ASSERT_TRUE(cat().conn.exec("UPDATE expected_originals SET asset = 'broken' WHERE sha256 = 'bb'"));
  auto bad = cat().expected_original("bb");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().display(), "corrupt catalog: bad id \"broken\"");
}

TEST_F(ExpectedTest, MergeWithoutAnnouncementsDoesNothing) {
  photo(when(1), {file(model::FileRole::original, "a.jpg")});
  EXPECT_EQ(*cat().merge_exported_originals(), 0u);
}

TEST_F(ExpectedTest, MergeMovesAHeldCopyIntoTheAnnouncedPhoto) {
  // The announced name is in capitals and the copy's in small letters, so this merge also depends
  // on the comparison ignoring case.
  AssetId target = announced(when(5), "DSC_0042.NEF", "sha-announced");
  model::FileMeta copy_file = file(model::FileRole::original, "dsc_0042.nef");
  AssetId copy = photo(when(5), {copy_file}, /*held=*/true);
  // A copy not held on this device, for a second announcement.
  AssetId target2 = announced(when(6), "DSC_0043.NEF", "sha-announced-2");
  model::FileMeta copy2_file = file(model::FileRole::original, "DSC_0043.NEF");
  AssetId copy2 = photo(when(6), {copy2_file});
  // Counted after all the setup, so the difference at the end belongs to the merge alone.
  int64_t ops_before = scalar_int(cat().conn, "SELECT COUNT(*) FROM ops");

  auto merged = cat().merge_exported_originals();
  ASSERT_TRUE(merged) << merged.error().display();
  EXPECT_EQ(*merged, 2u);

  auto new_file = rows(cat().conn, "SELECT id, role, blake3, sha256, size, format, name FROM files WHERE asset = '" +
                                       target.to_string() + "' AND role = 'original'");
  ASSERT_EQ(new_file.size(), 1u);
  // The id's text form is 36 characters and a separator follows it, so the remaining columns start
  // at position 37.
  std::string new_id = new_file[0].substr(0, 36);
  // The file is added to the target under a new id, not moved with its old one. Content, size,
  // format and the copy's own spelling of the name carry over.
  EXPECT_NE(new_id, copy_file.file.to_string());
  EXPECT_EQ(new_file[0].substr(37),
            fmt::format("original|{}|{}|{}|jpeg|dsc_0042.nef", copy_file.blake3, copy_file.sha256, copy_file.size));
  // The path now belongs to the new file id and the copy's entry is gone, so one file on disk is
  // not claimed twice. The modification time of 1234 is not carried over and reads as null.
  EXPECT_EQ(rows(cat().conn, "SELECT path, mtime FROM local_files WHERE file = '" + new_id + "'"),
            (std::vector<std::string>{"/pictures/dsc_0042.nef|∅"}));
  EXPECT_EQ(col("SELECT COUNT(*) FROM local_files WHERE file = '" + copy_file.file.to_string() + "'"), "0");
  EXPECT_TRUE(trashed(copy));
  EXPECT_TRUE(trashed(copy2));
  EXPECT_FALSE(trashed(target));
  // The alias keeps the announced hash pointing at the photo once the announcement itself is gone.
  // The hash has to be kept somewhere, as the merged file's own hash is a different one.
  EXPECT_EQ(*cat().original_alias("sha-announced"), target);
  EXPECT_EQ(*cat().original_alias("sha-announced-2"), target2);
  EXPECT_EQ(*cat().expected_count(), 0);
  // The not-held copy's bytes are nowhere on this device.
  EXPECT_EQ(col("SELECT COUNT(*) FROM files f JOIN local_files l ON l.file = f.id WHERE f.asset = '" +
                target2.to_string() + "'"),
            "0");
  EXPECT_EQ(col("SELECT COUNT(*) FROM files WHERE asset = '" + target2.to_string() + "' AND role = 'original'"), "1");
  // Two operations per copy, as edits that reach the other devices.
  EXPECT_EQ(scalar_int(cat().conn, "SELECT COUNT(*) FROM ops") - ops_before, 4);
  // A second run finds no open announcements and changes nothing.
  EXPECT_EQ(*cat().merge_exported_originals(), 0u);
}

TEST_F(ExpectedTest, CopiesThatMustNotMerge) {
  struct Case {
    const char* name;
    std::function<void(ExpectedTest&)> make_copy;  // adds a copy for "X.JPG" at when(9)
  };
  // Apart from the case about capture time, each entry fits the announcement by name and time.
  // What blocks the merge is therefore the condition that the case is named after.
  const Case cases[] = {
      {"copy is trashed",
       [](ExpectedTest& t) { t.photo(when(9), {t.file(model::FileRole::original, "X.JPG")}, true, true); }},
      {"copy has a proxy",
       [](ExpectedTest& t) {
         t.photo(when(9), {t.file(model::FileRole::original, "X.JPG"), t.file(model::FileRole::proxy, "p.jpg")});
       }},
      {"copy stands in for an announcement of its own",
       [](ExpectedTest& t) {
         AssetId c = t.photo(when(9), {t.file(model::FileRole::original, "X.JPG")});
         ASSERT_TRUE(t.cat().expect_original("own", c, "elsewhere.jpg", 1, "lightroom"));
       }},
      {"two untrashed originals fit",
       [](ExpectedTest& t) {
         t.photo(when(9), {t.file(model::FileRole::original, "X.JPG")});
         t.photo(when(9), {t.file(model::FileRole::original, "x.jpg")});
       }},
      {"copy is only an alternate",
       [](ExpectedTest& t) { t.photo(when(9), {t.file(model::FileRole::alternate, "X.JPG")}); }},
      {"capture time differs",
       [](ExpectedTest& t) { t.photo(when(9, 1'000'000), {t.file(model::FileRole::original, "X.JPG")}); }},
      // One copy fitting two announcements would be attached to two photos: nothing merges.
      {"two announcements fit one copy",
       [](ExpectedTest& t) {
         t.announced(when(9), "x.jpg", "second-announcement");
         t.photo(when(9), {t.file(model::FileRole::original, "X.JPG")}, true);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // All cases share one catalog, so leftovers of an earlier case could fit the next
    // announcement. The operations log is not cleared, which does no harm because the checks
    // compare with a dump taken afresh.
    ASSERT_TRUE(
        cat().conn.exec("DELETE FROM assets; DELETE FROM files; DELETE FROM expected_originals;"
                        "DELETE FROM local_files; DELETE FROM media_ledger"));
    announced(when(9), "X.JPG", "announced");
    c.make_copy(*this);
    // Read after make_copy, since two of the cases add an announcement of their own.
    int64_t announcements = *cat().expected_count();
    auto before = testing::dump_synced(cat().conn);
    auto merged = cat().merge_exported_originals();
    ASSERT_TRUE(merged) << merged.error().display();
    EXPECT_EQ(*merged, 0u);
    EXPECT_EQ(*cat().expected_count(), announcements);
    EXPECT_EQ(testing::dump_synced(cat().conn), before);
    // An alias would be the trace of a merge that got partway, even with the synced tables
    // unchanged.
    EXPECT_TRUE(cat().media_ledger(kOriginalAliasKind)->empty());
  }
}

TEST_F(ExpectedTest, AFailedMergeStepUndoesItsWholeRow) {
  AssetId target = announced(when(5), "A.JPG", "sha-a");
  model::FileMeta copy_file = file(model::FileRole::original, "A.JPG");
  AssetId copy = photo(when(5), {copy_file}, true);
  // The trigger makes the alias insert fail, so the merge breaks inside its work on one
  // announcement. Whatever it had written for that copy by then must be rolled back.
  ASSERT_TRUE(
      cat().conn.exec("CREATE TRIGGER no_alias BEFORE INSERT ON media_ledger "
                      "BEGIN SELECT RAISE(ABORT, 'disk full'); END"));
  // Taken with the trigger in place, so a difference afterwards can only come from the merge.
  auto before = testing::dump_all(cat().conn);
  auto merged = cat().merge_exported_originals();
  ASSERT_FALSE(merged);
  EXPECT_EQ(merged.error().kind, Error::Kind::Sqlite);
  EXPECT_EQ(testing::dump_all(cat().conn), before);
  EXPECT_FALSE(trashed(copy));
  EXPECT_EQ(*cat().expected_original("sha-a"), target);

  ASSERT_TRUE(cat().conn.exec("DROP TRIGGER no_alias"));
  // The announcement survived the failure, so a plain retry completes the merge once the obstacle
  // is gone.
  EXPECT_EQ(*cat().merge_exported_originals(), 1u);
  EXPECT_TRUE(trashed(copy));
}

TEST_F(ExpectedTest, PhotosWithStandInAndOriginal) {
  AssetId both = photo(when(1), {file(model::FileRole::proxy, "p.jpg"), file(model::FileRole::alternate, "a.jpg")});
  AssetId with_original =
      photo(when(1), {file(model::FileRole::original, "o.jpg"), file(model::FileRole::proxy, "p")}, false, true);
  photo(when(1), {file(model::FileRole::proxy, "p.jpg"), file(model::FileRole::sidecar, "p.xmp")});
  photo(when(1), {file(model::FileRole::original, "o.jpg")});
  auto got = cat().assets_with_stand_in_and_original();
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, (std::unordered_set<AssetId>{both, with_original}));
}

}  // namespace
}  // namespace brisolt::catalog
