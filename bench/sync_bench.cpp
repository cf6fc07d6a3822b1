// An import's operations (asset_create, two file_add and one tag per photo, the full-text index
// kept) pushed from one catalog and pulled into an empty one through the loopback account
// server, each side timed on its own.
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "base/hash.h"
#include "catalog/catalog.h"
#include "catalog/sync_fixtures.h"
#include "support/server/library_log.h"
#include "support/server/media_store.h"
#include "support/server/server.h"
#include "sync/auth.h"
#include "sync/client.h"
#include "sync/media.h"
#include "sync/oplog.h"

namespace {

using namespace brisolt;
using catalog::Catalog;

constexpr size_t kPhotos = 12'500;  // four ops each

[[noreturn]] void die(const std::string& what) {
  fprintf(stderr, "sync_bench: %s\n", what.c_str());
  std::exit(1);
}

template <class T, class E>
T must(std::expected<T, E> r, const char* what) {
  if (!r) die(fmt::format("{}: {}", what, r.error().display()));
  if constexpr (!std::is_void_v<T>) return std::move(*r);
}

std::filesystem::path temp(const std::string& name) {
  return std::filesystem::temp_directory_path() / fmt::format("brisolt-sync-bench-{}-{}", getpid(), name);
}

void remove_db(const std::filesystem::path& p) {
  for (const char* suffix : {"", "-wal", "-shm", "-journal"}) std::filesystem::remove(p.string() + suffix);
}

// The server with one account and one linked machine.
struct Rig {
  testing::server::AccountServer server;
  testing::server::LibraryLog log{server};
  std::string email = "bench@example.com";
  std::shared_ptr<sync::Session> session =
      std::make_shared<sync::Session>(sync::Credentials{server.url(), email, server.add_device(email, "Bench")});

  // A client whose snapshot check and trim are not due, so a run is its push and pull alone.
  sync::Client client() {
    auto c = must(sync::Client::create(session), "client");
    c.set_last_trim(session->clock().now());
    c.set_last_snapshot_check(session->clock().now());
    return c;
  }
};

// A catalog holding an import's ops still to push, its library known to the server.
Catalog import_catalog(Rig& rig, const std::filesystem::path& path) {
  remove_db(path);
  Catalog cat = must(Catalog::open(path), "open");
  rig.server.add_library(rig.email, cat.library.to_string(), "Bench");
  auto lib = catalog::testing::pulled_library(
      cat.library, {.photos = kPhotos, .keywords_per_photo = 1, .albums_per_photo = 0, .albums = 0, .extras = false});
  std::vector<model::OpBody> bodies;
  for (auto& op : lib.ops) {
    bodies.push_back(std::move(op.op.body));
    if (bodies.size() == 5000) must(cat.commit_all(std::exchange(bodies, {})), "commit");
  }
  must(cat.commit_all(std::move(bodies)), "commit");
  return cat;
}

void BM_Push50k(benchmark::State& state) {
  Rig rig;
  auto path = temp("push.db");
  size_t ops = 0;
  for (auto _ : state) {
    state.PauseTiming();
    std::optional<Catalog> cat;
    cat.emplace(import_catalog(rig, path));
    ops = must(cat->pending_ops(1'000'000), "pending").size();
    // Past the end of the log: the run's pull is one empty page.
    must(cat->set_pull_cursor(int64_t{1} << 40), "cursor");
    auto client = rig.client();
    state.ResumeTiming();
    auto report = must(client.sync(*cat), "sync");
    state.PauseTiming();
    if (report.pushed != ops) die(fmt::format("pushed {} of {}", report.pushed, ops));
    cat.reset();
    state.ResumeTiming();
  }
  remove_db(path);
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * ops));
  state.counters["ops"] = static_cast<double>(ops);
}
BENCHMARK(BM_Push50k)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

void BM_Pull50k(benchmark::State& state) {
  Rig rig;
  auto from = temp("pull-source.db");
  auto to = temp("pull.db");
  Catalog source = import_catalog(rig, from);
  auto pushed = must(rig.client().sync(source), "push");
  size_t ops = pushed.pushed;
  for (auto _ : state) {
    state.PauseTiming();
    std::optional<Catalog> cat;
    remove_db(to);
    cat.emplace(must(Catalog::open(to), "open"));
    must(cat->adopt_library(source.library), "adopt");
    auto client = rig.client();
    state.ResumeTiming();
    auto report = must(client.sync(*cat), "sync");
    state.PauseTiming();
    if (report.applied != ops) die(fmt::format("applied {} of {}", report.applied, ops));
    cat.reset();
    state.ResumeTiming();
  }
  remove_db(from);
  remove_db(to);
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * ops));
  state.counters["ops"] = static_cast<double>(ops);
}
BENCHMARK(BM_Pull50k)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

