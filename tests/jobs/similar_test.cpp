/*
 * Scans a test library for photos that belong together and checks how they are sorted into pairs,
 * bursts, brackets and duplicates, then what applying the stacks writes to the catalog. Photos are
 * made by photo from a name, a time, a thumbnail and a camera, and each test varies the few of
 * these that should decide the outcome. similar::scan works from thumbnails in the cache, stores
 * their fingerprints in the catalog and returns proposals; similar::apply commits the stacks.
 * Later tests cover repeated scans, stops and catalog errors.
 */
#include "jobs/similar.h"

#include <gtest/gtest.h>

#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <vector>

#include "support/library/library.h"

namespace brisolt::jobs {
namespace {

using model::AssetId;
using model::StackKind;
using testing::at;
using testing::Library;
using testing::PhotoSpec;
using testing::scene;

// The default camera is the same for all photos, so they can form a stack unless a test names
// another. The file has no path: the thumbnail is the picture the scan gets to see.
PhotoSpec photo(const std::string& name, std::optional<model::CaptureTime> time, imaging::Rgb8 thumb,
                std::optional<std::string> camera = std::string("Cam X")) {
  PhotoSpec p;
  p.files.push_back({model::FileRole::original, name, std::nullopt, {}});
  p.time = time;
  p.thumb = std::move(thumb);
  p.camera = std::move(camera);
  return p;
}

std::vector<AssetId> sorted(std::vector<AssetId> ids) {
  std::sort(ids.begin(), ids.end());
  return ids;
}

// The pointer leads into the scan's own list, so the scan must outlive it. Null means that the
// photo is in no stack.
const similar::Group* group_with(const similar::Scan& scan, const AssetId& id) {
  for (const auto& g : scan.stacks) {
    if (std::find(g.members.begin(), g.members.end(), id) != g.members.end()) return &g;
  }
  return nullptr;
}

TEST(SimilarScan, RawAndJpegTwinsBecomeAPairNotADuplicate) {
  Library lib;
  const auto img = scene(320, 213, 1);
  const auto jpg = lib.add(photo("IMG_0001.JPG", at(10, 0, 0), img));
  // Added after the JPEG, yet expected as cover and first member: the raw file leads the pair
  // whatever the order of adding.
  const auto raw = lib.add(photo("IMG_0001.CR2", at(10, 0, 0), img));
  // Another scene an hour later: it counts as fingerprinted but must stay out of the stack.
  lib.add(photo("IMG_0500.JPG", at(11, 0, 0), scene(320, 213, 2)));

  auto scan = similar::scan(lib.catalog(), lib.cache());
  ASSERT_TRUE(scan) << scan.error().display();
  EXPECT_EQ(scan->fingerprinted, 3u);
  EXPECT_EQ(scan->unfingerprinted, 0u);
  ASSERT_EQ(scan->stacks.size(), 1u);
  EXPECT_EQ(scan->stacks[0].kind, StackKind::pair);
  EXPECT_EQ(scan->stacks[0].cover, raw);
  EXPECT_EQ(scan->stacks[0].members, (std::vector<AssetId>{raw, jpg}));
  EXPECT_TRUE(scan->duplicates.empty());
  EXPECT_EQ(scan->count(StackKind::pair), 1u);
  EXPECT_EQ(scan->count(StackKind::burst), 0u);
}

TEST(SimilarScan, APairShotWithinABurstJoinsTheBurst) {
  Library lib;
  const auto img = scene(320, 213, 3);
  const auto a = lib.add(photo("IMG_0010.CR2", at(10, 0, 0), img));
  const auto a_jpg = lib.add(photo("IMG_0010.JPG", at(10, 0, 0), img));
  // The last argument of scene, which the panning test varies too, makes the frames differ
  // slightly, as in a real burst.
  const auto b = lib.add(photo("IMG_0011.CR2", at(10, 0, 1), scene(320, 213, 3, 1.0f, 1)));
  const auto c = lib.add(photo("IMG_0012.CR2", at(10, 0, 2), scene(320, 213, 3, 1.0f, 2)));

  auto scan = similar::scan(lib.catalog(), lib.cache());
  ASSERT_TRUE(scan);
  ASSERT_EQ(scan->stacks.size(), 1u);
  EXPECT_EQ(scan->stacks[0].kind, StackKind::burst);
  // Compared after sorting, because the test does not fix the order within a burst.
  EXPECT_EQ(sorted(scan->stacks[0].members), sorted({a, a_jpg, b, c}));
  // The twins are not reported as a pair of their own beside the burst that holds them.
  EXPECT_EQ(scan->count(StackKind::pair), 0u);
  EXPECT_TRUE(scan->duplicates.empty());
}

TEST(SimilarScan, SameStemSameExtensionIsNeitherTwinNorDuplicate) {
  Library lib;
  const auto img = scene(320, 213, 4);
  const auto a = lib.add(photo("IMG_0042.JPG", at(9, 0, 0), img));
  // Name, time and picture all match the first. Twins need different extensions, so the two become
  // a burst, and photos in that stack are not listed as duplicates.
  const auto b = lib.add(photo("IMG_0042.JPG", at(9, 0, 0), img));
  auto scan = similar::scan(lib.catalog(), lib.cache());
  ASSERT_TRUE(scan);
  ASSERT_EQ(scan->stacks.size(), 1u);
  EXPECT_EQ(scan->stacks[0].kind, StackKind::burst);
  EXPECT_EQ(sorted(scan->stacks[0].members), sorted({a, b}));
  EXPECT_TRUE(scan->duplicates.empty());
}

TEST(SimilarScan, TheSamePictureFromAnotherCameraIsADuplicate) {
  Library lib;
  const auto img = scene(320, 213, 5);
  const auto a = lib.add(photo("a.jpg", at(9, 0, 0), img, "Cam A"));
  // Camera and time both differ, six hours apart, which rules out a burst, and the differing stems
  // rule out twins. The equal picture is all that links the two.
  const auto b = lib.add(photo("b.jpg", at(15, 0, 0), img, "Cam B"));
  auto scan = similar::scan(lib.catalog(), lib.cache());
  ASSERT_TRUE(scan);
  EXPECT_TRUE(scan->stacks.empty());
  ASSERT_EQ(scan->duplicates.size(), 1u);
  EXPECT_EQ(sorted(scan->duplicates[0]), sorted({a, b}));
}

TEST(SimilarScan, BracketThatLinesUpAndOneThatPans) {
  Library lib;
  std::vector<AssetId> steady, panning;
  const float gains[] = {0.4f, 0.6f, 1.0f, 1.5f, 2.0f};
  for (int i = 0; i < 5; ++i) {
    // All five share one capture time and framing and differ just in brightness.
    steady.push_back(lib.add(photo("S" + std::to_string(i) + ".JPG", at(8, 0, 0), scene(320, 213, 6, gains[i]))));
  }
  for (int i = 0; i < 5; ++i) {
    // The same five exposures, each moved 14 further than the last, from 0 to 56. The frames no
    // longer line up, so the group is a burst and not a bracket.
    panning.push_back(
        lib.add(photo("P" + std::to_string(i) + ".JPG", at(12, 0, 0), scene(320, 213, 6, gains[i], i * 14))));
  }
  auto scan = similar::scan(lib.catalog(), lib.cache());
  ASSERT_TRUE(scan);
  const auto* s = group_with(*scan, steady[0]);
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->kind, StackKind::bracket);
  EXPECT_EQ(sorted(s->members), sorted(steady));
  // Turns the cover into its index among the exposures, so that it can be compared with the
  // panning series below.
  const auto cover_at = std::find(steady.begin(), steady.end(), s->cover) - steady.begin();
  // Index 1 or 2 means the exposure with gain 0.6 or 1.0.
  EXPECT_TRUE(cover_at == 1 || cover_at == 2) << cover_at;  // a middle exposure
  const auto* p = group_with(*scan, panning[0]);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p->kind, StackKind::burst);
  EXPECT_EQ(sorted(p->members), sorted(panning));
  // Both series use the same gains in the same order, so the same index stands for the same
  // exposure.
  EXPECT_EQ(p->cover, panning[cover_at]);  // the bracket's cover stays
}

