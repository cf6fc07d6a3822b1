/*
 * Builds the menu bar as a tree of items beside a flat list of commands, and turns chosen items
 * into queued work. A command item's tag is its index in that list, so the tree and the list must
 * be built and installed together. Performing an item only appends to a queue, which the
 * application empties with take or take_window_actions. In the other direction the application
 * publishes a State snapshot, from which update refreshes titles, check marks and enabled flags
 * before a menu is shown, dumped or searched.
 */
#include "app/menu.h"

#include <GLFW/glfw3.h>
#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cassert>
#include <mutex>
#include <utility>

#include <fmt/format.h>

#include "app/key_rules.h"

namespace brisolt::desktop::menu {

namespace {

std::mutex queue_mutex;
std::vector<Command> queue;               // under queue_mutex
std::vector<std::string> window_actions;  // under queue_mutex
// No function here holds this and queue_mutex at once, so the two need no locking order.
std::mutex state_mutex;
State state;  // under state_mutex
std::atomic<bool> text_editing{false};
std::optional<std::string> open_request;  // under queue_mutex

// Written once by install on the main thread, before any item can be performed.
std::vector<Command> command_list;
std::optional<Item> bar;

// Select All is absent because it is built as a command item: it follows the number of photos, not
// text editing.
bool is_edit_selector(std::string_view s) {
  return s == "undo:" || s == "redo:" || s == "cut:" || s == "copy:" || s == "paste:";
}

// Returns 0 for an empty key, a longer string or an unlisted character, and linux_chord reads 0 as
// no keystroke. Letters must be lower case: "c" gives GLFW_KEY_A + 2, which is GLFW_KEY_C, while
// "C" gives 0.
int key_code(std::string_view key) {
  if (key.size() != 1) return 0;
  const char ch = key[0];
  if (ch >= 'a' && ch <= 'z') return GLFW_KEY_A + (ch - 'a');
  if (ch >= '0' && ch <= '9') return GLFW_KEY_0 + (ch - '0');
  switch (ch) {
    case '=': return GLFW_KEY_EQUAL;
    case '-': return GLFW_KEY_MINUS;
    case '\\': return GLFW_KEY_BACKSLASH;
    case '\b': return GLFW_KEY_BACKSPACE;
    case '\t': return GLFW_KEY_TAB;
    default: return 0;
  }
}

// Covers the function keys as well, which key_code cannot produce, because linux_chord maps full
// screen to F11.
std::string key_name(int key) {
  if (key >= GLFW_KEY_A && key <= GLFW_KEY_Z) return std::string(1, static_cast<char>('A' + (key - GLFW_KEY_A)));
  if (key >= GLFW_KEY_0 && key <= GLFW_KEY_9) return std::string(1, static_cast<char>('0' + (key - GLFW_KEY_0)));
  if (key >= GLFW_KEY_F1 && key <= GLFW_KEY_F25) return fmt::format("F{}", key - GLFW_KEY_F1 + 1);
  switch (key) {
    case GLFW_KEY_EQUAL: return "=";
    case GLFW_KEY_MINUS: return "-";
    case GLFW_KEY_BACKSLASH: return "\\";
    case GLFW_KEY_BACKSPACE: return "Backspace";
    case GLFW_KEY_TAB: return "Tab";
    default: return "?";
  }
}

// The menu being built and the command list growing with it.
struct Builder {
  // Refers to the caller's list, which must outlive the builder.
  std::vector<Command>& commands;