// SHA-256 of `bytes` on this core, in bytes a second of this thread's CPU time and of wall time:
// the best of a few rounds of each. On a loaded machine the two part.
struct ShaRate {
  double cpu = 0;
  double wall = 0;
};
ShaRate sha256_rate(const std::vector<uint8_t>& bytes, ShaRate best = {}) {
  auto thread_cpu = [] {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
  };
  for (int round = 0; round < 4; ++round) {
    const double cpu_start = thread_cpu();
    const auto start = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(base::sha256_hex(bytes));
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    const double n = static_cast<double>(bytes.size());
    best.cpu = std::max(best.cpu, n / (thread_cpu() - cpu_start));
    best.wall = std::max(best.wall, n / took.count());
  }
  return best;
}

// One original of 1 GiB archived in parts of 64 MiB: read once, hashed whole and per part,
// sent to the loopback server, which checks every part and the whole again. "vs_sha256" is the
// upload rate over single-core SHA-256 (on CPU time, as BM_Sha256) measured in the same run;
// "vs_sha256_wall" over SHA-256 timed on the wall clock, as the upload is.
void BM_ArchiveUpload1G(benchmark::State& state) {
  constexpr uint64_t kSize = uint64_t{1} << 30;
  Rig rig;
  // The server keeps what it receives in memory-backed files where the system has them: its
  // disk, shared with everything else on this machine, is not what is measured.
  const std::filesystem::path shm = "/dev/shm";
  testing::server::MediaStore store(rig.server, std::filesystem::is_directory(shm) ? shm : std::filesystem::path());
  store.set_part_size(uint64_t{64} << 20);
  const auto library = model::LibraryId::generate();
  rig.server.add_library(rig.email, library.to_string(), "Bench");
  auto media = must(sync::Media::create(rig.session, library, model::DeviceId::generate()), "media");
  const auto path = temp("original.raw");
  base::Sha256 sha;
  std::vector<uint64_t> block((size_t{8} << 20) / sizeof(uint64_t));
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    std::mt19937_64 rng(7);
    for (uint64_t written = 0; written < kSize; written += block.size() * sizeof(uint64_t)) {
      for (auto& w : block) w = rng();
      out.write(reinterpret_cast<const char*>(block.data()), static_cast<std::streamsize>(block.size() * 8));
      sha.update(block.data(), block.size() * 8);
    }
  }
  const std::string hex = sha.finish_hex();
  std::vector<uint8_t> sample(size_t{64} << 20);
  for (size_t i = 0; i < sample.size(); ++i) sample[i] = static_cast<uint8_t>(block[i % block.size()] >> (i % 8));
  ShaRate sha_rate = sha256_rate(sample);
  std::chrono::duration<double> uploading{0};
  int round = 0;
  for (auto _ : state) {
    const std::string key = fmt::format("original-{}", round++);
    const auto start = std::chrono::steady_clock::now();
    must(media->put_archive(key, hex, path, {}), "put_archive");
    uploading += std::chrono::steady_clock::now() - start;
    state.PauseTiming();
    store.put(library.to_string(), "archive", key, {});  // its gigabyte freed
    state.ResumeTiming();
  }
  sha_rate = sha256_rate(sample, sha_rate);
  std::filesystem::remove(path);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kSize));
  const double upload_rate = static_cast<double>(state.iterations() * kSize) / uploading.count();
  state.counters["sha256_MBps"] = sha_rate.cpu / 1e6;
  state.counters["vs_sha256"] = upload_rate / sha_rate.cpu;
  state.counters["vs_sha256_wall"] = upload_rate / sha_rate.wall;
}
BENCHMARK(BM_ArchiveUpload1G)->Unit(benchmark::kMillisecond)->Iterations(2)->UseRealTime();

// SHA-256 on one core, the bound on how fast an original can be archived.
void BM_Sha256(benchmark::State& state) {
  std::vector<uint8_t> bytes(size_t{64} << 20);
  std::mt19937_64 rng(3);
  for (auto& b : bytes) b = static_cast<uint8_t>(rng());
  for (auto _ : state) benchmark::DoNotOptimize(base::sha256_hex(bytes));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes.size()));
}
BENCHMARK(BM_Sha256)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
