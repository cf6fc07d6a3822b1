// The scripted screenshot mode of the real executable under Xvfb, on a screen larger than its
// window: the script runs, the PNG is written, the application exits; what the script did is in
// the catalog.
#include <gtest/gtest.h>

#include <array>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "desktop/folders.h"
#include "desktop/settings.h"
#include "support/app/app_fixture.h"
#include "support/app/xvfb.h"
#include "support/fixtures.h"
#include "support/library/library.h"

namespace brisolt::desktop {
namespace {

namespace fs = std::filesystem;

#ifdef BRISOLT_EXE

constexpr int kWidth = 1200, kHeight = 800;
// The canvas the window chrome paints around the panes.
constexpr std::array<std::uint8_t, 4> kCanvas = {18, 18, 20, 255};
// The theme's menu bar.
constexpr std::array<std::uint8_t, 4> kMenuBar = {35, 35, 39, 255};

struct ShotRun {
  int status = -1;
  std::string output;  // standard output and error
};

// One run of the executable in screenshot mode, killed after two minutes.
ShotRun run_shot(const std::string& display, const fs::path& home, const fs::path& library, const fs::path& out,
                 const std::string& script) {
  auto env = testing::app_env(display, home);
  env["BRISOLT_HOME"] = library.string();
  env["BRISOLT_WINDOW"] = std::to_string(kWidth) + "x" + std::to_string(kHeight);
  env["BRISOLT_SCREENSHOT"] = out.string();
  env["BRISOLT_SCREENSHOT_SCRIPT"] = script;
  ShotRun run;
  testing::Child app({"timeout", "-s", "KILL", "120", BRISOLT_EXE}, env, home / "brisolt.out");
  if (!app.started()) return run;
  run.status = app.wait();
  run.output = testing::contents(home / "brisolt.out");
  return run;
}

// Per photo, the rating operations in the op log and its stack now.
struct Logged {
  std::map<std::string, int> rating_ops;
  std::map<std::string, int> stack_ops;
  int stacks_created = 0;
  int stacked_now = 0;
};

Logged logged(catalog::Catalog& c) {
  Logged l;
  auto s = c.conn.prepare(
      "SELECT json_extract(body, '$.type'), json_extract(body, '$.asset'), json_extract(body, '$.value.field') "
      "FROM ops");
  EXPECT_TRUE(s.has_value());
  if (!s) return l;
  while (true) {
    auto more = s->step();
    EXPECT_TRUE(more.has_value());
    if (!more || !*more) break;
    const std::string type(s->text(0));
    if (type == "stack_create") ++l.stacks_created;
    if (type != "asset_set") continue;
    const std::string field = s->opt_text(2).value_or("");
    if (field == "rating") ++l.rating_ops[std::string(s->text(1))];
    if (field == "stack") ++l.stack_ops[std::string(s->text(1))];
  }
  auto n = c.conn.prepare("SELECT count(*) FROM assets WHERE stack IS NOT NULL");
  EXPECT_TRUE(n.has_value());
  if (n && n->step().value_or(false)) l.stacked_now = static_cast<int>(n->int64(0));
  return l;
}

class ScreenshotXvfb : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!testing::have_xvfb()) GTEST_SKIP() << "Xvfb and xdotool are needed";
    x.emplace(dir.path(), "1920x1200x24");
    ASSERT_FALSE(x->display().empty()) << testing::contents(dir / "xvfb.out");
  }
  ShotRun run(const std::string& name, const fs::path& library, const fs::path& out, const std::string& script) {
    const fs::path home = dir / name;
    fs::create_directories(home);
    return run_shot(x->display(), home, library, out, script);
  }

  testing::TempDir dir{"brisolt-shot"};
  std::optional<testing::XServer> x;
};

TEST_F(ScreenshotXvfb, RatesEveryPhotoOnceAndWritesTheWindow) {
  testing::Library lib;
  std::vector<model::AssetId> ids;
  for (int i = 0; i < 3; ++i) ids.push_back(testing::add_photo(lib, "p" + std::to_string(i) + ".jpg", i));
  const fs::path out = dir / "rated.png";
  const ShotRun r = run("rated", lib.root(), out, "all,rate:3");
  ASSERT_EQ(r.status, 0) << r.output;
  EXPECT_NE(r.output.find("screenshot saved to " + out.string()), std::string::npos) << r.output;

  const Logged l = logged(lib.catalog());
  ASSERT_EQ(l.rating_ops.size(), 3u);
  for (const auto& id : ids) EXPECT_EQ(l.rating_ops.at(id.to_string()), 1) << id.to_string();
  for (const auto& id : ids) EXPECT_EQ(lib.detail(id).row.rating.value(), 3);

  auto png = testing::read_png(out);
  ASSERT_TRUE(png);
  // The window's own size, not the screen's.
  EXPECT_EQ(png->width, static_cast<std::uint32_t>(kWidth));
  EXPECT_EQ(png->height, static_cast<std::uint32_t>(kHeight));
  // The menu bar across the top; below it the canvas.
  struct Probe {
    const char* name;
    std::uint32_t x, y;
    std::array<std::uint8_t, 4> rgba;
  };
  for (const Probe& p :
       {Probe{"menu bar, right end", kWidth - 4, 4, kMenuBar}, Probe{"left margin", 4, kHeight / 2, kCanvas},
        Probe{"bottom right margin", kWidth - 4, kHeight - 4, kCanvas},
        Probe{"centre", kWidth / 2, kHeight / 2, kCanvas}}) {
    SCOPED_TRACE(p.name);
    EXPECT_EQ(png->at(p.x, p.y), p.rgba);
  }
  for (const auto& e : fs::directory_iterator(dir.path()))
    EXPECT_FALSE(e.path().filename().string().starts_with(".")) << "temp file left: " << e.path();
}

