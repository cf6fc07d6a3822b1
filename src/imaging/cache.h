// The on-disk preview cache: JPEGs named by cache key and size, in shard folders, written so that
// readers never see half a file.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string_view>

#include "base/atomic_file.h"
#include "imaging/error.h"

namespace brisolt::imaging {

enum class PreviewSize : std::uint8_t { Thumb, Large };

std::string_view to_string(PreviewSize size);  // "Thumb", "Large"
std::string_view suffix(PreviewSize size);     // "t", "l2"

namespace cache {

using imaging::PreviewSize;

// Counts temporary names taken by this process (one per store).
namespace tempfile_in {
extern std::atomic<std::uint64_t> COUNTER;
}

// The catalog's key forms: 64 lower-case hex digits, optionally followed by "-e" and 16 lower-case
// hex digits. Keys can arrive from other machines; no other text ever becomes a path.
bool valid_key(std::string_view key);

// A short checksum (the first 8 bytes of the BLAKE3 of the bytes, in hex) kept with every preview
// put stores, as an extended attribute of the file, so the JPEG bytes every other reader sees stay
// as they were given. Previews of older builds, and those on file systems without extended
// attributes, have none.
inline constexpr char kChecksumAttribute[] = "user.brisolt.b3";

// What a preview's checksum says of the bytes read from it.
enum class Checksum { Matches, Differs, Absent };
// `fd` is the preview file the bytes were read from.
Checksum check(int fd, std::span<const std::uint8_t> bytes);

class PreviewCache {
 public:
  explicit PreviewCache(std::filesystem::path root) : root_(std::move(root)) {}
  const std::filesystem::path& root() const { return root_; }

  // root/<first two characters>/<key>-<suffix>.jpg, whether or not it exists; none for a key
  // that is not of the catalog's forms.
  std::optional<std::filesystem::path> path(std::string_view key, PreviewSize size) const;

  // The path when it names an existing regular file (links followed); anything else is a miss.
  std::optional<std::filesystem::path> get(std::string_view key, PreviewSize size) const;

  // Stores the bytes through a temporary file in the shard folder renamed over the target; returns
  // the final path. On failure the temporary file is removed and the previous preview stays.
  [[nodiscard]] std::expected<std::filesystem::path, Error> put(
      std::string_view key, PreviewSize size, std::span<const std::uint8_t> bytes,
      const base::FileOps& ops = base::FileOps::system()) const;

 private:
  std::filesystem::path root_;
};

}  // namespace cache

using cache::PreviewCache;

}  // namespace brisolt::imaging
