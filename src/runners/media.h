// What the media runner shares with the window: where originals go, its status record and the
// keep-undecided flag.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "model/ids.h"
#include "peers/nearby.h"
#include "runners/requests.h"
#include "sync/shares.h"

namespace brisolt::desktop::media {

// Set while this machine has not chosen how much to keep; the media runner frees no space then.
extern std::atomic<bool> KEEP_UNDECIDED;

struct MediaPaths {
  std::filesystem::path catalog;
  std::filesystem::path previews;
  std::filesystem::path originals;
  std::shared_ptr<std::atomic<bool>> optimize_storage;
};

// What the media runner publishes; readers copy the whole record under its mutex.
struct MediaStatus {
  std::string fetching_from;  // the Mac the original being fetched comes from; kept after
  Pace pace;                  // samples of backup_sent
  std::vector<peers::NearbyMac> macs;
  std::vector<brisolt::sync::shares::Share> shares;
  std::optional<std::string> preview_error;
  std::optional<std::string> original_error;
  std::optional<base::SteadyTime> fetching_since;
  model::AssetId fetching_asset;  // meaningful while fetching_since is set
  std::uint64_t fetching_received = 0;
  std::uint64_t fetching_total = 0;
  bool fetching_nearby = false;
  std::map<model::CollectionId, std::pair<std::uint64_t, std::uint64_t>> kept_albums;  // (all here, photos)
  std::uint64_t previews_sent = 0;
  std::uint64_t previews_fetched = 0;
  std::uint64_t originals_fetched = 0;
  std::uint64_t previews_total = 0;
  std::uint64_t previews_done = 0;
  std::optional<const char*> stage;  // "Sending previews", "Fetching previews", ...
  std::uint64_t stage_done = 0;
  std::uint64_t stage_total = 0;  // megabytes for "Backing up originals"
  std::uint64_t archive_gb = 0;   // 0: no backup
  std::uint64_t archived_bytes = 0;
  std::uint64_t to_archive_bytes = 0;
  std::uint64_t cloud_only = 0;
  std::uint64_t freed_count = 0;
  std::uint64_t freed_bytes = 0;
  std::uint64_t backup_sent = 0;
  bool peers_on = false;
  std::optional<model::AssetId> unavailable;
};

}  // namespace brisolt::desktop::media
