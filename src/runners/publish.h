// Keeping the server's side of every shared album current, on the media thread once per cycle:
// the large rendition of each photo of each live share, and its manifest when it changed; and the
// large renditions that other parties asked this machine for. Renditions come from the preview
// cache, from the photo's file on this machine, or from a backup copy fetched for a moment.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "catalog/catalog.h"
#include "imaging/cache.h"
#include "jobs/source.h"
#include "sync/error.h"
#include "sync/media.h"
#include "sync/shares.h"

namespace brisolt::sync {
class Session;
}

namespace brisolt::desktop::shares {

// How much one call may do; the rest waits for later cycles.
struct Budget {
  static constexpr uint32_t kUploads = 40;
  static constexpr uint32_t kFetches = 20;
  uint32_t uploads = kUploads;  // renditions still to upload
  uint32_t fetches = kFetches;  // backup copies still to fetch
};

// A backup copy may run past its recorded size by this much before it is refused.
inline constexpr uint64_t kCopyMargin = uint64_t{1} << 20;

// The BLAKE3 hex and file name of a photo's first original.
using OriginalPair = std::pair<std::string, std::string>;

// The large rendition's size from the catalog's stored size and orientation: upright, fitted in
// the large preview's edge. None without both stored sides.
std::optional<std::pair<uint32_t, uint32_t>> large_size(std::optional<std::pair<uint32_t, uint32_t>> stored,
                                                        std::optional<uint8_t> orientation);

// One manifest photo from a listed row and its stored size (`Catalog::pixel_size`): none for a row
// without a cache key. Its size is `large_size`, whatever previews this machine holds, so that
// every machine writes the same bytes for the same rows; the original is named only when the
// archive holds its key.
std::optional<brisolt::sync::shares::Photo> photo_for(const std::unordered_set<std::string>& archived,
                                                      const catalog::query::AssetRow& row,
                                                      std::optional<std::pair<uint32_t, uint32_t>> stored_size,
                                                      const std::optional<OriginalPair>& original);

// Lists the library's shares and, for each unexpired one, uploads missing renditions and
// publishes its manifest when its hash differs from the server's. A failing share is logged and
// the next one goes on. The listed shares, expired ones included, or the listing's error.
[[nodiscard]] brisolt::sync::Result<std::vector<brisolt::sync::shares::Share>> publish_all(
    catalog::Catalog& catalog, brisolt::sync::Session& session, brisolt::sync::Media& media,
    const imaging::PreviewCache& cache);

// Uploads the large renditions the server was asked for, found by cache key or primary BLAKE3.
[[nodiscard]] brisolt::sync::Result<void> serve_wanted(catalog::Catalog& catalog, brisolt::sync::Media& media,
                                                       const imaging::PreviewCache& cache);

// Uploads the large renditions of the rows that the server lacks, within the budget; stops at the
// first failed upload.
[[nodiscard]] brisolt::sync::Result<void> send_large(catalog::Catalog& catalog, brisolt::sync::Media& media,
                                                     const imaging::PreviewCache& cache,
                                                     std::span<const catalog::query::AssetRow> rows, Budget& budget);

// A large rendition from a backup copy of the photo's original or alternate (JPEG first), held
// in a private temporary folder under `temp_root` only while it renders.
std::optional<std::vector<uint8_t>> from_backup(catalog::Catalog& catalog, brisolt::sync::Media& media,
                                                const catalog::query::AssetRow& row, const jobs::Source& source,
                                                const std::filesystem::path& temp_root);
std::optional<std::vector<uint8_t>> from_backup(catalog::Catalog& catalog, brisolt::sync::Media& media,
                                                const catalog::query::AssetRow& row, const jobs::Source& source);

// The extension of a file name's last component, in lower case, when it is letters and digits
// only; else none.
std::optional<std::string> extension_of(std::string_view name);
// 64 lower-case hex digits.
bool is_blake3_hex(std::string_view text);

}  // namespace brisolt::desktop::shares
