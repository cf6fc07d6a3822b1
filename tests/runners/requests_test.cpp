/*
 * Drives the request board from a single thread: wants go in, the fetcher calls take them out, and
 * the order and counts are checked. A preview pair is accepted once in the board's life, whereas
 * an original can be moved up while it waits and asked for again some time after a failure. The
 * fetcher calls wait when nothing is queued, so the tests take no more entries than they expect to
 * be there, or raise the stop flag first. The last tests cover the ring callback and the pruning
 * of pace samples.
 */
#include "runners/requests.h"

#include <gtest/gtest.h>

#include <chrono>

#include "support/manual_clock.h"

namespace brisolt::desktop::media {
namespace {

using imaging::PreviewSize;
using namespace std::chrono_literals;

const std::string kA = std::string(64, 'a');
const std::string kB = std::string(64, 'b');

TEST(Requests, PreviewsAreQueuedOnceAndServedNewestFirst) {
  struct Row {
    const char* name;
    std::vector<PreviewPair> wants;
    std::vector<PreviewPair> served;  // in the order the fetchers get them
  };
  const std::vector<Row> rows = {
      {"same pair twice", {{kA, PreviewSize::Thumb}, {kA, PreviewSize::Thumb}}, {{kA, PreviewSize::Thumb}}},
      {"two sizes are two requests",
       {{kA, PreviewSize::Thumb}, {kA, PreviewSize::Large}},
       {{kA, PreviewSize::Large}, {kA, PreviewSize::Thumb}}},
      {"newest first, a repeat does not move",
       {{kA, PreviewSize::Thumb}, {kB, PreviewSize::Thumb}, {kA, PreviewSize::Thumb}},
       {{kB, PreviewSize::Thumb}, {kA, PreviewSize::Thumb}}},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    Requests requests;
    for (const auto& w : r.wants) requests.want_preview(w.key, w.size);
    std::atomic<bool> stop{false};
    std::vector<PreviewPair> served;
    // Takes exactly as many as expected: with stop false, one call more would wait for a request
    // that never comes.
    for (std::size_t i = 0; i < r.served.size(); ++i) served.push_back(*requests.next_preview(stop));
    EXPECT_EQ(served, r.served);
    // Once asked, never again in the life of the board, served or not.
    for (const auto& w : r.wants) requests.want_preview(w.key, w.size);
    EXPECT_EQ(requests.previews_waiting(), 0u);
  }
}

TEST(Requests, StopEndsTheWaitOfAFetcher) {
  Requests requests;
  requests.want_preview(kA, PreviewSize::Thumb);
  // Raised before the calls, so neither blocks. It also wins over work at hand, since a preview is
  // already queued.
  std::atomic<bool> stop{true};
  EXPECT_FALSE(requests.next_preview(stop));
  EXPECT_FALSE(requests.next_original(stop));
  stop = false;
  // The refused call above left the request in the queue.
  EXPECT_EQ(requests.next_preview(stop), (PreviewPair{kA, PreviewSize::Thumb}));
}

TEST(Requests, OriginalsMoveToTheTopAndRestAfterAFailure) {
  // A manual clock lets the ten second rest pass without sleeping.
  brisolt::testing::ManualClock clock;
  // The order checks below rely on default construction giving three different ids.
  const model::AssetId a, b, c;
  Requests requests(clock.steady());
  std::atomic<bool> stop{false};

  requests.want_original(a);
  requests.want_original(b);
  requests.want_original(c);
  // Bottom to top the stack goes from a, b, c to b, c, a, which is why a, c and b are served in
  // that order.
  requests.want_original(a);  // still waiting: back to the top
  EXPECT_EQ(requests.next_original(stop), a);
  requests.want_original(a);  // taken by the fetcher: nothing happens
  EXPECT_EQ(requests.next_original(stop), c);
  EXPECT_EQ(requests.next_original(stop), b);
  EXPECT_EQ(requests.originals_waiting(), 0u);

  struct Row {
    const char* name;
    std::chrono::milliseconds after_failure;
    bool queued;
  };
  // The limit is inclusive: 9,990 ms after the failure the request is still refused, at 10,000 ms
  // it is taken.
  const std::vector<Row> rows = {
      {"at once", 0ms, false},
      {"9.99 s later", 9990ms, false},
      {"10 s later", 10000ms, true},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    // Each row reports a new failure, which restarts the rest, so the 9.99 s of the second row do
    // not count towards the third.
    requests.original_failed(a);
    clock.advance(r.after_failure);
    requests.want_original(a);
    // Has to end the test on a mismatch, because next_original would wait on an empty queue.
    ASSERT_EQ(requests.originals_waiting(), r.queued ? 1u : 0u);
    if (r.queued) {
      EXPECT_EQ(requests.next_original(stop), a);
    }
  }
}

TEST(Requests, LandedTakesTheArrivalsOnce) {
  Requests requests;
  EXPECT_TRUE(requests.landed().empty());
  requests.arrived(kA, PreviewSize::Thumb);
  requests.arrived(kB, PreviewSize::Large);
  // Arrivals come back oldest first, the reverse of the order in which requests are served.
  EXPECT_EQ(requests.landed(), (std::vector<PreviewPair>{{kA, PreviewSize::Thumb}, {kB, PreviewSize::Large}}));
  EXPECT_TRUE(requests.landed().empty());
}

TEST(Requests, WakeIsTakenOnce) {
  Requests requests;
  EXPECT_FALSE(requests.take_wake());
  requests.wake();
  EXPECT_TRUE(requests.take_wake());
  EXPECT_FALSE(requests.take_wake());
}

}  // namespace
}  // namespace brisolt::desktop::media

