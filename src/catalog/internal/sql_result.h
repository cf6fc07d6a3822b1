// Turning SQLite failures into catalog errors, and reading common row shapes, for the catalog's
// own sources.
#pragma once

#include <sqlite3.h>

#include <expected>
#include <string_view>
#include <unordered_set>
#include <utility>

#include "catalog/catalog.h"
#include "catalog/error.h"

namespace brisolt::catalog::internal {

inline Error sql_error(SqliteError e) { return Error::sqlite(std::move(e)); }

// Steps to the next row: true for a row, false at the end.
inline Result<bool> next(Statement& s) {
  auto row = s.step();
  if (!row) return std::unexpected(sql_error(std::move(row.error())));
  return *row;
}

// A statement prepared afresh (its text varies, or it runs once per call).
inline Result<Statement> prepare(Connection& conn, std::string_view sql) {
  auto s = conn.prepare(sql);
  if (!s) return std::unexpected(sql_error(std::move(s.error())));
  return std::move(*s);
}

// Catalog and snapshot files may come from elsewhere: no code run through their schema, no
// writable schema.
inline Result<void> harden(Connection& conn) {
  int on = 0;
  for (auto [option, value] : {std::pair{SQLITE_DBCONFIG_DEFENSIVE, 1}, std::pair{SQLITE_DBCONFIG_TRUSTED_SCHEMA, 0}})
    if (int rc = sqlite3_db_config(conn.handle(), option, value, &on); rc != SQLITE_OK)
      return std::unexpected(sql_error(conn.last_error(rc)));
  return {};
}

// The photo ids in the first column of every row of `stmt`.
inline Result<std::unordered_set<model::AssetId>> asset_id_set(Statement& stmt) {
  std::unordered_set<model::AssetId> out;
  for (;;) {
    auto row = next(stmt);
    if (!row) return std::unexpected(std::move(row.error()));
    if (!*row) break;
    auto id = parse_id<model::AssetId>(stmt.text(0));
    if (!id) return std::unexpected(std::move(id.error()));
    out.insert(*id);
  }
  return out;
}

}  // namespace brisolt::catalog::internal

// Declares `var` as the result of `expr` (a Result), returning its error from the enclosing
// function.
#define CATALOG_TRY(var, expr) \
  auto var = (expr);           \
  if (!var) return std::unexpected(std::move(var.error()))

// Returns the SQLite failure of `expr` (a SqlResult) from the enclosing function as a catalog error.
#define TRY_SQL(expr)                                                                                 \
  do {                                                                                                \
    if (auto brisolt_r_ = (expr); !brisolt_r_)                                                        \
      return std::unexpected(::brisolt::catalog::internal::sql_error(std::move(brisolt_r_.error()))); \
  } while (0)
