/*
 * Keeps the catalog's side of synchronisation: which logged operations still wait to be pushed,
 * how far pulling has come, and which library the file belongs to. An ops row with no server_seq
 * is pending; mark_synced or ingest_synced fills that number in, and trim_ops may later delete the
 * row once the pull cursor has reached it. Progress and notes live as text in the meta table,
 * shared by every connection to the file. Steps that check first and write afterwards take the
 * write lock before checking.
 */
#include "catalog/sync.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "base/log.h"
#include "catalog/catalog.h"
#include "catalog/internal/listing_index.h"
#include "catalog/internal/sql_result.h"
#include "catalog/internal/text.h"
#include "catalog/snapshot.h"

namespace brisolt::catalog {
namespace {

using internal::sql_error;

// Stores whatever it is given, so the cursor can also move backwards.
constexpr std::string_view kSetCursorSql =
    "INSERT INTO meta (key, value) VALUES ('pull_cursor', ?1) ON CONFLICT(key) DO UPDATE SET value = ?1";
// Matches by operation id; an id that is not in the log changes no row and is no error.
constexpr std::string_view kSetServerSeqSql = "UPDATE ops SET server_seq = ?2 WHERE id = ?1";
// The value is "seq:level" and the lowest seq wins. With '40:2' stored, a note for 55 changes
// nothing, while one for 12 replaces it. On equal seqs the stored level stays.
constexpr std::string_view kNoteUnreadableSql =
    "INSERT INTO meta (key, value) VALUES ('unreadable', ?1)\n"
    "             ON CONFLICT(key) DO UPDATE SET value = CASE\n"
    "               WHEN CAST(substr(value, 1, instr(value, ':') - 1) AS INTEGER) <= ?2 THEN value ELSE ?1 END";

// A missing key is an empty optional, not an error. The text is copied because the statement
// returns to the cache on leaving.
Result<std::optional<std::string>> meta_value(Connection& conn, std::string_view key) {
  auto stmt = conn.cached("SELECT value FROM meta WHERE key = ?1");
  if (!stmt) return std::unexpected(sql_error(std::move(stmt.error())));
  TRY_SQL(stmt->bind(1, key));
  auto row = stmt->step();
  if (!row) return std::unexpected(sql_error(std::move(row.error())));
  if (!*row) return std::optional<std::string>{};
  return std::optional<std::string>(std::string(stmt->text(0)));
}

// No row counts as false, and only the first column of the first row is read.
Result<bool> query_flag(Connection& conn, std::string_view sql) {
  auto stmt = conn.cached(sql);
  if (!stmt) return std::unexpected(sql_error(std::move(stmt.error())));
  auto row = stmt->step();
  if (!row) return std::unexpected(sql_error(std::move(row.error())));
  return *row && stmt->int64(0) != 0;
}

// A missing note or one that is not valid JSON reads as an empty set, so a damaged note does not
// block the push.
Result<std::set<int64_t>> read_skipped(Connection& conn) {
  std::set<int64_t> out;
  auto stmt = conn.cached(
      "SELECT value FROM json_each(COALESCE((SELECT value FROM meta WHERE key = 'skipped_ops' "
      "AND json_valid(value)), '[]'))");
  if (!stmt) return std::unexpected(sql_error(std::move(stmt.error())));
  for (;;) {
    auto row = stmt->step();
    if (!row) return std::unexpected(sql_error(std::move(row.error())));
    if (!*row) break;
    out.insert(stmt->int64(0));
  }
  return out;
}

Result<void> write_skipped(Connection& conn, const std::set<int64_t>& seqs) {
  // An empty set removes the key instead of storing an empty list.
  if (seqs.empty()) {
    TRY_SQL(conn.exec("DELETE FROM meta WHERE key = 'skipped_ops'"));
    return {};
  }
  auto stmt =
      conn.cached("INSERT INTO meta (key, value) VALUES ('skipped_ops', ?1) ON CONFLICT(key) DO UPDATE SET value = ?1");
  if (!stmt) return std::unexpected(sql_error(std::move(stmt.error())));
  // The set is ordered, so {9, 4} is stored as [4,9].
  TRY_SQL(stmt->bind(1, fmt::format("[{}]", fmt::join(seqs, ","))));
  TRY_SQL(stmt->run());
  return {};
}

// One row of the pending query (seq, id, library, hlc, device, body) as an operation.
Result<model::Op> read_pending_row(const Statement& stmt) {
  auto id = parse_id<OpId>(stmt.text(1));
  if (!id) return std::unexpected(std::move(id.error()));
  auto library = parse_id<LibraryId>(stmt.text(2));
  if (!library) return std::unexpected(std::move(library.error()));
  int64_t hlc = stmt.int64(3);
  // The column is signed but the stamp is not: without this test, -1 would become
  // 18446744073709551615 and outrank every real stamp.
  if (hlc < 0) return std::unexpected(Error::corrupt(fmt::format("stamp value {} below 0", hlc)));
  auto device = parse_id<DeviceId>(stmt.text(4));
  if (!device) return std::unexpected(std::move(device.error()));
  auto body = model::parse_op_body(stmt.text(5));
  if (!body) return std::unexpected(Error::json(body.error().to_string()));
  return model::Op{*id, *library, model::Stamp{static_cast<uint64_t>(hlc), *device}, std::move(*body)};
}

}  // namespace

// Returns up to limit pending operations in log order and does not mark them, so the same ones
// come back until they get a server_seq. With limit 2 and rows 5, 6 and 7 of which 6 does not
// read, the result is 5 and 7, and 6 is noted as skipped.
Result<std::vector<model::Op>> Catalog::pending_ops(uint64_t limit) {
  std::vector<model::Op> out;
  if (limit == 0) return out;
  auto known = read_skipped(conn);
  if (!known) return std::unexpected(std::move(known.error()));
  std::set<int64_t> skipped = *known;
  {
    // No LIMIT in SQL: the limit counts readable rows only, so a run of unreadable rows never
    // hides the edits behind it.
    auto stmt =
        conn.cached("SELECT seq, id, library, hlc, device, body FROM ops WHERE server_seq IS NULL ORDER BY seq");
    if (!stmt) return std::unexpected(sql_error(std::move(stmt.error())));
    while (out.size() < limit) {
      auto row = stmt->step();
      if (!row) return std::unexpected(sql_error(std::move(row.error())));
      if (!*row) break;
      int64_t seq = stmt->int64(0);
      auto op = read_pending_row(*stmt);
      if (!op) {
        // The insert succeeds only for a row not yet noted, so each such row is logged once as
        // long as the note could be saved.
        if (skipped.insert(seq).second)
          base::logger("brisolt_catalog")->warn("op log row {} left out of the push: {}", seq, op.error().display());
        continue;
      }
      // A row noted earlier that reads now is taken off the note.
      skipped.erase(seq);
      out.push_back(std::move(*op));
    }
  }
  // Writes only when the set has changed, so an ordinary call stays read-only. The scope above has
  // already returned the select to the cache.
  if (skipped != *known) {
    // The push goes on even if the note cannot be written: the rows then still count as
    // pending, which only delays a snapshot.
    if (auto r = write_skipped(conn, skipped); !r)
      base::logger("brisolt_catalog")
          ->warn("could not note the op log rows left out of the push: {}", r.error().display());
  }
  return out;
}

// All acknowledgements are stored or none: an early return drops the transaction, which rolls
// back.
Result<void> Catalog::mark_synced(std::span<const SyncAck> acks) {
  auto txn = conn.begin(Begin::Deferred);
  if (!txn) return std::unexpected(sql_error(std::move(txn.error())));
  for (const SyncAck& ack : acks) {
    // Asking inside the loop costs no new preparation, since the statement goes back to the cache
    // at the end of each round. It also leaves none in use at the commit.
    auto stmt = conn.cached(kSetServerSeqSql);
    if (!stmt) return std::unexpected(sql_error(std::move(stmt.error())));
    TRY_SQL(stmt->bind_all(ack.op.to_string(), ack.server_seq));
    TRY_SQL(stmt->run());
  }
  TRY_SQL(txn->commit());
  return {};
}

Result<int64_t> Catalog::pull_cursor() {
  auto text = meta_value(conn, "pull_cursor");
  if (!text) return std::unexpected(std::move(text.error()));
  if (!*text) return 0;
  // A missing or unparsable cursor reads as 0, the same as a catalog that has never pulled.
  return internal::parse_i64(**text).value_or(0);
}

Result<void> Catalog::set_pull_cursor(int64_t seq) {
  auto stmt = conn.cached(kSetCursorSql);
  if (!stmt) return std::unexpected(sql_error(std::move(stmt.error())));
  TRY_SQL(stmt->bind(1, std::to_string(seq)));
  TRY_SQL(stmt->run());
  return {};
}

// Stores one page of pulled operations together with their server numbers and the new cursor in
// one transaction, and returns the count from write_ops. The page has to be in ascending server
// order, because the cursor is taken from its last entry.
Result<size_t> Catalog::ingest_synced(std::span<const PulledOp> pulled) {
  if (pulled.empty()) return 0;

  // Judge every pair before the clock moves: a foreign operation refuses the whole page, and a
  // clock value at or past the limit would stall every later stamp of this catalog, so that
  // line is treated like one that did not read.
  std::vector<model::Op> storable;
  storable.reserve(pulled.size());
  std::optional<int64_t> first_unstorable;
  for (const PulledOp& p : pulled) {
    if (p.op.library != library)
      return std::unexpected(Error::invalid(fmt::format("op {} belongs to library {}", p.op.id, p.op.library)));
    if (p.op.stamp.hlc >= kForeignStampLimit) {
      base::logger("brisolt_catalog")
          ->warn("pulled op {} at server seq {} has clock value {}, at or beyond 2^62; skipped", p.op.id, p.server_seq,
                 p.op.stamp.hlc);
      // Keeps the smallest number whatever the order: skipped entries at 31 and 28 leave 28.
      if (!first_unstorable || p.server_seq < *first_unstorable) first_unstorable = p.server_seq;
      continue;
    }
    if (p.op.stamp.hlc > clock.last) clock.last = p.op.stamp.hlc;
    storable.push_back(p.op);
  }

  auto txn = conn.begin(Begin::Immediate);
  if (!txn) return std::unexpected(sql_error(std::move(txn.error())));
  // Another connection may have switched the library since this catalog was opened. Under the
  // write lock the answer holds until the commit.
  if (auto r = check_library_current(); !r) return std::unexpected(std::move(r.error()));
  auto added = write_ops(conn, storable, {});
  if (!added) return std::unexpected(std::move(added.error()));
  // Runs after write_ops because the update finds rows by id and would match nothing before they
  // are in the log. A row that was already there gets its number too.
  for (const PulledOp& p : pulled) {
    if (p.op.stamp.hlc >= kForeignStampLimit) continue;
    auto stmt = conn.cached(kSetServerSeqSql);
    if (!stmt) return std::unexpected(sql_error(std::move(stmt.error())));
    TRY_SQL(stmt->bind_all(p.op.id.to_string(), p.server_seq));
    TRY_SQL(stmt->run());
  }
  // The cursor below moves past the skipped operations, so this note is the record of where they
  // begin. It joins the same transaction, so cursor and note cannot disagree.
  if (first_unstorable) {
    auto stmt = conn.cached(kNoteUnreadableSql);
    if (!stmt) return std::unexpected(sql_error(std::move(stmt.error())));
    TRY_SQL(stmt->bind_all(fmt::format("{}:{}", *first_unstorable, kOpFormatLevel), *first_unstorable));
    TRY_SQL(stmt->run());
  }
  {
    // Committing the cursor with the rows means a crash cannot leave it pointing beyond operations
    // that were never stored.
    auto stmt = conn.cached(kSetCursorSql);
    if (!stmt) return std::unexpected(sql_error(std::move(stmt.error())));
    TRY_SQL(stmt->bind(1, std::to_string(pulled.back().server_seq)));
    TRY_SQL(stmt->run());
  }
  TRY_SQL(txn->commit());
  return *added;
}

Result<void> Catalog::note_unreadable(int64_t seq, uint32_t level) {
  auto stmt = conn.prepare(kNoteUnreadableSql);
  if (!stmt) return std::unexpected(sql_error(std::move(stmt.error())));
  TRY_SQL(stmt->bind_all(fmt::format("{}:{}", seq, level), seq));
  TRY_SQL(stmt->run());
  return {};
}

// Hands out the noted position once, and only to a caller with a higher level than the one that
// wrote it. With '28:3' stored, level 3 gets nothing and the note stays, while level 4 gets 28 and
// the note is deleted.
Result<std::optional<int64_t>> Catalog::take_unreadable(uint32_t level) {
  auto text = meta_value(conn, "unreadable");
  if (!text) return std::unexpected(std::move(text.error()));
  if (!*text) return std::optional<int64_t>{};
  std::string_view value = **text;
  size_t colon = value.find(':');
  // A note that does not parse is treated as absent and left in place.
  if (colon == std::string_view::npos) return std::optional<int64_t>{};
  auto seq = internal::parse_i64(value.substr(0, colon));
  auto stored_level = internal::parse_u32(value.substr(colon + 1));
  if (!seq || !stored_level) return std::optional<int64_t>{};
  if (*stored_level >= level) return std::optional<int64_t>{};
  TRY_SQL(conn.exec("DELETE FROM meta WHERE key = 'unreadable'"));
  return std::optional<int64_t>(*seq);
}

// Compares the file's library with the one held in memory; a missing entry counts as a mismatch.
// The answer is lasting only if the caller holds the write lock.
Result<void> Catalog::check_library_current() {
  auto stored = meta_value(conn, "library_id");
  if (!stored) return std::unexpected(std::move(stored.error()));
  std::string own = library.to_string();
  if (*stored && **stored == own) return {};
  return std::unexpected(Error::invalid(
      fmt::format("catalog was switched to library {} after it was opened; reopen it", stored->value_or("(none)"))));
}

Result<void> Catalog::follow_library() {
  auto stored = meta_value(conn, "library_id");
  if (!stored) return std::unexpected(std::move(stored.error()));
  // With no stored library the one in memory stays.
  if (!*stored) return {};
  auto id = parse_id<LibraryId>(**stored);
  if (!id) return std::unexpected(std::move(id.error()));
  // The listing index notices the change itself and reads the library afresh.
  library = *id;
  return {};
}

// Switches an empty catalog to another library. Asking for the library it already has succeeds
// even when it holds photos.
Result<void> Catalog::adopt_library(const LibraryId& wanted) {
  // Check and switch under one write lock, so nothing lands between them.
  auto txn = conn.begin(Begin::Immediate);
  if (!txn) return std::unexpected(sql_error(std::move(txn.error())));
  auto stored = meta_value(conn, "library_id");
  if (!stored) return std::unexpected(std::move(stored.error()));
  std::string wanted_text = wanted.to_string();
  if (!*stored || **stored != wanted_text) {
    // Every operation counts here, readable or not: a row left behind would carry the old library.
    auto holds = query_flag(conn, "SELECT EXISTS (SELECT 1 FROM ops) OR EXISTS (SELECT 1 FROM assets)");
    if (!holds) return std::unexpected(std::move(holds.error()));
    if (*holds)
      return std::unexpected(Error::invalid("this library already has photos; only an empty one can join another"));
    auto stmt = conn.prepare("UPDATE meta SET value = ?1 WHERE key = 'library_id'");
    if (!stmt) return std::unexpected(sql_error(std::move(stmt.error())));
    TRY_SQL(stmt->bind(1, wanted_text));
    TRY_SQL(stmt->run());
  }
  TRY_SQL(txn->commit());
  // Set only after the commit, so a failed switch leaves the library in memory unchanged.
  library = wanted;
  return {};
}

// Deletes logged operations that have a server number at or below the cursor, sparing the newest
// keep rows of the log. Pending rows stay, yet they count among those newest rows.
Result<uint64_t> Catalog::trim_ops(uint64_t keep) {
  auto cursor = pull_cursor();
  if (!cursor) return std::unexpected(std::move(cursor.error()));
  int64_t deleted = 0;
  {
    auto txn = conn.begin(Begin::Immediate);
    if (!txn) return std::unexpected(sql_error(std::move(txn.error())));
    // The highest stamp is read before the deletion, which may remove the very row that holds it.
    // Taking the larger of it and the old floor means the floor cannot drop.
    auto logged = max_logged_hlc(conn);
    if (!logged) return std::unexpected(std::move(logged.error()));
    auto floor = snapshot::clock_floor(conn);
    if (!floor) return std::unexpected(std::move(floor.error()));
    {
      auto stmt = conn.prepare(
          "INSERT INTO meta (key, value) VALUES ('clock_floor', ?1) ON CONFLICT(key) DO UPDATE SET value = ?1");
      if (!stmt) return std::unexpected(sql_error(std::move(stmt.error())));
      TRY_SQL(stmt->bind(1, std::to_string(std::max(*logged, *floor))));
      TRY_SQL(stmt->run());
    }
    {
      // Every connection's listing index must learn of the trimmed operations it has not read.
      auto stmt = conn.prepare(
          "INSERT INTO meta (key, value)\n"
          "SELECT ?3, MAX(seq) FROM ops WHERE server_seq IS NOT NULL AND server_seq <= ?1\n"
          "               AND seq <= (SELECT seq FROM ops ORDER BY seq DESC LIMIT 1 OFFSET ?2)\n"
          "HAVING MAX(seq) IS NOT NULL\n"
          "ON CONFLICT(key) DO UPDATE SET value = MAX(CAST(value AS INTEGER), CAST(excluded.value AS INTEGER))");
      if (!stmt) return std::unexpected(sql_error(std::move(stmt.error())));
      // A plain cast would turn the largest keep into -1, and SQLite treats a negative OFFSET as
      // 0, so nothing would be spared.
      int64_t offset = keep > static_cast<uint64_t>(INT64_MAX) ? INT64_MAX : static_cast<int64_t>(keep);
      TRY_SQL(stmt->bind_all(*cursor, offset, internal::kOpsTrimmedKey));
      TRY_SQL(stmt->run());
    }
    {
      // With seqs 1 to 10 and keep 3, OFFSET 3 lands on 7, so 8, 9 and 10 stay. If the log has no
      // more than keep rows, the subquery is NULL, the comparison is never true and nothing is
      // deleted.
      auto stmt = conn.prepare(
          "DELETE FROM ops WHERE server_seq IS NOT NULL AND server_seq <= ?1\n"
          "               AND seq <= (SELECT seq FROM ops ORDER BY seq DESC LIMIT 1 OFFSET ?2)");
      if (!stmt) return std::unexpected(sql_error(std::move(stmt.error())));
      int64_t offset = keep > static_cast<uint64_t>(INT64_MAX) ? INT64_MAX : static_cast<int64_t>(keep);
      TRY_SQL(stmt->bind_all(*cursor, offset));
      TRY_SQL(stmt->run());
      // Read right after the DELETE, before another write on this connection replaces the count.
      deleted = conn.changes();
    }
    TRY_SQL(txn->commit());
  }
  // VACUUM cannot run inside a transaction, hence the scope that ends above. It rewrites the whole
  // file, so it is kept for large trims.
  if (deleted > kVacuumAfterDeletions) TRY_SQL(conn.exec("VACUUM"));
  return static_cast<uint64_t>(deleted);
}

// The query asks whether the catalog holds anything, so its answer is inverted; a failed query is
// an error, not "empty".
Result<bool> Catalog::is_empty() {
  auto holds = query_flag(conn, internal::kHoldsAnythingSql);
  if (!holds) return std::unexpected(std::move(holds.error()));
  return !*holds;
}

}  // namespace brisolt::catalog
