/*
 * Shows the menu model as ImGui menus and runs its commands from clicks and keystrokes. Each frame
 * draw_bar refreshes the whole tree, draws the titles and any open menus recursively, and then
 * walks the tree again for pressed chords. The height of the last drawn bar is kept for
 * bar_height.
 */
#include "views/menu_bar.h"

#include <imgui.h>
#include <imgui_internal.h>

#include <string>

#include "app/menu.h"
#include "toolkit/probe.h"

namespace brisolt::desktop::menu {

namespace {

float drawn_height = 0;

bool chord_pressed(const Chord& c) {
  const ImGuiIO& io = ImGui::GetIO();
  // Modifiers must match exactly, so Ctrl+Shift+Z does not also fire Ctrl+Z. Key repeat is off
  // below, so holding a chord performs it once.
  if (io.KeyCtrl != c.ctrl || io.KeyShift != c.shift || io.KeyAlt != c.alt || io.KeySuper) return false;
  return ImGui::IsKeyPressed(c.key, false);
}

// An open menu and its items are noted by their title paths: "menubar-menu/File",
// "menubar-item/File>Export…".
void draw_items(Item& menu, const std::string& path) {
  imp::update(menu);
  probe::note("menubar-menu/" + path, ImGui::GetCurrentWindow()->Rect());
  int n = 0;
  for (Item& i : menu.items) {
    // Keeps items with equal titles apart in ImGui's IDs.
    ImGui::PushID(n++);
    const std::string item_path = path + ">" + i.title;
    switch (i.type) {
      case Item::Type::Separator: ImGui::Separator(); break;
      case Item::Type::Submenu:
        if (ImGui::BeginMenu(i.title.c_str(), i.enabled)) {
          draw_items(i, item_path);
          ImGui::EndMenu();
        }
        break;
      case Item::Type::Command:
      case Item::Type::System: {
        const std::string shortcut = i.chord ? chord_text(*i.chord) : std::string();
        if (ImGui::MenuItem(i.title.c_str(), shortcut.empty() ? nullptr : shortcut.c_str(), i.on, i.enabled))
          imp::perform(i);
        probe::note_last_item("menubar-item/" + item_path);
        break;
      }
    }
    ImGui::PopID();
  }
}

void dispatch_keys(Item& menu) {
  for (Item& i : menu.items) {
    if (i.type == Item::Type::Submenu) {
      dispatch_keys(i);
    } else if (i.dispatch && i.enabled && chord_pressed(*i.chord)) {
      imp::perform(i);
    }
  }
}

void update_all(Item& menu) {
  imp::update(menu);
  for (Item& i : menu.items) {
    if (i.type == Item::Type::Submenu) update_all(i);
  }
}

}  // namespace

void draw_bar() {
  Item* main = imp::main_menu();
  if (!main) return;
  // Closed menus are not refreshed by drawing, yet dispatch_keys reads their `enabled`.
  update_all(*main);
  if (ImGui::BeginMainMenuBar()) {
    drawn_height = ImGui::GetWindowSize().y;
    probe::note("menu-bar", ImGui::GetCurrentWindow()->Rect());
    const auto open = take_open_request();
    const ImRect bar = ImGui::GetCurrentWindow()->Rect();
    int n = 0;
    for (Item& top : main->items) {
      ImGui::PushID(n++);
      const float x = ImGui::GetCursorScreenPos().x;
      probe::note("menubar/" + top.title,
                  ImRect(x, bar.Min.y, x + ImGui::CalcTextSize(top.title.c_str()).x + ImGui::GetStyle().ItemSpacing.x,
                         bar.Max.y));
      // Called inside the same PushID scope as BeginMenu, so that both derive the same popup ID.
      if (open == top.title) ImGui::OpenPopup(top.title.c_str());
      if (ImGui::BeginMenu(top.title.c_str())) {
        draw_items(top, top.title);
        ImGui::EndMenu();
      }
      ImGui::PopID();
    }
    ImGui::EndMainMenuBar();
  }
  // Outside the bar's block, so keystrokes work even in a frame where the bar is not drawn.
  dispatch_keys(*main);
}

float bar_height() {
  if (!imp::main_menu()) return 0;
  // Before the first bar is drawn: the height ImGui gives a main menu bar.
  return drawn_height > 0 ? drawn_height : ImGui::GetFontSize() + ImGui::GetStyle().FramePadding.y * 2;
}

}  // namespace brisolt::desktop::menu
