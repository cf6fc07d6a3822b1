/*
 * Shapes the catalog's rows for display: folding stacks, grouping duplicates, ordering tilted
 * photos and summing up a selection. Stack counts are taken first from the listed rows, and both
 * the folding and the hidden count then work from them. The functions keep no state of their own;
 * those that return row pointers need the caller's rows to stay in place while the pointers are
 * used.
 */
#include "app/listing.h"

#include <algorithm>
#include <cmath>
#include <compare>

#include "jobs/hdr.h"

namespace brisolt::desktop {

using catalog::query::AssetRow;

StackCounts count_stacks(std::span<const AssetRow> rows) {
  StackCounts counts;
  for (const auto& r : rows) {
    if (r.stack) ++counts[*r.stack];
  }
  return counts;
}

// The counts must come from these same rows. Each closed stack with two or more listed members
// leaves one row: for a, b, c with cover b only b stays, and if b is not listed, a stays as the
// first in order.
Rows collapse_stacks(Rows rows, const StackCounts& counts, const std::unordered_set<model::StackId>& open_stacks,
                     bool all_stacks_open) {
  if (all_stacks_open || counts.empty()) return rows;
  // The stack of each listed stacked photo: a cover stands for its stack only as a listed member.
  std::unordered_map<model::AssetId, model::StackId> listed;
  listed.reserve(rows.size());
  for (const auto& r : rows) {
    if (r.stack) listed.emplace(r.id, *r.stack);
  }
  std::unordered_set<model::StackId> represented;
  std::erase_if(rows, [&](const AssetRow& r) {
    if (!r.stack) return false;
    const auto n = counts.find(*r.stack);
    if (n == counts.end() || n->second < 2 || open_stacks.contains(*r.stack)) return false;
    const auto cover = r.cover ? listed.find(*r.cover) : listed.end();
    // The cover must also be listed under this very stack; otherwise every member could be dropped
    // in favour of a row that does not represent it.
    if (cover != listed.end() && cover->second == *r.stack) {
      if (r.id != *r.cover) return true;
      represented.insert(*r.stack);
      return false;
    }
    // The insert succeeds only for the stack's first row, so the later ones are erased.
    return !represented.insert(*r.stack).second;
  });
  return rows;
}

std::size_t count_hidden(const StackCounts& counts, const std::unordered_set<model::StackId>& open_stacks) {
  std::size_t hidden = 0;
  for (const auto& [stack, n] : counts) {
    // One member of each closed stack stays visible: closed stacks of 4 and 1 hide 3 + 0 photos.
    // This matches the folding above when it is given the same counts.
    if (n >= 2 && !open_stacks.contains(stack)) hidden += n - 1;
  }
  return hidden;
}

// The result follows the order of the groups, not of the listing. Ids that are not listed are
// skipped, yet the group numbers still index the full list of groups. Entries already in group_of
// are kept unless overwritten.
Rows duplicate_rows(const Rows& rows, const std::vector<std::vector<model::AssetId>>& groups,
                    std::unordered_map<model::AssetId, std::size_t>& group_of) {
  std::unordered_map<model::AssetId, const AssetRow*> by_id;
  by_id.reserve(rows.size());
  for (const auto& r : rows) by_id.emplace(r.id, &r);
  Rows out;
  for (std::size_t g = 0; g < groups.size(); ++g) {
    for (const auto& id : groups[g]) {
      auto it = by_id.find(id);
      if (it == by_id.end()) continue;
      group_of[id] = g;
      out.push_back(*it->second);
    }
  }
  return out;
}

Rows tilted_rows(Rows rows, const std::unordered_set<model::AssetId>& tilted, const LevelFindings& levels,
                 const LevelUndo& level_undo) {
  // A row with an undo entry stays even when it is no longer in the tilted set.
  std::erase_if(rows, [&](const AssetRow& r) { return !tilted.contains(r.id) && !level_undo.contains(r.id); });
  auto confidence = [&](const AssetRow& r) {
    auto it = levels.find(r.id);
    return it == levels.end() ? 0.0f : it->second.confidence;
  };
  std::stable_sort(rows.begin(), rows.end(), [&](const AssetRow& a, const AssetRow& b) {
    // A strong order ranks every float value, NaN included, which keeps the comparison valid for
    // sorting. Highest confidence comes first, and the stable sort leaves equal ones in listing
    // order.
    return std::strong_order(confidence(a), confidence(b)) > 0;
  });
  return rows;
}

std::vector<model::AssetId> stack_member_ids(std::span<const AssetRow> rows, const model::StackId& s) {
  std::vector<model::AssetId> out;
  for (const auto& r : rows) {
    if (r.stack == s) out.push_back(r.id);
  }
  return out;
}

std::vector<model::AssetId> bracket_ids(std::span<const AssetRow> rows, const model::StackId& s) {
  std::vector<model::AssetId> out;
  for (const auto& r : rows) {
    // Photos named as merge results are left out, so an earlier merge does not become input for
    // the next.
    if (r.stack == s && !jobs::hdr::is_merge_name(r.name)) out.push_back(r.id);
  }
  return out;
}

// The pointers refer into the given rows and follow their order, not the order of selection.
std::vector<const AssetRow*> selected_rows(std::span<const AssetRow> rows,
                                           const std::unordered_set<model::AssetId>& selected) {
  std::vector<const AssetRow*> out;
  if (selected.empty()) return out;
  for (const auto& r : rows) {
    if (selected.contains(r.id)) out.push_back(&r);
  }
  return out;
}

MultiSummary summarise(std::span<const AssetRow* const> rows) {
  MultiSummary m;
  if (rows.empty()) return m;  // nothing shared: rating_same false, flag and label mixed
  const AssetRow& first = *rows.front();
  m.rating = first.rating.value();
  m.rating_same = true;
  m.flag = first.flag;
  m.label = first.label;
  for (const AssetRow* r : rows) {
    if (r->rating != first.rating) m.rating_same = false;
    // Once reset, the flag stays empty, so a later row that matches the first cannot bring it
    // back.
    if (m.flag && r->flag != *m.flag) m.flag.reset();
    if (m.label && r->label != *m.label) m.label.reset();
  }
  return m;
}

std::vector<std::pair<float, float>> spinner_points(float x, float y, float phase, int first, int last) {
  std::vector<std::pair<float, float>> out;
  for (int i = first; i <= last; ++i) {
    // Twelve steps span 4.2 radians on a circle of radius 5: step 6 lies 2.1 radians past the
    // phase. Both ends are included, so 0 to 12 gives 13 points.
    const float a = static_cast<float>(i) / 12.0f * 4.2f + phase;
    out.emplace_back(x + 5.0f * std::cos(a), y + 5.0f * std::sin(a));
  }
  return out;
}

}  // namespace brisolt::desktop
