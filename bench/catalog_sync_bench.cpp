// The sync side of the catalog: writing and loading a snapshot of 100,000 photos (two files,
// three keywords and two albums each) and taking in 50,000 pulled operations of an import.
//
// The 100,000-photo catalog takes a while to build, so it is cached in the temp folder under a
// name that carries its version.
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "catalog/catalog.h"
#include "model/op.h"

namespace {

using namespace brisolt;
using catalog::Catalog;
using catalog::PulledOp;

// Times write_snapshot, load_snapshot and ingest_synced on generated data. A Generator turns small
// counters into a repeatable stream of operations, which ingest_pages feeds to a catalog page by
// page; header() goes in first because photos() refers to its keywords and albums. The two
// snapshot benchmarks share one large catalog, built once and kept between runs, while the ingest
// benchmark fills a new one per iteration. Errors in set-up end the process; errors in the timed
// snapshot calls only mark that benchmark as failed.
constexpr size_t kPhotos = 100'000;
// The fixture is rebuilt only when no file of this name exists, so a change to the generated data
// needs a new value here, or the old file goes on being measured.
constexpr const char* kFixtureVersion = "catalog-sync-bench-v1";

void die(const std::string& what) {
  fprintf(stderr, "catalog_sync_bench: %s\n", what.c_str());
  std::exit(1);
}

template <class T>
T must(catalog::Result<T> r, const char* what) {
  if (!r) die(std::string(what) + ": " + r.error().display());
  if constexpr (!std::is_void_v<T>) return std::move(*r);
}

void must_sql(catalog::SqlResult<void> r, const char* what) {
  if (!r) die(std::string(what) + ": " + r.error().message);
}

// Builds a fixed id from a group, which keeps the kinds of id apart, and a number: id(5, 255)
// gives 0190a8c4-0005-7000-8000-0000000000ff. The number must stay below 2^48 to fit its twelve
// digits, as the parse result is dereferenced unchecked.
template <class IdT>
IdT id(uint32_t group, uint64_t n) {
  return *IdT::from_str(fmt::format("0190a8c4-{:04x}-7000-8000-{:012x}", group, n));
}

// The process id keeps two runs at the same time from writing to each other's files.
std::filesystem::path temp(const std::string& name) {
  return std::filesystem::temp_directory_path() / fmt::format("brisolt-sync-bench-{}-{}", getpid(), name);
}

// The side files go too, so that a new database of the same name does not start beside an old log
// or journal. A file that does not exist is no error.
void remove_db(const std::filesystem::path& p) {
  for (const char* suffix : {"", "-wal", "-shm", "-journal"}) std::filesystem::remove(p.string() + suffix);
}

// Pulled operations of another device: photos [first, last), each with `files` file_add,
// `tags` tag and `albums` membership operations after its create.
struct Generator {
  model::LibraryId library;
  model::DeviceId device = id<model::DeviceId>(1, 0xdddd);
  // The low 16 bits start at zero and op() adds one each time, so stamps rise strictly; after
  // 65,535 operations the count carries into the higher bits.
  uint64_t hlc = uint64_t{1'600'000'000'000} << 16;
  int64_t seq = 0;
  size_t keywords = 200;
  size_t album_count = 50;

