// Decoding a 24-megapixel JPEG untagged and tagged with a Display P3 or Adobe RGB (1998) profile
// (the conversion to sRGB may cost at most 15 percent), and files of a few bytes declaring huge
// pictures: each must fail within 100 ms and 64 MB of peak memory (peak_MB: growth of the
// resident high-water mark during one decode).
#include <benchmark/benchmark.h>
#include <lcms2.h>
#include <tbb/global_control.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

#include "imaging/decode.h"
#include "imaging/internal/colour.h"
#include "imaging/render.h"
#include "imaging_pictures.h"
#include "support/imaging_fixtures.h"

namespace {

using namespace brisolt::imaging;
using Bytes = std::vector<std::uint8_t>;

// The tagged variants are made from these same bytes, so their pixels are identical and a
// difference in decode time comes from the profile alone.
const Bytes& untagged_24mp() { return jpeg_24mp(); }

// An RGB profile written by Little CMS: the given primaries and white, a pure gamma or the sRGB curve.
Bytes make_profile(const cmsCIExyYTRIPLE& primaries, double gamma) {
  // The white point is given as chromaticity x, y with a luminance of 1.
  const cmsCIExyY d65{0.3127, 0.3290, 1.0};
  // Parameters of Little CMS's curve type 4, in the order g, a, b, c, d: (a*x + b)^g from d
  // upwards and c*x below it. The two parts meet at x = 0.04045, where both give about 0.0031.
  const double srgb[5] = {2.4, 1 / 1.055, 0.055 / 1.055, 1 / 12.92, 0.04045};
  // A gamma of 0 is the caller's way to ask for the sRGB curve; a positive value gives a pure
  // power curve.
  cmsToneCurve* curve = gamma > 0 ? cmsBuildGamma(nullptr, gamma) : cmsBuildParametricToneCurve(nullptr, 4, srgb);
  // One curve object serves red, green and blue, so it is freed once below, not three times.
  cmsToneCurve* curves[3] = {curve, curve, curve};
  cmsHPROFILE p = cmsCreateRGBProfile(&d65, &primaries, curves);
  cmsFreeToneCurve(curve);
  cmsUInt32Number size = 0;
  // Called with no buffer, this just reports the size needed. The second call, with a buffer of
  // that size, writes the profile.
  cmsSaveProfileToMem(p, nullptr, &size);
  Bytes out(size);
  cmsSaveProfileToMem(p, out.data(), &size);
  cmsCloseProfile(p);
  return out;
}

// The JPEG with the profile in an APP2 segment right after its start marker.
Bytes tagged(const Bytes& jpeg, const Bytes& icc) {
  // The segment length counts its own two bytes, the 12-byte identifier with its closing zero, the
  // two chunk bytes and the profile, but not the FF E2 marker. It has to fit 16 bits, so the
  // profile may hold at most 65519 bytes. A 600-byte profile gives 616, stored as 02 68, high byte
  // first.
  const std::size_t len = 2 + 12 + 2 + icc.size();
  // In order: start of image, the APP2 marker, the length, the identifier, then chunk number 1 of
  // 1 chunk. The profile must follow directly.
  Bytes out = {0xFF,
               0xD8,
               0xFF,
               0xE2,
               static_cast<std::uint8_t>(len >> 8),
               static_cast<std::uint8_t>(len),
               'I',
               'C',
               'C',
               '_',
               'P',
               'R',
               'O',
               'F',
               'I',
               'L',
               'E',
               0,
               1,
               1};
  out.reserve(out.size() + icc.size() + jpeg.size());
  for (std::uint8_t v : icc) out.push_back(v);
  // Copying starts at index 2 because the source's own start marker, FF D8, has already been
  // written at the front.
  for (std::size_t i = 2; i < jpeg.size(); ++i) out.push_back(jpeg[i]);
  return out;
}

const Bytes& p3_24mp() {
  // The final 0 selects the sRGB curve, which Display P3 shares; just the primaries differ from
  // sRGB.
  static const Bytes b =
      tagged(untagged_24mp(), make_profile({{0.680, 0.320, 1}, {0.265, 0.690, 1}, {0.150, 0.060, 1}}, 0));
  return b;
}
const Bytes& adobe_24mp() {
  // Adobe RGB (1998) defines its gamma as 563/256, which is 2.19921875, rather than a round 2.2.
  static const Bytes b =
      tagged(untagged_24mp(), make_profile({{0.640, 0.330, 1}, {0.210, 0.710, 1}, {0.150, 0.060, 1}}, 563.0 / 256));
  return b;
}

// The callers' bytes come from function-local statics that are filled while the argument is
// evaluated, so building the JPEG is over before the timed loop begins.
void decode_whole(benchmark::State& state, const Bytes& bytes) {
  for (auto _ : state) {
    auto img = decode(bytes);
    if (!img) {
      state.SkipWithError(img.error().display().c_str());
      return;
    }
    benchmark::DoNotOptimize(img->pixels.data());
  }
}

void BM_Decode24MpJpegUntagged(benchmark::State& state) { decode_whole(state, untagged_24mp()); }
void BM_Decode24MpJpegDisplayP3(benchmark::State& state) { decode_whole(state, p3_24mp()); }
void BM_Decode24MpJpegAdobeRgb(benchmark::State& state) { decode_whole(state, adobe_24mp()); }
BENCHMARK(BM_Decode24MpJpegUntagged)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Decode24MpJpegDisplayP3)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Decode24MpJpegAdobeRgb)->Unit(benchmark::kMillisecond)->UseRealTime();

