#include "base/idle.h"

#include <sched.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/log.h"

namespace brisolt::base {

namespace {

// From linux/ioprio.h, which not every libc's headers carry.
constexpr int kIoprioWhoProcess = 1;
constexpr int kIoprioClassIdle = 3;
constexpr int kIoprioClassShift = 13;

std::int64_t ns_of(SteadyTime t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

}  // namespace

bool run_at_idle_priority() {
  bool ok = true;
  sched_param param{};
  param.sched_priority = 0;
  // On Linux the "process" of sched_setscheduler and ioprio_set is the calling thread.
  if (::sched_setscheduler(0, SCHED_IDLE, &param) != 0) {
    logger("brisolt::base")->warn("couldn't lower the thread's processor priority: {}", std::strerror(errno));
    ok = false;
  }
  const int tid = static_cast<int>(::syscall(SYS_gettid));
  if (::syscall(SYS_ioprio_set, kIoprioWhoProcess, tid, kIoprioClassIdle << kIoprioClassShift) != 0) {
    logger("brisolt::base")->warn("couldn't lower the thread's disk priority: {}", std::strerror(errno));
    ok = false;
  }
  return ok;
}

Interaction::Interaction(Steady steady, std::chrono::nanoseconds settle)
    : steady_(std::move(steady)), settle_(settle) {}

void Interaction::touched() { last_.store(ns_of(steady_.now()), std::memory_order_relaxed); }

bool Interaction::quiet() const {
  const std::int64_t last = last_.load(std::memory_order_relaxed);
  return last == 0 || ns_of(steady_.now()) - last >= settle_.count();
}

bool Interaction::wait_quiet(std::stop_token stop) const {
  for (;;) {
    if (stop.stop_requested()) return false;
    const std::int64_t last = last_.load(std::memory_order_relaxed);
    if (last == 0) return true;
    const SteadyTime until{std::chrono::duration_cast<SteadyTime::duration>(std::chrono::nanoseconds(last) + settle_)};
    if (steady_.now() >= until) return true;
    // A touch meanwhile moves the end: looked at again after the wait.
    if (!steady_.wait_until(until, stop)) return false;
  }
}

Interaction& interaction() {
  // Never destroyed: threads still pausing at the process's end must find it whole.
  static Interaction* it = new Interaction(Steady::system());
  return *it;
}

}  // namespace brisolt::base
