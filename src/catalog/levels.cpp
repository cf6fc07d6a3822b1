/*
 * Stores level findings and visual hashes under text keys, and lists the photos they are used
 * with. Each batch is written in one transaction, and an entry with a value that is not finite is
 * skipped without failing the rest. The rows know nothing of photos: level_assets ties a level key
 * to a photo through the blake3 of its primary file. Both photo listings call follow_library
 * before they bind the library, and take only its photos that have a creation stamp and are out of
 * the trash.
 */
#include "catalog/levels.h"

#include <sqlite3.h>

#include <bit>
#include <cmath>
#include <initializer_list>
#include <string>
#include <unordered_set>

#include "base/log.h"
#include "catalog/catalog.h"
#include "catalog/internal/sql_result.h"
#include "catalog/query.h"

namespace brisolt::catalog {
namespace {

using internal::sql_error;

// A REAL column that must hold a number, narrowed to 32 bits.
Result<float> number(const Statement& s, int column) {
  int type = s.column_type(column);
  // The type is checked before the value is read, because SQLite's own conversion would turn a
  // NULL into 0 without an error.
  if (type != SQLITE_FLOAT && type != SQLITE_INTEGER)
    return std::unexpected(
        Error::sqlite(SqliteError{SQLITE_MISMATCH, fmt::format("level column {} is not a number", column)}));
  return static_cast<float>(s.real(column));
}

// SQLite stores a bound NaN as NULL, which would drop a finding or fail a NOT NULL column for
// the whole batch: such an entry is left out with a logged reason, the rest of the batch kept.
bool finite_or_logged(std::initializer_list<float> values, std::string_view what, std::string_view key) {
  for (float v : values) {
    // Infinities are refused along with NaN, and the first such value drops the whole entry.
    if (std::isfinite(v)) continue;
    base::logger("brisolt_catalog")->warn("{} for {} left out: a value is not a finite number ({})", what, key, v);
    return false;
  }
  return true;
}

// The text stored in the kind column. levels() compares it with "horizon" and takes any other text
// as verticals, so a new kind needs a change there too.
std::string_view kind_name(LevelKind k) {
  switch (k) {
    case LevelKind::horizon: return "horizon";
    case LevelKind::verticals: return "verticals";
  }
  return "verticals";
}

}  // namespace

// Writes one row per key, also for an entry without a finding, so that the version it was examined
// with is kept. The update leaves out the dismissed column, so a key dismissed earlier stays
// dismissed when it is measured again.
Result<void> Catalog::put_levels(std::span<const LevelEntry> entries) {
  auto txn = conn.begin(Begin::Deferred);
  if (!txn) return std::unexpected(sql_error(std::move(txn.error())));
  for (const LevelEntry& e : entries) {
    // A skipped entry leaves an earlier row of the same key as it was, with its old version.
    if (e.found &&
        !finite_or_logged({e.found->angle, e.found->confidence, e.found->x0, e.found->y0, e.found->x1, e.found->y1},
                          "level finding", e.key))
      continue;
    auto stmt = conn.cached(
        "INSERT INTO levels (key, version, angle, confidence, kind, x0, y0, x1, y1) VALUES (?1, ?2, ?3, ?4, ?5, ?6, "
        "?7, ?8, ?9)\n"
        "                 ON CONFLICT(key) DO UPDATE SET version = ?2, angle = ?3, confidence = ?4, kind = ?5, x0 = "
        "?6, y0 = ?7, x1 = ?8, y1 = ?9");
    if (!stmt) return std::unexpected(sql_error(std::move(stmt.error())));
    TRY_SQL(stmt->bind(1, e.key));
    TRY_SQL(stmt->bind(2, static_cast<int64_t>(e.version)));
    if (e.found) {
      const LevelFound& f = *e.found;
      TRY_SQL(stmt->bind(3, static_cast<double>(f.angle)));
      TRY_SQL(stmt->bind(4, static_cast<double>(f.confidence)));
      TRY_SQL(stmt->bind(5, kind_name(f.kind)));
      TRY_SQL(stmt->bind(6, static_cast<double>(f.x0)));
      TRY_SQL(stmt->bind(7, static_cast<double>(f.y0)));
      TRY_SQL(stmt->bind(8, static_cast<double>(f.x1)));
      TRY_SQL(stmt->bind(9, static_cast<double>(f.y1)));
    } else {
      // Parameters 3 to 9 are the seven columns of a finding. They are set to NULL together, and
      // levels() tells from the NULL angle alone that nothing was found.
      for (int i = 3; i <= 9; ++i) TRY_SQL(stmt->bind(i, nullptr));
    }
    TRY_SQL(stmt->run());
  }
  // Reached only when every entry that was not skipped has been written; an error on the way
  // returns before the commit.
  TRY_SQL(txn->commit());
  return {};
}

// Returns every row, those without a finding and the dismissed ones included; the caller tells
// them apart by found and dismissed.
Result<std::unordered_map<std::string, LevelRow>> Catalog::levels() {
  auto stmt = conn.prepare("SELECT key, version, angle, confidence, kind, x0, y0, x1, y1, dismissed FROM levels");
  if (!stmt) return std::unexpected(sql_error(std::move(stmt.error())));
  std::unordered_map<std::string, LevelRow> out;
  for (;;) {
    auto row = stmt->step();
    if (!row) return std::unexpected(sql_error(std::move(row.error())));
    if (!*row) break;
    LevelRow r;
    r.version = static_cast<uint32_t>(stmt->int64(1));
    // Once the angle is set, the confidence and the four coordinates must be numbers too: a NULL
    // among them fails the whole call.
    if (!stmt->is_null(2)) {
      LevelFound f;
      auto angle = number(*stmt, 2);
      if (!angle) return std::unexpected(std::move(angle.error()));
      f.angle = *angle;
      auto confidence = number(*stmt, 3);
      if (!confidence) return std::unexpected(std::move(confidence.error()));
      f.confidence = *confidence;
      f.kind = stmt->text(4) == "horizon" ? LevelKind::horizon : LevelKind::verticals;
      // In the order of columns 5 to 8 of the SELECT, so that index i belongs to column 5 + i.
      float* coords[] = {&f.x0, &f.y0, &f.x1, &f.y1};
      for (int i = 0; i < 4; ++i) {
        auto v = number(*stmt, 5 + i);
        if (!v) return std::unexpected(std::move(v.error()));
        *coords[i] = *v;
      }
      r.found = f;
    }
    r.dismissed = stmt->int64(9) != 0;
    out[std::string(stmt->text(0))] = r;
  }
  return out;
}

// A key without a row updates nothing and still succeeds, so dismissing before the first
// put_levels of a key leaves no mark.
Result<void> Catalog::dismiss_level(std::string_view key) {
  auto stmt = conn.prepare("UPDATE levels SET dismissed = 1 WHERE key = ?1");
  if (!stmt) return std::unexpected(sql_error(std::move(stmt.error())));
  TRY_SQL(stmt->bind(1, key));
  TRY_SQL(stmt->run());
  return {};
}

// Pairs each photo with the level key of its primary file. The query does not look at the angle or
// the dismissed flag, so photos whose row has no finding or was dismissed are listed as well; the
// key leads to that row in levels().
Result<std::vector<LevelAsset>> Catalog::level_assets() {
  CATALOG_TRY(followed, follow_library());
  std::string sql =
      "SELECT a.id, l.key, a.develop FROM levels l\n"
      // CROSS JOIN keeps the findings as the outer loop: without table statistics the planner
      // would otherwise walk every photo of the library, working out each one's primary file,
      // however few findings there are.
      "             CROSS JOIN files f ON f.blake3 = l.key CROSS JOIN assets a ON a.id = f.asset\n"
      "             WHERE a.library = ?1 AND a.trashed = 0 AND a.created_hlc IS NOT NULL AND l.key = " +
      query::primary("blake3");
  auto stmt = conn.cached(sql);
  if (!stmt) return std::unexpected(sql_error(std::move(stmt.error())));
  TRY_SQL(stmt->bind(1, library.to_string()));
  std::vector<LevelAsset> out;
  std::unordered_set<std::string> seen;
  for (;;) {
    auto row = stmt->step();
    if (!row) return std::unexpected(sql_error(std::move(row.error())));
    if (!*row) break;
    std::string id_text(stmt->text(0));
    // A photo with two file rows of the same blake3 comes out of the join twice; only its first
    // row is kept.
    if (!seen.insert(id_text).second) continue;
    auto id = parse_id<AssetId>(id_text);
    if (!id) return std::unexpected(std::move(id.error()));
    std::optional<model::Develop> develop;
    if (!stmt->is_null(2)) {
      // Settings that do not parse leave develop empty, as a NULL does, and the photo stays
      // listed; a malformed id fails the call.
      if (auto d = model::parse_develop(stmt->text(2))) develop = *d;
    }
    out.push_back(LevelAsset{*id, std::string(stmt->text(1)), develop});
  }
  return out;
}

Result<void> Catalog::put_visual_hashes(std::span<const VisualHashEntry> entries) {
  auto txn = conn.begin(Begin::Deferred);
  if (!txn) return std::unexpected(sql_error(std::move(txn.error())));
  for (const VisualHashEntry& e : entries) {
    if (!finite_or_logged({e.hash.luma, e.hash.detail}, "visual hash", e.key)) continue;
    auto stmt = conn.cached(
        "INSERT OR REPLACE INTO visual_hashes (key, dhash, luma, detail, landscape) VALUES (?1, ?2, ?3, ?4, ?5)");
    if (!stmt) return std::unexpected(sql_error(std::move(stmt.error())));
    // SQLite integers are signed, so the 64 bits of the hash are stored unchanged as a signed
    // number: a hash with all bits set is stored as -1, and visual_hashes() casts it back to the
    // same bits.
    TRY_SQL(stmt->bind_all(e.key, std::bit_cast<int64_t>(e.hash.dhash), static_cast<double>(e.hash.luma),
                           static_cast<double>(e.hash.detail), static_cast<int64_t>(e.hash.landscape ? 1 : 0)));
    TRY_SQL(stmt->run());
  }
  TRY_SQL(txn->commit());
  return {};
}

Result<std::unordered_map<std::string, VisualHash>> Catalog::visual_hashes() {
  auto stmt = conn.prepare("SELECT key, dhash, luma, detail, landscape FROM visual_hashes");
  if (!stmt) return std::unexpected(sql_error(std::move(stmt.error())));
  std::unordered_map<std::string, VisualHash> out;
  for (;;) {
    auto row = stmt->step();
    if (!row) return std::unexpected(sql_error(std::move(row.error())));
    if (!*row) break;
    out[std::string(stmt->text(0))] =
        VisualHash{std::bit_cast<uint64_t>(stmt->int64(1)), static_cast<float>(stmt->real(2)),
                   static_cast<float>(stmt->real(3)), stmt->int64(4) != 0};
  }
  return out;
}

// One entry per listed photo, whether or not it has a stack or a readable capture time. The
// columns are read by position, so the order of the SELECT pieces must match the indexes used
// below.
Result<std::vector<SimilarityInput>> Catalog::similarity_inputs() {
  CATALOG_TRY(followed, follow_library());
  std::string sql = "SELECT a.id, a.capture_time, a.camera_model, a.rating, ";
  sql += query::primary("blake3");
  // Two separate facts: whether the photo is in a stack now, and whether its stack stamp is above
  // 0, which can hold while the stack itself is NULL.
  sql += ", a.stack IS NOT NULL, a.stack_hlc > 0, ";
  // The primary file's name comes first; a photo without one takes a name from its expected
  // originals.
  sql += "COALESCE(" + query::primary("name") +
         ", (SELECT e.name FROM expected_originals e WHERE e.asset = a.id LIMIT 1))";
  sql += "\n             FROM assets a WHERE a.library = ?1 AND a.created_hlc IS NOT NULL AND a.trashed = 0";
  auto stmt = conn.prepare(sql);
  if (!stmt) return std::unexpected(sql_error(std::move(stmt.error())));
  TRY_SQL(stmt->bind(1, library.to_string()));
  std::vector<SimilarityInput> out;
  for (;;) {
    auto row = stmt->step();
    if (!row) return std::unexpected(sql_error(std::move(row.error())));
    if (!*row) break;
    auto id = parse_id<AssetId>(stmt->text(0));
    if (!id) return std::unexpected(std::move(id.error()));
    std::optional<model::CaptureTime> capture_time;
    if (!stmt->is_null(1)) {
      // An unreadable capture time counts as none instead of failing the listing.
      if (auto t = model::parse_capture_time(stmt->text(1))) capture_time = *t;
    }
    int64_t rating = stmt->int64(3);
    // Checked before the narrowing below, which would otherwise wrap silently: 256 would become a
    // rating of 0.
    if (rating < 0 || rating > 255)
      return std::unexpected(
          Error::sqlite(SqliteError{SQLITE_RANGE, fmt::format("rating {} out of range for an 8-bit value", rating)}));
    SimilarityInput in{
        .id = *id,
        .capture_time = capture_time,
        .camera_model = stmt->opt_text(2),
        .rating = static_cast<uint8_t>(rating),
        .blake3 = stmt->opt_text(4),
        .in_stack = stmt->int64(5) != 0,
        .stack_ever_set = stmt->int64(6) != 0,
        .name = std::string(stmt->text(7)),
    };
    out.push_back(std::move(in));
  }
  return out;
}

}  // namespace brisolt::catalog