// The conversion alone on a decoded 24-megapixel picture, on one thread (a loaded machine makes
// the decode's wall time vary more than the conversion costs).
void BM_ConvertDisplayP3To24MpSrgbOneThread(benchmark::State& state) {
  // Decoded before the thread limit below is set, so this untimed preparation can still use the
  // other cores.
  auto decoded = decode(untagged_24mp());
  if (!decoded) return state.SkipWithError("decode");
  brisolt::imaging::internal::Colour p3;
  p3.icc = make_profile({{0.680, 0.320, 1}, {0.265, 0.690, 1}, {0.150, 0.060, 1}}, 0);
  // The limit holds for as long as this object lives, that is until the function returns, so it
  // does not slow the benchmarks that run afterwards.
  tbb::global_control one(tbb::global_control::max_allowed_parallelism, 1);
  for (auto _ : state) {
    // to_srgb works in place, so a fresh copy is needed per iteration; otherwise later rounds
    // would convert pixels that were already converted. The copy is part of the measured time, and
    // BM_Copy24MpOneThread measures it by itself so that it can be subtracted.
    Rgb8 copy = *decoded;
    brisolt::imaging::internal::to_srgb(copy, p3);
    benchmark::DoNotOptimize(copy.pixels.data());
  }
}
BENCHMARK(BM_ConvertDisplayP3To24MpSrgbOneThread)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_Copy24MpOneThread(benchmark::State& state) {
  auto decoded = decode(untagged_24mp());
  if (!decoded) return state.SkipWithError("decode");
  for (auto _ : state) {
    Rgb8 copy = *decoded;
    benchmark::DoNotOptimize(copy.pixels.data());
  }
}
BENCHMARK(BM_Copy24MpOneThread)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_Decode24MpJpegUntaggedOneThread(benchmark::State& state) {
  // Set before decode_whole starts, so the whole timed loop runs under the limit.
  tbb::global_control one(tbb::global_control::max_allowed_parallelism, 1);
  decode_whole(state, untagged_24mp());
}
BENCHMARK(BM_Decode24MpJpegUntaggedOneThread)->Unit(benchmark::kMillisecond)->UseRealTime();

void thumbnail(benchmark::State& state, const Bytes& bytes) {
  for (auto _ : state) {
    auto r = render::render_preview(FileKind::Image, bytes, std::nullopt, 1, render::kThumbEdge);
    benchmark::DoNotOptimize(r->image.pixels.data());
  }
}
void BM_Thumbnail24MpJpegUntagged(benchmark::State& state) { thumbnail(state, untagged_24mp()); }
void BM_Thumbnail24MpJpegDisplayP3(benchmark::State& state) { thumbnail(state, p3_24mp()); }
BENCHMARK(BM_Thumbnail24MpJpegUntagged)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Thumbnail24MpJpegDisplayP3)->Unit(benchmark::kMillisecond)->UseRealTime();

// Resident memory in kB from /proc/self/status ("VmHWM" or "VmRSS").
long status_kb(const char* key) {
  std::ifstream in("/proc/self/status");
  std::string line;
  // rfind with position 0 tests for a prefix. A line looks like "VmRSS:", a tab, padding, the
  // number and " kB". With the key "VmRSS:" the parse starts one character after the colon, strtol
  // skips the padding and stops at the unit.
  while (std::getline(in, line))
    if (line.rfind(key, 0) == 0) return std::strtol(line.c_str() + std::strlen(key) + 1, nullptr, 10);
  // Reached when the file cannot be read or has no such line.
  return -1;
}

