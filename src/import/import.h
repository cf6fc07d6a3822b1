// The import run: scan a folder, leave out what the library holds, process the rest in parallel
// batches, commit each batch with its local file records, settle expected originals, report.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "catalog/catalog.h"
#include "imaging/cache.h"
#include "import/error.h"
#include "import/io.h"
#include "import/library.h"
#include "import/process.h"
#include "metadata/xmp.h"
#include "model/op.h"

namespace brisolt::import {

struct Options {
  std::vector<std::string> keywords;             // keyword paths tagged on every imported photo
  std::optional<std::filesystem::path> copy_to;  // copy into the dated originals tree under it
  uint32_t batch = 64;                           // groups per parallel batch and commit; 0 counts as 1
  // Import a group only when all its files are listed (compared with their folders resolved).
  std::optional<std::set<std::filesystem::path>> only;
};

struct Report {
  std::vector<std::pair<std::filesystem::path, Error>> failures;
  std::vector<std::filesystem::path> unpreviewed;
  uint64_t groups = 0;
  uint64_t done = 0;
  uint64_t imported = 0;
  uint64_t duplicates = 0;
  uint64_t known = 0;
  uint64_t failed = 0;
  uint64_t matched = 0;
  uint64_t bytes = 0;
  bool cancelled = false;
};

using Progress = std::function<void(const Report&)>;

// Resources of a run; the defaults serve production.
struct RunEnv {
  const Io* io = &Io::system();
  uint64_t memory_max = process::kMemoryMax;
  // Bytes the groups of one batch may hold in memory at once.
  uint64_t batch_memory = uint64_t{512} << 20;
  // While another import holds the library: wait for it, or refuse with Error::busy().
  bool wait_for_library = true;
  // Called between tries while waiting; the default pauses a tenth of a second.
  std::function<void()> pause;
};

// Blocking, on the calling thread; the groups of a batch run on the shared pool. Holds the
// library's ImportLock for the whole run (a cancel while waiting for it ends the run cancelled).
// The cancel flag is read once before each batch; the progress callback runs on this thread once
// before the first batch and after each committed batch. A photo whose bytes the catalog gained
// meanwhile (from another writer) is found again inside the commit and counted as a duplicate.
[[nodiscard]] Result<Report> import(catalog::Catalog& catalog, const imaging::PreviewCache& cache,
                                    const std::filesystem::path& root, const Options& options,
                                    const std::atomic<bool>* cancel, const Progress& progress, const RunEnv& env = {});

// The "asset_set" operations and tags an XMP packet gives a photo; keyword levels are created
// (and committed) as needed.
[[nodiscard]] catalog::Result<std::vector<model::OpBody>> xmp_ops(catalog::Catalog& catalog,
                                                                  const model::AssetId& asset, metadata::xmp::Xmp xmp);

}  // namespace brisolt::import
