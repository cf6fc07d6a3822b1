/*
 * Fills a catalog database with synthetic photos and returns its path, reusing a finished file
 * when one exists. The data is written under a temporary name and renamed as the last step, so an
 * interrupted build does not pass for a finished catalog. Keyword and album ids are computed from
 * their index, so a caller can name them without querying the database. A failed catalog call ends
 * the process.
 */
#include "large_catalog.h"

#include <fmt/format.h>

#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "catalog/catalog.h"
#include "model/op.h"

namespace brisolt::bench {
namespace {

using catalog::Catalog;

// Part of the cached file's name: change it whenever build() writes different content, or an
// existing old file is reused.
constexpr const char* kListingVersion = "catalog-listing-v2";

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "large catalog: %s\n", what.c_str());
  std::exit(1);
}

// Unwraps a result by moving the value out, or exits with the error prefixed by what was being
// done.
template <class T>
T must(catalog::Result<T> r, const char* what) {
  if (!r) die(std::string(what) + ": " + r.error().display());
  return std::move(*r);
}

void build(const std::filesystem::path& path, int photos) {
  auto tmp = path;
  tmp += ".building";
  // die() exits without unwinding, so an earlier failed run can leave these files; a stale -wal or
  // -shm must not be paired with the new database.
  std::filesystem::remove(tmp);
  std::filesystem::remove(std::filesystem::path(tmp.string() + "-wal"));
  std::filesystem::remove(std::filesystem::path(tmp.string() + "-shm"));
  std::fprintf(stderr, "building the %d-photo benchmark catalog at %s\n", photos, path.c_str());
  {
    auto cat = must(Catalog::open(tmp), "open listing fixture");
    std::vector<model::OpBody> setup;
    for (int k = 0; k < kLargeKeywords; ++k)
      setup.push_back(model::KeywordCreate{keyword_no(k), std::nullopt, "kw" + std::to_string(k)});
    for (int c = 0; c < kLargeAlbums; ++c)
      setup.push_back(model::CollectionCreate{album_no(c), std::nullopt, "Album " + std::to_string(c),
                                              model::CollectionKind::manual, std::nullopt});
    must(cat.commit_all(std::move(setup)), "listing setup");
    // The fixed seed repeats the hashes and ratings on each build. Each photo takes three draws,
    // so an added draw shifts all later values.
    std::mt19937_64 rng(7);
    const int chunk = 2'000;
    for (int start = 0; start < photos; start += chunk) {
      std::vector<model::OpBody> bodies;
      for (int i = start; i < start + chunk; ++i) {
        model::AssetId asset;
        model::AssetMeta meta;
        // Some photos share a capture time, as bursts do.
        meta.capture_time = model::CaptureTime::make(2010 + i % 15, 1 + i % 12, 1 + i % 28, i % 24, (i / 7) % 60, 0);
        meta.camera_make = "Canon";
        meta.camera_model = "EOS R" + std::to_string(i % 8);
        meta.orientation = 1;
        bodies.push_back(model::AssetCreate{asset, meta});
        bodies.push_back(model::FileAdd{
            asset, model::FileMeta{model::FileId(), model::FileRole::original, fmt::format("{:064x}", rng()),
                                   std::string(64, 'b'), 30'000'000, "cr3", fmt::format("IMG_{}.CR3", i)}});
        bodies.push_back(model::FileAdd{
            asset, model::FileMeta{model::FileId(), model::FileRole::sidecar, fmt::format("{:064x}", rng()),
                                   std::string(64, 'c'), 4'000, "xmp", fmt::format("IMG_{}.xmp", i)}});
        // The offsets 0, 101 and 202 stay distinct modulo 300, so a photo gets three different
        // keywords: photo 100 gets 100, 201 and 2.
        for (int t = 0; t < 3; ++t)
          bodies.push_back(model::Tag{asset, keyword_no((i * 7 + t * 101) % kLargeKeywords), true});
        for (int t = 0; t < 2; ++t)
          bodies.push_back(model::Membership{album_no((i * 3 + t * 67) % kLargeAlbums), asset, true});
        bodies.push_back(model::AssetSet{asset, model::RatingValue{*model::Rating::try_from(rng() % 6)}});
        bodies.push_back(model::AssetSet{asset, model::TitleValue{fmt::format("Photo w{}x", i % 1000)}});
        if (i % 5 == 0) {
          model::Develop d;
          d.exposure = 0.5f;
          bodies.push_back(model::AssetSet{asset, model::DevelopValue{d}});
        }
      }
      must(cat.commit_all(std::move(bodies)), "build listing fixture");
    }
    // Moves the log's content into the main file, since the rename below takes only that file.
    if (auto r = cat.conn.exec("PRAGMA wal_checkpoint(TRUNCATE)"); !r) die(r.error().message);
  }
  std::filesystem::rename(tmp, path);
}

}  // namespace

// The index fills the last 11 hex digits, so 255 ends in 0ff; the leading 1, against 2 for albums,
// keeps the two id ranges apart.
model::KeywordId keyword_no(int k) {
  return *model::KeywordId::from_str(fmt::format("0190a8c4-0000-7000-8000-1{:011x}", k));
}

model::CollectionId album_no(int c) {
  return *model::CollectionId::from_str(fmt::format("0190a8c4-0000-7000-8000-2{:011x}", c));
}

std::filesystem::path large_catalog(int photos) {
  // Beside the benchmark binary: the largest takes minutes and several GB to build.
  std::error_code ec;
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  auto dir = ec ? std::filesystem::temp_directory_path() : exe.parent_path();
  const auto path = dir / fmt::format("brisolt-{}-{}.db", kListingVersion, photos);
  if (!std::filesystem::exists(path)) build(path, photos);
  return path;
}

}  // namespace brisolt::bench
