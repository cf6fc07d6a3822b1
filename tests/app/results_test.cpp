// The frame loop's handling of job reports: progress kept in the job, one final message turned
// into a toast and flags, and the import → similar → level chain.
#include <gtest/gtest.h>

#include "app/app.h"
#include "support/app/app_fixture.h"
#include "support/log_capture.h"

namespace brisolt::desktop {
namespace {

using brisolt::testing::add_photo;
using brisolt::testing::AppFixture;

// The flags stay set until something clears them, so a test clears them just before a drain and
// then knows that whatever is set afterwards came from that drain. The toast is not touched here;
// tests that expect none reset it themselves.
void clear_flags(App& a) { a.needs_refresh = a.lists_stale = a.detail_stale = false; }

class Results : public AppFixture {};

// Follows the chain from start to finish: start() leaves a similar pass wanted, a frame launches
// it, its result is drained, and the drain launches the level pass.
TEST_F(Results, OneSimilarPassPerStartThenTheLevelPass) {
  App& a = start();
  // Several frames run before the count is checked, because a pass relaunched on every frame would
  // look right after just one.
  for (int i = 0; i < 3; ++i) frame();
  ASSERT_EQ(jobs.similar.size(), 1u) << "one pass per start";
  EXPECT_FALSE(a.similar_pending);
  EXPECT_TRUE(jobs.level.empty());

  const model::AssetId x, y;
  jobs::SimilarResult r;
  r.duplicates = {{x, y}};
  // The counts agree with each other: 2 brackets and 1 pair make 3 stacks. The toast names the two
  // kinds separately, each with its own singular or plural.
  r.stacked = 3;
  r.brackets = 2;
  r.pairs = 1;
  ASSERT_TRUE(jobs.similar[0].send(r));
  clear_flags(a);
  // Draining directly, without a frame, shows that the drain itself launches the level pass.
  a.drain_jobs();
  EXPECT_FALSE(a.similar_job);
  EXPECT_EQ(a.duplicates, r.duplicates);
  EXPECT_TRUE(a.needs_refresh && a.lists_stale && a.detail_stale);
  EXPECT_EQ(a.toast, "Stacked 2 brackets, 1 RAW+JPEG pair — press S to open a stack");
  ASSERT_EQ(jobs.level.size(), 1u) << "the level pass follows";
  // With similar_pending already used up and the level job still unanswered, another frame must
  // launch neither pass again.
  frame();
  EXPECT_EQ(jobs.similar.size(), 1u);
  EXPECT_EQ(jobs.level.size(), 1u);
}

TEST_F(Results, SimilarPassWithNothingStackedOrFailing) {
  brisolt::testing::LogCapture captured;
  App& a = start();
  frame();
  ASSERT_TRUE(jobs.similar[0].send(jobs::SimilarResult{}));
  clear_flags(a);
  // An earlier frame may have left a toast, and the check below needs to see that this drain adds
  // none.
  a.toast.reset();
  a.drain_jobs();
  // An empty result still makes the sidebar lists stale, but with nothing stacked there is no
  // reason to list the grid or the detail again.
  EXPECT_TRUE(a.lists_stale);
  EXPECT_FALSE(a.needs_refresh || a.detail_stale);
  EXPECT_FALSE(a.toast);

  // A second pass (after an import) that fails: logged only; the level pass still follows, but
  // not beside one already running.
  a.similar_pending = true;
  // This drain finds similar_pending set and no similar job running, so it launches the second
  // pass, which the test then answers through jobs.similar[1].
  a.drain_jobs();
  ASSERT_EQ(jobs.similar.size(), 2u);
  ASSERT_TRUE(jobs.similar[1].send(std::unexpected(std::string("disk gone"))));
  a.drain_jobs();
  EXPECT_FALSE(a.toast);
  EXPECT_EQ(captured.matching("similarity pass failed: disk gone").size(), 1u);
  // The level job launched by the first result was not answered, so it still occupies a.level_job
  // and the failed pass adds no second one.
  EXPECT_EQ(jobs.level.size(), 1u) << "the first level pass still runs";
}

TEST_F(Results, LevelPassProgressAndItsEnd) {
  brisolt::testing::LogCapture captured;
  const auto photo = add_photo(lib, "sea.jpg", 1);
  App& a = start();
  frame();
  ASSERT_TRUE(jobs.similar[0].send(jobs::SimilarResult{}));
  frame();
  ASSERT_EQ(jobs.level.size(), 1u);

  // Both reports are queued before a single frame, so the drain has to read on to the end of the
  // queue: {1, 4} is overwritten by {2, 4}, and the job stays because neither report is final.
  ASSERT_TRUE(jobs.level[0].send(jobs::LevelProgress{1, 4}));
  ASSERT_TRUE(jobs.level[0].send(jobs::LevelProgress{2, 4}));
  frame();
  ASSERT_TRUE(a.level_job);
  EXPECT_EQ(a.level_progress, (jobs::LevelProgress{2, 4})) << "the latest progress is kept";

  // The pass stored a tilted finding for the photo.
  catalog::LevelFound f;
  f.angle = 2.5f;
  f.confidence = 0.9f;
  const catalog::LevelEntry entry{*lib.detail(photo).row.blake3, 2, f};
  // The final message carries just counts, so the finding must be in the catalog before that
  // message is drained; a.tilted can learn of this photo from nowhere else.
  ASSERT_TRUE(lib.catalog().put_levels(std::span(&entry, 1)).has_value());
  ASSERT_TRUE(jobs.level[0].send(jobs::LevelDone{{1, 1, 0}}));
  a.scope = scope::Tilted{};
  clear_flags(a);
  a.drain_jobs();
  EXPECT_FALSE(a.level_job);
  EXPECT_FALSE(a.level_progress);
  EXPECT_TRUE(a.tilted.contains(photo));
  EXPECT_TRUE(a.lists_stale);
  EXPECT_TRUE(a.needs_refresh) << "the Tilted scope lists again";
  EXPECT_EQ(a.toast, "Found 1 tilted photo — see Tilted in the sidebar");

  // A failing pass is only logged; a pass that examined nothing announces nothing.
  struct Row {
    const char* name;
    jobs::LevelMsg msg;
    const char* logged;
  };
  const std::vector<Row> table = {{"failed", jobs::LevelFailed{"no catalog"}, "level check failed: no catalog"},
                                  {"examined none", jobs::LevelDone{{0, 0, 0}}, nullptr}};
  for (const Row& t : table) {
    SCOPED_TRACE(t.name);
    // Each row gets a fresh channel and puts its receiver into a.level_job by hand, which tests
    // the handling of the message without running a pass.
    auto [tx, rx] = base::channel<jobs::LevelMsg>();
    a.level_job = jobs::LevelJob{std::move(rx)};
    // Drops the finding from the first half of the test, so that it can't count towards this row's
    // result.
    a.set_tilted({});
    a.toast.reset();
    ASSERT_TRUE(tx.send(t.msg));
    a.drain_jobs();
    EXPECT_FALSE(a.level_job);
    EXPECT_FALSE(a.toast);
    if (t.logged) {
      EXPECT_EQ(captured.matching(t.logged).size(), 1u);
    }
  }
}

TEST_F(Results, ExportProgressThenOneNotice) {
  App& a = start();
  struct Row {
    const char* name;
    jobs::ExportDone done;
    std::string toast;
  };
  // Each report holds the failures, the folder and the number exported. The toast shows just the
  // folder's last name, also when the path ends in a slash, and quotes the first failure while
  // counting them all: two entries give "2 failed" followed by the a.jpg text.
  const std::vector<Row> table = {
      {"one photo", {{}, "/tmp/Out", 1}, "Exported 1 photo to Out"},
      {"with failures",
       {{"a.jpg: no readable file on this computer", "b.jpg: x"}, "/tmp/Out/", 3},
       "Exported 3 photos to Out — 2 failed (a.jpg: no readable file on this computer)"},
  };
  for (const Row& t : table) {
    SCOPED_TRACE(t.name);
    auto [tx, rx] = base::channel<jobs::ExportMsg>();
    a.export_job = jobs::ExportJob{std::move(rx), 5, 0};
    ASSERT_TRUE(tx.send(jobs::ExportProgress{1}));
    ASSERT_TRUE(tx.send(jobs::ExportProgress{2}));
    a.toast.reset();
    // Two progress messages are waiting: done ends at 2, the latest value, and the job stays
    // without a toast until the final report comes.
    a.drain_jobs();
    ASSERT_TRUE(a.export_job);
    EXPECT_EQ(a.export_job->done, 2u);
    EXPECT_FALSE(a.toast);
    ASSERT_TRUE(tx.send(t.done));
    a.drain_jobs();
    EXPECT_FALSE(a.export_job);
    EXPECT_EQ(a.toast, t.toast);
  }
  // A channel closed without a report ends nothing.
  {
    // The block's end destroys tx, while the receiver lives on inside the job. The drain below
    // therefore meets a closed, empty channel.
    auto [tx, rx] = base::channel<jobs::ExportMsg>();
    a.export_job = jobs::ExportJob{std::move(rx), 1, 0};
  }
  a.drain_jobs();
  EXPECT_TRUE(a.export_job);
}

TEST_F(Results, TheMergedPhotoIsListedSelectedAndFocused) {
  const auto first = add_photo(lib, "a.jpg", 1);
  add_photo(lib, "b.jpg", 2);
  App& a = start();
  frame();
  // Gives the selection a focus and an anchor on the first photo, against which the merge's effect
  // on both is measured.
  a.select(*index_of(a.ids, first));
  // Added after the last frame, so a.ids doesn't hold it yet; the drain must list again before it
  // can select the photo.
  const auto merged = add_photo(lib, "a-HDR.tif", 3);  // what the merge thread imported

  auto [tx, rx] = base::channel<jobs::MergeMsg>();
  a.merge_job = jobs::MergeJob{std::move(rx), 2};
  a.drain_jobs();
  EXPECT_TRUE(a.merge_job) << "nothing yet";
  jobs::hdr::Merged m;
  m.asset = merged;
  m.path = lib.root() / "Brisolt" / "a-HDR.tif";
  m.frames = 2;
  ASSERT_TRUE(tx.send(m));
  a.drain_jobs();
  EXPECT_FALSE(a.merge_job);
  ASSERT_EQ(a.ids.size(), 3u) << "listed at once";
  EXPECT_EQ(a.selection.focus, merged);
  EXPECT_TRUE(a.selection.contains(first)) << "added to the selection";
  // Focus moves to the merged photo but the anchor stays, so a following shift-click still extends
  // from the photo selected first.
  EXPECT_EQ(a.selection.anchor, first);
  ASSERT_TRUE(a.focus);
  // a.focus is a position in a.ids, whereas selection.focus is an id; after the new listing both
  // must point to the same photo.
  EXPECT_EQ(a.ids[*a.focus], merged);
  EXPECT_TRUE(a.scroll_to_focus && a.detail_stale);
  EXPECT_EQ(a.toast, "Merged 2 photos into a-HDR.tif");

  auto [tx2, rx2] = base::channel<jobs::MergeMsg>();
  a.merge_job = jobs::MergeJob{std::move(rx2), 2};
  ASSERT_TRUE(tx2.send(std::unexpected(std::string("the frames do not line up"))));
  a.drain_jobs();
  EXPECT_FALSE(a.merge_job);
  EXPECT_EQ(a.toast, "Can't merge: the frames do not line up");
}

TEST_F(Results, ImportProgressFillsTheGridAndItsEndStartsASimilarPass) {
  App& a = start();
  frame();
  ASSERT_EQ(jobs.similar.size(), 1u);
  auto [tx, rx] = base::channel<jobs::ImportMsg>();
  a.import_job = jobs::ImportJob{std::move(rx), "/media/card", std::make_shared<std::atomic<bool>>(false), {}};

  struct Row {
    const char* name;
    jobs::ImportProgress progress;
    bool refresh;
  };
  // The rows share one job and must run in this order, because a refresh depends on the change
  // since the previous report. The third counter goes 0, 1, 1, so just the middle row asks for
  // one.
  const std::vector<Row> table = {{"nothing imported yet", {4, 1, 0, 0, 0, 0, 0}, false},
                                  {"a photo imported", {4, 2, 1, 0, 0, 0, 0}, true},
                                  {"a duplicate only", {4, 3, 1, 1, 0, 0, 0}, false}};
  for (const Row& t : table) {
    SCOPED_TRACE(t.name);
    ASSERT_TRUE(tx.send(t.progress));
    clear_flags(a);
    a.drain_import();
    ASSERT_TRUE(a.import_job);
    EXPECT_EQ(a.import_job->counters, t.progress);
    EXPECT_EQ(a.needs_refresh, t.refresh);
    EXPECT_EQ(a.lists_stale, t.refresh);
  }

  jobs::Summary s;
  s.imported = 2;
  // Sizes are shown in decimal units with one digit: 2,340,000,000 bytes read as 2.3 GB. The toast
  // also adds duplicates and known into one number, 1 + 2 = 3 skipped.
  s.bytes = 2'340'000'000;
  s.duplicates = 1;
  s.known = 2;
  s.failures = {"c.jpg: unreadable"};
  s.cancelled = true;
  ASSERT_TRUE(tx.send(jobs::ImportDone{s}));
  a.drain_import();
  EXPECT_FALSE(a.import_job);
  // The finished import merely records that a similar pass is wanted; launching it is left to a
  // later frame.
  EXPECT_TRUE(a.needs_refresh && a.lists_stale && a.detail_stale && a.similar_pending);
  EXPECT_EQ(a.toast, "Imported 2 photos (2.3 GB), 3 duplicates skipped, 1 failed: c.jpg: unreadable (cancelled)");

  // The first pass is still running: the next one waits for it.
  frame();
  EXPECT_EQ(jobs.similar.size(), 1u);
  ASSERT_TRUE(jobs.similar[0].send(jobs::SimilarResult{}));
  frame();
  EXPECT_EQ(jobs.similar.size(), 1u) << "the result ends the pass after this frame's start check";
  frame();
  EXPECT_EQ(jobs.similar.size(), 2u);

  // An import failure.
  auto [tx2, rx2] = base::channel<jobs::ImportMsg>();
  a.import_job = jobs::ImportJob{std::move(rx2), "/media/card", std::make_shared<std::atomic<bool>>(false), {}};
  ASSERT_TRUE(tx2.send(jobs::ImportFailed{"the card was removed"}));
  a.drain_import();
  EXPECT_EQ(a.toast, "Import failed: the card was removed");
}

}  // namespace
}  // namespace brisolt::desktop
