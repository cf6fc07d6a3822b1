// The left pane: a title strip that moves the window and holds the import button, the Library,
// Albums and Keywords sections whose rows choose what the grid lists, a highlight that slides to
// the current place, and the status footer. It reads the App's lists and writes its place.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <imgui.h>
#include <imgui_internal.h>

#include "app/place.h"
#include "toolkit/widgets.h"

namespace brisolt::desktop {

class App;

namespace sidebar {

// The panel's width range for a window width: [210, min(max(0.24 × width, 210), 380)].
struct WidthRange {
  float min = 210, max = 380, initial = 252;
};
WidthRange width_range(float window_width);

// The selection highlight of one frame of the list: a shape behind the rows.
struct NavHighlight {
  ImDrawListSplitter* layers = nullptr;  // channel 0 lies behind the rows in channel 1
  float top = 0;
  std::optional<ImRect> rect;  // the selected row's, when one was drawn this frame
};

// One Library row as the sidebar shows it.
struct LibraryRow {
  std::string title;
  char32_t glyph = 0;
  Scope scope;
  std::optional<std::uint64_t> count;
  friend bool operator==(const LibraryRow&, const LibraryRow&) = default;
};
// The rows of the Library section, in order, with those whose condition fails left out.
std::vector<LibraryRow> library_rows(const App& a);

// Whether a row stands for the current place.
bool is_current(const Scope& current, const Scope& row);
// A click on a place: the grid lists it (nothing happens when it is already current).
void choose(App& a, const Scope& s);
// The album badges: shared first, then kept on this machine, one space apart; none without either.
std::optional<std::string> badges(const App& a, const model::CollectionId& album);

// Commits a new top-level manual album named by the trimmed text and lists it; false (nothing
// changed but the toast) when the name is blank or the commit failed.
bool create_album(App& a, std::string_view name);
// Trashes a collection; the grid leaves it when it was listed.
bool delete_collection(App& a, const model::CollectionId& id);
// The hover text of "Keep on this computer".
std::string keep_here_hint(const App& a, const model::CollectionId& album);

// Draws the sidebar pane when the sidebar is shown.
void draw(App& a);

}  // namespace sidebar
}  // namespace brisolt::desktop