TEST(SimilarScan, CountsAndSkipsPhotosWithoutFingerprintOrTime) {
  Library lib;
  PhotoSpec no_thumb = photo("a.jpg", at(9, 0, 0), scene(32, 32, 1));
  // Leaves the photo in the catalog with no thumbnail in the cache.
  no_thumb.thumb.reset();
  lib.add(no_thumb);
  lib.add(photo("b.jpg", std::nullopt, scene(320, 213, 7)));
  PhotoSpec broken = photo("c.jpg", at(9, 0, 0), scene(32, 32, 1));
  broken.thumb.reset();
  const auto key = testing::fake_key("broken");
  // The key is set by hand so that the junk can be put in the cache under it.
  broken.files[0].key = key;
  lib.add(broken);
  const std::vector<unsigned char> junk{'n', 'o', 'p', 'e'};
  ASSERT_TRUE(lib.cache().put(key, imaging::PreviewSize::Thumb, junk));

  auto scan = similar::scan(lib.catalog(), lib.cache());
  ASSERT_TRUE(scan);
  EXPECT_EQ(scan->fingerprinted, 1u);    // the photo without a capture time still gets a fingerprint
  EXPECT_EQ(scan->unfingerprinted, 2u);  // no thumbnail, undecodable thumbnail
  // The two photos at 9:00 share a camera and a time but have no fingerprint, and the third has no
  // time, so nothing can be grouped.
  EXPECT_TRUE(scan->stacks.empty());
}

