#include "lightroom/lrcat.h"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <cstdlib>
#include <sstream>

#include "base/hash.h"
#include "base/log.h"
#include "support/fixtures.h"
#include "support/lightroom/lightroom_library.h"
#include "support/log_capture.h"

namespace brisolt::lightroom {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;
using namespace testing::lightroom;

std::string file_hash(const fs::path& p) {
  auto bytes = testing::read_file(p);
  return base::blake3_hex(bytes);
}

// Decodes packed bytes the way the reader does.
msgpack::object_handle unpacked(const Mp& value) {
  auto bytes = pack(value);
  return msgpack::unpack(bytes.data(), bytes.size());
}

const std::string kSha = "ab12cd";

TEST(LrcatFind, ChoosesTheLargestCatalogOfTheSubfolders) {
  TempDir tmp("lr-find");
  auto lib = tmp / "Lightroom Library.lrlibrary";
  for (auto sub : {"small", "large", "deep/more"}) fs::create_directories(lib / sub);
  testing::write_file(lib / "small" / "Managed Catalog.mcat", std::string(10, 'x'));
  testing::write_file(lib / "large" / "Managed Catalog.mcat", std::string(100, 'x'));
  testing::write_file(lib / "deep" / "more" / "Managed Catalog.mcat", std::string(1000, 'x'));
  testing::write_file(lib / "Managed Catalog.mcat", std::string(5000, 'x'));  // not in a subfolder
  auto found = lrcat::find_catalog(lib);
  ASSERT_TRUE(found) << found.error();
  EXPECT_EQ(*found, lib / "large" / "Managed Catalog.mcat");

  auto direct = lrcat::find_catalog(lib / "small" / "Managed Catalog.mcat");
  ASSERT_TRUE(direct);
  EXPECT_EQ(*direct, lib / "small" / "Managed Catalog.mcat");

  fs::create_directories(tmp / "empty");
  auto none = lrcat::find_catalog(tmp / "empty");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().display(), "no Lightroom catalog (Managed Catalog.mcat) under " + (tmp / "empty").string());

  auto missing = lrcat::find_catalog(tmp / "nowhere");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, Error::Kind::Io);
  EXPECT_EQ(missing.error().display().rfind((tmp / "nowhere").string() + ": ", 0), 0u);
}

TEST(LrcatFind, DefaultLibraryOnlyWhenTheFolderExists) {
  TempDir tmp("lr-home");
  const char* old = std::getenv("HOME");
  std::string saved = old ? old : "";
  setenv("HOME", tmp.path().c_str(), 1);
  EXPECT_FALSE(lrcat::default_library());
  fs::create_directories(tmp / "Pictures" / "Lightroom Library.lrlibrary");
  EXPECT_EQ(lrcat::default_library(), tmp / "Pictures" / "Lightroom Library.lrlibrary");
  if (old) setenv("HOME", saved.c_str(), 1);
  else unsetenv("HOME");
}

TEST(LrcatStrAt, FollowsFirstMatchingKeysThroughMaps) {
  auto doc = unpacked(map({{"a", map({{"b", "first"}, {"b", "second"}, {1, "int key"}})},
                           {"n", 5},
                           {"bad", Mp::Bin{"bytes"}},
                           {"utf", std::string("\xff\xfe")}}));
  struct Row {
    const char* name;
    std::initializer_list<std::string_view> path;
    std::optional<std::string> want;
  };
  const Row rows[] = {
      {"nested, first of repeated keys", {"a", "b"}, "first"},
      {"missing key", {"a", "c"}, std::nullopt},
      {"through a non-map", {"n", "x"}, std::nullopt},
      {"ends at a number", {"n"}, std::nullopt},
      {"ends at binary", {"bad"}, std::nullopt},
      {"ends at a map", {"a"}, std::nullopt},
      {"invalid UTF-8", {"utf"}, std::nullopt},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(lrcat::str_at(doc.get(), row.path), row.want);
  }
}