  static Item menu(std::string title) {
    Item m;
    m.type = Item::Type::Submenu;
    m.title = std::move(title);
    return m;
  }
  // Appends an item that carries a selector instead of a tag, so it has no entry in the command
  // list.
  static void raw_item(Item& menu, std::string title, std::string selector, std::string key, std::uint32_t mods) {
    Item i;
    i.type = Item::Type::System;
    i.title = std::move(title);
    i.selector = std::move(selector);
    i.key = std::move(key);
    i.mods = mods;
    menu.items.push_back(std::move(i));
  }
  void item(Item& menu, std::string title, Command c, std::string key = {}, std::uint32_t mods = 0) {
    Item i;
    i.type = Item::Type::Command;
    i.title = std::move(title);
    i.key = std::move(key);
    i.mods = mods;
    // Read before the push, so it is the index the command is about to get: Import is built first
    // and has tag 0, Lightroom has tag 1.
    i.tag = static_cast<int>(commands.size());
    commands.push_back(c);
    menu.items.push_back(std::move(i));
  }
  static void submenu(Item& parent, Item menu) { parent.items.push_back(std::move(menu)); }
  static void separator(Item& menu) { menu.items.push_back(Item{}); }
};

// Returns an untitled root whose children are the top-level menus, and appends the commands in the
// order they are built. Every command must go through Builder::item, which keeps tag and list
// position equal.
Item build(std::vector<Command>& commands) {
  Builder b{commands};
  constexpr auto cmd = kCommand, shift = kShift, opt = kOption, ctrl = kControl;
  // `arg` tells apart items of one kind: the number of stars for Rate, the colour's index for
  // Label.
  auto c = [](Kind k, std::uint8_t arg = 0) { return Command{k, arg}; };

  Item main = Builder::menu("");

  Item app = Builder::menu("Brisolt");
  // Only the system items that act here: Services, Hide Others, Show All and Bring All to Front
  // belong to a desktop this one is not.
  Builder::raw_item(app, "About Brisolt", "orderFrontStandardAboutPanel:", "", 0);
  Builder::separator(app);
  Builder::raw_item(app, "Hide Brisolt", "hide:", "h", cmd);
  Builder::separator(app);
  Builder::raw_item(app, "Quit Brisolt", "terminate:", "q", cmd);

  Item file = Builder::menu("File");
  b.item(file, "Import Photos…", c(Kind::Import), "i", shift | cmd);
  b.item(file, "Bring Over from Lightroom…", c(Kind::Lightroom));
  Builder::separator(file);
  b.item(file, "New Album", c(Kind::NewAlbum), "n", cmd);
  Builder::separator(file);
  b.item(file, "Export…", c(Kind::Export), "e", cmd);
  Builder::separator(file);
  b.item(file, "Sync…", c(Kind::Sync));
  Builder::separator(file);
  Builder::raw_item(file, "Close Window", "performClose:", "w", cmd);

  Item edit = Builder::menu("Edit");
  Builder::raw_item(edit, "Undo", "undo:", "z", cmd);
  Builder::raw_item(edit, "Redo", "redo:", "z", shift | cmd);
  Builder::separator(edit);
  Builder::raw_item(edit, "Cut", "cut:", "x", cmd);
  Builder::raw_item(edit, "Copy", "copy:", "c", cmd);
  Builder::raw_item(edit, "Paste", "paste:", "v", cmd);
  b.item(edit, "Select All", c(Kind::SelectAll), "a", cmd);
  b.item(edit, "Deselect All", c(Kind::DeselectAll), "d", cmd);
  Builder::separator(edit);
  b.item(edit, "Copy Edits", c(Kind::CopyEdits), "c", shift | cmd);
  b.item(edit, "Paste Edits", c(Kind::PasteEdits), "v", shift | cmd);
  Builder::separator(edit);
  b.item(edit, "Find…", c(Kind::Find), "f", cmd);
  Builder::separator(edit);
  b.item(edit, "Move to Trash", c(Kind::Trash), "\b", cmd);

  Item view = Builder::menu("View");
  b.item(view, "Grid", c(Kind::Grid), "g");
  b.item(view, "Loupe", c(Kind::Loupe), "e");
  b.item(view, "Develop", c(Kind::Develop), "d");
  Builder::separator(view);
  b.item(view, "Info", c(Kind::Info), "i");
  // This title is a starting value; update rewrites it from State::panels.
  b.item(view, "Hide Panels", c(Kind::Panels), "\t");
  Builder::separator(view);
  b.item(view, "Zoom In", c(Kind::ZoomIn), "=", cmd);
  b.item(view, "Zoom Out", c(Kind::ZoomOut), "-", cmd);
  Builder::separator(view);
  b.item(view, "Open Stack", c(Kind::OpenStack), "s");
  b.item(view, "Open All Stacks", c(Kind::OpenAllStacks), "s", shift);
  Builder::separator(view);
  b.item(view, "Next Glass Style", c(Kind::NextGlass), "g", opt | cmd);
  Builder::raw_item(view, "Enter Full Screen", "toggleFullScreen:", "f", ctrl | cmd);

  Item photo = Builder::menu("Photo");
  Item rating = Builder::menu("Rating");
  const char* stars[] = {"No Stars", "★", "★★", "★★★", "★★★★", "★★★★★"};
  // The digit is both key and argument: n = 3 gives key "3" and Rate 3. Ratings use 0 to 5, which
  // leaves 6 to 9 for the four colour labels below.
  for (std::uint8_t n = 0; n <= 5; ++n)
    b.item(rating, stars[n], c(Kind::Rate, n), std::string(1, static_cast<char>('0' + n)));
  Builder::submenu(photo, std::move(rating));
  Item flag = Builder::menu("Flag");
  b.item(flag, "Pick", c(Kind::Pick), "p");
  b.item(flag, "Reject", c(Kind::Reject), "x");
  b.item(flag, "Unflag", c(Kind::Unflag), "u");
  Builder::submenu(photo, std::move(flag));
  Item label = Builder::menu("Color Label");
  const char* colours[] = {"Red", "Yellow", "Green", "Blue"};
  for (std::uint8_t n = 0; n < 4; ++n)
    b.item(label, colours[n], c(Kind::Label, n), std::string(1, static_cast<char>('6' + n)));
  Builder::submenu(photo, std::move(label));
  Builder::separator(photo);
  b.item(photo, "Stack", c(Kind::Stack), "g", cmd);
  b.item(photo, "Unstack", c(Kind::Unstack), "g", shift | cmd);
  b.item(photo, "Merge to HDR", c(Kind::MergeHdr), "h", ctrl);
  Builder::separator(photo);
  b.item(photo, "Straighten", c(Kind::Straighten), "l");
  b.item(photo, "Crop", c(Kind::Crop), "r");
  b.item(photo, "Show Original", c(Kind::ShowOriginal), "\\");
  b.item(photo, "Auto Tone", c(Kind::AutoTone));

  Item window = Builder::menu("Window");
  Builder::raw_item(window, "Minimize", "performMiniaturize:", "m", cmd);
  Builder::raw_item(window, "Zoom", "performZoom:", "", 0);

  Item help = Builder::menu("Help");
  b.item(help, "Getting Started…", c(Kind::GettingStarted));
  b.item(help, "Brisolt Website", c(Kind::Website));

  // The order of this list is the order of the bar.
  for (Item* m : {&app, &file, &edit, &view, &photo, &window, &help}) Builder::submenu(main, std::move(*m));
  return main;
}

// Linux keystrokes, and which of them the bar takes itself.
void assign_chords(Item& menu) {
  for (Item& i : menu.items) {
    if (i.type == Item::Type::Submenu) {
      assign_chords(i);
      continue;
    }
    // An item without a usable key gets no chord and so is not dispatched. An item whose chord is
    // claimed by keys::claims, or which is an editing item, still keeps its chord and merely has
    // `dispatch` off.
    i.chord = linux_chord(i.key, i.mods);
    // A text field takes its own editing keys.
    i.dispatch = i.chord && !keys::claims(*i.chord) && !is_edit_selector(i.selector);
  }
}

// Matches the whole title exactly and returns the first hit in this menu, without descending into
// submenus.
const Item* find_item(const Item& menu, std::string_view title) {
  for (const Item& i : menu.items) {
    if (i.type != Item::Type::Separator && i.title == title) return &i;
  }
  return nullptr;
}

void dump_menu(Item& menu, int depth, std::string& out) {
  // update refreshes one level, so the recursion calls it again for each submenu before printing
  // it.
  imp::update(menu);
  const std::string indent(static_cast<std::size_t>(depth) * 2, ' ');
  for (Item& i : menu.items) {
    out += indent;
    if (i.type == Item::Type::Separator) {
      out += "—\n";
      continue;
    }
    if (i.on) out += "✓ ";
    out += i.title;
    if (!i.key.empty()) {
      out += "  ";
      if (i.mods & kControl) out += "⌃";
      if (i.mods & kOption) out += "⌥";
      if (i.mods & kShift) out += "⇧";
      if (i.mods & kCommand) out += "⌘";
      for (const char ch : i.key) {
        if (ch == '\b') out += "⌫";
        else if (ch == '\t') out += "⇥";
        else if (ch >= 'a' && ch <= 'z') out += static_cast<char>(ch - 'a' + 'A');
        else out += ch;
      }
    }
    if (!i.enabled) out += "  (off)";
    out += '\n';
    if (i.type == Item::Type::Submenu) dump_menu(i, depth + 1, out);
  }
}

}  // namespace

std::string chord_text(const Chord& c) {
  std::string s;
  if (c.ctrl) s += "Ctrl+";
  if (c.alt) s += "Alt+";
  if (c.shift) s += "Shift+";
  return s + key_name(c.key);
}

// Maps ⌘ to Ctrl, ⇧ to Shift and ⌥ to Alt: "z" with ⇧⌘ becomes Ctrl+Shift+Z, and "g" with ⌥⌘
// becomes Ctrl+Alt+G. Merge to HDR, built as ⌃H, becomes Ctrl+Shift+H, since plain Ctrl+H is
// already Hide Brisolt.
std::optional<Chord> linux_chord(std::string_view key, std::uint32_t mods) {
  const int code = key_code(key);
  if (code == 0) return std::nullopt;
  // Ctrl already stands for ⌘: the ⌃ equivalents move where nothing else sits.
  if (mods == kControl && code == GLFW_KEY_H) return Chord{GLFW_KEY_H, true, true, false};
  // Dropping ⌃ here would give Ctrl+F, which is Find.
  if (mods == (kControl | kCommand) && code == GLFW_KEY_F) return Chord{GLFW_KEY_F11, false, false, false};
  // The return below has no place for ⌃, so a new item using it needs its own case above.
  assert(!(mods & kControl) && "every ⌃ key equivalent needs a Linux form of its own");
  return Chord{code, (mods & kCommand) != 0, (mods & kShift) != 0, (mods & kOption) != 0};
}

// Busy is tested first and overrides the rules by kind: with three targets and busy set, Trash is
// off while Import stays on. New Album, Panels and Next Glass Style need no photos but are still
// off while busy.
bool enabled(Kind kind, const State& s) {
  if (s.busy && kind != Kind::Import && kind != Kind::Lightroom && kind != Kind::Sync && kind != Kind::Website &&
      kind != Kind::GettingStarted)
    return false;
  switch (kind) {
    case Kind::Import:
    case Kind::Lightroom:
    case Kind::NewAlbum:
    case Kind::Sync:
    case Kind::Panels:
    case Kind::NextGlass:
    case Kind::Website:
    case Kind::GettingStarted: return true;
    case Kind::SelectAll:
    case Kind::Find:
    case Kind::Grid:
    case Kind::Loupe:
    case Kind::Develop: return s.assets > 0;
    case Kind::Export:
    case Kind::DeselectAll:
    case Kind::CopyEdits:
    case Kind::Trash:
    case Kind::Rate:
    case Kind::Pick:
    case Kind::Reject:
    case Kind::Unflag:
    case Kind::Label:
    case Kind::Unstack:
    case Kind::Straighten: return s.targets > 0;
    case Kind::PasteEdits: return s.targets > 0 && s.clipboard;
    case Kind::Info: return s.view != View::Develop;
    case Kind::ZoomIn:
    case Kind::ZoomOut: return (s.view == View::Grid || s.view == View::Loupe) && s.assets > 0;
    case Kind::OpenStack:
    case Kind::OpenAllStacks: return s.view == View::Grid && s.assets > 0;
    case Kind::Stack:
    // One target is not enough: stacking and merging need at least two photos.
    case Kind::MergeHdr: return s.targets >= 2;
    case Kind::Crop:
    case Kind::ShowOriginal:
    case Kind::AutoTone: return s.view == View::Develop;
  }
  // Each listed kind returns inside the switch. Leaving out a default case lets the compiler's
  // switch warning point out a new Kind that has no rule.
  return false;
}

bool checked(Kind kind, const State& s) {
  switch (kind) {
    case Kind::Grid: return s.view == View::Grid;
    case Kind::Loupe: return s.view == View::Loupe;
    case Kind::Develop: return s.view == View::Develop;
    case Kind::Info: return s.info;
    default: return false;
  }
}

// Replaces the whole snapshot under the lock, so a reader gets the old state or the new one and
// not a mixture.
void publish(const State& s) {
  const std::lock_guard lock(state_mutex);
  state = s;
}

State published() {
  const std::lock_guard lock(state_mutex);
  return state;
}

// Hands over the commands in the order they were performed and leaves the queue empty, so each is
// delivered once.
std::vector<Command> take() {
  const std::lock_guard lock(queue_mutex);
  return std::exchange(queue, {});
}

std::vector<std::string> take_window_actions() {
  const std::lock_guard lock(queue_mutex);
  return std::exchange(window_actions, {});
}

void set_text_editing(bool editing) { text_editing = editing; }

// One slot, not a queue: a second request made before take_open_request replaces the first.
void request_open(std::string title) {
  const std::lock_guard lock(queue_mutex);
  open_request = std::move(title);
}

std::optional<std::string> take_open_request() {
  const std::lock_guard lock(queue_mutex);
  return std::exchange(open_request, std::nullopt);
}

namespace imp {

// Does nothing off the main thread or when a bar exists. On Linux the first thread's id equals the
// process id, which is what the test compares. Keeping the existing bar also keeps pointers from
// main_menu valid.
void install() {
  // The bar belongs to the main thread, which is the process's first.
  if (::getpid() != static_cast<pid_t>(::syscall(SYS_gettid)) || bar) return;
  std::vector<Command> commands;
  Item main = build(commands);
  assign_chords(main);
  command_list = std::move(commands);
  bar = std::move(main);
}

// Pointers from main_menu dangle after this. Commands already queued are copies and stay until
// taken.
void uninstall() {
  bar.reset();
  command_list.clear();
}

const std::vector<Command>& commands() { return command_list; }

// Null before install and after uninstall. The pointer is mutable because update writes into the
// items.
Item* main_menu() { return bar ? &*bar : nullptr; }

// Refreshes the direct children of `menu` and leaves the contents of submenus alone, so it has to
// be called for each level before that level is read. One copy of the state serves the whole pass,
// which keeps the items consistent with each other.
void update(Item& menu) {
  const State s = published();
  for (Item& i : menu.items) {
    switch (i.type) {
      case Item::Type::Command: {
        // A tag outside the list turns the item off instead of reading past the end.
        if (i.tag < 0 || static_cast<std::size_t>(i.tag) >= command_list.size()) {
          i.enabled = false;
          break;
        }
        const Kind kind = command_list[static_cast<std::size_t>(i.tag)].kind;
        i.on = checked(kind, s);
        if (kind == Kind::Panels) i.title = s.panels ? "Hide Panels" : "Show Panels";
        i.enabled = enabled(kind, s);
        break;
      }
      // The editing items are on only while a text field is being edited; other system items are
      // on at all times.
      case Item::Type::System: i.enabled = !is_edit_selector(i.selector) || text_editing; break;
      case Item::Type::Submenu:
      case Item::Type::Separator: break;
    }
  }
}

// Does not look at `enabled`; the caller decides that, as choose does. Commands and system
// selectors go to separate queues, so their order relative to each other is lost.
void perform(const Item& item) {
  switch (item.type) {
    case Item::Type::Command: {
      if (item.tag < 0 || static_cast<std::size_t>(item.tag) >= command_list.size()) return;
      const std::lock_guard lock(queue_mutex);
      queue.push_back(command_list[static_cast<std::size_t>(item.tag)]);
      return;
    }
    case Item::Type::System: {
      const std::lock_guard lock(queue_mutex);
      window_actions.push_back(item.selector);
      return;
    }
    case Item::Type::Submenu:
    case Item::Type::Separator: return;
  }
}

std::string dump() {
  std::string out;
  if (bar) dump_menu(*bar, 0, out);
  return out;
}

// Follows titles from the root: "Photo>Rating>★★" opens two submenus and queues Rate 2. False
// means no bar, an unknown title, or a path that goes on past an item that is not a submenu. True
// means the last title was found, even if the item was disabled or is itself a submenu, in which
// case nothing is queued.
bool choose(std::string_view path) {
  Item* menu = main_menu();
  if (!menu) return false;
  while (true) {
    const auto cut = path.find('>');
    const std::string_view part = path.substr(0, cut);
    if (!menu || menu->type != Item::Type::Submenu) return false;
    // Must come before the lookup, which depends on current titles: with the panels hidden,
    // "View>Show Panels" matches and "View>Hide Panels" does not.
    update(*menu);
    const Item* found = find_item(*menu, part);
    if (!found) return false;
    if (cut == std::string_view::npos) {
      // Like a click, the item fires only when enabled.
      if (found->enabled) perform(*found);
      return true;
    }
    // `found` points into the bar, which is not const, so casting const away is allowed; the next
    // round's update has to write to it.
    menu = const_cast<Item*>(found);
    path.remove_prefix(cut + 1);
  }
}

}  // namespace imp

}  // namespace brisolt::desktop::menu
