// The level scan: which photos still need a tilt analysis, spread over a pool of its own "level-N"
// threads in chunks, each chunk's findings stored in one transaction.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "catalog/catalog.h"
#include "import/error.h"

namespace brisolt::jobs::level {

// The analysis version this scan writes; stored findings of any other version are redone.
inline constexpr std::uint32_t kVersion = 2;
inline constexpr std::size_t kChunk = 48;

struct LevelTotals {
  std::uint64_t analysed = 0;    // findings stored, none-found included
  std::uint64_t found = 0;       // findings of kind horizon or verticals
  std::uint64_t unreadable = 0;  // photos the analysis could not read; nothing stored
  friend bool operator==(const LevelTotals&, const LevelTotals&) = default;
};

struct WorkItem {
  std::string key;  // BLAKE3 hex of the primary file
  std::optional<std::uint8_t> orientation;
  std::vector<catalog::query::FileRow> files;
};

// What the analysis of one readable photo gave: a finding, or none found.
struct Analysed {
  std::optional<catalog::LevelFound> found;
};

// Called on the pool threads, possibly several at once; none when the photo could not be read.
using PhotoFn = std::function<std::optional<Analysed>(const WorkItem&)>;
// Called on a pool thread after each photo with (done, total).
using ProgressFn = std::function<void(std::uint64_t done, std::uint64_t total)>;

// Tunables tests use to observe the chunks; production passes none.
struct Hooks {
  std::function<void(std::size_t chunk_size)> chunk_stored;
};

// `cancel` ends the scan after the step under way with the totals stored so far; a read or a
// chunk's store that the connection cut short at the cancel counts as that step.
[[nodiscard]] import::Result<LevelTotals> scan(catalog::Catalog& catalog, unsigned threads,
                                               const std::atomic<bool>* cancel, const PhotoFn& analyse,
                                               const ProgressFn& progress, const Hooks& hooks = {});

}  // namespace brisolt::jobs::level
