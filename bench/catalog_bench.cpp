// Committing operations into a catalog of 100,000 photos whose op log holds 400,000 rows, and
// the listings and counts of libraries of 10,000 to 1,000,000 photos.
//
// The fixtures take a while to build, so they are cached under names that carry their version;
// each run works on a fresh copy.
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <sqlite3.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "base/memory.h"
#include "catalog/catalog.h"
#include "catalog/internal/listing_index.h"
#include "catalog/query.h"
#include "large_catalog.h"
#include "model/op.h"

namespace {

using namespace brisolt;
using catalog::Catalog;

constexpr int kAssets = 100'000;
constexpr const char* kFixtureVersion = "catalog-bench-v1";

std::filesystem::path fixture_path() {
  return std::filesystem::temp_directory_path() / (std::string("brisolt-") + kFixtureVersion + ".db");
}

void die(const std::string& what) {
  fprintf(stderr, "catalog_bench: %s\n", what.c_str());
  std::exit(1);
}

template <class T>
T must(catalog::Result<T> r, const char* what) {
  if (!r) die(std::string(what) + ": " + r.error().display());
  return std::move(*r);
}

std::vector<model::AssetId> read_assets(Catalog& cat) {
  std::vector<model::AssetId> out;
  auto stmt = cat.conn.prepare("SELECT id FROM assets ORDER BY id");
  if (!stmt) die(stmt.error().message);
  for (;;) {
    auto row = stmt->step();
    if (!row) die(row.error().message);
    if (!*row) break;
    out.push_back(*model::AssetId::from_str(stmt->text(0)));
  }
  return out;
}

// Four operations per photo: its create, its original file, a rating and a title.
void build_fixture(const std::filesystem::path& path) {
  auto tmp = path;
  tmp += ".building";
  std::filesystem::remove(tmp);
  std::filesystem::remove(std::filesystem::path(tmp.string() + "-wal"));
  std::filesystem::remove(std::filesystem::path(tmp.string() + "-shm"));
  {
    auto cat = must(Catalog::open(tmp), "open fixture");
    std::mt19937_64 rng(42);
    const int chunk = 5'000;
    for (int start = 0; start < kAssets; start += chunk) {
      std::vector<model::OpBody> bodies;
      bodies.reserve(chunk * 4);
      for (int i = start; i < start + chunk; ++i) {
        model::AssetId asset;
        model::AssetMeta meta;
        meta.capture_time = model::CaptureTime::make(2015 + i % 10, 1 + i % 12, 1 + i % 28, i % 24, i % 60, 0);
        meta.camera_make = "Fujifilm";
        meta.camera_model = i % 2 ? "X-T5" : "X100V";
        meta.lens = "XF 23mm F1.4";
        meta.width = 6240;
        meta.height = 4160;
        meta.iso = 200;
        meta.aperture = 2.8f;
        bodies.push_back(model::AssetCreate{asset, meta});
        model::FileMeta file{
            model::FileId(), model::FileRole::original,          std::string(64, 'a'), std::string(64, 'b'), 24'000'000,
            "raf",           "DSCF" + std::to_string(i) + ".RAF"};
        bodies.push_back(model::FileAdd{asset, file});
        bodies.push_back(model::AssetSet{asset, model::RatingValue{*model::Rating::try_from(rng() % 6)}});
        bodies.push_back(model::AssetSet{asset, model::TitleValue{"Photo " + std::to_string(i)}});
      }
      must(cat.commit_all(std::move(bodies)), "build fixture");
    }
    if (auto r = cat.conn.exec("PRAGMA wal_checkpoint(TRUNCATE)"); !r) die(r.error().message);
  }
  std::filesystem::rename(tmp, path);
}

// A fresh copy of the cached fixture for this run, opened once.
Catalog& big_catalog() {
  static std::optional<Catalog> cat;
  if (!cat) {
    auto cached = fixture_path();
    if (!std::filesystem::exists(cached)) build_fixture(cached);
    auto work =
        std::filesystem::temp_directory_path() / ("brisolt-catalog-bench-work-" + std::to_string(getpid()) + ".db");
    std::filesystem::copy_file(cached, work, std::filesystem::copy_options::overwrite_existing);
    // Opened as the application opens the catalog it commits edits on.
    cat.emplace(must(Catalog::open(work, {.checkpoint_in_background = true}), "open work copy"));
    std::atexit([] {
      auto path = std::filesystem::path(sqlite3_db_filename(cat->conn.handle(), "main"));
      cat.reset();
      std::filesystem::remove(path);
      std::filesystem::remove(path.string() + "-wal");
      std::filesystem::remove(path.string() + "-shm");
    });
  }
  return *cat;
}

const std::vector<model::AssetId>& assets() {
  static std::vector<model::AssetId> ids = read_assets(big_catalog());
  return ids;
}

std::vector<model::OpBody> rating_bodies(std::mt19937_64& rng, size_t n) {
  std::vector<model::OpBody> bodies;
  bodies.reserve(n);
  const auto& ids = assets();
  for (size_t i = 0; i < n; ++i)
    bodies.push_back(model::AssetSet{ids[rng() % ids.size()], model::RatingValue{*model::Rating::try_from(rng() % 6)}});
  return bodies;
}

// One untimed batch first: the connection's page cache then holds what a running application's
// does, whichever of the commit benchmarks runs first.
void warm_up(Catalog& cat) {
  static bool warm = false;
  if (warm) return;
  warm = true;
  std::mt19937_64 rng(4);
  must(cat.commit_all(rating_bodies(rng, 10'000)), "warm-up batch");
}

void BM_CommitAll10k(benchmark::State& state) {
  Catalog& cat = big_catalog();
  warm_up(cat);
  std::mt19937_64 rng(1);
  for (auto _ : state) {
    state.PauseTiming();
    auto bodies = rating_bodies(rng, 10'000);
    state.ResumeTiming();
    auto ops = cat.commit_all(std::move(bodies));
    if (!ops) state.SkipWithError(ops.error().display().c_str());
  }
  auto count = cat.conn.prepare("SELECT count(*) FROM ops");
  if (count && count->step().value_or(false)) state.counters["log_rows"] = static_cast<double>(count->int64(0));
  state.SetItemsProcessed(state.iterations() * 10'000);
}
BENCHMARK(BM_CommitAll10k)->Unit(benchmark::kMillisecond)->Iterations(10);

void BM_CommitOne(benchmark::State& state) {
  Catalog& cat = big_catalog();
  std::mt19937_64 rng(2);
  for (auto _ : state) {
    state.PauseTiming();
    auto bodies = rating_bodies(rng, 1);
    state.ResumeTiming();
    auto op = cat.commit(std::move(bodies.front()));
    if (!op) state.SkipWithError(op.error().display().c_str());
  }
}
BENCHMARK(BM_CommitOne)->Unit(benchmark::kMicrosecond)->Iterations(2000);

// The same rows with plain SQLite statements: the op rows inserted and the rating written,
// without stamps guarding the write, without the full-text step and without JSON.
void BM_PlainSqlite10k(benchmark::State& state) {
  Catalog& cat = big_catalog();
  warm_up(cat);
  std::mt19937_64 rng(3);
  model::HlcClock clock{uint64_t(1) << 60};
  std::string library = cat.library.to_string(), device = cat.device.to_string();
  for (auto _ : state) {
    state.PauseTiming();
    auto bodies = rating_bodies(rng, 10'000);
    std::vector<std::string> texts;
    for (auto& b : bodies) texts.push_back(model::to_json(b));
    std::vector<std::string> op_ids;
    for (size_t i = 0; i < bodies.size(); ++i) op_ids.push_back(model::OpId().to_string());
    state.ResumeTiming();
    auto txn = cat.conn.begin(catalog::Begin::Immediate);
    auto ins = cat.conn.prepare("INSERT INTO ops (id, library, hlc, device, body) VALUES (?1, ?2, ?3, ?4, ?5)");
    auto upd = cat.conn.prepare("UPDATE assets SET rating = ?2 WHERE id = ?1");
    if (!txn || !ins || !upd) state.SkipWithError("prepare");
    for (size_t i = 0; i < bodies.size(); ++i) {
      const auto& set = std::get<model::AssetSet>(bodies[i]);
      if (!ins->bind_all(op_ids[i], library, static_cast<int64_t>(++clock.last), device, texts[i]) || !ins->run())
        state.SkipWithError("insert");
      if (!upd->bind_all(set.asset.to_string(),
                         static_cast<int64_t>(std::get<model::RatingValue>(set.value).value.value())) ||
          !upd->run())
        state.SkipWithError("update");
    }
    if (!txn->commit()) state.SkipWithError("commit");
  }
  state.SetItemsProcessed(state.iterations() * 10'000);
}
BENCHMARK(BM_PlainSqlite10k)->Unit(benchmark::kMillisecond)->Iterations(10);

// Raising the clock from the whole log: the index skip-scan, and the plain MAX it replaces.
void BM_ClockRaiseSkipScan(benchmark::State& state) {
  Catalog& cat = big_catalog();
  for (auto _ : state) benchmark::DoNotOptimize(must(catalog::max_logged_hlc(cat.conn), "max"));
}
BENCHMARK(BM_ClockRaiseSkipScan)->Unit(benchmark::kMicrosecond);

void BM_ClockRaisePlainMax(benchmark::State& state) {
  Catalog& cat = big_catalog();
  auto stmt = cat.conn.prepare("SELECT COALESCE(MAX(hlc), 0) FROM ops");
  for (auto _ : state) {
    if (!stmt->step().value_or(false)) state.SkipWithError("max");
    benchmark::DoNotOptimize(stmt->int64(0));
    stmt->reset();
  }
}
BENCHMARK(BM_ClockRaisePlainMax)->Unit(benchmark::kMillisecond);

// --- Listing: libraries of 10,000, 100,000 and (when BRISOLT_BENCH_1M is set) 1,000,000 photos
// with two files, three keywords and two albums each ---
//
// The fixtures are cached beside the benchmark binary (the 1M one takes minutes and some GB).

using bench::album_no;
using bench::keyword_no;

// The cached fixture of each size, copied for this run (the edits below must not reach the
// cache) and opened once.
std::filesystem::path listing_work_path(int photos) {
  return std::filesystem::temp_directory_path() / fmt::format("brisolt-listing-work-{}-{}.db", getpid(), photos);
}

Catalog& listing_catalog(int photos) {
  static std::map<int, Catalog> cats;
  auto it = cats.find(photos);
  if (it == cats.end()) {
    auto cached = bench::large_catalog(photos);
    auto work = listing_work_path(photos);
    std::filesystem::copy_file(cached, work, std::filesystem::copy_options::overwrite_existing);
    it = cats.emplace(photos, must(Catalog::open(work), "open listing fixture")).first;
    if (cats.size() == 1)
      std::atexit([] {
        for (auto& [n, cat] : cats) {
          auto path = listing_work_path(n);
          for (const char* suffix : {"", "-wal", "-shm", ".listing"}) std::filesystem::remove(path.string() + suffix);
        }
      });
  }
  return it->second;
}

// The listing as the grid takes it: into one Listing kept from call to call.
void run_listing(benchmark::State& state, int photos, const catalog::query::AssetFilter& filter) {
  Catalog& cat = listing_catalog(photos);
  catalog::query::Listing listing;
  // Warm: what a connection pays once (its first listing) is measured by OpenAndListAll.
  if (auto warm = cat.list_assets(filter, listing); !warm) die(warm.error().display());
  size_t n = 0;
  for (auto _ : state) {
    if (auto listed = cat.list_assets(filter, listing); !listed) {
      state.SkipWithError(listed.error().display().c_str());
      break;
    }
    n = listing.size();
  }
  state.counters["rows"] = static_cast<double>(n);
  if (cat.listing_index)
    state.counters["index_bytes_per_photo"] = static_cast<double>(cat.listing_index->memory_bytes()) / photos;
}

// The listing as owned rows, for the callers that keep them.
void run_owned_listing(benchmark::State& state, int photos, const catalog::query::AssetFilter& filter) {
  Catalog& cat = listing_catalog(photos);
  if (auto warm = cat.list_assets(filter); !warm) die(warm.error().display());
  size_t n = 0;
  for (auto _ : state) {
    auto rows = cat.list_assets(filter);
    if (!rows) {
      state.SkipWithError(rows.error().display().c_str());
      break;
    }
    n = rows->size();
  }
  state.counters["rows"] = static_cast<double>(n);
  if (cat.listing_index)
    state.counters["index_bytes_per_photo"] = static_cast<double>(cat.listing_index->memory_bytes()) / photos;
}

catalog::query::AssetFilter text_filter() {
  catalog::query::AssetFilter f;
  f.text = "w417x";
  return f;
}
catalog::query::AssetFilter album_filter() {
  catalog::query::AssetFilter f;
  f.collection = album_no(17);
  return f;
}
catalog::query::AssetFilter keyword_filter() {
  catalog::query::AssetFilter f;
  f.keyword = keyword_no(42);
  return f;
}
catalog::query::AssetFilter rating_filter() {
  catalog::query::AssetFilter f;
  f.min_rating = 3;
  return f;
}

std::vector<model::AssetId> listing_selection(int photos) {
  std::vector<model::AssetId> ids;
  auto rows = listing_catalog(photos).list_assets({});
  if (!rows) die(rows.error().display());
  for (auto& r : *rows) ids.push_back(r.id);
  return ids;
}

void run_keyword_counts(benchmark::State& state, int photos) {
  auto ids = listing_selection(photos);
  for (auto _ : state) benchmark::DoNotOptimize(must(listing_catalog(photos).keyword_counts(ids), "keyword counts"));
  state.counters["selected"] = static_cast<double>(ids.size());
}

void run_collection_counts(benchmark::State& state, int photos) {
  auto ids = listing_selection(photos);
  for (auto _ : state)
    benchmark::DoNotOptimize(must(listing_catalog(photos).collection_counts(ids), "collection counts"));
  state.counters["selected"] = static_cast<double>(ids.size());
}

// The single statement with a scalar subquery per column, for comparison.
void run_plain_listing(benchmark::State& state, int photos) {
  Catalog& cat = listing_catalog(photos);
  for (auto _ : state) {
    auto rows = cat.list_assets_plain({});
    if (!rows) state.SkipWithError(rows.error().display().c_str());
  }
}

// What starting the application costs: opening the catalog and giving the first full listing,
// the first time (every photo read from the tables) and every time after (from the listing
// index the last session saved).
void run_open_and_list(benchmark::State& state, int photos, bool saved) {
  Catalog& cat = listing_catalog(photos);  // built, cached and copied
  auto path = listing_work_path(photos);
  auto index_file = catalog::internal::ListingIndex::saved_path(path);
  std::filesystem::remove(index_file);
  if (saved) {
    if (auto warm = cat.list_assets({}); !warm) die(warm.error().display());
    must(cat.save_listing_index(0), "save listing index");
  }
  for (auto _ : state) {
    auto opened = must(Catalog::open(path), "open listing fixture");
    auto rows = opened.list_assets({});
    if (!rows) state.SkipWithError(rows.error().display().c_str());
    if (opened.listing_index->saved_note() != (saved ? "used" : "missing"))
      state.SkipWithError(("saved index: " + opened.listing_index->saved_note()).c_str());
  }
  std::filesystem::remove(index_file);
}

// What closing costs: the listing index written beside the catalog after an edit.
void run_save_index(benchmark::State& state, int photos) {
  Catalog& cat = listing_catalog(photos);
  auto ids = listing_selection(photos);
  std::mt19937_64 rng(11);
  for (auto _ : state) {
    state.PauseTiming();
    must(cat.commit(model::AssetSet{ids[rng() % ids.size()], model::RatingValue{*model::Rating::try_from(rng() % 6)}}),
         "commit rating");
    if (auto rows = cat.list_assets({}); !rows) die(rows.error().display());
    state.ResumeTiming();
    if (!must(cat.save_listing_index(0), "save listing index")) state.SkipWithError("nothing saved");
  }
  std::filesystem::remove(catalog::internal::ListingIndex::saved_path(listing_work_path(photos)));
}

// A commit of one rating followed by the listing that shows it.
void run_edit_then_list(benchmark::State& state, int photos) {
  Catalog& cat = listing_catalog(photos);
  catalog::query::Listing listing;
  auto ids = listing_selection(photos);
  std::mt19937_64 rng(5);
  for (auto _ : state) {
    state.PauseTiming();
    model::OpBody body =
        model::AssetSet{ids[rng() % ids.size()], model::RatingValue{*model::Rating::try_from(rng() % 6)}};
    state.ResumeTiming();
    must(cat.commit(std::move(body)), "commit rating");
    if (auto listed = cat.list_assets({}, listing); !listed) state.SkipWithError(listed.error().display().c_str());
  }
}

// 10,000 ratings committed on another connection, then the listing that shows them: what the
// index pays to follow a large batch from the op log.
void run_batch_then_list(benchmark::State& state, int photos) {
  Catalog& cat = listing_catalog(photos);
  catalog::query::Listing listing;
  auto other = must(Catalog::open(listing_work_path(photos)), "open second connection");
  auto ids = listing_selection(photos);
  std::mt19937_64 rng(9);
  for (auto _ : state) {
    state.PauseTiming();
    std::vector<model::OpBody> bodies;
    for (int i = 0; i < 10'000; ++i)
      bodies.push_back(
          model::AssetSet{ids[rng() % ids.size()], model::RatingValue{*model::Rating::try_from(rng() % 6)}});
    must(other.commit_all(std::move(bodies)), "commit ratings");
    state.ResumeTiming();
    if (auto listed = cat.list_assets({}, listing); !listed) state.SkipWithError(listed.error().display().c_str());
  }
}

void register_listing(int photos, const char* size) {
  auto name = [&](const char* what) { return fmt::format("BM_{}/{}", what, size); };
  auto listing = [&](const char* what, catalog::query::AssetFilter f, double min_time) {
    auto* b = benchmark::RegisterBenchmark(name(what).c_str(),
                                           [photos, f](benchmark::State& s) { run_listing(s, photos, f); });
    b->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime()->UseRealTime();
    if (min_time > 0) b->MinTime(min_time);
  };
  const bool huge = photos >= 1'000'000;
  listing("ListAll", {}, huge ? 0 : 2.0);
  benchmark::RegisterBenchmark(name("ListAllOwnedRows").c_str(),
                               [photos](benchmark::State& s) { run_owned_listing(s, photos, {}); })
      ->Unit(benchmark::kMillisecond)
      ->MeasureProcessCPUTime()
      ->UseRealTime();
  listing("ListAlbum", album_filter(), 0);
  listing("ListKeyword", keyword_filter(), 0);
  listing("ListMinRating3", rating_filter(), huge ? 0 : 1.0);
  listing("ListTextSearch", text_filter(), 0);
  for (auto [what, fn] : {std::pair{"KeywordCounts", &run_keyword_counts},
                          {"CollectionCounts", &run_collection_counts},
                          {"EditThenListAll", &run_edit_then_list},
                          {"Batch10kThenListAll", &run_batch_then_list}}) {
    benchmark::RegisterBenchmark(name(what).c_str(), [photos, fn = fn](benchmark::State& s) { fn(s, photos); })
        ->Unit(benchmark::kMillisecond)
        ->MeasureProcessCPUTime()
        ->UseRealTime();
  }
  for (bool saved : {false, true})
    benchmark::RegisterBenchmark(name(saved ? "OpenSavedAndListAll" : "OpenAndListAll").c_str(),
                                 [photos, saved](benchmark::State& s) { run_open_and_list(s, photos, saved); })
        ->Unit(benchmark::kMillisecond)
        ->MeasureProcessCPUTime()
        ->UseRealTime()
        ->Iterations(huge && !saved ? 2 : 5);
  benchmark::RegisterBenchmark(name("SaveListingIndex").c_str(),
                               [photos](benchmark::State& s) { run_save_index(s, photos); })
      ->Unit(benchmark::kMillisecond)
      ->MeasureProcessCPUTime()
      ->UseRealTime()
      ->Iterations(huge ? 3 : 5);
  if (!huge)
    benchmark::RegisterBenchmark(name("ListAllPlainStatement").c_str(),
                                 [photos](benchmark::State& s) { run_plain_listing(s, photos); })
        ->Unit(benchmark::kMillisecond)
        ->MeasureProcessCPUTime()
        ->UseRealTime()
        ->Iterations(3);
}

}  // namespace

int main(int argc, char** argv) {
  // As the application decides at start-up: large listings reuse freed memory.
  base::keep_freed_memory();
  register_listing(10'000, "10k");
  register_listing(100'000, "100k");
  if (const char* v = std::getenv("BRISOLT_BENCH_1M"); v && *v && std::string_view(v) != "0")
    register_listing(1'000'000, "1M");
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