namespace brisolt::desktop::media {
namespace {

using namespace std::chrono_literals;

TEST(Requests, RingsReachNearbyTransferOnlyWhileItRuns) {
  Requests requests;
  EXPECT_FALSE(requests.ring("ab")) << "before nearby transfer starts, dropped";
  std::vector<std::string> rung;
  // Copies each key into a string of its own, as a view need not outlive the call.
  requests.set_nearby([&](std::string_view key) { rung.emplace_back(key); });
  EXPECT_TRUE(requests.ring("ab"));
  EXPECT_TRUE(requests.ring("cd"));
  EXPECT_EQ(rung, (std::vector<std::string>{"ab", "cd"}));
}

// note adds the new sample and then drops those more than 600 s old from the front, stopping at
// two. With samples at 0 s and 1 s and a note at 2000 s, the first goes and the second stays
// although it is 1999 s old.
TEST(Pace, KeepsTenMinutesButNeverFewerThanTwo) {
  const base::SteadyTime t0{std::chrono::hours(1000)};
  struct Row {
    const char* name;
    std::vector<std::chrono::seconds> before;  // instants of the samples held, from t0
    std::chrono::seconds now;
    std::vector<std::uint64_t> kept;  // totals left, oldest first
  };
  const std::vector<Row> rows = {
      {"one sample held never drops", {0s}, 5000s, {0, 1}},
      {"two old samples: the third note drops one", {0s, 1s}, 2000s, {1, 2}},
      {"three of four older than 600 s go", {0s, 1s, 2s, 1500s}, 2000s, {3, 4}},
      {"exactly 600 s old stays", {0s, 10s}, 600s, {0, 1, 2}},
      {"just over 600 s goes", {0s, 10s}, 601s, {1, 2}},
      {"all recent: all kept", {0s, 100s, 200s}, 300s, {0, 1, 2, 3}},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    Pace pace;
    std::uint64_t total = 0;
    // Totals count up from 0, so each doubles as the index of its sample and the kept list names
    // the survivors.
    for (auto at : r.before) pace.samples.emplace_back(t0 + at, total++);
    pace.note(total, t0 + r.now);
    std::vector<std::uint64_t> kept;
    for (const auto& [at, n] : pace.samples) kept.push_back(n);
    EXPECT_EQ(kept, r.kept);
  }
}

}  // namespace
}  // namespace brisolt::desktop::media
