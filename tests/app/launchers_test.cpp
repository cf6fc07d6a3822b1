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

// Fixture for the export tests. The targets are catalog rows made by add(), the requests can be
// read back from jobs.exports, and a running export ends only as frames are drawn.
class Export : public AppFixture {
 protected:
  // Adds one photo and returns its id. `second` varies the picture and also sets the capture time,
  // so a larger value is listed earlier, as the listing runs newest first. With `here` false no
  // image is written and the row has no local file.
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
      // The count is read before the frame, so a repaint that arrives while the frame is drawn is
      // already beyond `seen` and the wait returns at once. Read after the frame, that repaint
      // could be missed and the wait would have nothing to wake it.
      const int seen = repaints.count();
      frame();
      if (!app->export_job) break;
      // A failed ASSERT leaves only this helper, not the test that called it.
      ASSERT_TRUE(repaints.wait_beyond(seen)) << "the export never reported";
    }
  }
};

TEST_F(Export, TheChooserIsTitledByTheTargetCount) {
  // None of these photos has a local file: the title counts the targets, not the files that can be
  // read.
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
  // The rows share one app, so each must end with its chooser closed or the next row would start
  // from a leftover one.
  for (const Row& t : table) {
    SCOPED_TRACE(t.name);
    a.click(0, false, false);
    // The plain click selects row 0 and this one extends the selection to the given row: for three
    // photos it clicks row 2, which selects rows 0, 1 and 2.
    if (t.selected > 1) a.click(t.selected - 1, false, true);
    // The view decides the targets. In the loupe all three stay selected, yet the title says one
    // photo.
    a.view = t.view;
    a.start_export();
    ASSERT_TRUE(a.folder_chooser);
    EXPECT_EQ(a.folder_chooser->title(), t.title);
    frame();  // drawn, still open
    EXPECT_TRUE(a.folder_chooser);
    // An empty decision is a cancel. It takes effect on the next frame, which closes the chooser
    // and starts no job.
    a.folder_chooser->decide(std::nullopt);
    frame();
    EXPECT_FALSE(a.folder_chooser) << "cancelled";
    EXPECT_FALSE(a.export_job);
    EXPECT_TRUE(jobs.exports.empty());
  }
}

TEST_F(Export, AnsweredChooserExportsTheTargetsInListOrder) {
  // The seconds 1, 2 and 3 list the photos as new, mid, old.
  const auto old = add("old.jpg", 1, true);
  const auto mid = add("mid.jpg", 2, true);
  add("new.jpg", 3, true);
  const fs::path out = lib.root() / "Out";
  fs::create_directories(out);
  App& a = start();
  frame();
  // The clicks go from old to mid, the reverse of the list, so an export in click order would fail
  // the checks below. The second click adds to the selection instead of replacing it.
  a.click(*index_of(a.ids, old), false, false);
  a.click(*index_of(a.ids, mid), true, false);
  a.start_export();
  // The answer is only recorded here. The following frame reads it, closes the chooser and hands
  // the job over.
  a.folder_chooser->decide(out);
  frame();
  EXPECT_FALSE(a.folder_chooser);
  ASSERT_EQ(jobs.exports.size(), 1u);
  EXPECT_EQ(jobs.exports[0].folder, out);
  ASSERT_EQ(jobs.exports[0].items.size(), 2u);
  EXPECT_EQ(jobs.exports[0].items[0].name, "mid.jpg") << "list order: newest first";
  EXPECT_EQ(jobs.exports[0].items[1].name, "old.jpg");
  EXPECT_EQ(jobs.exports[0].items[0].source.files.size(), 1u);

  // The app still holds the first job, because no frame has run since it was started, so this call
  // must do nothing. The selection is unchanged and would otherwise be enough to open a chooser.
  a.start_export();
  EXPECT_FALSE(a.folder_chooser) << "no second export while one runs";
  finish_export();
  EXPECT_EQ(a.toast, "Exported 2 photos to Out");
  EXPECT_EQ(a.toast_kind, ToastKind::Done);
  EXPECT_TRUE(fs::exists(out / "mid.jpg"));
  EXPECT_TRUE(fs::exists(out / "old.jpg"));
}

