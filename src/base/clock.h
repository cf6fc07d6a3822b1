// The wall clock, replaceable so tests can stand it still, step it back or put it before 1970.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>

namespace brisolt::base {

// Time since the Unix epoch; negative before 1970.
struct WallTime {
  int64_t seconds = 0;
  uint32_t nanos = 0;  // 0..999'999'999, added to seconds
};

using WallClockFn = std::function<WallTime()>;

WallTime system_wall_time();
// The process-wide wall clock: the system's unless a test installed its own.
WallTime wall_now();
void set_wall_clock(WallClockFn fn);  // empty restores the system clock

// Installs a clock for one scope.
class ScopedWallClock {
 public:
  explicit ScopedWallClock(WallClockFn fn) { set_wall_clock(std::move(fn)); }
  ~ScopedWallClock() { set_wall_clock({}); }
  ScopedWallClock(const ScopedWallClock&) = delete;
  ScopedWallClock& operator=(const ScopedWallClock&) = delete;
};

}  // namespace brisolt::base
