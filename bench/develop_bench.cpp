// Targets on an 8-core machine, every slider away from neutral: render 1280 px <= 12 ms and
// 2048 px <= 30 ms, straighten+crop of 2048 px <= 10 ms, auto <= 30 ms, advise <= 60 ms,
// find_level on 24 megapixels <= 150 ms on the calling thread. Run with --benchmark_counters_tabular=true.
#include <benchmark/benchmark.h>
#include <tbb/blocked_range.h>
#include <tbb/global_control.h>
#include <tbb/parallel_for.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <map>
#include <memory>
#include <random>

#include "develop/advice.h"
#include "develop/develop.h"
#include "develop/geometry.h"
#include "develop/internal/pipeline.h"
#include "develop/level.h"
#include "develop/suggest.h"

namespace {

using brisolt::develop::Develop;
using brisolt::develop::Image;

// A photo-like picture: a sky gradient over darker ground with a slightly tilted horizon, coloured
// blobs and sensor-like noise, so every branch of the pipeline has work.
Image scene(std::uint32_t w, std::uint32_t h) {
  Image im(w, h);
  // A tilt of 1.3 degrees is a slope of about 0.023, which moves the horizon some 29 rows across a
  // picture 1280 wide.
  const float slope = std::tan(1.3f * 3.14159265f / 180.0f);
  tbb::parallel_for(tbb::blocked_range<std::uint32_t>(0, h), [&](const auto& rows) {
    // Each block of rows has its own generator, so the threads share no random state. The seed is
    // the block's first row, and since TBB chooses the blocks, the noise can differ between runs.
    std::minstd_rand rng(rows.begin() + 1);
    for (std::uint32_t y = rows.begin(); y != rows.end(); ++y) {
      std::uint8_t* p = im.row(y);
      for (std::uint32_t x = 0; x < w; ++x, p += 3) {
        const float fx = static_cast<float>(x) / w, fy = static_cast<float>(y) / h;
        // The horizon crosses the middle column at 45% of the height. At 1280 x 853 it runs from
        // about row 369 on the left to row 398 on the right.
        const bool sky = y < h * 0.45f + slope * (x - w / 2.0f);
        float r = sky ? 120 + 100 * fy : 60 + 50 * fx;
        float g = sky ? 160 + 70 * fy : 80 + 30 * std::sin(fx * 20.0f);
        float b = sky ? 230 : 50 + 40 * fy;
        // The blob is 1 at its centre, 30% across and 70% down, and falls to about 0.67 at a
        // distance of 0.1 and 0.03 at 0.3. It is added to red alone.
        const float blob = std::exp(-((fx - 0.3f) * (fx - 0.3f) + (fy - 0.7f) * (fy - 0.7f)) * 40.0f);
        r += 120 * blob;
        // A whole number from -8 to 8, the same for all three channels, so the noise changes
        // brightness more than colour.
        const float n = static_cast<float>(rng() % 17) - 8.0f;
        // Casting a float outside the range of uint8_t is undefined, so the clamp has to come
        // first.
        p[0] = static_cast<std::uint8_t>(std::clamp(r + n, 0.0f, 255.0f));
        p[1] = static_cast<std::uint8_t>(std::clamp(g + n, 0.0f, 255.0f));
        p[2] = static_cast<std::uint8_t>(std::clamp(b + n, 0.0f, 255.0f));
      }
    }
  });
  return im;
}

// The angle is left to the caller, so the same tone settings can be timed with and without a
// rotation.
Develop all_sliders(float angle) {
  Develop d;
  d.exposure = 0.35f;
  d.contrast = 22.0f;
  d.highlights = -30.0f;
  d.shadows = 25.0f;
  d.whites = 10.0f;
  d.blacks = -8.0f;
  d.temperature = 12.0f;
  d.tint = -4.0f;
  d.vibrance = 20.0f;
  d.saturation = 8.0f;
  d.angle = angle;
  return d;
}

// Each size is made on first use, before the timed loop, and kept until the program ends. Heights
// are two thirds of the long edge, rounded down: 1280 gives 853, 2048 gives 1365. The returned
// reference stays valid as more sizes are added. The map has no lock, so call this from one
// thread.
const Image& image_of(std::uint32_t long_edge) {
  static std::map<std::uint32_t, std::unique_ptr<Image>> cache;
  auto& slot = cache[long_edge];
  if (!slot) slot = std::make_unique<Image>(scene(long_edge, long_edge * 2 / 3));
  return *slot;
}

// Records the benchmark's argument, the long edge in pixels, as the px counter; the time comes
// from the library.
void set_ms(benchmark::State& state) { state.counters["px"] = static_cast<double>(state.range(0)); }

void BM_Render(benchmark::State& state) {
  const Image& im = image_of(static_cast<std::uint32_t>(state.range(0)));
  const Develop d = all_sliders(0.0f);
  for (auto _ : state) benchmark::DoNotOptimize(brisolt::develop::render(im, d));
  set_ms(state);
}
BENCHMARK(BM_Render)->Arg(1280)->Arg(2048)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_RenderWithStraighten(benchmark::State& state) {
  const Image& im = image_of(static_cast<std::uint32_t>(state.range(0)));
  const Develop d = all_sliders(2.5f);
  for (auto _ : state) benchmark::DoNotOptimize(brisolt::develop::render(im, d));
  set_ms(state);
}
BENCHMARK(BM_RenderWithStraighten)->Arg(1280)->Arg(2048)->Unit(benchmark::kMillisecond)->UseRealTime();

// One core: the per-pixel cost behind the figures above.
void BM_RenderOneCore(benchmark::State& state) {
  // The limit lasts as long as this object, so TBB has its full pool again once the function
  // returns.
  tbb::global_control one(tbb::global_control::max_allowed_parallelism, 1);
  const Image& im = image_of(2048);
  // Benchmark arguments are whole numbers, so the angle is given in tenths of a degree: 25 means
  // 2.5, the angle used in BM_RenderWithStraighten.
  const Develop d = all_sliders(static_cast<float>(state.range(0)) / 10.0f);
  for (auto _ : state) benchmark::DoNotOptimize(brisolt::develop::render(im, d));
  // The rate flag multiplies the pixels by the iterations and divides by the time; kInvert turns
  // that into seconds per pixel, printed with an n suffix for nanoseconds. At 2048 x 1365 a render
  // of 28 ms comes to about 10 ns.
  state.counters["ns_per_px"] =
      benchmark::Counter(static_cast<double>(im.width) * im.height,
                         benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_RenderOneCore)->Arg(0)->Arg(25)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_StraightenOneCore(benchmark::State& state) {
  tbb::global_control one(tbb::global_control::max_allowed_parallelism, 1);
  const Image& im = image_of(2048);
  for (auto _ : state) benchmark::DoNotOptimize(brisolt::develop::geometry::straighten(im, -3.2f));
  state.counters["ns_per_px"] =
      benchmark::Counter(static_cast<double>(im.width) * im.height,
                         benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_StraightenOneCore)->Unit(benchmark::kMillisecond)->UseRealTime();

// The same pixels through the scalar libm kernel on the same pool: what the vector kernel saves.
void BM_RenderScalarKernel(benchmark::State& state) {
  const Image& im = image_of(static_cast<std::uint32_t>(state.range(0)));
  auto p = std::make_unique<brisolt::develop::internal::Pipeline>();
  // The pipeline is made once outside the loop, so the timing covers only the pixel work and the
  // allocation of the output.
  brisolt::develop::internal::make_pipeline(all_sliders(0.0f).clamped(), *p);
  const std::size_t n = std::size_t{im.width} * im.height;
  for (auto _ : state) {
    Image out(im.width, im.height);
    // The range counts pixels, hence the factor of 3 for bytes: a block starting at pixel 8192
    // starts at byte 24576 in both images. Blocks don't overlap and the pipeline is only read, so
    // no lock is needed.
    tbb::parallel_for(tbb::blocked_range<std::size_t>(0, n, 8192), [&](const auto& r) {
      brisolt::develop::internal::run_scalar(*p, im.pixels.data() + r.begin() * 3, out.pixels.data() + r.begin() * 3,
                                             r.size());
    });
    benchmark::DoNotOptimize(out);
  }
  set_ms(state);
}
// Wall time is the figure to read, since the calling thread's CPU time would miss the work done by
// the pool's other threads.
BENCHMARK(BM_RenderScalarKernel)->Arg(2048)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_RenderNeutral(benchmark::State& state) {
  const Image& im = image_of(static_cast<std::uint32_t>(state.range(0)));
  for (auto _ : state) {
    state.PauseTiming();
    // The image is moved into render, so each iteration needs a fresh copy, made while the clock
    // is stopped.
    Image copy = im;
    state.ResumeTiming();
    benchmark::DoNotOptimize(brisolt::develop::render(std::move(copy), Develop{}));
  }
  set_ms(state);
}
BENCHMARK(BM_RenderNeutral)->Arg(2048)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_StraightenCrop(benchmark::State& state) {
  const Image& im = image_of(static_cast<std::uint32_t>(state.range(0)));
  const brisolt::develop::Crop crop{0.05f, 0.08f, 0.9f, 0.85f};
  // The angle has the same size as in BM_Straighten, with the opposite sign, so the two can be
  // read side by side.
  for (auto _ : state) benchmark::DoNotOptimize(brisolt::develop::geometry::apply(im, crop, 3.2f));
  set_ms(state);
}
BENCHMARK(BM_StraightenCrop)->Arg(2048)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_Straighten(benchmark::State& state) {
  const Image& im = image_of(static_cast<std::uint32_t>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(brisolt::develop::geometry::straighten(im, -3.2f));
  set_ms(state);
}
BENCHMARK(BM_Straighten)->Arg(2048)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_Auto(benchmark::State& state) {
  const Image& im = image_of(static_cast<std::uint32_t>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(brisolt::develop::auto_develop(im));
  set_ms(state);
}
BENCHMARK(BM_Auto)->Arg(2048)->Arg(6000)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_Looks(benchmark::State& state) {
  const Image& im = image_of(240);
  // The base settings are worked out once, untimed. Each iteration then makes the whole set of
  // looks and renders every one at 240 x 160, so the result is the cost of the set and not of one
  // look.
  const Develop base = brisolt::develop::auto_develop(im);
  for (auto _ : state) {
    for (const auto& look : brisolt::develop::suggest::looks_from(base, 0.0f)) {
      benchmark::DoNotOptimize(brisolt::develop::render(im, look.develop));
    }
  }
}
BENCHMARK(BM_Looks)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_Advise(benchmark::State& state) {
  const Image& im = image_of(static_cast<std::uint32_t>(state.range(0)));
  // The advice starts from settings already away from neutral, not from an untouched photo.
  const Develop current = all_sliders(0.0f);
  for (auto _ : state) benchmark::DoNotOptimize(brisolt::develop::advice::advise(im, current));
  set_ms(state);
}
BENCHMARK(BM_Advise)->Arg(2048)->Arg(6000)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_Histogram(benchmark::State& state) {
  const Image& im = image_of(static_cast<std::uint32_t>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(brisolt::develop::histogram(im));
  set_ms(state);
}
BENCHMARK(BM_Histogram)->Arg(2048)->Unit(benchmark::kMillisecond)->UseRealTime();

// 6000 x 4000 = 24 megapixels, on the calling thread.
void BM_FindLevel(benchmark::State& state) {
  // The picture may be drawn on the TBB pool, but that happens before the timed loop.
  const Image& im = image_of(static_cast<std::uint32_t>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(brisolt::develop::level::find_level(im));
  set_ms(state);
}
BENCHMARK(BM_FindLevel)->Arg(6000)->Arg(2048)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

// Defines main. The BENCHMARK lines above register their functions during static initialisation,
// before main runs them.
BENCHMARK_MAIN();
