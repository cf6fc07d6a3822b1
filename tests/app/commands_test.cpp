// Menu commands carried out on a headless App, and the website launch.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <thread>

#include "app/app.h"
#include "app/commands.h"
#include "app/launch.h"
#include "app/menu.h"
#include "support/app/app_fixture.h"

namespace brisolt::desktop {
namespace {

namespace fs = std::filesystem;
using brisolt::testing::add_photo;
using brisolt::testing::AppFixture;

// Carries the setup shared by the command tests. A command reaches the App in two ways here:
// menu::imp::choose leaves it waiting until a frame runs, while commands::apply carries it out
// before returning.
class Commands : public AppFixture {
 protected:
  // Adds n photos with times 0 to n-1 before the App starts, so the first frame already lists
  // them. With n = 0 the App runs on an empty listing.
  App& start_with(int n) {
    menu::imp::install();
    // Throws away what is waiting in the menu, so a command chosen earlier can't run in this
    // test's first frame.
    menu::take();
    for (int i = 0; i < n; ++i) add_photo(lib, "p" + std::to_string(i) + ".jpg", i);
    App& a = start();
    frame();
    EXPECT_EQ(a.ids.size(), static_cast<std::size_t>(n));
    return a;
  }
  void TearDown() override {
    // The menu functions take no App, so what waits in them would outlive this test's App if it
    // were not taken here.
    menu::take();
    menu::take_window_actions();
  }
};

TEST_F(Commands, StackThenUnstackThroughTheMenuRoundTrips) {
  App& a = start_with(3);
  a.select_all();
  frame();  // publishes three targets
  // choose() can only pick an item that is enabled for the targets published by the frame above.
  ASSERT_TRUE(menu::imp::choose("Photo>Stack"));
  // The first frame carries out the command; the second leaves room for the listing to follow the
  // change before the rows are counted.
  frame();
  frame();
  ASSERT_EQ(a.rows.size(), 1u) << "a closed stack shows its cover";
  ASSERT_TRUE(a.rows[0].stack);
  EXPECT_EQ(a.stack_counts.at(*a.rows[0].stack), 3u);
  // Only the cover row is listed now, so this selects one row, yet Unstack acts on all three
  // photos and its toast counts 3.
  a.select_all();
  frame();
  ASSERT_TRUE(menu::imp::choose("Photo>Unstack"));
  frame();
  frame();
  ASSERT_EQ(a.rows.size(), 3u);
  for (const auto& r : a.rows) EXPECT_FALSE(r.stack);
  EXPECT_EQ(a.toast, "Unstacked 3 photos");
}

TEST_F(Commands, RatingFromTheMenuLandsOnTheNextFrame) {
  App& a = start_with(2);
  a.select(1);
  frame();
  ASSERT_TRUE(menu::imp::choose("Photo>Rating>★★★"));
  EXPECT_EQ(lib.detail(a.ids[1]).row.rating.value(), 0) << "nothing happens before the frame";
  // Taken after the choice and just before the frame, so that the comparison below sees only
  // repaints asked for by carrying out the command.
  const int before = repaints.count();
  frame();
  EXPECT_EQ(lib.detail(a.ids[1]).row.rating.value(), 3);
  EXPECT_EQ(lib.detail(a.ids[0]).row.rating.value(), 0);
  EXPECT_GT(repaints.count(), before);
}

// The rows share one App and run in order. A row without a `before` step starts from what the
// previous row left, so moving or removing a row can change the meaning of the ones after it.
TEST_F(Commands, ViewPanelAndZoomCommands) {
  App& a = start_with(2);
  using menu::Command;
  using menu::Kind;
  struct Row {
    const char* name;
    // May be null, which the loop must test for, since calling an empty std::function throws.
    std::function<void(App&)> before;
    Command command;
    std::function<void(const App&)> check;
  };
  const std::vector<Row> rows = {
      {"zoom in stops at 380",
       [](App& x) { x.thumb_size = 360; },
       {Kind::ZoomIn},
       [](const App& x) { EXPECT_EQ(x.thumb_size, 380); }},
      {"zoom out stops at 110",
       [](App& x) { x.thumb_size = 120; },
       {Kind::ZoomOut},
       [](const App& x) { EXPECT_EQ(x.thumb_size, 110); }},
      {"new album shows hidden panels",
       [](App& x) {
         // Mode 2 is hidden and mode 1 is shown. Both panels start hidden here, and NewAlbum has
         // to bring both back.
         x.sidebar_mode = 2;
         x.info_mode = 2;
       },
       {Kind::NewAlbum},
       [](const App& x) {
         EXPECT_EQ(x.sidebar_mode, 1);
         EXPECT_EQ(x.info_mode, 1);
         EXPECT_TRUE(x.album_field_open);
       }},
      {"new album leaves a shown info panel",
       [](App& x) {
         x.sidebar_mode = 1;
         // With the sidebar already at 1, info_mode stays at 2; in the row above, it changed to 1
         // along with a hidden sidebar.
         x.info_mode = 2;
         // The row above left the field open, so without this the check would pass even if the
         // command did nothing.
         x.album_field_open = false;
       },
       {Kind::NewAlbum},
       [](const App& x) {
         EXPECT_EQ(x.info_mode, 2);
         EXPECT_TRUE(x.album_field_open);
       }},
      {"panels hide together",
       [](App& x) { x.sidebar_mode = 0; },
       {Kind::Panels},
       [](const App& x) { EXPECT_TRUE(x.sidebar_mode == 2 && x.info_mode == 2); }},
      {"and show together",
       nullptr,
       {Kind::Panels},
       [](const App& x) { EXPECT_TRUE(x.sidebar_mode == 1 && x.info_mode == 1); }},
      {"info hides", nullptr, {Kind::Info}, [](const App& x) { EXPECT_EQ(x.info_mode, 2); }},
      {"find", nullptr, {Kind::Find}, [](const App& x) { EXPECT_TRUE(x.focus_search); }},
      {"getting started", nullptr, {Kind::GettingStarted}, [](const App& x) { EXPECT_EQ(x.onboarding_step, 0); }},
      {"loupe focuses the first photo",
       [](App& x) {
         // An empty selection followed by sync_focus leaves no focus, so Loupe itself has to
         // choose photo 0.
         x.selection = Selection{};
         x.sync_focus();
       },
       {Kind::Loupe},
       [](const App& x) {
         EXPECT_EQ(x.view, View::Loupe);
         EXPECT_EQ(x.focus, 0u);
       }},
      {"loupe again goes back to the grid",
       nullptr,
       {Kind::Loupe},
       [](const App& x) { EXPECT_EQ(x.view, View::Grid); }},
      {"develop", nullptr, {Kind::Develop}, [](const App& x) { EXPECT_EQ(x.view, View::Develop); }},
      {"grid leaves develop",
       nullptr,
       {Kind::Grid},
       [](const App& x) {
         EXPECT_EQ(x.view, View::Grid);
         // Switching to the grid must also end the session that the Develop row opened.
         EXPECT_FALSE(x.session);
       }},
      {"select all", nullptr, {Kind::SelectAll}, [](const App& x) { EXPECT_EQ(x.selection.selected().size(), 2u); }},
      {"deselect all keeps the focus",
       nullptr,
       {Kind::DeselectAll},
       [](const App& x) { EXPECT_EQ(x.selection.selected().size(), 1u); }},
      {"import opens the dialog in Add in place",
       [](App& x) { x.copy_dest = "/photos"; },
       {Kind::Import},
       [](const App& x) { EXPECT_EQ(x.import_dialog, ImportDialog{}); }},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    if (r.before) r.before(a);
    // apply() works at once, so the check can follow without a frame.
    commands::apply(a, r.command);
    r.check(a);
  }
}

TEST_F(Commands, NextGlassStyleCyclesWithItsToasts) {
  App& a = start_with(0);
  a.glass = Glass::Vibrancy;
  // Each step goes on from the style the previous one left, and the third returns to the starting
  // style. std::pair turns the literals into const char*, which gives the elements the single type
  // a braced list needs.
  for (const auto& [glass, toast] : {std::pair{Glass::Liquid, "Glass: liquid"}, std::pair{Glass::Solid, "Glass: off"},
                                     std::pair{Glass::Vibrancy, "Glass: vibrancy"}}) {
    SCOPED_TRACE(toast);
    commands::apply(a, {menu::Kind::NextGlass});
    EXPECT_EQ(a.glass, glass);
    EXPECT_EQ(a.toast, toast);
  }
}

TEST_F(Commands, MenuStateFromTheApp) {
  App& a = start_with(3);
  a.click(0, false, false);
  // The last argument extends the selection from photo 0 through photo 2, which gives the three
  // targets of the first row.
  a.click(2, false, true);
  // At 1200 the info panel in its automatic mode is shown; a later row narrows the window to 1000,
  // where it is not.
  a.window_width = 1200;
  a.develop_clipboard = model::Develop{};
  struct Row {
    const char* name;
    std::function<void(App&)> change;
    bool text_focus;
    // Compared as a whole: a field that a row leaves out is expected at its default.
    menu::State want;
  };
  // Changes add up from row to row. The view stays Loupe from the second row on, and the width
  // stays 1000 from the third.
  const std::vector<Row> rows = {
      {"three selected in the grid",
       nullptr,
       false,
       {.assets = 3, .targets = 3, .view = View::Grid, .info = true, .panels = true, .clipboard = true}},
      {"the loupe targets the focus",
       [](App& x) { x.view = View::Loupe; },
       false,
       {.assets = 3, .targets = 1, .view = View::Loupe, .info = true, .panels = true, .clipboard = true}},
      {"a narrow window hides the automatic info panel",
       [](App& x) {
         x.window_width = 1000;
         // The width takes away the info panel and mode 2 the sidebar, so this row wants neither
         // `info` nor `panels`.
         x.sidebar_mode = 2;
       },
       false,
       {.assets = 3, .targets = 1, .view = View::Loupe, .clipboard = true}},
      {"a text field makes it busy",
       nullptr,
       true,
       {.assets = 3, .targets = 1, .view = View::Loupe, .busy = true, .clipboard = true}},
      {"so does the folder chooser",
       [](App& x) { x.start_export(); },
       false,
       {.assets = 3, .targets = 1, .view = View::Loupe, .busy = true, .clipboard = true}},
      {"no focus, no targets",
       [](App& x) {
         // Closes the chooser opened by the row above, which would otherwise keep the state busy.
         x.folder_chooser.reset();
         x.selection = Selection{};
         // In the loupe the target is the focused photo, so the focus has to go too before the
         // target count drops to 0.
         x.sync_focus();
       },
       false,
       {.assets = 3, .targets = 0, .view = View::Loupe, .clipboard = true}},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    if (r.change) r.change(a);
    EXPECT_EQ(commands::menu_state(a, r.text_focus), r.want);
  }
}

// A stand-in `xdg-open` that records its arguments; with FIFO set it first waits for a writer.
fs::path fake_opener(const fs::path& dir) {
  const fs::path p = dir / "xdg-open";
  // The script writes the number of arguments, then each argument on a line of its own. It writes
  // to a temporary name and renames it, so $OUT appears only when complete. The unnamed stream
  // closes at the end of this statement, before the script can be run.
  std::ofstream(p) << "#!/bin/sh\n"
                      "[ -n \"$FIFO\" ] && cat \"$FIFO\" >/dev/null\n"
                      "printf '%s\\n' \"$#\" \"$@\" > \"$OUT.tmp\" && mv \"$OUT.tmp\" \"$OUT\"\n";
  // The script is started as a program, so it needs execute permission.
  fs::permissions(p, fs::perms::owner_all);
  return p;
}

// Reaps until nothing is left running; a generous bound so a hung child fails the test.
bool reaped_all() {
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  // reap() returns how many children are still running, so 0 means that all have ended.
  while (launch::reap() > 0) {
    if (std::chrono::steady_clock::now() > give_up) return false;
    std::this_thread::yield();
  }
  return true;
}

// Sets an environment variable for the life of the object and then puts back the earlier state.
// Objects for the same name must end in reverse order of creation, as locals do.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const std::string& value) : name_(name) {
    // The old value is copied before setenv, which may invalidate the pointer getenv returned.
    if (const char* v = std::getenv(name)) old_ = v;
    ::setenv(name, value.c_str(), 1);
  }
  ~ScopedEnv() {
    // A variable that was not set before is removed again rather than left as an empty string.
    if (old_) ::setenv(name_, old_->c_str(), 1);
    else ::unsetenv(name_);
  }

