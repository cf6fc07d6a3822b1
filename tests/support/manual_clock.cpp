/*
 * Keeps a settable time behind one mutex and one condition variable, shared by the threads that
 * wait on the clock and the test that drives it. Advancing the time wakes the waiters, and each
 * wait signals its start and end so that the await functions can recheck their counts.
 */
#include "support/manual_clock.h"

namespace brisolt::testing {

ManualClock::ManualClock(Waits waits) : mode_(waits), now_(base::SteadyTime(std::chrono::hours(24 * 365))) {}

base::SteadyTime ManualClock::now() const {
  std::lock_guard lock(mu_);
  return now_;
}

void ManualClock::advance(std::chrono::nanoseconds d) {
  {
    std::lock_guard lock(mu_);
    now_ = base::saturating_add(now_, d);
  }
  cv_.notify_all();
}

std::size_t ManualClock::waiters() const {
  std::lock_guard lock(mu_);
  return waiting_;
}

std::vector<base::SteadyTime> ManualClock::deadlines() const {
  std::lock_guard lock(mu_);
  return deadlines_;
}

void ManualClock::await_waiters(std::size_t n) const {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return waiting_ >= n; });
}

void ManualClock::await_idle(std::size_t n) const {
  std::unique_lock lock(mu_);
  // The set is ordered, so its first element is the earliest deadline; if that is still ahead of
  // now_, so are the others.
  cv_.wait(lock, [&] { return waiting_ >= n && (active_.empty() || *active_.begin() > now_); });
}

void ManualClock::await_waits(std::size_t n) const {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return deadlines_.size() >= n; });
}

bool ManualClock::wait_until(base::SteadyTime deadline, std::stop_token stop) {
  std::unique_lock lock(mu_);
  deadlines_.push_back(deadline);
  if (mode_ == Waits::Jump) {
    if (stop.stop_requested()) return false;
    if (now_ < deadline) now_ = deadline;
    return true;
  }
  ++waiting_;
  const auto mine = active_.insert(deadline);
  cv_.notify_all();
  // A stop request ends the wait early; the result is then false unless the deadline has been
  // reached.
  const bool came = cv_.wait(lock, stop, [&] { return now_ >= deadline; });
  active_.erase(mine);
  --waiting_;
  cv_.notify_all();
  return came;
}

base::Steady ManualClock::steady() {
  return base::Steady{
      [this] { return now(); },
      [this](base::SteadyTime deadline, std::stop_token stop) { return wait_until(deadline, stop); },
  };
}

}  // namespace brisolt::testing
