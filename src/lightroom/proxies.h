// Proxies from a Lightroom library's renditions: JPEGs of the library's own, registered as
// "proxy" files, for every Lightroom photo whose original is not in the catalog yet.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "base/atomic_file.h"
#include "catalog/catalog.h"
#include "imaging/cache.h"
#include "lightroom/error.h"
#include "lightroom/lrcat.h"
#include "model/meta.h"

namespace brisolt::lightroom::proxies {

struct ProxyTask {
  size_t index = 0;                     // in the LrCatalog's assets
  std::optional<model::AssetId> asset;  // the existing asset to add the proxy to
};

struct Prepared {
  model::FileMeta file;
  std::filesystem::path path;
  size_t index = 0;
  model::AssetId asset;  // used only for a new photo
};

struct ProxyReport {
  std::vector<std::string> failures;
  uint64_t new_with_proxy = 0;
  uint64_t new_without_proxy = 0;
  uint64_t filled = 0;
  uint64_t remade = 0;
  uint64_t present = 0;
  uint64_t waiting = 0;
  uint64_t bytes = 0;
};

// Nothing usable, an error text, or the made proxy.
using PrepareResult = std::variant<std::monostate, std::string, Prepared>;

using Progress = std::function<void(uint64_t done, uint64_t total)>;

inline constexpr std::string_view kLedgerKind = "stand-in";
inline constexpr std::string_view kLedgerState = "v2";

[[nodiscard]] Result<ProxyReport> create_proxies(catalog::Catalog& cat, const imaging::cache::PreviewCache& cache,
                                                 const lrcat::LrCatalog& lr, const lrcat::Renditions& renditions,
                                                 const std::filesystem::path& proxies_dir, const Progress& progress);

// One photo's proxy; touches only its proxy file and thumbnail (safe on pool threads).
PrepareResult prepare(const lrcat::LrAsset& asset, size_t index, const lrcat::Renditions& renditions,
                      const imaging::cache::PreviewCache& cache, const std::filesystem::path& proxies_dir);

// A smart preview: some component of its path is exactly "proxies".
bool is_smart(const std::filesystem::path& path);

// The order renditions are tried in: class, then long side descending (stable).
std::vector<lrcat::Rendition> preference(std::vector<lrcat::Rendition> list);

// Creates the parent folders and writes the file whole through a unique temporary name.
[[nodiscard]] std::expected<void, base::IoError> write_atomic(const std::filesystem::path& path,
                                                              std::span<const uint8_t> bytes);

model::AssetMeta meta(const lrcat::LrAsset& asset);

}  // namespace brisolt::lightroom::proxies
