// The library's background jobs: each `start` opens a channel, starts one named thread that does
// the work and returns the handle holding the receiving end. Every thread ends with exactly one
// final message; the window drains the channels once per frame without blocking.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "base/channel.h"
#include "import/import.h"
#include "import/library.h"
#include "jobs/export.h"
#include "jobs/hdr.h"
#include "jobs/level.h"
#include "model/ids.h"

namespace brisolt::jobs {

// Asks the window for a repaint; callable from any thread.
using Repaint = std::function<void()>;

// --- import ---

struct ImportProgress {
  std::uint64_t groups = 0, done = 0, imported = 0, duplicates = 0, known = 0, failed = 0, matched = 0;
  friend bool operator==(const ImportProgress&, const ImportProgress&) = default;
};
struct Summary {
  std::vector<std::string> failures;  // display texts, in the report's order
  std::uint64_t groups = 0, done = 0, imported = 0, duplicates = 0, known = 0, failed = 0, matched = 0;
  std::uint64_t bytes = 0;
  bool cancelled = false;
};
struct ImportFailed {
  std::string text;
};
struct ImportDone {
  Summary summary;
};
using ImportMsg = std::variant<ImportProgress, ImportFailed, ImportDone>;

struct ImportJob {
  base::Receiver<ImportMsg> rx;
  std::string folder;                         // for display
  std::shared_ptr<std::atomic<bool>> cancel;  // read by the import between batches
  ImportProgress counters;                    // the latest progress, copied in by the window

  static ImportJob start(import::LibraryPaths paths, std::string folder, import::Options options, Repaint repaint);
};

// --- similar ---

struct SimilarResult {
  std::vector<std::vector<model::AssetId>> duplicates;
  std::size_t stacked = 0;
  std::size_t brackets = 0, bursts = 0, pairs = 0;
};
using SimilarMsg = std::expected<SimilarResult, std::string>;

struct SimilarJob {
  base::Receiver<SimilarMsg> rx;
  // Set when nobody wants the result any more (the window closes): the pass ends early, its
  // queries cut short, and stores nothing. May be null (a job without a thread).
  std::shared_ptr<std::atomic<bool>> cancel;
  static SimilarJob start(import::LibraryPaths paths, Repaint repaint);
};

// --- level ---

struct LevelDone {
  level::LevelTotals totals;
};
struct LevelFailed {
  std::string text;
};
struct LevelProgress {
  std::uint64_t done = 0, total = 0;
  friend bool operator==(const LevelProgress&, const LevelProgress&) = default;
};
using LevelMsg = std::variant<LevelDone, LevelFailed, LevelProgress>;

// Half the machine's processors, at least 1; 2 when their number is unknown.
unsigned level_threads();

// The analysis of one photo: its render at a long edge of 1600 pixels, then the horizon and
// vertical detection.
level::PhotoFn level_photo_fn();

// Sends a progress message (and asks for a repaint) only when the whole percentage changes.
level::ProgressFn level_progress(base::Sender<LevelMsg> tx, Repaint repaint);

struct LevelJob {
  base::Receiver<LevelMsg> rx;
  static LevelJob start(import::LibraryPaths paths, Repaint repaint);
  // With a given pool size and analysis, for tests and tools.
  static LevelJob start_with(import::LibraryPaths paths, Repaint repaint, unsigned threads, level::PhotoFn analyse);
};

// --- merge ---

using MergeMsg = std::expected<hdr::Merged, std::string>;

struct MergeJob {
  base::Receiver<MergeMsg> rx;
  std::size_t count = 0;  // photos handed to the merge
  static MergeJob start(import::LibraryPaths paths, std::vector<model::AssetId> ids, std::filesystem::path originals,
                        Repaint repaint);
};

// --- export ---

struct ExportProgress {
  std::size_t done = 0;
};
struct ExportDone {
  std::vector<std::string> failures;  // in item order
  std::filesystem::path folder;
  std::size_t exported = 0;
};
using ExportMsg = std::variant<ExportProgress, ExportDone>;

struct ExportJob {
  base::Receiver<ExportMsg> rx;
  std::size_t total = 0;
  std::size_t done = 0;  // updated by the window from progress messages
  static ExportJob start(std::vector<ExportItem> items, std::filesystem::path folder, Repaint repaint);
};

}  // namespace brisolt::jobs
