/*
 * Runs the sync loop on a real thread against a manual clock and checks when runs happen and what
 * status and flags they leave behind. start() gives the loop its callbacks and shared state,
 * step() moves time from one deadline to the next, and send() delivers a command. Whenever these
 * helpers wake the loop, they block until it has registered its next wait, so a test looks at the
 * results only once the loop has settled. The small timing, cursor and text helpers are checked
 * first, without a thread.
 */
#include "runners/sync_runner.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "runners/updater.h"
#include "support/manual_clock.h"

namespace brisolt::desktop::sync {
namespace {

using namespace std::chrono_literals;
using brisolt::sync::Error;
using brisolt::sync::Result;
using brisolt::sync::SyncReport;
using brisolt::testing::ManualClock;

// The factor is 80 percent plus 0.04 percent for each unit of n, the last three digits of the
// nanoseconds. With n 999 that is 119.96 percent, so 10 s becomes 11.996 s. A time before 1970
// counts as n 0 whatever its nanoseconds, so 300 s becomes 240 s.
TEST(Jitter, SpreadsByTheSubSecondNanoseconds) {
  struct Row {
    const char* name;
    std::uint64_t seconds;
    base::WallTime now;
    std::chrono::nanoseconds want;
  };
  const std::vector<Row> rows = {
      {"n 0: 80 percent", 5, {1'700'000'000, 0}, 4s},
      {"n 500: the whole wait", 5, {1'700'000'000, 500}, 5s},
      {"n 999: just under 120 percent", 10, {1'700'000'000, 999}, 11'996'000'000ns},
      {"only the last three digits count", 10, {1'700'000'000, 123'456'999}, 11'996'000'000ns},
      {"before 1970 counts as n 0", 300, {-5, 999}, 240s},
      {"no wait", 0, {1'700'000'000, 700}, 0ns},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    EXPECT_EQ(jitter(r.seconds, r.now), r.want);
  }
  // Replaces the process wall clock until the test ends, so the one-argument call has a known n:
  // 250 gives 90 percent of 100 s.
  base::ScopedWallClock fixed([] { return base::WallTime{1'700'000'000, 250}; });
  EXPECT_EQ(jitter(100), 90s) << "the process clock when none is given";
}

// Doubling 160 would give 320, so the cap takes over there, and 300 maps to itself. Nine values
// show the cap reached once and then held twice.
TEST(Backoff, DoublesUpToThreeHundred) {
  std::vector<std::uint64_t> seen;
  for (std::uint64_t b = kFirstBackoff; seen.size() < 9; b = next_backoff(b)) seen.push_back(b);
  EXPECT_EQ(seen, (std::vector<std::uint64_t>{5, 10, 20, 40, 80, 160, 300, 300, 300}));
}

// A lower value leaves the cursor alone, so a late report can't move it backwards: 7 against 10
// keeps 10, while 12 replaces it.
TEST(Cursor, OnlyRises) {
  std::atomic<std::int64_t> c{10};
  raise_cursor(c, 7);
  EXPECT_EQ(c.load(), 10);
  raise_cursor(c, 12);
  EXPECT_EQ(c.load(), 12);
}

TEST(TooOld, NamesTheUpdaterOrTheSite) {
  EXPECT_EQ(too_old_text(true), "this version is too old to sync; install the update");
  EXPECT_EQ(too_old_text(false),
            std::string("this version is too old to sync; download the new one from ") + kProductSite);
}

// The sync thread's loop on a manual clock, with the sync run, the pending check and the pull
// cursor played by the test.
class Runner : public ::testing::Test {
 protected:
  ManualClock clock;
  base::ScopedWallClock wall{[] { return base::WallTime{1'700'000'000, 500}; }};  // jitter factor 1
  // The loop's callbacks take this for runs, answers and pending. Tests fill answers without it,
  // which works only because they do so before the loop starts or while it waits.
  std::mutex mu;
  std::vector<base::SteadyTime> runs;
  std::deque<Result<SyncReport>> answers;  // then successes with nothing moved
  bool pending = false;
  // Called at the start of a run, before mu is taken and before the run is counted, so it may lock
  // mu itself or block without holding up run_count().
  std::function<void()> during_run;
  std::shared_ptr<StatusCell> status = std::make_shared<StatusCell>(nullptr);
  std::shared_ptr<std::atomic<bool>> changed = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<media::Requests> requests = std::make_shared<media::Requests>();
  std::shared_ptr<std::atomic<bool>> stop = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<std::atomic<std::int64_t>> cursor = std::make_shared<std::atomic<std::int64_t>>(0);
  std::shared_ptr<std::atomic<bool>> pulled = std::make_shared<std::atomic<bool>>(false);
  std::stop_source stop_source;
  std::optional<base::Sender<Cmd>> tx;
  std::thread thread;

  // The flag belongs to the process, so a value left by an earlier test would otherwise leak into
  // this one.
  void SetUp() override { updater::NEEDED.store(false); }
  // The loop's callbacks capture the fixture, so the thread has to be joined before the members
  // are destroyed.
  void TearDown() override { end(); }

  // The waits are counted before the thread exists because the clock keeps the deadlines of an
  // earlier start; a second start must still wait for a new one. On return the first run is over
  // and the loop is waiting.
  void start() {
    const auto waits = clock.deadlines().size();
    auto [s, r] = base::bounded_channel<Cmd>(kCommandRoom);
    // This is the only sender, and the loop ends when it goes, so it has to outlive start().
    tx.emplace(std::move(s));
    RunnerParts p;
    p.clock = clock.steady();
    p.sync = [this]() -> Result<SyncReport> {
      if (during_run) during_run();
      std::lock_guard lock(mu);
      runs.push_back(clock.now());
      if (answers.empty()) return SyncReport{};
      auto a = std::move(answers.front());
      answers.pop_front();
      return a;
    };
    p.pending = [this] {
      std::lock_guard lock(mu);
      return pending;
    };
    p.pull_cursor = [] { return std::optional<std::int64_t>(40); };
    p.status = status;
    p.changed = changed;
    p.requests = requests;
    p.stop = stop;
    p.stop_token = stop_source.get_token();
    p.cursor = cursor;
    p.pulled = pulled;
    thread = std::thread(run_loop, std::move(p), std::move(r));
    clock.await_waits(waits + 1);
  }
  // Does nothing when the thread was never started or the test joined it itself. The flag is set
  // before the stop is requested, so a loop woken by the request already sees it.
  void end() {
    if (!thread.joinable()) return;
    stop->store(true);
    stop_source.request_stop();
    thread.join();
  }
  // Moves the clock to `t`, letting the runner act at each deadline on the way.
  void step_until(base::SteadyTime t) {
    // The last recorded deadline is the one the loop sleeps on now. Each one up to and including t
    // is reached exactly, and the loop must register another before time moves again; a single big
    // jump would make runs happen late and spoil their recorded times. What is left before t is
    // then added without waking anything.
    for (;;) {
      const auto ds = clock.deadlines();
      const auto next = ds.back();
      if (next > t) {
        if (t > clock.now()) clock.advance(t - clock.now());
        return;
      }
      clock.advance(next - clock.now());
      clock.await_waits(ds.size() + 1);
    }
  }
  void step(std::chrono::nanoseconds d) { step_until(clock.now() + d); }
  // Even an ignored command makes the loop wait again, so one more deadline proves that it was
  // received. This can't be used while a run is blocked, since the loop wouldn't get back to
  // waiting.
  void send(Cmd c) {
    const auto n = clock.deadlines().size();
    ASSERT_TRUE(tx->send(c));
    clock.await_waits(n + 1);
  }
  // Times count from the first run, so the expected lists start at 0 ms. Without runs the result
  // is empty and front() is not reached.
  std::vector<std::chrono::milliseconds> run_times() {
    std::lock_guard lock(mu);
    std::vector<std::chrono::milliseconds> out;
    for (auto r : runs) out.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(r - runs.front()));
    return out;
  }
  std::size_t run_count() {
    std::lock_guard lock(mu);
    return runs.size();
  }
  Phase phase() { return status->copy().phase; }
};

TEST_F(Runner, FirstRunAtOnceThenNudgesBatchAfterOneAndAHalfSeconds) {
  start();
  EXPECT_EQ(run_count(), 1u) << "before any nudge";
  EXPECT_EQ(phase(), Phase{Phase::Idle{}});
  step(10s);
  send(Cmd::Nudge);  // at 10 s
  step(1s);
  send(Cmd::Nudge);  // at 11 s: does not postpone
  // The run falls due at 11.5 s, 1.5 s after the first nudge. Had the second nudge restarted the
  // delay, it would have come at 12.5 s.
  step(5s);
  EXPECT_EQ(run_times(), (std::vector<std::chrono::milliseconds>{0ms, 11'500ms}));
}

// Shared albums wait for the first complete pull: the first successful run raises the flag and
// wakes the media runner, even when it brought nothing new; a failed run raises nothing.
TEST_F(Runner, TheFirstSuccessfulRunMarksThePullAndWakesTheMediaRunner) {
  answers.push_back(std::unexpected(Error::network("connection refused")));
  start();
  EXPECT_EQ(run_count(), 1u);
  EXPECT_FALSE(pulled->load()) << "the first run failed";
  EXPECT_FALSE(requests->take_wake());
  step(10s);  // the back-off's run succeeds with nothing new
  ASSERT_EQ(run_count(), 2u);
  EXPECT_TRUE(pulled->load());
  EXPECT_TRUE(requests->take_wake());
  // The run comes 1.5 s after the nudge, inside the 2 s step. Since take_wake() above cleared the
  // wake, a new one could only come from this run.
  send(Cmd::Nudge);
  step(2s);
  ASSERT_EQ(run_count(), 3u);
  EXPECT_FALSE(requests->take_wake()) << "later runs without news wake nothing";
}

TEST_F(Runner, PendingOperationsAreFoundByTheTickAndPushedSoonAfter) {
  start();
  step(3s);
  {
    std::lock_guard lock(mu);
    pending = true;  // an import's operations, no nudge
  }
  // Ticks come every 2 s: the one at 4 s finds them, the run follows 1.5 s later; the run leaves
  // operations pending, so another follows 1.5 s after it.
  during_run = [this] {
    // The hook runs before its own run is counted, so a size of 2 means the third run is starting.
    // The second run therefore still leaves operations pending, and the third ends the chain.
    std::lock_guard lock(mu);
    if (runs.size() == 2) pending = false;
  };
  step(10s);
  EXPECT_EQ(run_times(), (std::vector<std::chrono::milliseconds>{0ms, 5'500ms, 7'000ms}));
}

TEST_F(Runner, WithNothingToDoARunEveryNineHundredSeconds) {
  start();
  step(1801s);
  const auto t = run_times();
  ASSERT_EQ(t.size(), 3u);
  // The 2-second tick notices the period: the run comes at the first tick at or past 900 s.
  EXPECT_EQ(t[1], 900s);
  EXPECT_EQ(t[2], 1800s);
}

TEST_F(Runner, FailuresBackOffAndTheServerWaitIsCapped) {
  // Ten answers in order: eight failures, one success to reset the back-off, then one more failure
  // to show where it restarts.
  for (int i = 0; i < 8; ++i) answers.push_back(std::unexpected(Error::network("connection refused")));
  answers.push_back(SyncReport{});
  answers.push_back(std::unexpected(Error::network("again")));
  start();
  std::vector<std::uint64_t> waits;
  auto note_wait = [&] {
    const auto p = phase();
    const auto* r = std::get_if<Phase::Retrying>(&p.value);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->error, "network: connection refused");
    // The fixed wall clock gives a jitter factor of exactly 1, so whole seconds lose nothing here
    // and can be compared with the plain back-off values.
    waits.push_back(
        static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(r->until - clock.now()).count()));
  };
  for (int i = 0; i < 8; ++i) {
    note_wait();
    send(Cmd::Nudge);  // ignored while retrying
    EXPECT_EQ(run_count(), static_cast<std::size_t>(i + 1));
    // Stepping exactly the noted wait lands on the retry, so each pass adds one run, and the
    // eighth pass brings the ninth.
    step(std::chrono::seconds(waits.back()));
  }
  EXPECT_EQ(waits, (std::vector<std::uint64_t>{5, 10, 20, 40, 80, 160, 300, 300}));
  EXPECT_EQ(phase(), Phase{Phase::Idle{}}) << "the ninth run succeeded";
  send(Cmd::Nudge);
  step(1500ms);
  const auto p = phase();
  const auto* r = std::get_if<Phase::Retrying>(&p.value);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->until - clock.now(), 5s) << "a success brings the back-off back to 5";

  // A busy server: its wait, at most an hour, and nudges ignored meanwhile.
  answers.push_back(std::unexpected(Error::wait("busy", 7200)));
  step(5s);
  const auto w = phase();
  ASSERT_TRUE(std::holds_alternative<Phase::Waiting>(w.value));
  EXPECT_EQ(std::get<Phase::Waiting>(w.value).until - clock.now(), 3600s);
  EXPECT_EQ(std::get<Phase::Waiting>(w.value).message, "busy");
  const auto before = run_count();
  send(Cmd::Nudge);
  step(3599s);
  EXPECT_EQ(run_count(), before);
  step(1s);
  EXPECT_EQ(run_count(), before + 1);
}

TEST_F(Runner, RefusalsStopUntilThePeriodicRun) {
  struct Row {
    const char* name;
    Error error;
    std::string message;
    bool needed;
  };
  const std::vector<Row> rows = {
      {"401", Error::refused(401, "who?"), "signed out; sign in again", false},
      {"403", Error::refused(403, "no"), "this library isn't on your account", false},
      {"other", Error::refused(418, "teapot"), "the server refused (418): teapot", false},
      {"too old", Error::too_old(), too_old_text(false), true},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    updater::NEEDED.store(false);
    // Two equal refusals, one for the run at start and one for the periodic run 900 s later.
    answers = {std::unexpected(r.error), std::unexpected(r.error)};
    runs.clear();
    start();
    EXPECT_EQ(phase(), Phase{Phase::Stopped{r.message}});
    // exchange() clears the flag as it reads it, so the second check below can pass only if the
    // later run raised it again.
    EXPECT_EQ(updater::NEEDED.exchange(false), r.needed);
    {
      std::lock_guard lock(mu);
      pending = true;  // not looked at while stopped
    }
    send(Cmd::Nudge);  // ignored
    step(899s);
    EXPECT_EQ(run_count(), 1u);
    step(1s);
    EXPECT_EQ(run_count(), 2u) << "one more run 900 s after the last began";
    EXPECT_EQ(updater::NEEDED.exchange(false), r.needed) << "raised once per such run";
    {
      std::lock_guard lock(mu);
      pending = false;
    }
    end();
    *stop = false;
    // A stop that was requested can't be withdrawn from its source, so the next row needs a new
    // one, just as it needs the flag lowered.
    stop_source = std::stop_source();
  }
}

TEST_F(Runner, ChangesRaiseTheFlagWakeTheMediaAndCount) {
  SyncReport nothing;
  nothing.pushed = 3;
  SyncReport some;
  some.pushed = 1;
  some.applied = 2;
  answers = {nothing, some};
  start();
  EXPECT_FALSE(changed->load()) << "a run that pulled nothing";
  EXPECT_TRUE(requests->take_wake()) << "only because it was the first: the publisher may go";
  EXPECT_EQ(cursor->load(), 40);
  send(Cmd::Nudge);
  step(2s);
  EXPECT_TRUE(changed->exchange(false));
  EXPECT_TRUE(requests->take_wake());
  // The counts add up over both runs: 3 and 1 pushed make 4, while pulled takes the 2 applied by
  // the second run.
  const Status s = status->copy();
  EXPECT_EQ(s.pushed, 4u);
  EXPECT_EQ(s.pulled, 2u);
  ASSERT_TRUE(s.last_synced);
  EXPECT_EQ(s.last_synced->seconds, 1'700'000'000);
}

// A run that found the catalog damaged while writing a snapshot still succeeded; the finding
// stays in the status for the window to tell, and a later run without one does not clear it.
TEST_F(Runner, ADamagedCatalogFoundByARunStaysInTheStatus) {
  SyncReport damaged;
  damaged.damaged = "row 3 missing from index files_asset";
  answers = {SyncReport{}, damaged, SyncReport{}};
  start();
  EXPECT_FALSE(status->copy().catalog_damaged);
  // Run 2 reports the damage and run 3 reports none, yet both passes expect the same text. The
  // phase stays idle because damage is not a failed run.
  for (int run = 2; run <= 3; ++run) {
    SCOPED_TRACE(run);
    send(Cmd::Nudge);
    step(2s);
    ASSERT_EQ(run_count(), static_cast<std::size_t>(run));
    EXPECT_EQ(phase(), Phase{Phase::Idle{}});
    EXPECT_EQ(status->copy().catalog_damaged, std::optional<std::string>("row 3 missing from index files_asset"));
  }
}

TEST_F(Runner, StopEndsTheLoopAfterTheRunUnderWay) {
  std::mutex gate_mu;
  std::condition_variable gate_cv;
  bool in_run = false, release = false;
  start();
  // Set after start(), so the first run passes freely and only the nudged one is held at the gate.
  during_run = [&] {
    std::unique_lock lock(gate_mu);
    in_run = true;
    gate_cv.notify_all();
    gate_cv.wait(lock, [&] { return release; });
  };
  ASSERT_TRUE(tx->send(Cmd::Nudge));
  clock.await_waits(2);
  // Advances directly instead of calling step(), which would wait for a new deadline that the
  // blocked run can't register. Two seconds cover the 1.5 s nudge delay.
  clock.advance(2s);
  {
    std::unique_lock lock(gate_mu);
    gate_cv.wait(lock, [&] { return in_run; });
  }
  // Both the flag and the command are in place before the gate opens, so the loop finds them as
  // soon as the held run returns.
  stop->store(true);
  ASSERT_TRUE(tx->send(Cmd::Stop));
  {
    std::lock_guard lock(gate_mu);
    release = true;
  }
  gate_cv.notify_all();
  thread.join();
  EXPECT_EQ(run_count(), 2u) << "the run under way finished";
}

// No loop is started here, so nothing drains the channel behind the test's back. A full channel
// refuses at once instead of blocking, and one receive makes room for exactly one more.
TEST_F(Runner, AFullCommandChannelDropsTheNudge) {
  auto [s, r] = base::bounded_channel<Cmd>(kCommandRoom);
  for (std::size_t i = 0; i < kCommandRoom; ++i) ASSERT_TRUE(s.send(Cmd::Nudge));
  EXPECT_FALSE(s.send(Cmd::Nudge));
  EXPECT_EQ(r.try_recv(), Cmd::Nudge);
  EXPECT_TRUE(s.send(Cmd::Nudge));
}

TEST_F(Runner, EverySenderGoneEndsTheLoop) {
  start();
  tx.reset();
  // Joins without end(), which would raise the stop flag; the loop has to leave because its
  // channel closed, and without another run.
  thread.join();
  EXPECT_EQ(run_count(), 1u);
}

}  // namespace
}  // namespace brisolt::desktop::sync
