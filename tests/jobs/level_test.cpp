/*
 * Runs the level scan against a test library and checks what it stores, what it counts and when it
 * stops. The scan tests fill the catalog with add_photos, hand level::scan an analysis function of
 * their own, and compare the returned totals with the catalog's rows. Expected findings are worked
 * out from the photo keys, because fake decides by key. The analysis may run on several threads at
 * once, so what it collects there sits behind a mutex or an atomic. The remaining tests check the
 * progress messages, alone and through a scan, and run the real photo analysis on an image file.
 */
#include "jobs/level.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <chrono>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "base/thread.h"
#include "jobs/jobs.h"
#include "support/library/library.h"

namespace brisolt::jobs {
namespace {

using namespace std::chrono_literals;
using level::Analysed;
using level::WorkItem;
using testing::Library;

// Photos with a primary file but no file on this machine; the test's analysis decides by key.
std::vector<std::string> add_photos(Library& lib, int n) {
  std::vector<std::string> keys;
  for (int i = 0; i < n; ++i) {
    testing::PhotoSpec p;
    p.files.push_back({model::FileRole::original, "IMG_" + std::to_string(i) + ".JPG", std::nullopt, {}});
    // Capture times lie one second apart, with the minutes taking the carry: photo 75 gets
    // 10:01:15.
    p.time = testing::at(10, i / 60 % 60, i % 60);
    lib.add(p);
  }
  auto rows = lib.catalog().list_assets({});
  EXPECT_TRUE(rows);
  // Keys come back in the order of the listing, so keys[0] need not belong to the first photo
  // added.
  for (const auto& r : *rows) keys.push_back(*r.blake3);
  return keys;
}

// Only the angle varies between callers, which lets a test tell a kept finding from a redone one
// by its angle.
catalog::LevelFound tilt(float angle) {
  catalog::LevelFound f;
  f.angle = angle;
  f.confidence = 0.9f;
  f.x1 = 1.0f;
  return f;
}

// Photos whose key starts below "6" are level, the others tilted by 1 degree.
std::optional<Analysed> fake(const WorkItem& item) {
  const bool level = item.key[0] < '6';
  // A level photo is an Analysed value without a finding inside. Returning an empty optional
  // instead would count the photo as unreadable.
  return Analysed{level ? std::nullopt : std::optional(tilt(1.0f))};
}

TEST(LevelScan, ChunksOf48EachStoredAndASecondScanDoesNothing) {
  Library lib;
  const auto keys = add_photos(lib, 100);
  std::vector<std::size_t> chunks;
  std::vector<std::size_t> stored_after;
  level::Hooks hooks;
  // The hook counts the rows in the catalog itself, so 48, 96 and 100 show that a chunk is already
  // written when its hook runs.
  hooks.chunk_stored = [&](std::size_t n) {
    chunks.push_back(n);
    stored_after.push_back(lib.catalog().levels()->size());
  };
  std::vector<std::pair<std::uint64_t, std::uint64_t>> reports;
  std::mutex mu;
  // A single thread makes the reports arrive in counting order, which the exact comparison with i
  // + 1 below relies on.
  auto totals = level::scan(
      lib.catalog(), 1, nullptr, fake,
      [&](std::uint64_t d, std::uint64_t t) {
        std::lock_guard lock(mu);
        reports.emplace_back(d, t);
      },
      hooks);
  ASSERT_TRUE(totals) << totals.error().display();
  EXPECT_EQ(chunks, (std::vector<std::size_t>{48, 48, 4}));
  EXPECT_EQ(stored_after, (std::vector<std::size_t>{48, 96, 100}));
  std::uint64_t expected_found = 0;
  // The comparison adds 0 or 1, so this counts the keys that fake reports as tilted.
  for (const auto& k : keys) expected_found += k[0] >= '6';
  EXPECT_EQ(totals->analysed, 100u);
  EXPECT_EQ(totals->found, expected_found);
  EXPECT_EQ(totals->unreadable, 0u);
  // Progress is reported per photo, not per chunk: 100 reports against three chunks.
  ASSERT_EQ(reports.size(), 100u);
  for (std::size_t i = 0; i < reports.size(); ++i)
    EXPECT_EQ(reports[i], (std::pair<std::uint64_t, std::uint64_t>(i + 1, 100)));

  const auto rows = lib.catalog().levels();
  ASSERT_TRUE(rows);
  for (const auto& k : keys) {
    SCOPED_TRACE(k);
    // Level photos get a row as well, with an empty finding. That row is what spares them a new
    // analysis in the second scan.
    ASSERT_TRUE(rows->contains(k));
    EXPECT_EQ(rows->at(k).version, 2u);
    EXPECT_EQ(rows->at(k).found.has_value(), k[0] >= '6');
  }

  int calls = 0;
  // Both scans share the hook, so the list is emptied to show just what the second one stores.
  chunks.clear();
  auto again = level::scan(
      lib.catalog(), 4, nullptr,
      [&](const WorkItem& item) {
        ++calls;
        return fake(item);
      },
      {}, hooks);
  ASSERT_TRUE(again);
  // Totals cover the work of this scan alone; findings stored earlier are not counted again.
  EXPECT_EQ(*again, (level::LevelTotals{0, 0, 0}));
  EXPECT_EQ(calls, 0);
  EXPECT_TRUE(chunks.empty());
}

TEST(LevelScan, OtherVersionsAreRedoneAndUnreadablePhotosRetried) {
  Library lib;
  const auto keys = add_photos(lib, 6);
  // The stored versions lie below, at and above the 2 that the scan writes. Both the older and the
  // newer row are redone, and just keys[1] with its 7 degrees is kept.
  std::vector<catalog::LevelEntry> old{{keys[0], 1, tilt(5.0f)}, {keys[1], 2, tilt(7.0f)}, {keys[2], 3, std::nullopt}};
  ASSERT_TRUE(lib.catalog().put_levels(old));
  const auto unreadable = keys[3];
  std::set<std::string> seen;
  std::mutex mu;
  auto analyse = [&](const WorkItem& item) -> std::optional<Analysed> {
    {
      std::lock_guard lock(mu);
      seen.insert(item.key);
    }
    if (item.key == unreadable) return std::nullopt;
    return Analysed{tilt(2.0f)};
  };
  auto totals = level::scan(lib.catalog(), 2, nullptr, analyse, {});
  ASSERT_TRUE(totals);
  // Six photos less the kept keys[1] leave five. One of them is unreadable, so four are analysed,
  // and all four come back tilted.
  EXPECT_EQ(*totals, (level::LevelTotals{4, 4, 1}));
  EXPECT_EQ(seen, (std::set<std::string>{keys[0], keys[2], keys[3], keys[4], keys[5]}));
  const auto rows = lib.catalog().levels();
  ASSERT_TRUE(rows);
  EXPECT_EQ(rows->at(keys[0]).version, 2u);
  EXPECT_FLOAT_EQ(rows->at(keys[0]).found->angle, 2.0f);
  EXPECT_FLOAT_EQ(rows->at(keys[1]).found->angle, 7.0f);
  // An unreadable photo gets no row, which is why the next scan takes it up again.
  EXPECT_FALSE(rows->contains(unreadable));

  seen.clear();
  auto retry = level::scan(lib.catalog(), 2, nullptr, analyse, {});
  ASSERT_TRUE(retry);
  // The four photos analysed before now have current rows, so the unreadable one is all that
  // remains to try.
  EXPECT_EQ(*retry, (level::LevelTotals{0, 0, 1}));
  EXPECT_EQ(seen, std::set<std::string>{unreadable});
}

TEST(LevelScan, PoolThreadsAreNamedAndZeroMeansOne) {
  for (unsigned threads : {0u, 1u, 3u}) {
    SCOPED_TRACE(threads);
    Library lib;
    // Sixty photos make two chunks, 48 and 12, so the thread names must hold across chunks too.
    add_photos(lib, 60);
    std::set<std::string> names;
    std::mutex mu;
    auto totals = level::scan(lib.catalog(), threads, nullptr,
                              [&](const WorkItem& item) {
                                std::lock_guard lock(mu);
                                names.insert(base::thread_name());
                                return fake(item);
                              },
                              {});
    ASSERT_TRUE(totals);
    EXPECT_EQ(totals->analysed, 60u);
    const unsigned n = std::max(threads, 1u);
    // A worker may happen to get no photo, so with three threads a subset of level-0 to level-2 is
    // accepted. The exact set is checked just for one worker.
    for (const auto& name : names) {
      bool known = false;
      for (unsigned i = 0; i < n; ++i) known = known || name == "level-" + std::to_string(i);
      EXPECT_TRUE(known) << name;
    }
    if (n == 1) {
      EXPECT_EQ(names, std::set<std::string>{"level-0"});
    }
  }
}

TEST(LevelScan, CancelTakesEffectBetweenChunks) {
  Library lib;
  add_photos(lib, 100);
  std::atomic<bool> cancel{false};
  auto totals = level::scan(lib.catalog(), 2, &cancel,
                            [&](const WorkItem& item) {
                              // Raised by the first photo analysed, yet the chunk under way is
                              // finished: its 48 photos are analysed and stored, the other 52 are
                              // not begun. The cancelled scan still returns totals, not an error.
                              cancel = true;
                              return fake(item);
                            },
                            {});
  ASSERT_TRUE(totals);
  EXPECT_EQ(totals->analysed, 48u);
  EXPECT_EQ(lib.catalog().levels()->size(), 48u);
}

// Quitting raises the stop while the scan reads, on a connection that cuts its statements short
// at the stop as the job's does: the scan ends after the read under way, as a stop and not an
// error, and begins no other statement. The catalog's own trace shows what it ran after the stop.
TEST(LevelScan, AStopDuringAReadEndsTheScanBeforeTheNextStatement) {
  struct Row {
    const char* name;
    const char* raised_by;  // the statement during which the stop comes
  };
  const std::vector<Row> rows = {
      {"while the stored findings are read", "FROM levels"},
      {"while the photos are listed", "max(seq) FROM ops"},  // the listing's look at its index
      {"while a photo's files are read", "f.asset = ?1"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Library lib;
    add_photos(lib, 60);
    struct Trace {
      const char* raised_by = nullptr;
      std::atomic<bool> stop{false};
      std::vector<std::string> after;  // statements begun after the stop
    } trace;
    trace.raised_by = row.raised_by;
    sqlite3* db = lib.catalog().conn.handle();
    // The connection and the scan watch the same flag, so one store both interrupts the running
    // statement and ends the scan.
    lib.catalog().conn.stop_when(&trace.stop);
    // SQLite calls back as a statement starts to run, so the stop comes at the beginning of the
    // chosen read. The callback is a plain function pointer: the lambda can capture nothing and
    // reaches the trace through the context pointer.
    sqlite3_trace_v2(
        db, SQLITE_TRACE_STMT,
        [](unsigned, void* ctx, void*, void* x) {
          auto* t = static_cast<Trace*>(ctx);
          // For this event the last argument is the SQL text with its placeholders unexpanded, so
          // a search for "f.asset = ?1" can match.
          const std::string sql = static_cast<const char*>(x);
          // The end of the read's own transaction reads nothing more.
          if (t->stop) {
            if (sql != "COMMIT" && sql != "ROLLBACK") t->after.push_back(sql);
          } else if (sql.find(t->raised_by) != std::string::npos) {
            t->stop = true;
          }
          return 0;
        },
        &trace);
    std::atomic<int> analysed{0};
    auto totals = level::scan(lib.catalog(), 2, &trace.stop,
                              [&](const WorkItem& item) {
                                analysed.fetch_add(1);
                                return fake(item);
                              },
                              {});
    // The callback and the stop both point into trace, which is destroyed before lib. They are
    // taken off here also because the raised stop would cut short the test's own read of the
    // levels.
    sqlite3_trace_v2(db, 0, nullptr, nullptr);
    lib.catalog().conn.stop_when(nullptr);
    // Checked first, so that a raised_by text matching no statement is reported as such and not as
    // wrong totals.
    ASSERT_TRUE(trace.stop);
    ASSERT_TRUE(totals) << totals.error().display();
    EXPECT_EQ(*totals, level::LevelTotals{});
    // The message is built only on failure, when the list has a front element.
    EXPECT_TRUE(trace.after.empty()) << trace.after.front();
    EXPECT_EQ(analysed.load(), 0);
    EXPECT_TRUE(lib.catalog().levels()->empty());
  }
}

TEST(LevelScan, ACatalogErrorEndsTheScanAndKeepsEarlierChunks) {
  Library lib;
  add_photos(lib, 60);
  level::Hooks hooks;
  // Renaming the table after the first chunk makes the next write fail, while the rows already
  // stored stay readable under the new name.
  hooks.chunk_stored = [&](std::size_t) { ASSERT_TRUE(lib.catalog().conn.exec("ALTER TABLE levels RENAME TO gone")); };
  auto totals = level::scan(lib.catalog(), 2, nullptr, fake, {}, hooks);
  ASSERT_FALSE(totals);
  EXPECT_EQ(totals.error().kind, import::Error::Kind::Catalog);
  EXPECT_TRUE(totals.error().display().starts_with("catalog: ")) << totals.error().display();
  auto kept = lib.catalog().conn.prepare("SELECT count(*) FROM gone");
  ASSERT_TRUE(kept);
  ASSERT_TRUE(kept->step());
  // The first chunk of 48 outlives the error; the 12 photos of the second are not stored.
  EXPECT_EQ(kept->int64(0), 48);
}

TEST(LevelProgressReport, OneMessagePerWholePercent) {
  struct Row {
    const char* name;
    std::uint64_t total;
    std::size_t messages;
  };
  // From 100 photos up, the whole percentages limit the messages: with 250, the third photo is the
  // first to reach 1 percent. With 7, each photo moves the percentage on (14, 28, 42 and so on)
  // and gets its own message.
  const Row rows[] = {
      {"1000 photos", 1000, 100}, {"100 photos", 100, 100}, {"7 photos", 7, 7}, {"250 photos", 250, 100}};
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    auto [tx, rx] = base::channel<LevelMsg>();
    std::atomic<int> repaints{0};
    auto report = level_progress(tx, [&] { ++repaints; });
    for (std::uint64_t d = 1; d <= r.total; ++d) report(d, r.total);
    std::vector<LevelProgress> got;
    while (auto m = rx.try_recv()) got.push_back(std::get<LevelProgress>(*m));
    // Must stop the test on a mismatch, because got.back() below needs at least one message.
    ASSERT_EQ(got.size(), r.messages);
    EXPECT_EQ(repaints.load(), static_cast<int>(r.messages));
    for (const auto& p : got) {
      EXPECT_EQ(p.total, r.total);
      // Sent at the first count of each new whole percentage.
      EXPECT_NE(p.done * 100 / r.total, (p.done - 1) * 100 / r.total);
    }
    EXPECT_EQ(got.back().done, r.total);
  }
}

TEST(LevelProgressReport, ThroughTheScanOnOneThread) {
  Library lib;
  add_photos(lib, 1000);
  auto [tx, rx] = base::channel<LevelMsg>();
  auto totals = level::scan(lib.catalog(), 1, nullptr, fake, level_progress(tx, {}));
  ASSERT_TRUE(totals);
  std::vector<std::uint64_t> dones;
  while (auto m = rx.try_recv()) dones.push_back(std::get<LevelProgress>(*m).done);
  ASSERT_EQ(dones.size(), 100u);
  // With 1000 photos a new percentage begins at every tenth, so the counts are 10, 20 and so on up
  // to 1000. One scan thread keeps them in order.
  for (std::size_t i = 0; i < dones.size(); ++i) EXPECT_EQ(dones[i], (i + 1) * 10);
}

TEST(LevelPhotoFn, RendersAndDetectsOnRealFiles) {
  Library lib;
  const auto tilted = lib.write_image("sea.jpg", testing::seascape(1200, 800, 2.0f));
  testing::PhotoSpec a;
  a.files.push_back({model::FileRole::original, "sea.jpg", tilted, {}});
  lib.add(a);
  testing::PhotoSpec gone;
  // The path is set but no file is written there, so the analysis has something to open and fails.
  gone.files.push_back({model::FileRole::original, "gone.jpg", lib.root() / "gone.jpg", {}});
  lib.add(gone);
  auto rows = lib.catalog().list_assets({});
  ASSERT_TRUE(rows);
  const auto fn = level_photo_fn();
  for (const auto& row : *rows) {
    auto files = lib.catalog().asset_files(row.id);
    ASSERT_TRUE(files);
    const auto got = fn(WorkItem{*row.blake3, row.orientation, *files});
    // Photos are told apart by name, so the test does not depend on the order of the listing.
    if (row.name == "gone.jpg") {
      EXPECT_FALSE(got);
      continue;
    }
    ASSERT_TRUE(got);
    ASSERT_TRUE(got->found);
    EXPECT_EQ(got->found->kind, catalog::LevelKind::horizon);
    // The picture is made with 2.0 and the finding is near -2.0: the two angles have opposite
    // signs.
    EXPECT_NEAR(got->found->angle, -2.0f, 0.3f);
  }
}

}  // namespace
}  // namespace brisolt::jobs
