#include "base/clock.h"

#include <atomic>
#include <ctime>
#include <mutex>

namespace brisolt::base {
namespace {
std::mutex g_mu;
WallClockFn g_clock;
// Ids and stamps read the clock on every commit: skip the lock unless a test installed a clock.
std::atomic<bool> g_installed{false};
}  // namespace

WallTime system_wall_time() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  return WallTime{static_cast<int64_t>(ts.tv_sec), static_cast<uint32_t>(ts.tv_nsec)};
}

WallTime wall_now() {
  if (!g_installed.load(std::memory_order_acquire)) return system_wall_time();
  WallClockFn fn;
  {
    std::lock_guard lock(g_mu);
    fn = g_clock;
  }
  return fn ? fn() : system_wall_time();
}

void set_wall_clock(WallClockFn fn) {
  std::lock_guard lock(g_mu);
  g_installed.store(static_cast<bool>(fn), std::memory_order_release);
  g_clock = std::move(fn);
}

}  // namespace brisolt::base