TEST(LrcatAsset, BuildsFromTheDocumentsKeyPaths) {
  using lrcat::LrAsset;
  auto base = [] {
    AssetDoc d;
    d.sha256 = "AB12CD";
    return d;
  };
  struct Row {
    std::string name;
    AssetDoc doc;
    std::string subtype = "image";
    std::function<void(const std::optional<LrAsset>&)> check;
  };
  std::vector<Row> rows;
  rows.push_back({"no sha256: no asset", AssetDoc{}, "image", [](auto& a) { EXPECT_FALSE(a); }});
  {
    auto d = base();
    d.file_name = "IMG_1.CR3";
    d.content_type = "image/x-canon-cr3";
    d.file_size = Mp(int64_t{12345});
    d.width = Mp(int64_t{6000});
    d.height = Mp(uint64_t{4294967296ull});
    d.capture_date = "2019-06-01T10:22:33.120";
    d.make = "Canon";
    d.model = "EOS R";
    d.lens = "RF 50";
    rows.push_back({"fields, upper-case hash lowered, height out of range", d, "image", [](auto& a) {
                      ASSERT_TRUE(a);
                      EXPECT_EQ(a->sha256, "ab12cd");
                      EXPECT_EQ(a->file_name, "IMG_1.CR3");
                      EXPECT_EQ(a->content_type, "image/x-canon-cr3");
                      EXPECT_EQ(a->file_size, 12345u);
                      EXPECT_EQ(a->width, 6000u);
                      EXPECT_EQ(a->height, std::nullopt);
                      EXPECT_EQ(a->capture_date, "2019-06-01T10:22:33.120");
                      EXPECT_EQ(a->make, "Canon");
                      EXPECT_EQ(a->model, "EOS R");
                      EXPECT_EQ(a->lens, "RF 50");
                      EXPECT_FALSE(a->is_video);
                      EXPECT_EQ(a->id, "doc-id");
                      EXPECT_EQ(a->local_id, 42);
                    }});
  }
  {
    auto d = base();
    d.file_size = Mp(-3);
    rows.push_back({"negative size is 0, missing texts empty", d, "video", [](auto& a) {
                      ASSERT_TRUE(a);
                      EXPECT_EQ(a->file_size, 0u);
                      EXPECT_EQ(a->file_name, "");
                      EXPECT_TRUE(a->is_video);
                    }});
    d.file_size = Mp(12.0);
    rows.push_back({"float size is 0", d, "image", [](auto& a) { EXPECT_EQ(a->file_size, 0u); }});
  }
  {
    auto d = base();
    d.location = map({{"latitude", 52}, {"longitude", Mp::F32{4.5f}}});
    rows.push_back(
        {"gps from integer and float32", d, "image", [](auto& a) { EXPECT_EQ(a->gps, std::make_pair(52.0, 4.5)); }});
    d.location = map({{"latitude", 52}});
    rows.push_back({"latitude alone: no gps", d, "image", [](auto& a) { EXPECT_FALSE(a->gps); }});
    d.location = map({{"latitude", "52"}, {"longitude", 4.0}});
    rows.push_back({"text latitude: no gps", d, "image", [](auto& a) { EXPECT_FALSE(a->gps); }});
  }
  {
    auto d = base();
    d.subject =
        map({{"sea", true}, {"   ", true}, {"gone", false}, {" \u00a0beach\u3000", 1}, {7, true}, {"sea", true}});
    rows.push_back({"keywords trimmed, false and blank dropped, repeats kept", d, "image",
                    [](auto& a) { EXPECT_EQ(a->keywords, (std::vector<std::string>{"sea", "beach", "sea"})); }});
    d.subject = Mp(Mp::Array{"sea"});
    rows.push_back({"subject not a map", d, "image", [](auto& a) { EXPECT_TRUE(a->keywords.empty()); }});
  }
  auto rating_row = [&](std::string name, Mp ratings, std::optional<int> want) {
    auto d = base();
    d.ratings = std::move(ratings);
    rows.push_back({std::move(name), d, "image", [want](auto& a) {
                      ASSERT_TRUE(a);
                      if (want) {
                        ASSERT_TRUE(a->rating);
                        EXPECT_EQ(a->rating->value(), *want);
                      } else {
                        EXPECT_FALSE(a->rating);
                      }
                    }});
  };
  rating_row("rating 0", map({{"x", dated("2020-01-01", "rating", 0)}}), 0);
  rating_row("rating 7", map({{"x", dated("2020-01-01", "rating", 7)}}), std::nullopt);
  rating_row("rating -1", map({{"x", dated("2020-01-01", "rating", -1)}}), std::nullopt);
  rating_row(
      "latest date wins whatever the order",
      map({{"b", dated("2021-05-01T00:00:00Z", "rating", 4)}, {"a", dated("2020-05-01T00:00:00Z", "rating", 2)}}), 4);
  rating_row("equal dates: later entry", map({{"a", dated("2020", "rating", 2)}, {"b", dated("2020", "rating", 5)}}),
             5);
  rating_row("ratings not a map", Mp(Mp::Array{}), std::nullopt);
  auto flag_row = [&](std::string name, Mp reviews, std::optional<model::Flag> want) {
    auto d = base();
    d.reviews = std::move(reviews);
    rows.push_back({std::move(name), d, "image", [want](auto& a) { EXPECT_EQ(a->flag, want); }});
  };
  flag_row(
      "later review wins",
      map({{"2", dated("2022-01-02T00:00:00", "flag", "reject")}, {"1", dated("2022-01-01T00:00:00", "flag", "pick")}}),
      model::Flag::reject);
  flag_row("equal dates: later entry",
           map({{"1", dated("2022", "flag", "reject")}, {"2", dated("2022", "flag", "pick")}}), model::Flag::pick);
  flag_row("entry without flag ignored even when latest",
           map({{"1", dated("2022", "flag", "pick")}, {"2", dated("2099", "note", "x")}}), model::Flag::pick);
  flag_row("unflagged is none", map({{"1", dated("2022", "flag", "unflagged")}}), model::Flag::none);
  flag_row("unknown flag text", map({{"1", dated("2022", "flag", "maybe")}}), std::nullopt);
  flag_row("entry without date counts as empty date",
           map({{"1", map({{"flag", "pick"}})}, {"2", dated("", "flag", "reject")}}), model::Flag::reject);

  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto content = unpacked(asset_content(row.doc));
    row.check(lrcat::asset("doc-id", 42, row.subtype, content.get()));
  }
}

