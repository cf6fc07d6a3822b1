/*
 * Keeps the set of selected photos together with a focus and an anchor, the fixed end of a range.
 * All three hold ids and not positions, so a method that works by position is handed the current
 * listing and looks the anchor up in it. The methods that alter the selection call changed() as
 * they do so, while an index past the end returns before it.
 */
#include "app/selection.h"

#include <algorithm>
#include <atomic>
#include <utility>

namespace brisolt::desktop {

namespace {

// Shared by all selections, so no two are given the same number. The first one handed out is 1,
// and relaxed order is enough because only uniqueness counts.
std::atomic<std::uint64_t> last_generation{0};

}  // namespace

std::uint64_t Selection::next_generation() { return last_generation.fetch_add(1, std::memory_order_relaxed) + 1; }

void Selection::add(const model::AssetId& id) {
  selected_.insert(id);
  changed();
}

void Selection::assign(std::unordered_set<model::AssetId> ids) {
  selected_ = std::move(ids);
  changed();
}

std::optional<std::size_t> index_of(std::span<const model::AssetId> items, const std::optional<model::AssetId>& id) {
  if (!id) return std::nullopt;
  auto it = std::find(items.begin(), items.end(), *id);
  if (it == items.end()) return std::nullopt;
  return static_cast<std::size_t>(it - items.begin());
}

void Selection::click(std::span<const model::AssetId> items, std::size_t i, bool command, bool shift) {
  if (i >= items.size()) return;
  changed();
  const model::AssetId& x = items[i];
  if (shift) {
    // With the anchor at 2, a click on 5 takes 2 to 5. An anchor not in the listing counts as i
    // itself. It is not moved, so the next shift-click starts from the same place.
    const std::size_t a = index_of(items, anchor).value_or(i);
    if (!command) selected_.clear();
    for (std::size_t k = std::min(a, i); k <= std::max(a, i); ++k) selected_.insert(items[k]);
    focus = x;
    return;
  }
  if (!command) {
    selected_ = {x};
    focus = x;
    anchor = x;
    return;
  }
  // Command on a selected photo removes it. A focus that sat there moves to the first photo still
  // selected, in listing order, or to none.
  if (selected_.erase(x) > 0) {
    if (focus == x) {
      focus.reset();
      for (const auto& id : items) {
        if (selected_.contains(id)) {
          focus = id;
          break;
        }
      }
    }
    anchor = x;
    return;
  }
  selected_.insert(x);
  focus = x;
  anchor = x;
}

void Selection::move_to(std::span<const model::AssetId> items, std::size_t i, bool extend) {
  if (i >= items.size()) return;
  changed();
  const model::AssetId& x = items[i];
  if (extend) {
    const std::size_t a = index_of(items, anchor).value_or(i);
    selected_.clear();
    for (std::size_t k = std::min(a, i); k <= std::max(a, i); ++k) selected_.insert(items[k]);
    focus = x;
    return;
  }
  selected_ = {x};
  focus = x;
  anchor = x;
}

void Selection::select_all(std::span<const model::AssetId> items) {
  changed();
  selected_ = std::unordered_set<model::AssetId>(items.begin(), items.end());
  if (!focus || !selected_.contains(*focus)) {
    focus.reset();
    if (!items.empty()) focus = items.front();
  }
  anchor = focus;
}

void Selection::retain(std::span<const model::AssetId> items) {
  changed();
  // One pass over the listing with lookups into the (usually small) selection, rather than a set
  // of every listed id.
  std::unordered_set<model::AssetId> kept;
  bool focus_listed = false, anchor_listed = false;
  for (const auto& id : items) {
    if (selected_.contains(id)) kept.insert(id);
    focus_listed = focus_listed || focus == id;
    anchor_listed = anchor_listed || anchor == id;
  }
  selected_ = std::move(kept);
  // The focus is settled first because a lost anchor falls back to it, possibly to none.
  if (focus && !focus_listed) focus.reset();
  if (anchor && !anchor_listed) anchor = focus;
}

void Selection::forget(std::span<const model::AssetId> gone) {
  changed();
  for (const auto& id : gone) {
    selected_.erase(id);
    if (focus == id) focus.reset();
  }
  // Runs after the first loop, so the anchor takes a focus that is not itself among the gone.
  for (const auto& id : gone) {
    if (anchor == id) anchor = focus;
  }
}

void Selection::collapse() {
  changed();
  selected_.clear();
  if (focus) selected_.insert(*focus);
  anchor = focus;
}

}  // namespace brisolt::desktop
