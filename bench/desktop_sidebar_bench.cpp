// The sidebar over 100,000 photos with 1,000 albums (50 folders) and 5,000 keywords (500 with
// nine children each): the frames drawn while its counts are read again and again on their own
// thread (thread CPU per frame of the whole App::ui), the read itself, and the trees built from it.
#include <benchmark/benchmark.h>
#include <imgui.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <optional>
#include <thread>
#include <vector>

#include "app/app.h"
#include "app/side_lists.h"
#include "catalog/catalog.h"
#include "large_catalog.h"
#include "model/op.h"
#include "views/frame.h"

namespace {

using namespace brisolt;
namespace fs = std::filesystem;

// Both totals include their parents: 50 folders and 950 albums make 1,000, and 500 roots with
// 4,500 children make 5,000 keywords. The frame benchmark waits for at least this many rows, so
// these numbers and what sidebar_catalog writes have to agree.
constexpr int kAlbums = 1000, kFolders = 50, kKeywords = 5000, kKeywordRoots = 500;

// Ends the process, as the catalog builder has no benchmark state to report to. Being noreturn, it
// lets callers use a result right after the check.
[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "sidebar catalog: %s\n", what.c_str());
  std::exit(1);
}

// The large catalog with the albums and keywords added, each keyword on four photos and each album
// holding eight; built once and kept beside it.
fs::path sidebar_catalog() {
  const fs::path large = bench::large_catalog();
  // The file is reused as soon as it exists, without a look inside. A change to the counts or the
  // shape of the data therefore needs a new name here, or the old catalog goes on being measured.
  const fs::path path = large.parent_path() / "sidebar-catalog-v1.db";
  if (fs::exists(path)) return path;
  // The catalog is built under a temporary name and renamed when complete, so an interrupted build
  // can't be taken for a finished one. A leftover from such a build is removed first, because
  // copy_file fails when its target exists.
  const fs::path tmp = path.string() + ".building";
  fs::remove(tmp);
  fs::copy_file(large, tmp);
  {
    // The block closes the catalog before the file is renamed.
    auto cat = catalog::Catalog::open(tmp);
    if (!cat) die(cat.error().display());
    auto photos = cat->list_assets({});
    // The loops below use 950 x 8 + 5,000 x 4 = 27,600 photo slots. With at least 40,000 photos
    // the index p never wraps, so no photo is picked twice.
    if (!photos || photos->size() < 40'000) die("too few photos");
    std::vector<model::OpBody> ops;
    std::vector<model::CollectionId> folders;
    for (int f = 0; f < kFolders; ++f) {
      // The id exists before its op is committed, so albums later in the same batch can name the
      // folder as their parent.
      folders.emplace_back();
      ops.push_back(model::CollectionCreate{folders.back(), std::nullopt, "Folder " + std::to_string(f),
                                            model::CollectionKind::set, std::nullopt});
    }
    std::size_t p = 0;
    for (int c = 0; c < kAlbums - kFolders; ++c) {
      const model::CollectionId id;
      std::optional<model::CollectionId> parent;
      // Even albums go into folders in turn, odd ones stay at the top level: c = 0 goes to folder
      // 0, c = 98 to folder 49, c = 100 to folder 0 again. That puts 475 albums in folders, nine
      // or ten in each.
      if (c % 2 == 0) parent = folders[static_cast<std::size_t>(c / 2) % folders.size()];
      ops.push_back(model::CollectionCreate{id, parent, "Trip " + std::to_string(c), model::CollectionKind::manual,
                                            std::nullopt});
      for (int m = 0; m < 8; ++m) ops.push_back(model::Membership{id, (*photos)[p++ % photos->size()].id, true});
    }
    std::vector<model::KeywordId> roots;
    for (int k = 0; k < kKeywords; ++k) {
      const model::KeywordId id;
      std::optional<model::KeywordId> parent;
      // The first 500 keywords become roots, so the list is full before the first child needs it.
      // Then k = 500 goes under root 0, k = 501 under root 1, and so on, nine rounds in all.
      if (k < kKeywordRoots) roots.push_back(id);
      else parent = roots[static_cast<std::size_t>(k) % roots.size()];
      ops.push_back(model::KeywordCreate{id, parent, "topic " + std::to_string(k)});
      for (int m = 0; m < 4; ++m) ops.push_back(model::Tag{(*photos)[p++ % photos->size()].id, id, true});
    }
    // All 33,600 ops go in as one batch, in which each folder, album and keyword is created before
    // an op refers to it.
    if (auto done = cat->commit_all(std::move(ops)); !done) die(done.error().display());
  }
  fs::rename(tmp, path);
  return path;
}

// A host with no window or GPU behind it: repaint requests do nothing and each texture gets an
// empty id. The similar-photos job gets a channel on which nothing is ever sent.
desktop::Host host() {
  desktop::Host h;
  h.repaint = [] {};
  h.repaint_after = [](double) {};
  h.parallelism = std::thread::hardware_concurrency();
  h.gpu.max_size = 16384;
  h.gpu.create = [](const std::string&, const desktop::Rgba8&) { return ImTextureID{}; };
  h.gpu.destroy = [](ImTextureID) {};
  h.jobs.similar = [](import::LibraryPaths, jobs::Repaint) {
    auto [tx, rx] = base::channel<jobs::SimilarMsg>();
    return jobs::SimilarJob{std::move(rx), nullptr};
  };
  return h;
}

// Counts only the CPU time of the calling thread, so work on the sidebar's thread and time spent
// waiting are not charged to the frame.
double thread_cpu_ms() {
  timespec t{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_nsec) / 1e6;
}

fs::path library() {
  // Set up once per process and shared by the benchmarks here. The app works on a copy, so nothing
  // it writes reaches the cached catalog; a copy left by an earlier run is removed first.
  static const fs::path dir = [] {
    const fs::path d = fs::temp_directory_path() / "brisolt-sidebar-bench";
    fs::remove_all(d);
    fs::create_directories(d);
    fs::copy_file(sidebar_catalog(), d / "catalog.db");
    return d;
  }();
  return dir;
}

// Every frame asks for the lists again, so a read is always under way on the sidebar's thread.
void BM_SidebarFrameWhileCountsReload(benchmark::State& state) {
  const auto paths = import::LibraryPaths::under(library());
  ImGui::CreateContext();
  ImGuiIO& io = ImGui::GetIO();
  // With no ini file, ImGui neither loads nor saves window layout, so one run can't affect the
  // next.
  io.IniFilename = nullptr;
  io.DisplaySize = ImVec2(1440, 900);
  unsigned char* pixels = nullptr;
  int w = 0, h = 0;
  // Called to build the font atlas, which has to exist before the first NewFrame; the pixels
  // themselves are not used.
  io.Fonts->GetTexDataAsRGBA32(&pixels, &w, &h);
  {
    // The block destroys the app while the ImGui context still exists.
    auto made = desktop::App::create(host(), paths);
    if (!made) {
      state.SkipWithError(made.error().c_str());
      ImGui::DestroyContext();
      return;
    }
    desktop::App& app = **made;
    app.open_sections = {"albums", "keywords"};
    auto frame = [&] {
      io.DeltaTime = 1.0f / 60;
      ImGui::NewFrame();
      // Only the app's own ui call lies between the two clock readings. NewFrame and Render have
      // to surround it in every frame, but their cost is left out.
      const double t0 = thread_cpu_ms();
      brisolt::desktop::frame::ui(app);
      const double ms = thread_cpu_ms() - t0;
      ImGui::Render();
      return ms;
    };
    // The first lists, read on the sidebar's thread while frames go on.
    for (int i = 0; i < 6000 && app.albums.size() < kAlbums; ++i) {
      // Each round sleeps 5 ms, so 6,000 rounds give the lists at least 30 seconds to arrive.
      frame();
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    if (app.albums.size() < kAlbums || app.keywords.size() < kKeywords) {
      state.SkipWithError("the lists never arrived");
    } else {
      std::vector<double> times;
      double worst = 0;
      int reads = 0;
      // The address of the keyword buffer stands for the list itself: a change of address after a
      // frame is counted as a newly taken read.
      const auto* seen = app.keywords.data();
      for (auto _ : state) {
        app.lists_stale = true;
        app.last_refresh.reset();
        const double ms = frame();
        if (app.keywords.data() != seen) {
          seen = app.keywords.data();
          ++reads;
        }
        worst = std::max(worst, ms);
        times.push_back(ms);
        // The library expects seconds here. With UseManualTime this becomes the reported time, so
        // the result is the thread's CPU time and not wall time.
        state.SetIterationTime(ms / 1e3);
      }
      // The percentiles are read by position and need sorted times. For 300 frames p50 is
      // times[150] and p99 is times[297].
      std::sort(times.begin(), times.end());
      state.counters["albums"] = static_cast<double>(app.albums.size());
      state.counters["keywords"] = static_cast<double>(app.keywords.size());
      state.counters["reads_taken"] = reads;
      state.counters["worst_ms"] = worst;
      if (!times.empty()) {
        state.counters["p50_ms"] = times[times.size() / 2];
        state.counters["p99_ms"] = times[times.size() * 99 / 100];
      }
    }
  }
  ImGui::DestroyContext();
}
BENCHMARK(BM_SidebarFrameWhileCountsReload)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(300);

// One read of the lists and their trees: what would stall a frame if the frame loop did it, and
// what a user waits for the counts after each change. The sidebar's thread keeps its connection,
// so its first read (which makes the connection's listing index) is reported apart.
void BM_SidebarListsRead(benchmark::State& state) {
  auto cat = catalog::Catalog::open(library() / "catalog.db");
  if (!cat) {
    state.SkipWithError(cat.error().display().c_str());
    return;
  }
  // The process clock adds up the CPU time of all threads, so any work the read hands to other
  // threads is counted too.
  timespec t0{}, t1{};
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t0);
  benchmark::DoNotOptimize(desktop::side::load(*cat));
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t1);
  // The nanosecond difference may be negative and the sum still holds: from 1.9 s to 2.1 s it is
  // 1000 - 800 = 200 ms.
  state.counters["first_read_cpu_ms"] =
      static_cast<double>(t1.tv_sec - t0.tv_sec) * 1e3 + static_cast<double>(t1.tv_nsec - t0.tv_nsec) / 1e6;
  std::size_t n = 0;
  for (auto _ : state) {
    auto lists = desktop::side::load(*cat);
    n = lists.keywords.size() + lists.albums.size();
    benchmark::DoNotOptimize(lists);
  }
  state.counters["rows"] = static_cast<double>(n);
}
BENCHMARK(BM_SidebarListsRead)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime()->UseRealTime()->Iterations(10);

