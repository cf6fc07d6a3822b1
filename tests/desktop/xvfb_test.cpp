// The real executable in a real X server: the window's size, frames, and a clean close that saves
// the settings.
#include <poll.h>
#include <signal.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <array>
#include <cctype>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "app/settings.h"
#include "support/app/app_fixture.h"
#include "support/app/xvfb.h"
#include "support/fixtures.h"
#include "support/library/library.h"

namespace brisolt::desktop {
namespace {

namespace fs = std::filesystem;

#ifdef BRISOLT_EXE

using testing::Child;
using testing::contents;
using testing::XServer;

struct AppRun {
  std::string geometry;  // xdotool's "WxH"
  std::string position;  // xdotool's "X,Y"
  int status = -1;
  std::string settings;
  std::string log;
};

AppRun run_brisolt(const std::string& display, const fs::path& home, const std::optional<std::string>& window) {
  std::map<std::string, std::string> env = testing::app_env(display, home);
  if (window) env["BRISOLT_WINDOW"] = *window;
  AppRun run;
  Child app({BRISOLT_EXE}, env, home / "brisolt.out");
  if (!app.started()) return run;
  const fs::path geometry_file = home / "xdotool.out";
  {
    // --sync waits for the window to be mapped.
    Child xdotool({"xdotool", "search", "--sync", "--onlyvisible", "--name", "^Brisolt$", "getwindowgeometry"},
                  {{"DISPLAY", display}, {"PATH", "/usr/bin:/bin"}}, geometry_file);
    xdotool.wait();
  }
  const std::string out = contents(geometry_file);
  if (auto at = out.find("Geometry: "); at != std::string::npos)
    run.geometry = out.substr(at + 10, out.find('\n', at) - at - 10);
  if (auto at = out.find("Position: "); at != std::string::npos)
    run.position = out.substr(at + 10, out.find(' ', at + 10) - at - 10);
  app.signal(SIGTERM);
  run.status = app.wait();
  run.settings = contents(home / "config" / "Tormelin" / "app.ron");
  run.log = contents(home / "state" / "Brisolt" / "Brisolt.log");
  return run;
}

struct WindowRow {
  const char* name;
  std::optional<std::string> window;
  std::optional<std::string> saved_geometry;  // "window" in app.ron before the start
  std::string geometry;
  bool geometry_saved;
  std::optional<std::string> position = std::nullopt;  // "X,Y", where checked
};

void PrintTo(const WindowRow& r, std::ostream* os) { *os << r.name; }

// One start of the executable per row, each its own process so they run side by side.
class OpensRunsClosesAndSaves : public ::testing::TestWithParam<WindowRow> {};

TEST_P(OpensRunsClosesAndSaves, UnderXvfb) {
  if (!testing::have_xvfb()) GTEST_SKIP() << "Xvfb and xdotool are needed";
  testing::TempDir dir("brisolt-xvfb");
  XServer x(dir.path());
  ASSERT_FALSE(x.display().empty()) << contents(dir / "xvfb.out");

  const WindowRow& row = GetParam();
  const fs::path home = dir / row.name;
  fs::create_directories(home);
  if (row.saved_geometry) {
    SettingsStore store(home / "config" / "Tormelin" / "app.ron");
    store.set("window", *row.saved_geometry);
    ASSERT_TRUE(store.write().has_value());
  }
  const AppRun run = run_brisolt(x.display(), home, row.window);
  EXPECT_EQ(run.geometry, row.geometry) << contents(home / "brisolt.out");
  if (row.position) {
    EXPECT_EQ(run.position, *row.position) << contents(home / "brisolt.out");
  }
  EXPECT_EQ(run.status, 0) << contents(home / "brisolt.out");
  EXPECT_NE(run.log.find("first frame shown"), std::string::npos) << run.log;
  EXPECT_NE(run.log.find("window closed"), std::string::npos) << run.log;
  auto settings = parse_settings(run.settings);
  ASSERT_TRUE(settings.has_value()) << run.settings;
  SettingsStore saved;
  for (auto& [k, v] : *settings) saved.set(k, v);
  EXPECT_TRUE(saved.get("place")) << run.settings;
  EXPECT_EQ(saved.get("thumb_size"), "180");
  EXPECT_EQ(saved.get("window").has_value(), row.geometry_saved || row.saved_geometry.has_value()) << run.settings;
  if (row.geometry_saved) {
    ASSERT_TRUE(saved.get("window"));
    std::string size = row.geometry;
    size[size.find('x')] = ',';
    EXPECT_TRUE(saved.get("window")->ends_with("," + size)) << *saved.get("window");
  }
}

INSTANTIATE_TEST_SUITE_P(
    Window, OpensRunsClosesAndSaves,
    ::testing::Values(
        WindowRow{"BRISOLT_WINDOW size, not saved", "1600x1000", std::nullopt, "1600x1000", false},
        WindowRow{"default size, saved", std::nullopt, std::nullopt, "1440x900", true},
        WindowRow{"saved size restored", std::nullopt, "10,20,1200,800", "1200x800", true},
        WindowRow{"BRISOLT_WINDOW wins over the saved size", "1000x700", "10,20,1200,800", "1000x700", false},
        WindowRow{"below the minimum", "300x200", std::nullopt, "900x560", false},
        WindowRow{"BRISOLT_WINDOW 3000000000 wide", "3000000000x900", std::nullopt, "1920x900", false, "0,150"},
        WindowRow{"BRISOLT_WINDOW 20000x20000", "20000x20000", std::nullopt, "1920x1200", false, "0,0"},
        WindowRow{"saved off screen comes back centred", std::nullopt, "5000,4000,1200,800", "1200x800", true,
                  "360,200"},
        WindowRow{"saved far negative comes back centred", std::nullopt, "-100000,-100000,1200,800", "1200x800", true,
                  "360,200"},
        WindowRow{"saved 32768 square fits the screen", std::nullopt, "0,0,32768,32768", "1920x1200", true, "0,0"},
        WindowRow{"saved half off screen moves in", std::nullopt, "1500,100,1200,800", "1200x800", true, "720,100"}),
    [](const ::testing::TestParamInfo<WindowRow>& info) {
      std::string name = info.param.name;
      for (char& c : name)
        if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
      return name;
    });

// Waits, on file events and not on time, until `path` holds `text`; false at the deadline.
bool wait_for_text(const fs::path& path, std::string_view text, std::chrono::seconds deadline) {
  const int fd = ::inotify_init1(IN_CLOEXEC);
  if (fd < 0) return false;
  ::inotify_add_watch(fd, path.parent_path().c_str(), IN_MODIFY | IN_CREATE | IN_CLOSE_WRITE | IN_MOVED_TO);
  const auto until = std::chrono::steady_clock::now() + deadline;
  bool found = false;
  while (!(found = contents(path).find(text) != std::string::npos)) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) > 0) {
      char events[4096];
      if (::read(fd, events, sizeof events) < 0) break;
    }
  }
  ::close(fd);
  return found;
}

