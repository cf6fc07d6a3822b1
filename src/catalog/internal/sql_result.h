// Turning SQLite failures into catalog errors, and reading common row shapes, for the catalog's
// own sources.
#pragma once

#include <expected>
#include <unordered_set>
#include <utility>

#include "catalog/catalog.h"
#include "catalog/error.h"

namespace brisolt::catalog::internal {

inline Error sql_error(SqliteError e) { return Error::sqlite(std::move(e)); }

// The photo ids in the first column of every row of `stmt`.
inline Result<std::unordered_set<model::AssetId>> asset_id_set(Statement& stmt) {
  std::unordered_set<model::AssetId> out;
  for (;;) {
    auto row = stmt.step();
    if (!row) return std::unexpected(sql_error(std::move(row.error())));
    if (!*row) break;
    auto id = parse_id<model::AssetId>(stmt.text(0));
    if (!id) return std::unexpected(std::move(id.error()));
    out.insert(*id);
  }
  return out;
}

}  // namespace brisolt::catalog::internal

// Returns the SQLite failure of `expr` (a SqlResult) from the enclosing function as a catalog error.
#define TRY_SQL(expr)                                                                                 \
  do {                                                                                                \
    if (auto brisolt_r_ = (expr); !brisolt_r_)                                                        \
      return std::unexpected(::brisolt::catalog::internal::sql_error(std::move(brisolt_r_.error()))); \
  } while (0)