TEST(SimilarApply, StacksAreWrittenAndASecondPassChangesNothing) {
  Library lib;
  const auto img = scene(320, 213, 8);
  const auto raw = lib.add(photo("IMG_0001.NEF", at(10, 0, 0), img));
  const auto jpg = lib.add(photo("IMG_0001.JPG", at(10, 0, 0), img));
  const auto b1 = lib.add(photo("B1.JPG", at(11, 0, 0), scene(320, 213, 9)));
  const auto b2 = lib.add(photo("B2.JPG", at(11, 0, 1), scene(320, 213, 9, 1.0f, 1)));

  auto scan = similar::scan(lib.catalog(), lib.cache());
  ASSERT_TRUE(scan);
  // One pair at 10:00 and one burst at 11:00; the hour and the other scene keep them apart.
  ASSERT_EQ(scan->stacks.size(), 2u);
  auto made = similar::apply(lib.catalog(), scan->stacks);
  ASSERT_TRUE(made) << made.error().display();
  EXPECT_EQ(*made, 2u);

  const auto d_raw = lib.detail(raw), d_jpg = lib.detail(jpg), d_b1 = lib.detail(b1), d_b2 = lib.detail(b2);
  // Must hold before the comparisons below, since two photos without a stack would also compare
  // equal.
  ASSERT_TRUE(d_raw.row.stack && d_b1.row.stack);
  EXPECT_EQ(d_raw.row.stack, d_jpg.row.stack);
  EXPECT_EQ(d_raw.row.cover, raw);
  EXPECT_EQ(d_b1.row.stack, d_b2.row.stack);
  EXPECT_NE(d_b1.row.stack, d_raw.row.stack);
  auto stacks = lib.catalog().stacks();
  ASSERT_TRUE(stacks);
  EXPECT_EQ(stacks->size(), 2u);

  auto again = similar::scan(lib.catalog(), lib.cache());
  ASSERT_TRUE(again);
  // The first scan stored the fingerprints, so none is computed now.
  EXPECT_EQ(again->fingerprinted, 0u);
  // Photos already in a stack are not proposed again, so a second pass has nothing to write.
  EXPECT_TRUE(again->stacks.empty());
  EXPECT_TRUE(again->duplicates.empty());
  // An empty list is no error; it reports 0 stacks made.
  auto none = similar::apply(lib.catalog(), again->stacks);
  ASSERT_TRUE(none);
  EXPECT_EQ(*none, 0u);
}

