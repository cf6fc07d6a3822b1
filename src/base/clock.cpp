#include "base/clock.h"

#include <ctime>
#include <mutex>

namespace brisolt::base {
namespace {
std::mutex g_mu;
WallClockFn g_clock;
}  // namespace

WallTime system_wall_time() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  return WallTime{static_cast<int64_t>(ts.tv_sec), static_cast<uint32_t>(ts.tv_nsec)};
}

WallTime wall_now() {
  WallClockFn fn;
  {
    std::lock_guard lock(g_mu);
    fn = g_clock;
  }
  return fn ? fn() : system_wall_time();
}

void set_wall_clock(WallClockFn fn) {
  std::lock_guard lock(g_mu);
  g_clock = std::move(fn);
}

}  // namespace brisolt::base