TEST_F(ScreenshotXvfb, StackThenUnstackThroughTheMenuRoundTrips) {
  testing::Library lib;
  for (int i = 0; i < 3; ++i) testing::add_photo(lib, "p" + std::to_string(i) + ".jpg", i);
  const fs::path out = dir / "stack.png";
  const ShotRun r = run("stack", lib.root(), out, "all,menu:Photo>Stack,wait:2,all,menu:Photo>Unstack,wait:2");
  ASSERT_EQ(r.status, 0) << r.output;
  EXPECT_NE(r.output.find("menu Photo>Stack: chosen"), std::string::npos) << r.output;
  EXPECT_NE(r.output.find("menu Photo>Unstack: chosen"), std::string::npos) << r.output;
  EXPECT_TRUE(fs::exists(out));
  const Logged l = logged(lib.catalog());
  EXPECT_EQ(l.stacks_created, 1);
  ASSERT_EQ(l.stack_ops.size(), 3u);
  for (const auto& [id, n] : l.stack_ops) EXPECT_EQ(n, 2) << id << ": stacked once, unstacked once";
  EXPECT_EQ(l.stacked_now, 0);
}

// Pixels of the accent colour (242, 170, 60) in a capture, give or take the antialiasing.
int accent_pixels(const testing::Rgba& png) {
  int n = 0;
  for (std::uint32_t y = 0; y < png.height; ++y) {
    for (std::uint32_t x = 0; x < png.width; ++x) {
      const auto p = png.at(x, y);
      if (std::abs(p[0] - 242) < 6 && std::abs(p[1] - 170) < 6 && std::abs(p[2] - 60) < 6) ++n;
    }
  }
  return n;
}

TEST_F(ScreenshotXvfb, ImportDialogSheetsAndTheEmptyLibrary) {
  testing::Library lib;
  const fs::path card = dir / "card";
  fs::create_directories(card);
  // The sheet's own fill beside its left edge, and the darkened window outside it.
  constexpr std::array<std::uint8_t, 4> kSheet = {35, 35, 39, 255};
  struct Row {
    const char* name;
    std::string script;
    bool onboarded;
    std::uint32_t sheet_half_width;  // 0: no sheet
    const char* says;                // in the output; empty for nothing
    int accent;                      // at least this many accent pixels
  };
  const std::vector<Row> rows = {
      {"import-dialog", "import:" + card.string() + ",wait:3", true, (460 + 48) / 2, "", 200},
      {"welcome", "wait:3", false, (470 + 48) / 2, "", 20},
      {"link-page", "onboarding:other,wait:3", false, (470 + 48) / 2, "", 200},
      {"keep-sheet", "keepsheet,wait:3", true, (470 + 48) / 2, "", 200},
      {"empty-library", "open:Albums,wait:3", true, 0, "devshot: no sidebar to open Albums in", 200},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    const fs::path home = dir / r.name;
    if (r.onboarded) {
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
    const fs::path out = dir / (std::string(r.name) + ".png");
    const ShotRun run_ = run(r.name, lib.root(), out, r.script);
    ASSERT_EQ(run_.status, 0) << run_.output;
    if (*r.says) EXPECT_NE(run_.output.find(r.says), std::string::npos) << run_.output;
    auto png = testing::read_png(out);
    ASSERT_TRUE(png);
    const std::uint32_t cx = kWidth / 2;
    if (r.sheet_half_width > 0) {
      EXPECT_EQ(png->at(cx - r.sheet_half_width + 10, kHeight / 2), kSheet) << "the sheet's fill";
      const auto outside = png->at(cx - r.sheet_half_width - 30, kHeight / 2);
      EXPECT_LT(outside[0], 12) << "the backdrop darkens the window";
    } else {
      EXPECT_EQ(png->at(cx, kHeight / 2 + 150), kCanvas) << "no sheet over the empty grid";
    }
    // The accent marks: the badge's glyph, a primary button or the import button.
    EXPECT_GT(accent_pixels(*png), r.accent);
  }
}

TEST_F(ScreenshotXvfb, NoScriptAndABadExtension) {
  testing::Library lib;
  struct Row {
    const char* name;
    const char* file;
    const char* script;
    const char* line;
    bool written;
  };
  for (const Row& row :
       {Row{"empty script", "idle.png", "", "screenshot saved to ", true},
        Row{"unknown step, then a bad extension", "idle.bmp", "bogus", "screenshot failed: ", false}}) {
    SCOPED_TRACE(row.name);
    const fs::path out = dir / row.file;
    const ShotRun r = run(std::string("home-") + row.file, lib.root(), out, row.script);
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_NE(r.output.find(row.line), std::string::npos) << r.output;
    EXPECT_EQ(fs::exists(out), row.written);
    EXPECT_EQ(r.output.find("unknown step") != std::string::npos, std::string(row.script) == "bogus") << r.output;
  }
}

#endif

}  // namespace
}  // namespace brisolt::desktop