// Killed with SIGKILL, the log still holds a warning written just before the window showed (flushed
// as it was written) and the info lines that followed (flushed within a second).
TEST(LogFile, SurvivesAKill) {
  if (!testing::have_xvfb()) GTEST_SKIP() << "Xvfb and xdotool are needed";
  testing::TempDir dir("brisolt-log");
  XServer x(dir.path());
  ASSERT_FALSE(x.display().empty()) << contents(dir / "xvfb.out");
  const fs::path home = dir / "home";
  fs::create_directories(home / "config" / "Tormelin");
  testing::write_file(home / "config" / "Tormelin" / "app.ron", std::string("{not settings"));
  Child app({BRISOLT_EXE}, testing::app_env(x.display(), home), home / "brisolt.out");
  ASSERT_TRUE(app.started());
  {
    Child xdotool({"xdotool", "search", "--sync", "--onlyvisible", "--name", "^Brisolt$"},
                  {{"DISPLAY", x.display()}, {"PATH", "/usr/bin:/bin"}}, dir / "xdotool.out");
    xdotool.wait();
  }
  const fs::path log = home / "state" / "Brisolt" / "Brisolt.log";
  const std::string at_once = contents(log);
  EXPECT_NE(at_once.find("ignoring unreadable settings"), std::string::npos) << at_once;
  EXPECT_TRUE(wait_for_text(log, "first frame shown", std::chrono::seconds(60))) << contents(log);
  app.signal(SIGKILL);
  app.wait();
  const std::string after = contents(log);
  EXPECT_NE(after.find("opening library"), std::string::npos) << after;
  EXPECT_NE(after.find("first frame shown"), std::string::npos) << after;
}

