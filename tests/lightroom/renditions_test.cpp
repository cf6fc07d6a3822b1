/*
 * Checks how renditions and locally stored albums are read from the databases beside a Lightroom
 * catalog. Each test builds a throwaway library, writes rows into previews.db or the working
 * index, and compares what the reader returns with paths inside that library. Renditions from both
 * databases end up in one map from photo id to a list sorted largest first. Stored paths may come
 * from another machine, so they are moved under the present library, and those that lead out of it
 * are dropped.
 */
#include <gtest/gtest.h>

#include "lightroom/lrcat.h"
#include "support/fixtures.h"
#include "support/lightroom/lightroom_library.h"

namespace brisolt::lightroom {
namespace {

namespace fs = std::filesystem;
using lrcat::Rendition;
using testing::TempDir;
using namespace testing::lightroom;

// A library folder with one catalog; paths inside it are canonical.
struct Library {
  // The members are initialised from top to bottom, each from the one before, so their order must
  // stay. The temporary path is made canonical because the expected paths are compared exactly
  // with resolved ones, and a link in the system's temporary folder would make them differ.
  TempDir tmp{"lr-rend"};
  fs::path root = fs::canonical(tmp.path()) / "Lightroom Library.lrlibrary";
  fs::path folder = root / "0123abcd";
  fs::path catalog = folder / "Managed Catalog.mcat";
  Library() {
    fs::create_directories(folder);
    testing::write_file(catalog, std::string("not read here"));
  }
  fs::path wfindex() const { return folder / "Managed Catalog.wfindex"; }
  // A proxyRelativePath written by another machine whose library lay elsewhere.
  static std::string elsewhere(const std::string& rest) {
    // There is no leading slash, which is the form the index uses; rows that need one or two
    // slashes add them in front.
    return "Users/bob/Pictures/Lightroom Library.lrlibrary/0123abcd/" + rest;
  }
};

// Missing databases are a normal state and give empty results, not errors.
TEST(LrRenditions, NoPreviewsAndNoIndexGiveNothing) {
  Library lib;
  auto map = lrcat::read_renditions(lib.catalog);
  ASSERT_TRUE(map) << map.error();
  EXPECT_TRUE(map->empty());
  auto local = lrcat::read_stored_locally(lib.catalog);
  ASSERT_TRUE(local) << local.error();
  EXPECT_TRUE(local->empty());
  EXPECT_EQ(lrcat::originals_dir(lib.catalog), lib.folder / "originals");
  // A bare file name has no parent folder, so "originals" is appended to the name itself.
  EXPECT_EQ(lrcat::originals_dir("Managed Catalog.mcat"), fs::path("Managed Catalog.mcat") / "originals");
}

TEST(LrRenditions, PreviewsAreClampedAndSortedLargestFirst) {
  for (bool wal : {false, true}) {
    SCOPED_TRACE(wal ? "rows in the log" : "rows in the main file");
    Library lib;
    // Rows hold photo id, size and path. Sizes are clamped to an unsigned 32-bit number: -5
    // becomes 0 and 5,000,000,000 becomes 4294967295. A text id such as "9" is read as the number
    // 9.
    write_previews(lib.folder / "previews.db",
                   {{int64_t{7}, int64_t{1024}, Text{"previews/a.jpg"}},
                    {int64_t{7}, int64_t{2048}, Text{"previews/b.jpg"}},
                    {int64_t{8}, int64_t{-5}, Text{"previews/c.jpg"}},
                    {Text{"9"}, int64_t{5'000'000'000}, Text{"previews/d.jpg"}}},
                   wal);
    if (wal) {
      // Proves that the log holds data, so this round tests reading rows from there and not just
      // from the main file.
      ASSERT_GT(fs::file_size(lrcat::with_suffix(lib.folder / "previews.db")), 0u);
    }
    auto map = lrcat::read_renditions(lib.catalog);
    ASSERT_TRUE(map) << map.error();
    lrcat::Renditions want{
        {7, {Rendition{2048, lib.folder / "previews/b.jpg"}, Rendition{1024, lib.folder / "previews/a.jpg"}}},
        {8, {Rendition{0, lib.folder / "previews/c.jpg"}}},
        {9, {Rendition{4294967295u, lib.folder / "previews/d.jpg"}}}};
    EXPECT_EQ(*map, want);
  }
}

// A null size makes the whole read fail, whereas a path that cannot be resolved costs just its own
// row.
TEST(LrRenditions, ANullRenditionRowFailsTheRead) {
  Library lib;
  write_previews(lib.folder / "previews.db", {{int64_t{7}, nullptr, Text{"a.jpg"}}});
  auto map = lrcat::read_renditions(lib.catalog);
  ASSERT_FALSE(map);
  EXPECT_EQ(map.error().kind, Error::Kind::Sqlite);
}

TEST(LrRenditions, WorkingIndexProxyTypesAndVideos) {
  struct Row {
    const char* name;
    Column proxy_type;
    Column is_video;
    std::optional<uint32_t> side;
  };
  // The proxy type is the size, written as text or a number. It must consist of digits, with one
  // plus sign allowed in front, and fit in 32 bits: 4294967295 passes and 4294967296 does not.
  // Unlike preview sizes, a value out of range drops the row instead of being clamped. A null
  // video flag counts as not a video.
  const Row rows[] = {
      {"number", Text{"2560"}, int64_t{0}, 2560},
      {"integer column", int64_t{1024}, nullptr, 1024},
      {"leading plus", Text{"+2048"}, nullptr, 2048},
      {"negative", Text{"-1"}, nullptr, std::nullopt},
      {"plus alone", Text{"+"}, nullptr, std::nullopt},
      {"unit after digits", Text{"2048px"}, nullptr, std::nullopt},
      {"empty", Text{""}, nullptr, std::nullopt},
      {"null", nullptr, nullptr, std::nullopt},
      {"overflow", Text{"4294967296"}, nullptr, std::nullopt},
      {"largest", Text{"4294967295"}, nullptr, 4294967295u},
      {"video", Text{"2560"}, int64_t{1}, std::nullopt},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    Library lib;
    write_wfindex(lib.wfindex(),
                  {{int64_t{3}, row.proxy_type, Text{index_path(lib.folder / "proxies/p.dng")}, row.is_video}}, {});
    auto map = lrcat::read_renditions(lib.catalog);
    ASSERT_TRUE(map) << map.error();
    if (row.side) {
      EXPECT_EQ(*map, (lrcat::Renditions{{3, {Rendition{*row.side, lib.folder / "proxies/p.dng"}}}}));
    } else {
      EXPECT_TRUE(map->empty());
    }
  }
}

TEST(LrRenditions, PreviewsComeBeforeIndexEntriesOfEqualSize) {
  Library lib;
  write_previews(lib.folder / "previews.db", {{int64_t{1}, int64_t{2560}, Text{"previews/r.jpg"}}});
  // Photo 2 has a size but a null path; the row is skipped and the read goes on.
  write_wfindex(lib.wfindex(),
                {{int64_t{1}, Text{"2560"}, Text{"//" + Library::elsewhere("proxies/s.dng")}, nullptr},
                 {int64_t{1}, Text{"4096"}, Text{Library::elsewhere("proxies/t.dng")}, nullptr},
                 {int64_t{2}, Text{"640"}, nullptr, nullptr}},
                {});
  auto map = lrcat::read_renditions(lib.catalog);
  ASSERT_TRUE(map) << map.error();
  // Size decides first, so the 4096 index entry leads. At 2560 the preview comes before the index
  // entry.
  EXPECT_EQ(*map, (lrcat::Renditions{
                      {1,
                       {Rendition{4096, lib.folder / "proxies/t.dng"}, Rendition{2560, lib.folder / "previews/r.jpg"},
                        Rendition{2560, lib.folder / "proxies/s.dng"}}}}));
}

// The working index names a smart preview by its full path without the leading "/"; the path is
// taken from the root and confined to this library folder like the previews' absolute paths.
TEST(LrRenditions, WorkingIndexPathsAreRootedThenConfined) {
  struct Row {
    const char* name;
    std::string stored;
    std::optional<fs::path> want;
  };
  // Supplies folder names for the table alone. Each round below makes its own library, so no
  // stored path points into the one being read.
  Library probe;
  // What follows the .lrlibrary folder is kept and placed under the present library.
  // "proxies/p.dng" becomes "/proxies/p.dng" once rooted, which names no library, so it is dropped
  // even though the same text would be valid in previews.db.
  const Row rows[] = {
      {"this machine's library", index_path(probe.folder / "proxies/ab/p.dng"), probe.folder / "proxies/ab/p.dng"},
      {"another machine's library", Library::elsewhere("proxies/cd/q.dng"), probe.folder / "proxies/cd/q.dng"},
      {"two leading slashes", "//" + Library::elsewhere("proxies/cd/q.dng"), probe.folder / "proxies/cd/q.dng"},
      {"one leading slash", "/" + Library::elsewhere("proxies/cd/q.dng"), probe.folder / "proxies/cd/q.dng"},
      {"no library in the path", "Users/x/p.dng", std::nullopt},
      {"relative to the catalog's folder is not the form", "proxies/p.dng", std::nullopt},
      {"escaping after the library", "Users/bob/L.lrlibrary/../../../etc/passwd", std::nullopt},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    for (bool wal : {false, true}) {
      SCOPED_TRACE(wal ? "rows in the log" : "rows in the main file");
      Library lib;
      std::string stored = row.stored;
      // The probe's own path names a folder of another test library: re-rooted all the same.
      write_wfindex(lib.wfindex(), {{int64_t{5}, Text{"2560"}, Text{stored}, nullptr}}, {},
                    {"albumId", "isMarkedForOffline"}, true, wal);
      if (wal) {
        ASSERT_GT(fs::file_size(lrcat::with_suffix(lib.wfindex())), 0u);
      }
      auto map = lrcat::read_renditions(lib.catalog);
      ASSERT_TRUE(map) << map.error();
      if (row.want) {
        // Moves the expected path from the probe to this round's library: the part after the
        // probe's folder, such as "proxies/ab/p.dng", is appended to lib.folder.
        auto want = lib.folder / row.want->lexically_relative(probe.folder);
        EXPECT_EQ(*map, (lrcat::Renditions{{5, {Rendition{2560, want}}}}));
      } else {
        EXPECT_TRUE(map->empty());
      }
    }
  }
}

TEST(LrRenditions, PathsStayInsideTheLibraryFolder) {
  Library lib;
  TempDir outside("lr-outside");
  testing::write_file(outside / "secret.jpg", std::string("secret"));
  fs::create_directories(lib.folder / "previews");
  // Both links lie inside the library but lead out of it, so comparing path text would accept
  // them; they are caught when links are followed.
  fs::create_symlink(outside / "secret.jpg", lib.folder / "previews" / "link.jpg");
  fs::create_directory_symlink(outside.path(), lib.folder / "escape");
  struct Row {
    const char* name;
    std::string stored;
    std::optional<fs::path> want;
  };
  // Relative paths start at the catalog's folder, yet the limit is the library one level up:
  // "../other/z.jpg" is accepted and "../../secret.jpg" is not. The library folder itself is
  // refused as well. The accepted files do not exist here, so resolving does not require the file
  // to be present.
  const Row rows[] = {
      {"relative to the catalog's folder", "previews/x.jpg", lib.folder / "previews/x.jpg"},
      {"dot-dot staying inside", "previews/../previews/y.jpg", lib.folder / "previews/y.jpg"},
      {"sibling folder of the library", "../other/z.jpg", lib.root / "other/z.jpg"},
      {"dot-dot out of the library", "../../secret.jpg", std::nullopt},
      {"absolute from another machine, re-rooted",
       "/Users/bob/Pictures/Lightroom Library.lrlibrary/0123abcd/previews/w.jpg", lib.folder / "previews/w.jpg"},
      {"absolute with another library name", "/Volumes/Old/Mine.lrlibrary/abc/v.jpg", lib.root / "abc/v.jpg"},
      {"absolute escaping after the library", "/Users/bob/L.lrlibrary/../../../../etc/passwd", std::nullopt},
      {"absolute without a library", "/etc/passwd", std::nullopt},
      {"absolute of this machine outside", (outside / "secret.jpg").string(), std::nullopt},
      {"symbolic link to a file outside", "previews/link.jpg", std::nullopt},
      {"through a folder link outside", "escape/secret.jpg", std::nullopt},
      {"the library folder itself", "..", std::nullopt},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(lrcat::resolve_rendition(lib.catalog, row.stored), row.want);
  }
  // The reader drops what does not resolve and keeps the rest.
  write_previews(lib.folder / "previews.db", {{int64_t{1}, int64_t{100}, Text{"/etc/passwd"}},
                                              {int64_t{1}, int64_t{50}, Text{"previews/ok.jpg"}},
                                              {int64_t{2}, int64_t{100}, Text{"previews/link.jpg"}}});
  auto map = lrcat::read_renditions(lib.catalog);
  ASSERT_TRUE(map) << map.error();
  // Photo 2 had one row and lost it, so it has no key in the map at all rather than an empty list.
  EXPECT_EQ(*map, (lrcat::Renditions{{1, {Rendition{50, lib.folder / "previews/ok.jpg"}}}}));
}

TEST(LrStoredLocally, MarkedAlbumsOnly) {
  Library lib;
  // The values 1, "1" and "true" mark an album, while 0, "0", "false" and null do not. A row
  // without an album id is skipped, and the numeric id 77 is returned as the text "77".
  write_wfindex(lib.wfindex(), {},
                {{Text{"a1"}, int64_t{1}},
                 {Text{"a2"}, Text{"1"}},
                 {Text{"a3"}, Text{"true"}},
                 {Text{"a4"}, int64_t{0}},
                 {Text{"a5"}, Text{"0"}},
                 {Text{"a6"}, Text{"false"}},
                 {Text{"a7"}, nullptr},
                 {nullptr, int64_t{1}},
                 {int64_t{77}, int64_t{1}}},
                {"albumId", "isMarkedForOffline"}, /*with_assets_table=*/false);
  auto set = lrcat::read_stored_locally(lib.catalog);
  ASSERT_TRUE(set) << set.error();
  EXPECT_EQ(*set, (std::set<std::string>{"77", "a1", "a2", "a3"}));
  // Without an assetPathsAndInfo table the renditions are simply empty.
  auto map = lrcat::read_renditions(lib.catalog);
  ASSERT_TRUE(map) << map.error();
  EXPECT_TRUE(map->empty());
}

TEST(LrStoredLocally, MissingColumnsGiveTheEmptySet) {
  struct Row {
    const char* name;
    std::vector<std::string> columns;
  };
  // The row written below is marked, so it would be returned if both columns were there. An
  // incomplete or absent table gives an empty set and no error.
  const Row rows[] = {{"no isMarkedForOffline", {"albumId"}}, {"no albumId", {"isMarkedForOffline"}}, {"no table", {}}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    Library lib;
    write_wfindex(lib.wfindex(), {}, {{Text{"a1"}, int64_t{1}}}, row.columns);
    auto set = lrcat::read_stored_locally(lib.catalog);
    ASSERT_TRUE(set) << set.error();
    EXPECT_TRUE(set->empty());
  }
}

}  // namespace
}  // namespace brisolt::lightroom
