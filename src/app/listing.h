// The listing's bookkeeping: closed stacks folded to one row, the Duplicates and Tilted narrowing,
// the members of a stack for the stack commands, and what a multi-selection shares. Pure functions
// over listing rows; each is linear in the rows (plus the Tilted sort).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "catalog/levels.h"
#include "catalog/query.h"
#include "model/develop.h"
#include "model/ids.h"
#include "model/values.h"

namespace brisolt::desktop {

using Rows = std::vector<catalog::query::AssetRow>;
using StackCounts = std::unordered_map<model::StackId, std::size_t>;
using LevelFindings = std::unordered_map<model::AssetId, catalog::LevelFound>;
// Settings from before levelling (none: the photo had none), for the undo.
using LevelUndo = std::unordered_map<model::AssetId, std::optional<model::Develop>>;

// Rows per stack, stacks of one included.
StackCounts count_stacks(std::span<const catalog::query::AssetRow> rows);

// The rows to show: a closed stack (two or more listed rows, not open) keeps only its listed cover,
// or its first listed row when the cover is not listed.
Rows collapse_stacks(Rows rows, const StackCounts& counts, const std::unordered_set<model::StackId>& open_stacks,
                     bool all_stacks_open);

// Rows hidden inside closed stacks: the sum of n - 1 over stacks of n >= 2 rows not in `open_stacks`.
std::size_t count_hidden(const StackCounts& counts, const std::unordered_set<model::StackId>& open_stacks);

// The Duplicates listing: group by group, members in group order, only rows that were returned;
// `group_of` receives each listed member's group index.
Rows duplicate_rows(const Rows& rows, const std::vector<std::vector<model::AssetId>>& groups,
                    std::unordered_map<model::AssetId, std::size_t>& group_of);

// The Tilted listing: the rows that are tilted or were levelled here, most confident finding first
// (stable; no finding counts as 0).
Rows tilted_rows(Rows rows, const std::unordered_set<model::AssetId>& tilted, const LevelFindings& levels,
                 const LevelUndo& level_undo);

// Photos of stack S in the rows' order; `bracket_ids` leaves out earlier merge results.
std::vector<model::AssetId> stack_member_ids(std::span<const catalog::query::AssetRow> rows, const model::StackId& s);
std::vector<model::AssetId> bracket_ids(std::span<const catalog::query::AssetRow> rows, const model::StackId& s);

// The selected rows in list order.
std::vector<const catalog::query::AssetRow*> selected_rows(std::span<const catalog::query::AssetRow> rows,
                                                           const std::unordered_set<model::AssetId>& selected);

// What two or more selected photos share, for the info panel.
struct MultiSummary {
  std::vector<std::pair<model::KeywordId, std::uint64_t>> keywords;
  std::vector<std::pair<model::CollectionId, std::uint64_t>> albums;
  std::uint64_t count = 0;
  bool rating_same = false;
  std::uint8_t rating = 0;
  std::optional<model::Flag> flag;                        // none: the rows differ
  std::optional<std::optional<model::ColorLabel>> label;  // none: the rows differ
  friend bool operator==(const MultiSummary&, const MultiSummary&) = default;
};

// Rating, flag and label of a summary from the selected rows (keywords, albums and count are the
// caller's).
MultiSummary summarise(std::span<const catalog::query::AssetRow* const> rows);

// The turning arc of the original pill: one point per step i in [first, last], at the angle
// i / 12 * 4.2 + phase on a circle of radius 5 around (x, y); none when last < first.
std::vector<std::pair<float, float>> spinner_points(float x, float y, float phase, int first, int last);

}  // namespace brisolt::desktop
