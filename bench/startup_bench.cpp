// The real `brisolt` executable from exec to its first frame with thumbnails drawn, under an Xvfb
// of its own: an empty library, and a 100,000-photo library as a user's library has it (catalog,
// its saved listing index, a thumbnail for every photo in the preview cache) with the page cache
// warm and dropped. The moment is stamped by the application in Brisolt.log ("first filled frame",
// with its steady clock); the benchmark reads the log and takes the clock before the spawn.
//
// Quitting is timed from the application's last save ("window closed", stamped with its steady
// clock) to the moment its parent's wait returns, closed as a signal does at moments when the
// passes of the large library's start are at work.
//
// Cold runs drop the whole page cache (`echo 1 > /proc/sys/vm/drop_caches`) when this process may;
// otherwise they drop the library's files and the executable's with posix_fadvise, and say so in
// the "drop" counter (1 the whole cache, 0 the files only).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <tbb/parallel_for.h>

#include "app/app.h"
#include "catalog/catalog.h"
#include "imaging/cache.h"
#include "imaging/render.h"
#include "import/library.h"
#include "large_catalog.h"
#include "support/app/xvfb.h"
#include "toolkit/theme.h"

namespace {

using namespace brisolt;
namespace fs = std::filesystem;

constexpr const char* kFixtureVersion = "startup-v1";
constexpr auto kPatience = std::chrono::seconds(120);

// The executable started: this tree's, or BRISOLT_STARTUP_EXE's to compare another build under the
// same load.
const char* executable() {
  const char* other = std::getenv("BRISOLT_STARTUP_EXE");
  return other && *other ? other : BRISOLT_EXE;
}

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "startup bench: %s\n", what.c_str());
  std::exit(1);
}

fs::path beside_binary() {
  std::error_code ec;
  const auto exe = fs::read_symlink("/proc/self/exe", ec);
  return ec ? fs::temp_directory_path() : exe.parent_path();
}

// A thumbnail as the import leaves one: 320 pixels on the long edge, shaded and textured enough
// that its JPEG has a photo's size.
std::vector<std::uint8_t> thumbnail(std::size_t i) {
  imaging::Rgb8 p(imaging::render::kThumbEdge, imaging::render::kThumbEdge * 2 / 3);
  std::uint32_t noise = static_cast<std::uint32_t>(i) * 2654435761u + 1;
  const int hue = static_cast<int>(i * 37 % 200);
  for (std::uint32_t y = 0; y < p.height; ++y) {
    std::uint8_t* row = p.row(y);
    for (std::uint32_t x = 0; x < p.width; ++x) {
      noise = noise * 1664525u + 1013904223u;
      const int n = static_cast<int>(noise >> 27) - 16;
      row[x * 3] = static_cast<std::uint8_t>(std::clamp(hue + static_cast<int>(x * 50 / p.width) + n, 0, 255));
      row[x * 3 + 1] = static_cast<std::uint8_t>(std::clamp(40 + static_cast<int>(y * 150 / p.height) + n, 0, 255));
      row[x * 3 + 2] =
          static_cast<std::uint8_t>(std::clamp(((x / 23) ^ (y / 17)) & 1 ? 190 - hue / 2 : 60 + n, 0, 255));
    }
  }
  auto jpeg = imaging::render::encode_jpeg(p, 80);
  if (!jpeg) die("couldn't encode a thumbnail");
  return std::move(*jpeg);
}

// The 100,000-photo library, built once beside the binary: the large benchmark catalog, the
// listing index its first listing saves, and a thumbnail for each photo.
const fs::path& large_library() {
  static const fs::path folder = [] {
    const fs::path dir = beside_binary() / fmt::format("brisolt-{}-{}", kFixtureVersion, bench::kLargeAssets);
    if (fs::exists(dir / "library" / "catalog.db")) return dir / "library";
    const fs::path building = fs::path(dir.string() + ".building");
    fs::remove_all(building);
    fs::create_directories(building / "library");
    std::fprintf(stderr, "building the start-up library at %s\n", dir.c_str());
    const auto paths = import::LibraryPaths::under(building / "library");
    fs::copy_file(bench::large_catalog(), paths.catalog);
    std::vector<std::string> keys;
    {
      auto cat = catalog::Catalog::open(paths.catalog);
      if (!cat) die("open: " + cat.error().display());
      auto rows = cat->list_assets({});
      if (!rows) die("list: " + rows.error().display());
      for (const auto& r : *rows)
        if (auto key = r.cache_key()) keys.push_back(*key);
      auto saved = cat->save_listing_index();
      if (!saved || !*saved) die("the listing index was not saved");
    }
    const imaging::PreviewCache cache(paths.previews);
    std::atomic<bool> failed{false};
    tbb::parallel_for(std::size_t{0}, keys.size(), [&](std::size_t i) {
      const auto path = cache.path(keys[i], imaging::PreviewSize::Thumb);
      if (!path) {
        failed = true;
        return;
      }
      std::error_code ec;
      fs::create_directories(path->parent_path(), ec);
      const auto bytes = thumbnail(i);
      std::ofstream out(*path, std::ios::binary);
      out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
      if (!out) failed = true;
    });
    if (failed) die("couldn't write the thumbnails");
    fs::rename(building, dir);
    return dir / "library";
  }();
  return folder;
}

