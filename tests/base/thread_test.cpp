#include "base/thread.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <vector>

namespace brisolt::base {
namespace {

// What a thread uses that its starter destroys: stop() must return only after the last use.
struct Used {
  std::atomic<int> uses{0};
};

TEST(ThreadSet, StopJoinsEveryThreadAlsoThoseStartedMeanwhile) {
  struct Row {
    const char* name;
    int threads;
    bool nested;  // each thread starts one more before it ends
  };
  const std::vector<Row> rows = {{"none", 0, false}, {"one", 1, false}, {"many", 12, false}, {"nested", 6, true}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ThreadSet set;
    auto used = std::make_unique<Used>();
    Used* raw = used.get();
    for (int i = 0; i < row.threads; ++i) {
      auto started = set.spawn("worker", [&set, raw, nested = row.nested] {
        // Long work that ends at the stop request, as the jobs do.
        set.stopping().wait(false);
        if (nested) {
          auto again = set.spawn("worker-2", [raw] { raw->uses.fetch_add(1); });
          EXPECT_TRUE(again.has_value());
        }
        raw->uses.fetch_add(1);
      });
      ASSERT_TRUE(started.has_value()) << started.error();
    }
    EXPECT_FALSE(set.stopping());
    set.stop();
    EXPECT_TRUE(set.stopping());
    EXPECT_EQ(set.size(), 0u);
    EXPECT_EQ(raw->uses.load(), row.threads * (row.nested ? 2 : 1));
    used.reset();  // under AddressSanitizer a late use after this is a failure
  }
}

// The close raises the flag before it saves: the work sees it and ends while the caller goes on,
// and the later stop() still joins every thread.
TEST(ThreadSet, RequestStopRaisesTheFlagWithoutWaiting) {
  ThreadSet set;
  std::atomic<bool> release{false};
  std::atomic<bool> saw_stop{false};
  ASSERT_TRUE(set.spawn("long-pass",
                        [&] {
                          set.stopping().wait(false);
                          saw_stop = true;
                          saw_stop.notify_all();
                          // Holds on after the request: request_stop() must not have waited for this.
                          release.wait(false);
                        })
                  .has_value());
  set.request_stop();
  EXPECT_TRUE(set.stopping());
  saw_stop.wait(false);
  EXPECT_EQ(set.size(), 1u);  // still running, not joined
  release = true;
  release.notify_all();
  set.stop();
  EXPECT_EQ(set.size(), 0u);
}

TEST(ThreadSet, NamesItsThreadsAndStartsAfterAStop) {
  ThreadSet set;
  std::atomic<bool> named{false};
  ASSERT_TRUE(set.spawn("reaped-one", [&named] { named = thread_name() == "reaped-one"; }).has_value());
  set.stop();
  EXPECT_TRUE(named);
  // Threads that end on their own are joined by later starts or the next stop.
  std::atomic<int> ran{0};
  for (int i = 0; i < 50; ++i) ASSERT_TRUE(set.spawn("short", [&ran] { ran.fetch_add(1); }).has_value());
  set.stop();
  EXPECT_EQ(ran.load(), 50);
  EXPECT_EQ(set.size(), 0u);
}

}  // namespace
}  // namespace brisolt::base
