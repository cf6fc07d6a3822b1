// One 200 MB original fetched from another endpoint over loopback with the production settings,
// and the same file copied over a plain TCP loopback connection as the reference, in the same
// run. Targets: at least 400 MB/s, at most 4 times TCP's CPU time per byte, and under load never
// below a third of the quiet figure (run it beside other work to see that one).
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <random>
#include <thread>
#include <vector>

#include "peers/peers.h"

namespace {

namespace fs = std::filesystem;
using brisolt::peers::Peer;
using brisolt::peers::Peers;

// Compares a peer-to-peer fetch with a bare socket copy of the same file, both inside this one
// process. Each iteration fetches the file between two endpoints, then repeats the transfer over
// TCP, taking the process's CPU time before, between and after so that each side gets its own
// share. Only the fetch is reported as the iteration's time; everything else ends up in counters.
// The file is created on first use and removed by main, which rebuilds its name from the process
// id.
constexpr size_t kSize = size_t{200} << 20;

// CPU seconds of the whole process (both endpoints live in it): less at the mercy of a busy
// machine than the wall clock.
double cpu_seconds() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  // User and system time are added, so the kernel's share of the socket work counts too.
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

fs::path make_file() {
  static const fs::path path = [] {
    fs::path p = fs::temp_directory_path() / ("brisolt-peers-bench-" + std::to_string(::getpid()));
    std::ofstream out(p, std::ios::binary);
    // A fixed seed writes the same bytes in every run.
    std::mt19937_64 rng(7);
    // 131,072 values of 8 bytes make 1 MiB, so 200 writes give exactly kSize. A kSize that isn't a
    // whole number of MiB would make the file longer than the byte counts the transfers are
    // compared with.
    std::vector<uint64_t> block(1 << 17);
    for (size_t done = 0; done < kSize; done += block.size() * 8) {
      for (auto& v : block) v = rng();
      out.write(reinterpret_cast<const char*>(block.data()), static_cast<std::streamsize>(block.size() * 8));
    }
    return p;
  }();
  return path;
}

double tcp_copy(const fs::path& file) {
  const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  ::listen(listener, 1);
  // Binding with port 0 let the kernel choose a free port; getsockname writes it into addr, which
  // connect uses below. The socket already listens, so the client can connect before the server
  // thread reaches accept.
  socklen_t len = sizeof addr;
  ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len);
  const auto start = std::chrono::steady_clock::now();
  std::thread server([&] {
    const int s = ::accept(listener, nullptr, nullptr);
    const int fd = ::open(file.c_str(), O_RDONLY);
    std::vector<char> buf(1 << 20);
    ssize_t n;
    while ((n = ::read(fd, buf.data(), buf.size())) > 0) {
      // send may take only part of the buffer: if it accepts 600,000 of 1,048,576 bytes, the next
      // call starts at that offset with 448,576 left.
      for (ssize_t off = 0; off < n;) {
        const ssize_t w = ::send(s, buf.data() + off, static_cast<size_t>(n - off), 0);
        if (w <= 0) break;
        off += w;
      }
    }
    ::close(fd);
    ::close(s);
  });
  const int c = ::socket(AF_INET, SOCK_STREAM, 0);
  ::connect(c, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  std::vector<char> buf(256 * 1024);
  uint64_t got = 0;
  // The loop ends when recv returns 0, which happens once the server thread has closed its side.
  ssize_t n;
  while ((n = ::recv(c, buf.data(), buf.size(), 0)) > 0) got += static_cast<uint64_t>(n);
  // The thread uses this function's locals by reference, so it has to finish before they go away.
  server.join();
  ::close(c);
  ::close(listener);
  const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  return got == kSize ? s : -1;
}

void BM_PeersOriginal200MB(benchmark::State& state) {
  const fs::path file = make_file();
  // The name the file is asked for by: the serving side's lookup returns the path for this string
  // and nothing for any other. The lookup holds it and the path by reference, so both are declared
  // before the endpoints and outlive them.
  const std::string hash(64, 'a');
  brisolt::peers::Options options;
  options.bind_ip = "127.0.0.1";
  auto serving = Peers::start(
      brisolt::peers::Identity::random_secret(),
      [&](const std::string& h) -> std::optional<fs::path> { return h == hash ? std::optional(file) : std::nullopt; },
      [](const auto&) { return false; }, 0, options);
  auto asking = Peers::start(
      brisolt::peers::Identity::random_secret(), [](const std::string&) { return std::nullopt; },
      [](const auto&) { return false; }, 0, options);
  if (!serving || !asking) {
    state.SkipWithError("cannot start the endpoints");
    return;
  }
  // Each side is told about the other before the fetch. Only the serving peer's entry carries an
  // address, since the asking side is the one that fetches.
  const Peer server{(*serving)->key(), "serving", {(*serving)->local_addr()}};
  (*serving)->allow({Peer{(*asking)->key(), "asking", {}}});
  (*asking)->allow({server});
  double quic_total = 0, tcp_total = 0, quic_cpu = 0, tcp_cpu = 0;
  double worst_cpu_ratio = 0, slowest_s = 0;  // the targets hold in every transfer, not on average
  for (auto _ : state) {
    uint64_t got = 0;
    const double cpu0 = cpu_seconds();
    const auto start = std::chrono::steady_clock::now();
    auto r = (*asking)->fetch(
        server, hash,
        [&](std::span<const uint8_t> b) -> brisolt::peers::Result<void> {
          got += b.size();
          return {};
        },
        nullptr);
    const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (!r || got != kSize) {
      state.SkipWithError(r ? "short transfer" : r.error().display().c_str());
      return;
    }
    // This reading closes the fetch's share and opens TCP's. With readings of 1.0, 1.6 and 1.8 s,
    // the fetch used 0.6 s and TCP 0.2 s, a ratio of 3.
    const double cpu1 = cpu_seconds();
    const double t = tcp_copy(file);
    const double tcp_one = cpu_seconds() - cpu1;
    tcp_cpu += tcp_one;
    quic_cpu += cpu1 - cpu0;
    if (tcp_one > 0) worst_cpu_ratio = std::max(worst_cpu_ratio, (cpu1 - cpu0) / tcp_one);
    slowest_s = std::max(slowest_s, s);
    // With manual time the library takes this value, so the TCP copy in the same iteration doesn't
    // count.
    state.SetIterationTime(s);
    quic_total += s;
    tcp_total += t;
  }
  const double n = static_cast<double>(state.iterations());
  state.SetBytesProcessed(static_cast<int64_t>(kSize) * state.iterations());
  // MB here means 10^6 bytes, so the file counts as 209.7 MB: an average of 0.5 s gives about 419
  // MB/s.
  state.counters["peers_MBps"] = static_cast<double>(kSize) / 1e6 / (quic_total / n);
  state.counters["tcp_MBps"] = static_cast<double>(kSize) / 1e6 / (tcp_total / n);
  // Both moved the same bytes, so the ratio of times is TCP's speed over the peers': 0.6 s against
  // 0.2 s gives 3.
  state.counters["tcp_over_peers"] = tcp_total > 0 ? quic_total / tcp_total : 0;
  state.counters["peers_cpu_ms"] = quic_cpu * 1e3 / n;
  state.counters["tcp_cpu_ms"] = tcp_cpu * 1e3 / n;
  state.counters["cpu_over_tcp"] = tcp_cpu > 0 ? quic_cpu / tcp_cpu : 0;
  state.counters["worst_cpu_over_tcp"] = worst_cpu_ratio;
  state.counters["slowest_MBps"] = slowest_s > 0 ? static_cast<double>(kSize) / 1e6 / slowest_s : 0;
  state.counters["target_MBps"] = 400;
  state.counters["target_cpu_over_tcp"] = 4;
}
BENCHMARK(BM_PeersOriginal200MB)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  std::error_code ec;
  // The error_code overload keeps this from throwing when no benchmark ran and the file was never
  // made.
  fs::remove(fs::temp_directory_path() / ("brisolt-peers-bench-" + std::to_string(::getpid())), ec);
  return 0;
}
