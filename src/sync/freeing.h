// Giving disk space back: deleting local originals that the archive holds, either every one that
// is eligible (a sweep) or, below a floor of free space, enough to reach the floor plus 5 GB.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <unordered_set>

#include "model/ids.h"
#include "sync/error.h"
#include "sync/media.h"

namespace brisolt::catalog {
struct Catalog;
}

namespace brisolt::sync {

inline constexpr uint64_t kFreeMargin = 5'000'000'000;  // aimed for above the floor
inline constexpr uint64_t kLookEvery = 2'000'000'000;   // bytes deleted between looks at free space
inline constexpr size_t kFreeBatch = 50;

// Where the freeing of one file has got to, for a test that stops the process there.
enum class FreeStep { Checked, Forgotten, Unlinked };

struct FreeArgs {
  std::filesystem::path folder;  // only files inside it are deleted
  bool sweep = false;
  uint64_t floor = 0;  // free space below which a call that is not a sweep acts; 0: never
  std::unordered_set<model::AssetId> keep;
  std::function<std::optional<uint64_t>()> probe;  // free bytes on the volume now
  Report report;
  // Test seams: told each step of each file; the unlink call (0 or -1 with errno set).
  std::function<void(FreeStep)> step;
  std::function<int(int dir_fd, const char* name)> unlink;
};

// Deletes an original only when the ledger says the archive received it, the archive holds it
// now, and the file still is what was imported: the same size and modification time, or else
// the same BLAKE3. The catalog forgets the local path before the file goes (and takes it back
// when the deletion fails), so a stop in between never leaves a path to a missing file. Recorded
// paths whose files are gone are forgotten on the way.
[[nodiscard]] Result<void> free_up(catalog::Catalog& catalog, Media& media, const FreeArgs& args);

}  // namespace brisolt::sync