// An export has to save a pending edit before it collects its sources. The session, the catalog
// row and the exported item must then all carry the same settings.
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
  // Goes straight to a known folder, so no chooser and no frame come between the edit and the
  // export.
  a.start_export_to(out);
  ASSERT_EQ(jobs.exports.size(), 1u);
  ASSERT_EQ(jobs.exports[0].items.size(), 1u);
  EXPECT_EQ(jobs.exports[0].items[0].source.develop, moved) << "the export reads the settings on screen";
  EXPECT_EQ(a.session->committed, moved);
  EXPECT_EQ(lib.detail(photo).row.develop, moved);
  finish_export();

  // A save that fails starts no export of the settings before it.
  model::Develop again = moved;
  // It has to differ from the committed settings, or there would be nothing to save and so no save
  // to fail.
  again.exposure = -0.4f;
  a.develop_set(again, false);
  // SQLite refuses writes on this connection while query_only is set. Reads still work, so it is
  // the save that fails and not the lookup of the photo.
  ASSERT_TRUE(a.catalog.conn.exec("PRAGMA query_only = 1"));
  a.start_export_to(out);
  EXPECT_FALSE(a.export_job);
  // The one entry is the earlier, finished export.
  EXPECT_EQ(jobs.exports.size(), 1u);
  ASSERT_TRUE(a.toast);
  EXPECT_TRUE(a.toast->starts_with("Couldn't save")) << *a.toast;
  // Writing is switched back on so that later work on this connection does not inherit the
  // refusal.
  ASSERT_TRUE(a.catalog.conn.exec("PRAGMA query_only = 0"));
}

// A missing original is not a reason to refuse the export. The job runs, counts the photo as
// failed and names it with the reason in the toast.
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
  // One target gives 0 exported and 1 failed. Even with nothing written, the toast still names the
  // folder.
  EXPECT_EQ(a.toast, "Exported 0 photos to Out — 1 failed (away.jpg: no readable file on this computer)");
  EXPECT_EQ(a.toast_kind, ToastKind::Failed) << "a failure never shows the check";
  EXPECT_TRUE(fs::is_empty(out));
}

TEST(FolderChooser, ListsVisibleSubFoldersSorted) {
  brisolt::testing::TempDir dir("chooser");
  // The folders are created out of order, so the sorted result cannot come from creation order
  // alone.
  for (const char* name : {"beta", "Alpha", ".hidden", "gamma"}) fs::create_directories(dir.path() / name);
  brisolt::testing::write_file(dir.path() / "file.txt", std::string("x"));
  const auto listing = list_folders(dir.path());
  EXPECT_TRUE(listing.error.empty());
  // The entries are bare names relative to the folder listed. The dot folder and the plain file
  // are both left out.
  EXPECT_EQ(listing.folders, (std::vector<fs::path>{"Alpha", "beta", "gamma"}));
  // A folder that cannot be read gives an error text and an empty list. Nothing is thrown.
  const auto missing = list_folders(dir.path() / "nowhere");
  EXPECT_FALSE(missing.error.empty());
  EXPECT_TRUE(missing.folders.empty());
}

// The repaints a chooser asks for as its listings arrive, for a test to wait on.
struct Repaints {
  // Guards `count`, which the callback may change from another thread while the test waits.
  std::mutex mu;
  std::condition_variable cv;
  int count = 0;
  // The callback keeps a pointer to this object, so a Repaints must outlive each chooser that
  // holds it. The tests declare it before the chooser for that reason.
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
    // `done` runs with `mu` held, so it must not ask for a repaint itself: the callback would lock
    // the same mutex again. It is checked before the first sleep and after each wake, and the 30
    // seconds turn a lost repaint into a failure instead of a hang.
    const bool ok = cv.wait_for(lock, std::chrono::seconds(30), [&] { return count >= n || done(); });
    // The count is cleared after a timeout too, so each wait asks for repaints that come after the
    // previous one.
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
  // The constructor already starts reading the first folder, so reading() holds before anything is
  // drawn.
  FolderChooser chooser("Export 2 photos to", dir.path(), repaint);
  EXPECT_TRUE(chooser.reading());
  // This replaces a read that may still be running. Its result must be dropped even if it finishes
  // later, or the list would show "a" and "b" under the folder "a".
  chooser.open(dir.path() / "a");  // the first listing can no longer arrive
  ASSERT_TRUE(repaints.wait(1));
  while (chooser.reading()) chooser.poll();
  EXPECT_EQ(chooser.folder(), dir.path() / "a");
  // A listing only becomes visible through poll(), called here by the test, so the list does not
  // change in the middle of a frame.
  EXPECT_EQ(chooser.folders(), std::vector<fs::path>{"inner"});

