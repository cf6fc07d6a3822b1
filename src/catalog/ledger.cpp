/*
 * Keeps notes per kind and key in the media_ledger table and reads them back. Marking inserts or
 * overwrites a state with the current time, reading returns a whole kind as a map, and unmarking
 * deletes rows. The original aliases live in the same table under a kind of their own, with a
 * photo id as the state: they are written through media_mark, and the lookup parses the state back
 * into an id.
 */
#include "catalog/ledger.h"

#include <sqlite3.h>

#include "base/clock.h"
#include "catalog/catalog.h"
#include "catalog/internal/sql_result.h"

namespace brisolt::catalog {
namespace {

using internal::sql_error;

// Unix milliseconds of the wall clock; 0 before 1970.
int64_t now_millis() {
  base::WallTime t = base::wall_now();
  if (t.seconds < 0) return 0;
  // The part below a millisecond is cut off, not rounded: 12 s and 345,999,999 ns give 12345.
  return t.seconds * 1000 + static_cast<int64_t>(t.nanos / 1'000'000);
}

}  // namespace

// No transaction is opened here: when a key fails, the ones before it stay written unless the
// caller holds a transaction and rolls it back.
Result<void> Catalog::media_mark(std::string_view kind, std::span<const std::string> keys, std::string_view state) {
  // Read once, so that all keys of one call carry the same time.
  int64_t at = now_millis();
  for (const std::string& key : keys) {
    auto stmt = conn.cached(
        "INSERT INTO media_ledger (kind, key, state, at) VALUES (?1, ?2, ?3, ?4) ON CONFLICT(kind, key) DO UPDATE "
        "SET state = excluded.state, at = excluded.at");
    if (!stmt) return std::unexpected(sql_error(std::move(stmt.error())));
    if (auto r = stmt->bind_all(kind, key, state, at); !r) return std::unexpected(sql_error(std::move(r.error())));
    if (auto r = stmt->run(); !r) return std::unexpected(sql_error(std::move(r.error())));
  }
  return {};
}

// A kind without entries gives an empty map, not an error.
Result<std::unordered_map<std::string, LedgerEntry>> Catalog::media_ledger(std::string_view kind) {
  std::unordered_map<std::string, LedgerEntry> out;
  auto stmt = conn.cached("SELECT key, state, at FROM media_ledger WHERE kind = ?1");
  if (!stmt) return std::unexpected(sql_error(std::move(stmt.error())));
  if (auto r = stmt->bind(1, kind); !r) return std::unexpected(sql_error(std::move(r.error())));
  for (;;) {
    auto row = stmt->step();
    if (!row) return std::unexpected(sql_error(std::move(row.error())));
    if (!*row) break;
    // Only rows of the declared types: anything else is a type error, not a guess.
    if (stmt->column_type(0) != SQLITE_TEXT || stmt->column_type(1) != SQLITE_TEXT ||
        stmt->column_type(2) != SQLITE_INTEGER)
      return std::unexpected(Error::sqlite(SqliteError{SQLITE_MISMATCH, "media_ledger entry of the wrong type"}));
    out[std::string(stmt->text(0))] = LedgerEntry{std::string(stmt->text(1)), stmt->int64(2)};
  }
  return out;
}

// A key that has no row is no error, so unmarking twice does no harm.
Result<void> Catalog::media_unmark(std::string_view kind, std::span<const std::string> keys) {
  for (const std::string& key : keys) {
    auto stmt = conn.cached("DELETE FROM media_ledger WHERE kind = ?1 AND key = ?2");
    if (!stmt) return std::unexpected(sql_error(std::move(stmt.error())));
    if (auto r = stmt->bind_all(kind, key); !r) return std::unexpected(sql_error(std::move(r.error())));
    if (auto r = stmt->run(); !r) return std::unexpected(sql_error(std::move(r.error())));
  }
  return {};
}

Result<std::optional<AssetId>> Catalog::original_alias(std::string_view key) {
  auto stmt = conn.prepare("SELECT state FROM media_ledger WHERE kind = ?1 AND key = ?2");
  if (!stmt) return std::unexpected(sql_error(std::move(stmt.error())));
  if (auto r = stmt->bind_all(kOriginalAliasKind, key); !r) return std::unexpected(sql_error(std::move(r.error())));
  auto row = stmt->step();
  if (!row) return std::unexpected(sql_error(std::move(row.error())));
  // No row means that no alias was noted; a state that does not parse as an id is an error
  // instead.
  if (!*row) return std::optional<AssetId>{};
  auto id = parse_id<AssetId>(stmt->text(0));
  if (!id) return std::unexpected(std::move(id.error()));
  return std::optional<AssetId>(*id);
}

// Noting a key again replaces the photo it led to.
Result<void> Catalog::note_original_alias(std::string_view key, const AssetId& asset) {
  std::string keys[] = {std::string(key)};
  return media_mark(kOriginalAliasKind, keys, asset.to_string());
}

}  // namespace brisolt::catalog
