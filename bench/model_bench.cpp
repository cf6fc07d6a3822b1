// 100,000 operation texts of mixed kinds: ours written and read back with every check, and
// nlohmann-json parsing and dumping the same texts, in one run with the ratio at the end.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "model/op.h"

namespace {

using namespace brisolt::model;

// Measures the model's JSON reading and writing against nlohmann-json on identical input. The
// texts are generated once, serialised by our own writer and kept for the whole process, and the
// benchmarks walk that same list, so one iteration is one pass over all of it. Each benchmark
// reports operations per second; the reporter picks those rates up by function name as runs finish
// and divides them once the last one is done. The list has to exist before the first timed loop,
// which is why main builds it first.
constexpr int kOps = 100'000;

// The remainder picks the kind, so the kinds are interleaved rather than grouped: i = 27 gives 27
// % 12 = 3, a FileAdd, and remainder 11 falls to the default. 100,000 is 8,333 * 12 + 4, so
// remainders 0 to 3 occur once more than the rest.
OpBody make_body(int i) {
  const AssetId asset;
  switch (i % 12) {
    case 0: {
      AssetMeta m;
      // Days stop at 28, so the date exists in any month, and the last argument peaks at
      // 999,000,000, below one billion.
      m.capture_time = CaptureTime::make(2024, 1 + i % 12, 1 + i % 28, i % 24, i % 60, i % 60, (i % 1000) * 1'000'000);
      m.capture_offset_minutes = static_cast<int16_t>(60 * (i % 5));
      m.camera_make = "FUJIFILM";
      m.camera_model = "X-T5";
      m.lens = "XF16-55mmF2.8 R LM WR";
      m.width = 7728;
      m.height = 5152;
      m.orientation = 1;
      // i stays under 100,000, so the offset stays below one degree: latitude runs from 45 up
      // towards 46 and longitude from 7 down towards 6.
      m.gps = GpsPosition{45.0 + i * 1e-5, 7.0 - i * 1e-5};
      m.iso = 160;
      m.exposure = "1/500";
      m.aperture = 5.6f;
      m.focal_length = 23.0f + static_cast<float>(i % 30);
      return AssetCreate{asset, m};
    }
    case 1: return AssetSet{asset, RatingValue{Rating::try_from(static_cast<uint8_t>(i % 6)).value()}};
    case 2: {
      Develop d;
      d.exposure = 0.01f * static_cast<float>(i % 300);
      d.contrast = static_cast<float>(i % 40);
      d.shadows = -12.5f;
      d.angle = 0.25f;
      d.crop = Crop{0.05f, 0.1f, 0.9f, 0.8f};
      return AssetSet{asset, DevelopValue{d}};
    }
    case 3: {
      FileMeta f;
      f.role = FileRole::original;
      // 64 characters is the length of a 256-bit digest in hex, and both fill letters are hex
      // digits.
      f.blake3 = std::string(64, 'c');
      f.sha256 = std::string(64, 'd');
      f.size = 24'000'000 + static_cast<uint64_t>(i);
      f.format = "raf";
      f.name = "DSCF" + std::to_string(i) + ".RAF";
      return FileAdd{asset, f};
    }
    case 4: return KeywordCreate{KeywordId(), std::nullopt, "keyword " + std::to_string(i)};
    case 5: return KeywordRename{KeywordId(), "Renamed \"" + std::to_string(i) + "\""};
    // The quotes inside the name make the writer escape and the reader unescape.
    case 6: return Tag{asset, KeywordId(), i % 2 == 0};
    case 7: {
      auto q = brisolt::json::parse(R"({"rating_min":3,"flag":"pick","text":"alps"})");
      return CollectionCreate{CollectionId(), CollectionId(), "Smart " + std::to_string(i), CollectionKind::smart, *q};
    }
    case 8: return CollectionTrash{CollectionId(), true};
    case 9: return Membership{CollectionId(), asset, true};
    case 10: return StackCreate{StackId(), StackKind::burst, asset};
    default: return AssetSet{asset, TitleValue{"Evening at the lake " + std::to_string(i)}};
  }
}

const std::vector<std::string>& texts() {
  static const std::vector<std::string> all = [] {
    std::vector<std::string> v;
    v.reserve(kOps);
    const LibraryId library;
    const DeviceId device;
    for (int i = 0; i < kOps; ++i) {
      // The shift leaves 16 low bits for i. From i = 65,536 on, i carries into the upper part,
      // which is harmless here: the sum still grows by one per operation, so no two stamps are
      // equal.
      Op op{OpId(), library, Stamp{(uint64_t{1718000000000} << 16) + static_cast<uint64_t>(i), device}, make_body(i)};
      v.push_back(to_json(op));
    }
    return v;
  }();
  return all;
}

int64_t total_bytes() {
  int64_t n = 0;
  for (const auto& t : texts()) n += static_cast<int64_t>(t.size());
  return n;
}

void BM_Ours_ReadWrite(benchmark::State& state) {
  const auto& all = texts();
  std::string out;
  out.reserve(1024);
  for (auto _ : state) {
    for (const std::string& t : all) {
      auto op = parse_op(t);
      if (!op) {
        state.SkipWithError(op.error().to_string().c_str());
        return;
      }
      // The buffer is emptied but keeps its storage, so writing normally costs no allocation per
      // operation.
      out.clear();
      write_json(out, *op);
      benchmark::DoNotOptimize(out.data());
    }
  }
  // An iteration covers the whole list, hence the factor. This call also creates the
  // items_per_second counter that RatioReporter looks for.
  state.SetItemsProcessed(state.iterations() * kOps);
  state.SetBytesProcessed(state.iterations() * total_bytes());
}
BENCHMARK(BM_Ours_ReadWrite)->Unit(benchmark::kMillisecond);

void BM_Ours_Read(benchmark::State& state) {
  const auto& all = texts();
  for (auto _ : state) {
    for (const std::string& t : all) {
      auto op = parse_op(t);
      benchmark::DoNotOptimize(op);
    }
  }
  state.SetItemsProcessed(state.iterations() * kOps);
}
BENCHMARK(BM_Ours_Read)->Unit(benchmark::kMillisecond);

void BM_Ours_Write(benchmark::State& state) {
  std::vector<Op> ops;
  ops.reserve(kOps);
  // Parsing happens ahead of the timed loop, so only write_json is measured.
  for (const std::string& t : texts()) ops.push_back(*parse_op(t));
  std::string out;
  out.reserve(1024);
  for (auto _ : state) {
    for (const Op& op : ops) {
      out.clear();
      write_json(out, op);
      benchmark::DoNotOptimize(out.data());
    }
  }
  state.SetItemsProcessed(state.iterations() * kOps);
}
BENCHMARK(BM_Ours_Write)->Unit(benchmark::kMillisecond);

void BM_Nlohmann_ParseDump(benchmark::State& state) {
  const auto& all = texts();
  for (auto _ : state) {
    for (const std::string& t : all) {
      nlohmann::json j = nlohmann::json::parse(t);
      // dump() returns a new string for every text, unlike the reused buffer in BM_Ours_ReadWrite,
      // so that allocation is part of this figure.
      std::string out = j.dump();
      benchmark::DoNotOptimize(out.data());
    }
  }
  state.SetItemsProcessed(state.iterations() * kOps);
  state.SetBytesProcessed(state.iterations() * total_bytes());
}
BENCHMARK(BM_Nlohmann_ParseDump)->Unit(benchmark::kMillisecond);

void BM_Nlohmann_Parse(benchmark::State& state) {
  const auto& all = texts();
  for (auto _ : state) {
    for (const std::string& t : all) {
      nlohmann::json j = nlohmann::json::parse(t);
      benchmark::DoNotOptimize(j);
    }
  }
  state.SetItemsProcessed(state.iterations() * kOps);
}
BENCHMARK(BM_Nlohmann_Parse)->Unit(benchmark::kMillisecond);

// Prints the usual table, then ours against nlohmann-json on the same work.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    // A plain run, or the median when repetitions are asked for.
    for (const Run& r : runs) {
      auto it = r.counters.find("items_per_second");
      // A benchmark that stopped with an error never set its item count, so it leaves no rate and
      // its ratio line is not printed.
      if (it == r.counters.end()) continue;
      if (r.aggregate_name.empty() || r.aggregate_name == "median") {
        // Later values replace earlier ones under the same name; the median is reported after the
        // single repetitions, so it is the one that stays.
        rates_[r.run_name.function_name] = it->second.value;
      }
    }
    ConsoleReporter::ReportRuns(runs);
  }
  void Finalize() override {
    ConsoleReporter::Finalize();
    // These strings must match the benchmark function names exactly, or the lookup finds nothing.
    ratio("read+write", "BM_Ours_ReadWrite", "BM_Nlohmann_ParseDump");
    ratio("read", "BM_Ours_Read", "BM_Nlohmann_Parse");
  }

 private:
  void ratio(const char* what, const std::string& ours, const std::string& theirs) {
    const auto a_it = rates_.find(ours);
    const auto b_it = rates_.find(theirs);
    const double a = a_it == rates_.end() ? 0 : a_it->second;
    const double b = b_it == rates_.end() ? 0 : b_it->second;
    // A missing rate counts as 0, so this also guards the division. With 600,000 ours and 300,000
    // theirs it prints 2.00x; above 1 means ours is faster.
    if (a > 0 && b > 0) {
      std::printf("%s: ours %.0f ops/s, nlohmann-json %.0f ops/s, ratio %.2fx\n", what, a, b, a / b);
    }
  }
  std::map<std::string, double> rates_;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  texts();  // built before timing
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