// A library whose first listing is slow (held here as a large library's reading would hold it)
// shows its window at once with nothing listed; a quit then ends the process at once, before the
// library was touched, and once the reading ends the library's grid follows.
TEST(SlowOpening, ShowsAWindowAtOnceThatAQuitEnds) {
  if (!testing::have_xvfb()) GTEST_SKIP() << "Xvfb and xdotool are needed";
  testing::TempDir dir("brisolt-opening");
  XServer x(dir.path());
  ASSERT_FALSE(x.display().empty()) << contents(dir / "xvfb.out");
  testing::Library lib;
  const fs::path library = lib.paths().catalog.parent_path();
  testing::add_photo(lib, "kept.jpg", 1);
  ASSERT_TRUE(lib.catalog().conn.exec("PRAGMA wal_checkpoint(TRUNCATE)").has_value());
  const fs::path release = dir / "release";
  struct Row {
    const char* name;
    bool released;  // the reading ends before the quit
    bool clicked;   // Quit clicked with the pointer, else a signal
  };
  for (const Row& row : {Row{"quit while opening", false, false}, Row{"Quit clicked while opening", false, true},
                         Row{"opened, then quit", true, false}}) {
    SCOPED_TRACE(row.name);
    const fs::path home = dir / (row.released ? "home-opened" : row.clicked ? "home-clicked" : "home-quit");
    fs::create_directories(home);
    auto env = testing::app_env(x.display(), home);
    env["BRISOLT_HOME"] = library.string();
    env["BRISOLT_TEST_HOLD_OPEN"] = release.string();
    const fs::path log = home / "state" / "Brisolt" / "Brisolt.log";
    Child app({BRISOLT_EXE}, env, home / "brisolt.out");
    ASSERT_TRUE(app.started());
    {
      Child xdotool({"xdotool", "search", "--sync", "--onlyvisible", "--name", "^Brisolt$"},
                    {{"DISPLAY", x.display()}, {"PATH", "/usr/bin:/bin"}}, home / "xdotool.out");
      xdotool.wait();
    }
    ASSERT_TRUE(wait_for_text(log, "first frame shown", std::chrono::seconds(60))) << contents(log);
    EXPECT_NE(contents(log).find("first frame shown ms="), std::string::npos);
    EXPECT_EQ(contents(log).find("application ready"), std::string::npos) << "the window came before the library";
    if (row.released) {
      testing::write_file(release, std::string("go"));
      EXPECT_TRUE(wait_for_text(log, "application ready", std::chrono::seconds(60))) << contents(log);
    }
    if (row.clicked) {
      // Quit sits at the window's bottom right (1440 × 900 by default), pressed and let go as a hand does.
      Child xdotool({"xdotool", "search", "--onlyvisible", "--name", "^Brisolt$", "mousemove", "--window", "%1", "1367",
                     "867", "sleep", "0.05", "mousedown", "1", "sleep", "0.2", "mouseup", "1"},
                    {{"DISPLAY", x.display()}, {"PATH", "/usr/bin:/bin"}}, home / "click.out");
      EXPECT_EQ(xdotool.wait(), 0) << contents(home / "click.out");
      EXPECT_TRUE(wait_for_text(log, "window closed", std::chrono::seconds(60))) << contents(log);
    } else {
      app.signal(SIGTERM);
    }
    EXPECT_EQ(app.wait(), 0) << contents(home / "brisolt.out");
    const std::string after = contents(log);
    EXPECT_NE(after.find("window closed"), std::string::npos) << after;
    EXPECT_EQ(after.find("application ready") != std::string::npos, row.released) << after;
    // Either way a clean exit: the next start owes the library no catalog check for it.
    auto upkeep = lib.catalog().media_ledger(kUpkeepKind);
    ASSERT_TRUE(upkeep);
    ASSERT_TRUE(upkeep->contains("window"));
    EXPECT_EQ(upkeep->at("window").state, "closed");
    fs::remove(release);
  }
  // The quit while opening left the library as it was: one photo, listed by the next start.
  auto listed = lib.catalog().list_assets({});
  ASSERT_TRUE(listed);
  EXPECT_EQ(listed->size(), 1u);
}

struct BrokenRow {
  const char* name;
  std::function<void(const fs::path& catalog)> spoil;
  bool unprivileged;   // run as "nobody", for whom permissions hold
  std::string reason;  // in the log and the window
};
void PrintTo(const BrokenRow& r, std::ostream* os) { *os << r.name; }

class StartupFailure : public ::testing::TestWithParam<BrokenRow> {};

