// What the media runner shares with the window: where originals go, its status record and the
// keep-undecided flag. The runner itself is not in this build; these records are what the window
// reads.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "model/ids.h"
#include "sync/share.h"

namespace brisolt::desktop::media {

// Set while this machine has not chosen how much to keep; the media runner frees no space then.
extern std::atomic<bool> KEEP_UNDECIDED;

struct MediaPaths {
  std::filesystem::path catalog;
  std::filesystem::path previews;
  std::filesystem::path originals;
  std::shared_ptr<std::atomic<bool>> optimize_storage;
};

struct Fetch {
  model::AssetId asset;
  std::chrono::steady_clock::time_point started;
  std::uint64_t received = 0, total = 0;
  bool from_peer = false;
};

struct MediaStatus {
  std::optional<const char*> activity;  // "Sending previews", "Fetching previews", "Backing up originals"
  std::uint64_t done = 0, total = 0;
  std::vector<std::pair<std::chrono::steady_clock::time_point, std::uint64_t>> pace;
  std::vector<sync::Share> shares;
  std::map<model::CollectionId, std::pair<std::uint64_t, std::uint64_t>> album_progress;
  std::uint64_t archive_gb = 0;
  std::uint64_t archive_bytes = 0;
  std::optional<Fetch> fetch;
  std::string peer_name;
  std::optional<model::AssetId> only_elsewhere;
};

}  // namespace brisolt::desktop::media