 private:
  // Only the pointer is kept, so the name must outlive the object; the tests pass literals.
  const char* name_;
  std::optional<std::string> old_;
};

TEST_F(Commands, WebsiteStartsXdgOpenWithAnArgumentVectorAndNeverWaits) {
  App& a = start_with(0);
  const fs::path bin = lib.root() / "bin";
  fs::create_directories(bin);
  fake_opener(bin);
  const fs::path out = lib.root() / "args";
  const fs::path fifo = lib.root() / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const ScopedEnv path("PATH", bin.string() + ":/usr/bin:/bin");
  const ScopedEnv out_env("OUT", out.string());
  const ScopedEnv fifo_env("FIFO", fifo.string());

  commands::apply(a, {menu::Kind::Website});
  // The opener is blocked on the pipe: the command came back and reaping does not wait for it.
  EXPECT_EQ(launch::reap(), 1u);
  EXPECT_FALSE(fs::exists(out));
  // Opening for writing waits until the script's cat has the pipe open for reading. Closing
  // without writing gives cat its end of file, and the script goes on to record its arguments.
  const int w = ::open(fifo.c_str(), O_WRONLY);
  ASSERT_GE(w, 0);
  ::close(w);
  // The script must have ended before `out` is read, or the file might not be there yet.
  ASSERT_TRUE(reaped_all());
  std::ifstream in(out);
  std::string text((std::istreambuf_iterator<char>(in)), {});
  // The leading 1 is the argument count: the address arrives as a single argument.
  EXPECT_EQ(text, "1\n" + std::string(launch::kWebsite) + "\n");
}

