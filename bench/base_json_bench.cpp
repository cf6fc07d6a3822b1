// JSON write and read of a develop record: the text the catalog stores and fingerprints.
#include <benchmark/benchmark.h>

#include <string>

#include "base/json.h"
#include "model/develop.h"

namespace {

// Measures the JSON code on one fixed develop record: writing it, reading it back, both together
// with a check of equality, and the text of single floats. The record sets several fields to
// fractional and negative values. The write loops clear and refill one string, so they mostly time
// formatting rather than allocation.
brisolt::model::Develop sample() {
  brisolt::model::Develop d;
  d.exposure = 0.5f;
  d.contrast = 12.0f;
  d.highlights = -35.5f;
  d.shadows = 20.25f;
  d.temperature = -3.0f;
  d.vibrance = 8.0f;
  d.angle = -1.25f;
  d.crop = brisolt::model::Crop{0.1f, 0.05f, 0.8f, 0.9f};
  return d;
}

void BM_Json_DevelopWrite(benchmark::State& state) {
  const auto d = sample();
  std::string out;
  for (auto _ : state) {
    out.clear();
    brisolt::model::write_json(out, d);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetItemsProcessed(state.iterations());
  // The record never changes, so the length of the last text stands for every iteration.
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(out.size()));
}
BENCHMARK(BM_Json_DevelopWrite);

void BM_Json_DevelopRead(benchmark::State& state) {
  const std::string text = brisolt::model::to_json(sample());
  for (auto _ : state) {
    auto d = brisolt::model::parse_develop(text);
    if (!d) state.SkipWithError("read failed");
    benchmark::DoNotOptimize(d);
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(text.size()));
}
BENCHMARK(BM_Json_DevelopRead);

void BM_Json_DevelopWriteRead(benchmark::State& state) {
  const auto d = sample();
  std::string out;
  for (auto _ : state) {
    out.clear();
    brisolt::model::write_json(out, d);
    auto back = brisolt::model::parse_develop(out);
    // Equality covers the whole record, so a float that comes back slightly different fails the
    // benchmark.
    if (!back || !(*back == d)) state.SkipWithError("round trip failed");
    benchmark::DoNotOptimize(back);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Json_DevelopWriteRead);

void BM_Json_F32Text(benchmark::State& state) {
  float v = 0.1f;
  std::string out;
  for (auto _ : state) {
    out.clear();
    brisolt::json::write_f32(out, v);
    // Each step gives a new value, 0.1, then 0.148, then about 0.214, and the reset above 1e30
    // keeps it finite.
    v = v * 1.37f + 0.011f;
    if (v > 1e30f) v = 0.1f;
    benchmark::DoNotOptimize(out.data());
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Json_F32Text);

}  // namespace
