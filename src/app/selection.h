// Which photos of the listing are selected, which one has the focus and where shift ranges start.
// Every operation is given the listing's ids in display order.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <unordered_set>

#include "model/ids.h"

namespace brisolt::desktop {

struct Selection {
  std::unordered_set<model::AssetId> selected;
  std::optional<model::AssetId> focus;   // the photo the info panel, loupe and develop view show
  std::optional<model::AssetId> anchor;  // fixed end of shift ranges; may be deselected

  // A click on items[i]; an index past the end changes nothing.
  void click(std::span<const model::AssetId> items, std::size_t i, bool command, bool shift);
  // Keyboard movement of the focus to items[i], extending the range from the anchor when `extend`.
  void move_to(std::span<const model::AssetId> items, std::size_t i, bool extend);
  void select_all(std::span<const model::AssetId> items);
  // Drops what is not listed; a lost anchor falls back to the focus.
  void retain(std::span<const model::AssetId> items);
  // Down to the focused photo alone.
  void collapse();

  bool contains(const model::AssetId& id) const { return selected.contains(id); }
  friend bool operator==(const Selection&, const Selection&) = default;
};

// The position of `id` in `items` (first match), or none.
std::optional<std::size_t> index_of(std::span<const model::AssetId> items, const std::optional<model::AssetId>& id);

}  // namespace brisolt::desktop
