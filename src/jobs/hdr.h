// Merging the photos of one exposure bracket into a 16-bit TIFF beside the reference photo,
// importing it as a new photo and stacking it with its sources as cover.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "catalog/catalog.h"
#include "imaging/cache.h"
#include "import/error.h"
#include "jobs/internal/new_file.h"
#include "merge/tiff.h"
#include "model/ids.h"

namespace brisolt::jobs::hdr {

struct Merged {
  std::filesystem::path path;  // the TIFF written
  model::AssetId asset;        // the new photo
  std::size_t frames = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  bool from_proxy = false;  // some frame was rendered from a proxy file
};

// Seams for tests; production uses the defaults.
struct Env {
  const internal::NewFileOps* ops = &internal::NewFileOps::system();
};

inline constexpr unsigned kLastMergeNumber = 9999;

// "{stem}-HDR.tif" for n = 0; "{stem}-HDR-{n + 1}.tif" after, so numbering starts at 2.
std::string merge_name(const std::string& stem, unsigned n);

[[nodiscard]] import::Result<Merged> merge(catalog::Catalog& catalog, const imaging::PreviewCache& cache,
                                           std::span<const model::AssetId> ids, const std::filesystem::path& originals,
                                           const Env& env = {});

[[nodiscard]] import::Result<model::AssetId> import_merged(catalog::Catalog& catalog,
                                                           const imaging::PreviewCache& cache,
                                                           const std::filesystem::path& tiff,
                                                           const catalog::query::AssetDetail& reference,
                                                           std::uint32_t width, std::uint32_t height);

[[nodiscard]] import::Result<void> stack_with(catalog::Catalog& catalog, const model::AssetId& merged,
                                              std::span<const catalog::query::AssetDetail> sources);

// True for the names a merge makes: "...-HDR.tif" and "...-HDR-{digits}.tif" (case-sensitive).
bool is_merge_name(std::string_view name);

// The text with NUL and every character outside 7-bit ASCII replaced by "?" (one per UTF-8
// sequence, one per invalid byte), so that the TIFF writer takes it.
std::string ascii_text(std::string_view text);

// The descriptive texts of the merged file for a reference photo and the sources' names.
merge::Provenance provenance(const model::AssetMeta& reference, std::span<const std::string> names);

}  // namespace brisolt::jobs::hdr
