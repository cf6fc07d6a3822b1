// The Lightroom tab in the scripted screenshot mode: a fixture Lightroom library in the home's
// Pictures folder, the tab opened ("lightroom") and the migration started ("lrstart"); each phase
// the script reaches is captured and the catalog checked.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "app/folders.h"
#include "app/settings.h"
#include "catalog/catalog.h"
#include "lightroom/apply.h"
#include "support/app/app_fixture.h"
#include "support/app/xvfb.h"
#include "support/fixtures.h"
#include "support/import_fixtures.h"
#include "support/library/library.h"
#include "support/lightroom/lightroom_library.h"

namespace brisolt::desktop::lightroom_shot {
namespace {

namespace fs = std::filesystem;

#ifdef BRISOLT_EXE

// Runs the real executable against a throwaway home and catalog, then judges each run by its exit
// status, the captured PNG and what the catalog holds. SetUp starts the X server and writes the
// settings before a test launches anything. A test may lay down a Lightroom library first; run()
// then plays one script in a new process and leaves the capture in png, and open_catalog() reads
// the result. Runs within one test share the home and the library folder, so a later run starts
// from what an earlier one left.
constexpr int kWidth = 1200, kHeight = 800;

struct Shot {
  // Stays -1 when the process could not be started, so a check for 0 fails then too.
  int status = -1;
  std::string output;
};

class LightroomShot : public ::testing::Test {
 protected:
  void SetUp() override {
    // The skip returns from SetUp at once, before an X server is launched.
    if (!testing::have_xvfb()) GTEST_SKIP() << "Xvfb and xdotool are needed";
    x.emplace(dir.path(), "1920x1200x24");
    ASSERT_FALSE(x->display().empty()) << testing::contents(dir / "xvfb.out");
    fs::create_directories(home);
    // Past the first-run sheet, which would otherwise be the one sheet shown.
    const auto file = desktop::settings_file([&](const char* var) -> std::optional<std::string> {
      if (std::string_view(var) == "HOME") return home.string();
      if (std::string_view(var) == "XDG_CONFIG_HOME") return (home / "config").string();
      return std::nullopt;
    });
    ASSERT_TRUE(file);
    desktop::SettingsStore store(*file);
    store.set("onboarded", "true");
    ASSERT_TRUE(store.write());
  }
  // On a failed start this returns before png is assigned, leaving the previous capture there;
  // tests therefore assert the status before they look at png.
  Shot run(const std::string& name, const std::string& script) {
    auto env = testing::app_env(x->display(), home);
    env["BRISOLT_HOME"] = library.string();
    env["BRISOLT_WINDOW"] = std::to_string(kWidth) + "x" + std::to_string(kHeight);
    const fs::path out = dir / (name + ".png");
    env["BRISOLT_SCREENSHOT"] = out.string();
    env["BRISOLT_SCREENSHOT_SCRIPT"] = script;
    Shot shot;
    // After 120 seconds timeout kills the application, so a script waiting for a phase that never
    // comes fails the test instead of hanging it.
    testing::Child app({"timeout", "-s", "KILL", "120", BRISOLT_EXE}, env, home / (name + ".out"));
    if (!app.started()) return shot;
    shot.status = app.wait();
    shot.output = testing::contents(home / (name + ".out"));
    png = testing::read_png(out);
    // To look at them: BRISOLT_KEEP_SHOTS=folder.
    if (const char* keep = std::getenv("BRISOLT_KEEP_SHOTS"); keep && fs::exists(out))
      fs::copy_file(out, fs::path(keep) / out.filename(), fs::copy_options::overwrite_existing);
    return shot;
  }
  void write_lightroom() {
    using testing::lightroom::LibraryPhoto;
    std::vector<LibraryPhoto> photos;
    // Photos 0 to 3 go in Iceland, 4 in Family and 5 in no album; ratings run 1, 2, 3, 4, 5, 1.
    // Photo 5 is also the one without a preview. The index goes into the name, the capture second
    // and the last image argument, to keep the six apart.
    for (int i = 0; i < 6; ++i) {
      LibraryPhoto p;
      p.name = "IMG_" + std::to_string(100 + i) + ".JPG";
      p.original = testing::camera_jpeg({"Canon", "R5", "2021:06:01 10:00:0" + std::to_string(i), 1}, 64, 48,
                                        static_cast<std::uint32_t>(i));
      p.album = i < 4 ? "Iceland" : (i == 4 ? "Family" : "");
      p.rating = i % 5 + 1;
      p.flag = i == 0 ? "pick" : "";
      p.keywords = {"trip"};
      p.preview = i != 5;
      photos.push_back(std::move(p));
    }
    testing::lightroom::write_library(home / "Pictures", photos, {"Iceland"});
  }
  catalog::Catalog open_catalog() {
    auto c = catalog::Catalog::open(library / "catalog.db");
    EXPECT_TRUE(c) << c.error();
    return std::move(*c);
  }

