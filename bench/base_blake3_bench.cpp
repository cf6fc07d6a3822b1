// BLAKE3 throughput on one core, with the kernel the dispatcher picked.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

#include "base/hash.h"

namespace {

// Hashes the same 256 MiB with BLAKE3 and with SHA-256, so the two throughputs can be compared.
// Both benchmarks read one buffer, filled on first use from a fixed seed and so identical in every
// run. Each iteration starts a new hasher, and the bytes processed turn time into a rate.
const std::vector<uint8_t>& buffer() {
  static const std::vector<uint8_t> buf = [] {
    std::vector<uint8_t> b(size_t{256} << 20);
    std::mt19937_64 rng(1);
    for (size_t i = 0; i + 8 <= b.size(); i += 8) {
      uint64_t v = rng();
      std::memcpy(&b[i], &v, 8);
    }
    return b;
  }();
  return buf;
}

void BM_Blake3_256MiB(benchmark::State& state) {
  const auto& buf = buffer();
  for (auto _ : state) {
    brisolt::base::Blake3 h;
    h.update(buf.data(), buf.size());
    benchmark::DoNotOptimize(h.finish());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(buf.size()));
  // The label keeps results from machines with different kernels apart, since the throughput
  // depends on which one ran.
  state.SetLabel(std::string("kernel=") + std::string(brisolt::base::blake3_kernel()));
}
BENCHMARK(BM_Blake3_256MiB)->Unit(benchmark::kMillisecond)->MinTime(2.0);

void BM_Sha256_256MiB(benchmark::State& state) {
  const auto& buf = buffer();
  for (auto _ : state) {
    brisolt::base::Sha256 h;
    h.update(buf.data(), buf.size());
    benchmark::DoNotOptimize(h.finish());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(buf.size()));
}
BENCHMARK(BM_Sha256_256MiB)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
