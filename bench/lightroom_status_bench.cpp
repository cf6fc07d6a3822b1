// What a frame pays for the Lightroom tab and the status footer while a large migration waits for
// its originals: a copy of the job's status with 50,000 missing files in its albums.
#include <benchmark/benchmark.h>

#include <fmt/format.h>

#include "runners/lightroom_job.h"

namespace brisolt::desktop::lightroom {
namespace {

constexpr int kMissing = 50'000;
constexpr int kAlbums = 20;

Status large_status() {
  brisolt::lightroom::lrcat::LrCatalog lr;
  std::vector<brisolt::lightroom::apply::Missing> missing;
  missing.reserve(kMissing);
  for (int i = 0; i < kMissing; ++i) {
    brisolt::lightroom::apply::Missing m;
    m.file_name = fmt::format("DSC_{:06}.NEF", i);
    m.file_size = 25'000'000;
    m.capture = model::CaptureTime::make(2020, 1 + static_cast<unsigned>(i % 12), 1 + static_cast<unsigned>(i % 28), 12,
                                         0, static_cast<unsigned>(i % 60));
    const int album = i % kAlbums;
    m.album_names = {fmt::format("Album {}", album)};
    m.album_ids = {fmt::format("a{}", album)};
    missing.push_back(std::move(m));
  }
  AlbumProgress progress = album_progress(lr, missing, {});
  Status s;
  s.albums = std::move(progress.albums);
  s.missing = kMissing;
  return s;
}

// One frame's copy, as LrJob::status() hands it out.
void BM_LightroomStatusCopy50k(benchmark::State& state) {
  const Status status = large_status();
  for (auto _ : state) {
    Status copy = status;
    benchmark::DoNotOptimize(copy);
  }
}
BENCHMARK(BM_LightroomStatusCopy50k)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace brisolt::desktop::lightroom
