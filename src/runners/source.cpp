/*
 * Builds the list of local files to render a photo from, in three passes over its catalog rows:
 * which files are here, whether an original or alternate is recorded, and which files to offer.
 * Image files are then moved ahead of the other kinds.
 */
#include "runners/source.h"

#include <algorithm>
#include <vector>

#include "base/files.h"
#include "imaging/kind.h"

namespace brisolt::desktop::previews {

std::optional<jobs::Source> source_for(catalog::Catalog& catalog, const catalog::query::AssetRow& row) {
  auto files = catalog.asset_files(row.id);
  if (!files) return std::nullopt;
  jobs::Source source;
  source.asset = row.id;
  source.develop = row.develop;
  source.orientation = row.orientation;
  // A recorded file that was removed counts as not here, so the photo is asked for elsewhere.
  std::vector<bool> here(files->size());
  for (size_t i = 0; i < files->size(); ++i) here[i] = (*files)[i].path && !base::gone(*(*files)[i].path);
  bool has_original = false;
  // This needs a pass of its own because a proxy's row may come before the original's. A recorded
  // original rules proxies out even when it is missing: a gone original beside a present proxy
  // gives original_missing and no files.
  for (size_t i = 0; i < files->size(); ++i) {
    const auto& f = (*files)[i];
    if (f.role != model::FileRole::original && f.role != model::FileRole::alternate) continue;
    has_original = true;
    if (!here[i]) source.original_missing = true;
  }
  for (size_t i = 0; i < files->size(); ++i) {
    const auto& f = (*files)[i];
    const bool candidate = f.role == model::FileRole::original || f.role == model::FileRole::alternate ||
                           (f.role == model::FileRole::proxy && !has_original);
    if (!candidate || !here[i]) continue;
    const std::filesystem::path path(*f.path);
    if (auto kind = imaging::kind::classify(path)) source.files.emplace_back(path, *kind);
  }
  // Stable, so the catalog's order holds within each group: video a, image b, image c become b, c,
  // a.
  std::stable_partition(source.files.begin(), source.files.end(),
                        [](const auto& f) { return f.second == imaging::FileKind::Image; });
  return source;
}

}  // namespace brisolt::desktop::previews
