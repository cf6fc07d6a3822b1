// Targets on an 8-core machine: the similar pass (scan and apply) over 10,000 photos whose
// thumbnails are cached <= 3 s; the level scan of 1,000 24-megapixel JPEGs <= 40 s (measured on
// 96 and extrapolated per photo); the export of a 24-megapixel photo <= 0.4 s with exposure and
// white balance and <= 0.6 s with every slider set.
#include <benchmark/benchmark.h>
#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>
#include <vips/vips.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "base/hash.h"
#include "imaging/render.h"
#include "import/library.h"
#include "jobs/export.h"
#include "jobs/jobs.h"
#include "jobs/level.h"
#include "jobs/similar.h"

namespace {

namespace fs = std::filesystem;
using namespace brisolt;

// A photo-like picture: sky over ground with a slightly tilted horizon, blobs placed by `seed`,
// sensor-like noise; `gain` is an exposure step.
imaging::Rgb8 picture(std::uint32_t w, std::uint32_t h, std::uint32_t seed, float gain = 1.0f) {
  imaging::Rgb8 im(w, h);
  // The tilt is 0.5 to 4.5 degrees, depending on the seed. Seed 3 gives 3.5 degrees, a slope of
  // about 0.061.
  const float slope = std::tan((0.5f + seed % 5) * 3.14159265f / 180.0f);
  const float bx = 0.2f + 0.6f * static_cast<float>(seed * 37 % 100) / 100.0f;
  const float by = 0.2f + 0.6f * static_cast<float>(seed * 61 % 100) / 100.0f;
  tbb::parallel_for(tbb::blocked_range<std::uint32_t>(0, h), [&](const auto& rows) {
    // Each block of rows has its own generator, so the threads share no state. The seed depends on
    // where the block starts, so the noise follows the way TBB divides the rows and can differ
    // between runs.
    std::minstd_rand rng(rows.begin() + seed + 1);
    for (std::uint32_t y = rows.begin(); y != rows.end(); ++y) {
      std::uint8_t* p = im.row(y);
      for (std::uint32_t x = 0; x < w; ++x, p += 3) {
        const float fx = static_cast<float>(x) / w, fy = static_cast<float>(y) / h;
        // The horizon crosses the middle column at 45 percent of the height. For 6000 x 4000 and
        // seed 3 it runs from about row 1616 at the left edge to about row 1984 at the right.
        const bool sky = y < h * 0.45f + slope * (x - w / 2.0f);
        float r = sky ? 120 + 100 * fy : 60 + 50 * fx;
        float g = sky ? 160 + 70 * fy : 80 + 30 * std::sin(fx * 20.0f + seed);
        float b = sky ? 230 : 50 + 40 * fy;
        // A round bump that is 1 at its centre and falls to about 0.67 at a distance of 0.1 of the
        // picture. It adds red and takes away green, so it stands out from sky and ground.
        const float blob = std::exp(-((fx - bx) * (fx - bx) + (fy - by) * (fy - by)) * 40.0f);
        r += 120 * blob;
        g -= 60 * blob;
        const float n = static_cast<float>(rng() % 17) - 8.0f;
        // The gain is applied after the noise, so a brighter step amplifies the noise as well.
        // Clamping precedes the cast because a float outside the range of the target type must not
        // be converted.
        p[0] = static_cast<std::uint8_t>(std::clamp((r + n) * gain, 0.0f, 255.0f));
        p[1] = static_cast<std::uint8_t>(std::clamp((g + n) * gain, 0.0f, 255.0f));
        p[2] = static_cast<std::uint8_t>(std::clamp((b + n) * gain, 0.0f, 255.0f));
      }
    }
  });
  return im;
}

std::vector<std::uint8_t> jpeg(const imaging::Rgb8& im, int quality) {
  auto bytes = imaging::render::encode_jpeg(im, quality);
  if (!bytes) std::abort();
  return *bytes;
}

void write(const fs::path& p, const std::vector<std::uint8_t>& bytes) {
  fs::create_directories(p.parent_path());
  std::ofstream out(p, std::ios::binary);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

std::string key_of(const std::string& text) {
  // Hashes a label instead of file contents: different labels give different keys of the right
  // form without reading or writing a picture.
  return base::blake3_hex(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

// A temporary folder tied to a scope. The benchmarks declare it first, so it is destroyed last,
// after the catalogs opened inside it are closed. A leftover of the same name is removed before
// use.
struct Folder {
  fs::path path;
  explicit Folder(const std::string& tag) {
    path = fs::temp_directory_path() / ("brisolt-jobs-bench-" + tag + "-" + std::to_string(::getpid()));
    fs::remove_all(path);
    fs::create_directories(path);
  }
  ~Folder() { fs::remove_all(path); }
};

catalog::Catalog open(const import::LibraryPaths& paths) {
  auto opened = paths.open();
  if (!opened) {
    std::fprintf(stderr, "%s\n", opened.error().display().c_str());
    std::abort();
  }
  // open yields a pair; the catalog is moved out and the second part is dropped, as the benchmarks
  // build their preview cache themselves.
  return std::move(opened->first);
}

void commit(catalog::Catalog& cat, std::vector<model::OpBody> ops, std::vector<catalog::LocalFile> locals = {}) {
  // Setup has to succeed completely, so a refused commit ends the program instead of leaving a
  // benchmark to measure a partly filled catalog.
  auto done = cat.commit_with_local(std::move(ops), locals);
  if (!done) {
    std::fprintf(stderr, "%s\n", done.error().display().c_str());
    std::abort();
  }
}

// --- similar pass ---

// A thumbnail-sized picture with its own layout per seed: a gradient under a dozen coloured
// rectangles. `shift` moves the content (a burst), `gain` scales it (a bracket).
imaging::Rgb8 thumb(std::uint32_t seed, float gain, int shift) {
  const std::uint32_t w = 320, h = 213;
  imaging::Rgb8 im(w, h);
  // The layout depends on the seed alone. Photos of one burst or bracket pass the same seed and so
  // show the same scene, differing in shift or gain.
  std::minstd_rand rng(seed * 7919 + 17);
  struct Rect {
    int x0, y0, x1, y1;
    std::uint8_t c[3];
  };
  std::vector<Rect> rects(12);
  for (auto& r : rects) {
    // The left edge lies in -40..279, so rectangles may be cut off by the border. Going through
    // int matters, as the unsigned remainder minus 40 would wrap.
    r.x0 = static_cast<int>(rng() % w) - 40;
    r.y0 = static_cast<int>(rng() % h) - 30;
    r.x1 = r.x0 + 30 + static_cast<int>(rng() % 120);
    r.y1 = r.y0 + 20 + static_cast<int>(rng() % 90);
    for (auto& c : r.c) c = static_cast<std::uint8_t>(rng() % 256);
  }
  const float gx = static_cast<float>(rng() % 200) / 100.0f - 1.0f,
              gy = static_cast<float>(rng() % 200) / 100.0f - 1.0f;
  for (std::uint32_t y = 0; y < h; ++y) {
    std::uint8_t* p = im.row(y);
    for (std::uint32_t x = 0; x < w; ++x, p += 3) {
      // Sampling at x minus shift moves the content to the right: with a shift of 3, a rectangle
      // starting at 10 appears from column 13.
      const int sx = static_cast<int>(x) - shift;
      float v[3];
      const float g =
          128 + 60 * gx * (static_cast<float>(sx) / w - 0.5f) + 60 * gy * (static_cast<float>(y) / h - 0.5f);
      v[0] = v[1] = v[2] = g;
      for (const auto& r : rects) {
        // Right and bottom edges are exclusive. There is no early exit, so where rectangles
        // overlap the last one in the list wins.
        if (sx >= r.x0 && sx < r.x1 && static_cast<int>(y) >= r.y0 && static_cast<int>(y) < r.y1) {
          for (int c = 0; c < 3; ++c) v[c] = r.c[c];
        }
      }
      // Here the gain comes before the noise, so brackets keep the same noise level of 0..4 at
      // each exposure. Bright areas clip as in a real bracket: 200 at a gain of 1.9 would be 380
      // and becomes 255.
      for (int c = 0; c < 3; ++c)
        p[c] = static_cast<std::uint8_t>(std::clamp(v[c] * gain + static_cast<float>(rng() % 5), 0.0f, 255.0f));
    }
  }
  return im;
}

// 10,000 photos as in a real library: 7,000 single shots, 500 bursts of 4 and 200 brackets of 5,
// each run a minute apart, every photo with a cached thumbnail. The catalog is built once and
// copied before every iteration. Arg 1: the first pass (every thumbnail fingerprinted, every
// stack written). Arg 0: the pass after an import of 100 new single shots (the other fingerprints
// stored by an earlier pass, their stacks made).
void BM_SimilarPass(benchmark::State& state) {
  const bool first = state.range(0) == 1;
  // 7000 singles, 500 x 4 burst frames and 200 x 5 bracket frames make the 10,000 photos; the 100
  // fresh ones come on top and are added just for argument 0.
  const int singles = 7000, bursts = 500, brackets = 200, fresh = 100;
  Folder dir("similar");
  const auto paths = import::LibraryPaths::under(dir.path / "lib");
  // What sets one photo apart: seed, gain and shift shape its thumbnail, while run and second give
  // its capture time. Photos with the same run belong together.
  struct Spec {
    std::uint32_t seed;
    float gain;
    int shift;
    int run;
    int second;
  };
  std::vector<Spec> specs;
  int run = 0;
  for (int i = 0; i < singles; ++i, ++run) specs.push_back({static_cast<std::uint32_t>(run), 1.0f, 0, run, 0});
  for (int b = 0; b < bursts; ++b, ++run) {
    // The four frames move by 0, 1, 2 and 3 pixels, and k / 2 spreads them over the seconds 0, 0,
    // 1, 1 of one minute.
    for (int k = 0; k < 4; ++k) specs.push_back({static_cast<std::uint32_t>(run), 1.0f, k, run, k / 2});
  }
  const float gains[] = {0.45f, 0.7f, 1.0f, 1.4f, 1.9f};
  for (int b = 0; b < brackets; ++b, ++run) {
    for (int k = 0; k < 5; ++k) specs.push_back({static_cast<std::uint32_t>(run), gains[k], 0, run, 0});
  }
  // Marks the end of the library proper. The fresh photos are appended behind it, so the two
  // groups can be added separately by index range.
  const std::size_t library = specs.size();
  for (int i = 0; i < fresh; ++i, ++run) specs.push_back({static_cast<std::uint32_t>(run), 1.0f, 0, run, 0});

  // Adds the photos from..to-1. The costly thumbnails are encoded in parallel first, each task
  // filling its own slot; the cache and the catalog are then written from one thread.
  auto add = [&](catalog::Catalog& cat, const imaging::PreviewCache& cache, std::size_t from, std::size_t to) {
    std::vector<std::vector<std::uint8_t>> thumbs(to - from);
    tbb::parallel_for(from, to, [&](std::size_t i) {
      thumbs[i - from] = jpeg(thumb(specs[i].seed, specs[i].gain, specs[i].shift), 78);
    });
    std::vector<model::OpBody> ops;
    for (std::size_t i = from; i < to; ++i) {
      const std::string key = key_of("photo" + std::to_string(i));
      // The thumbnail is filed under the same key that the file's hash fields get below, which
      // links the cached preview to the catalog entry.
      if (!cache.put(key, imaging::PreviewSize::Thumb, thumbs[i - from])) std::abort();
      const model::AssetId asset;
      model::AssetMeta meta;
      const int r = specs[i].run;
      // Turns the run number into minutes since the start of 2024. Run 1500 is 1 day and 1 hour,
      // giving 2 January, 01:00. There are 7,800 runs, so the times stay within the first six days
      // and no two runs share a minute.
      meta.capture_time = model::CaptureTime::make(2024, 1 + r / (1440 * 28) % 12, 1 + r / 1440 % 28, r / 60 % 24,
                                                   r % 60, specs[i].second);
      meta.camera_model = "Cam";
      ops.push_back(model::AssetCreate{asset, meta});
      model::FileMeta fm;
      fm.blake3 = key;
      fm.sha256 = key;
      fm.format = "jpg";
      fm.name = "IMG_" + std::to_string(i) + ".JPG";
      ops.push_back(model::FileAdd{asset, fm});
      // Each photo contributes two operations, so a batch is 1,000 photos. std::exchange hands the
      // full list over and leaves an empty one to go on filling.
      if (ops.size() >= 2000) commit(cat, std::exchange(ops, {}));
    }
    commit(cat, std::move(ops));
  };
  {
    // The catalog lives just in this block, so it is closed before the database file is copied
    // below.
    auto cat = open(paths);
    const imaging::PreviewCache cache(paths.previews);
    if (first) {
      add(cat, cache, 0, library);
    } else {
      add(cat, cache, 0, library);
      // Argument 0 needs a library that has already been through a pass. Scan and apply run once
      // before the fresh photos arrive, so the timed pass finds the older fingerprints stored.
      auto scan = jobs::similar::scan(cat, cache);
      if (!scan || !jobs::similar::apply(cat, scan->stacks)) std::abort();
      add(cat, cache, library, specs.size());
    }
  }
  const fs::path pristine = dir.path / "pristine.db";
  fs::copy_file(paths.catalog, pristine);
  std::size_t stacks = 0, fingerprinted = 0, photos = 0;
  for (auto _ : state) {
    state.PauseTiming();
    // The write-ahead log and shared memory files belong to the previous round's database. SQLite
    // must not find them next to the replaced file, so they go before the copy and before the
    // catalog is opened.
    for (const char* suffix : {"-wal", "-shm"}) fs::remove(paths.catalog.string() + suffix);
    fs::copy_file(pristine, paths.catalog, fs::copy_options::overwrite_existing);
    auto cat = open(paths);
    const imaging::PreviewCache cache(paths.previews);
    photos = cat.similarity_inputs()->size();
    state.ResumeTiming();
    // The scan proposes stacks and apply writes them to the catalog. Both are timed, while
    // restoring and opening the database are not.
    auto scan = jobs::similar::scan(cat, cache);
    if (!scan) std::abort();
    auto made = jobs::similar::apply(cat, scan->stacks);
    if (!made) std::abort();
    stacks = *made;
    fingerprinted = scan->fingerprinted;
  }
  state.counters["photos"] = static_cast<double>(photos);
  state.counters["stacks"] = static_cast<double>(stacks);
  state.counters["fingerprinted"] = static_cast<double>(fingerprinted);
}
BENCHMARK(BM_SimilarPass)
    ->ArgName("first")
    ->Arg(1)
    ->Arg(0)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3)
    ->UseRealTime();

// --- level scan ---

// Photos of 24 megapixels (6000 x 4000 JPEG, quality 90). Eight distinct files are shared by the
// photos round-robin, so the files stay in the page cache: the figure is decoding and analysis.
void BM_LevelScan(benchmark::State& state) {
  const int photos = static_cast<int>(state.range(0));
  Folder dir("level");
  const auto paths = import::LibraryPaths::under(dir.path / "lib");
  std::vector<fs::path> files;
  for (int f = 0; f < 8; ++f) {
    files.push_back(dir.path / "files" / ("P" + std::to_string(f) + ".jpg"));
    write(files.back(), jpeg(picture(6000, 4000, static_cast<std::uint32_t>(f)), 90));
  }
  {
    auto cat = open(paths);
    std::vector<model::OpBody> ops;
    std::vector<catalog::LocalFile> locals;
    for (int i = 0; i < photos; ++i) {
      const model::AssetId asset;
      ops.push_back(model::AssetCreate{asset, {}});
      model::FileMeta fm;
      // The hash comes from the photo's number and not from its file, so photos that share one of
      // the eight files still count as different pictures.
      fm.blake3 = key_of("level" + std::to_string(i));
      fm.sha256 = fm.blake3;
      fm.format = "jpg";
      fm.name = "P" + std::to_string(i) + ".jpg";
      // Ties the file entry to its path on disk. Photo 10 uses P2.jpg; with 96 photos each file
      // serves twelve of them.
      locals.push_back({fm.file, files[i % files.size()], std::nullopt});
      ops.push_back(model::FileAdd{asset, fm});
    }
    commit(cat, std::move(ops), locals);
  }
  const fs::path pristine = dir.path / "pristine.db";
  fs::copy_file(paths.catalog, pristine);
  jobs::level::LevelTotals totals;
  for (auto _ : state) {
    state.PauseTiming();
    for (const char* suffix : {"-wal", "-shm"}) fs::remove(paths.catalog.string() + suffix);
    // Each round starts from the catalog as it was before a scan, so results stored in one round
    // cannot shorten the next.
    fs::copy_file(pristine, paths.catalog, fs::copy_options::overwrite_existing);
    auto cat = open(paths);
    state.ResumeTiming();
    auto got = jobs::level::scan(cat, jobs::level_threads(), nullptr, jobs::level_photo_fn(), {});
    if (!got) std::abort();
    totals = *got;
  }
  state.counters["analysed"] = static_cast<double>(totals.analysed);
  state.counters["found"] = static_cast<double>(totals.found);
  // The rate flag multiplies the value by the iterations and divides by the time; the invert flag
  // turns this into seconds per 1,000 photos. If 96 photos take 3 seconds, that is 3 / 0.096 =
  // 31.25.
  state.counters["s_per_1000"] =
      benchmark::Counter(static_cast<double>(photos) / 1000.0,
                         benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
  state.counters["threads"] = jobs::level_threads();
}
BENCHMARK(BM_LevelScan)->Arg(96)->Unit(benchmark::kMillisecond)->Iterations(2)->UseRealTime();

// --- export ---

model::Develop exposure_and_wb() {
  model::Develop d;
  d.exposure = 0.5f;
  d.temperature = 20.0f;
  d.tint = -8.0f;
  return d;
}

model::Develop every_slider() {
  // Besides the tone and colour values this sets an angle and a crop, so the export has geometry
  // to work out as well.
  model::Develop d;
  d.exposure = 0.35f;
  d.contrast = 22.0f;
  d.highlights = -30.0f;
  d.shadows = 25.0f;
  d.whites = 10.0f;
  d.blacks = -12.0f;
  d.temperature = 18.0f;
  d.tint = -6.0f;
  d.vibrance = 20.0f;
  d.saturation = 8.0f;
  d.angle = 1.5f;
  d.crop = {0.05f, 0.05f, 0.9f, 0.9f};
  return d;
}

void BM_Export24MP(benchmark::State& state) {
  Folder dir("export");
  const fs::path src = dir.path / "IMG_0001.jpg";
  write(src, jpeg(picture(6000, 4000, 3), 92));
  jobs::ExportItem item;
  item.name = "IMG_0001.CR3";
  item.source.files.push_back({src, imaging::FileKind::Image});
  // Argument 0 leaves the develop settings at their defaults. This is the neutral export that
  // BM_VipsExport24MP is compared with.
  switch (state.range(0)) {
    case 0: break;
    case 1: item.source.develop = exposure_and_wb(); break;
    case 2: item.source.develop = every_slider(); break;
  }
  const fs::path out = dir.path / "out";
  fs::create_directories(out);
  for (auto _ : state) {
    auto got = jobs::export_one(item, out);
    if (!got) std::abort();
    state.PauseTiming();
    // The finished file is removed with the clock stopped, so the next round again writes a new
    // file and the folder does not fill up.
    fs::remove(*got);
    state.ResumeTiming();
  }
}
BENCHMARK(BM_Export24MP)->ArgName("develop")->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond)->UseRealTime();

// libvips doing the neutral export's work on the same file in the same run: decode the whole
// 24-megapixel JPEG, encode it at quality 92 with 4:2:0 chroma as ours does, write the new file.
void BM_VipsExport24MP(benchmark::State& state) {
  // The benchmark may be called several times, but the static runs the initialisation once and
  // remembers its result. BENCHMARK_MAIN supplies main here, so there is no place for it there.
  static const bool started = VIPS_INIT("jobs_bench") == 0;
  if (!started) {
    state.SkipWithError("vips_init failed");
    return;
  }
  Folder dir("export-vips");
  const fs::path src = dir.path / "IMG_0001.jpg";
  write(src, jpeg(picture(6000, 4000, 3), 92));
  const fs::path out = dir.path / "IMG_0001-vips.jpg";
  for (auto _ : state) {
    VipsImage* image = nullptr;
    // libvips loads lazily: opening reads little more than the header, and the pixels are decoded
    // in strips as the save asks for them. Sequential access allows this because the encoder reads
    // from top to bottom.
    if (vips_jpegload(src.c_str(), &image, "access", VIPS_ACCESS_SEQUENTIAL, nullptr) != 0 ||
        vips_jpegsave(image, out.c_str(), "Q", 92, "subsample_mode", VIPS_FOREIGN_SUBSAMPLE_ON, nullptr) != 0) {
      state.SkipWithError(vips_error_buffer());
      // If the load failed there is no image to release; if the save failed there is one. The
      // pointer starts as null so that the two cases can be told apart.
      if (image) g_object_unref(image);
      return;
    }
    g_object_unref(image);
    state.PauseTiming();
    fs::remove(out);
    state.ResumeTiming();
  }
}
BENCHMARK(BM_VipsExport24MP)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
