// Which photos of the listing are selected, which one has the focus and where shift ranges start.
// Every operation is given the listing's ids in display order.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <unordered_set>

#include "model/ids.h"

namespace brisolt::desktop {

class Selection {
 public:
  std::optional<model::AssetId> focus;   // the photo the info panel, loupe and develop view show
  std::optional<model::AssetId> anchor;  // fixed end of shift ranges; may be deselected

  // A click on items[i]; an index past the end changes nothing.
  void click(std::span<const model::AssetId> items, std::size_t i, bool command, bool shift);
  // Keyboard movement of the focus to items[i], extending the range from the anchor when `extend`.
  void move_to(std::span<const model::AssetId> items, std::size_t i, bool extend);
  void select_all(std::span<const model::AssetId> items);
  // Drops what is not listed; a lost anchor falls back to the focus.
  void retain(std::span<const model::AssetId> items);
  // Drops photos that left the listing; as retain for a listing without them.
  void forget(std::span<const model::AssetId> gone);
  // Down to the focused photo alone.
  void collapse();
  // Adds one photo; replaces the selected photos.
  void add(const model::AssetId& id);
  void assign(std::unordered_set<model::AssetId> ids);

  bool contains(const model::AssetId& id) const { return selected_.contains(id); }
  const std::unordered_set<model::AssetId>& selected() const { return selected_; }
  // Changes whenever the selected photos may have (a value never used before in this process),
  // so that counts kept over the selection know when to count again.
  std::uint64_t generation() const { return generation_; }
  friend bool operator==(const Selection& a, const Selection& b) {
    return a.selected_ == b.selected_ && a.focus == b.focus && a.anchor == b.anchor;
  }

 private:
  static std::uint64_t next_generation();
  void changed() { generation_ = next_generation(); }

  std::unordered_set<model::AssetId> selected_;
  std::uint64_t generation_ = next_generation();  // a fresh selection too: never an old one's
};

// The position of `id` in `items` (first match), or none.
std::optional<std::size_t> index_of(std::span<const model::AssetId> items, const std::optional<model::AssetId>& id);

}  // namespace brisolt::desktop
