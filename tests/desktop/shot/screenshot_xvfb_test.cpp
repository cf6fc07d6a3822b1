// The scripted screenshot mode of the real executable under Xvfb, on a screen larger than its
// window: the script runs, the PNG is written, the application exits; what the script did is in
// the catalog.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "app/folders.h"
#include "app/settings.h"
#include "model/op.h"
#include "support/app/app_fixture.h"
#include "support/app/xvfb.h"
#include "support/fixtures.h"
#include "support/import_fixtures.h"
#include "support/library/library.h"
#include "support/lightroom/lightroom_library.h"
#include "support/server/library_log.h"
#include "support/server/live_notes.h"
#include "support/server/media_store.h"
#include "support/server/server.h"
#include "support/server/share_store.h"
#include "sync/store.h"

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
                 const std::string& script, int width = kWidth, int height = kHeight,
                 const std::map<std::string, std::string>& extra = {}) {
  auto env = testing::app_env(display, home);
  for (const auto& [k, v] : extra) env[k] = v;
  env["BRISOLT_HOME"] = library.string();
  env["BRISOLT_WINDOW"] = std::to_string(width) + "x" + std::to_string(height);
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
  ShotRun run(const std::string& name, const fs::path& library, const fs::path& out, const std::string& script,
              int width = kWidth, int height = kHeight) {
    return run_with(name, library, out, script, {}, width, height);
  }
  ShotRun run_with(const std::string& name, const fs::path& library, const fs::path& out, const std::string& script,
                   const std::map<std::string, std::string>& extra, int width = kWidth, int height = kHeight) {
    const fs::path home = dir / name;
    fs::create_directories(home);
    ShotRun r = run_shot(x->display(), home, library, out, script, width, height, extra);
    // To look at them: BRISOLT_KEEP_SHOTS=folder.
    if (const char* keep = std::getenv("BRISOLT_KEEP_SHOTS"); keep && fs::exists(out))
      fs::copy_file(out, fs::path(keep) / out.filename(), fs::copy_options::overwrite_existing);
    return r;
  }

  std::optional<std::pair<testing::Rgba, testing::Rgba>> two_shots(const char* first_name, const char* first,
                                                                   const char* second_name, const char* second);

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

// Per photo, the develop operations in the op log.
std::map<std::string, int> develop_ops(catalog::Catalog& c) {
  std::map<std::string, int> out;
  auto s = c.conn.prepare(
      "SELECT json_extract(body, '$.asset') FROM ops WHERE json_extract(body, '$.value.field') = 'develop'");
  EXPECT_TRUE(s.has_value());
  while (s && s->step().value_or(false)) ++out[std::string(s->text(0))];
  return out;
}

// The cases of one scripted run each, named after the run: each its own process, so they run side
// by side.
template <class Row>
class ScreenshotRows : public ScreenshotXvfb, public ::testing::WithParamInterface<Row> {};

template <class Row>
std::string row_name(const ::testing::TestParamInfo<Row>& info) {
  std::string name = info.param.name;
  for (char& c : name)
    if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
  return name;
}

struct DevelopRow {
  const char* name;
  const char* script;
  int ops;
};
void PrintTo(const DevelopRow& r, std::ostream* os) { *os << r.name; }
using DevelopEdits = ScreenshotRows<DevelopRow>;

// On a library of its own; leaving crop mode by closing the window saves the crop too.
TEST_P(DevelopEdits, CommitOneOperationEach) {
  const DevelopRow& row = GetParam();
  testing::Library lib;
  testing::PhotoSpec p;
  p.files.push_back(
      {model::FileRole::original, "sea.jpg", lib.write_image("sea.jpg", testing::seascape(600, 400, 3)), ""});
  p.time = testing::at(10, 0, 0);
  const auto id = lib.add(p);
  const fs::path out = dir / (std::string(row.name) + ".png");
  const ShotRun r = run(row.name, lib.root(), out, row.script);
  ASSERT_EQ(r.status, 0) << r.output;
  EXPECT_EQ(r.output.find("devshot:"), std::string::npos) << r.output;
  EXPECT_EQ(develop_ops(lib.catalog())[id.to_string()], row.ops);
  auto png = testing::read_png(out);
  ASSERT_TRUE(png);
  // The photo fills the middle of the canvas.
  const auto middle = png->at(kWidth / 2 - 150, kHeight / 2);
  EXPECT_NE(middle, kCanvas);
  if (row.name != std::string("all")) return;
  // B&W's adjustments (its own exposure) and a landscape 5:4 crop, shown in grey.
  const model::Develop d = lib.detail(id).row.develop.value_or(model::Develop{});
  EXPECT_EQ(d.saturation, -100);
  EXPECT_NE(d.exposure, 1);
  EXPECT_NEAR(d.crop.w * 600 / (d.crop.h * 400), 1.25f, 0.01f);
  EXPECT_NEAR(middle[0], middle[1], 3);
  EXPECT_NEAR(middle[1], middle[2], 3);
}

INSTANTIATE_TEST_SUITE_P(
    ScreenshotXvfb, DevelopEdits,
    ::testing::Values(DevelopRow{"develop", "develop,devready", 0},
                      DevelopRow{"exposure", "develop,devready,dev:exposure=1,devready", 1},
                      DevelopRow{"bw", "develop,devready,look:B&W,devready", 1},
                      DevelopRow{"crop", "develop,devready,crop,aspect:4:5,devready", 1},
                      DevelopRow{"all", "develop,devready,dev:exposure=1,look:B&W,crop,aspect:4:5,cropdone,devready",
                                 3}),
    row_name<DevelopRow>);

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

struct SheetRow {
  const char* name;
  bool from_card;  // the script opens the import dialog on an empty card first
  const char* script;
  bool onboarded;
  std::uint32_t sheet_half_width;  // 0: no sheet
  const char* says;                // in the output; empty for nothing
  int accent;                      // at least this many accent pixels
};
void PrintTo(const SheetRow& r, std::ostream* os) { *os << r.name; }
using ImportDialogSheets = ScreenshotRows<SheetRow>;

TEST_P(ImportDialogSheets, AndTheEmptyLibrary) {
  const SheetRow& r = GetParam();
  testing::Library lib;
  const fs::path card = dir / "card";
  fs::create_directories(card);
  // The sheet's own fill beside its left edge, and the darkened window outside it.
  constexpr std::array<std::uint8_t, 4> kSheet = {35, 35, 39, 255};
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
  const std::string script = r.from_card ? "import:" + card.string() + "," + r.script : std::string(r.script);
  const ShotRun run_ = run(r.name, lib.root(), out, script);
  ASSERT_EQ(run_.status, 0) << run_.output;
  if (*r.says) {
    EXPECT_NE(run_.output.find(r.says), std::string::npos) << run_.output;
  }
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

INSTANTIATE_TEST_SUITE_P(
    ScreenshotXvfb, ImportDialogSheets,
    ::testing::Values(SheetRow{"import-dialog", true, "wait:3", true, (460 + 48) / 2, "", 200},
                      SheetRow{"welcome", false, "wait:3", false, (470 + 48) / 2, "", 20},
                      SheetRow{"link-page", false, "onboarding:other,wait:3", false, (470 + 48) / 2, "", 200},
                      SheetRow{"keep-sheet", false, "keepsheet,wait:3", true, (470 + 48) / 2, "", 200},
                      SheetRow{"empty-library", false, "open:Albums,wait:3", true, 0, "", 200}),
    row_name<SheetRow>);

struct IdleRow {
  const char* name;
  const char* file;
  const char* script;
  const char* line;
  bool written;
};
void PrintTo(const IdleRow& r, std::ostream* os) { *os << r.name; }
using NoScriptAndABadExtension = ScreenshotRows<IdleRow>;

TEST_P(NoScriptAndABadExtension, Run) {
  const IdleRow& row = GetParam();
  testing::Library lib;
  const fs::path out = dir / row.file;
  const ShotRun r = run(std::string("home-") + row.file, lib.root(), out, row.script);
  EXPECT_EQ(r.status, 0) << r.output;
  EXPECT_NE(r.output.find(row.line), std::string::npos) << r.output;
  EXPECT_EQ(fs::exists(out), row.written);
  EXPECT_EQ(r.output.find("unknown step") != std::string::npos, std::string(row.script) == "bogus") << r.output;
}

INSTANTIATE_TEST_SUITE_P(ScreenshotXvfb, NoScriptAndABadExtension,
                         ::testing::Values(IdleRow{"empty script", "idle.png", "", "screenshot saved to ", true},
                                           IdleRow{"unknown step, then a bad extension", "idle.bmp", "bogus",
                                                   "screenshot failed: ", false}),
                         row_name<IdleRow>);

// Two photos wider than the loupe, with thumbnails, taken an hour apart: not a burst, so the grid
// keeps them as two cells.
void add_wide_photos(testing::Library& lib) {
  for (int i = 0; i < 2; ++i) {
    const std::string name = "wide" + std::to_string(i) + ".jpg";
    testing::PhotoSpec p;
    p.files.push_back({model::FileRole::original, name, lib.write_image(name, testing::seascape(4000, 2000, 3)), ""});
    p.time = testing::at(9 + i, 0, 0);
    p.thumb = testing::seascape(400, 200, 3);
    lib.add(p);
  }
}

// The two shots of two scripts on a library of wide photos; none when one failed.
std::optional<std::pair<testing::Rgba, testing::Rgba>> ScreenshotXvfb::two_shots(const char* first_name,
                                                                                 const char* first,
                                                                                 const char* second_name,
                                                                                 const char* second) {
  testing::Library lib;
  add_wide_photos(lib);
  std::vector<testing::Rgba> png;
  for (const auto& [name, script] : {std::pair(first_name, first), std::pair(second_name, second)}) {
    SCOPED_TRACE(name);
    const fs::path out = dir / (std::string(name) + ".png");
    const ShotRun r = run(name, lib.root(), out, script);
    EXPECT_EQ(r.status, 0) << r.output;
    auto read = testing::read_png(out);
    EXPECT_TRUE(read);
    if (r.status != 0 || !read) return std::nullopt;
    png.push_back(std::move(*read));
  }
  return std::pair(std::move(png[0]), std::move(png[1]));
}

// The loupe at fit and at 100 % of a photo wider than the loupe. In the 1200 x 800 window the
// loupe spans x 252..908 (sidebar and info pane beside).
TEST_F(ScreenshotXvfb, LoupeAtFitAndOneToOne) {
  const auto png = two_shots("loupe-fit", "grid,select:0,loupe,waitsecs:2,shot", "loupe-100",
                             "grid,select:0,loupe,waitsecs:1,loupezoom:z,waitsecs:4,shot");
  ASSERT_TRUE(png);
  const auto& [fit, one] = *png;
  // Near the loupe's left edge: the dark backdrop at fit, the photo at 100 %.
  const std::uint32_t edge_x = 262, mid_y = kHeight / 2;
  EXPECT_EQ(fit.at(edge_x, mid_y), kCanvas);
  EXPECT_NE(one.at(edge_x, mid_y), kCanvas);
  EXPECT_NE(fit.at(580, mid_y), kCanvas) << "the photo in the middle";
}

// The info panel's single and multi layouts.
TEST_F(ScreenshotXvfb, TheInfoLayouts) {
  const auto png = two_shots("info-single", "grid,select:1,waitsecs:1,shot", "info-multi", "grid,all,waitsecs:1,shot");
  ASSERT_TRUE(png);
  const auto& [single, multi] = *png;
  // The info pane differs between one photo and two (the stacked thumbnails of the multi header).
  std::uint32_t differing = 0;
  for (std::uint32_t y = 30; y < 120; ++y)
    for (std::uint32_t x = 930; x < 1180; ++x) differing += single.at(x, y) != multi.at(x, y);
  EXPECT_GT(differing, 500u);
}

// A library signed in to the loopback account server, with the album "Trip" of two photos.
struct SignedIn {
  testing::server::AccountServer server;
  testing::server::ShareStore shares{server};
  testing::server::LibraryLog log{server};
  testing::server::LiveNotes notes{server, &log};
  testing::server::MediaStore media{server};
  testing::Library lib;
  std::string email = "ana@example.com";
  // Under this computer's own device identifier, as linking registers it: the live socket is
  // refused to a token of another device.
  std::string token = server.add_device(email, "Studio", lib.catalog().device.to_string());
  std::string library = lib.catalog().library.to_string();
  model::CollectionId album = model::CollectionId::generate();

  SignedIn() {
    server.add_library(email, library, "Photos");
    model::CollectionCreate c;
    c.collection = album;
    c.name = "Trip";
    EXPECT_TRUE(lib.catalog().commit(c).has_value());
    for (int i = 0; i < 2; ++i) {
      testing::PhotoSpec p;
      p.files.push_back({model::FileRole::original, "trip" + std::to_string(i) + ".jpg", std::nullopt,
                         testing::fake_key("trip" + std::to_string(i))});
      p.time = testing::at(9, 0, i);
      p.thumb = testing::seascape(300, 400, static_cast<float>(i + 2));
      const auto id = lib.add(p);
      EXPECT_TRUE(lib.catalog().commit(model::Membership{album, id, true}).has_value());
    }
    ::setenv("BRISOLT_CREDENTIALS", "file", 1);
    const auto stored = brisolt::sync::Store::for_catalog(lib.paths().catalog, lib.catalog().library)
                            .save(brisolt::sync::Credentials{server.url(), email, token});
    ::unsetenv("BRISOLT_CREDENTIALS");
    EXPECT_TRUE(stored.has_value());
  }
  testing::server::ShareStore::Share share() const {
    auto s = testing::server::ShareStore::share("sh-trip", library, album.to_string(), "Trip");
    s.from_name = "Ana Lima";
    return s;
  }
};

TEST_F(ScreenshotXvfb, TheShareSheetSignedIn) {
  SignedIn in;
  const std::int64_t now =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count();
  const std::int64_t hour = 3'600'000, day = 24 * hour;
  struct Row {
    const char* name;
    std::function<void()> server_state;
  };
  const std::vector<Row> rows = {
      {"share-empty", [&] {}},
      {"share-invited",
       [&] {
         auto s = in.share();
         s.expires = now + 20 * day;
         s.allow_originals = true;
         s.invites = {
             {"t1", "bo@example.com", in.server.url() + "/i/t1", now - 3 * day, now - 2 * day, now - 2 * hour},
             {"t2", "carla.m@example.org", in.server.url() + "/i/t2", now - 5 * hour, std::nullopt, std::nullopt},
             {"t3", "émile@example.fr", in.server.url() + "/i/t3", now - 30'000, std::nullopt, std::nullopt}};
         in.shares.put(s);
       }},
      {"share-link",
       [&] {
         auto s = in.share();
         s.link = in.server.url() + "/s/4f9c2a7be1d0";
         s.password = "hunter22";
         s.invites = {{"t1", "bo@example.com", in.server.url() + "/i/t1", now - 3 * day, now - day, now - day}};
         in.shares.put(s);
       }},
      {"share-expired",
       [&] {
         auto s = in.share();
         s.expires = now - 2 * day;
         s.expired = true;
         in.shares.put(s);
       }},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    r.server_state();
    in.server.clear_log();
    const fs::path out = dir / (std::string(r.name) + ".png");
    std::map<std::string, std::string> extra = {{"BRISOLT_CREDENTIALS", "file"}};
    const ShotRun shot = run_with(r.name, in.lib.root(), out, "sharesheet:Trip", extra);
    ASSERT_EQ(shot.status, 0) << shot.output;
    EXPECT_NE(shot.output.find("screenshot saved to " + out.string()), std::string::npos) << shot.output;
    EXPECT_FALSE(in.server.requests("GET", "/v1/shares").empty()) << "the sheet listed the shares";
    auto png = testing::read_png(out);
    ASSERT_TRUE(png);
    // The sheet's fill about the window's centre line, over the dimmed window: the most of it on one
    // of three lines (one may fall on a divider).
    std::uint32_t sheet = 0;
    for (const std::uint32_t y : {kHeight / 2 - 12, kHeight / 2, kHeight / 2 + 12}) {
      std::uint32_t on_line = 0;
      for (std::uint32_t x = kWidth / 2 - 200; x < kWidth / 2 + 200; ++x)
        on_line += png->at(x, y) == std::array<std::uint8_t, 4>{35, 35, 39, 255};
      sheet = std::max(sheet, on_line);
    }
    EXPECT_GT(sheet, 100u) << "the sheet is up";
  }
}

// Every stage of the Sync window, for a person to look at (BRISOLT_KEEP_SHOTS): the server
// section, the code shown, approved, the library choice, the overview with progress, the nearby
// list, signed in and signed out. The link stages talk to a loopback server that approves codes
// as soon as they are handed out where the row asks for it.
TEST_F(ScreenshotXvfb, TheSyncWindowStages) {
  struct Row {
    const char* name;
    bool signed_in = false;  // the library's credentials are kept
    bool empty = false;      // a library with no photos (it may join one on the account)
    bool approve = false;    // the server approves each code at once
    std::string script;      // "{url}": the server's address
    std::function<void(testing::server::AccountServer&, const testing::Library&)> check;
  };
  const auto codes = [](std::size_t n) {
    return [n](testing::server::AccountServer& server, const testing::Library&) {
      EXPECT_EQ(server.pending_codes().size(), n);
      EXPECT_EQ(server.requests("POST", "/v1/link/start").size(), 1u) << "one code asked for";
    };
  };
  const auto nothing = [](testing::server::AccountServer&, const testing::Library&) {};
  const std::vector<Row> rows = {
      {"sync-server", false, false, false, "syncdialog,syncserver:{url}",
       [](testing::server::AccountServer& server, const testing::Library&) {
         EXPECT_TRUE(server.requests().empty()) << "nothing asked of the server yet";
       }},
      {"sync-code", false, false, false, "syncdialog,syncserver:{url},linkstart", codes(1)},
      {"sync-approved", false, false, true, "syncdialog,syncserver:{url},linkstart,linkwait", codes(0)},
      {"sync-library-choice", false, true, true, "syncdialog,syncserver:{url},linkstart,linkwait", codes(0)},
      {"sync-overview-progress", false, false, false, "syncdemo:busy", nothing},
      {"sync-nearby", false, false, false, "syncdemo", nothing},
      {"sync-signed-in", true, false, false, "syncwait,syncdialog",
       [](testing::server::AccountServer& server, const testing::Library&) {
         // The footer and the Photos row tell of a live socket that is up, not reconnecting.
         auto live = server.requests();
         std::erase_if(live, [](const auto& r) { return !r.path.ends_with("/live"); });
         ASSERT_FALSE(live.empty());
         EXPECT_TRUE(std::ranges::all_of(live, [](const auto& r) { return r.status == 101; }))
             << "the live socket was refused " << live.front().status;
       }},
      {"sync-signed-out", true, false, false, "syncsignout",
       [](testing::server::AccountServer& server, const testing::Library& lib) {
         EXPECT_FALSE(fs::exists(lib.root() / "sync.json")) << "the sign-in forgotten";
         EXPECT_EQ(server.requests("POST", "/v1/auth/signout").size(), 1u);
       }},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    std::optional<SignedIn> in;
    std::optional<testing::server::AccountServer> own;
    std::optional<testing::Library> own_lib;
    if (r.signed_in) {
      in.emplace();
    } else {
      own.emplace();
      own_lib.emplace();
      if (!r.empty)
        for (int i = 0; i < 3; ++i) testing::add_photo(*own_lib, "p" + std::to_string(i) + ".jpg", i);
    }
    testing::server::AccountServer& server = r.signed_in ? in->server : *own;
    const testing::Library& lib = r.signed_in ? in->lib : *own_lib;
    server.set_link_timing(1, 600);
    if (r.approve) {
      server.set_auto_approve("ana@example.com");
      if (r.empty) {
        server.add_library("ana@example.com", model::LibraryId::generate().to_string(), "Photos");
        server.add_library("ana@example.com", model::LibraryId::generate().to_string(), "Studio archive");
      }
    }
    std::string script = r.script;
    if (auto at = script.find("{url}"); at != std::string::npos) script.replace(at, 5, server.url());
    const fs::path out = dir / (std::string(r.name) + ".png");
    const ShotRun shot = run_with(r.name, lib.root(), out, script, {{"BRISOLT_CREDENTIALS", "file"}});
    ASSERT_EQ(shot.status, 0) << shot.output;
    EXPECT_NE(shot.output.find("screenshot saved to " + out.string()), std::string::npos) << shot.output;
    r.check(server, lib);
  }
}

// How far apart two colours are, channel by channel.
int distance(const std::array<std::uint8_t, 4>& a, const std::array<std::uint8_t, 4>& b) {
  int d = 0;
  for (int i = 0; i < 3; ++i) d = std::max(d, std::abs(int(a[i]) - int(b[i])));
  return d;
}

// The sidebar with albums and keywords, the toolbar at the narrowest and a wide window, and the
// glass panes: lighter than the canvas, tinted as the glass backdrop, and the window buttons in
// the band below the menu bar.
struct PaneShot {
  const char* name;
  int width, height;
};
void PrintTo(const PaneShot& r, std::ostream* os) { *os << r.name; }
using SidebarToolbarAndGlassPanes = ScreenshotRows<PaneShot>;

TEST_P(SidebarToolbarAndGlassPanes, AtThisSize) {
  const PaneShot& shot = GetParam();
  testing::Library lib;
  std::vector<model::AssetId> ids;
  for (int i = 0; i < 6; ++i) ids.push_back(testing::add_photo(lib, "p" + std::to_string(i) + ".jpg", i));
  catalog::Catalog& c = lib.catalog();
  const model::CollectionId folder;
  std::vector<model::OpBody> ops{model::CollectionCreate{folder, std::nullopt, "2024", model::CollectionKind::set, {}}};
  for (const char* name : {"Banana", "apricot", "apple"}) {
    const model::CollectionId album;
    ops.push_back(model::CollectionCreate{album, std::nullopt, name, model::CollectionKind::manual, {}});
    ops.push_back(model::Membership{album, ids[0], true});
  }
  ops.push_back(model::CollectionCreate{model::CollectionId(), folder, "Summer", model::CollectionKind::manual, {}});
  ASSERT_TRUE(c.commit_all(std::move(ops)).has_value());
  for (const char* path : {"Animals/Cats", "Animals/Dogs", "Places/Paris"}) {
    auto k = c.ensure_keyword_path(path);
    ASSERT_TRUE(k);
    ASSERT_TRUE(c.commit(model::Tag{ids[1], *k, true}).has_value());
  }

  const fs::path out = dir / (std::string(shot.name) + ".png");
  const ShotRun r = run(shot.name, lib.root(), out, "open:keywords,search:p,wait:3", shot.width, shot.height);
  ASSERT_EQ(r.status, 0) << r.output;
  auto png = testing::read_png(out);
  ASSERT_TRUE(png);
  ASSERT_EQ(png->width, static_cast<std::uint32_t>(shot.width));
  const auto w = static_cast<std::uint32_t>(shot.width), h = static_cast<std::uint32_t>(shot.height);

  // The menu bar runs from the top; its bottom is where the right end stops being the bar.
  std::uint32_t bar = 4;
  ASSERT_EQ(png->at(w - 4, bar), kMenuBar);
  while (bar < h && png->at(w - 4, bar) == kMenuBar) ++bar;
  ASSERT_GT(bar, 10u);
  ASSERT_LT(bar, 40u);
  // No window button reaches into the bar (the menu titles' text lies there); each button's
  // centre lies 28 below the bar.
  const std::array<std::array<std::uint8_t, 4>, 3> buttons = {
      {{255, 95, 87, 255}, {254, 188, 46, 255}, {40, 200, 64, 255}}};
  for (std::uint32_t i = 0; i < 3; ++i) {
    const std::uint32_t x = 22 + 20 * i;
    for (std::uint32_t y = 0; y < bar; ++y) EXPECT_GT(distance(png->at(x, y), buttons[i]), 60) << x << "," << y;
    EXPECT_LE(distance(png->at(x, bar + 28), buttons[i]), 8) << "button centre at " << x << "," << bar + 28;
  }

  // Glass panes at mid-height: the sidebar's left edge and the right-hand pane's, lighter than
  // the canvas and blue-tinted as the backdrop; the canvas between the window edge and a pane.
  for (std::uint32_t x : {12u, w - 12}) {
    if (x == w - 12 && w < 1180) continue;  // no info pane below 1180 points
    const auto px = png->at(x, h / 2);
    SCOPED_TRACE(x);
    EXPECT_GE(px[0], 34);
    EXPECT_LE(px[0], 60);
    EXPECT_GT(px[2], px[0]) << "the backdrop's blue tint";
    EXPECT_GE(distance(px, kCanvas), 15);
  }
  EXPECT_EQ(png->at(3, h / 2), kCanvas);
}

INSTANTIATE_TEST_SUITE_P(ScreenshotXvfb, SidebarToolbarAndGlassPanes,
                         ::testing::Values(PaneShot{"sidebar-900", 900, 700}, PaneShot{"toolbar-1440", 1440, 860}),
                         row_name<PaneShot>);

// An open menu lies over the window buttons: the buttons are drawn under it, never over its rows.
// And the menus hold only what acts here.
TEST_F(ScreenshotXvfb, OpenMenusLieAboveTheWindowButtons) {
  testing::Library lib;
  testing::add_photo(lib, "p0.jpg", 0);
  const std::array<std::array<std::uint8_t, 4>, 3> buttons = {
      {{255, 95, 87, 255}, {254, 188, 46, 255}, {40, 200, 64, 255}}};
  for (const char* menu : {"Brisolt", "File"}) {
    SCOPED_TRACE(menu);
    const fs::path out = dir / (std::string("menu-") + menu + ".png");
    const fs::path controls = dir / (std::string("menu-") + menu + ".controls");
    const ShotRun r = run_with(std::string("menu-") + menu, lib.root(), out,
                               std::string("menuopen:") + menu + ",wait:3,menudump", {{"BRISOLT_CONTROLS", controls}});
    ASSERT_EQ(r.status, 0) << r.output;
    for (const char* gone : {"Services", "Hide Others", "Show All", "Bring All to Front"})
      EXPECT_EQ(r.output.find(gone), std::string::npos) << gone << " is macOS's alone:\n" << r.output;
    auto png = testing::read_png(out);
    ASSERT_TRUE(png);
    const auto shown = testing::parse_controls(testing::contents(controls));
    const auto open = shown.find(std::string("menubar-menu/") + menu);
    ASSERT_NE(open, shown.end()) << testing::contents(controls);
    const auto [x0, y0, x1, y1] = open->second;
    // The buttons' centres, 28 below the menu bar (as the panes test finds them).
    const auto bar = shown.find("menu-bar");
    ASSERT_NE(bar, shown.end());
    int covered = 0;
    for (std::uint32_t i = 0; i < 3; ++i) {
      const float x = 22.0f + 20.0f * static_cast<float>(i), y = bar->second[3] + 28;
      if (x < x0 || x >= x1 || y < y0 || y >= y1) continue;
      ++covered;
      EXPECT_GT(distance(png->at(static_cast<std::uint32_t>(x), static_cast<std::uint32_t>(y)), buttons[i]), 60)
          << "button " << i << " drawn over the open menu at " << x << "," << y;
    }
    EXPECT_GT(covered, 0) << "the menu lies over at least one button's place";
  }
}

// The main views at the narrowest window, a common one and a wide one, over real JPEGs with long
// camera names, for a person to look at (BRISOLT_KEEP_SHOTS) for text cut or drawn over: the grid
// with the info panel, the loupe and develop. A screen of its own, wider than the others'.
struct ViewShot {
  const char* name;
  int width, height;
  const char* script;
};
void PrintTo(const ViewShot& r, std::ostream* os) { *os << r.name; }

const std::string& wide_display() {
  static testing::TempDir dir("brisolt-shot-wide");
  static testing::XServer server(dir.path(), "2600x1500x24");
  return server.display();
}

class MainViews : public ::testing::TestWithParam<ViewShot> {
 protected:
  static const std::string& display() { return wide_display(); }
  void SetUp() override {
    if (!testing::have_xvfb()) GTEST_SKIP() << "Xvfb and xdotool are needed";
    ASSERT_FALSE(display().empty());
  }
  testing::TempDir dir{"brisolt-shot-views"};
};

// Six real JPEGs with long camera names.
void add_camera_photos(testing::Library& lib) {
  const char* cameras[] = {"KODAK DC28 Zoom Digital Camera", "Canon EOS 5D Mark IV", "ILCE-7RM3"};
  for (int i = 0; i < 6; ++i) {
    testing::PhotoSpec p;
    const std::string name = "IMG_" + std::to_string(4000 + i) + ".jpg";
    p.files.push_back(
        {model::FileRole::original, name, lib.write_image(name, testing::seascape(1600, 1067, float(i))), ""});
    p.time = testing::at(10, 0, i);
    p.camera = cameras[i % 3];
    p.make = i % 3 == 0 ? "Eastman Kodak Company" : "Canon";
    lib.add(p);
  }
}

TEST_P(MainViews, AtThisWidth) {
  const ViewShot& shot = GetParam();
  testing::Library lib;
  add_camera_photos(lib);
  const fs::path out = dir.path() / (std::string(shot.name) + ".png");
  const fs::path home = dir.path() / shot.name;
  fs::create_directories(home);
  const ShotRun r = run_shot(display(), home, lib.root(), out, shot.script, shot.width, shot.height);
  if (const char* keep = std::getenv("BRISOLT_KEEP_SHOTS"); keep && fs::exists(out))
    fs::copy_file(out, fs::path(keep) / out.filename(), fs::copy_options::overwrite_existing);
  ASSERT_EQ(r.status, 0) << r.output;
  auto png = testing::read_png(out);
  ASSERT_TRUE(png);
  EXPECT_EQ(png->width, static_cast<std::uint32_t>(shot.width)) << "the window as wide as asked";
  EXPECT_EQ(png->height, static_cast<std::uint32_t>(shot.height));
}

INSTANTIATE_TEST_SUITE_P(
    ScreenshotXvfb, MainViews,
    ::testing::Values(ViewShot{"grid-info-900", 900, 560, "grid,select:1,info,waitsecs:2,shot"},
                      ViewShot{"loupe-900", 900, 560, "grid,select:1,loupe,waitsecs:3,shot"},
                      ViewShot{"develop-900", 900, 560, "grid,select:1,develop,devready,waitsecs:1,shot"},
                      ViewShot{"grid-info-1440", 1440, 900, "grid,select:1,waitsecs:2,shot"},
                      ViewShot{"loupe-1440", 1440, 900, "grid,select:1,loupe,waitsecs:3,shot"},
                      ViewShot{"develop-1440", 1440, 900, "grid,select:1,develop,devready,waitsecs:1,shot"},
                      ViewShot{"grid-info-2560", 2560, 1440, "grid,select:1,waitsecs:2,shot"},
                      ViewShot{"loupe-2560", 2560, 1440, "grid,select:1,loupe,waitsecs:3,shot"},
                      ViewShot{"develop-2560", 2560, 1440, "grid,select:1,develop,devready,waitsecs:1,shot"},
                      ViewShot{"info-many-900", 900, 560, "grid,all,info,waitsecs:2,shot"},
                      ViewShot{"info-many-1440", 1440, 900, "grid,all,waitsecs:2,shot"},
                      ViewShot{"info-many-2560", 2560, 1440, "grid,all,waitsecs:2,shot"}),
    row_name<ViewShot>);

// Every sheet at the narrowest window, a common one and a wide one, for a person to look at
// (BRISOLT_KEEP_SHOTS): one process per sheet, its three sizes one after the other.
struct SheetShot {
  const char* name;
  const char* script;
  enum class Library : std::uint8_t { Empty, Photos, SignedIn, Lightroom } library;
};
void PrintTo(const SheetShot& r, std::ostream* os) { *os << r.name; }

class Sheets : public ::testing::TestWithParam<SheetShot> {
 protected:
  void SetUp() override {
    if (!testing::have_xvfb()) GTEST_SKIP() << "Xvfb and xdotool are needed";
    ASSERT_FALSE(wide_display().empty());
  }
  testing::TempDir dir{"brisolt-shot-sheets"};
};

TEST_P(Sheets, AtThreeSizes) {
  const SheetShot& sheet = GetParam();
  std::optional<SignedIn> signed_in;
  std::optional<testing::Library> own;
  if (sheet.library == SheetShot::Library::SignedIn) {
    signed_in.emplace();
    const std::int64_t now =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
            .count();
    auto share = signed_in->share();
    share.link = signed_in->server.url() + "/s/4f9c2a7be1d0";
    share.password = "hunter22";
    share.invites = {
        {"t1", "bo@example.com", signed_in->server.url() + "/i/t1", now - 86'400'000, now - 3'600'000, now - 3'600'000},
        {"t2", "carla.m@example.org", signed_in->server.url() + "/i/t2", now - 5'000'000, std::nullopt, std::nullopt}};
    signed_in->shares.put(share);
  } else {
    own.emplace();
    if (sheet.library != SheetShot::Library::Empty) add_camera_photos(*own);
  }
  testing::Library& lib = signed_in ? signed_in->lib : *own;
  const fs::path card = dir.path() / "card";
  fs::create_directories(card);
  std::string script = sheet.script;
  if (const auto at = script.find("CARD"); at != std::string::npos) script.replace(at, 4, card.string());
  for (const auto& [w, h] : {std::pair(900, 560), std::pair(1440, 900), std::pair(2560, 1440)}) {
    const std::string name = std::string(sheet.name) + "-" + std::to_string(w);
    SCOPED_TRACE(name);
    const fs::path home = dir.path() / name;
    fs::create_directories(home);
    if (sheet.library == SheetShot::Library::Lightroom) {
      std::vector<testing::lightroom::LibraryPhoto> photos;
      for (int i = 0; i < 3; ++i) {
        testing::lightroom::LibraryPhoto p;
        p.name = "IMG_" + std::to_string(100 + i) + ".JPG";
        p.original = testing::camera_jpeg({"Canon", "R5", "2021:06:01 10:00:0" + std::to_string(i), 1}, 64, 48,
                                          static_cast<std::uint32_t>(i + 1));
        p.album = "Iceland";
        p.keywords = {"glacier"};
        p.capture_date = "2021-06-01T10:00:0" + std::to_string(i);
        photos.push_back(std::move(p));
      }
      testing::lightroom::write_library(home / "Pictures", photos, {"Iceland"});
    }
    const fs::path out = dir.path() / (name + ".png");
    const ShotRun r = run_shot(wide_display(), home, lib.root(), out, script, w, h, {{"BRISOLT_CREDENTIALS", "file"}});
    if (const char* keep = std::getenv("BRISOLT_KEEP_SHOTS"); keep && fs::exists(out))
      fs::copy_file(out, fs::path(keep) / out.filename(), fs::copy_options::overwrite_existing);
    ASSERT_EQ(r.status, 0) << r.output;
    auto png = testing::read_png(out);
    ASSERT_TRUE(png);
    EXPECT_EQ(png->width, static_cast<std::uint32_t>(w));
    EXPECT_EQ(png->height, static_cast<std::uint32_t>(h));
  }
}

INSTANTIATE_TEST_SUITE_P(
    ScreenshotXvfb, Sheets,
    ::testing::Values(SheetShot{"first-run", "wait:3", SheetShot::Library::Empty},
                      SheetShot{"first-run-link", "onboarding:other,wait:3", SheetShot::Library::Empty},
                      SheetShot{"keep", "keepsheet,wait:3", SheetShot::Library::Photos},
                      SheetShot{"import", "import:CARD,wait:3", SheetShot::Library::Photos},
                      SheetShot{"share", "sharesheet:Trip", SheetShot::Library::SignedIn},
                      SheetShot{"sync-window", "syncdialog,wait:3", SheetShot::Library::Photos},
                      SheetShot{"sync-window-signed-in", "syncdemo:busy,wait:3", SheetShot::Library::SignedIn},
                      SheetShot{"lightroom-tab", "lightroom,wait:3", SheetShot::Library::Lightroom}),
    row_name<SheetShot>);

#endif

}  // namespace
}  // namespace brisolt::desktop
