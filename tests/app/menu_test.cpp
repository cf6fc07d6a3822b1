// The menu bar's model: the dump, choosing by title path, the enable rules, the Linux keystrokes and
// their collisions with the key rules.
#include <GLFW/glfw3.h>
#include <gtest/gtest.h>
#include <imgui.h>

#include <algorithm>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "app/key_rules.h"
#include "app/menu.h"
#include "support/app/app_fixture.h"
#include "views/menu_bar.h"

namespace brisolt::desktop::menu {
namespace {

// The published state, the two action queues and the text-editing flag outlive a single test, so
// each test starts from a default State with both queues drained. The results of take() and
// take_window_actions() are dropped on purpose here: the calls serve to empty the queues. TearDown
// leaves the text-editing flag alone, so a test that sets it should clear it itself.
class Menu : public ::testing::Test {
 protected:
  void SetUp() override {
    imp::install();
    publish(State{});
    take();
    take_window_actions();
    set_text_editing(false);
  }
  void TearDown() override {
    publish(State{});
    take();
    take_window_actions();
  }
};

// Every item of the bar with a key equivalent, depth first.
void items_with_keys(const Item& menu, std::vector<const Item*>& out) {
  // Submenus are entered but not collected, and items without a chord are skipped. The collected
  // pointers refer into the menu tree itself, so they are usable only as long as that tree is not
  // rebuilt.
  for (const Item& i : menu.items) {
    if (i.type == Item::Type::Submenu) items_with_keys(i, out);
    else if (i.chord) out.push_back(&i);
  }
}

// Two spaces of indent stand for one level of depth, a tick precedes the title, the key equivalent
// follows it, and "(off)" marks a disabled item. Tick and enabled state are independent: with
// nothing listed, Grid is ticked as the current view and still off. A change to a title, key,
// order or enable rule in the menu has to be repeated here.
constexpr const char* kGoldenAtRest =
    "Brisolt\n"
    "  About Brisolt\n"
    "  —\n"
    "  Hide Brisolt  ⌘H\n"
    "  —\n"
    "  Quit Brisolt  ⌘Q\n"
    "File\n"
    "  Import Photos…  ⇧⌘I\n"
    "  Bring Over from Lightroom…\n"
    "  —\n"
    "  New Album  ⌘N\n"
    "  —\n"
    "  Export…  ⌘E  (off)\n"
    "  —\n"
    "  Sync…\n"
    "  —\n"
    "  Close Window  ⌘W\n"
    "Edit\n"
    "  Undo  ⌘Z  (off)\n"
    "  Redo  ⇧⌘Z  (off)\n"
    "  —\n"
    "  Cut  ⌘X  (off)\n"
    "  Copy  ⌘C  (off)\n"
    "  Paste  ⌘V  (off)\n"
    "  Select All  ⌘A  (off)\n"
    "  Deselect All  ⌘D  (off)\n"
    "  —\n"
    "  Copy Edits  ⇧⌘C  (off)\n"
    "  Paste Edits  ⇧⌘V  (off)\n"
    "  —\n"
    "  Find…  ⌘F  (off)\n"
    "  —\n"
    "  Move to Trash  ⌘⌫  (off)\n"
    "View\n"
    "  ✓ Grid  G  (off)\n"
    "  Loupe  E  (off)\n"
    "  Develop  D  (off)\n"
    "  —\n"
    "  Info  I\n"
    "  Show Panels  ⇥\n"
    "  —\n"
    "  Zoom In  ⌘=  (off)\n"
    "  Zoom Out  ⌘-  (off)\n"
    "  —\n"
    "  Open Stack  S  (off)\n"
    "  Open All Stacks  ⇧S  (off)\n"
    "  —\n"
    "  Next Glass Style  ⌥⌘G\n"
    "  Enter Full Screen  ⌃⌘F\n"
    "Photo\n"
    "  Rating\n"
    "    No Stars  0  (off)\n"
    "    ★  1  (off)\n"
    "    ★★  2  (off)\n"
    "    ★★★  3  (off)\n"
    "    ★★★★  4  (off)\n"
    "    ★★★★★  5  (off)\n"
    "  Flag\n"
    "    Pick  P  (off)\n"
    "    Reject  X  (off)\n"
    "    Unflag  U  (off)\n"
    "  Color Label\n"
    "    Red  6  (off)\n"
    "    Yellow  7  (off)\n"
    "    Green  8  (off)\n"
    "    Blue  9  (off)\n"
    "  —\n"
    "  Stack  ⌘G  (off)\n"
    "  Unstack  ⇧⌘G  (off)\n"
    "  Merge to HDR  ⌃H  (off)\n"
    "  —\n"
    "  Straighten  L  (off)\n"
    "  Crop  R  (off)\n"
    "  Show Original  \\  (off)\n"
    "  Auto Tone  (off)\n"
    "Window\n"
    "  Minimize  ⌘M\n"
    "  Zoom\n"
    "Help\n"
    "  Getting Started…\n"
    "  Brisolt Website\n";

TEST_F(Menu, GoldenDumpBeforeAnyState) { EXPECT_EQ(imp::dump(), kGoldenAtRest); }

// Every system item has something to do on this desktop, and no menu is left empty.
TEST_F(Menu, EverySystemItemActsHere) {
  // Selectors are gathered from all depths into a set and compared as a whole, so a new system
  // item fails the test just as a lost one does until the list below is updated.
  std::set<std::string> selectors;
  std::function<void(const Item&)> walk = [&](const Item& m) {
    for (const Item& i : m.items) {
      if (i.type == Item::Type::System) selectors.insert(i.selector);
      if (i.type == Item::Type::Submenu) {
        SCOPED_TRACE(i.title);
        EXPECT_FALSE(i.items.empty());
        walk(i);
      }
    }
  };
  walk(*imp::main_menu());
  EXPECT_EQ(selectors, (std::set<std::string>{
                           "orderFrontStandardAboutPanel:", "hide:", "terminate:", "performClose:", "undo:", "redo:",
                           "cut:", "copy:", "paste:", "toggleFullScreen:", "performMiniaturize:", "performZoom:"}));
}

TEST_F(Menu, DumpFollowsTheState) {
  publish(State{.assets = 10, .targets = 3, .view = View::Develop, .info = true, .panels = true, .clipboard = true});
  // Cut is enabled only during text editing, so the flag has to be set before the dump is taken.
  // It is cleared right after, ahead of the expectations.
  set_text_editing(true);
  const std::string dump = imp::dump();
  set_text_editing(false);
  // The newline at the end of each line is part of the check: "  Stack  ⌘G" followed by "  (off)"
  // would not match. The two leading spaces matter too, since a ticked Grid has just one space
  // between the tick and its title.
  for (const char* line :
       {"  ✓ Develop  D\n", "  Grid  G\n", "  ✓ Info  I  (off)\n", "  Hide Panels  ⇥\n", "  Zoom In  ⌘=  (off)\n",
        "  Open Stack  S  (off)\n", "  Stack  ⌘G\n", "  Merge to HDR  ⌃H\n", "  Crop  R\n", "  Auto Tone\n",
        "  Paste Edits  ⇧⌘V\n", "  Move to Trash  ⌘⌫\n", "  Cut  ⌘X\n", "    ★★★  3\n"}) {
    SCOPED_TRACE(line);
    EXPECT_NE(dump.find(line), std::string::npos) << dump;
  }
}

TEST_F(Menu, InstallingTwiceKeepsOneBarWith43Tags) {
  // SetUp has already installed the bar, so this is the second call. Appending instead of
  // replacing would show up in the command count, in the tag counts and in the dump compared at
  // the end.
  imp::install();
  const auto& c = imp::commands();
  ASSERT_EQ(c.size(), 43u);
  std::vector<Command> want;
  // Kinds are built from their numbers here, so the order of the enum is part of what is tested;
  // inserting a Kind in the middle shifts these ranges. The expected list has 21 + 6 + 3 + 4 + 7 +
  // 2 = 43 entries, with one entry per argument for Rate (0 to 5) and Label (0 to 3).
  for (std::uint8_t k = 0; k <= 20; ++k) want.push_back({static_cast<Kind>(k), 0});
  for (std::uint8_t n = 0; n <= 5; ++n) want.push_back({Kind::Rate, n});
  want.push_back({Kind::Pick, 0});
  want.push_back({Kind::Reject, 0});
  want.push_back({Kind::Unflag, 0});
  for (std::uint8_t n = 0; n < 4; ++n) want.push_back({Kind::Label, n});
  for (std::uint8_t k = 26; k <= 32; ++k) want.push_back({static_cast<Kind>(k), 0});
  want.push_back({Kind::GettingStarted, 0});
  want.push_back({Kind::Website, 0});
  EXPECT_EQ(c, want);
  // Each tag appears on exactly one item.
  std::map<int, int> tags;
  std::function<void(const Item&)> walk = [&](const Item& m) {
    for (const Item& i : m.items) {
      if (i.type == Item::Type::Command) ++tags[i.tag];
      if (i.type == Item::Type::Submenu) walk(i);
    }
  };
  walk(*imp::main_menu());
  // 43 distinct tags with a lowest of 0 and a highest of 42 leave no gap, so each tag can serve as
  // an index into commands().
  ASSERT_EQ(tags.size(), 43u);
  EXPECT_EQ(tags.begin()->first, 0);
  EXPECT_EQ(tags.rbegin()->first, 42);
  EXPECT_TRUE(std::all_of(tags.begin(), tags.end(), [](auto& t) { return t.second == 1; }));
  EXPECT_EQ(imp::dump(), kGoldenAtRest);
}

// The result of choose() says whether the path leads to an item, not whether something was done. A
// disabled item or a submenu gives true with both queues empty; a path that runs past a leaf, ends
// in an empty part or differs in case or spaces gives false.
TEST_F(Menu, ChoosePaths) {
  struct Row {
    const char* name;
    State state;
    const char* path;
    bool found;
    std::vector<Command> queued;
    std::vector<std::string> window;
  };
  // The two states differ only in the number of targets, which decides Stack: with one target
  // "Photo>Stack" is found but queues nothing, with two it queues Kind::Stack.
  const State one{.assets = 4, .targets = 1};
  const State two{.assets = 4, .targets = 2};
  const std::vector<Row> rows = {
      {"three stars", one, "Photo>Rating>★★★", true, {{Kind::Rate, 3}}, {}},
      {"no such colour", one, "Photo>Color Label>Purple", false, {}, {}},
      {"a submenu item has no action", one, "Photo>Rating", true, {}, {}},
      {"past a leaf", one, "Photo>Rating>★★★>x", false, {}, {}},
      {"empty path", one, "", false, {}, {}},
      {"empty last part", one, "File>", false, {}, {}},
      {"parts are not trimmed", one, "Photo> Stack", false, {}, {}},
      {"titles match exactly", one, "photo>Stack", false, {}, {}},
      {"unknown menu", one, "Nope", false, {}, {}},
      {"disabled: found, nothing performed", one, "Photo>Stack", true, {}, {}},
      {"stack with two targets", two, "Photo>Stack", true, {{Kind::Stack, 0}}, {}},
      {"unstack", two, "Photo>Unstack", true, {{Kind::Unstack, 0}}, {}},
      {"label blue", one, "Photo>Color Label>Blue", true, {{Kind::Label, 3}}, {}},
      {"website", State{}, "Help>Brisolt Website", true, {{Kind::Website, 0}}, {}},
      {"busy keeps import",
       State{.assets = 4, .targets = 2, .busy = true},
       "File>Import Photos…",
       true,
       {{Kind::Import, 0}},
       {}},
      {"busy blocks ratings", State{.assets = 4, .targets = 2, .busy = true}, "Photo>Rating>★", true, {}, {}},
      {"retitled panels item", State{}, "View>Show Panels", true, {{Kind::Panels, 0}}, {}},
      {"old title gone", State{}, "View>Hide Panels", false, {}, {}},
      {"shown panels", State{.panels = true}, "View>Hide Panels", true, {{Kind::Panels, 0}}, {}},
      {"system item", State{}, "File>Close Window", true, {}, {"performClose:"}},
      {"edit item outside a text field", State{}, "Edit>Copy", true, {}, {}},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    // Publishing comes before choosing because the state sets both the enabled items and the
    // titles: "View>Hide Panels" is a valid path only while panels are shown.
    publish(r.state);
    EXPECT_EQ(imp::choose(r.path), r.found);
    // Commands and window actions go to separate queues. Draining both in each row checks that the
    // other one stayed empty and keeps leftovers out of the next row.
    EXPECT_EQ(take(), r.queued);
    EXPECT_EQ(take_window_actions(), r.window);
  }
}

TEST_F(Menu, ACommandChosenTwiceIsQueuedTwiceInOrder) {
  publish(State{.assets = 2, .targets = 1});
  ASSERT_TRUE(imp::choose("Photo>Flag>Pick"));
  ASSERT_TRUE(imp::choose("Photo>Rating>★★"));
  ASSERT_TRUE(imp::choose("Photo>Flag>Pick"));
  EXPECT_EQ(take(), (std::vector<Command>{{Kind::Pick, 0}, {Kind::Rate, 2}, {Kind::Pick, 0}}));
  // The first take() hands over the queue and empties it, so a second call finds nothing to
  // perform again.
  EXPECT_TRUE(take().empty());
}

TEST_F(Menu, EnableTableUnderBusyStates) {
  using K = Kind;
  // Compared with the busy list below, NewAlbum, Panels and NextGlass are the three that drop out
  // while busy.
  const std::vector<K> always = {K::Import, K::Lightroom, K::NewAlbum, K::Sync,
                                 K::Panels, K::NextGlass, K::Website,  K::GettingStarted};
  const std::vector<K> busy_ok = {K::Import, K::Lightroom, K::Sync, K::Website, K::GettingStarted};
  struct Row {
    const char* name;
    State state;
    std::vector<K> extra;  // enabled beyond `always` (or beyond `busy_ok` when busy)
  };
  // Neighbouring rows show what each field of the state adds. Targets bring the rating, flag and
  // label commands, a second target brings Stack and MergeHdr, and the clipboard brings
  // PasteEdits. The view matters as well: the stack-opening items are enabled in the grid only,
  // while Develop trades Info and the zoom items for Crop, ShowOriginal and AutoTone. Info needs
  // no photos, as the first row shows.
  const std::vector<Row> rows = {
      {"nothing listed", State{}, {K::Info}},
      {"photos, no focus, grid",
       State{.assets = 3},
       {K::SelectAll, K::Find, K::Grid, K::Loupe, K::Develop, K::Info, K::ZoomIn, K::ZoomOut, K::OpenStack,
        K::OpenAllStacks}},
      {"one target in the loupe",
       State{.assets = 3, .targets = 1, .view = View::Loupe},
       {K::SelectAll, K::Find, K::Grid, K::Loupe, K::Develop, K::Info, K::ZoomIn, K::ZoomOut, K::Export, K::DeselectAll,
        K::CopyEdits, K::Trash, K::Rate, K::Pick, K::Reject, K::Unflag, K::Label, K::Unstack, K::Straighten}},
      {"two targets in the grid with copied settings",
       State{.assets = 3, .targets = 2, .clipboard = true},
       {K::SelectAll, K::Find,       K::Grid,      K::Loupe,         K::Develop, K::Info,
        K::ZoomIn,    K::ZoomOut,    K::OpenStack, K::OpenAllStacks, K::Export,  K::DeselectAll,
        K::CopyEdits, K::PasteEdits, K::Trash,     K::Rate,          K::Pick,    K::Reject,
        K::Unflag,    K::Label,      K::Unstack,   K::Straighten,    K::Stack,   K::MergeHdr}},
      {"develop",
       State{.assets = 3, .targets = 1, .view = View::Develop},
       {K::SelectAll, K::Find, K::Grid, K::Loupe, K::Develop, K::Export, K::DeselectAll, K::CopyEdits, K::Trash,
        K::Rate, K::Pick, K::Reject, K::Unflag, K::Label, K::Unstack, K::Straighten, K::Crop, K::ShowOriginal,
        K::AutoTone}},
      {"busy with everything else true",
       State{.assets = 3,
             .targets = 2,
             .view = View::Develop,
             .busy = true,
             .info = true,
             .panels = true,
             .clipboard = true},
       {}},
      {"busy in the grid", State{.assets = 3, .targets = 2, .busy = true}, {}},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    std::set<K> want(r.extra.begin(), r.extra.end());
    // Busy swaps the base list instead of adding to it. Both busy rows have an empty `extra`, so
    // targets, clipboard and view enable nothing more while busy.
    for (K k : r.state.busy ? busy_ok : always) want.insert(k);
    std::set<K> got;
    // The loop goes through the enum by number and stops at GettingStarted, so a Kind numbered
    // above it would not be tested. Comparing whole sets catches a command that is wrongly enabled
    // as well as one that is wrongly disabled.
    for (std::uint8_t k = 0; k <= static_cast<std::uint8_t>(K::GettingStarted); ++k) {
      if (enabled(static_cast<K>(k), r.state)) got.insert(static_cast<K>(k));
    }
    EXPECT_EQ(got, want);
  }
}

TEST_F(Menu, LinuxKeystrokes) {
  struct Row {
    const char* key;
    std::uint32_t mods;
    std::string text;
  };
  // Command becomes Ctrl and Option becomes Alt. Control alone becomes Ctrl+Shift, which keeps ⌃H
  // (Ctrl+Shift+H) apart from ⌘H (Ctrl+H). Control with Command on "f" does not follow that
  // pattern: it gives F11, the full screen key.
  const std::vector<Row> rows = {
      {"i", kShift | kCommand, "Ctrl+Shift+I"},
      {"h", kOption | kCommand, "Ctrl+Alt+H"},
      {"h", kControl, "Ctrl+Shift+H"},
      {"f", kControl | kCommand, "F11"},
      {"\b", kCommand, "Ctrl+Backspace"},
      {"\t", 0, "Tab"},
      {"=", kCommand, "Ctrl+="},
      {"-", kCommand, "Ctrl+-"},
      {"\\", 0, "\\"},
      {"s", kShift, "Shift+S"},
      {"0", 0, "0"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.text);
    auto c = linux_chord(r.key, r.mods);
    // An assertion, not an expectation, because the next line dereferences the optional.
    ASSERT_TRUE(c);
    EXPECT_EQ(chord_text(*c), r.text);
  }
  // An item without a key equivalent has no chord, even if modifiers are given.
  EXPECT_FALSE(linux_chord("", kCommand));
}

// One keystroke, one action: no two items share a keystroke; the bar takes exactly the keystrokes
// the key rules lack; where the rules take an item's keystroke they do what the item does.
TEST_F(Menu, NoKeystrokeCollidesWithAnotherItemOrTheKeyRules) {
  std::vector<const Item*> items;
  items_with_keys(*imp::main_menu(), items);
  // This count guards the checks below, which would pass without testing anything if the walk came
  // back empty. It covers system items as well as commands, so it is not tied to the 43 tags.
  ASSERT_EQ(items.size(), 48u);

  std::map<std::string, std::string> owner;
  for (const Item* i : items) {
    const std::string k = chord_text(*i->chord);
    // emplace() does not overwrite, so on a clash owner[k] still holds the title that took the
    // keystroke first, and the message names both items.
    EXPECT_TRUE(owner.emplace(k, i->title).second) << k << ": " << owner[k] << " and " << i->title;
  }

  std::set<std::string> dispatched;
  for (const Item* i : items) {
    if (i->dispatch) dispatched.insert(chord_text(*i->chord));
  }
  // These are the keystrokes the bar performs itself. Others with a shortcut, such as Ctrl+C or
  // Ctrl+E, are shown in the menu but handled elsewhere, so moving one between the bar and the key
  // rules means changing this set.
  EXPECT_EQ(dispatched, (std::set<std::string>{"Ctrl+H", "Ctrl+Q", "Ctrl+Shift+I", "Ctrl+N", "Ctrl+W", "Ctrl+F",
                                               "Ctrl+=", "Ctrl+-", "F11", "Ctrl+M"}));

  // Where the key rules act on an item's keystroke, the action differs from the item's only here:
  // Ctrl+X cuts in a text field (where the key rules are off) and rejects elsewhere; R ends crop mode
  // in crop mode, where the Crop item does nothing.
  const std::set<std::pair<std::string, std::string>> known = {{"Cut", "reject"}, {"Crop", "crop done"}};
  // The second field of a context is crop mode, which is tried with the Develop view.
  const std::vector<std::pair<const char*, keys::Context>> contexts = {{"grid", {View::Grid, false}},
                                                                       {"loupe", {View::Loupe, false}},
                                                                       {"develop", {View::Develop, false}},
                                                                       {"crop mode", {View::Develop, true}}};
  std::set<std::pair<std::string, std::string>> differing;
  for (const Item* i : items) {
    const bool claimed = keys::claims(*i->chord);
    if (i->dispatch) {
      // If the bar dispatched a keystroke that the key rules also claim, one press would act
      // twice.
      EXPECT_FALSE(claimed) << i->title;
    }
    for (const auto& [where, ctx] : contexts) {
      SCOPED_TRACE(std::string(i->title) + " in " + where);
      for (const keys::Action& a : keys::actions(*i->chord, ctx)) {
        // CropDone is handled before the assertion below, which accepts nothing but Command
        // effects.
        if (a.effect == keys::Effect::CropDone) {
          differing.emplace(i->title, "crop done");
          continue;
        }
        ASSERT_EQ(a.effect, keys::Effect::Command) << "a movement or zoom on a menu keystroke";
        // The type is tested first so that only a command item's tag is used as an index. The
        // comparison covers the argument too: a key that gave four stars on the three-star item
        // would count as differing.
        if (i->type == Item::Type::Command && a.command == imp::commands()[static_cast<std::size_t>(i->tag)]) continue;
        differing.emplace(i->title, a.command.kind == Kind::Reject ? "reject" : "other");
      }
    }
  }
  // The set merges repeats, so Cut counts once although X rejects in several views. Equality works
  // both ways: an exception that no longer occurs has to be removed from `known`.
  EXPECT_EQ(differing, known);
}

// Keystrokes pressed in a headless frame: the bar performs its own, enabled ones only.
TEST_F(Menu, TheBarTakesOnlyItsOwnEnabledKeystrokes) {
  brisolt::testing::HeadlessUi ui(1200, 800);
  imp::install();  // a new headless window starts without the bar
  struct Row {
    const char* name;
    State state;
    int key;
    bool ctrl, shift, alt, super;
    std::vector<Command> queued;
    std::vector<std::string> window;
  };
  // One target keeps Export enabled, so the Ctrl+E row queues nothing because the bar leaves that
  // key to the key rules, not because the item is off.
  const State listed{.assets = 3, .targets = 1};
  // Modifiers have to match exactly: Ctrl+N makes an album, but the same key with Alt or Super
  // added queues nothing. The Ctrl+F row covers the other reason for silence, a keystroke of the
  // bar whose item is disabled.
  const std::vector<Row> rows = {
      {"Ctrl+N: new album", listed, GLFW_KEY_N, true, false, false, false, {{Kind::NewAlbum, 0}}, {}},
      {"Ctrl+Shift+I: import", listed, GLFW_KEY_I, true, true, false, false, {{Kind::Import, 0}}, {}},
      {"Ctrl+=: zoom in", listed, GLFW_KEY_EQUAL, true, false, false, false, {{Kind::ZoomIn, 0}}, {}},
      {"Ctrl+F with nothing listed: disabled", State{}, GLFW_KEY_F, true, false, false, false, {}, {}},
      {"Ctrl+E belongs to the key rules", listed, GLFW_KEY_E, true, false, false, false, {}, {}},
      {"plain 3 belongs to the key rules", listed, GLFW_KEY_3, false, false, false, false, {}, {}},
      {"Super is the desktop's", listed, GLFW_KEY_N, true, false, false, true, {}, {}},
      {"Ctrl+Alt+N is nothing", listed, GLFW_KEY_N, true, false, true, false, {}, {}},
      {"Ctrl+W closes", listed, GLFW_KEY_W, true, false, false, false, {}, {"performClose:"}},
      {"F11: full screen", listed, GLFW_KEY_F11, false, false, false, false, {}, {"toggleFullScreen:"}},
      {"Ctrl+C is the text field's", listed, GLFW_KEY_C, true, false, false, false, {}, {}},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    publish(r.state);
    ImGuiIO& io = ImGui::GetIO();
    // ImGui takes a press from a key that was up in one frame and is down in the next. The second
    // frame with the key released is therefore needed: several rows use N, and without it the
    // later ones would look like a key still being held.
    io.KeysDown[r.key] = true;
    io.KeyCtrl = r.ctrl;
    io.KeyShift = r.shift;
    io.KeyAlt = r.alt;
    io.KeySuper = r.super;
    ui.frame([] { draw_bar(); });
    io.KeysDown[r.key] = false;
    io.KeyCtrl = io.KeyShift = io.KeyAlt = io.KeySuper = false;
    ui.frame([] { draw_bar(); });
    // The queues are read after both frames, so an action repeated on release would appear as an
    // extra entry.
    EXPECT_EQ(take(), r.queued);
    EXPECT_EQ(take_window_actions(), r.window);
  }
  // The height is checked last, once the bar has been drawn.
  EXPECT_GT(bar_height(), 0);
}

TEST(KeyRules, OrderAndModifiers) {
  using keys::Action;
  using keys::Effect;
  // Builds the expected action for a command; the argument matters for Rate and stays 0 for the
  // others used here.
  auto cmd = [](Kind k, std::uint8_t arg = 0) { return Action{Effect::Command, {k, arg}}; };
  struct Row {
    const char* name;
    Chord chord;
    keys::Context ctx;
    std::vector<Action> want;
  };
  // The chord's flags are Ctrl, then Shift, and flags left out are false. Ctrl does not stop a
  // digit from rating, yet it does turn E from Loupe into Export, so the more specific rule has to
  // win. An empty context stands for the grid outside crop mode. In crop mode 3 yields no action
  // at all, while Escape yields CropCancel instead of a command.
  const std::vector<Row> rows = {
      {"Ctrl+1 still rates", {GLFW_KEY_1, true}, {}, {cmd(Kind::Rate, 1)}},
      {"Ctrl+Backspace trashes", {GLFW_KEY_BACKSPACE, true}, {}, {cmd(Kind::Trash)}},
      {"Ctrl+E exports, not the loupe", {GLFW_KEY_E, true}, {}, {cmd(Kind::Export)}},
      {"E opens the loupe", {GLFW_KEY_E}, {}, {cmd(Kind::Loupe)}},
      {"I does nothing in develop", {GLFW_KEY_I}, {View::Develop, false}, {}},
      {"S in the loupe does nothing", {GLFW_KEY_S}, {View::Loupe, false}, {}},
      {"Shift+S opens all stacks", {GLFW_KEY_S, false, true}, {}, {cmd(Kind::OpenAllStacks)}},
      {"merge to HDR", {GLFW_KEY_H, true, true}, {}, {cmd(Kind::MergeHdr)}},
      {"Escape in crop mode cancels", {GLFW_KEY_ESCAPE}, {View::Develop, true}, {{Effect::CropCancel, {}}}},
      {"crop mode ends the keys", {GLFW_KEY_3}, {View::Develop, true}, {}},
      {"backslash, then the keys after", {GLFW_KEY_BACKSLASH}, {View::Develop, false}, {cmd(Kind::ShowOriginal)}},
      {"Z toggles the loupe zoom", {GLFW_KEY_Z}, {View::Loupe, false}, {{Effect::ZoomToggle, {}}}},
      {"down moves in the grid", {GLFW_KEY_DOWN}, {}, {{Effect::Move, {}}}},
      {"down does nothing in the loupe", {GLFW_KEY_DOWN}, {View::Loupe, false}, {}},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    // The whole list is compared, so a keystroke that matched a second rule after the right one
    // would fail too.
    EXPECT_EQ(keys::actions(r.chord, r.ctx), r.want);
  }
}

}  // namespace
}  // namespace brisolt::desktop::menu