// Writing 5 to clear_refs makes Linux set the resident high-water mark back to the current
// resident size. The temporary stream is flushed and closed at the end of the statement, so the
// reset has taken effect before the caller reads a figure.
void reset_peak() { std::ofstream("/proc/self/clear_refs") << "5"; }

// Passes when the file is refused twice, by the preview path and by the full decode; a success of
// either ends the benchmark with an error. Both attempts fall in the timed section, and the memory
// figure is the larger growth of the two, taken over the iterations.
void bomb(benchmark::State& state, const Bytes& bytes) {
  long peak_kb = 0;
  for (auto _ : state) {
    // The mark is reset before the starting size is read, so the high-water mark read afterwards
    // belongs to this iteration and not to a larger earlier one.
    reset_peak();
    const long before = status_kb("VmRSS:");
    auto r = render::render_preview(FileKind::Image, bytes, std::nullopt, std::nullopt, render::kThumbEdge);
    if (r) {
      state.SkipWithError("decoded");
      return;
    }
    auto whole = decode(bytes);
    if (whole) {
      state.SkipWithError("decoded");
      return;
    }
    // Both values are in kB. A start of 50000 and a mark of 70480 give 20480, reported below as 20
    // MB.
    peak_kb = std::max(peak_kb, status_kb("VmHWM:") - before);
  }
  state.counters["peak_MB"] = static_cast<double>(peak_kb) / 1024.0;
  state.counters["bytes"] = static_cast<double>(bytes.size());
}

namespace t = brisolt::testing;
void BM_BombPngTextChunk(benchmark::State& state) { bomb(state, t::png_text_bomb()); }
void BM_BombPng30000(benchmark::State& state) {
  // A real 8 x 8 picture with a changed header. 30000 x 30000 is 900 million pixels, 2.7 GB as
  // 8-bit RGB, so reserving memory from the declared size alone would break the 64 MB bound by
  // far.
  bomb(state, t::with_declared_size(t::write_png(t::rgb_image(t::gradient_rgb(8, 8), 8, 8)), 30000, 30000));
}
void BM_BombTiff30000(benchmark::State& state) {
  bomb(state, t::with_declared_size(t::write_tiff(t::rgb_image(t::gradient_rgb(8, 8), 8, 8)), 30000, 30000));
}
void BM_BombJpeg30000(benchmark::State& state) {
  bomb(state, t::with_declared_size(t::write_jpeg(t::gradient_rgb(16, 16), 16, 16), 30000, 30000));
}
BENCHMARK(BM_BombPngTextChunk)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_BombPng30000)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_BombTiff30000)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_BombJpeg30000)->Unit(benchmark::kMillisecond)->UseRealTime();

// Files whose few bytes declare or really hold pictures of hundreds of megapixels (made by the
// real encoders): refused, or rendered as a 320-pixel thumbnail, each within 256 MB and 2 s
// (refusals within 100 ms).
Bytes webp_declaring(Bytes b, std::uint32_t w, std::uint32_t h) {
  // The size field of a lossless WebP: 14 bits of width minus one, 14 bits of height minus one,
  // then four bits for alpha and version, which are kept from the top half of byte 24. For 16383
  // the stored value is 16382, 0x3FFE.
  const std::uint32_t bits =
      ((w - 1) & 0x3FFF) | (((h - 1) & 0x3FFF) << 14) | (static_cast<std::uint32_t>(b[24] >> 4) << 28);
  // The field is little-endian at bytes 21 to 24, after the 12-byte RIFF header, the 8-byte chunk
  // header and the one-byte signature. This holds for a file whose first chunk is the lossless
  // picture. The argument was taken by value, so the caller's bytes stay as they were.
  for (int k = 0; k < 4; ++k) b[21 + k] = static_cast<std::uint8_t>(bits >> (8 * k));
  return b;
}

// libtiff's compression scheme numbers.
constexpr int kFax4 = 4, kLzw = 5, kJpeg = 7;

