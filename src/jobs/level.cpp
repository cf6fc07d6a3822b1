/*
 * Compares the catalog's assets with its stored level findings and analyses those whose file has
 * no finding of the current version. The calling thread reads a chunk's file rows, a pool runs the
 * analysis, and the calling thread then stores the results, so scan itself uses the catalog only
 * between batches. Totals grow after a chunk's store step, so an early return leaves out the chunk
 * under way.
 */
#include "jobs/level.h"

#include <fmt/format.h>

#include <condition_variable>
#include <exception>
#include <mutex>
#include <span>
#include <system_error>
#include <thread>
#include <unordered_map>

#include "base/log.h"
#include "base/thread.h"
#include "jobs/internal/pool.h"

namespace brisolt::jobs::level {

namespace {}  // namespace

import::Result<LevelTotals> scan(catalog::Catalog& catalog, unsigned threads, const std::atomic<bool>* cancel,
                                 const PhotoFn& analyse, const ProgressFn& progress, const Hooks& hooks) {
  // A stop ends the scan after the step under way, a read the connection cut short included: it is
  // no failure, and what was stored stays.
  const auto stopped = [cancel] { return cancel && cancel->load(); };
  LevelTotals totals;
  auto stored = catalog.levels();
  // Asked before the error check: a read cut short by the stop can return an error too, and with
  // the two lines swapped it would be reported as a failure.
  if (stopped()) return totals;
  if (!stored) return std::unexpected(import::Error::from_catalog(std::move(stored.error())));
  auto rows = catalog.list_assets(catalog::query::AssetFilter{});
  if (stopped()) return totals;
  if (!rows) return std::unexpected(import::Error::from_catalog(std::move(rows.error())));

  struct Pending {
    model::AssetId asset;
    std::string key;
    std::optional<std::uint8_t> orientation;
  };
  std::vector<Pending> work;
  for (const auto& row : *rows) {
    // Findings are stored under the file hash, so a row without one has no key to use.
    if (!row.blake3) continue;
    const auto s = stored->find(*row.blake3);
    if (s != stored->end() && s->second.version == kVersion) continue;
    work.push_back({row.id, *row.blake3, row.orientation});
  }
  if (work.empty()) return totals;

  internal::Pool pool("level", std::max(threads, 1u));
  if (pool.error()) return std::unexpected(import::Error::merge(*pool.error()));

  const std::uint64_t total = work.size();
  std::atomic<std::uint64_t> done{0};
  for (std::size_t start = 0; start < work.size(); start += kChunk) {
    if (stopped()) break;
    // 100 pending photos give chunks of 48, 48 and 4.
    const std::span<const Pending> chunk(work.data() + start, std::min(kChunk, work.size() - start));

    std::vector<WorkItem> items;
    items.reserve(chunk.size());
    for (const Pending& p : chunk) {
      auto files = catalog.asset_files(p.asset);
      if (stopped()) return totals;
      if (!files) return std::unexpected(import::Error::from_catalog(std::move(files.error())));
      items.push_back({p.key, p.orientation, std::move(*files)});
    }

    // One slot per item, written by that item's call, so the results need no lock. A throw leaves
    // the slot empty, the same as a photo that could not be read.
    std::vector<std::optional<Analysed>> results(items.size());
    const std::function<void(std::size_t)> body = [&](std::size_t i) {
      // A photo too large for memory is unreadable here, not the end of the scan.
      try {
        results[i] = analyse(items[i]);
      } catch (const std::exception& e) {
        base::logger("brisolt_import::level")->warn("level analysis failed key={} error={}", items[i].key, e.what());
      }
      // fetch_add returns the old value, hence the + 1. Unreadable photos count too, and calls
      // from different threads may arrive out of order.
      const std::uint64_t now = done.fetch_add(1) + 1;
      if (progress) progress(now, total);
    };
    pool.run_batch(items.size(), body);

    std::vector<catalog::LevelEntry> entries;
    LevelTotals chunk_totals;
    for (std::size_t i = 0; i < items.size(); ++i) {
      // Nothing is stored for this photo, so the next scan tries it again.
      if (!results[i]) {
        ++chunk_totals.unreadable;
        continue;
      }
      ++chunk_totals.analysed;
      if (results[i]->found) ++chunk_totals.found;
      // An entry is written even when no tilt was found; it marks the photo as done for this
      // version.
      entries.push_back({items[i].key, kVersion, results[i]->found});
    }
    if (!entries.empty()) {
      if (auto ok = catalog.put_levels(entries); !ok) {
        // Cut short by the stop: the chunk's transaction is undone, and the next scan does it.
        if (stopped()) return totals;
        return std::unexpected(import::Error::from_catalog(std::move(ok.error())));
      }
    }
    totals.analysed += chunk_totals.analysed;
    totals.found += chunk_totals.found;
    totals.unreadable += chunk_totals.unreadable;
    if (hooks.chunk_stored) hooks.chunk_stored(items.size());
  }
  return totals;
}  // namespace brisolt::jobs::level

}  // namespace brisolt::jobs::level