TEST_F(Commands, LaunchArgumentsReachNoShell) {
  start_with(0);
  const fs::path opener = fake_opener(lib.root());
  const fs::path out = lib.root() / "args";
  // The `touch` commands in the rows would create this file if a shell evaluated them.
  const fs::path marker = lib.root() / "pwned";
  const ScopedEnv out_env("OUT", out.string());
  const ScopedEnv fifo_env("FIFO", "");
  struct Row {
    const char* name;
    std::string arg;
  };
  const std::vector<Row> rows = {
      {"command substitution", "https://x/$(touch " + marker.string() + ")"},
      {"separator", "https://x/;touch " + marker.string()},
      {"spaces and quotes", "https://x/a b'c\"d"},
      {"backticks", "`touch " + marker.string() + "`"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    // Removes the previous row's record, so a launch that writes nothing can't pass on old output.
    fs::remove(out);
    ASSERT_TRUE(launch::open_with(opener.string(), r.arg).has_value());
    ASSERT_TRUE(reaped_all());
    std::ifstream in(out);
    std::string text((std::istreambuf_iterator<char>(in)), {});
    EXPECT_EQ(text, "1\n" + r.arg + "\n");
    EXPECT_FALSE(fs::exists(marker));
  }
  // A program that can't be started is reported through the returned error, so no child has to be
  // reaped to learn of it.
  auto missing = launch::open_with((lib.root() / "no-such-opener").string(), "x");
  ASSERT_FALSE(missing.has_value());
  EXPECT_NE(missing.error().find("couldn't start"), std::string::npos);
}

}  // namespace
}  // namespace brisolt::desktop
