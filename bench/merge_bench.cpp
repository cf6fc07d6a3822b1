// Exposure fusion and alignment at 24 megapixels, side by side with enfuse on the same frames.
//
// The frames are rendered once (6000 x 4000, exposures x0.5, x1, x2) and written as 8-bit TIFFs
// for enfuse. Whole-process runs (ours: this binary in its child mode, reading the same TIFFs,
// fusing and writing a 16-bit TIFF; enfuse: the same inputs and weights) are timed by wall clock
// and their peak resident memory read from wait4.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <tiffio.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <tbb/task_arena.h>

#include "merge/align.h"
#include "merge/fuse.h"
#include "merge/merge.h"
#include "merge/synthetic_scene.h"
#include "merge/tiff.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace brisolt;

constexpr std::uint32_t kW = 6000, kH = 4000;

struct Frames {
  std::vector<imaging::Rgb8> frames;
  fs::path dir;
  std::vector<fs::path> tiffs;
};

bool write_tiff8(const fs::path& path, const imaging::Rgb8& f) {
  TIFF* t = TIFFOpen(path.c_str(), "w");
  if (!t) return false;
  TIFFSetField(t, TIFFTAG_IMAGEWIDTH, f.width);
  TIFFSetField(t, TIFFTAG_IMAGELENGTH, f.height);
  TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, 8);
  TIFFSetField(t, TIFFTAG_SAMPLESPERPIXEL, 3);
  TIFFSetField(t, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_RGB);
  TIFFSetField(t, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
  TIFFSetField(t, TIFFTAG_COMPRESSION, COMPRESSION_NONE);
  TIFFSetField(t, TIFFTAG_ROWSPERSTRIP, 64);
  bool ok = true;
  for (std::uint32_t y = 0; y < f.height && ok; ++y) {
    ok = TIFFWriteScanline(t, const_cast<std::uint8_t*>(f.row(y)), y, 0) == 1;
  }
  TIFFClose(t);
  return ok;
}

bool read_tiff8(const fs::path& path, imaging::Rgb8& out) {
  TIFF* t = TIFFOpen(path.c_str(), "r");
  if (!t) return false;
  std::uint32_t w = 0, h = 0;
  TIFFGetField(t, TIFFTAG_IMAGEWIDTH, &w);
  TIFFGetField(t, TIFFTAG_IMAGELENGTH, &h);
  out = imaging::Rgb8(w, h);
  bool ok = true;
  for (std::uint32_t y = 0; y < h && ok; ++y) ok = TIFFReadScanline(t, out.row(y), y, 0) == 1;
  TIFFClose(t);
  return ok;
}

std::optional<Frames> g_frames;

Frames& frames() {
  if (!g_frames)
    g_frames = [] {
      Frames out;
      const merge::testing::Scene scene(2024);
      for (float exposure : {0.5f, 1.0f, 2.0f}) out.frames.push_back(scene.render(kW, kH, exposure));
      out.dir = fs::temp_directory_path() / ("brisolt-merge-bench-" + std::to_string(::getpid()));
      fs::create_directories(out.dir);
      for (std::size_t i = 0; i < out.frames.size(); ++i) {
        out.tiffs.push_back(out.dir / ("frame" + std::to_string(i) + ".tif"));
        if (!write_tiff8(out.tiffs.back(), out.frames[i]))
          std::fprintf(stderr, "cannot write %s\n", out.tiffs.back().c_str());
      }
      return out;
    }();
  return *g_frames;
}

struct ProcessRun {
  double seconds = 0;
  double peak_mb = 0;
  int status = -1;
};

ProcessRun run_process(const std::vector<std::string>& args) {
  std::vector<char*> argv;
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  ProcessRun run;
  const auto start = std::chrono::steady_clock::now();
  pid_t pid = 0;
  if (posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ) != 0) {
    posix_spawn_file_actions_destroy(&actions);
    return run;
  }
  int status = 0;
  rusage usage{};
  ::wait4(pid, &status, 0, &usage);
  run.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  run.peak_mb = static_cast<double>(usage.ru_maxrss) / 1024.0;  // ru_maxrss is in KiB
  run.status = status;
  posix_spawn_file_actions_destroy(&actions);
  return run;
}

std::string self_path() { return fs::read_symlink("/proc/self/exe").string(); }

double g_ours_process_seconds = 0;
double g_ours_peak_mb = 0;

std::vector<merge::RgbView> views() {
  std::vector<merge::RgbView> v;
  for (const auto& f : frames().frames) v.push_back(merge::view(f));
  return v;
}

// Arg 1: the planes kept in one workspace across the iterations, as a caller fusing one bracket
// after another keeps them.
void BM_Fuse3x24MP(benchmark::State& state) {
  const auto v = views();
  merge::fuse::Workspace ws;
  for (auto _ : state) {
    merge::RgbF32 out = state.range(0) == 1 ? merge::fuse::fuse(v, merge::kMergeWeights, ws)
                                            : merge::fuse::fuse(v, merge::kMergeWeights);
    benchmark::DoNotOptimize(out.samples.data());
  }
  state.counters["megapixels"] = kW * kH / 1e6;
}
BENCHMARK(BM_Fuse3x24MP)->Arg(0)->Arg(1)->ArgName("kept")->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