  // Declared before x, so it is destroyed after the server whose output file lies in it.
  testing::TempDir dir{"lr-shot"};
  fs::path home = dir / "home";
  fs::path library = dir / "library";
  std::optional<testing::XServer> x;
  std::optional<testing::Rgba> png;
};

// Pixels of the default accent (242, 170, 60), give or take the antialiasing.
int accent_pixels(const testing::Rgba& p) {
  int n = 0;
  for (std::uint32_t y = 0; y < p.height; ++y)
    for (std::uint32_t x = 0; x < p.width; ++x) {
      const auto c = p.at(x, y);
      // The channels are compared as ints, so a difference may be negative; red passes from 237 to
      // 247. Alpha is not compared.
      if (std::abs(c[0] - 242) < 6 && std::abs(c[1] - 170) < 6 && std::abs(c[2] - 60) < 6) ++n;
    }
  return n;
}

TEST_F(LightroomShot, NoLibraryInPictures) {
  const Shot s = run("lr-none", "lightroom,lrwait:nolibrary");
  ASSERT_EQ(s.status, 0) << s.output;
  ASSERT_TRUE(png);
  auto cat = open_catalog();
  // A failed query counts as not empty, so it fails the test as well.
  EXPECT_TRUE(cat.is_empty().value_or(false));
}

TEST_F(LightroomShot, PlannedThenStartedBringsTheLibraryOver) {
  write_lightroom();
  {
    const Shot s = run("lr-planned", "lightroom,lrwait:planned");
    ASSERT_EQ(s.status, 0) << s.output;
    ASSERT_TRUE(png);
    EXPECT_GT(accent_pixels(*png), 200) << "the Start button";
    // Scoped to this block so that the catalog is closed before the next run opens the same
    // library.
    auto cat = open_catalog();
    EXPECT_TRUE(cat.is_empty().value_or(false)) << "nothing is written before Start";
  }
  // A new process, so the script opens the tab and waits for the plan again before starting.
  const Shot s = run("lr-started", "lightroom,lrwait:planned,lrstart,lrwait:awaiting|allhere");
  ASSERT_EQ(s.status, 0) << s.output;
  ASSERT_TRUE(png);
  auto cat = open_catalog();
  // All six count, including the photo with neither album nor preview.
  EXPECT_EQ(cat.expected_count().value_or(0), 6);
  // The identifier is computed from the album's key, so the test can look the collection up
  // directly and then check its name separately.
  auto iceland = cat.collection(brisolt::lightroom::apply::collection_id_for("album-Iceland")).value();
  ASSERT_TRUE(iceland);
  EXPECT_EQ(iceland->name, "Iceland");
  EXPECT_TRUE(cat.keyword_by_path("trip").value());
}

#endif

}  // namespace
}  // namespace brisolt::desktop::lightroom_shot