// A catalog with albums, memberships, spaces and a few documents the reader must pass over.
void fill_catalog(ManagedCatalog& cat) {
  cat.schema_version("14.2");
  AssetDoc a;
  a.sha256 = "AAAA";
  a.file_name = "a.jpg";
  cat.doc("asset-b", "asset", "image", asset_content(a), 2);
  a.sha256 = "bbbb";
  a.file_name = "b.mov";
  cat.doc("asset-a", "asset", "video", asset_content(a), 1);
  a.sha256 = "cccc";
  cat.doc("asset-other", "asset", "sidecar", asset_content(a), 3);
  cat.doc("asset-deleted", "asset", "image", asset_content(a), 4, /*deleted=*/true);
  cat.doc("asset-nosha", "asset", "image", asset_content(AssetDoc{}), 5);
  cat.doc("album-2", "album", "collection", map({{"name", "Trip"}, {"parent", map({{"id", "folder-1"}})}}));
  cat.doc("folder-1", "album", "collection_set", map({{"name", "Years"}}));
  cat.doc("album-noname", "album", "collection", map({}));
  cat.doc("album-smart", "album", "smart", map({{"name", "x"}}));
  for (auto [album, asset] : {std::pair{"album-2", "asset-b"},
                              {"album-noname", "asset-b"},
                              {"album-2", "asset-b"},
                              {"album-2", "asset-nosha"},
                              {"album-2", "asset-a"}})
    cat.doc(std::string("aa-") + album + asset, "album_asset", std::nullopt,
            map({{"album", map({{"id", album}})}, {"asset", map({{"id", asset}})}}));
  cat.doc("aa-half", "album_asset", std::nullopt, map({{"album", map({{"id", "album-2"}})}}));
  cat.doc("space-1", "space", std::nullopt, map({{"download", false}, {"location", true}, {"metadata", true}}));
  cat.doc("space-2", "space", std::nullopt, map({{"download", "true"}, {"metadata", true}}));
  cat.doc("space-1", "space", std::nullopt, map({{"download", true}, {"location", true}}));  // replaces
  cat.doc("sa-1", "space_album", std::nullopt,
          map({{"space", map({{"id", "space-1"}})}, {"album", map({{"id", "album-2"}})}}));
  cat.doc("sa-2", "space_album", std::nullopt,
          map({{"space", map({{"id", "space-2"}})}, {"album", map({{"id", "album-noname"}})}}));
  cat.doc("sa-3", "space_album", std::nullopt,
          map({{"space", map({{"id", "space-9"}})}, {"album", map({{"id", "album-2"}})}}));
}

