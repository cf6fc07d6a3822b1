#include "runners/source.h"

#include <algorithm>

#include "imaging/kind.h"

namespace brisolt::desktop::previews {

std::optional<jobs::Source> source_for(catalog::Catalog& catalog, const catalog::query::AssetRow& row) {
  auto files = catalog.asset_files(row.id);
  if (!files) return std::nullopt;
  jobs::Source source;
  source.asset = row.id;
  source.develop = row.develop;
  source.orientation = row.orientation;
  bool has_original = false;
  for (const auto& f : *files) {
    if (f.role != model::FileRole::original && f.role != model::FileRole::alternate) continue;
    has_original = true;
    if (!f.path) source.original_missing = true;
  }
  for (const auto& f : *files) {
    const bool candidate = f.role == model::FileRole::original || f.role == model::FileRole::alternate ||
                           (f.role == model::FileRole::proxy && !has_original);
    if (!candidate || !f.path) continue;
    const std::filesystem::path path(*f.path);
    if (auto kind = imaging::kind::classify(path)) source.files.emplace_back(path, *kind);
  }
  std::stable_partition(source.files.begin(), source.files.end(),
                        [](const auto& f) { return f.second == imaging::FileKind::Image; });
  return source;
}

}  // namespace brisolt::desktop::previews
