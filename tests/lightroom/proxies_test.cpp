/*
 * Checks how Lightroom renditions on disk become JPEG proxies, stored under the BLAKE3 hash of
 * their bytes. Plain tests pin the order in which renditions are tried, the metadata of a new
 * photo and the atomic file write. The other tests share a fixture: photo() files renditions under
 * a local id, pass() gives the photos and that map to create_proxies, and files_of() and
 * ledger_state() read the outcome back from the catalog. Catalog, proxy folder and map last for
 * one test, so a later pass sees what earlier ones stored, and a test changes the map between
 * passes to provoke a different result.
 */
#include "lightroom/proxies.h"

#include <gtest/gtest.h>

#include <thread>

#include "base/hash.h"
#include "imaging/render.h"
#include "metadata/dng.h"
#include "metadata/dng_builder.h"
#include "support/fixtures.h"
#include "support/imaging_fixtures.h"

namespace brisolt::lightroom {
namespace {

namespace fs = std::filesystem;
using lrcat::LrAsset;
using lrcat::Rendition;
using model::AssetId;
using model::FileRole;
using proxies::ProxyReport;
using testing::TempDir;

// A path counts as smart when a whole folder name in it is "proxies"; the folder "proxies2" and a
// file called "proxies.jpg" do not match.
TEST(LrProxiesOrder, SmartPreviewsAndPreference) {
  EXPECT_TRUE(proxies::is_smart("/lib/cat/proxies/ab/x.dng"));
  EXPECT_FALSE(proxies::is_smart("/lib/cat/proxies2/x.dng"));
  EXPECT_FALSE(proxies::is_smart("/lib/cat/previews/proxies.jpg"));
  struct Row {
    const char* name;
    std::vector<Rendition> in;
    std::vector<std::string> want;
  };
  // The class is compared before the size. In the second row the rendered previews of 4096 and
  // 1024 lead, then the smart preview of 4096, then the small 512, and the 5000 comes last, so a
  // 1024 preview beats a 4096 smart one. Both 1024 and 4096 still belong to the leading class.
  // Within a class the larger side goes first, as the third row shows with 8000, 5000, 4097.
  const Row rows[] = {
      {"rendered preview before smart preview of equal size",
       {{2560, "/l/proxies/s.dng"}, {2560, "/l/previews/r.jpg"}},
       {"/l/previews/r.jpg", "/l/proxies/s.dng"}},
      {"classes 0 to 3",
       {{5000, "/l/previews/huge.jpg"},
        {512, "/l/previews/small.jpg"},
        {4096, "/l/proxies/s.dng"},
        {1024, "/l/previews/m.jpg"},
        {4096, "/l/previews/big.jpg"}},
       {"/l/previews/big.jpg", "/l/previews/m.jpg", "/l/proxies/s.dng", "/l/previews/small.jpg",
        "/l/previews/huge.jpg"}},
      {"all above 4096: largest first",
       {{5000, "/l/a.jpg"}, {8000, "/l/b.jpg"}, {4097, "/l/proxies/c.dng"}},
       {"/l/b.jpg", "/l/a.jpg", "/l/proxies/c.dng"}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    std::vector<std::string> got;
    for (const auto& r : proxies::preference(row.in)) got.push_back(r.path.string());
    EXPECT_EQ(got, row.want);
  }
}

// Fields that Lightroom leaves unset stay empty in the result, as orientation does here. The
// fraction of the capture second is dropped: 10:22:33.120 becomes 10:22:33.
TEST(LrProxiesOrder, MetaOfANewPhoto) {
  LrAsset a;
  a.capture_date = "2019-06-01T10:22:33.120";
  a.make = "Canon";
  a.width = 6000;
  a.gps = std::make_pair(52.5, 4.25);
  auto m = proxies::meta(a);
  EXPECT_EQ(m.capture_time, model::CaptureTime::make(2019, 6, 1, 10, 22, 33));
  EXPECT_EQ(m.camera_make, "Canon");
  EXPECT_EQ(m.width, 6000u);
  EXPECT_EQ(m.gps, (model::GpsPosition{52.5, 4.25}));
  EXPECT_FALSE(m.orientation);
  // A date without a time gives no capture time at all, rather than one with an invented midnight.
  a.capture_date = "2019-06-01";
  EXPECT_FALSE(proxies::meta(a).capture_time);
}

// Holds one catalog, one library folder and one rendition map for a test. Passes within a test
// build on each other, so the counts expected from a later pass depend on the earlier ones.
class LrProxiesTest : public ::testing::Test {
 protected:
  // The catalog comes from a call that can fail, so it is put into the optional here and not in a
  // constructor; a fatal assertion in SetUp keeps the test body from running without it.
  void SetUp() override {
    auto opened = catalog::Catalog::open(tmp_ / "catalog.db");
    ASSERT_TRUE(opened) << opened.error();
    cat_.emplace(std::move(*opened));
    fs::create_directories(lib_);
  }
  catalog::Catalog& cat() { return *cat_; }

  // A rendition file inside the library.
  fs::path rendition(const std::string& rel, const std::vector<unsigned char>& bytes) {
    auto path = lib_ / rel;
    fs::create_directories(path.parent_path());
    testing::write_file(path, bytes);
    return path;
  }
  // The local id keys the renditions and also shapes the id, name and size, so photos in one test
  // need different local ids. The sha is what ties a photo to a catalog asset; two photos with the
  // same sha stand for one original.
  LrAsset photo(int64_t local_id, std::string sha, std::vector<Rendition> list = {}) {
    LrAsset a;
    a.id = "asset-" + std::to_string(local_id);
    a.local_id = local_id;
    a.sha256 = std::move(sha);
    a.file_name = "IMG_" + std::to_string(local_id) + ".CR3";
    a.file_size = 1000 + static_cast<uint64_t>(local_id);
    // An empty list leaves the map untouched: the photo then has no entry, and an entry set
    // earlier for the same id would remain.
    if (!list.empty()) renditions_[local_id] = std::move(list);
    return a;
  }
  // Runs one pass over the current renditions_ and, if seen is given, records each progress call
  // as a pair of done and total. A failed pass marks the test as failed and yields an empty
  // report, so the caller's counts fail too instead of the test crashing.
  ProxyReport pass(const std::vector<LrAsset>& assets, std::vector<std::pair<uint64_t, uint64_t>>* seen = nullptr) {
    lrcat::LrCatalog lr;
    lr.assets = assets;
    auto report = proxies::create_proxies(cat(), cache_, lr, renditions_, proxies_dir_, [&](uint64_t d, uint64_t t) {
      if (seen) seen->emplace_back(d, t);
    });
    EXPECT_TRUE(report) << report.error();
    return report.value_or(ProxyReport{});
  }
  std::vector<catalog::query::FileRow> files_of(const std::string& sha) {
    // The lookup has two layers: the outer one says whether the query worked, the inner one
    // whether an asset is expected for this sha. Both must hold before the asset id can be read.
    auto asset = cat().expected_original(sha);
    EXPECT_TRUE(asset && *asset);
    auto files = cat().asset_files(**asset);
    EXPECT_TRUE(files);
    return files.value_or(std::vector<catalog::query::FileRow>{});
  }
  std::string ledger_state(const AssetId& asset) {
    auto ledger = cat().media_ledger("stand-in");
    EXPECT_TRUE(ledger);
    auto it = ledger->find(asset.to_string());
    // An asset without a ledger entry gives an empty string, so a comparison with "v2" fails for
    // it with a readable message.
    return it == ledger->end() ? "" : it->second.state;
  }

  // Declaration order matters: the paths and the cache below are built from tmp_, so it must come
  // first. Members are destroyed in reverse, so the catalog goes before the folder object that
  // holds its database.
  TempDir tmp_{"lr-proxies"};
  fs::path lib_ = tmp_ / "L.lrlibrary" / "cat";
  fs::path proxies_dir_ = tmp_ / "library" / "proxies";
  imaging::cache::PreviewCache cache_{tmp_ / "library" / "previews"};
  lrcat::Renditions renditions_;
  std::optional<catalog::Catalog> cat_;
};

// Each photo stands for one outcome: 1 to 3 get a proxy from a JPEG, a DNG and a PNG, 4 repeats an
// original, 5 has no rendition, 6 has just unusable ones and 7 is already held.
TEST_F(LrProxiesTest, PhotosAreClassifiedAndGetProxies) {
  auto jpeg = testing::write_jpeg(testing::gradient_rgb(256, 160), 256, 160);
  auto other_jpeg = testing::write_jpeg(testing::gradient_rgb(200, 100, 7), 200, 100);
  auto dng = testing::write_dng(testing::quadrant_rgb(96, 64), 96, 64);
  testing::TestImage png_image = testing::rgb_image(testing::quadrant_rgb(64, 48), 64, 48);
  auto png = testing::write_png(png_image);

  auto r_jpeg = rendition("previews/a.jpg", jpeg);
  auto r_smart = rendition("proxies/a.dng", dng);
  auto r_dng_only = rendition("proxies/b.dng", dng);
  auto r_png = rendition("previews/c.png", png);
  auto r_garbage = rendition("previews/bad.jpg", std::vector<unsigned char>{'n', 'o', 'p', 'e'});
  auto r_other = rendition("previews/e.jpg", other_jpeg);

  // A photo whose original is already in the catalog.
  AssetId have = AssetId::generate();
  // The fourth field is the SHA-256 that photo 7 carries as its own, which is how the pass
  // recognises the original as present.
  model::FileMeta original{
      model::FileId::generate(), FileRole::original, std::string(64, 'e'), "sha-have", 1, "jpg", "x.jpg"};
  ASSERT_TRUE(cat().commit_all({model::AssetCreate{have, {}}, model::FileAdd{have, original}}));

  std::vector<LrAsset> assets = {
      photo(1, "sha-a", {{2560, r_smart}, {2560, r_jpeg}}),
      photo(2, "sha-b", {{2560, r_dng_only}}),
      photo(3, "sha-c", {{1024, r_png}}),
      photo(4, "sha-a", {{1024, r_other}}),  // the same original as photo 1
      photo(5, "sha-none"),
      photo(6, "sha-garbage", {{2048, r_garbage}, {1024, lib_ / "previews/missing.jpg"}}),
      photo(7, "sha-have", {{1024, r_other}}),
  };
  std::vector<std::pair<uint64_t, uint64_t>> progress;
  auto report = pass(assets, &progress);
  EXPECT_TRUE(report.failures.empty());
  // The counters overlap: sha-none is created without a proxy and also waits for one, so 3 + 1 + 2
  // + 2 makes 8 for seven photos. sha-garbage waits too, but no asset is made for it.
  EXPECT_EQ(report.new_with_proxy, 3u);
  EXPECT_EQ(report.new_without_proxy, 1u);
  EXPECT_EQ(report.present, 2u);  // the repeated sha-a and the photo held here
  EXPECT_EQ(report.waiting, 2u);  // no rendition, unusable renditions
  EXPECT_EQ(report.filled + report.remade, 0u);
  // Seven photos give a total of 6, so the total is not simply the length of the list. The first
  // call comes before any work is done.
  EXPECT_EQ(progress.front(), (std::pair<uint64_t, uint64_t>{0, 6}));
  EXPECT_EQ(progress.back(), (std::pair<uint64_t, uint64_t>{6, 6}));

  uint64_t bytes = 0;
  struct Row {
    const char* sha;
    bool same_bytes_as_jpeg;
  };
  for (auto row : {Row{"sha-a", true}, Row{"sha-b", false}, Row{"sha-c", false}}) {
    SCOPED_TRACE(row.sha);
    auto files = files_of(row.sha);
    ASSERT_EQ(files.size(), 1u);
    const auto& f = files[0];
    EXPECT_EQ(f.role, FileRole::proxy);
    ASSERT_TRUE(f.path);
    auto stored = testing::read_file(*f.path);
    // The path follows from the content: a folder named by the first two hash characters, then the
    // full hash as the file name. The hashes below are computed from the stored bytes, so the
    // name, record and content must agree.
    EXPECT_EQ(fs::path(*f.path), proxies_dir_ / f.blake3.substr(0, 2) / (f.blake3 + ".jpg"));
    EXPECT_EQ(base::blake3_hex(stored), f.blake3);
    EXPECT_EQ(base::sha256_hex(stored), f.sha256);
    ASSERT_GE(stored.size(), 3u);
    // A JPEG file starts with FF D8 FF, which shows that the DNG and PNG sources were converted
    // and not copied.
    EXPECT_EQ(stored[0], 0xFF);
    EXPECT_EQ(stored[1], 0xD8);
    EXPECT_EQ(stored[2], 0xFF);
    // Photo 1 lists its smart preview first, yet the rendered JPEG of equal size is preferred and
    // stored byte for byte.
    EXPECT_EQ(stored == jpeg, row.same_bytes_as_jpeg);
    // The pass prepares the thumbnail alone; the large preview is not in the cache afterwards.
    EXPECT_TRUE(cache_.get(f.blake3, imaging::PreviewSize::Thumb));
    EXPECT_FALSE(cache_.get(f.blake3, imaging::PreviewSize::Large));
    EXPECT_EQ(ledger_state(f.asset), "v2");
    bytes += static_cast<uint64_t>(f.size);
  }
  EXPECT_EQ(report.bytes, bytes);
  EXPECT_TRUE(files_of("sha-none").empty());
  // Four originals are expected: sha-a, sha-b, sha-c and sha-none. sha-have is held already, and
  // sha-garbage got no asset.
  EXPECT_EQ(cat().expected_count().value_or(0), 4);
  EXPECT_FALSE(cat().expected_original("sha-garbage").value_or(std::nullopt));

  // The second pass finds everything through its expected original.
  auto again = pass(assets);
  EXPECT_EQ(again.new_with_proxy + again.new_without_proxy + again.filled + again.remade, 0u);
  // Photos 1 to 4 and 7 are present, which together with the two waiting ones accounts for all
  // seven.
  EXPECT_EQ(again.present, 5u);
  EXPECT_EQ(again.waiting, 2u);  // sha-none still has no rendition; sha-garbage still unusable

  // A rendition appears for the photo made without one: it is filled.
  renditions_[5] = {Rendition{1024, r_other}};
  auto filled = pass(assets);
  EXPECT_EQ(filled.filled, 1u);
  ASSERT_EQ(files_of("sha-none").size(), 1u);
}

// A Lightroom smart preview (lossy linear raw data in JPEG tiles) is rendered by our own DNG
// renderer; the raw decoder is only the fallback for what that renderer refuses.
TEST_F(LrProxiesTest, SmartPreviewsAreRenderedByTheSmartPreviewRenderer) {
  metadata::testing::DngSpec spec;
  spec.width = 300;
  spec.height = 200;
  // The red value wraps at x = 256, since the image is 300 wide; y stays below 200 and fits in a
  // byte.
  spec.pixel = [](uint32_t x, uint32_t y) {
    return std::array<uint8_t, 3>{static_cast<uint8_t>(x % 256), static_cast<uint8_t>(y), 90};
  };
  auto smart = metadata::testing::build_dng(spec);
  auto rendered = metadata::dng::render_smart_preview(smart, 2048);
  ASSERT_TRUE(rendered);
  // The expected file is built here with the same renderer, size and quality that the pass must
  // use. A change to any of these in create_proxies that alters the bytes has to be matched here.
  auto want = imaging::render::render_jpeg(*rendered, 2048, imaging::render::kLargeQuality);
  ASSERT_TRUE(want);

  auto r_smart = rendition("proxies/ab/smart.dng", smart);
  auto report = pass({photo(1, "sha-smart", {{2560, r_smart}})});
  EXPECT_EQ(report.new_with_proxy, 1u);
  auto files = files_of("sha-smart");
  ASSERT_EQ(files.size(), 1u);
  ASSERT_TRUE(files[0].path);
  auto got = testing::read_file(*files[0].path);
  EXPECT_EQ(got.size(), want->size());
  EXPECT_TRUE(got == *want);
}

// The arrival of a smart preview sets off the remake, but the 1024 JPEG still ranks before it and
// supplies the new proxy. That is how the third row can produce the old bytes again.
TEST_F(LrProxiesTest, AnOldProxyIsRemadeFromASmartPreview) {
  auto old_jpeg = testing::write_jpeg(testing::gradient_rgb(120, 80, 3), 120, 80);
  auto dng = testing::write_dng(testing::quadrant_rgb(96, 64), 96, 64);
  auto r_smart = rendition("proxies/s.dng", dng);
  std::string key = base::blake3_hex(old_jpeg);
  auto old_path = proxies_dir_ / key.substr(0, 2) / (key + ".jpg");
  ASSERT_TRUE(proxies::write_atomic(old_path, old_jpeg));

  struct Row {
    const char* name;
    bool shared;      // another photo's file is held at the old proxy's path
    bool same_bytes;  // the preferred rendition makes the old proxy again
    uint32_t seed;
  };
  for (auto row : {Row{"own file", false, false, 11}, Row{"file another photo shares", true, false, 12},
                   Row{"the same proxy made again", false, true, 13}}) {
    SCOPED_TRACE(row.name);
    // The seed gives each row its own picture, and it serves as the local id below, so rows do not
    // overwrite each other's renditions in the shared map.
    auto r_small =
        rendition("previews/small" + std::to_string(row.seed) + ".jpg",
                  row.same_bytes ? old_jpeg : testing::write_jpeg(testing::gradient_rgb(120, 80, row.seed), 120, 80));
    std::string sha = std::string("sha-") + row.name;
    AssetId asset = AssetId::generate();
    model::FileMeta old{model::FileId::generate(), FileRole::proxy, key,      base::sha256_hex(old_jpeg),
                        old_jpeg.size(),           "jpg",           "old.CR3"};
    // The local record ties the file id to a path on this device. In the shared row two file ids
    // point to the same path.
    catalog::LocalFile here{old.file, old_path, std::nullopt};
    ASSERT_TRUE(cat().commit_with_local({model::AssetCreate{asset, {}}, model::FileAdd{asset, old}}, {&here, 1}));
    ASSERT_TRUE(cat().expect_original(sha, asset, "old.CR3", 10, "lightroom"));
    std::optional<model::FileId> neighbour;
    if (row.shared) {
      AssetId other = AssetId::generate();
      model::FileMeta same = old;
      same.file = model::FileId::generate();
      catalog::LocalFile there{same.file, old_path, std::nullopt};
      ASSERT_TRUE(cat().commit_with_local({model::AssetCreate{other, {}}, model::FileAdd{other, same}}, {&there, 1}));
      neighbour = same.file;
    }
    int64_t id = row.seed;
    std::vector<LrAsset> assets = {photo(id, sha, {{1024, r_small}})};
    // Without a smart preview nothing is remade.
    auto before = pass(assets);
    EXPECT_EQ(before.present, 1u);
    EXPECT_EQ(before.remade, 0u);

    renditions_[id].push_back(Rendition{2560, r_smart});
    auto report = pass(assets);
    EXPECT_EQ(report.remade, 1u);
    auto files = cat().asset_files(asset);
    ASSERT_TRUE(files);
    // The old file entry stays beside the new one, even when both have the same hash; what the old
    // one loses is its local path.
    ASSERT_EQ(files->size(), 2u);
    if (!row.same_bytes) {
      EXPECT_NE((*files)[0].blake3, (*files)[1].blake3);
    }
    for (const auto& f : *files) {
      if (f.id == old.file) {
        EXPECT_FALSE(f.path) << "the old proxy's record on this device is cleared";
      } else {
        ASSERT_TRUE(f.path);
        EXPECT_TRUE(fs::exists(*f.path));
      }
    }
    // The old file is deleted when nothing needs it. It stays if the neighbour's record points to
    // it, or if the new proxy has the same hash and therefore the same path.
    EXPECT_EQ(fs::exists(old_path), row.shared || row.same_bytes);
    if (neighbour) {
      // Two records named this path before the remake; clearing the old proxy's one leaves the
      // neighbour's.
      auto held = cat().local_path_count(old_path);
      EXPECT_EQ(held.value_or(0), 1u);
    }
    EXPECT_EQ(ledger_state(asset), "v2");
    // The remake happens once: with the smart preview still listed, the next pass counts the photo
    // as present.
    auto next = pass(assets);
    EXPECT_EQ(next.present, 1u);
    EXPECT_EQ(next.remade, 0u);
    // The rows share one catalog and one old path, so the neighbour's claim is removed and a
    // deleted file written again before the next row starts.
    if (neighbour) {
      ASSERT_TRUE(cat().clear_local_path(*neighbour));
    }
    if (!fs::exists(old_path)) {
      ASSERT_TRUE(proxies::write_atomic(old_path, old_jpeg));
    }
  }
}

TEST_F(LrProxiesTest, PhotosWithoutRenditionsAreCommittedInChunks) {
  std::vector<LrAsset> assets;
  for (int i = 0; i < 1200; ++i) assets.push_back(photo(i + 1, "sha-bare-" + std::to_string(i)));
  std::vector<std::pair<uint64_t, uint64_t>> progress;
  auto report = pass(assets, &progress);
  EXPECT_EQ(report.new_without_proxy, 1200u);
  EXPECT_EQ(report.waiting, 1200u);
  // Progress is reported at the start and after each chunk of 500; the last chunk holds the
  // remaining 200.
  EXPECT_EQ(progress, (std::vector<std::pair<uint64_t, uint64_t>>{{0, 1200}, {500, 1200}, {1000, 1200}, {1200, 1200}}));
  EXPECT_EQ(cat().expected_count().value_or(0), 1200);
  // One operation is stored for each photo, so a bare photo costs no further entries in the log.
  auto stmt = cat().conn.prepare("SELECT count(*) FROM ops");
  ASSERT_TRUE(stmt && stmt->step().value_or(false));
  EXPECT_EQ(stmt->int64(0), 1200);
}

TEST(LrProxiesWrite, WholeFileThroughUniqueTemporaryNames) {
  TempDir tmp("lr-write");
  auto path = tmp / "ab" / "cd" / "key.jpg";
  std::vector<uint8_t> a(100000, 'a'), b(100000, 'b');
  // Writers of one key at once: each file seen is whole.
  std::vector<std::thread> writers;
  // Odd writers store a and even ones b, four each, to one path whose parent folders do not exist
  // yet. Sharing a temporary name could mix the two contents; the counter i is captured by value
  // because the loop goes on changing it.
  for (int i = 0; i < 8; ++i) writers.emplace_back([&, i] { EXPECT_TRUE(proxies::write_atomic(path, i % 2 ? a : b)); });
  for (auto& t : writers) t.join();
  auto got = testing::read_file(path);
  EXPECT_TRUE(got == std::vector<unsigned char>(a.begin(), a.end()) ||
              got == std::vector<unsigned char>(b.begin(), b.end()));
  size_t entries = 0;
  for (auto& e : fs::directory_iterator(path.parent_path())) entries += e.is_regular_file();
  EXPECT_EQ(entries, 1u) << "no temporary file is left";
}

}  // namespace
}  // namespace brisolt::lightroom
