/*
 * Checks the deadline arithmetic, the system clock's wait and the manual clock that stands in for
 * it in tests. A wait returns true when its deadline is reached and false when a stop ends it.
 * Tests with a blocked thread on the manual clock call await_waiters before they move time or
 * request the stop, so the thread is known to be waiting by then.
 */
#include "base/clock.h"

#include <gtest/gtest.h>

#include <limits>
#include <thread>

#include "support/manual_clock.h"

namespace brisolt::base {
namespace {

using namespace std::chrono_literals;

TEST(SteadyClock, SaturatingAdd) {
  const SteadyTime start(1000s);
  struct Row {
    const char* name;
    SteadyTime t;
    std::chrono::nanoseconds d;
    SteadyTime want;
  };
  // Plain addition would overflow the signed count in the last three rows, so the sum is held at
  // the nearest end: one second before max plus 2 s gives max, not a time far in the past.
  const Row rows[] = {
      {"plain", start, 5s, SteadyTime(1005s)},
      {"negative", start, -5s, SteadyTime(995s)},
      {"past the end", SteadyTime::max() - 1s, 2s, SteadyTime::max()},
      {"huge", start, std::chrono::nanoseconds::max(), SteadyTime::max()},
      {"before the start", SteadyTime::min() + 1s, -2s, SteadyTime::min()},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    EXPECT_EQ(saturating_add(r.t, r.d), r.want);
  }
  struct SecondsRow {
    uint64_t seconds;
    SteadyTime want;
  };
  // 2^62 seconds overflow as soon as they are turned into nanoseconds, before start is added, so
  // the conversion has to saturate as well as the sum.
  const SecondsRow seconds[] = {
      {0, start},
      {3600, SteadyTime(4600s)},
      {std::numeric_limits<uint64_t>::max(), SteadyTime::max()},
      {uint64_t{1} << 62, SteadyTime::max()},
      {9'223'372'036, SteadyTime::max()},  // the last whole second fits, plus start overflows
  };
  for (const auto& r : seconds) {
    SCOPED_TRACE(r.seconds);
    EXPECT_EQ(saturating_add_seconds(start, r.seconds), r.want);
  }
}

TEST(SteadyClock, SystemWaitEndsAtDeadlineOrStop) {
  const Steady steady = Steady::system();
  const SteadyTime before = steady.now();
  // A deadline already past counts as reached, so the wait returns true at once.
  EXPECT_TRUE(steady.wait_until(before - 1s, {}));
  std::stop_source stop;
  stop.request_stop();
  EXPECT_FALSE(steady.wait_until(SteadyTime::max(), stop.get_token()));

  // A stop requested while the wait blocks wakes it.
  std::stop_source later;
  // The request may come before or after the thread starts to wait; the result must be false
  // either way.
  std::jthread waiter([&] { EXPECT_FALSE(steady.wait_until(SteadyTime::max(), later.get_token())); });
  later.request_stop();
  waiter.join();
  EXPECT_GE(steady.now(), before);
}

TEST(ManualClock, WaitsBlockUntilAdvanced) {
  testing::ManualClock clock;
  const Steady steady = clock.steady();
  const SteadyTime deadline = steady.now() + 10s;
  // Written by the waiter and read only after the join, so it needs no lock.
  SteadyTime woke;
  std::jthread waiter([&] {
    EXPECT_TRUE(steady.wait_until(deadline, {}));
    woke = steady.now();
  });
  clock.await_waiters(1);
  // Four of the ten seconds must not end the wait; an early wake would leave woke 6 s short of the
  // deadline.
  clock.advance(4s);
  clock.advance(6s);
  waiter.join();
  EXPECT_EQ(woke, deadline);
  EXPECT_EQ(clock.waiters(), 0u);
  EXPECT_EQ(clock.deadlines(), std::vector<SteadyTime>{deadline});
}

TEST(ManualClock, StopWakesABlockedWait) {
  testing::ManualClock clock;
  const Steady steady = clock.steady();
  std::stop_source stop;
  std::jthread waiter([&] { EXPECT_FALSE(steady.wait_until(steady.now() + 1h, stop.get_token())); });
  clock.await_waiters(1);
  stop.request_stop();
  waiter.join();
}

TEST(ManualClock, JumpModeMovesTimeToTheDeadline) {
  testing::ManualClock clock(testing::ManualClock::Waits::Jump);
  const Steady steady = clock.steady();
  const SteadyTime start = steady.now();
  // No second thread is needed here, because the wait itself moves the clock.
  EXPECT_TRUE(steady.wait_until(start + 30s, {}));
  EXPECT_EQ(steady.now(), start + 30s);
  EXPECT_TRUE(steady.wait_until(start + 5s, {}));  // already past: time does not go back
  EXPECT_EQ(steady.now(), start + 30s);
  std::stop_source stop;
  stop.request_stop();
  // A stopped wait returns false and must leave the time where it was.
  EXPECT_FALSE(steady.wait_until(start + 60s, stop.get_token()));
  EXPECT_EQ(steady.now(), start + 30s);
}

}  // namespace
}  // namespace brisolt::base
