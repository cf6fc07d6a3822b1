/*
 * Checks that background work pauses while the user is active, that a stop ends the pause, and
 * that a thread can drop itself to idle priority. The pause tests wait on a second thread against
 * a manual clock, while the priority test asks the Linux kernel for the result.
 */
#include "base/idle.h"

#include <sched.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "support/manual_clock.h"

namespace brisolt::base {
namespace {

using namespace std::chrono_literals;

TEST(Idle, WorkWaitsWhileTheUserInteracts) {
  testing::ManualClock clock;
  Interaction user(clock.steady(), 500ms);
  std::stop_source never;
  EXPECT_TRUE(user.quiet()) << "nobody touched anything yet";
  EXPECT_TRUE(user.wait_quiet(never.get_token()));

  user.touched();
  EXPECT_FALSE(user.quiet());
  auto waited = std::async(std::launch::async, [&] { return user.wait_quiet(never.get_token()); });
  clock.await_waiters(1);
  // The first touch would end the pause at 500 ms, but the touch at 300 moves the end to 800. At
  // 600 the waiter must therefore still be held, and the last 200 ms release it.
  clock.advance(300ms);
  user.touched();  // still at work: the pause lasts 500 ms from here
  clock.advance(300ms);
  clock.await_idle(1);
  EXPECT_EQ(waited.wait_for(0s), std::future_status::timeout) << "went on while the user worked";
  clock.advance(200ms);
  EXPECT_TRUE(waited.get());
  EXPECT_TRUE(user.quiet());
}

TEST(Idle, AStopEndsThePauseAtOnce) {
  testing::ManualClock clock;
  Interaction user(clock.steady(), 500ms);
  std::stop_source stop;
  user.touched();
  auto waited = std::async(std::launch::async, [&] { return user.wait_quiet(stop.get_token()); });
  clock.await_waiters(1);
  stop.request_stop();
  EXPECT_FALSE(waited.get());
  EXPECT_FALSE(user.wait_quiet(stop.get_token())) << "stopped before it waits";
}

TEST(Idle, AThreadAtIdlePriorityGetsOnlyIdleTimeAndDisk) {
  // The change applies to the calling thread, so it runs on a throwaway one and the test runner
  // keeps its priority.
  std::thread([] {
    ASSERT_TRUE(run_at_idle_priority());
    EXPECT_EQ(::sched_getscheduler(0), SCHED_IDLE);
    const long io = ::syscall(SYS_ioprio_get, 1, static_cast<int>(::syscall(SYS_gettid)));
    EXPECT_EQ(io >> 13, 3) << "the idle I/O class";
  }).join();
  EXPECT_NE(::sched_getscheduler(0), SCHED_IDLE) << "the caller's own priority stays";
}

}  // namespace
}  // namespace brisolt::base