  brisolt::testing::HeadlessUi ui;
  // Two levels of optional: the outer one is empty while the chooser is open, and the inner one is
  // empty for a cancel. Testing `answer` alone therefore asks whether the chooser is finished, not
  // whether a folder was picked.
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
  // Waits for any read under way and takes its result. If nothing is being read no repaint will
  // come, and the second condition ends the wait at once.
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
    // A fresh chooser for each row, so text or an error from one row cannot leak into the next.
    FolderChooser chooser("Export 1 photo to", dir.path() / "shown", repaint);
    settle(chooser);
    // For the empty row the field is not touched at all, which is the case of pressing Choose on
    // the folder shown.
    if (!t.typed.empty()) chooser.type(t.typed);
    brisolt::testing::HeadlessUi ui;
    std::optional<FolderChooser::Answer> answer;
    ui.frame([&] { answer = chooser.show(); });
    // Another typed folder has to be read before it can be the answer, so the result is looked for
    // only after settling and one more frame.
    chooser.choose();
    settle(chooser);
    ui.frame([&] { answer = chooser.show(); });
    if (!t.chosen) {
      EXPECT_FALSE(answer) << "still open";
      // The chooser stays open with the reading error on show, so the user can correct the path.
      EXPECT_FALSE(chooser.error().empty());
      continue;
    }
    ASSERT_TRUE(answer);
    EXPECT_EQ(*answer, t.chosen);
  }
}

// The path field's rules: a full path, "~" for the home folder, the trailing separator and "." and
// ".." parts resolved; a relative path is refused with a text that says what to type instead.
TEST(FolderChooser, TypedPathRules) {
  // The home folder is passed in, so the results do not depend on who runs the test.
  const std::optional<fs::path> home = fs::path("/home/ana");
  const std::string not_full = "is not a full path. Start it with / (or ~ for your home folder).";
  struct Row {
    const char* typed;
    std::optional<fs::path> home;
    std::optional<fs::path> folder;  // none: refused
    std::string says = {};           // the refusal's text, or what it ends with
  };
  // In "/tmp//x/./y/../" the doubled slash folds, "." drops out, "y/.." cancels and the last slash
  // goes, which leaves "/tmp/x". "~//etc" must stay under the home folder, though joining the
  // absolute path "/etc" to it with fs::path would discard the home part. "~bob/x" and a "~"
  // without a home folder each have their own refusal.
  const std::vector<Row> table = {
      {"/tmp/x", home, "/tmp/x"},
      {"/tmp/x/", home, "/tmp/x"},
      {"/tmp//x/./y/../", home, "/tmp/x"},
      {"  /tmp/x \n", home, "/tmp/x"},
      {"/", home, "/"},
      {"~", home, "/home/ana"},
      {"~/", home, "/home/ana"},
      {"~/Pictures", home, "/home/ana/Pictures"},
      {"~/Pictures/../Desktop/", home, "/home/ana/Desktop"},
      {"~//etc", home, "/home/ana/etc"},
      {"tmp/x", home, std::nullopt, "\u201ctmp/x\u201d " + not_full},
      {"./x", home, std::nullopt, "\u201c./x\u201d " + not_full},
      {"..", home, std::nullopt, "\u201c..\u201d " + not_full},
      {"", home, std::nullopt, "Type the folder's full path, starting with / or ~."},
      {"~bob/x", home, std::nullopt,
       "\u201c~bob/x\u201d: only ~ alone stands for a home folder here; type the full path, starting with /."},
      {"~/x", std::nullopt, std::nullopt,
       "There is no home folder for ~ to stand for; type the full path, starting with /."},
  };
  for (const Row& t : table) {
    SCOPED_TRACE(t.typed);
    // The result holds either the folder or the refusal's text, so each branch below checks which
    // one it has before reading it.
    const auto got = typed_folder(t.typed, t.home);
    if (t.folder) {
      ASSERT_TRUE(got) << got.error();
      EXPECT_EQ(*got, *t.folder);
    } else {
      ASSERT_FALSE(got) << *got;
      EXPECT_EQ(got.error(), t.says);
    }
  }
}