// Whole process: read three 8-bit TIFFs, fuse, write the 16-bit TIFF.
void BM_FuseProcess3x24MP(benchmark::State& state) {
  const Frames& f = frames();
  for (auto _ : state) {
    const ProcessRun r = run_process({self_path(), "--fuse-child", (f.dir / "ours.tif").string(), f.tiffs[0].string(),
                                      f.tiffs[1].string(), f.tiffs[2].string()});
    if (r.status != 0) state.SkipWithError("our fusion process failed");
    state.SetIterationTime(r.seconds);
    g_ours_process_seconds = r.seconds;
    g_ours_peak_mb = r.peak_mb;
  }
  state.counters["peak_rss_MB"] = g_ours_peak_mb;
}
BENCHMARK(BM_FuseProcess3x24MP)->Unit(benchmark::kMillisecond)->Iterations(2)->UseManualTime();

void BM_Enfuse3x24MP(benchmark::State& state) {
  const Frames& f = frames();
  ProcessRun last;
  for (auto _ : state) {
    last = run_process({"enfuse", "--exposure-weight=1", "--saturation-weight=1", "--contrast-weight=1",
                        "--exposure-optimum=0.5", "--exposure-width=0.2", "--depth=16",
                        "--output=" + (f.dir / "enfuse.tif").string(), f.tiffs[0].string(), f.tiffs[1].string(),
                        f.tiffs[2].string()});
    if (last.status != 0) state.SkipWithError("enfuse failed (is the enfuse package installed?)");
    state.SetIterationTime(last.seconds);
  }
  state.counters["peak_rss_MB"] = last.peak_mb;
  state.counters["ours_peak_rss_MB"] = g_ours_peak_mb;
  if (g_ours_process_seconds > 0) state.counters["enfuse_time_over_ours"] = last.seconds / g_ours_process_seconds;
}
BENCHMARK(BM_Enfuse3x24MP)->Unit(benchmark::kMillisecond)->Iterations(2)->UseManualTime();

// One frame's line-up against the reference: grey conversion of the frame, rotation sweep,
// offset and the quality measures (the reference's grey image is made once per merge).
void BM_Align24MP(benchmark::State& state) {
  const merge::testing::Scene scene(2024);
  const imaging::Rgb8 ref = frames().frames[1];
  const imaging::Rgb8 frame = scene.render(kW, kH, 0.5f, 23.0f, -17.0f, state.range(0) / 100.0f);
  const merge::GrayImage ref_gray = merge::align::gray(merge::view(ref));
  merge::Fit fit;
  for (auto _ : state) {
    fit = merge::Fit::of(ref_gray.view(), merge::align::gray(merge::view(frame)).view());
    benchmark::DoNotOptimize(fit);
  }
  state.counters["dx"] = fit.dx;
  state.counters["dy"] = fit.dy;
  state.counters["angle"] = fit.angle;
  state.counters["distinctness"] = fit.distinctness;
}
BENCHMARK(BM_Align24MP)->Arg(0)->Arg(40)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

// One line-up check of a 320 x 213 thumbnail pair on one thread, as the library's similar pass
// makes it for each bracket member: arg 0 an exposure pair, arg 1 a shifted pair, arg 2 a pair
// turned by 0.6 degrees (the fine sweep runs too).
void BM_FitThumb(benchmark::State& state) {
  const merge::testing::Scene scene(77);
  const int kind = static_cast<int>(state.range(0));
  const float gain = kind == 0 ? 0.45f : 1.0f;
  const float shift = kind == 1 ? 3.0f : 0.0f;
  const float angle = kind == 2 ? 0.6f : 0.0f;
  const merge::GrayImage ref = merge::align::gray(merge::view(scene.render(320, 213, 1.0f)));
  const merge::GrayImage frame = merge::align::gray(merge::view(scene.render(320, 213, gain, shift, -shift, angle)));
  merge::Fit fit;
  tbb::task_arena serial(1);
  for (auto _ : state) {
    serial.execute([&] { fit = merge::Fit::of(ref.view(), frame.view()); });
    benchmark::DoNotOptimize(fit);
  }
  state.counters["dx"] = fit.dx;
  state.counters["dy"] = fit.dy;
  state.counters["angle"] = fit.angle;
  state.counters["distinctness"] = fit.distinctness;
}
BENCHMARK(BM_FitThumb)->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMicrosecond);

// The whole driver on the aligned frames: two line-up measurements, then the fusion.
void BM_Merge3x24MP(benchmark::State& state) {
  const auto v = views();
  for (auto _ : state) {
    auto merged = merge::merge(v);
    if (!merged) state.SkipWithError("refused");
    benchmark::DoNotOptimize(merged);
  }
}
BENCHMARK(BM_Merge3x24MP)->Unit(benchmark::kMillisecond)->Iterations(2)->UseRealTime();

int fuse_child(int argc, char** argv) {
  // argv: self --fuse-child out in...
  std::vector<imaging::Rgb8> in(static_cast<std::size_t>(argc - 3));
  std::vector<merge::RgbView> v;
  for (int i = 3; i < argc; ++i) {
    if (!read_tiff8(argv[i], in[static_cast<std::size_t>(i - 3)])) return 2;
    v.push_back(merge::view(in[static_cast<std::size_t>(i - 3)]));
  }
  const merge::RgbF32 out = merge::fuse::fuse(v, merge::kMergeWeights);
  in.clear();
  in.shrink_to_fit();
  return merge::write_tiff16(out, merge::UniqueFile(std::fopen(argv[2], "wb")), {}) ? 0 : 3;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 4 && std::strcmp(argv[1], "--fuse-child") == 0) return fuse_child(argc, argv);
  TIFFSetWarningHandler(nullptr);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::error_code ec;
  if (g_frames) fs::remove_all(g_frames->dir, ec);
  return 0;
}
