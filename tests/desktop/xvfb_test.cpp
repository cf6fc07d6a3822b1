// The real executable in a real X server: the window's size, frames, and a clean close that saves
// the settings.
#include <signal.h>

#include <gtest/gtest.h>

#include <cctype>
#include <filesystem>
#include <map>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "app/settings.h"
#include "support/app/xvfb.h"
#include "support/fixtures.h"

namespace brisolt::desktop {
namespace {

namespace fs = std::filesystem;

#ifdef BRISOLT_EXE

using testing::Child;
using testing::contents;
using testing::XServer;

struct AppRun {
  std::string geometry;  // xdotool's "WxH"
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
    ::testing::Values(WindowRow{"BRISOLT_WINDOW size, not saved", "1600x1000", std::nullopt, "1600x1000", false},
                      WindowRow{"default size, saved", std::nullopt, std::nullopt, "1440x900", true},
                      WindowRow{"saved size restored", std::nullopt, "10,20,1200,800", "1200x800", true},
                      WindowRow{"BRISOLT_WINDOW wins over the saved size", "1000x700", "10,20,1200,800", "1000x700",
                                false},
                      WindowRow{"below the minimum", "300x200", std::nullopt, "900x560", false}),
    [](const ::testing::TestParamInfo<WindowRow>& info) {
      std::string name = info.param.name;
      for (char& c : name)
        if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
      return name;
    });

#endif

}  // namespace
}  // namespace brisolt::desktop
