/*
 * Runs SQLite's integrity check and returns the problems it reports as lines of text, an empty
 * list meaning none were found. It works on the catalog's open connection or on a file opened just
 * for the check, where the caller can end a long run early.
 */
#include "catalog/internal/integrity.h"

#include <fmt/format.h>

#include "catalog/catalog.h"
#include "catalog/internal/sql_result.h"

namespace brisolt::catalog {

namespace internal {

Result<std::vector<std::string>> integrity_problems(Connection& conn, std::string_view schema, std::string_view table,
                                                    int max) {
  const std::string sql = table.empty() ? fmt::format("PRAGMA {}.integrity_check({})", schema, max)
                                        : fmt::format("PRAGMA {}.integrity_check(\"{}\")", schema, table);
  CATALOG_TRY(stmt, prepare(conn, sql));
  std::vector<std::string> out;
  for (;;) {
    CATALOG_TRY(row, next(*stmt));
    if (!*row) break;
    std::string line(stmt->text(0));
    if (line == "ok") continue;
    // With a table given, this is where max applies; further lines are read and dropped. max must
    // be positive, since with 0 a damaged file would also give an empty list.
    if (static_cast<int>(out.size()) < max) out.push_back(std::move(line));
  }
  return out;
}

}  // namespace internal

Result<std::vector<std::string>> Catalog::integrity_problems(int max) {
  return internal::integrity_problems(conn, "main", {}, max);
}

Result<std::vector<std::string>> check_catalog_file(const std::filesystem::path& path, int max,
                                                    const std::atomic<bool>* stop) {
  // Without SQLITE_OPEN_CREATE a missing file is an error instead of a new, empty database that
  // would pass the check.
  auto conn = Connection::open(path.string(), SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX);
  if (!conn) return std::unexpected(internal::sql_error(std::move(conn.error())));
  conn->stop_when(stop);
  if (auto r = internal::harden(*conn); !r) return std::unexpected(std::move(r.error()));
  if (int rc = sqlite3_busy_timeout(conn->handle(), 10'000); rc != SQLITE_OK)
    return std::unexpected(internal::sql_error(conn->last_error(rc)));
  return internal::integrity_problems(*conn, "main", {}, max);
}

Result<std::vector<std::string>> check_catalog_file(const std::filesystem::path& path, int max,
                                                    const std::function<bool()>& go_on) {
  auto conn = Connection::open(path.string(), SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX);
  if (!conn) return std::unexpected(internal::sql_error(std::move(conn.error())));
  if (auto r = internal::harden(*conn); !r) return std::unexpected(std::move(r.error()));
  if (int rc = sqlite3_busy_timeout(conn->handle(), 10'000); rc != SQLITE_OK)
    return std::unexpected(internal::sql_error(conn->last_error(rc)));
  // Calling an empty std::function throws, so the handler is installed only when there is
  // something to ask.
  if (go_on) {
    // Asked about every 1000 virtual machine instructions. When go_on returns false the handler
    // returns 1, SQLite interrupts the statement, and the caller gets an error, not a partial
    // list.
    sqlite3_progress_handler(
        conn->handle(), 1000, [](void* p) { return (*static_cast<const std::function<bool()>*>(p))() ? 0 : 1; },
        const_cast<std::function<bool()>*>(&go_on));
  }
  auto found = internal::integrity_problems(*conn, "main", {}, max);
  sqlite3_progress_handler(conn->handle(), 0, nullptr, nullptr);
  return found;
}

}  // namespace brisolt::catalog