  // The sequence number, starting at 1, also makes the operation's id. One Generator must
  // therefore supply everything a catalog takes in, since a second would repeat the ids.
  PulledOp op(model::OpBody body) {
    ++seq;
    return PulledOp{model::Op{id<model::OpId>(2, static_cast<uint64_t>(seq)), library, model::Stamp{++hlc, device},
                              std::move(body)},
                    seq};
  }
  std::vector<PulledOp> header() {
    std::vector<PulledOp> out;
    for (size_t k = 0; k < keywords; ++k)
      out.push_back(op(model::KeywordCreate{id<model::KeywordId>(3, k), std::nullopt, fmt::format("keyword {}", k)}));
    for (size_t c = 0; c < album_count; ++c)
      out.push_back(op(model::CollectionCreate{id<model::CollectionId>(4, c), std::nullopt, fmt::format("Album {}", c),
                                               model::CollectionKind::manual, std::nullopt}));
    return out;
  }
  std::vector<PulledOp> photos(size_t first, size_t last, size_t files, size_t tags, size_t albums) {
    std::vector<PulledOp> out;
    out.reserve((last - first) * (1 + files + tags + albums));
    for (size_t i = first; i < last; ++i) {
      model::AssetId asset = id<model::AssetId>(5, i);
      model::AssetMeta meta;
      // Days stop at 28, so the date is valid in every month: photo 13 gets 14 February 2018,
      // 13:13:00.
      meta.capture_time = model::CaptureTime::make(2015 + static_cast<int>(i % 10), 1 + i % 12, 1 + i % 28, i % 24,
                                                   i % 60, (i / 60) % 60);
      meta.camera_make = "Fujifilm";
      meta.camera_model = i % 2 ? "X-T5" : "X100V";
      meta.width = 6240;
      meta.height = 4160;
      meta.iso = 200;
      meta.aperture = 2.8f;
      out.push_back(op(model::AssetCreate{asset, meta}));
      for (size_t f = 0; f < files; ++f) {
        // Eight numbers are set aside per photo, so photo 3 has files 24 and 25. More than eight
        // files would run into the next photo's ids.
        model::FileMeta fm{id<model::FileId>(6, i * 8 + f),
                           f == 0 ? model::FileRole::original : model::FileRole::sidecar,
                           fmt::format("{:064x}", i * 8 + f),
                           fmt::format("{:064x}", (i * 8 + f) * 7919),
                           f == 0 ? 24'000'000u : 4'000u,
                           f == 0 ? "raf" : "xmp",
                           fmt::format("DSCF{:06}.{}", i, f == 0 ? "RAF" : "xmp")};
        out.push_back(op(model::FileAdd{asset, std::move(fm)}));
      }
      // The steps of 7 and 13 spread the keywords and keep those of one photo distinct: with 200
      // keywords, photo 30 gets 10, 23 and 36.
      for (size_t t = 0; t < tags; ++t)
        out.push_back(op(model::Tag{asset, id<model::KeywordId>(3, (i * 7 + t * 13) % keywords), true}));
      for (size_t c = 0; c < albums; ++c)
        out.push_back(op(model::Membership{id<model::CollectionId>(4, (i * 3 + c * 5) % album_count), asset, true}));
    }
    return out;
  }
};

// Keeps the order of the operations, and the last page may be shorter: 250 operations in pages of
// 1000 make one call.
void ingest_pages(Catalog& cat, const std::vector<PulledOp>& ops, size_t page) {
  for (size_t i = 0; i < ops.size(); i += page) {
    size_t n = std::min(page, ops.size() - i);
    must(cat.ingest_synced(std::span<const PulledOp>(ops.data() + i, n)), "ingest");
  }
}

std::filesystem::path fixture_path() {
  return std::filesystem::temp_directory_path() / (std::string("brisolt-") + kFixtureVersion + ".db");
}

void build_fixture(const std::filesystem::path& path) {
  // Built under another name and renamed at the end, so an interrupted build is never taken for a
  // finished fixture.
  auto tmp = std::filesystem::path(path.string() + ".building");
  remove_db(tmp);
  {
    Catalog cat = must(Catalog::open(tmp), "open fixture");
    Generator gen{cat.library};
    ingest_pages(cat, gen.header(), 1000);
    // Blocks of 5,000 photos hold 40,000 operations in memory at a time instead of 800,000. The
    // same Generator runs through all blocks, so ids and stamps continue.
    for (size_t start = 0; start < kPhotos; start += 5'000)
      ingest_pages(cat, gen.photos(start, start + 5'000, 2, 3, 2), 1000);
    // Moves the log's content into the main file, the only one the rename takes along.
    must_sql(cat.conn.exec("PRAGMA wal_checkpoint(TRUNCATE)"), "checkpoint");
  }
  std::filesystem::rename(tmp, path);
}

// Opens the cached file itself, not a copy, so a benchmark that commits here would change what
// later runs measure.
Catalog& big_catalog() {
  static std::optional<Catalog> cat;
  if (!cat) {
    auto cached = fixture_path();
    if (!std::filesystem::exists(cached)) build_fixture(cached);
    cat.emplace(must(Catalog::open(cached), "open fixture"));
  }
  return *cat;
}

void BM_WriteSnapshot100k(benchmark::State& state) {
  Catalog& cat = big_catalog();
  auto out = temp("write.db");
  double size = 0;
  for (auto _ : state) {
    state.PauseTiming();
    remove_db(out);
    state.ResumeTiming();
    auto info = cat.write_snapshot(out);
    if (!info) state.SkipWithError(info.error().display().c_str());
    state.PauseTiming();
    size = static_cast<double>(std::filesystem::file_size(out));
    state.ResumeTiming();
  }
  remove_db(out);
  state.counters["file_MB"] = size / 1e6;
  state.counters["photos"] = static_cast<double>(kPhotos);
}
BENCHMARK(BM_WriteSnapshot100k)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

void BM_LoadSnapshot100k(benchmark::State& state) {
  Catalog& source = big_catalog();
  auto snap = temp("load-source.db");
  remove_db(snap);
  must(source.write_snapshot(snap), "write snapshot");
  auto target = temp("load-target.db");
  for (auto _ : state) {
    state.PauseTiming();
    std::optional<Catalog> fresh;
    remove_db(target);
    {
      auto conn = catalog::Connection::open(target.string());
      if (!conn) die(conn.error().message);
      must_sql(conn->exec("PRAGMA journal_mode = WAL"), "wal");
      must_sql(conn->exec("PRAGMA synchronous = NORMAL"), "sync");
      // The new catalog takes the source's library id, so the snapshot and its target belong to
      // the same library.
      fresh.emplace(must(Catalog::init(std::move(*conn), source.library), "new catalog"));
    }
    state.ResumeTiming();
    auto info = fresh->load_snapshot(snap);
    if (!info) state.SkipWithError(info.error().display().c_str());
    state.PauseTiming();
    // Closed here, while the timer is paused; left to the end of the loop body, the closing would
    // be timed.
    fresh.reset();
    state.ResumeTiming();
  }
  state.counters["file_MB"] = static_cast<double>(std::filesystem::file_size(snap)) / 1e6;
  remove_db(snap);
  remove_db(target);
}
BENCHMARK(BM_LoadSnapshot100k)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

// An import's mix: asset_create, two file_add and one tag per photo, in pages of 500 lines.
void BM_IngestSynced50k(benchmark::State& state) {
  auto target = temp("ingest.db");
  for (auto _ : state) {
    state.PauseTiming();
    remove_db(target);
    std::optional<Catalog> cat;
    cat.emplace(must(Catalog::open(target), "open"));
    Generator gen{cat->library};
    ingest_pages(*cat, gen.header(), 500);
    // 12,500 photos with a create, two files and one tag each make 50,000 operations, or 100
    // pages. The item count below relies on this product.
    auto ops = gen.photos(0, 12'500, 2, 1, 0);
    state.ResumeTiming();
    ingest_pages(*cat, ops, 500);
    state.PauseTiming();
    cat.reset();
    state.ResumeTiming();
  }
  remove_db(target);
  state.SetItemsProcessed(state.iterations() * 50'000);
}
BENCHMARK(BM_IngestSynced50k)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

}  // namespace
