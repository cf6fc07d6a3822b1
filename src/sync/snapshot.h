// Catalog snapshots on the server: the newest one's record, the gzip transfer form, and the
// thresholds that decide when one is loaded or uploaded.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "base/json.h"
#include "sync/error.h"

namespace brisolt::sync {

inline constexpr int64_t kBootstrapFrom = 1000;  // least seq an empty catalog starts from
inline constexpr std::chrono::seconds kSnapshotCheckEvery{1800};
inline constexpr int64_t kFirstSnapshotAt = 5000;    // cursor from which a first one is uploaded
inline constexpr int64_t kSnapshotDistance = 20000;  // cursor past the newest that makes a new one
inline constexpr int kSnapshotGzipLevel = 6;
inline constexpr std::chrono::seconds kSnapshotConnectTimeout{20};
inline constexpr std::chrono::seconds kSnapshotTimeout{900};
// Unpacking stops rather than leave less than this free on the temporary folder's volume.
inline constexpr uint64_t kUnpackKeepFree = uint64_t{1} << 30;

// The folders snapshots are written and unpacked in, in the system's temporary folder.
inline constexpr std::string_view kSnapshotFolderPrefix = "brisolt-snapshot-";

// Removes the snapshot folders in `temp` that a killed run left (unchanged for
// base::kLeftoverAge and not locked by a live one); runs before each new folder is made.
size_t sweep_snapshot_folders(const std::filesystem::path& temp);

struct Latest {
  int64_t seq = 0;
  std::string sha256;
  friend bool operator==(const Latest&, const Latest&) = default;
};

[[nodiscard]] std::expected<Latest, json::Error> read_latest(std::string_view text);

// The file as one gzip member at `level` (no name, no comment, modification time 0), read a
// piece at a time.
[[nodiscard]] Result<std::string> gzip_file(const std::filesystem::path& path, int level);
// Decodes one gzip member into a new file at `to`, stopping with BadReply "snapshot unpack: ..."
// on bad data or when writing more would leave less than `keep_free` bytes on its volume.
[[nodiscard]] Result<void> gunzip_to_file(std::string_view gz, const std::filesystem::path& to, uint64_t keep_free);

}  // namespace brisolt::sync