void expect_filled(const lrcat::LrCatalog& got) {
  EXPECT_EQ(got.schema_version, "14.2");
  ASSERT_EQ(got.assets.size(), 2u);
  EXPECT_EQ(got.assets[0].id, "asset-a");
  EXPECT_TRUE(got.assets[0].is_video);
  EXPECT_EQ(got.assets[0].albums, (std::vector<std::string>{"album-2"}));
  EXPECT_EQ(got.assets[1].id, "asset-b");
  EXPECT_EQ(got.assets[1].sha256, "aaaa");
  EXPECT_EQ(got.assets[1].local_id, 2);
  EXPECT_EQ(got.assets[1].albums, (std::vector<std::string>{"album-2", "album-noname"}));
  ASSERT_EQ(got.albums.size(), 3u);
  EXPECT_EQ(got.albums[0], (lrcat::LrAlbum{"album-2", "Trip", "folder-1", false}));
  EXPECT_EQ(got.albums[1], (lrcat::LrAlbum{"album-noname", "", std::nullopt, false}));
  EXPECT_EQ(got.albums[2], (lrcat::LrAlbum{"folder-1", "Years", std::nullopt, true}));
  ASSERT_EQ(got.shares.size(), 2u);
  EXPECT_EQ(got.shares[0], (lrcat::LrShare{"album-2", true, true, false}));
  EXPECT_EQ(got.shares[1], (lrcat::LrShare{"album-noname", false, false, true}));
}

TEST(LrcatRead, ReadsDocumentsMembershipsAndSharesFromACopy) {
  for (bool wal : {false, true}) {
    SCOPED_TRACE(wal ? "changes in the write-ahead log" : "changes in the main file");
    TempDir tmp("lr-read");
    auto path = tmp / "lib.lrlibrary" / "cat" / "Managed Catalog.mcat";
    {
      ManagedCatalog cat(path, wal);
      fill_catalog(cat);
    }
    auto log_path = lrcat::with_suffix(path);
    EXPECT_EQ(log_path.filename(), "Managed Catalog.mcat-wal");
    if (wal) {
      ASSERT_GT(fs::file_size(log_path), 0u) << "the fixture must leave its changes in the log";
    }
    std::string before = file_hash(path);
    std::string log_before = wal ? file_hash(log_path) : "";

    auto got = lrcat::read_catalog(path);
    ASSERT_TRUE(got) << got.error();
    expect_filled(*got);
    // Lightroom's files are never written.
    EXPECT_EQ(file_hash(path), before);
    if (wal) {
      EXPECT_EQ(file_hash(log_path), log_before);
    }
  }
}

