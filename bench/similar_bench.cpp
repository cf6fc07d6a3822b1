// Fingerprints of 10,000 thumbnail JPEGs (320 x 213, as the preview cache holds them), decoding
// included, spread over the shared pool as the similar pass does; and the two grouping passes.
#include <benchmark/benchmark.h>
#include <turbojpeg.h>

#include <random>
#include <vector>

#include <tbb/parallel_for.h>

#include "imaging/decode.h"
#include "merge/synthetic_scene.h"
#include "similar/similar.h"

namespace {

using namespace brisolt;

// Times the similar-photo code on synthetic input, in two independent halves. The fingerprint
// benchmarks share one set of JPEGs, cut from a rendered scene on first use and kept for the
// process; one decodes them inside the timed loop, the other works on images decoded beforehand,
// so the difference shows what decoding costs. The grouping benchmarks need no pixels: they run on
// generated hashes and capture times at two sizes, which shows how the cost grows.
constexpr int kCount = 10'000;
constexpr std::uint32_t kTw = 320, kTh = 213;

std::vector<std::vector<std::uint8_t>>& thumbnails() {
  static std::vector<std::vector<std::uint8_t>> jpegs = [] {
    const merge::testing::Scene scene(99);
    const imaging::Rgb8 big = scene.render(4000, 3000, 1.0f);
    std::vector<std::vector<std::uint8_t>> out(kCount);
    tbb::parallel_for(0, kCount, [&](int i) {
      // Seeding by index makes each crop the same whichever thread cuts it.
      std::mt19937 rng(static_cast<std::uint32_t>(i));
      // x is at most 3,679 and y at most 2,786, so the crop's last column is 3,998 and its last
      // row 2,998, inside the 4000 x 3000 render.
      const std::uint32_t x = rng() % (big.width - kTw), y = rng() % (big.height - kTh);
      imaging::Rgb8 crop(kTw, kTh);
      for (std::uint32_t r = 0; r < kTh; ++r) {
        std::copy_n(big.row(y + r) + 3 * x, 3 * kTw, crop.row(r));
      }
      // Each task has its own handle, because a TurboJPEG handle must not be used by two threads
      // at once.
      tjhandle h = tjInitCompress();
      // A null buffer makes tjCompress2 allocate one, which is why tjFree releases it after the
      // copy.
      unsigned char* buf = nullptr;
      unsigned long size = 0;
      tjCompress2(h, crop.pixels.data(), kTw, 0, kTh, TJPF_RGB, &buf, &size, TJSAMP_420, 85, 0);
      out[static_cast<std::size_t>(i)].assign(buf, buf + size);
      tjFree(buf);
      tjDestroy(h);
    });
    return out;
  }();
  return jpegs;
}

void BM_Fingerprint10kThumbnailsWithDecoding(benchmark::State& state) {
  const auto& jpegs = thumbnails();
  std::vector<similar::Fingerprint> prints(jpegs.size());
  std::atomic<int> failures{0};
  for (auto _ : state) {
    tbb::parallel_for(tbb::blocked_range<std::size_t>(0, jpegs.size(), 8), [&](const auto& r) {
      for (std::size_t i = r.begin(); i != r.end(); ++i) {
        auto img = imaging::decode(jpegs[i]);
        if (!img) {
          ++failures;
          continue;
        }
        // Each index is written by one task only, so the results need no lock; the shared failure
        // count is atomic instead.
        prints[i] = similar::fingerprint(*img);
      }
    });
  }
  if (failures > 0) state.SkipWithError("decode failed");
  state.counters["thumbnails"] = static_cast<double>(jpegs.size());
}
// The work runs on pool threads, so wall time is used; the calling thread's CPU time would miss
// most of it.
BENCHMARK(BM_Fingerprint10kThumbnailsWithDecoding)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

void BM_Fingerprint10kDecodedThumbnails(benchmark::State& state) {
  const auto& jpegs = thumbnails();
  // 256 images at 320 x 213 x 3 bytes take about 52 MB; holding all 10,000 decoded would take
  // about 2 GB. The loop reuses them by i % 256.
  std::vector<imaging::Rgb8> images(256);
  for (std::size_t i = 0; i < images.size(); ++i) images[i] = *imaging::decode(jpegs[i]);
  std::vector<similar::Fingerprint> prints(kCount);
  for (auto _ : state) {
    tbb::parallel_for(tbb::blocked_range<int>(0, kCount, 16), [&](const auto& r) {
      for (int i = r.begin(); i != r.end(); ++i)
        prints[static_cast<std::size_t>(i)] = similar::fingerprint(images[i % 256]);
    });
  }
}
BENCHMARK(BM_Fingerprint10kDecodedThumbnails)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();

std::vector<similar::Candidate> candidates(int n) {
  std::mt19937_64 rng(5);
  std::vector<similar::Candidate> out(static_cast<std::size_t>(n));
  std::uint64_t hash = rng();
  for (int i = 0; i < n; ++i) {
    similar::Candidate& c = out[static_cast<std::size_t>(i)];
    // Bursts of about five similar shots, then a new scene.
    if (i % 5 == 0) hash = rng();
    // Flips one random bit of the scene's hash, so two shots of the same scene differ in two bits,
    // or in none when the same bit is drawn.
    c.dhash = hash ^ (std::uint64_t{1} << (rng() % 64));
    c.luma = 0.1f + static_cast<float>(rng() % 100) / 200.0f;
    c.detail = 0.1f;
    c.camera_model = (i % 3 == 0) ? "A" : "B";
    c.capture_time = *model::CaptureTime::make(2024, 1 + i / 100000, 1, 0, 0, 0);
    // Shots are one second apart: i = 3,725 becomes 01:02:05 on day 1, and i = 86,400 starts day
    // 2.
    c.capture_time.day = static_cast<std::uint8_t>(1 + (i / 86400) % 28);
    c.capture_time.hour = static_cast<std::uint8_t>((i / 3600) % 24);
    c.capture_time.minute = static_cast<std::uint8_t>((i / 60) % 60);
    c.capture_time.second = static_cast<std::uint8_t>(i % 60);
  }
  return out;
}

void BM_FindDuplicates(benchmark::State& state) {
  // Built before the loop, so generating the input isn't timed.
  const auto c = candidates(static_cast<int>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(similar::find_duplicates(c, 4, similar::Params{}));
}
BENCHMARK(BM_FindDuplicates)->Arg(10'000)->Arg(100'000)->Unit(benchmark::kMillisecond);

void BM_FindStacks(benchmark::State& state) {
  const auto c = candidates(static_cast<int>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(similar::find_stacks(c, similar::Params{}));
}
BENCHMARK(BM_FindStacks)->Arg(10'000)->Arg(100'000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
