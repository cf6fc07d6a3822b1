/*
 * Checks the catalog's records of where files lie on this device: setting, counting, clearing and
 * taking paths, lookups by content hash, and the listing of files for media work. The tests write
 * through cat(), or through raw SQL where a row of another library or a broken one is needed, and
 * read back through query methods or straight from the tables. The rows helper gives one string
 * per row, its columns joined by "|" and NULL shown as "∅". Later checks in a test build on the
 * state that earlier ones left, so the order of statements matters.
 */
#include "catalog/local.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "catalog/catalog.h"
#include "catalog/test_util.h"
#include "support/fixtures.h"

namespace brisolt::catalog {
namespace {

using brisolt::testing::TempDir;
using testing::nth_id;
using testing::rows;
using testing::scalar;

class LocalTest : public testing::CatalogFixture {
 protected:
  // The sha256 and the name are derived from the one hash, so a test can predict them: "o1" gives
  // "sha-o1" and "o1.jpg". The id in f.file is not set here, so a test has to keep the returned
  // object and use its file member in both the FileAdd and the LocalFile.
  model::FileMeta file(model::FileRole role, const std::string& blake3) {
    model::FileMeta f;
    f.role = role;
    f.blake3 = blake3;
    f.sha256 = "sha-" + blake3;
    f.size = 4096;
    f.format = "jpeg";
    f.name = blake3 + ".jpg";
    return f;
  }
  // Takes its argument by value, so the caller's vector keeps its order. The order is by byte,
  // which puts "/PHOTOS" before "/Photos".
  std::vector<std::string> sorted(std::vector<std::string> v) {
    std::sort(v.begin(), v.end());
    return v;
  }
};

// A record is keyed by the file and not by the path: setting a file again replaces its record,
// while two files may name the same path.
TEST_F(LocalTest, SetAndClearLocations) {
  FileId a = nth_id<FileId>(1), b = nth_id<FileId>(2), c = nth_id<FileId>(3);
  ASSERT_TRUE(cat().set_local_path(a, "/p/one.jpg", 100));
  // Replaces both path and mtime of the first record: the nullopt clears the 100, which the table
  // then shows as ∅.
  ASSERT_TRUE(cat().set_local_path(a, "/p/shared.jpg", std::nullopt));
  ASSERT_TRUE(cat().set_local_path(b, "/p/shared.jpg", 7));
  ASSERT_TRUE(cat().set_local_path(c, "/p/other.jpg", 8));
  EXPECT_EQ(rows(cat().conn, "SELECT file, path, mtime FROM local_files ORDER BY file"),
            (std::vector<std::string>{a.to_string() + "|/p/shared.jpg|∅", b.to_string() + "|/p/shared.jpg|7",
                                      c.to_string() + "|/p/other.jpg|8"}));
  // Counts the files recorded at a path, here a and b. A path nobody has is a count of 0 and not
  // an error.
  EXPECT_EQ(*cat().local_path_count("/p/shared.jpg"), 2u);
  EXPECT_EQ(*cat().local_path_count("/p/never.jpg"), 0u);
  // One file's record goes; the other file at the same path keeps its own.
  EXPECT_EQ(*cat().clear_local_path(a), 1u);
  // Clearing reports how many records went, so a repeated call gives 0 and still succeeds.
  EXPECT_EQ(*cat().clear_local_path(a), 0u);
  EXPECT_EQ(rows(cat().conn, "SELECT file FROM local_files ORDER BY file"),
            (std::vector<std::string>{b.to_string(), c.to_string()}));
  // Puts a back at the shared path, so that one take has two records to return. Taking also
  // removes them, which leaves only c in the table.
  ASSERT_TRUE(cat().set_local_path(a, "/p/shared.jpg", std::nullopt));
  EXPECT_EQ(cat().take_local_paths_at("/p/shared.jpg")->size(), 2u);
  EXPECT_EQ(cat().take_local_paths_at("/p/never.jpg")->size(), 0u);
  EXPECT_EQ(rows(cat().conn, "SELECT file FROM local_files"), (std::vector<std::string>{c.to_string()}));

  // The bytes 0xff and 0xfe occur in no UTF-8 text. Setting, taking and listing each have to
  // refuse such a path, and the message shows one replacement character for each bad byte.
  const std::string bad = "/p/\xff\xfe.jpg";
  auto set = cat().set_local_path(a, bad, std::nullopt);
  auto clear = cat().take_local_paths_at(bad);
  auto under = cat().local_paths_under(bad);
  // A null pointer stands for a call that succeeded, so ASSERT_NE reports an unexpected success
  // instead of asking a successful result for its error.
  for (const Error* e :
       {set ? nullptr : &set.error(), clear ? nullptr : &clear.error(), under ? nullptr : &under.error()}) {
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->kind, Error::Kind::Invalid);
    EXPECT_EQ(e->display(), "non-UTF-8 path /p/\xef\xbf\xbd\xef\xbf\xbd.jpg");
  }
}

// In a LIKE pattern "_" and "%" are wildcards. Paths that contain them have a near twin, such as
// a_b and axb or 50% and 50x, which would be listed too if the folder went into the pattern
// unescaped. The backslash pair does the same for the escape character itself.
TEST_F(LocalTest, PathsUnderAFolderEscapeLikeCharacters) {
  const char* paths[] = {"/Photos/a_b/x.jpg",      "/Photos/axb/x.jpg",         "/Photos/2020/a.jpg",
                         "/Photos/2020-old/y.jpg", "/Photos/50%/z.jpg",         "/Photos/50x/z.jpg",
                         "/Photos/50%off/w.jpg",   "/Photos/back\\slash/v.jpg", "/Photos/backXslash/v.jpg",
                         "/PHOTOS/A_B/upper.jpg"};
  // Incremented before use, so the ten paths get ids 1 to 10. A repeated id would overwrite the
  // earlier path.
  uint64_t n = 0;
  for (const char* p : paths) ASSERT_TRUE(cat().set_local_path(nth_id<FileId>(++n), p, std::nullopt));
  struct Case {
    const char* folder;
    std::vector<std::string> want;
  };
  // The folder acts as a text prefix: "/Photos/2020" also finds "/Photos/2020-old/y.jpg". A
  // trailing slash confines it to the folder, which is why "/Photos/50%/" loses the "50%off"
  // entry. The wanted lists are in the order that sorted gives.
  const Case cases[] = {
      {"/Photos/a_b", {"/PHOTOS/A_B/upper.jpg", "/Photos/a_b/x.jpg"}},  // ASCII case does not matter to LIKE
      {"/Photos/2020", {"/Photos/2020-old/y.jpg", "/Photos/2020/a.jpg"}},
      {"/Photos/50%", {"/Photos/50%/z.jpg", "/Photos/50%off/w.jpg"}},
      {"/Photos/50%/", {"/Photos/50%/z.jpg"}},
      {"/Photos/back\\slash", {"/Photos/back\\slash/v.jpg"}},
      {"/Nothing", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.folder);
    auto got = cat().local_paths_under(c.folder);
    ASSERT_TRUE(got) << got.error().display();
    EXPECT_EQ(sorted(*got), c.want);
  }
}

TEST_F(LocalTest, LookupsByHashAndAsset) {
  // One asset is trashed but has its original here, one has only a sidecar here, and one has a
  // file in the catalog with no path on this device.
  AssetId trashed = AssetId::generate(), live = AssetId::generate(), remote = AssetId::generate();
  model::FileMeta trashed_original = file(model::FileRole::original, "h-trashed");
  model::FileMeta sidecar = file(model::FileRole::sidecar, "h-sidecar");
  model::FileMeta not_here = file(model::FileRole::original, "h-remote");
  std::vector<model::OpBody> bodies{
      model::AssetCreate{trashed, {}},
      model::FileAdd{trashed, trashed_original},
      model::AssetSet{trashed, model::TrashedValue{true}},
      model::AssetCreate{live, {}},
      model::FileAdd{live, sidecar},
      model::AssetCreate{remote, {}},
      model::FileAdd{remote, not_here},
  };
  // Leaves out not_here on purpose: its hash is known to the catalog while no local record exists.
  std::vector<LocalFile> local{{trashed_original.file, "/p/t.jpg", std::nullopt}, {sidecar.file, "/p/s.xmp", 1}};
  ASSERT_TRUE(cat().commit_with_local(std::move(bodies), local));
  // A file of another library that this device holds.
  AssetId foreign = AssetId::generate();
  FileId foreign_file = FileId::generate();
  // Arguments {0} and {2} are used repeatedly to tie the asset, the file and the local record
  // together; {1} is a library id other than the catalog's own.
  ASSERT_TRUE(
      cat().conn.exec(fmt::format("INSERT INTO assets (id, library, created_hlc) VALUES ('{0}', '{1}', 1);"
                                  "INSERT INTO files (id, asset, role, blake3, sha256, size, format, name) "
                                  "VALUES ('{2}', '{0}', 'original', 'h-foreign', 's', 1, 'jpeg', 'x');"
                                  "INSERT INTO local_files (file, path) VALUES ('{2}', '/p/foreign.jpg')",
                                  foreign, nth_id<LibraryId>(0xeeee), foreign_file)));

  // The lookup by hash finds files of any of these roles and also of trashed assets. It needs a
  // local record and an asset of the catalog's own library, and it compares the hash with case, so
  // "H-TRASHED" finds nothing.
  EXPECT_EQ(*cat().local_path_of("h-trashed"), "/p/t.jpg");
  EXPECT_EQ(*cat().local_path_of("h-sidecar"), "/p/s.xmp");
  EXPECT_EQ(*cat().local_path_of("h-remote"), std::nullopt);
  EXPECT_EQ(*cat().local_path_of("h-foreign"), std::nullopt);
  EXPECT_EQ(*cat().local_path_of("H-TRASHED"), std::nullopt);
  using PathAndSize = std::optional<std::pair<std::string, int64_t>>;
  EXPECT_EQ(*cat().local_file_of("h-trashed"), (PathAndSize{{"/p/t.jpg", 4096}}));
  EXPECT_EQ(*cat().local_file_of("h-remote"), PathAndSize{});
  EXPECT_EQ(*cat().local_file_of("h-foreign"), PathAndSize{});
  // Unlike the lookups by hash, this set is not limited to the catalog's own library: the foreign
  // asset is in it. The remote one is missing because none of its files has a path.
  EXPECT_EQ(*cat().assets_with_local_files(), (std::unordered_set<AssetId>{trashed, live, foreign}));
  EXPECT_EQ(*cat().all_blake3(), (std::unordered_set<std::string>{"h-trashed", "h-sidecar", "h-remote", "h-foreign"}));

  // The sidecar has a local record, so its damaged asset id is reached. One bad id fails the whole
  // call; it is not dropped from the set.
  ASSERT_TRUE(cat().conn.exec("UPDATE files SET asset = 'nope' WHERE blake3 = 'h-sidecar'"));
  auto bad = cat().assets_with_local_files();
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().display(), "corrupt catalog: bad id \"nope\"");
}