// The 1,000,000-photo library (when BRISOLT_BENCH_1M is set), as a user's library is at its first
// start after an upgrade that dropped the saved listing index: the catalog without that index, and
// thumbnails for the first screens of the grid only (a million would take tens of GB).
bool huge_wanted() {
  const char* v = std::getenv("BRISOLT_BENCH_1M");
  return v && *v && std::string_view(v) != "0";
}

const fs::path& huge_library() {
  static const fs::path folder = [] {
    constexpr int kHuge = 1'000'000;
    const fs::path dir = beside_binary() / fmt::format("brisolt-{}-{}", kFixtureVersion, kHuge);
    if (fs::exists(dir / "library" / "catalog.db")) return dir / "library";
    const fs::path building = fs::path(dir.string() + ".building");
    fs::remove_all(building);
    fs::create_directories(building / "library");
    std::fprintf(stderr, "building the 1M start-up library at %s\n", dir.c_str());
    const auto paths = import::LibraryPaths::under(building / "library");
    fs::copy_file(bench::large_catalog(kHuge), paths.catalog);
    std::vector<std::string> keys;
    {
      auto cat = catalog::Catalog::open(paths.catalog);
      if (!cat) die("open: " + cat.error().display());
      auto rows = cat->list_assets({});
      if (!rows) die("list: " + rows.error().display());
      for (std::size_t i = 0; i < std::min<std::size_t>(rows->size(), 400); ++i)
        if (auto key = (*rows)[i].cache_key()) keys.push_back(*key);
    }
    const imaging::PreviewCache cache(paths.previews);
    for (std::size_t i = 0; i < keys.size(); ++i) {
      const auto path = cache.path(keys[i], imaging::PreviewSize::Thumb);
      if (!path) die("no thumbnail path");
      fs::create_directories(path->parent_path());
      const auto bytes = thumbnail(i);
      std::ofstream out(*path, std::ios::binary);
      out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
      if (!out) die("couldn't write the thumbnails");
    }
    fs::rename(building, dir);
    return dir / "library";
  }();
  return folder;
}

// The saved listing index goes: the start reads every photo.
void drop_saved_index(const fs::path& library) {
  const fs::path catalog = import::LibraryPaths::under(library).catalog;
  fs::remove(catalog.string() + ".listing");
}

const fs::path& empty_library() {
  static const fs::path folder = [] {
    const fs::path dir = fs::temp_directory_path() / "brisolt-startup-bench-empty";
    fs::remove_all(dir);
    fs::create_directories(dir);
    return dir;
  }();
  return folder;
}