// Shapes real libraries have: several revisions per document (only the winning one counts),
// documents without importSource or xmp, and MessagePack extension values anywhere.
TEST(LrcatRead, WinningRevisionsMissingMapsAndExtensionValues) {
  TempDir tmp("lr-shapes");
  auto path = tmp / "L.lrlibrary" / "c" / "Managed Catalog.mcat";
  const Mp ext = Mp::Ext{5, "\x01\x02\x03"};
  {
    ManagedCatalog cat(path, /*wal=*/true);
    AssetDoc rated;
    rated.sha256 = "1111";
    rated.file_name = "winner.jpg";
    rated.ratings = map({{"1", dated("2022", "rating", int64_t{2})}});
    AssetDoc loser = rated;
    loser.file_name = "loser.jpg";
    loser.ratings = map({{"1", dated("2022", "rating", int64_t{5})}});
    cat.doc_revisions("asset-revs", "asset", "image",
                      {asset_content(loser), asset_content(rated), asset_content(loser)},
                      /*winning=*/1, 11);
    cat.doc_revisions("album-revs", "album", "collection", {map({{"name", "Old"}}), map({{"name", "New"}})}, 1);
    AssetDoc no_source;
    no_source.import_source = false;
    cat.doc("asset-nosource", "asset", "image", asset_content(no_source), 12);
    AssetDoc no_xmp;
    no_xmp.sha256 = "2222";
    no_xmp.xmp = false;
    cat.doc("asset-noxmp", "asset", "image", asset_content(no_xmp), 13);
    cat.doc("asset-ext", "asset", "image",
            map({{"importSource", map({{ext, "not the hash"},
                                       {"sha256", "3333"},
                                       {"fileName", ext},
                                       {"fileSize", ext},
                                       {"originalWidth", int64_t{640}}})},
                 {"captureDate", ext},
                 {"xmp", map({{"dc", map({{"subject", map({{ext, true}, {"kept", ext}})}})}})},
                 {"location", map({{"latitude", ext}, {"longitude", 4.5}})},
                 {"ratings", map({{"1", dated("2022", "rating", ext)}})},
                 {"reviews", map({{"1", map({{"date", ext}, {"flag", "pick"}})}})}}),
            14);
    cat.doc("asset-ext-top", "asset", "image", ext, 15);
    cat.doc("album-ext", "album", "collection", map({{"name", ext}, {"parent", map({{"id", ext}})}}));
  }
  ASSERT_GT(fs::file_size(lrcat::with_suffix(path)), 0u);
  auto got = lrcat::read_catalog(path);
  ASSERT_TRUE(got) << got.error();
  ASSERT_EQ(got->assets.size(), 3u);
  EXPECT_EQ(got->assets[0].id, "asset-ext");
  EXPECT_EQ(got->assets[0].sha256, "3333");
  EXPECT_EQ(got->assets[0].file_name, "");
  EXPECT_EQ(got->assets[0].file_size, 0u);
  EXPECT_EQ(got->assets[0].width, 640u);
  EXPECT_EQ(got->assets[0].capture_date, std::nullopt);
  EXPECT_EQ(got->assets[0].keywords, (std::vector<std::string>{"kept"}));
  EXPECT_EQ(got->assets[0].gps, std::nullopt);
  EXPECT_EQ(got->assets[0].rating, std::nullopt);
  EXPECT_EQ(got->assets[0].flag, model::Flag::pick);
  EXPECT_EQ(got->assets[1].id, "asset-noxmp");
  EXPECT_EQ(got->assets[1].make, std::nullopt);
  EXPECT_TRUE(got->assets[1].keywords.empty());
  EXPECT_EQ(got->assets[2].id, "asset-revs");
  EXPECT_EQ(got->assets[2].file_name, "winner.jpg");
  EXPECT_EQ(got->assets[2].rating, model::Rating::try_from(2).value());
  ASSERT_EQ(got->albums.size(), 2u);
  EXPECT_EQ(got->albums[0], (lrcat::LrAlbum{"album-ext", "", std::nullopt, false}));
  EXPECT_EQ(got->albums[1], (lrcat::LrAlbum{"album-revs", "New", std::nullopt, false}));
}

TEST(LrcatRead, BadDocumentsAreSkippedWithAWarning) {
  TempDir tmp("lr-bad");
  auto path = tmp / "c" / "Managed Catalog.mcat";
  std::string deep(1100, '\x91');  // 1100 nested one-element arrays
  deep += '\x01';
  std::string shallow(1000, '\x91');
  shallow += '\x01';
  struct Row {
    const char* name;
    std::string bytes;
    bool skipped;
  };
  const Row rows[] = {
      {"reserved byte", std::string("\xc1", 1), true},
      {"empty", "", true},
      {"truncated map", std::string("\x82\xa1x", 3), true},
      {"array declaring 2^32-1 items in 5 bytes", std::string("\xdd\xff\xff\xff\xff", 5), true},
      {"string declaring 4 GB", std::string("\xdb\xff\xff\xff\xf0", 5) + "abc", true},
      {"nesting deeper than 1024", deep, true},
      {"nesting of 1000", shallow, false},
  };
  {
    ManagedCatalog cat(path);
    for (const auto& row : rows) cat.doc_raw(Text{row.name}, "album", "collection", Blob{row.bytes}, int64_t{0});
    cat.doc("album-good", "album", "collection", map({{"name", "Good"}}));
  }
  testing::LogCapture capture;
  auto got = lrcat::read_catalog(path);
  ASSERT_TRUE(got) << got.error();
  size_t skipped = 0;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    bool present = std::any_of(got->albums.begin(), got->albums.end(), [&](auto& a) { return a.id == row.name; });
    EXPECT_EQ(present, !row.skipped);
    skipped += row.skipped;
  }
  EXPECT_EQ(capture.matching("skipping undecodable document").size(), skipped);
  EXPECT_TRUE(std::any_of(got->albums.begin(), got->albums.end(), [](auto& a) { return a.name == "Good"; }));
}

