// Import speed against the unavoidable work, measured side by side in one run:
//   in place: ours vs `b3sum` over the folder + a 1/8-scaled TurboJPEG decode of every JPEG;
//   copy:     ours vs copy + fsync + re-read from disk of every file + the same decode floor;
//   memory:   peak resident memory of an import of a folder holding a 2 GB video.
// The corpus (300 JPEGs of 24 megapixels with EXIF, five of them paired with a raw file) is made
// once under $BRISOLT_BENCH_DIR or the temp folder and removed at exit.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <tbb/parallel_for.h>
#include <turbojpeg.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "imaging/cache.h"
#include "import/import.h"
#include "import/library.h"
#include "support/import_fixtures.h"

namespace fs = std::filesystem;
using namespace brisolt;

namespace {

constexpr int kJpegs = 300;
constexpr int kPairs = 5;
constexpr uint32_t kW = 6000, kH = 4000;

// The steady clock does not jump when the system time is adjusted, so differences between two
// calls are true durations. The value has no meaning by itself.
double now_s() { return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count(); }

// Owns the generated folder: the destructor deletes root with everything under it, using the
// error_code overload so that a failed removal does not throw. The benchmarks put their libraries
// and copies under root too, so these go with it.
struct Corpus {
  fs::path root;   // everything generated lives here
  fs::path card;   // the folder imported
  fs::path video;  // a folder with a 2 GB sparse video and a few JPEGs
  std::vector<fs::path> jpegs;
  std::vector<fs::path> files;
  uint64_t bytes = 0;