TEST_F(LocalTest, MediaFiles) {
  AssetId first = AssetId::generate(), second = AssetId::generate(), trashed = AssetId::generate(),
          pending = AssetId::generate();
  model::FileMeta original = file(model::FileRole::original, "o1");
  model::FileMeta motion = file(model::FileRole::motion, "m1");
  model::FileMeta proxy = file(model::FileRole::proxy, "p1");
  model::FileMeta second_original = file(model::FileRole::original, "o2");
  model::FileMeta sidecar = file(model::FileRole::sidecar, "s2");
  model::AssetMeta meta;
  meta.capture_time = model::CaptureTime::make(2024, 5, 1, 12, 0, 0, 250'000'000);
  model::Develop dev;
  dev.contrast = 20;
  // Later checks index the resulting operations: [0] creates first and [5] creates second, so an
  // operation inserted before those shifts them. The last FileAdd names an asset that is never
  // created.
  std::vector<model::OpBody> bodies{
      model::AssetCreate{first, meta},
      model::FileAdd{first, original},
      model::FileAdd{first, motion},
      model::FileAdd{first, proxy},
      model::AssetSet{first, model::FlagValue{model::Flag::reject}},
      model::AssetCreate{second, {}},
      model::FileAdd{second, second_original},
      model::FileAdd{second, sidecar},
      model::AssetSet{second, model::FlagValue{model::Flag::pick}},
      model::AssetSet{second, model::DevelopValue{dev}},
      model::AssetCreate{trashed, {}},
      model::FileAdd{trashed, file(model::FileRole::original, "t")},
      model::AssetSet{trashed, model::TrashedValue{true}},
      model::FileAdd{pending, file(model::FileRole::original, "not created")},
  };
  // Only one file gets a path. The others must still be listed, with an empty path.
  std::vector<LocalFile> local{{original.file, "/p/o1.raf", 5}};
  auto ops = cat().commit_with_local(std::move(bodies), local);
  ASSERT_TRUE(ops);

  auto all = cat().media_files(0);
  ASSERT_TRUE(all) << all.error().display();
  // Seven files were added. The proxy, the trashed asset's file and the file without a created
  // asset are left out, which leaves two for each of the other assets.
  ASSERT_EQ(all->size(), 4u);
  // Newest photo first.
  EXPECT_EQ((*all)[0].asset, second);
  EXPECT_EQ((*all)[1].asset, second);
  EXPECT_EQ((*all)[2].asset, first);
  // The order of files within one asset is not something this test relies on, so the details are
  // looked up by hash.
  std::map<std::string, query::MediaFile> by_hash;
  for (auto& m : *all) by_hash.emplace(m.blake3, m);
  const auto& o = by_hash.at("o1");
  EXPECT_EQ(o.id, original.file);
  EXPECT_EQ(o.role, model::FileRole::original);
  EXPECT_EQ(o.sha256, "sha-o1");
  EXPECT_EQ(o.size, 4096);
  EXPECT_EQ(o.format, "jpeg");
  EXPECT_EQ(o.name, "o1.jpg");
  EXPECT_EQ(o.path, "/p/o1.raf");
  EXPECT_EQ(o.capture_time, "2024-05-01T12:00:00.250");
  // This is the stamp of the asset's creation, not of the file's addition.
  EXPECT_EQ(o.created_hlc, static_cast<int64_t>((*ops)[0].stamp.hlc));
  EXPECT_TRUE(o.rejected);
  EXPECT_FALSE(o.picked);
  EXPECT_FALSE(o.developed);
  EXPECT_EQ(by_hash.at("m1").role, model::FileRole::motion);
  EXPECT_EQ(by_hash.at("m1").path, std::nullopt);
  // Flags and develop settings belong to the asset, so a sidecar carries them as well.
  const auto& s = by_hash.at("s2");
  EXPECT_FALSE(s.rejected);
  EXPECT_TRUE(s.picked);
  EXPECT_TRUE(s.developed);
  EXPECT_EQ(s.capture_time, std::nullopt);

  // Newer than the first photo's creation only.
  auto newer = cat().media_files((*ops)[5].stamp.hlc);
  ASSERT_TRUE(newer);
  EXPECT_EQ(newer->size(), 2u);

  // The same exclusions hold for one asset, so the proxy is not counted. An unknown asset and a
  // trashed one both give an empty list.
  auto of_first = cat().media_files_of(first);
  ASSERT_TRUE(of_first);
  EXPECT_EQ(of_first->size(), 2u);
  EXPECT_TRUE(cat().media_files_of(AssetId::generate())->empty());
  EXPECT_TRUE(cat().media_files_of(trashed)->empty());
}

}  // namespace
}  // namespace brisolt::catalog
