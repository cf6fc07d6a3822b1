// One frame of the application: the frame loop's steps on the App, the side panes, the central view
// (grid, loupe or develop canvas), the toolbar, the window chrome, the menu bar and the sheets.
#pragma once

#include <imgui.h>
#include <imgui_internal.h>

#include <cstdint>
#include <optional>

#include "app/place.h"

namespace brisolt::desktop {

class App;

namespace chrome {

// The side panes a frame shows, from the sidebar and info settings and the view.
struct Panes {
  std::optional<ImRect> sidebar;
  std::optional<ImRect> right;  // the info panel, or the develop panel in Develop
  bool develop = false;
};
// The widths the user gave the panes (outer margins included), before the window's range clamps them.
struct PaneWidths {
  float sidebar = 252, info = 284, develop = 300;
};
// A pane's width range in a window `window_width` wide: from `lo` to `share` of the window,
// itself clamped to lo..hi.
struct WidthRange {
  float lo, hi;
};
WidthRange sidebar_range(float window_width);
WidthRange info_range(float window_width);
WidthRange develop_range(float window_width);
// Panes start 8 points below the menu bar (TOP).
Panes pane_layout(ImVec2 window, std::uint8_t sidebar_mode, std::uint8_t info_mode, View view,
                  const PaneWidths& widths = {});
Panes pane_layout(const App& app, ImVec2 window);
// The edge of a pane a hand drags to resize it: an invisible strip over x in the current window.
// `sign` is +1 when dragging right widens the pane (the sidebar), -1 when it narrows it.
void pane_edge(const char* id, float x, const ImRect& pane, float sign, WidthRange range, float& width);
// Frame steps for the frame: the reset at the start, and after the central view the placeholder
// panes (until the sidebar and panels draw their own), the backdrop, canvas and shadows, and the
// window buttons.
void begin_frame(App& app);
void end_frame(App& app);

}  // namespace chrome

namespace frame {

// One frame, inside an ImGui frame on the current context.
void ui(App& app);
// The grid, loupe or develop canvas in the current window.
void central_view(App& app);
// Draws the open folder chooser and acts on its answer.
void show_folder_chooser(App& app);

}  // namespace frame

}  // namespace brisolt::desktop