  ~Corpus() {
    std::error_code ec;
    fs::remove_all(root, ec);
  }
};

// A photo-like 24 MP picture: smooth gradients with sensor-like noise, so the JPEG has a camera's size.
std::vector<uint8_t> picture(uint32_t seed) {
  // One uncompressed picture takes 72,000,000 bytes. The generator below runs in parallel, so
  // memory use grows with the number of threads.
  std::vector<uint8_t> rgb(size_t{kW} * kH * 3);
  std::mt19937 rng(seed);
  // The factor runs from 0.5 to 1.1 in steps of 0.1. At 1.1 the red value would reach 280 at the
  // right edge, so the clamp below is needed for more than the noise.
  const float a = 0.5f + (seed % 7) * 0.1f;
  for (uint32_t y = 0; y < kH; ++y) {
    uint8_t* row = rgb.data() + size_t{y} * kW * 3;
    // The Mersenne Twister supplies one start value per row and a cheap linear generator does the
    // pixels, which keeps 24 million steps fast.
    uint32_t noise = rng();
    for (uint32_t x = 0; x < kW; ++x) {
      noise = noise * 1664525u + 1013904223u;
      // Takes bits 24 to 27, since the low bits of such a generator repeat after short periods.
      // The result lies in -8..7.
      const int n = static_cast<int>((noise >> 24) & 15) - 8;
      const float fx = static_cast<float>(x) / kW, fy = static_cast<float>(y) / kH;
      row[3 * x + 0] = static_cast<uint8_t>(std::clamp(static_cast<int>(255 * fx * a) + n, 0, 255));
      row[3 * x + 1] = static_cast<uint8_t>(std::clamp(static_cast<int>(255 * fy) + n, 0, 255));
      row[3 * x + 2] = static_cast<uint8_t>(std::clamp(static_cast<int>(255 * (1 - fx * fy)) + n, 0, 255));
    }
  }
  return rgb;
}

const Corpus& corpus() {
  // Built on first use, so a run filtered to other benchmarks does not pay for it, and shared by
  // the benchmarks after that.
  static Corpus c = [] {
    Corpus c;
    const char* base = std::getenv("BRISOLT_BENCH_DIR");
    // The process id gives simultaneous runs separate folders, so one run's clean-up does not
    // delete another's corpus.
    c.root = fs::path(base ? base : fs::temp_directory_path().string()) /
             ("brisolt-import-bench-" + std::to_string(::getpid()));
    c.card = c.root / "card";
    std::fprintf(stderr, "generating %d JPEGs of %ux%u in %s ...\n", kJpegs, kW, kH, c.card.c_str());
    std::vector<fs::path> paths(kJpegs);
    for (int i = 0; i < kJpegs; ++i) {
      // A hundred pictures per folder, as on a camera card: number 250 goes to 102CANON. The
      // folders are made here, before the parallel loop starts writing into them.
      const fs::path dir = c.card / "DCIM" / (std::to_string(100 + i / 100) + "CANON");
      fs::create_directories(dir);
      paths[i] = dir / ("IMG_" + std::to_string(1000 + i) + ".JPG");
    }
    tbb::parallel_for(0, kJpegs, [&](int i) {
      char date[32];
      // Days stay within 1..28, which is valid in every month. Number 13 gives 2024:02:14
      // 10:13:31.
      std::snprintf(date, sizeof date, "2024:%02d:%02d 10:%02d:%02d", 1 + i % 12, 1 + i % 28, i % 60, (i * 7) % 60);
      // The last value is 6 for every fourth picture and 1 for the rest, so the corpus mixes both.
      testing::CameraExif exif{"Canon", "EOS R6", date, 1 + (i % 4 == 0 ? 5 : 0)};
      // The index is also the picture's seed, so the files differ in content and not just in name.
      testing::write_bytes(paths[i], testing::jpeg_with_exif(exif, picture(static_cast<uint32_t>(i)), kW, kH, 90));
    });
    // A few raw+JPEG pairs: the raw beside the JPEG of the same name.
    std::mt19937 rng(5);
    for (int i = 0; i < kPairs; ++i) {
      // 25 MiB of random bytes per raw file, from a generator with a fixed seed, so the corpus has
      // the same raw filler in each run.
      std::string filler(size_t{25} << 20, '\0');
      for (auto& ch : filler) ch = static_cast<char>(rng());
      // Only the extension changes, so IMG_1000.CR2 lands beside IMG_1000.JPG; the shared stem is
      // what makes them a pair.
      const fs::path raw = fs::path(paths[i]).replace_extension(".CR2");
      testing::write_bytes(raw, testing::exif_only_raw({"Canon", "EOS R6", "2024:01:01 10:00:00", 1}, filler));
    }
    // Collects what the baselines work on: files holds JPEGs and raws for the copy baseline, jpegs
    // leaves the raws out for the decode floor. Totals are taken from disk, so they match what was
    // really written.
    for (auto& e : fs::recursive_directory_iterator(c.card)) {
      if (!e.is_regular_file()) continue;
      c.files.push_back(e.path());
      c.bytes += e.file_size();
      if (e.path().extension() == ".JPG") c.jpegs.push_back(e.path());
    }
    // The memory probe's folder: a 2 GB video (sparse) and ten of the JPEGs.
    c.video = c.root / "video";
    fs::create_directories(c.video);
    {
      int fd = ::open((c.video / "CLIP0001.MOV").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      // A 20-byte QuickTime file type box, whose first four bytes give that length, 0x14. The
      // literal is split after \x14 because the next letter, f, is a hex digit and would otherwise
      // be read as part of the escape.
      const char head[] =
          "\0\0\0\x14"
          "ftypqt  \0\0\0\0qt  ";
      // The size is written without the literal's closing zero. ftruncate then stretches the file
      // to 2 GiB with a hole that reads as zeros, so the video needs hardly any disk space.
      if (fd < 0 || ::write(fd, head, sizeof head - 1) < 0 || ::ftruncate(fd, int64_t{2} << 30) != 0) std::abort();
      ::close(fd);
    }
    for (int i = 0; i < 10; ++i) fs::copy_file(paths[i], c.video / paths[i].filename());
    std::fprintf(stderr, "corpus: %zu files, %.1f MB\n", c.files.size(), static_cast<double>(c.bytes) / 1e6);
    return c;
  }();
  return c;
}

// --- baselines ---

double b3sum_folder(const fs::path& dir) {
  const double t0 = now_s();
  // The names are separated by zero bytes on the way to xargs, so blanks in a path do no harm. The
  // time includes starting find, xargs and b3sum.
  const std::string cmd = "find '" + dir.string() + "' -type f -print0 | xargs -0 b3sum > /dev/null";
  if (std::system(cmd.c_str()) != 0) std::fprintf(stderr, "b3sum failed\n");
  return now_s() - t0;
}

std::vector<uint8_t> read_all(const fs::path& p) {
  int fd = ::open(p.c_str(), O_RDONLY);
  struct stat st{};
  ::fstat(fd, &st);
  std::vector<uint8_t> out(static_cast<size_t>(st.st_size));
  size_t done = 0;
  // read may deliver less than was asked for, so it is repeated until the file is complete. On an
  // early end or an error the loop stops, and the buffer is then cut to the bytes that arrived.
  while (done < out.size()) {
    ssize_t n = ::read(fd, out.data() + done, out.size() - done);
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  ::close(fd);
  out.resize(done);
  return out;
}

// The thumbnail-decode floor: every JPEG decoded by TurboJPEG at 1/8 scale, on all cores.
double decode_floor(const std::vector<fs::path>& jpegs) {
  const double t0 = now_s();
  tbb::parallel_for(size_t{0}, jpegs.size(), [&](size_t i) {
    auto bytes = read_all(jpegs[i]);
    // A TurboJPEG handle must not be used by two threads at once, so each task makes its own.
    tjhandle h = tjInitDecompress();
    int w = 0, hgt = 0, sub = 0, cs = 0;
    if (tjDecompressHeader3(h, bytes.data(), bytes.size(), &w, &hgt, &sub, &cs) == 0) {
      // TJSCALED rounds up: 6000 x 4000 becomes 750 x 500, a buffer of 1,125,000 bytes. The extra
      // parentheses keep the macro from splitting its argument at the comma inside the braces.
      const int sw = TJSCALED(w, (tjscalingfactor{1, 8})), sh = TJSCALED(hgt, (tjscalingfactor{1, 8}));
      std::vector<uint8_t> out(size_t(sw) * sh * 3);
      // The 0 after the width is the pitch and means tightly packed rows, which matches the size
      // of the buffer above.
      if (tjDecompress2(h, bytes.data(), bytes.size(), out.data(), sw, 0, sh, TJPF_RGB, 0) != 0) std::abort();
      benchmark::DoNotOptimize(out.data());
    }
    tjDestroy(h);
  });
  return now_s() - t0;
}

// Our small copy script: copy each file, fsync it, drop its pages, read it back from the disk.
double copy_fsync_reread(const std::vector<fs::path>& files, const fs::path& dest) {
  const double t0 = now_s();
  tbb::parallel_for(size_t{0}, files.size(), [&](size_t i) {
    // The target folder is flat, so the index in front keeps names apart. O_EXCL below refuses an
    // existing file, which is why the caller empties the folder before each round.
    const fs::path out = dest / (std::to_string(i) + files[i].extension().string());
    int in = ::open(files[i].c_str(), O_RDONLY);
    int o = ::open(out.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
    struct stat st{};
    ::fstat(in, &st);
    off_t left = st.st_size;
    // One call may copy less than requested. With null offsets both descriptors advance by
    // themselves, so the loop just counts down what is left.
    while (left > 0) {
      ssize_t n = ::copy_file_range(in, nullptr, o, nullptr, static_cast<size_t>(left), 0);
      if (n <= 0) std::abort();
      left -= n;
    }
    ::fsync(o);
    ::posix_fadvise(o, 0, 0, POSIX_FADV_DONTNEED);
    ::close(o);
    ::close(in);
    // Reopened for the check read. The fsync above had to come before the page drop, because the
    // kernel does not discard pages that are still dirty, and the read would then be served from
    // memory instead of the disk.
    int r = ::open(out.c_str(), O_RDONLY);
    ::posix_fadvise(r, 0, 0, POSIX_FADV_DONTNEED);
    std::vector<char> buf(size_t{4} << 20);
    while (::read(r, buf.data(), buf.size()) > 0) {
    }
    ::close(r);
  });
  // Syncing the files does not make their names durable; that takes an fsync of the directory that
  // holds them.
  int d = ::open(dest.c_str(), O_RDONLY | O_DIRECTORY);
  ::fsync(d);
  ::close(d);
  return now_s() - t0;
}

// --- ours ---

double run_import(const fs::path& root, const fs::path& lib, const std::optional<fs::path>& copy_to,
                  import::Report* out = nullptr) {
  std::error_code ec;
  // An old library is deleted first, so the import starts from an empty catalog. Deleting, opening
  // and building the cache object all happen before the clock starts.
  fs::remove_all(lib, ec);
  auto opened = import::LibraryPaths::under(lib).open();
  if (!opened) std::abort();
  imaging::PreviewCache cache(opened->second);
  import::Options opts;
  opts.copy_to = copy_to;
  const double t0 = now_s();
  auto r = import::import(opened->first, cache, root, opts, nullptr, {});
  const double t = now_s() - t0;
  // A report with single failed files counts as a failure too, since skipped work would make the
  // time look better than it is.
  if (!r || r->failed) {
    std::fprintf(stderr, "import failed: %s\n",
                 r ? r->failures[0].second.display().c_str() : r.error().display().c_str());
    std::abort();
  }
  if (out) *out = *r;
  return t;
}

void BM_ImportInPlace(benchmark::State& state) {
  const auto& c = corpus();
  const fs::path lib = c.root / "lib-inplace";
  double ours = 0, b3 = 0, floor = 0;
  int n = 0;
  import::Report report;
  for (auto _ : state) {
    // Hashing comes first and reads the whole card folder, so as far as memory allows the decode
    // floor and the import then find the files in the page cache and compete on equal terms.
    b3 += b3sum_folder(c.card);
    floor += decode_floor(c.jpegs);
    const double t = run_import(c.card, lib, std::nullopt, &report);
    ours += t;
    ++n;
    // With manual timing the benchmark's own figure is the import alone; the two baselines show up
    // in the counters.
    state.SetIterationTime(t);
  }
  state.counters["photos"] = static_cast<double>(report.imported);
  state.counters["MB"] = static_cast<double>(c.bytes) / 1e6;
  state.counters["ours_s"] = ours / n;
  state.counters["b3sum_s"] = b3 / n;
  state.counters["floor_s"] = floor / n;
  // Both sides are sums over the same iterations, so the count cancels out. A value below 1 means
  // the import took less time than hashing and decoding done one after the other.
  state.counters["ratio"] = ours / (b3 + floor);
}
BENCHMARK(BM_ImportInPlace)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_ImportCopy(benchmark::State& state) {
  const auto& c = corpus();
  const fs::path lib = c.root / "lib-copy";
  const fs::path dest = c.root / "dest";
  const fs::path script_dest = c.root / "script-dest";
  double ours = 0, script = 0, floor = 0;
  int n = 0;
  for (auto _ : state) {
    std::error_code ec;
    fs::remove_all(script_dest, ec);
    fs::create_directories(script_dest);
    ::sync();
    script += copy_fsync_reread(c.files, script_dest);
    floor += decode_floor(c.jpegs);
    // Both copies are removed, and the sync below flushes pending writes, before the import is
    // timed. Otherwise the disk would still be busy with the script's work during our run.
    fs::remove_all(script_dest, ec);
    fs::remove_all(dest, ec);
    ::sync();
    const double t = run_import(c.card, lib, dest);
    ours += t;
    ++n;
    state.SetIterationTime(t);
  }
  std::error_code ec;
  fs::remove_all(dest, ec);
  state.counters["ours_s"] = ours / n;
  state.counters["script_s"] = script / n;
  state.counters["floor_s"] = floor / n;
  state.counters["ratio"] = ours / (script + floor);
}
BENCHMARK(BM_ImportCopy)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);

uint64_t status_kb(const char* key) {
  std::ifstream in("/proc/self/status");
  std::string line;
  // Looks for the line starting with the key. stoull skips the blanks before the number and stops
  // at the unit; 0 is returned when the line is absent.
  while (std::getline(in, line))
    if (line.rfind(key, 0) == 0) return std::stoull(line.substr(std::strlen(key)));
  return 0;
}

void reset_peak() { std::ofstream("/proc/self/clear_refs") << "5"; }

void BM_PeakMemoryWith2GBVideo(benchmark::State& state) {
  const auto& c = corpus();
  // Argument 0 imports in place, argument 1 copies into the library's destination folder.
  const bool copy = state.range(0) != 0;
  const fs::path lib = c.root / "lib-video";
  const fs::path dest = c.root / "dest-video";
  uint64_t peak = 0, before = 0;
  for (auto _ : state) {
    std::error_code ec;
    fs::remove_all(dest, ec);
    before = status_kb("VmRSS:");
    reset_peak();
    const double t = run_import(c.video, lib, copy ? std::optional<fs::path>(dest) : std::nullopt);
    // The absolute high-water mark in kB, including what the process held before the import. The
    // size at the start is reported next to it so that the growth can be worked out.
    peak = status_kb("VmHWM:");
    state.SetIterationTime(t);
  }
  std::error_code ec;
  fs::remove_all(dest, ec);
  state.counters["peak_MB"] = static_cast<double>(peak) / 1024;
  state.counters["rss_before_MB"] = static_cast<double>(before) / 1024;
}
BENCHMARK(BM_PeakMemoryWith2GBVideo)->Arg(0)->Arg(1)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