// Choose with what was typed: the folder it means, made first when the chooser may make it; a
// refusal or a missing folder keeps the chooser open and says why.
TEST(FolderChooser, ChooseRefusesRelativePathsAndMakesMissingFoldersWhenAsked) {
  brisolt::testing::TempDir dir("chooser");
  fs::create_directories(dir.path() / "home" / "Pictures");
  fs::create_directories(dir.path() / "shown");
  Repaints repaints;
  const auto repaint = repaints.callback();
  // A home folder inside the temporary one, so "~/Pictures" leads to a folder this test made.
  const fs::path home = dir.path() / "home";
  struct Row {
    const char* name;
    std::string typed;
    bool make;
    std::optional<fs::path> chosen;
    std::string problem = {};  // what it starts with when nothing is chosen
  };
  // The relative path has `make` set and is still refused: leave to make folders does not turn it
  // into a full path. "made/deep" lacks both levels, so its parent has to be made as well.
  const std::vector<Row> table = {
      {"a full path", (dir.path() / "shown").string(), false, dir.path() / "shown"},
      {"a trailing separator", (dir.path() / "shown").string() + "/", false, dir.path() / "shown"},
      {"the home folder's Pictures", "~/Pictures", false, home / "Pictures"},
      {"a relative path", "tmp/x", true, std::nullopt, "\u201ctmp/x\u201d is not a full path"},
      {"a missing folder, made", (dir.path() / "made" / "deep").string(), true, dir.path() / "made" / "deep"},
      {"a missing folder, not made", (dir.path() / "nowhere").string(), false, std::nullopt,
       "There is no folder " + (dir.path() / "nowhere").string()},
  };
  for (const Row& t : table) {
    SCOPED_TRACE(t.name);
    FolderChooser chooser("Export 1 photo to", dir.path() / "shown", repaint,
                          FolderChooser::Options{.make_missing = t.make, .home = home});
    repaints.wait(1, [&] { return !chooser.reading(); });
    while (chooser.reading()) chooser.poll();
    brisolt::testing::HeadlessUi ui;
    std::optional<FolderChooser::Answer> answer;
    ui.frame([&] { answer = chooser.show(); });
    chooser.type(t.typed);
    chooser.choose();
    // A refused path may start no read, in which case the second condition ends this wait without
    // a repaint.
    repaints.wait(1, [&] { return !chooser.reading(); });
    while (chooser.reading()) chooser.poll();
    ui.frame([&] { answer = chooser.show(); });
    if (!t.chosen) {
      EXPECT_FALSE(answer) << "still open";
      EXPECT_TRUE(chooser.problem().starts_with(t.problem)) << chooser.problem();
      continue;
    }
    ASSERT_TRUE(answer) << chooser.problem();
    EXPECT_EQ(*answer, t.chosen);
    // Checked on disk, since for "made/deep" the right path alone would not show that the folders
    // exist.
    EXPECT_TRUE(fs::is_directory(**answer));
    EXPECT_TRUE(chooser.problem().empty()) << chooser.problem();
  }
  // Return on a relative path says so and stays where it was.
  FolderChooser chooser("Import from", dir.path() / "shown", repaint, FolderChooser::Options{.home = home});
  // This names the folder in view, but it is not looked up against that folder, its parent or the
  // working folder.
  chooser.type("shown");
  chooser.enter();
  EXPECT_EQ(chooser.folder(), dir.path() / "shown");
  EXPECT_TRUE(chooser.problem().starts_with("\u201cshown\u201d is not a full path")) << chooser.problem();
}

