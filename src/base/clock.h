// The wall clock, replaceable so tests can stand it still, step it back or put it before 1970;
// and the monotonic clock with its waits, handed in as a seam so tests never sleep.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <stop_token>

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

using SteadyTime = std::chrono::steady_clock::time_point;

// Monotonic time and waiting. Production passes Steady::system(); tests pass a manual clock's
// (tests/support/manual_clock.h), which moves only when the test says so.
struct Steady {
  std::function<SteadyTime()> now;
  // Blocks until `deadline` has come (true) or `stop` is requested (false), whichever is first.
  std::function<bool(SteadyTime deadline, std::stop_token stop)> wait_until;

  static Steady system();
};

// `t` plus `d`, pinned to the clock's last instant instead of wrapping (durations from the
// network can be anything).
SteadyTime saturating_add(SteadyTime t, std::chrono::nanoseconds d);
SteadyTime saturating_add_seconds(SteadyTime t, uint64_t seconds);

}  // namespace brisolt::base
