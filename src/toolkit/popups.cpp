#include "toolkit/popups.h"

#include <imgui.h>
#include <imgui_internal.h>

#include <algorithm>
#include <cfloat>
#include <vector>

#include <fmt/format.h>

#include "toolkit/probe.h"

namespace brisolt::desktop::popups {

namespace {

// The popups the frame's primary click closed.
std::vector<ImGuiID> closed_by_click;

bool modal(const ImGuiPopupData& p) { return p.Window && (p.Window->Flags & ImGuiWindowFlags_Modal); }

// A popup opened from a window, not from another popup (a submenu): clicking its opener again
// closes it.
bool toggled_by_opener(const ImGuiPopupData& p) {
  return p.Window && p.Window->ParentWindow && !(p.Window->ParentWindow->RootWindow->Flags & ImGuiWindowFlags_Popup);
}

void escape() {
  ImGuiContext& g = *ImGui::GetCurrentContext();
  const int key = ImGui::GetKeyIndex(ImGuiKey_Escape);
  if (g.OpenPopupStack.Size == 0 || modal(g.OpenPopupStack.back()) || !ImGui::IsKeyPressed(key, false)) return;
  ImGui::ClosePopupToLevel(g.OpenPopupStack.Size - 1, true);
  // Seen as held since before this frame: no key rule, field or sheet takes it as a press.
  g.IO.KeysDownDuration[key] = FLT_MIN;
}

void click() {
  ImGuiContext& g = *ImGui::GetCurrentContext();
  const bool primary = g.IO.MouseClicked[ImGuiMouseButton_Left];
  if (g.OpenPopupStack.Size == 0 || !(primary || g.IO.MouseClicked[ImGuiMouseButton_Right])) return;
  ImGuiWindow* hovered = g.HoveredWindow;
  // The deepest open popup the pointer is in; those above it are the ones the click is outside of.
  int keep = 0;
  for (int i = g.OpenPopupStack.Size - 1; i >= 0 && hovered; --i) {
    const ImGuiPopupData& p = g.OpenPopupStack[i];
    if (p.Window && ImGui::IsWindowWithinBeginStackOf(hovered, p.Window)) {
      keep = i + 1;
      break;
    }
  }
  if (keep == g.OpenPopupStack.Size) return;
  // Outside a sheet the sheet decides (its backdrop); this closes only what lies above it.
  for (int i = keep; i < g.OpenPopupStack.Size; ++i)
    if (modal(g.OpenPopupStack[i])) return;
  if (primary)
    for (int i = keep; i < g.OpenPopupStack.Size; ++i)
      if (toggled_by_opener(g.OpenPopupStack[i])) closed_by_click.push_back(g.OpenPopupStack[i].PopupId);
  if (hovered) {
    ImGui::ClosePopupToLevel(keep, false);
    // As the click would have done at the frame's end: its window takes the focus, so that its
    // controls answer the click in this frame.
    ImGui::FocusWindow(hovered);
  } else {
    ImGui::ClosePopupToLevel(keep, true);
  }
}

}  // namespace

void begin_frame() {
  closed_by_click.clear();
  escape();
  click();
}

void end_frame() {
  ImGuiContext& g = *ImGui::GetCurrentContext();
  for (int i = 0; i < g.OpenPopupStack.Size; ++i) {
    const ImGuiPopupData& p = g.OpenPopupStack[i];
    if (p.OpenFrameCount == g.FrameCount && std::ranges::find(closed_by_click, p.PopupId) != closed_by_click.end()) {
      ImGui::ClosePopupToLevel(i, true);
      break;
    }
  }
  closed_by_click.clear();
  if (!probe::on()) return;
  for (int i = 0; i < g.OpenPopupStack.Size; ++i) {
    const ImGuiPopupData& p = g.OpenPopupStack[i];
    if (p.Window && !modal(p) && p.Window->Active) probe::note_shown(fmt::format("popup/{}", i), p.Window->Rect());
  }
}

void keep_in_front() {
  for (const ImGuiPopupData& p : ImGui::GetCurrentContext()->OpenPopupStack)
    if (p.Window && !modal(p) && (p.Window->Active || p.Window->WasActive)) ImGui::BringWindowToDisplayFront(p.Window);
}

}  // namespace brisolt::desktop::popups
