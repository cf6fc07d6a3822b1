// Keystrokes through the key rules on a headless App, the one-action-per-keystroke rule with the
// menu bar, and every menu command kind.
#include <GLFW/glfw3.h>
#include <gtest/gtest.h>
#include <imgui.h>

#include <functional>
#include <set>
#include <string>
#include <vector>

#include "app/app.h"
#include "app/commands.h"
#include "app/key_handler.h"
#include "app/menu.h"
#include "support/app/app_fixture.h"
#include "views/menu_bar.h"

namespace brisolt::desktop {
namespace {

using brisolt::testing::AppFixture;
using brisolt::testing::PhotoSpec;
using menu::Chord;
using menu::Kind;

// Runs a headless App over a small library of generated photos. Tests use indexes into a.ids, so
// the number of photos given to start_with decides which indexes are valid.
class Keys : public AppFixture {
 protected:
  App& start_with(int n) {
    menu::imp::install();
    // Empties the menu queue, so that no command queued earlier reaches the App about to start.
    menu::take();
    for (int i = 0; i < n; ++i) {
      const std::string name = "p" + std::to_string(i) + ".jpg";
      PhotoSpec p;
      p.files.push_back(
          {model::FileRole::original, name, lib.write_image(name, brisolt::testing::seascape(600, 400, 0)), ""});
      // The time grows with i, which keeps the photos from sharing one time.
      p.time = brisolt::testing::at(10, 0, i);
      lib.add(p);
    }
    App& a = start();
    settle_keychain();
    frame();
    // An EXPECT and not an ASSERT, because ASSERT can't be used in a function that returns a
    // value.
    EXPECT_EQ(a.ids.size(), static_cast<std::size_t>(n));
    return a;
  }
  void TearDown() override {
    // The queued commands and window actions do not belong to the App, so leftovers are taken out
    // here before the next test.
    menu::take();
    menu::take_window_actions();
  }
  // One frame with the keystroke down, then one with it up.
  void press(const Chord& c) {
    // The key and its modifiers are set before the frame because ImGui reads them when the frame
    // begins. The second frame shows it the release; without that, the same key in a later row
    // would count as held down and not as a new keystroke.
    ImGuiIO& io = ImGui::GetIO();
    io.KeysDown[c.key] = true;
    io.KeyCtrl = c.ctrl;
    io.KeyShift = c.shift;
    io.KeyAlt = c.alt;
    frame();
    io.KeysDown[c.key] = false;
    io.KeyCtrl = io.KeyShift = io.KeyAlt = false;
    frame();
  }
  // Starts from an empty selection, so a multiple selection from an earlier row does not carry
  // over. With nullopt the App is left without a focus, which the first arrow rows need.
  void focus_on(App& a, std::optional<std::size_t> i) {
    a.selection = Selection{};
    a.sync_focus();
    if (i) a.select(*i);
  }
};

// The rows share one App and build on each other: where before is null, the row starts from the
// state the previous one left. Moving or removing a row can therefore break those after it.
TEST_F(Keys, RulesOnTheApp) {
  App& a = start_with(3);
  const std::size_t last = a.ids.size() - 1;
  struct Row {
    const char* name;
    std::function<void(App&)> before;
    // The fields are key, ctrl, shift and alt in that order, so {GLFW_KEY_G, true, false, true} is
    // Ctrl+Alt+G.
    Chord chord;
    std::function<void(const App&)> check;
  };
  // Without a focus the arrows count from index 0: right gives 1, and left stays at 0.
  const std::vector<Row> rows = {
      {"→ without a focus goes to the second photo",
       [&](App& x) { focus_on(x, std::nullopt); },
       {GLFW_KEY_RIGHT},
       [](const App& x) { EXPECT_EQ(x.focus, 1u); }},
      {"← without a focus goes to the first",
       [&](App& x) { focus_on(x, std::nullopt); },
       {GLFW_KEY_LEFT},
       [](const App& x) { EXPECT_EQ(x.focus, 0u); }},
      {"↓ on the last row stays on the last photo",
       [&](App& x) { focus_on(x, last); },
       {GLFW_KEY_DOWN},
       [&](const App& x) { EXPECT_EQ(x.focus, last); }},
      {"↑ on the first row goes to index 0",
       [&](App& x) { focus_on(x, 1); },
       {GLFW_KEY_UP},
       [](const App& x) { EXPECT_EQ(x.focus, 0u); }},
      {"⇧↓ in the grid extends the selection",
       [&](App& x) { focus_on(x, 0); },
       {GLFW_KEY_DOWN, false, true},
       [&](const App& x) {
         // Down from index 0 ends on the last photo, index 2, and the range from 0 to 2 makes
         // three selected.
         EXPECT_EQ(x.focus, last);
         EXPECT_EQ(x.selection.selected().size(), 3u);
       }},
      {"⇧→ in the loupe moves without extending",
       [&](App& x) {
         focus_on(x, 0);
         x.view = View::Loupe;
       },
       {GLFW_KEY_RIGHT, false, true},
       [](const App& x) {
         // Shift has no effect on the selection here: the focus moves from 0 to 1 and one photo
         // stays selected. The next row expects the focus still at 1.
         EXPECT_EQ(x.focus, 1u);
         EXPECT_EQ(x.selection.selected().size(), 1u);
       }},
      {"↓ in the loupe does nothing", nullptr, {GLFW_KEY_DOWN}, [](const App& x) { EXPECT_EQ(x.focus, 1u); }},
      {"Escape in the loupe goes back to the grid",
       nullptr,
       {GLFW_KEY_ESCAPE},
       [](const App& x) { EXPECT_EQ(x.view, View::Grid); }},
      {"End, then Home", nullptr, {GLFW_KEY_END}, [&](const App& x) { EXPECT_EQ(x.focus, last); }},
      {"Home", nullptr, {GLFW_KEY_HOME}, [](const App& x) { EXPECT_EQ(x.focus, 0u); }},
      {"Space opens the loupe", nullptr, {GLFW_KEY_SPACE}, [](const App& x) { EXPECT_EQ(x.view, View::Loupe); }},
      {"Z in the zoomed-in loupe goes back to fit",
       [](App& x) {
         // With no zoom request waiting, the zoom value alone says that the loupe is zoomed in,
         // and Z takes it from 2 to 1.
         x.loupe_zoom.request.reset();
         x.loupe_zoom.zoom = 2;
       },
       {GLFW_KEY_Z},
       [](const App& x) { EXPECT_EQ(x.loupe_zoom.zoom, 1); }},
      {"G in the loupe goes back", nullptr, {GLFW_KEY_G}, [](const App& x) { EXPECT_EQ(x.view, View::Grid); }},
      {"I toggles the info panel",
       [](App& x) { x.info_mode = 1; },
       {GLFW_KEY_I},
       [](const App& x) { EXPECT_EQ(x.info_mode, 2); }},
      {"Tab hides both panels",
       [](App& x) { x.sidebar_mode = 0; },
       {GLFW_KEY_TAB},
       [](const App& x) { EXPECT_TRUE(x.sidebar_mode == 2 && x.info_mode == 2); }},
      {"Ctrl+Alt+G: next glass style",
       [](App& x) { x.glass = Glass::Vibrancy; },
       {GLFW_KEY_G, true, false, true},
       [](const App& x) { EXPECT_EQ(x.toast, "Glass: liquid"); }},
      {"Ctrl+1 rates (Ctrl does not block the rating keys)",
       [&](App& x) { focus_on(x, 0); },
       {GLFW_KEY_1, true},
       [&](const App& x) { EXPECT_EQ(lib.detail(x.ids[0]).row.rating.value(), 1); }},
      {"P picks",
       nullptr,
       {GLFW_KEY_P},
       [&](const App& x) { EXPECT_EQ(lib.detail(x.ids[0]).row.flag, model::Flag::pick); }},
      {"Ctrl+A selects all",
       nullptr,
       {GLFW_KEY_A, true},
       [](const App& x) { EXPECT_EQ(x.selection.selected().size(), 3u); }},
      {"Ctrl+D keeps only the focus",
       nullptr,
       {GLFW_KEY_D, true},
       [](const App& x) { EXPECT_EQ(x.selection.selected().size(), 1u); }},
      {"D opens develop",
       nullptr,
       {GLFW_KEY_D},
       [](const App& x) {
         // The session opened here is used by the rows that follow, until Escape outside crop mode
         // closes it.
         EXPECT_EQ(x.view, View::Develop);
         EXPECT_TRUE(x.session);
       }},
      {"I does nothing in develop",
       [](App& x) { x.info_mode = 1; },
       {GLFW_KEY_I},
       [](const App& x) { EXPECT_EQ(x.info_mode, 1); }},
      {"Escape in crop mode only cancels the crop",
       [](App& x) {
         x.crop_start();
         // An ASSERT that fails in a lambda leaves only that lambda; the keystroke and the row's
         // check still run.
         ASSERT_TRUE(x.session && x.session->cropping);
         x.session->current.crop = model::Crop{0.1f, 0.1f, 0.5f, 0.5f}.clamped();
       },
       {GLFW_KEY_ESCAPE},
       [](const App& x) {
         EXPECT_EQ(x.view, View::Develop);
         ASSERT_TRUE(x.session);
         EXPECT_FALSE(x.session->cropping);
         // The crop set just before the keystroke must be gone: Escape discards it, while R in a
         // later row keeps it.
         EXPECT_EQ(x.session->current.crop, model::Develop{}.crop);
       }},
      {"R starts crop mode",
       nullptr,
       {GLFW_KEY_R},
       [](const App& x) {
         ASSERT_TRUE(x.session);
         EXPECT_TRUE(x.session->cropping);
       }},
      {"R again keeps the crop and ends crop mode",
       [](App& x) { x.session->current.crop = model::Crop{0.1f, 0.1f, 0.5f, 0.5f}.clamped(); },
       {GLFW_KEY_R},
       [](const App& x) {
         ASSERT_TRUE(x.session);
         EXPECT_FALSE(x.session->cropping);
         // The expected crop goes through clamped as well, so both sides of the comparison are
         // adjusted in the same way.
         EXPECT_EQ(x.session->current.crop, (model::Crop{0.1f, 0.1f, 0.5f, 0.5f}.clamped()));
       }},
      {"backslash shows the original",
       nullptr,
       {GLFW_KEY_BACKSLASH},
       [](const App& x) {
         ASSERT_TRUE(x.session);
         EXPECT_TRUE(x.session->before);
       }},
      {"Escape outside crop mode leaves develop",
       nullptr,
       {GLFW_KEY_ESCAPE},
       [](const App& x) {
         EXPECT_EQ(x.view, View::Grid);
         EXPECT_FALSE(x.session);
       }},
      {"Ctrl+Backspace moves to the trash",
       [&](App& x) { focus_on(x, 0); },
       {GLFW_KEY_BACKSPACE, true},
       [](const App& x) { EXPECT_EQ(x.rows.size(), 2u); }},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    // A row with nullptr holds an empty std::function, and calling that would throw.
    if (r.before) r.before(a);
    press(r.chord);
    r.check(a);
  }
}

TEST_F(Keys, NothingWhileADialogOrSheetIsOpen) {
  App& a = start_with(3);
  for (const auto& [name, open] : std::vector<std::pair<const char*, std::function<void(App&)>>>{
           {"import dialog", [](App& x) { x.import_dialog = ImportDialog{}; }},
           {"keep sheet", [](App& x) { x.keep_sheet_open = true; }},
           {"folder chooser", [](App& x) { x.start_export(); }}}) {
    SCOPED_TRACE(name);
    focus_on(a, 0);
    open(a);
    // Asks the rule directly, then the keystroke below confirms it through whole frames: with live
    // keys, right would move the focus from 0 to 1.
    EXPECT_FALSE(keys::keys_live(a, false));
    press({GLFW_KEY_RIGHT});
    EXPECT_EQ(a.focus, 0u);
    // Closes all three whichever was opened, so that the next round is blocked by its own dialog
    // alone.
    a.import_dialog.reset();
    a.keep_sheet_open = false;
    a.folder_chooser.reset();
  }
  // The same call with everything closed gives true, which shows that the dialogs were what
  // blocked the keys.
  EXPECT_TRUE(keys::keys_live(a, false));
  EXPECT_FALSE(keys::keys_live(a, true)) << "a text field has the keyboard";
}

// Each keystroke acts once: the key rules' action or the bar's, never both.
TEST_F(Keys, OneKeystrokeOneAction) {
  App& a = start_with(3);
  struct Row {
    const char* name;
    View view;
    Chord chord;
    keys::Action want;
  };
  // The number after the kind is the command's value: 4 is the rating itself, whereas the 6 key
  // gives label 0, which the end of this test shows to be red.
  const std::vector<Row> rows = {
      {"R in develop", View::Develop, {GLFW_KEY_R}, {keys::Effect::Command, {Kind::Crop}}},
      {"6", View::Grid, {GLFW_KEY_6}, {keys::Effect::Command, {Kind::Label, 0}}},
      {"L", View::Grid, {GLFW_KEY_L}, {keys::Effect::Command, {Kind::Straighten}}},
      {"Ctrl+G", View::Grid, {GLFW_KEY_G, true}, {keys::Effect::Command, {Kind::Stack}}},
      {"4", View::Loupe, {GLFW_KEY_4}, {keys::Effect::Command, {Kind::Rate, 4}}},
  };
  ImGuiIO& io = ImGui::GetIO();
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    focus_on(a, 0);
    a.view = r.view;
    // The view is set directly here and not by a command, so the develop state has to be brought
    // in line by hand.
    if (r.view == View::Develop) a.sync_develop();
    io.KeysDown[r.chord.key] = true;
    io.KeyCtrl = r.chord.ctrl;
    std::vector<keys::Action> acted;
    // Runs the three steps by themselves instead of a whole App frame, to catch the actions that
    // the key rules return. The bar is drawn last, so a command it queued for the same keystroke
    // would still be in the queue when it is checked below.
    ui.frame([&] {
      commands::menu_frame(a);
      acted = keys::apply(a, keys::pressed());
      menu::draw_bar();
    });
    io.KeysDown[r.chord.key] = false;
    io.KeyCtrl = false;
    // An empty frame with the key up lets ImGui see the release before the next row.
    ui.frame([] {});
    EXPECT_EQ(acted, std::vector<keys::Action>{r.want});
    EXPECT_TRUE(menu::take().empty()) << "the bar queued it too";
    frame();
  }
  // The label key through whole frames toggles red on once, not on and off again.
  focus_on(a, 1);
  a.view = View::Grid;
  press({GLFW_KEY_6});
  // Photo 1 was not focused by the rows above, so one toggle sets its label. Acting twice would
  // set red and take it off again.
  EXPECT_EQ(lib.detail(a.ids[1]).row.label, model::ColorLabel::red);
}

// Every command kind on the App, once each, in an order in which each finds what it needs.
TEST_F(Keys, EveryCommandKind) {
  App& a = start_with(3);
  struct Row {
    menu::Command command;
    std::function<void(App&)> before;
    std::function<void(App&)> check;
  };
  // Looks the id up at the time of the call, since stacking and trashing change the listing. An
  // index past the end throws.
  auto id = [&](std::size_t i) { return a.ids.at(i); };
  std::optional<model::AssetId> trashed;  // the trashed photo leaves the listing at once
  // Rows without a before step go on from the previous row: rating, flags and label all act on
  // photo 0, which the Export row focused.
  const std::vector<Row> rows = {
      {{Kind::Import}, nullptr, [](App& x) { EXPECT_EQ(x.import_dialog, ImportDialog{}); }},
      {{Kind::Lightroom},
       [](App& x) { x.import_dialog.reset(); },
       [](App& x) {
         EXPECT_TRUE(x.lr_job);
         EXPECT_TRUE(x.lr_dialog_open);
       }},
      {{Kind::NewAlbum}, nullptr, [](App& x) { EXPECT_TRUE(x.album_field_open); }},
      {{Kind::Export},
       [&](App& x) { focus_on(x, 0); },
       [](App& x) {
         EXPECT_TRUE(x.folder_chooser);
         // The check closes what the command opened, so later rows start without a dialog.
         x.folder_chooser.reset();
       }},
      {{Kind::Sync},
       nullptr,
       [](App& x) {
         EXPECT_TRUE(x.sync_dialog) << "Sync… opens the Sync window";
         x.sync_dialog.reset();
       }},
      {{Kind::SelectAll}, nullptr, [](App& x) { EXPECT_EQ(x.selection.selected().size(), 3u); }},
      {{Kind::DeselectAll}, nullptr, [](App& x) { EXPECT_EQ(x.selection.selected().size(), 1u); }},
      {{Kind::Find}, nullptr, [](App& x) { EXPECT_TRUE(x.focus_search); }},
      {{Kind::Rate, 3}, nullptr, [&](App&) { EXPECT_EQ(lib.detail(id(0)).row.rating.value(), 3); }},
      {{Kind::Pick}, nullptr, [&](App&) { EXPECT_EQ(lib.detail(id(0)).row.flag, model::Flag::pick); }},
      {{Kind::Reject}, nullptr, [&](App&) { EXPECT_EQ(lib.detail(id(0)).row.flag, model::Flag::reject); }},
      {{Kind::Unflag}, nullptr, [&](App&) { EXPECT_EQ(lib.detail(id(0)).row.flag, model::Flag::none); }},
      {{Kind::Label, 3}, nullptr, [&](App&) { EXPECT_EQ(lib.detail(id(0)).row.label, model::ColorLabel::blue); }},
      {{Kind::Straighten}, nullptr, [](App& x) { EXPECT_EQ(x.toast, "No horizon or verticals found to level by"); }},
      {{Kind::MergeHdr}, nullptr, [](App& x) { EXPECT_EQ(x.toast, "Select the photos of one bracket to merge them"); }},
      {{Kind::ZoomIn}, [](App& x) { x.thumb_size = 360; }, [](App& x) { EXPECT_EQ(x.thumb_size, 380); }},
      {{Kind::ZoomOut}, [](App& x) { x.thumb_size = 120; }, [](App& x) { EXPECT_EQ(x.thumb_size, 110); }},
      {{Kind::Info}, [](App& x) { x.info_mode = 1; }, [](App& x) { EXPECT_EQ(x.info_mode, 2); }},
      {{Kind::Panels}, [](App& x) { x.sidebar_mode = 1; }, [](App& x) { EXPECT_EQ(x.sidebar_mode, 2); }},
      {{Kind::NextGlass}, [](App& x) { x.glass = Glass::Solid; }, [](App& x) { EXPECT_EQ(x.glass, Glass::Vibrancy); }},
      {{Kind::OpenAllStacks}, nullptr, [](App& x) { EXPECT_EQ(x.toast, "All stacks open (⇧S closes them)"); }},
      {{Kind::OpenStack},
       [](App& x) {
         // The row above opened all stacks; this toggle closes them again before OpenStack is
         // tried.
         x.toggle_all_stacks();
         x.select_all();
       },
       [](App& x) { EXPECT_TRUE(x.needs_refresh); }},
      {{Kind::Stack},
       nullptr,
       [&](App&) {
         // The frame comes first, so that id(0) is taken from the listing as it stands after
         // stacking.
         frame();
         EXPECT_TRUE(lib.detail(id(0)).row.stack);
       }},
      {{Kind::Unstack},
       [](App& x) { x.select_all(); },
       [&](App&) {
         frame();
         EXPECT_FALSE(lib.detail(id(0)).row.stack);
       }},
      {{Kind::Loupe},
       [&](App& x) { focus_on(x, std::nullopt); },
       [](App& x) {
         // With no focus the loupe opens on the first photo.
         EXPECT_EQ(x.view, View::Loupe);
         EXPECT_EQ(x.focus, 0u);
       }},
      {{Kind::Grid}, nullptr, [](App& x) { EXPECT_EQ(x.view, View::Grid); }},
      {{Kind::Develop},
       nullptr,
       [](App& x) {
         EXPECT_EQ(x.view, View::Develop);
         EXPECT_TRUE(x.session);
       }},
      {{Kind::CopyEdits}, nullptr, [](App& x) { EXPECT_TRUE(x.develop_clipboard); }},
      {{Kind::PasteEdits},
       [&](App& x) {
         // Needs the clipboard that the CopyEdits row filled. The changed exposure makes the paste
         // visible on photo 1, and sync_develop follows the focus there.
         x.develop_clipboard->exposure = 0.5f;
         focus_on(x, 1);
         x.sync_develop();
       },
       [&](App&) {
         ASSERT_TRUE(lib.detail(id(1)).row.develop);
         EXPECT_EQ(lib.detail(id(1)).row.develop->exposure, 0.5f);
       }},
      {{Kind::Crop},
       [](App& x) { x.sync_develop(); },
       [](App& x) {
         ASSERT_TRUE(x.session);
         EXPECT_TRUE(x.session->cropping);
       }},
      {{Kind::ShowOriginal}, nullptr, [](App& x) { EXPECT_TRUE(x.session->before); }},
      {{Kind::AutoTone}, nullptr, [](App& x) { EXPECT_TRUE(x.session) << "no worker here: nothing is sent"; }},
      {{Kind::GettingStarted}, [](App& x) { x.view = View::Grid; }, [](App& x) { EXPECT_EQ(x.onboarding_step, 0); }},
      {{Kind::Trash},
       [&](App& x) {
         x.onboarding_step = 2;
         focus_on(x, 2);
         trashed = id(2);
       },
       [&](App& x) {
         EXPECT_TRUE(lib.detail(*trashed).trashed);
         EXPECT_EQ(index_of(x.ids, trashed), std::nullopt);
       }},
  };
  std::set<Kind> seen;
  for (const Row& r : rows) {
    SCOPED_TRACE(static_cast<int>(r.command.kind));
    seen.insert(r.command.kind);
    if (r.before) r.before(a);
    // Applies the command directly, past the key rules and the menu queue. No frame runs unless a
    // check asks for one.
    commands::apply(a, r.command);
    r.check(a);
  }
  seen.insert(Kind::Website);  // starts a process: its own tests in commands_test
  // The table holds 34 different kinds, and Website makes 35. The set ignores repeats, so a second
  // row for one kind can't hide a missing one. A new kind needs a row here and a higher count.
  EXPECT_EQ(seen.size(), 35u);
}

}  // namespace
}  // namespace brisolt::desktop
