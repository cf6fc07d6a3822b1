// Catalog snapshots on the server: the newest one's record, the gzip transfer form, and the
// thresholds that decide when one is loaded or uploaded.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "base/json.h"
#include "sync/error.h"
#include "sync/http.h"

namespace brisolt::sync {

inline constexpr int64_t kBootstrapFrom = 1000;  // least seq an empty catalog starts from
inline constexpr std::chrono::seconds kSnapshotCheckEvery{1800};
inline constexpr int64_t kFirstSnapshotAt = 5000;    // cursor from which a first one is uploaded
inline constexpr int64_t kSnapshotDistance = 20000;  // cursor past the newest that makes a new one
inline constexpr int kSnapshotGzipLevel = 6;
inline constexpr std::chrono::seconds kSnapshotConnectTimeout{20};
inline constexpr std::chrono::seconds kSnapshotTimeout{900};
// A snapshot moving slower than 1 KiB a second over half a minute is given up.
inline constexpr LowSpeed kSnapshotLowSpeed{1024, std::chrono::seconds(30)};
// Unpacking stops rather than leave less than this free on the temporary folder's volume.
inline constexpr uint64_t kUnpackKeepFree = uint64_t{1} << 30;
// A snapshot may unpack to this many bytes per compressed byte (SQLite pages compress a few
// times over; a gzip bomb a thousand times), and to this many whatever its compressed size.
inline constexpr uint64_t kUnpackRatio = 100;
inline constexpr uint64_t kUnpackFloor = uint64_t{64} << 20;
inline constexpr uint64_t kUnpackLimit = uint64_t{64} << 30;
inline constexpr uint64_t kSnapshotDownloadLimit = uint64_t{16} << 30;  // compressed

// What a snapshot download may cost this computer.
struct SnapshotLimits {
  uint64_t download = kSnapshotDownloadLimit;  // compressed bytes
  uint64_t ratio = kUnpackRatio;
  uint64_t floor = kUnpackFloor;
  uint64_t unpacked = kUnpackLimit;
  uint64_t keep_free = kUnpackKeepFree;
};

// The unpacked bytes a snapshot of `compressed` bytes may grow to.
uint64_t unpack_limit(uint64_t compressed, const SnapshotLimits& limits);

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
// Compressed bytes in: up to buf.size() of them, 0 at the end.
using GzSource = std::function<Result<size_t>(std::span<uint8_t> buf)>;
// Unpacked bytes out, in order.
using GzSink = std::function<Result<void>(std::span<const uint8_t> bytes)>;

// Decodes one gzip member holding a SQLite database, however long, into `out`: the unpacked
// size, or BadReply "snapshot unpack: ..." on bad data, on a first block that is not a
// database, or once more than `limit` bytes would come out.
[[nodiscard]] Result<uint64_t> gunzip_stream(const GzSource& in, const GzSink& out, uint64_t limit);
// The same into a new file at `to`, stopping when writing more would leave less than
// `limits.keep_free` bytes on its volume; the limit comes from the compressed size.
[[nodiscard]] Result<void> gunzip_to_file(std::string_view gz, const std::filesystem::path& to,
                                          const SnapshotLimits& limits = {});
[[nodiscard]] Result<void> gunzip_file(const std::filesystem::path& from, const std::filesystem::path& to,
                                       const SnapshotLimits& limits = {});

}  // namespace brisolt::sync
