// The export launcher with the in-window folder chooser, and the chooser itself.
#include <gtest/gtest.h>

#include <condition_variable>
#include <functional>
#include <mutex>

#include "app/app.h"
#include "app/chooser.h"
#include "support/app/app_fixture.h"

namespace brisolt::desktop {
namespace {

using brisolt::testing::AppFixture;
using brisolt::testing::PhotoSpec;
namespace fs = std::filesystem;

class Export : public AppFixture {
 protected:
  model::AssetId add(const std::string& name, int second, bool here) {
    PhotoSpec p;
    std::optional<fs::path> file;
    if (here) file = lib.write_image(name, brisolt::testing::scene(96, 64, second));
    p.files.push_back({model::FileRole::original, name, file, ""});
    p.time = brisolt::testing::at(10, 0, second);
    return lib.add(p);
  }
  // Frames until the running export reports.
  void finish_export() {
    while (app->export_job) {
      const int seen = repaints.count();
      frame();
      if (!app->export_job) break;
      ASSERT_TRUE(repaints.wait_beyond(seen)) << "the export never reported";
    }
  }
};

TEST_F(Export, TheChooserIsTitledByTheTargetCount) {
  for (int i = 0; i < 3; ++i) add("p" + std::to_string(i) + ".jpg", i, false);
  App& a = start();
  frame();
  a.start_export();
  EXPECT_FALSE(a.folder_chooser) << "no target, no chooser";
  struct Row {
    const char* name;
    std::size_t selected;
    View view;
    std::string title;
  };
  const std::vector<Row> table = {{"one photo", 1, View::Grid, "Export 1 photo to"},
                                  {"three photos", 3, View::Grid, "Export 3 photos to"},
                                  {"three selected, in the loupe", 3, View::Loupe, "Export 1 photo to"}};
  for (const Row& t : table) {
    SCOPED_TRACE(t.name);
    a.click(0, false, false);
    if (t.selected > 1) a.click(t.selected - 1, false, true);
    a.view = t.view;
    a.start_export();
    ASSERT_TRUE(a.folder_chooser);
    EXPECT_EQ(a.folder_chooser->title(), t.title);
    frame();  // drawn, still open
    EXPECT_TRUE(a.folder_chooser);
    a.folder_chooser->decide(std::nullopt);
    frame();
    EXPECT_FALSE(a.folder_chooser) << "cancelled";
    EXPECT_FALSE(a.export_job);
    EXPECT_TRUE(jobs.exports.empty());
  }
}

TEST_F(Export, AnsweredChooserExportsTheTargetsInListOrder) {
  const auto old = add("old.jpg", 1, true);
  const auto mid = add("mid.jpg", 2, true);
  add("new.jpg", 3, true);
  const fs::path out = lib.root() / "Out";
  fs::create_directories(out);
  App& a = start();
  frame();
  a.click(*index_of(a.ids, old), false, false);
  a.click(*index_of(a.ids, mid), true, false);
  a.start_export();
  a.folder_chooser->decide(out);
  frame();
  EXPECT_FALSE(a.folder_chooser);
  ASSERT_EQ(jobs.exports.size(), 1u);
  EXPECT_EQ(jobs.exports[0].folder, out);
  ASSERT_EQ(jobs.exports[0].items.size(), 2u);
  EXPECT_EQ(jobs.exports[0].items[0].name, "mid.jpg") << "list order: newest first";
  EXPECT_EQ(jobs.exports[0].items[1].name, "old.jpg");
  EXPECT_EQ(jobs.exports[0].items[0].source.files.size(), 1u);

  a.start_export();
  EXPECT_FALSE(a.folder_chooser) << "no second export while one runs";
  finish_export();
  EXPECT_EQ(a.toast, "Exported 2 photos to Out");
  EXPECT_TRUE(fs::exists(out / "mid.jpg"));
  EXPECT_TRUE(fs::exists(out / "old.jpg"));
}

TEST_F(Export, CommitsTheDevelopEditFirst) {
  const auto photo = add("edit.jpg", 1, true);
  const fs::path out = lib.root() / "Out";
  fs::create_directories(out);
  App& a = start();
  frame();
  a.select(*index_of(a.ids, photo));
  a.open_develop();
  ASSERT_TRUE(a.session);
  model::Develop moved;
  moved.exposure = 0.7f;
  a.develop_set(moved, false);  // a slider moved, not yet committed
  a.start_export_to(out);
  ASSERT_EQ(jobs.exports.size(), 1u);
  ASSERT_EQ(jobs.exports[0].items.size(), 1u);
  EXPECT_EQ(jobs.exports[0].items[0].source.develop, moved) << "the export reads the settings on screen";
  EXPECT_EQ(a.session->committed, moved);
  EXPECT_EQ(lib.detail(photo).row.develop, moved);
  finish_export();

  // A save that fails starts no export of the settings before it.
  model::Develop again = moved;
  again.exposure = -0.4f;
  a.develop_set(again, false);
  ASSERT_TRUE(a.catalog.conn.exec("PRAGMA query_only = 1"));
  a.start_export_to(out);
  EXPECT_FALSE(a.export_job);
  EXPECT_EQ(jobs.exports.size(), 1u);
  ASSERT_TRUE(a.toast);
  EXPECT_TRUE(a.toast->starts_with("Couldn't save")) << *a.toast;
  ASSERT_TRUE(a.catalog.conn.exec("PRAGMA query_only = 0"));
}

TEST_F(Export, TargetsWithoutALocalFileStillStartTheJob) {
  add("away.jpg", 1, false);
  const fs::path out = lib.root() / "Out";
  fs::create_directories(out);
  App& a = start();
  frame();
  a.select(0);
  a.start_export_to(out);
  ASSERT_TRUE(a.export_job);
  ASSERT_EQ(jobs.exports.size(), 1u);
  EXPECT_TRUE(jobs.exports[0].items[0].source.original_missing);
  finish_export();
  EXPECT_EQ(a.toast, "Exported 0 photos to Out — 1 failed (away.jpg: no readable file on this computer)");
  EXPECT_TRUE(fs::is_empty(out));
}

TEST(FolderChooser, ListsVisibleSubFoldersSorted) {
  brisolt::testing::TempDir dir("chooser");
  for (const char* name : {"beta", "Alpha", ".hidden", "gamma"}) fs::create_directories(dir.path() / name);
  brisolt::testing::write_file(dir.path() / "file.txt", std::string("x"));
  const auto listing = list_folders(dir.path());
  EXPECT_TRUE(listing.error.empty());
  EXPECT_EQ(listing.folders, (std::vector<fs::path>{"Alpha", "beta", "gamma"}));
  const auto missing = list_folders(dir.path() / "nowhere");
  EXPECT_FALSE(missing.error.empty());
  EXPECT_TRUE(missing.folders.empty());
}

// The repaints a chooser asks for as its listings arrive, for a test to wait on.
struct Repaints {
  std::mutex mu;
  std::condition_variable cv;
  int count = 0;
  std::function<void()> callback() {
    return [this] {
      std::lock_guard lock(mu);
      ++count;
      cv.notify_all();
    };
  }
  // Until `n` have come, or `done` says so; then counts from zero again.
  bool wait(int n, const std::function<bool()>& done = [] { return false; }) {
    std::unique_lock lock(mu);
    const bool ok = cv.wait_for(lock, std::chrono::seconds(30), [&] { return count >= n || done(); });
    count = 0;
    return ok;
  }
};

TEST(FolderChooser, ReadsOffTheFrameAndDropsStaleListings) {
  brisolt::testing::TempDir dir("chooser");
  fs::create_directories(dir.path() / "a" / "inner");
  fs::create_directories(dir.path() / "b");
  Repaints repaints;
  const auto repaint = repaints.callback();
  FolderChooser chooser("Export 2 photos to", dir.path(), repaint);
  EXPECT_TRUE(chooser.reading());
  chooser.open(dir.path() / "a");  // the first listing can no longer arrive
  ASSERT_TRUE(repaints.wait(1));
  while (chooser.reading()) chooser.poll();
  EXPECT_EQ(chooser.folder(), dir.path() / "a");
  EXPECT_EQ(chooser.folders(), std::vector<fs::path>{"inner"});

  brisolt::testing::HeadlessUi ui;
  std::optional<FolderChooser::Answer> answer;
  ui.frame([&] { answer = chooser.show(); });
  EXPECT_FALSE(answer) << "drawn and waiting";
  chooser.decide(dir.path() / "a" / "inner");
  ui.frame([&] { answer = chooser.show(); });
  ASSERT_TRUE(answer);
  EXPECT_EQ(*answer, dir.path() / "a" / "inner");
}

// A path typed into the field and Choose pressed without Return: the typed folder is the answer,
// once read; a typed path that is no folder shows its error and answers nothing.
TEST(FolderChooser, ChooseTakesATypedPathOnceItIsAFolder) {
  brisolt::testing::TempDir dir("chooser");
  fs::create_directories(dir.path() / "shown" / "inner");
  fs::create_directories(dir.path() / "typed");
  Repaints repaints;
  const auto repaint = repaints.callback();
  auto settle = [&](FolderChooser& c) {
    repaints.wait(1, [&] { return !c.reading(); });
    while (c.reading()) c.poll();
  };
  struct Row {
    const char* name;
    std::string typed;
    std::optional<fs::path> chosen;
  };
  const std::vector<Row> table = {
      {"nothing typed: the folder shown", "", dir.path() / "shown"},
      {"the shown folder typed: itself", (dir.path() / "shown").string(), dir.path() / "shown"},
      {"another folder typed", (dir.path() / "typed").string(), dir.path() / "typed"},
      {"no such folder typed", (dir.path() / "nowhere").string(), std::nullopt},
  };
  for (const Row& t : table) {
    SCOPED_TRACE(t.name);
    FolderChooser chooser("Export 1 photo to", dir.path() / "shown", repaint);
    settle(chooser);
    if (!t.typed.empty()) chooser.type(t.typed);
    brisolt::testing::HeadlessUi ui;
    std::optional<FolderChooser::Answer> answer;
    ui.frame([&] { answer = chooser.show(); });
    chooser.choose();
    settle(chooser);
    ui.frame([&] { answer = chooser.show(); });
    if (!t.chosen) {
      EXPECT_FALSE(answer) << "still open";
      EXPECT_FALSE(chooser.error().empty());
      continue;
    }
    ASSERT_TRUE(answer);
    EXPECT_EQ(*answer, t.chosen);
  }
}

}  // namespace
}  // namespace brisolt::desktop
