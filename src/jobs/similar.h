// The similar pass over the library: fingerprints of cached thumbnails, then stacks of brackets,
// bursts and RAW+JPEG pairs among photos whose stack was never set, and duplicate groups.
#pragma once

#include <atomic>
#include <cstddef>
#include <string>
#include <unordered_map>
#include <vector>

#include "catalog/catalog.h"
#include "imaging/cache.h"
#include "import/error.h"
#include "model/ids.h"
#include "model/values.h"
#include "similar/similar.h"

namespace brisolt::jobs::similar {

using brisolt::similar::Group;

struct Scan {
  std::vector<Group> stacks;                            // brackets, bursts, then pairs
  std::vector<std::vector<model::AssetId>> duplicates;  // each of at least two photos
  std::size_t fingerprinted = 0;                        // fingerprints computed and stored by this scan
  std::size_t unfingerprinted = 0;                      // photos with a capture time but no fingerprint

  std::size_t count(model::StackKind kind) const;
};

// Reads the catalog, fingerprints thumbnails that have none yet (on the shared pool), stores the
// new fingerprints and returns what it found. Only the catalog's error ends it, or `stop` once
// set (an error then, with nothing stored).
[[nodiscard]] catalog::Result<Scan> scan(catalog::Catalog& catalog, const imaging::PreviewCache& cache,
                                         const std::atomic<bool>* stop = nullptr);

// One stack_create and one asset_set per member for each group, all in one commit. Returns the
// number of stacks made.
[[nodiscard]] import::Result<std::size_t> apply(catalog::Catalog& catalog, const std::vector<Group>& groups);

// Whether every member's thumbnail lines up with the cover's; members without a usable thumbnail
// are skipped, and a cover without one lines up.
bool lines_up(const Group& group, const std::unordered_map<model::AssetId, std::string>& keys,
              const imaging::PreviewCache& cache);

// The fixed parameters of the pass.
inline constexpr std::uint32_t kTwinDistance = 24;
inline constexpr std::uint32_t kDuplicateDistance = 4;

}  // namespace brisolt::jobs::similar