// The X server's folder, removed at the end of the run (after the server, which is destroyed first).
struct XFolder {
  fs::path dir = fs::temp_directory_path() / fmt::format("brisolt-startup-bench-x-{}", ::getpid());
  XFolder() { fs::create_directories(dir); }
  ~XFolder() {
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
  XFolder(const XFolder&) = delete;
  XFolder& operator=(const XFolder&) = delete;
};

const std::string& display() {
  static const XFolder folder;
  static testing::XServer server(folder.dir);
  if (server.display().empty()) die("Xvfb did not start");
  return server.display();
}

// The log line's fields ("name=value" words).
std::map<std::string, std::string> fields(const std::string& line) {
  std::map<std::string, std::string> out;
  std::size_t at = 0;
  while (at < line.size()) {
    std::size_t end = line.find(' ', at);
    if (end == std::string::npos) end = line.size();
    const std::string word = line.substr(at, end - at);
    if (const auto eq = word.find('='); eq != std::string::npos) out[word.substr(0, eq)] = word.substr(eq + 1);
    at = end + 1;
  }
  return out;
}

// Waits, on the log folder's changes, for a line holding `text`; returns the line.
std::optional<std::string> wait_for_line(const fs::path& log, const std::string& text) {
  const int fd = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
  inotify_add_watch(fd, log.parent_path().c_str(), IN_MODIFY | IN_CLOSE_WRITE | IN_CREATE | IN_MOVED_TO);
  const auto deadline = std::chrono::steady_clock::now() + kPatience;
  std::optional<std::string> found;
  while (!found) {
    char buf[4096];
    while (::read(fd, buf, sizeof buf) > 0) {
    }
    std::ifstream in(log);
    std::string line;
    while (std::getline(in, line))
      if (line.find(text) != std::string::npos) found = line;
    if (found) break;
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
    if (left <= 0) break;
    pollfd p{fd, POLLIN, 0};
    ::poll(&p, 1, static_cast<int>(std::min<long long>(left, 1000)));
  }
  ::close(fd);
  return found;
}

void drop_file(const fs::path& p) {
  const int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return;
  ::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
  ::close(fd);
}

// True when the whole page cache was dropped; false when only the library's files and the
// executable's were.
bool drop_page_cache(const fs::path& library) {
  ::sync();
  if (std::FILE* f = std::fopen("/proc/sys/vm/drop_caches", "w")) {
    const bool ok = std::fputs("1\n", f) >= 0;
    if (std::fclose(f) == 0 && ok) return true;
  }
  drop_file(executable());
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(library, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec))
    if (it->is_regular_file(ec)) drop_file(it->path());
  return false;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  if (v.empty()) return 0;
  return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

// The executable started on `library` with `home` as its user's, its previous log removed.
struct Launched {
  fs::path log;
  std::unique_ptr<testing::Child> app;
};
Launched launch(const fs::path& library, const fs::path& home) {
  for (const char* sub : {"config/Tormelin", "state/Brisolt", "cache", "data"}) fs::create_directories(home / sub);
  auto env = testing::app_env(display(), home);
  env["BRISOLT_HOME"] = library.string();
  env["BRISOLT_LOG"] = "warn,brisolt=info";
  env.erase("ASAN_OPTIONS");
  Launched l{home / "state" / "Brisolt" / "Brisolt.log", nullptr};
  // The previous run's line is not this one's.
  fs::remove(l.log);
  l.app = std::make_unique<testing::Child>(std::vector<std::string>{executable()}, env, home / "brisolt.out");
  return l;
}

// One start: spawns the executable, waits for its first filled frame, closes it as a signal does.
// Returns the fields of the stamped line plus exec_ms.
// `until` is the line measured to; the filled frame is waited for in any case.
std::optional<std::map<std::string, std::string>> one_start(const fs::path& library, const fs::path& home,
                                                            const std::string& until = "first filled frame") {
  const auto t0 = std::chrono::steady_clock::now();
  auto [log, child] = launch(library, home);
  testing::Child& app = *child;
  if (!app.started()) return std::nullopt;
  auto line = wait_for_line(log, until);
  const auto filled = wait_for_line(log, "first filled frame");
  app.signal(SIGTERM);
  app.wait();
  if (!line) {
    std::fprintf(stderr, "no filled frame; the log:\n%s\n", testing::contents(log).c_str());
    return std::nullopt;
  }
  auto f = fields(*line);
  const auto stamp = std::chrono::steady_clock::time_point(std::chrono::nanoseconds(std::stoll(f["clock_ns"])));
  f["exec_ms"] = fmt::format("{}", std::chrono::duration<double, std::milli>(stamp - t0).count());
  if (filled) {
    const auto words = fields(*filled);
    if (auto ns = words.find("clock_ns"); ns != words.end()) {
      const auto at = std::chrono::steady_clock::time_point(std::chrono::nanoseconds(std::stoll(ns->second)));
      f["filled_exec_ms"] = fmt::format("{}", std::chrono::duration<double, std::milli>(at - t0).count());
    }
  }
  // The steps before it, as the application logged them.
  std::ifstream in(log);
  std::string l;
  for (const char* step :
       {"window ready", "catalog opened", "theme installed", "application ready", "first frame shown"}) {
    in.clear();
    in.seekg(0);
    while (std::getline(in, l))
      if (l.find(step) != std::string::npos) {
        const auto words = fields(l);
        if (auto ms = words.find("ms"); ms != words.end()) f[std::string(step)] = ms->second;
        break;
      }
  }
  return f;
}

// One quit: starts the executable, waits for its first filled frame and then `after` (the passes
// of a large library's start run meanwhile), closes it as a signal does and waits for its end.
// Returns the time from the last save (the "window closed" line, with its steady clock) to the
// moment its parent's wait returns, and from the signal to that moment (the saves at close too).
struct Quit {
  double after_save_ms = 0;
  double after_signal_ms = 0;
};
std::optional<Quit> one_quit(const fs::path& library, const fs::path& home, std::chrono::milliseconds after,
                             const std::string& from = "first filled frame") {
  auto [log, child] = launch(library, home);
  testing::Child& app = *child;
  if (!app.started()) return std::nullopt;
  if (!wait_for_line(log, from)) {
    std::fprintf(stderr, "no filled frame; the log:\n%s\n", testing::contents(log).c_str());
    return std::nullopt;
  }
  std::this_thread::sleep_for(after);
  const auto asked = std::chrono::steady_clock::now();
  app.signal(SIGTERM);
  const int status = app.wait();
  const auto ended = std::chrono::steady_clock::now();
  auto line = wait_for_line(log, "window closed");
  if (status != 0 || !line) {
    std::fprintf(stderr, "no clean close (status %d); the log:\n%s\n", status, testing::contents(log).c_str());
    return std::nullopt;
  }
  auto f = fields(*line);
  if (!f.contains("clock_ns")) {
    std::fprintf(stderr, "the \"window closed\" line has no clock_ns (a build before it was stamped)\n");
    return std::nullopt;
  }
  const auto saved = std::chrono::steady_clock::time_point(std::chrono::nanoseconds(std::stoll(f["clock_ns"])));
  return Quit{std::chrono::duration<double, std::milli>(ended - saved).count(),
              std::chrono::duration<double, std::milli>(ended - asked).count()};
}

void quit(benchmark::State& state, const fs::path& library, bool unsaved = false) {
  const fs::path home = fs::temp_directory_path() / fmt::format("brisolt-startup-bench-home-{}", ::getpid());
  fs::remove_all(home);
  const std::chrono::milliseconds after(state.range(0));
  std::vector<double> times, whole;
  for (auto _ : state) {
    if (unsaved) drop_saved_index(library);
    auto q = unsaved ? one_quit(library, home, after, "first frame shown") : one_quit(library, home, after);
    if (!q) {
      state.SkipWithError("the application did not close cleanly");
      break;
    }
    times.push_back(q->after_save_ms);
    whole.push_back(q->after_signal_ms);
    state.SetIterationTime(q->after_save_ms / 1e3);
  }
  fs::remove_all(home);
  if (times.empty()) return;
  state.counters["median_ms"] = median(times);
  state.counters["min_ms"] = *std::min_element(times.begin(), times.end());
  state.counters["max_ms"] = *std::max_element(times.begin(), times.end());
  state.counters["from_signal_median_ms"] = median(whole);
  state.counters["from_signal_max_ms"] = *std::max_element(whole.begin(), whole.end());
}

// Whether the start's whole check of the catalog is due: after a run that ended without closing,
// or not at all (a sound check an hour ago and a clean exit), as the upkeep ledger says.
void set_check_due(const fs::path& library, bool due) {
  auto cat = catalog::Catalog::open(import::LibraryPaths::under(library).catalog);
  if (!cat) die("open: " + cat.error().display());
  const std::string window[] = {"window"}, checked[] = {"catalog-check"};
  if (!cat->media_mark(desktop::kUpkeepKind, window, due ? "open" : "closed") ||
      !cat->media_mark(desktop::kUpkeepKind, checked, "sound"))
    die("couldn't write the upkeep ledger");
}

void start(benchmark::State& state, const fs::path& library, bool cold, std::optional<bool> check_due = {},
           bool unsaved = false) {
  // One user's home for the case: the first start leaves its settings there, as a user's has them.
  const fs::path home = fs::temp_directory_path() / fmt::format("brisolt-startup-bench-home-{}", ::getpid());
  fs::remove_all(home);
  // The first start of a library does one-time work (stand-in clean-up, an empty catalog made).
  if (!one_start(library, home)) {
    state.SkipWithError("the application did not show a filled frame");
    return;
  }
  std::vector<double> times;
  std::map<std::string, std::vector<double>> steps;
  double photos = 0;
  bool whole_cache = false;
  for (auto _ : state) {
    if (check_due) set_check_due(library, *check_due);
    if (unsaved) drop_saved_index(library);
    if (cold) whole_cache = drop_page_cache(library);
    auto f = unsaved ? one_start(library, home, "first frame shown") : one_start(library, home);
    if (!f) {
      state.SkipWithError("the application did not show a filled frame");
      break;
    }
    const double ms = std::stod((*f)["exec_ms"]);
    times.push_back(ms);
    state.SetIterationTime(ms / 1e3);
    photos = std::stod((*f)["photos"]);
    steps["filled"].push_back(std::stod((*f)["ms"]));
    if (f->contains("filled_exec_ms")) steps["grid_filled_exec"].push_back(std::stod((*f)["filled_exec_ms"]));
    for (const char* step :
         {"window ready", "catalog opened", "theme installed", "application ready", "first frame shown"})
      if (f->contains(step)) steps[step].push_back(std::stod((*f)[step]));
  }
  fs::remove_all(home);
  if (times.empty()) return;
  state.counters["photos"] = photos;
  state.counters["median_ms"] = median(times);
  state.counters["min_ms"] = *std::min_element(times.begin(), times.end());
  state.counters["max_ms"] = *std::max_element(times.begin(), times.end());
  // Since main, as the application stamps its steps.
  for (const auto& [step, v] : steps) {
    std::string name = step;
    std::replace(name.begin(), name.end(), ' ', '_');
    state.counters[name + "_ms"] = median(v);
  }
  if (cold) state.counters["drop"] = whole_cache ? 1 : 0;
}

void BM_StartEmptyLibrary(benchmark::State& state) { start(state, empty_library(), false); }
BENCHMARK(BM_StartEmptyLibrary)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(7);

void BM_Start100kWarm(benchmark::State& state) { start(state, large_library(), false); }
BENCHMARK(BM_Start100kWarm)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(7);

void BM_Start100kCold(benchmark::State& state) { start(state, large_library(), true); }
BENCHMARK(BM_Start100kCold)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);