// Each chooser starts where the last one for the same purpose ended, else in Pictures, else in the
// home folder; never in the process's working folder. The last folders are kept across runs.
TEST_F(Export, TheChooserStartsInTheFolderLastChosenForItsPurpose) {
  // The file is present, so the export below can finish normally.
  const auto photo = add("p.jpg", 1, true);
  const fs::path pics = lib.root() / "Pictures";
  const fs::path out = lib.root() / "Out";
  const fs::path from = lib.root() / "From";
  for (const auto& f : {pics, out, from}) fs::create_directories(f);
  // The Pictures folder the app is told about. Resetting it later stands for a computer without
  // one.
  pictures = pics;
  App& a = start();
  frame();
  // Were the two the same, the checks below could not tell Pictures from the working folder.
  ASSERT_NE(fs::current_path(), pics);
  EXPECT_EQ(a.chooser_start(FolderUse::Export), pics) << "nothing chosen yet: Pictures";
  EXPECT_EQ(a.chooser_start(FolderUse::Import), pics);
  EXPECT_EQ(a.chooser_start(FolderUse::Library), pics);

  a.select(*index_of(a.ids, photo));
  a.start_export();
  ASSERT_TRUE(a.folder_chooser);
  EXPECT_EQ(a.folder_chooser->folder(), pics);
  a.folder_chooser->decide(out);
  frame();
  finish_export();
  // Records the import folder directly, without opening a chooser. The next two checks show that
  // the purposes do not overwrite each other.
  a.folder_chosen(FolderUse::Import, from);
  EXPECT_EQ(a.chooser_start(FolderUse::Export), out);
  EXPECT_EQ(a.chooser_start(FolderUse::Import), from);
  a.start_export();
  ASSERT_TRUE(a.folder_chooser);
  EXPECT_EQ(a.folder_chooser->folder(), out) << "the export starts where the last one went";
  // A cancel must not change what is remembered: the saved export folder below is still `out`.
  a.folder_chooser->decide(std::nullopt);
  frame();

  a.save(store);
  ASSERT_TRUE(store.write());
  // Loaded afresh from disk, so the values come from the written file and not from the store in
  // memory.
  auto kept = SettingsStore::load(store.file());
  EXPECT_EQ(kept.get("export_folder"), out.string());
  EXPECT_EQ(kept.get("import_folder"), from.string());

  // A folder since removed is no place to start.
  fs::remove_all(out);
  // Whether the folder still exists is checked when a start is asked for, so a remembered path
  // that has gone falls through to Pictures.
  EXPECT_EQ(a.chooser_start(FolderUse::Export), pics);
  // Without a Pictures folder: home.
  pictures.reset();
  // The first app is destroyed here, so `a` must not be used from this point on.
  app.reset();
  App& b = start();
  frame();
  EXPECT_EQ(b.chooser_start(FolderUse::Import), from) << "kept across runs";
  const auto home = home_folder();
  // The remembered export folder is gone and there is no Pictures folder, so home is next, and the
  // root if there is no home either.
  EXPECT_EQ(b.chooser_start(FolderUse::Export), home ? *home : fs::path("/"));
}

// The kind belongs to each message: a note for a refusal, done for flash(), failed for
// flash_failure(). None may carry over from the toast before it.
TEST_F(Export, EveryToastsIconSaysWhatHappened) {
  App& a = start();
  frame();
  a.open_share_sheet(model::CollectionId::generate());
  EXPECT_EQ(a.toast, "Sign in (Sync) to share albums");
  EXPECT_EQ(a.toast_kind, ToastKind::Note) << "nothing was done: no check";
  a.flash("Stacked 2 photos");
  EXPECT_EQ(a.toast_kind, ToastKind::Done);
  a.flash_failure("Couldn't save: disk full");
  EXPECT_EQ(a.toast_kind, ToastKind::Failed);
}

}  // namespace
}  // namespace brisolt::desktop
