/*
 * Supplies wall time that can be swapped process-wide, a steady clock whose wait can be stopped,
 * and deadline sums that saturate. The installed wall clock sits behind a mutex, with an atomic
 * flag that lets readers skip the lock when none is set.
 */
#include "base/clock.h"

#include <atomic>
#include <condition_variable>
#include <ctime>
#include <limits>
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
    // The function is copied under the lock but called outside it, so it may use this clock API
    // itself without deadlocking.
    std::lock_guard lock(g_mu);
    fn = g_clock;
  }
  // Empty when the clock was removed between the flag check and the lock.
  return fn ? fn() : system_wall_time();
}

void set_wall_clock(WallClockFn fn) {
  std::lock_guard lock(g_mu);
  g_installed.store(static_cast<bool>(fn), std::memory_order_release);
  g_clock = std::move(fn);
}

Steady Steady::system() {
  return Steady{
      [] { return std::chrono::steady_clock::now(); },
      [](SteadyTime deadline, std::stop_token stop) {
        std::mutex mu;
        std::condition_variable_any cv;
        std::unique_lock lock(mu);
        // Nothing but a stop request notifies this condition, so waking means stop or deadline.
        cv.wait_until(lock, stop, deadline, [] { return false; });
        return !stop.stop_requested();
      },
  };
}

SteadyTime saturating_add(SteadyTime t, std::chrono::nanoseconds d) {
  using Rep = SteadyTime::duration::rep;
  const Rep base = t.time_since_epoch().count();
  const Rep step = std::chrono::duration_cast<SteadyTime::duration>(d).count();
  Rep sum;
  // Addition overflows only towards the sign of `step`, so that sign picks the limit.
  if (__builtin_add_overflow(base, step, &sum))
    sum = step > 0 ? std::numeric_limits<Rep>::max() : std::numeric_limits<Rep>::min();
  return SteadyTime(SteadyTime::duration(sum));
}

SteadyTime saturating_add_seconds(SteadyTime t, uint64_t seconds) {
  using Rep = std::chrono::nanoseconds::rep;
  // This comes to 9'223'372'036 seconds; anything larger would overflow when converted to
  // nanoseconds below.
  constexpr uint64_t kMaxSeconds = static_cast<uint64_t>(std::numeric_limits<Rep>::max()) / 1'000'000'000;
  if (seconds > kMaxSeconds) return SteadyTime::max();
  return saturating_add(t, std::chrono::seconds(static_cast<int64_t>(seconds)));
}

}  // namespace brisolt::base
