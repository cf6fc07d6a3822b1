// A monotonic clock that moves only when a test advances it, with waits that block until it
// does (or, in auto mode, jump the clock to their deadline at once).
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <set>
#include <vector>

#include "base/clock.h"

namespace brisolt::testing {

class ManualClock {
 public:
  enum class Waits { Block, Jump };

  // Starts well after the steady clock's epoch so code subtracting from it stays positive.
  explicit ManualClock(Waits waits = Waits::Block);

  base::SteadyTime now() const;
  void advance(std::chrono::nanoseconds d);

  // Threads blocked in a wait right now, and the deadlines every wait asked for so far.
  std::size_t waiters() const;
  std::vector<base::SteadyTime> deadlines() const;
  // Blocks (on a condition, never by sleeping) until at least `n` threads wait.
  void await_waiters(std::size_t n) const;
  // Blocks until at least `n` waits have begun since the clock was made.
  void await_waits(std::size_t n) const;
  // Blocks until at least `n` threads wait and none of them has a deadline already reached (each
  // woken thread has got on and waits again, or left).
  void await_idle(std::size_t n) const;

  // The seam bound to this clock; the clock must outlive every copy.
  base::Steady steady();

 private:
  bool wait_until(base::SteadyTime deadline, std::stop_token stop);

  mutable std::mutex mu_;
  mutable std::condition_variable_any cv_;
  Waits mode_;
  base::SteadyTime now_;
  std::size_t waiting_ = 0;
  std::vector<base::SteadyTime> deadlines_;
  std::multiset<base::SteadyTime> active_;  // deadlines of the waits under way
};

}  // namespace brisolt::testing