void BM_BombTiffFax30000(benchmark::State& state) {
  // The width is real here and 64 rows are really coded; it is the height that grows to 30000.
  bomb(state, t::with_declared_size(t::write_tiff_coded(30000, 64, kFax4), 30000, 30000));
}
void BM_BombTiffJpeg30000(benchmark::State& state) {
  bomb(state, t::with_declared_size(t::write_tiff_coded(512, 512, kJpeg), 30000, 30000));
}
void BM_BombTiffLzw30000(benchmark::State& state) {
  bomb(state, t::with_declared_size(t::write_tiff_coded(2048, 512, kLzw), 30000, 30000));
}
void BM_BombPng1Bit30000(benchmark::State& state) {
  bomb(state, t::with_declared_size(t::write_png_1bit(2048, 2048), 30000, 30000));
}
void BM_BombWebp16383(benchmark::State& state) {
  bomb(state, webp_declaring(t::write_webp_lossless(t::stroke_rgb(512, 512), 512, 512, 3), 16383, 16383));
}
void BM_BombHeic30000(benchmark::State& state) {
  auto heic = t::write_heif(t::stroke_rgb(512, 512), 512, 512, false);
  // Whether HEVC encoding is available depends on the installed libheif, so its absence is
  // reported as a skip with a reason and does not stop the run.
  if (!heic) {
    state.SkipWithError("libheif has no HEVC encoder");
    return;
  }
  bomb(state, t::with_heif_extent(*heic, 30000, 30000));
}
void BM_BombTiffFax15000From64Rows(benchmark::State& state) {
  // The same dimensions as the genuine 15000 x 15000 payload below, which must render. The size
  // alone therefore cannot be the ground for refusal; what differs is that data exists for 64 of
  // the 15000 rows.
  bomb(state, t::with_declared_size(t::write_tiff_coded(15000, 64, kFax4), 15000, 15000));
}
void BM_BombTiffLzw15000From512Rows(benchmark::State& state) {
  bomb(state, t::with_declared_size(t::write_tiff_coded(15000, 512, kLzw), 15000, 15000));
}
BENCHMARK(BM_BombTiffFax30000)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_BombTiffJpeg30000)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_BombTiffLzw30000)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_BombPng1Bit30000)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_BombWebp16383)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_BombHeic30000)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_BombTiffFax15000From64Rows)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_BombTiffLzw15000From512Rows)->Unit(benchmark::kMillisecond)->UseRealTime();

// Real payloads just under the pixel cap: a thumbnail, never the whole picture in memory.
void payload(benchmark::State& state, const Bytes& bytes) {
  long peak_kb = 0;
  for (auto _ : state) {
    reset_peak();
    const long before = status_kb("VmRSS:");
    auto r = render::render_preview(FileKind::Image, bytes, std::nullopt, std::nullopt, render::kThumbEdge);
    if (!r || r->image.long_edge() > render::kThumbEdge) {
      state.SkipWithError(r ? "not reduced" : r.error().display().c_str());
      return;
    }
    peak_kb = std::max(peak_kb, status_kb("VmHWM:") - before);
  }
  state.counters["peak_MB"] = static_cast<double>(peak_kb) / 1024.0;
  state.counters["bytes"] = static_cast<double>(bytes.size());
}
void BM_PayloadTiffFax15000(benchmark::State& state) {
  // Google Benchmark may call this function several times while it looks for an iteration count.
  // The static keeps the slow encoding of 225 million pixels to one run.
  static const Bytes b = t::write_tiff_coded(15000, 15000, kFax4);
  payload(state, b);
}
void BM_PayloadPng1Bit15000(benchmark::State& state) {
  static const Bytes b = t::write_png_1bit(15000, 15000);
  payload(state, b);
}
void BM_PayloadPng1Bit15000Interlaced(benchmark::State& state) {
  // In an interlaced PNG the rows are spread over seven passes, so a reader cannot finish the
  // picture from top to bottom as it can with the plain file above.
  static const Bytes b = t::write_png_1bit(15000, 15000, true);
  payload(state, b);
}
void BM_PayloadTiffLzw8000InStrips(benchmark::State& state) {
  // The same picture and compression as in the next benchmark; the extra argument is the one
  // difference, so the pair shows what the strip layout costs.
  static const Bytes b = t::write_tiff_coded(8000, 8000, kLzw, 64);
  payload(state, b);
}
void BM_PayloadTiffLzw8000OneStrip(benchmark::State& state) {
  static const Bytes b = t::write_tiff_coded(8000, 8000, kLzw);
  payload(state, b);
}
BENCHMARK(BM_PayloadTiffFax15000)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_PayloadPng1Bit15000)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_PayloadPng1Bit15000Interlaced)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_PayloadTiffLzw8000InStrips)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_PayloadTiffLzw8000OneStrip)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
