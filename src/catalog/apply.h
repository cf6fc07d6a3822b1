// Last-writer-wins application of operations to the catalog's tables, and the full-text rows.
#pragma once

#include <cstdint>
#include <string_view>
#include <unordered_set>

#include "catalog/error.h"
#include "catalog/sqlite.h"
#include "model/hlc.h"
#include "model/ids.h"
#include "model/op.h"

namespace brisolt::catalog::apply {

// Photos whose search text may have changed in the current batch.
using Touched = std::unordered_set<model::AssetId>;

// Applies one operation inside the caller's transaction. Stale stamps, missing rows and
// existing placeholders are not failures.
[[nodiscard]] Result<void> apply(Connection& conn, const model::Op& op, Touched& touched);

[[nodiscard]] Result<void> ensure_asset(Connection& conn, const model::AssetId& asset, std::string_view library);
[[nodiscard]] Result<void> ensure_keyword(Connection& conn, const model::KeywordId& keyword, std::string_view library);
// The keyword-name register; when it changed, every photo carrying the keyword is touched.
[[nodiscard]] Result<void> set_keyword_name(Connection& conn, const model::KeywordId& keyword, std::string_view name,
                                            const model::Stamp& stamp, Touched& touched);

// The full-text rowid of a photo: the last 16 hex digits of its identifier text as an unsigned
// number with the top bit cleared (0 when they do not parse).
int64_t fts_rowid(std::string_view asset_text);

// Rewrites the search row of each photo in the set (deleting it for photos not created).
[[nodiscard]] Result<void> reindex(Connection& conn, const Touched& assets);
// Empties the search table and writes a row for every created photo.
[[nodiscard]] Result<void> reindex_all(Connection& conn);

}  // namespace brisolt::catalog::apply
