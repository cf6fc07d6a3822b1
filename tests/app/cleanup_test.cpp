/*
 * Checks a one-time cleanup that deletes large previews of photos holding both a proxy and their
 * original, while leaving other previews alone. Each test fills a temporary library with photos
 * and preview files, runs the cleanup, then compares the files on disk, the returned count, the
 * log line and the "fixup" ledger entry. That entry carries state between runs: once it is
 * written, another call deletes nothing, so setup has to come before the first call.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>

#include "app/previews.h"
#include "support/fixtures.h"
#include "support/library/library.h"
#include "support/log_capture.h"

namespace brisolt::desktop::previews {
namespace {

namespace fs = std::filesystem;
using brisolt::testing::FileSpec;
using brisolt::testing::PhotoSpec;
using model::FileRole;

std::string upper(std::string s) {
  // The lambda takes unsigned char because std::toupper is undefined for negative values other
  // than EOF, which a plain char can hold.
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::toupper(c); });
  return s;
}

TEST(StandInCleanup, DropsLargePreviewsOfPhotosThatHaveTheirOriginalNow) {
  brisolt::testing::Library lib;
  const auto& cache = lib.cache();
  const fs::path previews = lib.paths().previews;
  model::Develop lifted;
  lifted.exposure = 0.5f;
  const std::vector<std::uint8_t> jpeg = brisolt::testing::jpeg_of(brisolt::testing::scene(8, 8, 1));

  struct Row {
    const char* name;
    std::string key;  // the original's BLAKE3
    bool proxy;
    bool original = true;
    // nullopt leaves the photo without a develop commit, whereas an engaged but default Develop is
    // committed and exercises the neutral case.
    std::optional<model::Develop> develop;
    // Files that must be gone or kept afterwards.
    std::vector<fs::path> removed;
    std::vector<fs::path> kept;
  };
  const std::string k1 = brisolt::testing::fake_key("one"), k2 = brisolt::testing::fake_key("two"),
                    k3 = brisolt::testing::fake_key("three"), k4 = brisolt::testing::fake_key("four"),
                    k5 = brisolt::testing::fake_key("five");
  // A bare row with the same key and develop values as the photo below yields the cache key of its
  // developed rendering, without reading the catalog.
  catalog::query::AssetRow developed;
  developed.blake3 = k2;
  developed.develop = lifted;
  const std::string k2e = *developed.cache_key();
  // If the two keys were equal, the developed row would list one file twice and the expected total
  // of 4 could not be reached.
  ASSERT_NE(k2e, k2);
  // A BLAKE3 digest in hex has 64 digits, so this key is one short. Its path, like the upper-case
  // one, is joined by hand in the rows below instead of being asked of the cache.
  const std::string short_key = brisolt::testing::fake_key("short").substr(0, 63);
  const std::string upper_key = upper(brisolt::testing::fake_key("upper"));
  std::vector<Row> rows = {
      {"proxy and original",
       k1,
       true,
       true,
       std::nullopt,
       {*cache.path(k1, PreviewSize::Large)},
       {*cache.path(k1, PreviewSize::Thumb)}},
      {"developed: both keys",
       k2,
       true,
       true,
       lifted,
       {*cache.path(k2, PreviewSize::Large), *cache.path(k2e, PreviewSize::Large)},
       {}},
      {"neutral develop: the two keys are one",
       k3,
       true,
       true,
       model::Develop{},
       {*cache.path(k3, PreviewSize::Large)},
       {}},
      {"original only", k4, false, true, std::nullopt, {}, {*cache.path(k4, PreviewSize::Large)}},
      {"proxy only", k5, true, false, std::nullopt, {}, {*cache.path(k5, PreviewSize::Large)}},
      // Keys that arrive by sync name no file, whatever a path built from them would reach.
      {"hostile key ../x", "../x", true, true, std::nullopt, {}, {lib.root() / "x-l2.jpg", previews / "x-l2.jpg"}},
      {"63 hex digits",
       short_key,
       true,
       true,
       std::nullopt,
       {},
       {previews / short_key.substr(0, 2) / (short_key + "-l2.jpg")}},
      {"upper case",
       upper_key,
       true,
       true,
       std::nullopt,
       {},
       {previews / upper_key.substr(0, 2) / (upper_key + "-l2.jpg")}},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    PhotoSpec spec;
    if (r.original) spec.files.push_back(FileSpec{FileRole::original, "a.jpg", std::nullopt, r.key});
    if (r.proxy) spec.files.push_back(FileSpec{FileRole::proxy, "a-proxy.jpg", std::nullopt, {}});
    const auto id = lib.add(spec);
    // The edit is a separate commit because it needs the id that add returns.
    if (r.develop) {
      ASSERT_TRUE(lib.catalog().commit_all({model::AssetSet{id, model::DevelopValue{*r.develop}}}));
    }
    // Kept files are written as well as removed ones, so a later existence check shows what the
    // cleanup did and not what setup left out.
    for (const auto& list : {r.removed, r.kept})
      for (const auto& path : list) {
        fs::create_directories(path.parent_path());
        brisolt::testing::write_file(path, jpeg);
      }
  }

  brisolt::testing::LogCapture log;
  // The result counts files, not photos: one for k1, two for k2 (plain and developed key), one for
  // k3, giving 4.
  EXPECT_EQ(cleanup_stand_in_large_previews(lib.catalog(), cache), 4u);
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    for (const auto& path : r.removed) EXPECT_FALSE(fs::exists(path)) << path;
    for (const auto& path : r.kept) EXPECT_TRUE(fs::exists(path)) << path;
  }
  const auto done = log.matching("dropped large previews made from stand-ins");
  ASSERT_EQ(done.size(), 1u);
  // Six photos have both roles, including the three whose keys are malformed: they count as photos
  // but add nothing to removed.
  EXPECT_NE(done[0].find("photos=6 removed=4"), std::string::npos) << done[0];
  const auto ledger = lib.catalog().media_ledger("fixup");
  // Stops the test here if the ledger could not be read, since the next lines dereference it.
  ASSERT_TRUE(ledger);
  ASSERT_TRUE(ledger->contains("stand-in-large-previews"));
  EXPECT_EQ(ledger->at("stand-in-large-previews").state, "done");

  // Done once: later starts delete nothing.
  brisolt::testing::write_file(*cache.path(k1, PreviewSize::Large), jpeg);
  // The k1 photo still has both files and its large preview is back, so only the ledger entry can
  // account for a result of 0.
  EXPECT_EQ(cleanup_stand_in_large_previews(lib.catalog(), cache), 0u);
  EXPECT_TRUE(fs::exists(*cache.path(k1, PreviewSize::Large)));
}

// With no proxy, the photo count is 0 and the large preview stays, yet the ledger entry must still
// appear, or each later start would search the library again.
TEST(StandInCleanup, ALibraryWithoutProxiesIsMarkedDoneToo) {
  brisolt::testing::Library lib;
  const std::string k = brisolt::testing::fake_key("plain");
  PhotoSpec spec;
  spec.files.push_back(FileSpec{FileRole::original, "a.jpg", std::nullopt, k});
  lib.add(spec);
  const fs::path large = *lib.cache().path(k, PreviewSize::Large);
  fs::create_directories(large.parent_path());
  brisolt::testing::write_file(large, brisolt::testing::jpeg_of(brisolt::testing::scene(8, 8, 1)));

  brisolt::testing::LogCapture log;
  EXPECT_EQ(cleanup_stand_in_large_previews(lib.catalog(), lib.cache()), 0u);
  EXPECT_TRUE(fs::exists(large));
  // The summary is logged even when there was nothing to do, and exactly once.
  EXPECT_EQ(log.matching("photos=0 removed=0").size(), 1u);
  const auto ledger = lib.catalog().media_ledger("fixup");
  ASSERT_TRUE(ledger);
  EXPECT_TRUE(ledger->contains("stand-in-large-previews"));
}

}  // namespace
}  // namespace brisolt::desktop::previews
