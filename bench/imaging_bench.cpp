// Preview rendering speed: our 320-pixel thumbnail and 2048-pixel preview of a 24-megapixel JPEG,
// a thumbnail from a raw file's embedded preview, and libvips's vips_thumbnail on the same bytes.
#include <benchmark/benchmark.h>
#include <vips/vips.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <random>

#include "imaging/embedded.h"
#include "imaging/render.h"
#include "imaging_pictures.h"

using namespace brisolt::imaging;

// A 6000 x 4000 photo-like picture (smooth shading, texture and noise) at camera quality.
const std::vector<std::uint8_t>& jpeg_24mp() {
  // The picture is built and encoded on the first call and kept for the life of the program.
  // Callers fetch the reference before their timed loop, so this cost stays out of the
  // measurements.
  static const std::vector<std::uint8_t> bytes = [] {
    Rgb8 img(6000, 4000);
    std::mt19937 rng(7);
    for (std::uint32_t y = 0; y < img.height; ++y) {
      std::uint8_t* p = img.row(y);
      for (std::uint32_t x = 0; x < img.width; ++x, p += 3) {
        // The remainder lies in 0..8, so the noise lies in -4..4. The cast to int comes first
        // because the generator's result is unsigned and subtracting 4 from a small value would
        // wrap.
        const int noise = static_cast<int>(rng() % 9) - 4;
        const double t = std::sin(x * 0.01) * std::cos(y * 0.013);
        p[0] = static_cast<std::uint8_t>(std::clamp(int(120 + 80 * t) + noise, 0, 255));
        // Green rises from left to right, for example x = 3000 gives 127. At x = 0 the noise can
        // make the sum -4, which the clamp turns into 0; a bare cast would wrap it to 252, a
        // bright speck in a dark area.
        p[1] = static_cast<std::uint8_t>(std::clamp(int((x * 255) / 6000) + noise, 0, 255));
        p[2] = static_cast<std::uint8_t>(std::clamp(int((y * 255) / 4000) + noise, 0, 255));
      }
    }
    auto jpeg = render::encode_jpeg(img, 92);
    if (!jpeg) std::abort();
    return *jpeg;
  }();
  return bytes;
}

namespace {

// A raw-like file: 24 MB of sensor-like data, a 160x120 thumbnail and a 1616x1080 preview.
const std::vector<std::uint8_t>& raw_with_preview() {
  static const std::vector<std::uint8_t> bytes = [] {
    std::vector<std::uint8_t> b(24u << 20);
    std::mt19937 rng(3);
    for (auto& v : b) v = static_cast<std::uint8_t>(rng() % 255);  // no 0xFF: no false JPEG starts
    // Both pictures go in at the same offset, 4096, so the second pushes the first back: in the
    // finished buffer the 1616x1080 preview comes before the 160x120 thumbnail.
    for (auto [w, h] : {std::pair{160u, 120u}, std::pair{1616u, 1080u}}) {
      Rgb8 img(w, h);
      for (std::size_t i = 0; i < img.pixels.size(); ++i) img.pixels[i] = static_cast<std::uint8_t>((i * 7) ^ (i >> 9));
      auto jpeg = render::encode_jpeg(img, 90);
      if (!jpeg) std::abort();
      b.insert(b.begin() + 4096, jpeg->begin(), jpeg->end());
    }
    return b;
  }();
  return bytes;
}

void BM_OurThumbnail320(benchmark::State& state) {
  const auto& bytes = jpeg_24mp();
  for (auto _ : state) {
    auto r = render::render_preview(FileKind::Image, bytes, std::nullopt, 1, render::kThumbEdge);
    auto jpeg = render::render_jpeg(r->image, render::kThumbEdge, render::kThumbQuality);
    benchmark::DoNotOptimize(jpeg->data());
  }
}
// Real time is what counts here, since the default CPU time covers the benchmark's own thread and
// would miss work done on other threads.
BENCHMARK(BM_OurThumbnail320)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_VipsThumbnail320(benchmark::State& state) {
  const auto& bytes = jpeg_24mp();
  for (auto _ : state) {
    VipsImage* out = nullptr;
    // The C signature takes a non-const pointer, hence the const_cast. The trailing nullptr ends
    // the list of optional arguments and must stay last.
    if (vips_thumbnail_buffer(const_cast<std::uint8_t*>(bytes.data()), bytes.size(), &out, 320, nullptr) != 0) {
      state.SkipWithError(vips_error_buffer());
      return;
    }
    void* buf = nullptr;
    size_t len = 0;
    if (vips_jpegsave_buffer(out, &buf, &len, "Q", 78, nullptr) != 0) {
      state.SkipWithError(vips_error_buffer());
      return;
    }
    benchmark::DoNotOptimize(buf);
    // The saver allocates the buffer with GLib, so it goes back through g_free. Both releases sit
    // inside the loop, otherwise memory would grow with the number of iterations.
    g_free(buf);
    g_object_unref(out);
  }
}
BENCHMARK(BM_VipsThumbnail320)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_OurLarge2048(benchmark::State& state) {
  const auto& bytes = jpeg_24mp();
  for (auto _ : state) {
    auto r = render::render_preview(FileKind::Image, bytes, std::nullopt, 1, render::kLargeEdge);
    auto jpeg = render::render_jpeg(r->image, render::kLargeEdge, render::kLargeQuality);
    benchmark::DoNotOptimize(jpeg->data());
  }
}
BENCHMARK(BM_OurLarge2048)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_OurRawEmbeddedThumbnail320(benchmark::State& state) {
  const auto& bytes = raw_with_preview();
  for (auto _ : state) {
    auto r = render::render_preview(FileKind::Raw, bytes, "com.sony.arw-raw-image", 1, render::kThumbEdge);
    if (!r) {
      state.SkipWithError(r.error().display().c_str());
      return;
    }
    auto jpeg = render::render_jpeg(r->image, render::kThumbEdge, render::kThumbQuality);
    benchmark::DoNotOptimize(jpeg->data());
  }
}
BENCHMARK(BM_OurRawEmbeddedThumbnail320)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_FindJpegsIn24MB(benchmark::State& state) {
  const auto& bytes = raw_with_preview();
  for (auto _ : state) benchmark::DoNotOptimize(embedded::largest_jpeg(bytes));
  // The size is read after the JPEGs were inserted, so the reported rate covers the whole buffer,
  // a little more than 24 MiB per iteration.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(bytes.size()));
}
BENCHMARK(BM_FindJpegsIn24MB)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  // libvips has to be started before its first operation, so this precedes the benchmarks, and
  // vips_shutdown follows once they have finished.
  if (VIPS_INIT(argv[0])) return 1;
  vips_cache_set_max(0);  // every run decodes afresh, as ours does
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  vips_shutdown();
  return 0;
}