// Each read of the lists alone, on a connection whose listing index is made (the sidebar's thread
// keeps its connection), beside the reference statements.
void BM_SidebarRead(benchmark::State& state, int what) {
  // The connection outlives the calls, so the captures below share it. Whichever runs first opens
  // it and does one untimed load, which keeps the cost of making the index out of the timings.
  static std::optional<catalog::Catalog> cat;
  if (!cat) {
    auto opened = catalog::Catalog::open(library() / "catalog.db");
    if (!opened) {
      state.SkipWithError(opened.error().display().c_str());
      return;
    }
    cat.emplace(std::move(*opened));
    benchmark::DoNotOptimize(desktop::side::load(*cat));
  }
  catalog::query::AssetFilter picks;
  picks.flag = model::Flag::pick;
  for (auto _ : state) {
    // The numbers are those given in the BENCHMARK_CAPTURE lines and must be changed together with
    // them. There is no default, so an unlisted number would time an empty loop. From 0 to 7, each
    // even case is followed by its reference statement.
    switch (what) {
      case 0: benchmark::DoNotOptimize(cat->keywords()); break;
      case 1: benchmark::DoNotOptimize(cat->keywords_plain()); break;
      case 2: benchmark::DoNotOptimize(cat->collections()); break;
      case 3: benchmark::DoNotOptimize(cat->collections_plain()); break;
      case 4: benchmark::DoNotOptimize(cat->collection_covers()); break;
      case 5: benchmark::DoNotOptimize(cat->collection_covers_plain()); break;
      case 6: benchmark::DoNotOptimize(cat->stats()); break;
      case 7: benchmark::DoNotOptimize(cat->stats_plain()); break;
      case 8: benchmark::DoNotOptimize(cat->list_assets(picks)); break;
      case 9: benchmark::DoNotOptimize(desktop::side::read_levels(*cat)); break;
      case 10: benchmark::DoNotOptimize(cat->stacks()); break;
    }
  }
}
BENCHMARK_CAPTURE(BM_SidebarRead, keywords, 0)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime()->UseRealTime();
// A fixed count of two keeps the library from repeating the reference statement until its minimum
// time is reached; the other plain captures do the same.
BENCHMARK_CAPTURE(BM_SidebarRead, keywords_plain, 1)
    ->Unit(benchmark::kMillisecond)
    ->MeasureProcessCPUTime()
    ->UseRealTime()
    ->Iterations(2);