// The same with the catalog check due at every start, and with none due: a due check must not
// slow the start (it runs at idle priority after the first frames).
void BM_Start100kWarmCheck(benchmark::State& state) { start(state, large_library(), false, state.range(0) != 0); }
BENCHMARK(BM_Start100kWarmCheck)
    ->ArgName("check_due")
    ->Arg(0)
    ->Arg(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(7);

void BM_Start100kColdCheck(benchmark::State& state) { start(state, large_library(), true, state.range(0) != 0); }
BENCHMARK(BM_Start100kColdCheck)
    ->ArgName("check_due")
    ->Arg(0)
    ->Arg(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(5);

// From the last save to the process's end, closed at the first filled frame (the similar pass
// reads the library), and 2 and 5 seconds later (the similar and level passes at work or done).
void BM_Quit100k(benchmark::State& state) { quit(state, large_library()); }
BENCHMARK(BM_Quit100k)
    ->ArgName("after_ms")
    ->Arg(0)
    ->Arg(2000)
    ->Arg(5000)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(7);

// A million photos without the saved listing index: exec to the first frame (the grid fills in
// once every photo is read; grid_filled_exec_ms), and quitting at moments while they are read
// and after. Registered when BRISOLT_BENCH_1M is set.
void register_huge() {
  benchmark::RegisterBenchmark("BM_Start1MWithoutSavedIndex",
                               [](benchmark::State& s) { start(s, huge_library(), false, std::nullopt, true); })
      ->UseManualTime()
      ->Unit(benchmark::kMillisecond)
      ->Iterations(3);
  benchmark::RegisterBenchmark("BM_Quit1MWithoutSavedIndex", [](benchmark::State& s) { quit(s, huge_library(), true); })
      ->ArgName("after_ms")
      ->Arg(0)
      ->Arg(1000)
      ->Arg(3000)
      ->Arg(8000)
      ->UseManualTime()
      ->Unit(benchmark::kMillisecond)
      ->Iterations(3);
}

// The font atlas the window waits for, made as the application makes it (on a thread of its own
// while the window and GL start).
void BM_FontAtlas(benchmark::State& state) {
  const auto files = desktop::theme::FontFiles::system();
  int width = 0, height = 0;
  for (auto _ : state) {
    auto prepared = desktop::theme::prepare(files, nullptr);
    width = prepared.atlas->TexWidth;
    height = prepared.atlas->TexHeight;
  }
  state.counters["atlas_width"] = width;
  state.counters["atlas_height"] = height;
}
BENCHMARK(BM_FontAtlas)->Unit(benchmark::kMillisecond)->Iterations(10);

}  // namespace

int main(int argc, char** argv) {
  if (huge_wanted()) register_huge();
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