TEST(SimilarApply, AnUnstackedPhotoIsNeverStackedAgain) {
  Library lib;
  const auto a = lib.add(photo("A.JPG", at(11, 0, 0), scene(320, 213, 10)));
  const auto b = lib.add(photo("B.JPG", at(11, 0, 1), scene(320, 213, 10, 1.0f, 1)));
  // The photo was in no stack before, so committing an empty stack value changes no grouping. It
  // is the recorded choice that keeps the scan from stacking the photo.
  auto committed = lib.catalog().commit_all({model::AssetSet{a, model::StackValue{}}});
  ASSERT_TRUE(committed);
  auto scan = similar::scan(lib.catalog(), lib.cache());
  ASSERT_TRUE(scan);
  EXPECT_TRUE(scan->stacks.empty());
  // With its one possible partner ruled out, the other photo stays alone, and one photo makes no
  // stack.
  EXPECT_EQ(group_with(*scan, b), nullptr);
}

TEST(SimilarScan, AStopFindsNothingAndTheNextScanDoesTheWork) {
  Library lib;
  const auto a = lib.add(photo("A.JPG", at(11, 0, 0), scene(320, 213, 12)));
  const auto b = lib.add(photo("B.JPG", at(11, 0, 1), scene(320, 213, 12, 1.0f, 1)));
  // Raised before the scan begins, so the scan has no chance to do work.
  const std::atomic<bool> stop{true};
  auto stopped = similar::scan(lib.catalog(), lib.cache(), &stop);
  // A stop is a successful result with nothing in it, not an error.
  ASSERT_TRUE(stopped) << stopped.error().display();
  EXPECT_EQ(stopped->fingerprinted, 0u);
  EXPECT_TRUE(stopped->stacks.empty());
  EXPECT_TRUE(stopped->duplicates.empty());
  auto again = similar::scan(lib.catalog(), lib.cache());
  ASSERT_TRUE(again);
  // Both fingerprints are computed now, which shows that the stopped scan stored none.
  EXPECT_EQ(again->fingerprinted, 2u);
  ASSERT_EQ(again->stacks.size(), 1u);
  EXPECT_EQ(sorted(again->stacks[0].members), sorted({a, b}));
}

