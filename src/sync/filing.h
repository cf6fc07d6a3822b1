// Filing an original that comes back to this machine: streamed into a hidden partial file while
// hashed, checked against its BLAKE3, moved into the dated folder under its own name (numbered
// when another file holds it), never over a file.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/atomic_file.h"
#include "base/hash.h"
#include "catalog/local.h"
#include "sync/error.h"
#include "sync/http.h"
#include "sync/nearby.h"

namespace brisolt::catalog {
struct Catalog;
}

namespace brisolt::sync {

inline constexpr std::string_view kNotNeeded = "not needed any more";
inline constexpr std::string_view kChecksumDiffers = "the download doesn't match the photo (checksum)";
// The bytes came past the size the catalog holds for the file; "{} bytes" follows.
inline constexpr std::string_view kLargerThanThePhoto = "the download is larger than the photo";
inline constexpr std::string_view kFromServer = "dl";
inline constexpr std::string_view kFromNearby = "near";

// The system calls of filing; rename must never replace (tests fail the Nth call).
const base::FileOps& filing_ops();

// The writer a fill callback writes the original into.
class Hashing {
 public:
  // `limit`: the bytes the original has; one byte more fails the write that brings it.
  Hashing(int fd, const std::atomic<bool>* stop, const base::FileOps& ops, uint64_t limit = UINT64_MAX)
      : stop_(stop), fd_(fd), ops_(&ops), limit_(limit) {}

  // One write call; fails with "not needed any more" once the stop flag is set, and without
  // writing anything when the bytes would pass the limit.
  [[nodiscard]] IoResult<size_t> write(std::span<const uint8_t> bytes);
  [[nodiscard]] IoResult<void> write_all(std::span<const uint8_t> bytes);
  [[nodiscard]] IoResult<void> flush() { return {}; }
  // This writer as the sink of a nearby transfer.
  Sink sink() {
    return [this](std::span<const uint8_t> b) { return write_all(b); };
  }

  std::string finish_hex() const { return hasher_.finish_hex(); }

 private:
  base::Blake3 hasher_;
  const std::atomic<bool>* stop_;
  int fd_;
  const base::FileOps* ops_;
  uint64_t limit_;
  uint64_t written_ = 0;
};

// Writes the whole original into the writer: true; the source does not hold it: false.
using Fill = std::function<IoResult<bool>(Hashing&)>;

// Checks of synced text before it names a path. The dated folder below the root ("2023/2023-05-01"
// or "undated"); an error for a date that is not a real YYYY-MM-DD.
[[nodiscard]] IoResult<std::filesystem::path> dated_folder(const std::optional<std::string>& capture_time);
// The final file name: the last component of `name`, else the hash.
std::string final_name(std::string_view name, std::string_view blake3);
bool valid_blake3(std::string_view hex);
// The longest file name most disks take, in bytes.
inline constexpr size_t kNameMax = 255;
// Candidate `n` for `base_name` ("IMG.JPG", then "IMG-1.JPG", ...), its stem cut at whole UTF-8
// characters so that the whole name, number and extension included, fits `name_max` bytes.
std::string candidate_name(std::string_view base_name, uint64_t n, size_t name_max = kNameMax);

// Files one original: a path, none when the fill said the source does not hold it, or an error.
// No partial file is left behind on any error.
[[nodiscard]] IoResult<std::optional<std::filesystem::path>> file_with(const catalog::query::MediaFile& file,
                                                                       const std::filesystem::path& root,
                                                                       std::string_view tag,
                                                                       const std::atomic<bool>* stop, const Fill& fill,
                                                                       const base::FileOps& ops = filing_ops());

// Copies a reply's body into the writer in blocks of 65,536 bytes, calling `progress` after each.
[[nodiscard]] IoResult<bool> copy_reply(Download& reply, const std::function<void(uint64_t)>& progress, Hashing& out);

// file_with for a server download ("dl", no stop flag).
[[nodiscard]] IoResult<std::filesystem::path> file_it(Download reply, const catalog::query::MediaFile& file,
                                                      const std::filesystem::path& root);

// Removes the partial files a killed transfer left in the dated folders below `root` (unchanged
// for base::kLeftoverAge and not locked by a transfer under way); returns how many went.
size_t sweep_partials(const std::filesystem::path& root);

// Records the filed path (and its modification time) as this machine's copy of the file.
[[nodiscard]] Result<void> record_filed(catalog::Catalog& catalog, const catalog::query::MediaFile& file,
                                        const std::filesystem::path& path);

}  // namespace brisolt::sync