// A catalog that cannot be opened: the reason in the log and in a small window with the library's
// path and Quit; the catalog's bytes untouched.
TEST_P(StartupFailure, ShowsTheReasonInAWindow) {
  if (!testing::have_xvfb()) GTEST_SKIP() << "Xvfb and xdotool are needed";
  const BrokenRow& row = GetParam();
  if (row.unprivileged && ::access("/usr/bin/setpriv", X_OK) != 0) GTEST_SKIP() << "setpriv is needed";
  testing::TempDir dir("brisolt-broken");
  XServer x(dir.path());
  ASSERT_FALSE(x.display().empty()) << contents(dir / "xvfb.out");
  const fs::path home = dir / "home";
  const fs::path library = dir / "library";
  {
    testing::Library lib;
    testing::add_photo(lib, "kept.jpg", 1);
    fs::create_directories(library);
    // Whole in one file: a copy of the main file alone may leave pages in the WAL, and a spoiled
    // file that SQLite takes for an empty one would be opened as a new library.
    ASSERT_TRUE(lib.catalog().conn.exec("PRAGMA wal_checkpoint(TRUNCATE)").has_value());
    fs::copy_file(lib.paths().catalog, library / "catalog.db");
  }
  const fs::path catalog = library / "catalog.db";
  row.spoil(catalog);
  const auto before = testing::read_file(catalog);
  fs::create_directories(home);
  std::vector<std::string> argv = {BRISOLT_EXE};
  if (row.unprivileged) {
    fs::permissions(dir.path(), fs::perms::all);
    for (const auto& e : fs::recursive_directory_iterator(home)) fs::permissions(e.path(), fs::perms::all);
    fs::permissions(home, fs::perms::all);
    argv = {"setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups", BRISOLT_EXE};
  }
  auto env = testing::app_env(x.display(), home);
  env["BRISOLT_HOME"] = library.string();

  // Seen on screen: the window of the error's size, closed by a signal.
  {
    Child app(argv, env, home / "brisolt.out");
    ASSERT_TRUE(app.started());
    Child xdotool({"xdotool", "search", "--sync", "--onlyvisible", "--name", "^Brisolt$", "getwindowgeometry"},
                  {{"DISPLAY", x.display()}, {"PATH", "/usr/bin:/bin"}}, dir / "xdotool.out");
    xdotool.wait();
    EXPECT_NE(contents(dir / "xdotool.out").find("Geometry: 620x260"), std::string::npos)
        << contents(dir / "xdotool.out") << contents(home / "brisolt.out");
    app.signal(SIGTERM);
    EXPECT_EQ(app.wait(), 1) << contents(home / "brisolt.out");
  }
  const std::string log = contents(home / "state" / "Brisolt" / "Brisolt.log");
  EXPECT_NE(log.find("couldn't open the library " + catalog.string()), std::string::npos) << log;
  EXPECT_NE(log.find(row.reason), std::string::npos) << log;

  // Captured: the panel's grey fills the window, with text on it.
  const fs::path png = dir / "error.png";
  env["BRISOLT_SCREENSHOT"] = png.string();
  {
    Child app(argv, env, home / "brisolt-shot.out");
    ASSERT_TRUE(app.started());
    EXPECT_EQ(app.wait(), 1) << contents(home / "brisolt-shot.out");
  }
  if (const char* keep = std::getenv("BRISOLT_KEEP_SHOTS"); keep && fs::exists(png))
    fs::copy_file(png, fs::path(keep) / (std::string("startup-") + row.name + ".png"),
                  fs::copy_options::overwrite_existing);
  const auto shot = testing::read_png(png);
  ASSERT_TRUE(shot) << contents(home / "brisolt-shot.out");
  EXPECT_EQ(shot->width, 620u);
  EXPECT_EQ(shot->height, 260u);
  const std::array<std::uint8_t, 4> panel = {35, 35, 39, 255};
  EXPECT_EQ(shot->at(4, 4), panel);
  EXPECT_EQ(shot->at(615, 130), panel);
  std::size_t bright = 0;
  for (std::uint32_t y = 0; y < shot->height; ++y)
    for (std::uint32_t x = 0; x < shot->width; ++x)
      if (shot->at(x, y)[0] > 200) ++bright;
  EXPECT_GT(bright, 500u) << "the heading and the reason are drawn";

  EXPECT_EQ(testing::read_file(catalog), before) << "the catalog is left as it was";
}

INSTANTIATE_TEST_SUITE_P(
    Catalog, StartupFailure,
    ::testing::Values(BrokenRow{"garbage", [](const fs::path& c) { testing::write_file(c, std::string(8192, 'x')); },
                                false, "file is not a database"},
                      BrokenRow{"truncated", [](const fs::path& c) { fs::resize_file(c, fs::file_size(c) / 3); }, false,
                                "malformed"},
                      BrokenRow{"read only",
                                [](const fs::path& c) {
                                  fs::permissions(
                                      c, fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
                                  fs::permissions(c.parent_path(), fs::perms::owner_all | fs::perms::group_read |
                                                                       fs::perms::group_exec | fs::perms::others_read |
                                                                       fs::perms::others_exec);
                                },
                                true, "is read-only"}),
    [](const ::testing::TestParamInfo<BrokenRow>& info) {
      std::string name = info.param.name;
      for (char& c : name)
        if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
      return name;
    });

#endif

}  // namespace
}  // namespace brisolt::desktop
