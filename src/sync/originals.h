// Bringing originals to this machine: one photo's missing files on request, racing a nearby
// machine against the archive; and the background pass that fetches the originals that belong
// here within a free-space floor.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string_view>
#include <unordered_set>

#include "catalog/local.h"
#include "model/ids.h"
#include "sync/error.h"
#include "sync/filing.h"
#include "sync/media.h"
#include "sync/nearby.h"

namespace brisolt::catalog {
struct Catalog;
}

namespace brisolt::sync {

// The nearby machine's head start before the archive download begins, and the polling period.
inline constexpr std::chrono::milliseconds kHeadStart{800};
inline constexpr std::chrono::milliseconds kRacePoll{50};
inline constexpr std::chrono::milliseconds kPauseStep{100};

inline constexpr uint64_t kFetchFloor = 20'000'000'000;
inline constexpr size_t kFetchBatch = 200;
inline constexpr int64_t kAbsentForMs = 1'800'000;         // an "absent" mark counts while younger
inline constexpr int64_t kOpenedWithinMs = 1'209'600'000;  // 14 days
inline constexpr int64_t kRecentSeconds = 2'592'000;       // 30 days
inline constexpr std::string_view kBringingHere = "Bringing originals here";

// (done, total, from): bytes of this call's files so far, their sum, and the sending machine's
// name while one is raced (empty until it is known).
using BringProgress = std::function<void(uint64_t, uint64_t, std::optional<std::string_view>)>;

// The fill that asks the nearby machines; `found` receives what fetch answered.
Fill from_nearby(std::shared_ptr<Nearby> nearby, std::string blake3, std::function<void(uint64_t)> progress,
                 std::function<void(std::string_view)> name, std::shared_ptr<Found> found);

// Brings every file of the photo that this machine lacks; the number brought.
[[nodiscard]] Result<uint64_t> bring_back(catalog::Catalog& catalog, Media& media, const model::AssetId& asset,
                                          const std::filesystem::path& folder, const BringProgress& progress);

// Free bytes on the volume holding `path`, or none when it cannot be told.
std::optional<uint64_t> free_bytes(const std::filesystem::path& path);

struct FetchArgs {
  std::filesystem::path folder;
  bool all = false;
  std::unordered_set<model::AssetId> stored;
  uint64_t floor = kFetchFloor;
  std::function<std::optional<uint64_t>()> probe;
  const std::atomic<bool>* stop = nullptr;
  Report report;
};

// The files that belong here and are missing, in fetch order (the selection step of the pass),
// given the archive's and nearby machines' availability and the ledger.
struct Selection {
  std::vector<catalog::query::MediaFile> files;
  std::unordered_set<std::string> nearby_absent;
  std::unordered_set<std::string> archive_absent;
};
[[nodiscard]] Result<Selection> select_originals(catalog::Catalog& catalog, const FetchArgs& args, bool archive,
                                                 bool nearby);

// The background pass; ends without error on stop or when the disk would fill past the floor.
[[nodiscard]] Result<void> fetch_originals(catalog::Catalog& catalog, Media& media, const FetchArgs& args);

}  // namespace brisolt::sync