// Quitting raises the stop while the scan reads: at a large library each read takes long, so the
// scan must end after the read under way, never start the next. The catalog's own trace shows what
// it read after the stop.
TEST(SimilarScan, AStopDuringAReadEndsTheScanBeforeTheNextRead) {
  struct Row {
    const char* name;
    const char* raised_by;  // the read during which the stop comes
  };
  const std::vector<Row> rows = {
      {"while the photos are listed", "expected_originals"},
      {"while the fingerprints are read", "FROM visual_hashes"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Library lib;
    lib.add(photo("A.JPG", at(11, 0, 0), scene(320, 213, 12)));
    lib.add(photo("B.JPG", at(11, 0, 1), scene(320, 213, 12, 1.0f, 1)));
    struct Trace {
      const char* raised_by;
      std::atomic<bool> stop{false};
      std::vector<std::string> after;  // statements begun after the stop
    } trace;
    trace.raised_by = row.raised_by;
    // The callback runs as a statement begins, so the flag goes up at the start of the chosen
    // read. It cannot capture, being a plain function pointer, and gets the trace through the
    // context argument.
    sqlite3_trace_v2(
        lib.catalog().conn.handle(), SQLITE_TRACE_STMT,
        [](unsigned, void* ctx, void*, void* x) {
          auto* t = static_cast<Trace*>(ctx);
          const std::string sql = static_cast<const char*>(x);
          // The statement that raises the stop is not recorded itself; the list takes those begun
          // later.
          if (t->stop) t->after.push_back(sql);
          else if (sql.find(t->raised_by) != std::string::npos) t->stop = true;
          return 0;
        },
        &trace);
    auto stopped = similar::scan(lib.catalog(), lib.cache(), &trace.stop);
    // Taken off before the test reads the fingerprints, which would otherwise be recorded as reads
    // after the stop, and before trace is destroyed, which happens ahead of lib.
    sqlite3_trace_v2(lib.catalog().conn.handle(), 0, nullptr, nullptr);
    ASSERT_TRUE(trace.stop);
    ASSERT_TRUE(stopped) << stopped.error().display();
    EXPECT_TRUE(trace.after.empty()) << trace.after.front();
    EXPECT_EQ(stopped->fingerprinted, 0u);
    EXPECT_TRUE(stopped->stacks.empty());
    EXPECT_TRUE(stopped->duplicates.empty());
    auto hashes = lib.catalog().visual_hashes();
    ASSERT_TRUE(hashes);
    // No fingerprint was stored either, so the next scan starts from the same state.
    EXPECT_TRUE(hashes->empty());
  }
}

TEST(SimilarScan, StoredFingerprintsAreReusedWithoutDecoding) {
  Library lib;
  const auto a = lib.add(photo("A.JPG", at(11, 0, 0), scene(320, 213, 11)));
  const auto b = lib.add(photo("B.JPG", at(11, 0, 1), scene(320, 213, 11, 1.0f, 1)));
  auto first = similar::scan(lib.catalog(), lib.cache());
  ASSERT_TRUE(first);
  EXPECT_EQ(first->fingerprinted, 2u);
  // Without the thumbnails the stored fingerprints still give the same stacks.
  std::filesystem::remove_all(lib.cache().root());
  auto second = similar::scan(lib.catalog(), lib.cache());
  ASSERT_TRUE(second);
  // The count covers newly computed fingerprints, so reused ones leave it at 0.
  EXPECT_EQ(second->fingerprinted, 0u);
  // A missing thumbnail does not matter while a stored fingerprint exists.
  EXPECT_EQ(second->unfingerprinted, 0u);
  ASSERT_EQ(second->stacks.size(), 1u);
  EXPECT_EQ(sorted(second->stacks[0].members), sorted({a, b}));
  auto hashes = lib.catalog().visual_hashes();
  ASSERT_TRUE(hashes);
  // Two rows for two photos: the second scan neither added nor removed one.
  EXPECT_EQ(hashes->size(), 2u);
}

}  // namespace
}  // namespace brisolt::jobs

namespace brisolt::jobs {
namespace {

TEST(SimilarScan, CatalogErrorsEndTheScanAndTheApply) {
  Library lib;
  const auto a = lib.add(photo("A.JPG", testing::at(11, 0, 0), testing::scene(320, 213, 12)));
  lib.add(photo("B.JPG", testing::at(11, 0, 1), testing::scene(320, 213, 12, 1.0f, 1)));
  auto scan = similar::scan(lib.catalog(), lib.cache());
  ASSERT_TRUE(scan);
  ASSERT_EQ(scan->stacks.size(), 1u);

  // Renaming the table makes the commit fail without losing data, so it can be put back for the
  // check that follows.
  ASSERT_TRUE(lib.catalog().conn.exec("ALTER TABLE stacks RENAME TO gone"));
  auto made = similar::apply(lib.catalog(), scan->stacks);
  ASSERT_FALSE(made);
  EXPECT_EQ(made.error().kind, import::Error::Kind::Catalog);
  // Needed before the photo's detail is read, so that the check runs on a complete schema.
  ASSERT_TRUE(lib.catalog().conn.exec("ALTER TABLE gone RENAME TO stacks"));
  EXPECT_FALSE(lib.detail(a).row.stack);  // nothing of the failed commit stayed

  // Breaks the scan at a different point: here the stored fingerprints cannot be read.
  ASSERT_TRUE(lib.catalog().conn.exec("DROP TABLE visual_hashes"));
  auto failed = similar::scan(lib.catalog(), lib.cache());
  ASSERT_FALSE(failed);
  // The text of the error names the table, so the cause from the database reaches the caller.
  EXPECT_NE(failed.error().display().find("visual_hashes"), std::string::npos) << failed.error().display();
}

}  // namespace
}  // namespace brisolt::jobs
