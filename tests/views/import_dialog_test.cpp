// The import dialog's keywords, readiness and options; its buttons clicked on a headless App; the
// import button and progress pill; the toast's look; a real import of the camera files.
#include <GLFW/glfw3.h>
#include <gtest/gtest.h>
#include <imgui.h>
#include <imgui_internal.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "app/app.h"
#include "app/commands.h"
#include "app/menu.h"
#include "support/app/app_fixture.h"
#include "support/fixtures.h"
#include "toolkit/panels.h"
#include "views/import_button.h"
#include "views/import_dialog.h"

namespace brisolt::desktop {
namespace {

namespace fs = std::filesystem;
using brisolt::testing::AppFixture;
using panels::Readiness;

// Commas alone separate keywords; spaces and tabs are trimmed at the ends only. The first row
// splits into five pieces, of which the blank one and the one after the last comma are dropped. A
// slash stays in its keyword, since it marks a path.
TEST(ImportKeywords, SplitTrimmedAndEmptyPiecesDropped) {
  struct Row {
    const char* name;
    const char* typed;
    std::vector<std::string> want;
  };
  const std::vector<Row> rows = {
      {"spaces, an empty piece and a trailing comma", " a ,b,  , c,", {"a", "b", "c"}},
      {"nothing typed", "", {}},
      {"only commas and blanks", " , ,\t,", {}},
      {"paths and inner spaces stay", "Trips/Italy 2024,\tfamily ", {"Trips/Italy 2024", "family"}},
      {"one word", "sea", {"sea"}},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    EXPECT_EQ(panels::import_keywords(r.typed), r.want);
  }
}

// Readiness decides whether the Import button works, and its text gives the reason when it does
// not. A missing library folder matters only when copying, and a missing source folder is reported
// before a running import.
TEST(ImportReadiness, FolderDestinationAndRunningImport) {
  const fs::path folder = "/media/card", dest = "/photos";
  struct Row {
    const char* name;
    ImportDialog dialog;
    std::optional<fs::path> copy_dest;
    bool importing;
    Readiness want;
  };
  const std::vector<Row> rows = {
      {"no folder yet", {"", std::nullopt, false}, std::nullopt, false, Readiness::NoFolder},
      {"add in place with a folder", {"", folder, false}, std::nullopt, false, Readiness::Ready},
      {"copy without a library folder", {"", folder, true}, std::nullopt, false, Readiness::NoDestination},
      {"copy with a library folder", {"", folder, true}, dest, false, Readiness::Ready},
      {"another import running", {"", folder, false}, std::nullopt, true, Readiness::Busy},
      {"no folder outranks a running import", {"", std::nullopt, false}, std::nullopt, true, Readiness::NoFolder},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    const Readiness got = panels::import_readiness(r.dialog, r.copy_dest, r.importing);
    EXPECT_EQ(got, r.want);
    // Every state but Ready must have a text, or a disabled button would give no reason.
    EXPECT_EQ(panels::readiness_text(got).empty(), r.want == Readiness::Ready);
  }
}

// copy_to takes both the dialog's copy choice and a library folder. The dialog in place ignores
// dest even though one is given.
TEST(ImportOptions, CopyToOnlyWhenCopyingWithAFolder) {
  const ImportDialog in_place{"a, b", fs::path("/card"), false};
  const ImportDialog copying{"a, b", fs::path("/card"), true};
  const fs::path dest = "/photos";
  auto o = panels::import_options(in_place, dest);
  EXPECT_EQ(o.keywords, (std::vector<std::string>{"a", "b"}));
  EXPECT_FALSE(o.copy_to);
  EXPECT_EQ(o.batch, 64u);
  EXPECT_FALSE(o.only);
  EXPECT_EQ(panels::import_options(copying, dest).copy_to, dest);
  // Copying with no destination just leaves copy_to empty, which would mean an import in place;
  // import_readiness() stops this earlier with NoDestination.
  EXPECT_FALSE(panels::import_options(copying, std::nullopt).copy_to);
}

// A full circle is 48 segments, and an arc has one point more than it has segments: a half gives
// 24 + 1 = 25, and all of it 49, the last point back at the start. 1 of 49 is 0.98 of a segment,
// rounded down to none. A total of 0 must give the fraction 0 and not a division by zero.
TEST(ImportPill, FractionAndArc) {
  const ImVec2 c(100, 50);
  struct Row {
    const char* name;
    std::uint64_t done, total;
    std::size_t points;
  };
  const std::vector<Row> rows = {
      {"nothing counted yet: both 0, no arc", 0, 0, 0},
      {"below one 48th: no arc", 1, 49, 0},
      {"half", 5, 10, 25},
      {"all", 7, 7, 49},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    EXPECT_EQ(toolbar::arc_points(c, toolbar::pill_fraction(r.done, r.total)).size(), r.points);
  }
  // The radius is 8, so the arc starts at 50 - 8 = 42 and is at 58 half way round; y grows
  // downwards on the screen.
  const auto half = toolbar::arc_points(c, 0.5f);
  EXPECT_NEAR(half.front().x, 100, 1e-4);
  EXPECT_NEAR(half.front().y, 42, 1e-4) << "starts at twelve o'clock";
  EXPECT_GT(half[1].x, 100) << "and runs clockwise";
  EXPECT_NEAR(half.back().y, 58, 1e-4) << "half way is six o'clock";
  // A fraction that is not a number draws nothing; it must not reach the conversion to a count of
  // points.
  EXPECT_TRUE(toolbar::arc_points(c, std::nanf("")).empty());
}

// The argument is the time left out of 4. At 3.9 a tenth has passed, half of the 0.2 entry, and
// the cubic easing gives 0.875. The way out is linear over the last 0.35, so 0.175 left is 0.5,
// while entry stays at 1. The rim is there only at full opacity.
TEST(Toast, EasesInAndFadesOut) {
  struct Row {
    double left;
    float opacity, entry;
    bool rim;
  };
  const std::vector<Row> rows = {
      {4.0, 0, 0, false}, {3.9, 0.875f, 0.875f, false}, {3.8, 1, 1, true},
      {0.35, 1, 1, true}, {0.175, 0.5f, 1, false},      {0, 0, 1, false},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.left);
    const auto t = toolbar::toast_look(r.left);
    EXPECT_NEAR(t.opacity, r.opacity, 1e-5);
    EXPECT_NEAR(t.entry, r.entry, 1e-5);
    EXPECT_EQ(t.rim, r.rim);
  }
}

// Where the toast goes while a sheet is up: never over the sheet's controls. It moves into the
// room below the sheet, else above it (below the menu bar), else waits for the sheet to go.
TEST(Toast, KeepsOffTheSheet) {
  struct Row {
    const char* name;
    std::optional<ImRect> sheet;
    std::optional<float> centre_y;  // none: not shown while the sheet is up
  };
  // The 900 x 560 window: the toast's pill 40 high, its place 36 above the bottom.
  const ImRect pill(300, 484, 600, 524);
  // A moved toast is centred in the free room. Below a sheet that ends at 490 that is (490 + 560)
  // / 2 = 525; above one that starts at 200 it is (34 + 200) / 2 = 117, where 34 is the upper
  // limit passed in. A sheet that ends at 513 leaves 47 for a pill of 40, which is too tight.
  const std::vector<Row> rows = {
      {"no sheet", std::nullopt, 504},
      {"a small sheet clear of it", ImRect(250, 150, 650, 400), 504},
      {"a sheet from 45 to 513: too little room either side", ImRect(190, 45, 710, 513), std::nullopt},
      {"a sheet down to 490: the room below it", ImRect(190, 92, 710, 490), 525},
      {"a sheet clear of it above", ImRect(190, 45, 710, 470), 504},
      {"a sheet low in the window: above it", ImRect(190, 200, 710, 540), 117},
      {"a sheet as tall as the window", ImRect(160, 3, 740, 557), std::nullopt},
      {"beside the pill, not over it", ImRect(620, 45, 890, 557), 504},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    const auto at = toolbar::toast_place(pill, r.sheet, 34, 560);
    // An assertion and not an expectation, because the lines below read both values.
    ASSERT_EQ(at.has_value(), r.centre_y.has_value());
    if (!at) continue;
    EXPECT_NEAR(at->GetCenter().y, *r.centre_y, 0.5f);
    EXPECT_NEAR(at->GetHeight(), 40, 1e-4);
    // The toast moves only up or down; its left edge stays where it was.
    EXPECT_EQ(at->Min.x, pill.Min.x);
    if (r.sheet) {
      EXPECT_FALSE(at->Overlaps(*r.sheet));
    }
  }
}

// Drives the import dialog, button and pill by mouse position. The positions come from what the
// App has drawn, so frames have to run before a click can be aimed.
class ImportUi : public AppFixture {
 protected:
  // The result of menu::take() is dropped here and in TearDown, so that a menu choice left waiting
  // by one test is not acted on in another.
  App& started() {
    menu::imp::install();
    menu::take();
    brisolt::testing::add_photo(lib, "p0.jpg", 0);  // not empty: no first-run sheet
    App& a = start();
    settle_keychain();
    frame();
    return a;
  }
  void TearDown() override { menu::take(); }
  // Moving, pressing and releasing take a frame each: the widget has to be hovered before the
  // press, and ImGui sees a click only as a change between frames.
  void click_at(ImVec2 p) {
    ImGuiIO& io = ImGui::GetIO();
    io.MousePos = p;
    frame();
    io.MouseDown[0] = true;
    frame();
    io.MouseDown[0] = false;
    frame();
  }
  // ImGui keeps a window's record after it closes, so finding it by name is not enough. WasActive
  // is set at the start of a frame from the frame before, so a new window counts only after two
  // frames, which is why the tests run frame() twice after opening the dialog. The empty rectangle
  // stands for "not drawn".
  static ImRect window_rect(const char* name) {
    ImGuiWindow* w = ImGui::FindWindowByName(name);
    return w && w->WasActive ? w->Rect() : ImRect();
  }
  // The dialog's Import button: the footer's right end.
  static ImVec2 import_button() {
    // Worked out from the dialog's padding of 24 and content width of 460, going back half the
    // button's width from the right. The text must match the button's label, as the width is
    // measured from it; a change to the dialog's layout has to be repeated here or the clicks
    // miss.
    const ImRect r = window_rect("import-dialog");
    const std::string text = theme::glyph(0xE010) + "  Import";
    return ImVec2(r.Min.x + 24 + 460 - panels::primary_width(text) / 2, r.Max.y - 24 - 17);
  }
  // A running import whose messages the test sends.
  base::Sender<jobs::ImportMsg> fake_import(App& a, std::string folder) {
    // No worker runs behind this job: the App holds the receiving end, and the import moves on or
    // ends only when the test sends a message.
    auto [tx, rx] = base::channel<jobs::ImportMsg>();
    a.import_job = jobs::ImportJob{std::move(rx), std::move(folder), std::make_shared<std::atomic<bool>>(false), {}};
    // A structured binding is not moved by a plain return, so the move is written out.
    return std::move(tx);
  }
};

TEST_F(ImportUi, ImportWhileAnotherRunsStaysOpenAndKeepsTheChoices) {
  App& a = started();
  auto tx = fake_import(a, "/media/first");
  const fs::path folder = lib.root() / "second";
  fs::create_directories(folder);
  panels::open_import(a, false, folder);
  a.import_dialog->keywords = "trip, sea";
  frame();
  frame();
  ASSERT_FALSE(window_rect("import-dialog").GetWidth() == 0) << "the dialog is drawn";
  click_at(import_button());
  ASSERT_TRUE(a.import_dialog) << "the dialog stays open";
  EXPECT_EQ(a.import_dialog->folder, folder);
  EXPECT_EQ(a.import_dialog->keywords, "trip, sea");
  EXPECT_EQ(a.import_job->folder, "/media/first") << "nothing else started";
  ImGuiWindow* tip = ImGui::FindWindowByName("##Tooltip_00");
  EXPECT_TRUE(tip && tip->WasActive) << "the disabled button says why";

  // The same through the act itself, as a scripted start would.
  panels::import_act(a, panels::ImportAsk::Start);
  EXPECT_TRUE(a.import_dialog);

  // Once the first import is done the button starts the second.
  tx.send(jobs::ImportDone{});
  frame();
  ASSERT_FALSE(a.import_job);
  click_at(import_button());
  EXPECT_FALSE(a.import_dialog);
  ASSERT_TRUE(a.import_job);
  EXPECT_EQ(a.import_job->folder, folder.native());
}

TEST_F(ImportUi, EscapeCancelAndLightroomClose) {
  App& a = started();
  ImGuiIO& io = ImGui::GetIO();
  // This ImGui looks keys up through KeyMap, so without this entry the Escape set in KeysDown
  // below would not be recognised.
  io.KeyMap[ImGuiKey_Escape] = GLFW_KEY_ESCAPE;
  commands::apply(a, {menu::Kind::Import});
  frame();
  frame();
  io.KeysDown[GLFW_KEY_ESCAPE] = true;
  frame();
  // Let go again, so that the key is not still down for the dialogs opened next.
  io.KeysDown[GLFW_KEY_ESCAPE] = false;
  frame();
  EXPECT_FALSE(a.import_dialog) << "Escape closes";

  panels::open_import(a, false);
  panels::import_act(a, panels::ImportAsk::Close);
  EXPECT_FALSE(a.import_dialog);

  // A folder is given so that the dialog would be ready to import; leaving through the Lightroom
  // link must still start nothing.
  panels::open_import(a, false, lib.root());
  panels::import_act(a, panels::ImportAsk::Lightroom);
  EXPECT_FALSE(a.import_dialog);
  EXPECT_FALSE(a.import_job) << "following the Lightroom link imports nothing";
  EXPECT_TRUE(a.lr_dialog_open);
}

TEST_F(ImportUi, ButtonOpensTheDialogAndThePillOnlyCancels) {
  App& a = started();
  frame();
  const ImRect slot = a.import_rect;
  ASSERT_GT(slot.GetWidth(), 0);
  a.copy_dest = lib.root() / "copies";
  click_at(slot.GetCenter());
  ASSERT_TRUE(a.import_dialog);
  EXPECT_TRUE(a.import_dialog->copy) << "a library folder is set: Copy into library";
  // The dialog is cleared by hand: left open, it would satisfy the next check without the click
  // having done anything.
  a.import_dialog.reset();
  a.copy_dest.reset();
  frame();
  click_at(a.import_rect.GetCenter());
  ASSERT_TRUE(a.import_dialog);
  EXPECT_FALSE(a.import_dialog->copy);
  a.import_dialog.reset();

  auto tx = fake_import(a, "/media/card/DCIM");
  // The message is taken in during a frame, and import_rect then has to be laid out for the wider
  // pill before it is read below.
  tx.send(jobs::ImportProgress{.groups = 1000, .done = 250});
  frame();
  frame();
  EXPECT_EQ(a.import_job->counters.done, 250u);
  const ImRect pill = a.import_rect;
  EXPECT_GT(pill.GetWidth(), 58 + 30) << "the pill holds its counts";
  click_at(pill.GetCenter());
  // The same place that opened the dialog now sets the job's shared cancel flag. The job itself
  // stays, as a real worker would still have to report that it is done.
  EXPECT_TRUE(a.import_job->cancel->load()) << "a click asks the import to stop";
  EXPECT_FALSE(a.import_dialog) << "and opens nothing";
}

// A dropped file stands for the folder it is in, and a dropped folder for itself. The list is
// emptied in the frame that handles it, or the dialog would open again on each later frame.
TEST_F(ImportUi, DroppedFilesOpenTheDialogForTheirFolder) {
  App& a = started();
  const fs::path card = lib.root() / "card";
  fs::create_directories(card / "DCIM");
  for (const char* f : {"a.jpg", "b.jpg", "c.jpg"}) std::ofstream(card / f) << "x";
  struct Row {
    const char* name;
    std::vector<fs::path> dropped;
    std::optional<fs::path> folder;
  };
  const std::vector<Row> rows = {
      {"three files from one folder", {card / "a.jpg", card / "b.jpg", card / "c.jpg"}, card},
      {"a folder opens for itself", {card / "DCIM", card / "a.jpg"}, card / "DCIM"},
      {"nothing dropped", {}, std::nullopt},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    a.import_dialog.reset();
    a.dropped_files = r.dropped;
    frame();
    EXPECT_TRUE(a.dropped_files.empty());
    ASSERT_EQ(a.import_dialog.has_value(), r.folder.has_value());
    if (r.folder) {
      // Copy is off because no library folder is set in this test.
      EXPECT_EQ(*a.import_dialog, (ImportDialog{"", r.folder, false}));
    }
  }
}

TEST_F(ImportUi, ARealImportFromTheDialog) {
  const fs::path real = REAL_FIXTURES_OR_SKIP();
  // The import works on a copy in the test's own library folder, so the shared camera files are
  // left as they were.
  const fs::path copy = lib.root() / "card";
  fs::copy(real, copy, fs::copy_options::recursive);
  App& a = started();
  commands::apply(a, {menu::Kind::Import});
  a.import_dialog->folder = copy;
  a.import_dialog->keywords = " trip, , card import ,";
  frame();
  frame();
  click_at(import_button());
  ASSERT_TRUE(a.import_job) << "the click started the import";
  EXPECT_FALSE(a.import_dialog);
  std::uint64_t most = 0;
  bool pill_seen = false;
  // A limit on the loop, so that an import that never ends fails the assertion after it.
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::minutes(5);
  while (a.import_job && std::chrono::steady_clock::now() < give_up) {
    // Read before the frame: a repaint asked for while the frame runs then already counts as
    // beyond it, and the wait returns at once instead of missing it.
    const int seen = repaints.count();
    frame();
    if (a.import_job) {
      most = std::max(most, a.import_job->counters.groups);
      pill_seen = pill_seen || a.import_rect.GetWidth() > 36;
    }
    // Checked again because the frame may have ended the import, after which no further repaint
    // need come to wake the wait.
    if (a.import_job) repaints.wait_beyond(seen);
  }
  ASSERT_FALSE(a.import_job) << "the import finished";
  EXPECT_TRUE(pill_seen) << "the progress pill showed while it ran";
  EXPECT_GT(most, 0u) << "progress counted the groups";
  ASSERT_TRUE(a.toast);
  EXPECT_TRUE(a.toast->starts_with("Imported ")) << *a.toast;
  frame();
  // The library began with the single photo from started(), so the other rows come from the
  // import.
  EXPECT_GT(a.rows.size(), 5u);
  auto trip = a.catalog.keyword_by_path("trip");
  auto card = a.catalog.keyword_by_path("card import");
  // Each lookup has two layers, whether the query worked and whether it found a keyword, and both
  // are checked. "card import" keeps its inner space.
  ASSERT_TRUE(trip && *trip && card && *card);
  // The blank piece between the two commas must not have become a keyword with an empty name.
  EXPECT_EQ(a.catalog.keyword_by_path("").value_or(std::nullopt), std::nullopt);
}

}  // namespace
}  // namespace brisolt::desktop
