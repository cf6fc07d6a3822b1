// The menu bar: its model (titles, tags, key equivalents, enable rules), the command queue the
// frame loop drains, the state it publishes, a text dump and choosing an item by its title path.
// Drawn inside the window by views/menu_bar.h; the key equivalents are shown in their Linux form.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/place.h"

namespace brisolt::desktop::menu {

enum class Kind : std::uint8_t {
  Import,
  Lightroom,
  NewAlbum,
  Export,
  Sync,
  SelectAll,
  DeselectAll,
  CopyEdits,
  PasteEdits,
  Find,
  Trash,
  Grid,
  Loupe,
  Develop,
  Info,
  Panels,
  ZoomIn,
  ZoomOut,
  OpenStack,
  OpenAllStacks,
  NextGlass,
  Rate,
  Pick,
  Reject,
  Unflag,
  Label,
  Stack,
  Unstack,
  MergeHdr,
  Straighten,
  Crop,
  ShowOriginal,
  AutoTone,
  Website,
  GettingStarted,
};

// A kind and its argument: the rating for Rate, the colour label 0..3 for Label, otherwise 0.
struct Command {
  Kind kind = Kind::Import;
  std::uint8_t arg = 0;
  friend bool operator==(const Command&, const Command&) = default;
};

// What the enable rules read; the frame loop fills it once a frame.
struct State {
  std::uint64_t assets = 0;   // photos listed
  std::uint64_t targets = 0;  // 0 without a focused photo, else the edit targets (at least 1)
  View view = View::Grid;
  bool busy = false;  // a dialog or sheet is open, or a text field has the keyboard focus
  bool info = false;
  bool panels = false;
  bool clipboard = false;
  friend bool operator==(const State&, const State&) = default;
};

// Key equivalent modifier flags, as the dump writes them: ⌃ ⌥ ⇧ ⌘.
inline constexpr std::uint32_t kCommand = 0x100000, kShift = 0x20000, kOption = 0x80000, kControl = 0x40000;

// A keystroke on Linux: a GLFW key code with Ctrl, Shift and Alt (Super is left to the desktop).
struct Chord {
  int key = 0;
  bool ctrl = false, shift = false, alt = false;
  friend bool operator==(const Chord&, const Chord&) = default;
};
// "Ctrl+Shift+I", "F11", "Tab", "Ctrl+Backspace".
std::string chord_text(const Chord& c);
// The Linux keystroke of a key equivalent: ⌘ becomes Ctrl, ⌥ Alt, ⇧ Shift; the two ⌃ equivalents
// get forms of their own (⌃H → Ctrl+Shift+H, ⌃⌘F → F11). None for an empty key.
std::optional<Chord> linux_chord(std::string_view key, std::uint32_t mods);

struct Item {
  enum class Type : std::uint8_t { Command, System, Submenu, Separator };
  Type type = Type::Separator;
  std::string title;
  std::string key;  // the key equivalent: a lower-case letter or another character; empty for none
  std::uint32_t mods = 0;
  int tag = -1;             // Command: its index in the command list
  std::string selector;     // System: what it asks of the window
  std::vector<Item> items;  // Submenu
  std::optional<Chord> chord;
  bool dispatch = false;  // the bar takes its keystroke: no key rule handles it
  // Brought up to date by update():
  bool enabled = true;
  bool on = false;
};

// The enable and check rules of a command item under a state.
bool enabled(Kind kind, const State& s);
bool checked(Kind kind, const State& s);

// Stores the state the enable rules read.
void publish(const State& s);
State published();
// Removes and returns the queued commands, oldest first.
std::vector<Command> take();
// Removes and returns the window actions chosen (selectors such as "performClose:"), oldest first.
std::vector<std::string> take_window_actions();
// Whether a text field holds the keyboard focus: the edit items (Undo to Paste) act only then.
void set_text_editing(bool editing);
// Asks the bar to open the top-level menu `title` as a click on its title would (the screenshot
// mode); the bar takes the request at its next drawing.
void request_open(std::string title);
std::optional<std::string> take_open_request();

namespace imp {

// Builds the menu bar once; a second call does nothing.
void install();
// The bar gone again: a test that draws the window as it is without one.
void uninstall();
// The 43 commands by tag; empty before install.
const std::vector<Command>& commands();
// The menu bar; none before install.
Item* main_menu();
// Runs the enable rules over one menu's items: check marks, titles and enabled states.
void update(Item& menu);
// Performs an item: a command item queues its command, a system item its window action.
void perform(const Item& item);
// The whole bar as text, one line per item, with the current marks.
std::string dump();
// Performs the item at a ">"-separated title path; false when none was found.
bool choose(std::string_view path);

}  // namespace imp

}  // namespace brisolt::desktop::menu
