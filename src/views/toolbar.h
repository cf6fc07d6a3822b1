// The strip across the top of the central area: the current place's title and counts, the filters
// (Grid only) and the right-hand controls (info, export, views, thumbnail size, sort, smart album,
// search). It picks one of six compaction levels from the widths it measured the frame before.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <imgui.h>
#include <imgui_internal.h>

#include "app/place.h"
#include "catalog/query.h"
#include "model/meta.h"
#include "model/op.h"

namespace brisolt::desktop {

class App;

namespace toolbar {

// What the toolbar measured in the previous frame (all 0 before the first).
struct Widths {
  float title_w = 0, filters_w = 0, right_w = 0, left_w = 0;
  friend bool operator==(const Widths&, const Widths&) = default;
};
// The compaction level 0 (everything) .. 5 (most compact) for the row's available width.
int choose_fit(const Widths& w, float available, bool grid);
// What the right group would take at level 0, from what it took at `fit`.
float right_at_zero(float used, int fit, bool grid);

// What the row holds at a level, once it has given way to fit: past the last level the filter
// button loses its label, then the right group's controls move one by one into an overflow menu
// ("tb-more"): the smart-album button, sort, export, the info toggle, then the view switcher. Sort
// always stays reachable: in the row, in the filter popup (Grid at level 5) or in the overflow.
struct RowNeeds {
  float available = 0;         // the row's width less the left group
  bool grid = false;           // the view is Grid (filters shown)
  bool develop = false;        // no info toggle
  int fit = 0;                 // the level chosen
  float sort_w = 160;          // the sort button with its text
  float filters_w = 0;         // the inline filters (levels 0 and 1)
  float filter_button_w = 96;  // the filter button with its label
  bool smart = false;          // a filter is active: the smart-album button shows
};
enum class Overflow : std::uint8_t { Smart, Sort, Export, Info, View };
struct RowPlan {
  bool info = false, export_ = false, view = false, slider = false, sort = false, smart = false;
  bool sort_in_filters = false;  // the filter popup lists the sorts
  bool filter_icon = false;      // the filter button without its label
  std::vector<Overflow> more;    // in the overflow menu, in this order; empty: no menu
  float right = 0;               // the right group's width
  float full_right = 0;          // the same had nothing gone to the overflow (what the level reckons with)
  float left = 0;                // the filters' width (0 outside Grid)
  float gap = 16;                // between the title, the filters and the right group
};
RowPlan plan_row(const RowNeeds& n);

std::string scope_title(const App& a);
// "Mon 3 Jun 2024 · 14:05 · ", the loupe subtitle's date.
std::string capture_date(const model::CaptureTime& t);
std::string subtitle(const App& a);
std::string_view sort_label(catalog::query::Sort s);

// Flag, labels and minimum rating that are set (search text and sort do not count).
int active_filters(const Filters& f);
// Any filter, the search text or a sort other than newest first.
bool any_filter(const Filters& f);
// "Clear filters": flag, labels and rating; the search text and the sort stay.
void clear_filters(Filters& f);

// The smart album the current filters make: its name and its catalog operation.
std::string smart_album_name(std::string_view search_text);
[[nodiscard]] std::optional<model::CollectionCreate> smart_album(const App& a);
// Commits it; the toast names it only when the commit succeeded.
bool save_smart_album(App& a);

// The estimated width of the inline filters.
float filters_width();

// Draws the toolbar over the top of `area` (the central area). False when the widths measured in
// this frame choose another level: the next frame lays the row out again, so this one's controls
// are not where they stay.
bool toolbar(App& a, const ImRect& area);

// The import button's place: the sidebar's title strip and, with the sidebar hidden, the
// toolbar's left group. Draws into `slot` and returns the width it used (0: nothing drawn).
float import_slot(App& a, const ImRect& slot);

}  // namespace toolbar
}  // namespace brisolt::desktop
