// Committing operations into a catalog of 100,000 photos whose op log holds 400,000 rows.
//
// The fixture takes a few seconds to build, so it is cached in the temp folder under a name
// that carries its version; each run works on a fresh copy of it.
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <sqlite3.h>

#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "catalog/catalog.h"
#include "catalog/query.h"
#include "model/op.h"
#include "large_catalog.h"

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
        model::FileMeta file{model::FileId(), model::FileRole::original,
                             std::string(64, 'a'), std::string(64, 'b'), 24'000'000, "raf",
                             "DSCF" + std::to_string(i) + ".RAF"};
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
    auto work = std::filesystem::temp_directory_path() / ("brisolt-catalog-bench-work-" + std::to_string(getpid()) + ".db");
    std::filesystem::copy_file(cached, work, std::filesystem::copy_options::overwrite_existing);
    cat.emplace(must(Catalog::open(work), "open work copy"));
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

void BM_CommitAll10k(benchmark::State& state) {
  Catalog& cat = big_catalog();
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

// --- Listing: 100,000 photos with two files, three keywords and two albums each ---

Catalog& listing_catalog() {
  static std::optional<Catalog> cat;
  if (!cat) {
    cat.emplace(must(Catalog::open(bench::large_catalog()), "open listing fixture"));
  }
  return *cat;
}

void run_listing(benchmark::State& state, const catalog::query::AssetFilter& filter) {
  Catalog& cat = listing_catalog();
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
}

void BM_ListAll(benchmark::State& state) { run_listing(state, {}); }
BENCHMARK(BM_ListAll)->Unit(benchmark::kMillisecond)->MinTime(3.0);

// The single statement with a scalar subquery per column, for comparison.
void BM_ListAllPlainStatement(benchmark::State& state) {
  Catalog& cat = listing_catalog();
  for (auto _ : state) {
    auto rows = cat.list_assets_plain({});
    if (!rows) state.SkipWithError(rows.error().display().c_str());
  }
}
BENCHMARK(BM_ListAllPlainStatement)->Unit(benchmark::kMillisecond);

void BM_ListTextSearch(benchmark::State& state) {
  catalog::query::AssetFilter f;
  f.text = "w417x";
  run_listing(state, f);
}
BENCHMARK(BM_ListTextSearch)->Unit(benchmark::kMillisecond);

void BM_ListAlbum(benchmark::State& state) {
  catalog::query::AssetFilter f;
  f.collection = bench::album_no(17);
  run_listing(state, f);
}
BENCHMARK(BM_ListAlbum)->Unit(benchmark::kMillisecond);

void BM_ListMinRating3(benchmark::State& state) {
  catalog::query::AssetFilter f;
  f.min_rating = 3;
  run_listing(state, f);
}
BENCHMARK(BM_ListMinRating3)->Unit(benchmark::kMillisecond)->MinTime(2.0);

std::vector<model::AssetId> listing_selection() {
  std::vector<model::AssetId> ids;
  auto rows = listing_catalog().list_assets({});
  if (!rows) die(rows.error().display());
  for (auto& r : *rows) ids.push_back(r.id);
  return ids;
}

void BM_KeywordCounts100k(benchmark::State& state) {
  auto ids = listing_selection();
  for (auto _ : state) benchmark::DoNotOptimize(must(listing_catalog().keyword_counts(ids), "keyword counts"));
  state.counters["selected"] = static_cast<double>(ids.size());
}
BENCHMARK(BM_KeywordCounts100k)->Unit(benchmark::kMillisecond);

void BM_CollectionCounts100k(benchmark::State& state) {
  auto ids = listing_selection();
  for (auto _ : state) benchmark::DoNotOptimize(must(listing_catalog().collection_counts(ids), "collection counts"));
  state.counters["selected"] = static_cast<double>(ids.size());
}
BENCHMARK(BM_CollectionCounts100k)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
