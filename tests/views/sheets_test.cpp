// The first-run and keep sheets' transitions, the keep sheet's size text, the Lightroom look-up
// once per run, the empty grid's messages and the sheet controls' colours.
#include <GLFW/glfw3.h>
#include <gtest/gtest.h>
#include <imgui.h>
#include <imgui_internal.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "app/app.h"
#include "app/commands.h"
#include "app/menu.h"
#include "runners/requests.h"
#include "support/app/app_fixture.h"
#include "toolkit/icons.h"
#include "toolkit/panels.h"
#include "views/empty_grid.h"
#include "views/onboarding.h"

namespace brisolt::desktop {
namespace {

namespace fs = std::filesystem;
using brisolt::testing::AppFixture;
using onboarding::Event;

class Sheets : public AppFixture {
 protected:
  // An empty library after the first-run decision (which opens the welcome page).
  App& started() {
    menu::imp::install();
    App& a = start();
    settle_keychain();
    // The first-run decision falls while a frame runs, so onboarding_step can be relied on only
    // after this one.
    frame();
    return a;
  }
  void TearDown() override { menu::take(); }
  // The second frame lets ImGui see the key go up. Without it a later call would look like a key
  // still held and not like a new press.
  void press_escape() {
    ImGuiIO& io = ImGui::GetIO();
    io.KeyMap[ImGuiKey_Escape] = GLFW_KEY_ESCAPE;
    io.KeysDown[GLFW_KEY_ESCAPE] = true;
    frame();
    io.KeysDown[GLFW_KEY_ESCAPE] = false;
    frame();
  }
};

TEST_F(Sheets, FirstRunTransitions) {
  App& a = started();
  EXPECT_EQ(a.onboarding_step, 0) << "an empty library greets its user";
  // Pages are 0 for the welcome page, 1 for the link page and 2 for closed. The page is handed to
  // act rather than read from the app, so a row can start on page 1 although the row before it
  // ended on 2.
  struct Row {
    const char* name;
    std::uint8_t page;
    Event event;
    std::uint8_t next;
    bool import_dialog;
    std::optional<std::string> toast;
  };
  const std::vector<Row> rows = {
      {"nothing done keeps the page", 0, Event::None, 0, false, std::nullopt},
      {"another computer goes to the link page", 0, Event::OtherMac, 1, false, std::nullopt},
      {"Back returns to the welcome page", 1, Event::Back, 0, false, std::nullopt},
      {"just look around closes", 0, Event::LookAround, 2, false, std::nullopt},
      {"Escape or the backdrop closes", 1, Event::Dismiss, 2, false, std::nullopt},
      {"folders open the import dialog", 0, Event::Folders, 2, true, std::nullopt},
      {"Lightroom", 0, Event::Lightroom, 2, false, std::nullopt},
      {"link this computer", 1, Event::Link, 2, false, std::nullopt},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    // All rows share one app, so whatever an earlier event opened is cleared first; otherwise the
    // checks for closed dialogs would see the last row's result.
    a.import_dialog.reset();
    a.toast.reset();
    a.lr_dialog_open = false;
    a.copy_dest = "/photos";  // "In folders" starts in Add in place all the same
    onboarding::act(a, r.page, r.event);
    // Compared with the event itself, so each row that is not Lightroom also proves that the tab
    // stays shut.
    EXPECT_EQ(a.lr_dialog_open, r.event == Event::Lightroom) << "the Lightroom tab opens";
    EXPECT_EQ(a.onboarding_step, r.next);
    EXPECT_EQ(a.import_dialog.has_value(), r.import_dialog);
    if (r.import_dialog) {
      EXPECT_EQ(*a.import_dialog, ImportDialog{});
    }
    EXPECT_EQ(a.toast, r.toast);
    // Linking opens the Sync window, which starts linking at once.
    EXPECT_EQ(a.sync_dialog.has_value(), r.event == Event::Link);
    if (a.sync_dialog) {
      EXPECT_TRUE(a.sync_dialog->link_now);
      // The window is closed here so that a row placed after Link would not find it open.
      a.sync_dialog.reset();
    }
  }
}

TEST_F(Sheets, DrawnSheetsOnEscape) {
  App& a = started();
  a.import_dialog.reset();
  // The page is set directly, without an event, and two frames give the sheet time to open and be
  // drawn before Escape is pressed.
  a.onboarding_step = 1;
  frame();
  frame();
  EXPECT_EQ(a.onboarding_step, 1) << "the link page stays while nothing is done";
  press_escape();
  EXPECT_EQ(a.onboarding_step, 2) << "Escape closes the first-run sheet";
  frame();
  EXPECT_EQ(a.onboarding_step, 2) << "and it does not come back by itself";

  a.keep_sheet_open = true;
  frame();
  frame();
  press_escape();
  EXPECT_TRUE(a.keep_sheet_open) << "Escape does not close the keep sheet";
  // ImGui keeps a window's record after it is no longer drawn, so finding it by name proves
  // little. WasActive adds that it was active in the frame before.
  ImGuiWindow* sheet = ImGui::FindWindowByName("keep-sheet");
  EXPECT_TRUE(sheet && sheet->WasActive) << "and it is still drawn";
}

// One sheet at a time: a sheet asked for while another is up waits, never hides the first (nor
// is lost), and shows once the first is gone, whether closed from the sheet or its flag cleared.
TEST_F(Sheets, ASecondSheetWaitsForTheFirst) {
  App& a = started();
  // A window found by name may have been closed long ago; Active tells whether it was begun in the
  // latest frame.
  const auto drawn = [](const char* window) {
    ImGuiWindow* w = ImGui::FindWindowByName(window);
    return w && w->Active;
  };
  // Closing one sheet and opening the one that waits may take more than a single frame, so each
  // step is given three before anything is checked.
  const auto frames = [&] {
    for (int i = 0; i < 3; ++i) frame();
  };
  // Asked and drawn are kept apart on purpose: asked reads the app's own flag, while the window
  // name tells what is on screen. A waiting sheet is asked for but not drawn.
  struct Sheet {
    const char* window;
    std::function<void(App&)> open;
    std::function<void(App&)> close;
    std::function<bool(const App&)> asked;
  };
  const Sheet first_run{"onboarding", [](App& app) { commands::apply(app, {menu::Kind::GettingStarted}); },
                        [&](App&) { press_escape(); }, [](const App& app) { return app.onboarding_step < 2; }};
  const Sheet import{"import-dialog", [](App& app) { commands::apply(app, {menu::Kind::Import}); },
                     [&](App&) { press_escape(); }, [](const App& app) { return app.import_dialog.has_value(); }};
  // This sheet ignores Escape, so it is closed through its Continue event, which clears the flag
  // from outside the drawing code. The other two are closed by a key press that the drawn sheet
  // handles.
  const Sheet keep{"keep-sheet", [](App& app) { app.keep_sheet_open = true; },
                   [](App& app) { onboarding::keep_act(app, Event::Continue); },
                   [](const App& app) { return app.keep_sheet_open; }};
  struct Row {
    const char* name;
    // Both are references to the sheets defined above, which must outlive the rows.
    const Sheet& first;
    const Sheet& second;
  };
  const Row rows[] = {
      {"Import over the first-run sheet", first_run, import},
      {"Getting Started over the import sheet", import, first_run},
      {"Getting Started over the keep sheet", keep, first_run},
      {"Import over the keep sheet", keep, import},
      {"the keep sheet over the import sheet", import, keep},
  };
  // The welcome page is up after started. It has to go first, or it would be the sheet in front in
  // each row that begins with another one.
  press_escape();
  ASSERT_FALSE(drawn("onboarding"));
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    r.first.open(a);
    frames();
    ASSERT_TRUE(drawn(r.first.window));
    r.second.open(a);
    frames();
    EXPECT_TRUE(drawn(r.first.window)) << "the first stays in front";
    EXPECT_FALSE(drawn(r.second.window)) << "the second waits";
    EXPECT_TRUE(r.first.asked(a));
    EXPECT_TRUE(r.second.asked(a)) << "and is not forgotten";
    EXPECT_TRUE(commands::menu_state(a, false).busy);
    // Both sheets are asked for at this point, so closing must end just the one in front. If
    // Escape cleared both flags, the second would never show below.
    r.first.close(a);
    frames();
    EXPECT_FALSE(drawn(r.first.window));
    EXPECT_TRUE(drawn(r.second.window)) << "the second shows once the first is gone";
    r.second.close(a);
    frames();
    EXPECT_FALSE(drawn(r.second.window));
    EXPECT_FALSE(r.first.asked(a) || r.second.asked(a));
    EXPECT_FALSE(commands::menu_state(a, false).busy) << "keys and commands come back";
  }
}

TEST_F(Sheets, KeepSheetTransitions) {
  App& a = started();
  // Held here as well as in the syncer, so the wake flag can still be read whatever becomes of the
  // syncer.
  auto requests = std::make_shared<media::Requests>();
  a.syncer = sync::Syncer::idle();
  a.syncer->requests = requests;
  a.keep_sheet_open = true;
  // This flag belongs to the whole process, not to the app, so it is set here rather than taken as
  // another test left it. Continue must clear it.
  media::KEEP_UNDECIDED.store(true);
  a.optimize_storage->store(true);
  struct Row {
    const char* name;
    Event event;
    // A choice of true means Optimize and false means Keep all. The rows build on each other:
    // Dismiss leaves the starting true, and Continue keeps the false chosen just before it.
    bool open, choice;
  };
  const std::vector<Row> rows = {
      {"Escape is ignored", Event::Dismiss, true, true},   {"Keep all is chosen", Event::KeepAll, true, false},
      {"back to Optimize", Event::Optimize, true, true},   {"Keep all again", Event::KeepAll, true, false},
      {"Continue ends it", Event::Continue, false, false},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    onboarding::keep_act(a, r.event);
    EXPECT_EQ(a.keep_sheet_open, r.open);
    EXPECT_EQ(a.keep_choice, r.choice);
    // Only the answer is saved; a choice on its way is not.
    EXPECT_EQ(SettingsStore::load(store.file()).get("optimize_storage"),
              r.open ? std::nullopt : std::optional<std::string>("false"));
  }
  EXPECT_FALSE(a.optimize_storage->load()) << "Keep all is stored in the shared flag";
  EXPECT_TRUE(a.keep_decided);
  EXPECT_FALSE(media::KEEP_UNDECIDED.load());
  EXPECT_TRUE(requests->take_wake()) << "the media runner is woken";
  a.syncer.reset();
  frame();
  EXPECT_FALSE(a.keep_sheet_open) << "it stays closed";
}

// The text starts with a space so that it can follow a word directly, and is empty for zero bytes.
// Units are decimal, and the unit is chosen before rounding: 999'999'999 is below a gigabyte, so
// it stays in MB and rounds up to 1000.
TEST(KeepSheet, BackupSize) {
  struct Row {
    std::uint64_t bytes;
    const char* want;
  };
  for (const Row& r : {Row{0, ""}, Row{999'999'999, " (1000 MB)"}, Row{1'000'000'000, " (1.0 GB)"},
                       Row{350'400'000, " (350 MB)"}, Row{12'345'678'901, " (12.3 GB)"}}) {
    SCOPED_TRACE(r.bytes);
    EXPECT_EQ(onboarding::backup_size(r.bytes), r.want);
  }
  EXPECT_EQ(onboarding::site_host(), "brisolt.app");
}

TEST_F(Sheets, LightroomLookedForOncePerRun) {
  App& a = started();
  // The home folder lies inside the test's own directory, so the result does not depend on the
  // pictures of whoever runs the test.
  const fs::path home = lib.root() / "home";
  const fs::path lr = home / "Pictures" / "Lightroom Library.lrlibrary";
  fs::create_directories(lr);
  const char* old = std::getenv("HOME");
  const std::string saved = old ? old : "";
  ::setenv("HOME", home.c_str(), 1);
  // The field has three values: 2 for not looked yet, 1 for found and 0 for not found. It is put
  // back to 2 because the frames run so far may already have looked.
  a.lr_library_found = 2;
  EXPECT_TRUE(onboarding::lightroom_found(a));
  EXPECT_EQ(a.lr_library_found, 1);
  fs::remove_all(lr);
  EXPECT_TRUE(onboarding::lightroom_found(a)) << "the answer is kept";
  // Asking anew takes a reset to 2; only then is the removed library noticed.
  a.lr_library_found = 2;
  EXPECT_FALSE(onboarding::lightroom_found(a));
  EXPECT_EQ(a.lr_library_found, 0);
  if (old) ::setenv("HOME", saved.c_str(), 1);
  else ::unsetenv("HOME");
}

TEST(EmptyGrid, MessageByScopeAndFilters) {
  Filters search;
  search.text = "zebra";
  Filters rated;
  rated.min_rating = 3;
  struct Row {
    const char* name;
    Scope scope;
    Filters filters;
    char32_t icon;
    const char* title;
    bool ways_in;
  };
  // Trash comes before the filters and keeps its own message. For the other scopes a search or a
  // rating turns the message into Nothing matches, even for picks. The tilted list says so without
  // any filter, and only the unfiltered empty library offers ways in.
  const std::vector<Row> rows = {
      {"empty library", scope::All{}, {}, icons::IMAGES, "Your library is empty", true},
      {"a search in All matches nothing", scope::All{}, search, icons::MAGNIFYING_GLASS, "Nothing matches", false},
      {"trash, whatever the filters", scope::Trash{}, rated, icons::TRASH, "Trash is empty", false},
      {"no picks", scope::Picks{}, {}, icons::FLAG, "No picks yet", false},
      {"picks with a rating filter", scope::Picks{}, rated, icons::MAGNIFYING_GLASS, "Nothing matches", false},
      {"an empty tilted list", scope::Tilted{}, {}, icons::MAGNIFYING_GLASS, "Nothing matches", false},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    const auto m = grid::empty_message(r.scope, r.filters);
    EXPECT_EQ(m.icon, r.icon);
    EXPECT_EQ(m.title, r.title);
    EXPECT_EQ(m.ways_in, r.ways_in);
  }
}

TEST_F(Sheets, EmptyLibraryImportButtonOpensTheDialog) {
  // Stored before the app starts, so the first-run decision finds it and leaves the sheet closed.
  // An open sheet would catch the clicks below.
  store.set("onboarded", "true");
  App& a = started();
  EXPECT_EQ(a.onboarding_step, 2);
  // Settles the Lightroom look-up beforehand, so the empty grid does not depend on the real home
  // folder.
  a.lr_library_found = 0;
  frame();
  // The button sits 12 under the subtitle, centred; find it by its id in the central window.
  ImGuiWindow* central = ImGui::FindWindowByName("central");
  ASSERT_TRUE(central);
  ImGuiIO& io = ImGui::GetIO();
  bool opened = false;
  // Sweep down the centre line until a click lands on the button.
  const float x = central->Rect().GetCenter().x;
  // The steps are 8 apart, so a button at least that tall cannot be skipped. The sweep starts 30
  // percent down and ends with the first click that opens the dialog.
  for (float y = central->Rect().Min.y + 0.3f * central->Rect().GetHeight(); y < central->Rect().Max.y && !opened;
       y += 8) {
    // The pointer moves in a frame of its own so that the button is hovered before the press.
    // Press and release then each get a frame, as an ImGui button by default acts on the release.
    io.MousePos = ImVec2(x, y);
    frame();
    io.MouseDown[0] = true;
    frame();
    io.MouseDown[0] = false;
    frame();
    opened = a.import_dialog.has_value();
  }
  ASSERT_TRUE(opened);
  EXPECT_EQ(*a.import_dialog, ImportDialog{}) << "in its initial state, Add in place";
}

// A sheet that shrinks is placed anew a frame later: a press aimed at it as it was shown, now
// outside it, is no click on the backdrop; a press outside both still closes it.
TEST_F(Sheets, APressOnASheetThatJustShrankDoesNotCloseIt) {
  App& a = started();
  ImGuiIO& io = ImGui::GetIO();
  struct Row {
    const char* name;
    bool inside_before;  // the press lies within the sheet as shown before it shrank
    float waited;        // seconds between the shrinking and the press
    float idle;          // seconds the tall sheet stood unchanged before the frame that shrank it
    bool closes;
  };
  // The rows frame a period of grace after the shrinking: 0.4 seconds is still within it, 2
  // seconds is past it. It covers only presses inside the old outline; one outside both sizes
  // closes the sheet at once.
  const std::vector<Row> rows = {
      {"within the sheet as shown, outside as placed anew", true, 0, 0, false},
      {"outside both", false, 0, 0, true},
      {"aimed at the tall sheet, pressed some slow frames after it shrank", true, 0.4f, 0, false},
      {"pressed where the tall sheet was, long after it shrank", true, 2, 0, true},
      {"the tall sheet stood idle a long while and shrank as the press came", true, 0, 5, false},
      {"outside both, after the idle while", false, 0, 5, true},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    a.open_sync_dialog();
    a.sync_dialog->message = std::string(600, 'x');  // some lines of error text: a taller sheet
    for (int i = 0; i < 4; ++i) frame();
    ImGuiWindow* sheet = ImGui::FindWindowByName("sync-window");
    ASSERT_TRUE(sheet && sheet->Active);
    // A copy, because the window's own rectangle changes as soon as the short sheet is placed.
    const ImRect tall = sheet->Rect();
    // The text goes: this frame still draws the tall sheet, the next one places the short one.
    a.sync_dialog->message.reset();
    frame();
    // Confirms the delay the test relies on: the text is gone, but the sheet still has its old
    // height.
    ASSERT_EQ(sheet->Rect().Max.y, tall.Max.y);
    // Adds up frames of 0.2 seconds: two for a wait of 0.4, ten for 2, none for 0.
    for (float waited = 0; waited < r.waited; waited += 0.2f) frame(0.2f);
    // The first point is 4 above the tall sheet's lower edge, so it falls outside once the sheet
    // is shorter. The second is near the top of the display, above both sizes.
    io.MousePos = r.inside_before ? ImVec2(tall.GetCenter().x, tall.Max.y - 4) : ImVec2(tall.GetCenter().x, 4);
    io.MouseDown[0] = true;
    // The idle time arrives as the length of this one frame, the same frame that places the short
    // sheet. Those 5 seconds passed before the shrinking, so they must not use up the period of
    // grace.
    frame(r.idle > 0 ? r.idle : 1.0f / 60);  // the press wakes a window that sat idle
    // If the sheet still covered the point, the press would land on it and the row would prove
    // nothing about the backdrop.
    ASSERT_LT(sheet->Rect().Max.y, tall.Max.y - 4) << "the sheet shrank under the press";
    io.MouseDown[0] = false;
    frame();
    EXPECT_EQ(a.sync_dialog.has_value(), !r.closes);
    a.sync_dialog.reset();
    // Lets the closed sheet's popup go before the next row opens a new one.
    for (int i = 0; i < 2; ++i) frame();
  }
}

TEST(SheetControls, TextOnTheAccent) {
  // One accent on each side of the choice is checked; where exactly dark text gives way to white
  // is left open.
  EXPECT_EQ(panels::on_accent({242, 170, 60}), theme::opaque(30, 20, 5)) << "a light accent gets dark text";
  EXPECT_EQ(panels::on_accent({10, 132, 255}), theme::opaque(255, 255, 255));
}

}  // namespace
}  // namespace brisolt::desktop
