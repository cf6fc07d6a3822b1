/*
 * Reads the stored clock floor from meta, keeping SQLite failures apart from an absent value.
 */
#include "catalog/snapshot.h"

#include <string_view>

#include "catalog/internal/text.h"

namespace brisolt::catalog::snapshot {

Result<int64_t> clock_floor(Connection& conn) {
  auto stmt = conn.cached("SELECT value FROM meta WHERE key = 'clock_floor'");
  if (!stmt) return std::unexpected(Error::sqlite(stmt.error()));
  auto row = stmt->step();
  if (!row) return std::unexpected(Error::sqlite(row.error()));
  if (!*row) return 0;
  // write_snapshot takes the larger of this and max_logged_hlc, so 0 yields to any positive logged
  // value.
  return internal::parse_i64(stmt->text(0)).value_or(0);
}

}  // namespace brisolt::catalog::snapshot
