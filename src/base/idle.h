// Work the user never waits for (the catalog check, the similar and level passes at start): it
// runs at idle CPU and I/O priority, steps aside while the user interacts, and ends at once when
// asked to stop, so it never competes with a frame or a click and never delays a quit.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <stop_token>

#include "base/clock.h"

namespace brisolt::base {

// The calling thread gets only the processor time and disk nobody else wants (SCHED_IDLE, the idle
// I/O class). There is no way back for an unprivileged thread: only for threads of such work.
// False when the system refused (logged).
bool run_at_idle_priority();

// When the user last pressed, moved, scrolled or typed; background work waits while that is
// recent.
class Interaction {
 public:
  static constexpr std::chrono::milliseconds kSettle{750};

  explicit Interaction(Steady steady, std::chrono::nanoseconds settle = kSettle);

  // The user interacted now (any thread; the frame loop calls it for every frame with input).
  void touched();
  // No interaction within the settling time.
  bool quiet() const;
  // Blocks while the user interacts: until the settling time has passed since the last touch, or
  // `stop` is requested. True when the work may go on, false when it is to stop.
  bool wait_quiet(std::stop_token stop) const;

 private:
  Steady steady_;
  std::chrono::nanoseconds settle_;
  std::atomic<std::int64_t> last_{0};  // steady nanoseconds of the last touch; 0: never
};

// The process's, on the system clock.
Interaction& interaction();

}  // namespace brisolt::base