TEST(LrcatRead, ColumnsOfTheWrongClassFailTheRead) {
  struct Row {
    const char* name;
    Column full_id;
    Column content;
    Column local_id;
    std::string message;
  };
  const Row rows[] = {
      {"integer content", Text{"doc-1"}, int64_t{5}, int64_t{1}, "Lightroom catalog format: doc doc-1: Invalid type"},
      {"null content", Text{"doc-2"}, nullptr, int64_t{1}, "Lightroom catalog format: doc doc-2: Invalid type"},
      {"text local id", Text{"doc-3"}, Blob{pack(map({}))}, Text{"x"},
       "Lightroom catalog: Invalid column type for localDocId"},
      {"integer full id", int64_t{9}, Blob{pack(map({}))}, int64_t{1},
       "Lightroom catalog: Invalid column type for fullDocId"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    TempDir tmp("lr-class");
    auto path = tmp / "c" / "Managed Catalog.mcat";
    {
      ManagedCatalog cat(path);
      cat.doc_raw(row.full_id, "album", "collection", row.content, row.local_id);
    }
    auto got = lrcat::read_catalog(path);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().display(), row.message);
  }
}

TEST(LrcatRead, TextContentAndMissingSchemaVersion) {
  TempDir tmp("lr-text");
  auto path = tmp / "c" / "Managed Catalog.mcat";
  {
    ManagedCatalog cat(path);
    cat.exec("DROP TABLE schemaVersion");
    cat.doc_raw(Text{"album-t"}, "album", "collection", Text{pack(map({{"name", "T"}}))}, int64_t{0});
  }
  auto got = lrcat::read_catalog(path);
  ASSERT_TRUE(got) << got.error();
  EXPECT_FALSE(got->schema_version);
  ASSERT_EQ(got->albums.size(), 1u);
  EXPECT_EQ(got->albums[0].name, "T");
}

TEST(LrcatCopy, PrivateFolderDefensiveConnectionRemovedAfterUse) {
  TempDir tmp("lr-copy");
  TempDir private_tmp("lr-tmpdir");
  const char* old = std::getenv("TMPDIR");
  std::string saved = old ? old : "";
  setenv("TMPDIR", private_tmp.path().c_str(), 1);
  auto path = tmp / "c" / "Managed Catalog.mcat";
  {
    ManagedCatalog cat(path, true);
    fill_catalog(cat);
  }
  {
    auto copy = internal::open_copy(path, "catalog.mcat");
    ASSERT_TRUE(copy) << copy.error();
    EXPECT_EQ(copy->dir.path().parent_path(), private_tmp.path());
    struct stat st{};
    ASSERT_EQ(::stat(copy->dir.path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    EXPECT_TRUE(fs::exists(copy->dir.path() / "catalog.mcat-wal"));
    int trusted = -1, defensive = -1;
    sqlite3_db_config(copy->conn.handle(), SQLITE_DBCONFIG_TRUSTED_SCHEMA, -1, &trusted);
    sqlite3_db_config(copy->conn.handle(), SQLITE_DBCONFIG_DEFENSIVE, -1, &defensive);
    EXPECT_EQ(trusted, 0);
    EXPECT_EQ(defensive, 1);
  }
  ASSERT_TRUE(lrcat::read_catalog(path));
  auto missing = lrcat::read_catalog(tmp / "c" / "nothing.mcat");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, Error::Kind::Io);
  EXPECT_TRUE(fs::is_empty(private_tmp.path())) << "every private copy is removed";
  if (old) setenv("TMPDIR", saved.c_str(), 1);
  else unsetenv("TMPDIR");
}

}  // namespace
}  // namespace brisolt::lightroom