BENCHMARK_CAPTURE(BM_SidebarRead, albums, 2)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime()->UseRealTime();
BENCHMARK_CAPTURE(BM_SidebarRead, albums_plain, 3)
    ->Unit(benchmark::kMillisecond)
    ->MeasureProcessCPUTime()
    ->UseRealTime()
    ->Iterations(2);
BENCHMARK_CAPTURE(BM_SidebarRead, covers, 4)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime()->UseRealTime();
BENCHMARK_CAPTURE(BM_SidebarRead, covers_plain, 5)
    ->Unit(benchmark::kMillisecond)
    ->MeasureProcessCPUTime()
    ->UseRealTime()
    ->Iterations(2);
BENCHMARK_CAPTURE(BM_SidebarRead, stats, 6)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime()->UseRealTime();
BENCHMARK_CAPTURE(BM_SidebarRead, stats_plain, 7)
    ->Unit(benchmark::kMillisecond)
    ->MeasureProcessCPUTime()
    ->UseRealTime()
    ->Iterations(2);
BENCHMARK_CAPTURE(BM_SidebarRead, picks, 8)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime()->UseRealTime();
BENCHMARK_CAPTURE(BM_SidebarRead, levels, 9)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime()->UseRealTime();
BENCHMARK_CAPTURE(BM_SidebarRead, stacks, 10)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime()->UseRealTime();

// The album and keyword trees alone (sorting, totals).
void BM_SidebarTrees(benchmark::State& state) {
  auto cat = catalog::Catalog::open(library() / "catalog.db");
  if (!cat) {
    state.SkipWithError(cat.error().display().c_str());
    return;
  }
  // The rows are read once before the loop, so only the building of the trees is timed. A failed
  // read gives an empty list.
  const auto albums = cat->collections().value_or(std::vector<catalog::query::CollectionRow>{});
  const auto keywords = cat->keywords().value_or(std::vector<catalog::query::KeywordRow>{});
  for (auto _ : state) {
    auto a = desktop::side::album_tree(albums);
    auto k = desktop::side::keyword_tree(keywords);
    benchmark::DoNotOptimize(a);
    benchmark::DoNotOptimize(k);
  }
}
BENCHMARK(BM_SidebarTrees)->Unit(benchmark::kMillisecond);

}  // namespace
