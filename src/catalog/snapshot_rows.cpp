/*
 * Checks a snapshot's main tables row by row, so that a catalog is not started from values its
 * readers would not take. The schema is turned into lists of SQL conditions by small helpers, each
 * giving a column name with its condition; the conditions of one table are then joined into a
 * single query that stops at the first bad row and names the column. Two further passes cover
 * stored filters, which have to parse, and search rows, which have to sit at the expected rowid.
 * The first bad value found ends the check with a corrupt error.
 */
#include "catalog/internal/snapshot_rows.h"

#include <sqlite3.h>

#include <fmt/format.h>

#include <string>
#include <vector>

#include "catalog/apply.h"
#include "catalog/internal/sql_result.h"
#include "catalog/query.h"

namespace brisolt::catalog::internal {
namespace {

// One column's rule: an SQL condition that holds exactly for the values the readers take. ?1 is
// the library text, ?2 the clock floor.
struct Check {
  // Pasted into the query inside single quotes as the name to report, so it has to be a plain
  // column name.
  std::string column;
  std::string sql;
};

// The two views do not own their text; they are given string literals, which outlive the list.
struct TableChecks {
  std::string_view table;
  std::string_view key;  // SQL naming the row in a message
  // Order matters for the message only: when a row breaks several rules, the earliest one here is
  // reported.
  std::vector<Check> checks;
};

// The name of the SQL function that says whether a value is identifier text as the catalog
// writes it: 36 characters, lower-case hex digits in groups of 8, 4, 4, 4 and 12 joined by
// hyphens. It does what a GLOB of those character classes does, several times faster: every id
// column of every row is checked.
constexpr std::string_view kIsIdFunction = "brisolt_is_id";

// Answers 1 or 0, never NULL. A NULL, number or blob fails the type test before any conversion to
// text could make it look like an identifier.
void is_id(sqlite3_context* ctx, int, sqlite3_value** argv) {
  bool ok = sqlite3_value_type(argv[0]) == SQLITE_TEXT;
  if (ok) {
    // The text is fetched before its byte count, so that the count belongs to the UTF-8 form just
    // returned.
    const unsigned char* text = sqlite3_value_text(argv[0]);
    ok = text && sqlite3_value_bytes(argv[0]) == 36;
    for (int i = 0; ok && i < 36; ++i) {
      const unsigned char c = text[i];
      // Hyphen positions follow from the group lengths: 8, then 8+1+4 = 13, 13+1+4 = 18 and 18+1+4
      // = 23, which leaves 24 to 35 for the last twelve digits.
      ok = (i == 8 || i == 13 || i == 18 || i == 23) ? c == '-' : ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'));
    }
  }
  sqlite3_result_int(ctx, ok ? 1 : 0);
}

Check id(std::string c) { return {c, fmt::format("{}({})", kIsIdFunction, c)}; }
// Wraps the plain identifier rule, so NULL passes and any other value must still satisfy it.
Check opt_id(std::string c) {
  Check k = id(c);
  k.sql = fmt::format("({} IS NULL OR {})", c, k.sql);
  return k;
}
// A NULL column makes this comparison NULL rather than false; the COALESCE in the final query
// turns that into a failure.
Check library(std::string c) { return {c, fmt::format("({} = ?1)", c)}; }
Check text(std::string c) { return {c, fmt::format("(typeof({}) = 'text')", c)}; }
Check opt_text(std::string c) { return {c, fmt::format("(typeof({}) IN ('null', 'text'))", c)}; }
// Either numeric storage class passes, so a whole number kept as an integer is as good as a real.
Check number(std::string c, bool optional) {
  return {c, fmt::format("(typeof({}) IN ({}'integer', 'real'))", c, optional ? "'null', " : "")};
}
// Both bounds are inclusive. For orientation with 0, 255 and optional, the result accepts NULL, 0
// and 255 but refuses 256, the real 1.0 and the text '1', because typeof looks at the stored
// class.
Check integer(std::string c, int64_t lo, int64_t hi, bool optional) {
  std::string sql = fmt::format("(typeof({0}) = 'integer' AND {0} BETWEEN {1} AND {2})", c, lo, hi);
  if (optional) sql = fmt::format("({} IS NULL OR {})", c, sql);
  return {c, sql};
}
Check boolean(std::string c) { return integer(c, 0, 1, false); }
// The names are pasted in as an SQL list, so the caller supplies the quotes and commas.
Check one_of(std::string c, std::string_view names) {
  return {c, fmt::format("(typeof({0}) = 'text' AND {0} IN ({1}))", c, names)};
}
// The upper bound is the clock floor bound as ?2, so a row cannot carry a stamp later than the
// clock value the caller passed in.
Check stamp(std::string c, bool optional = false) {
  std::string sql = fmt::format("(typeof({0}) = 'integer' AND {0} BETWEEN 0 AND ?2)", c);
  if (optional) sql = fmt::format("({} IS NULL OR {})", c, sql);
  return {c, sql};
}
// Empty text passes as well as an identifier, but NULL does not.
Check device(std::string c) {
  return {c, fmt::format("(typeof({0}) = 'text' AND ({0} = '' OR {1}({0})))", c, kIsIdFunction)};
}

// A last-writer-wins register's stamp and device columns.
void register_of(std::vector<Check>& checks, std::string_view field) {
  // For the field "rating" these are rating_hlc and rating_dev. Neither may be NULL.
  checks.push_back(stamp(fmt::format("{}_hlc", field)));
  checks.push_back(device(fmt::format("{}_dev", field)));
}

// Each list has to follow the table's columns: a column that is renamed in the schema but not here
// makes the query fail to prepare.
std::vector<TableChecks> all_checks() {
  constexpr int64_t kU32 = UINT32_MAX;
  std::vector<TableChecks> out;

  // Only the creation stamp may be NULL here; the stamps added by register_of may not.
  TableChecks assets{"assets", "quote(id)", {id("id"), library("library"), stamp("created_hlc", true)}};
  auto& a = assets.checks;
  register_of(a, "meta");
  a.push_back(opt_text("capture_time"));
  a.push_back(integer("capture_offset", INT16_MIN, INT16_MAX, true));
  for (const char* c : {"camera_make", "camera_model", "lens", "exposure"}) a.push_back(opt_text(c));
  for (const char* c : {"width", "height", "iso"}) a.push_back(integer(c, 0, kU32, true));
  a.push_back(integer("orientation", 0, 255, true));
  for (const char* c : {"gps_lat", "gps_lon", "aperture", "focal_length"}) a.push_back(number(c, true));
  a.push_back(integer("rating", 0, 5, false));
  a.push_back(one_of("flag", "'none', 'pick', 'reject'"));
  a.push_back(opt_text("label"));
  a.push_back(text("title"));
  a.push_back(text("caption"));
  a.push_back(boolean("trashed"));
  a.push_back(opt_text("develop"));
  a.push_back(opt_id("stack"));
  // Every name in this list needs its own value rule above as well, since register_of covers just
  // the stamp and device.
  for (const char* f : {"rating", "flag", "label", "title", "caption", "trashed", "develop", "stack"})
    register_of(a, f);
  out.push_back(std::move(assets));

  out.push_back({"files",
                 "quote(id)",
                 {id("id"), id("asset"), one_of("role", "'original', 'alternate', 'sidecar', 'proxy', 'motion'"),
                  text("blake3"), text("sha256"), integer("size", 0, INT64_MAX, false), text("format"), text("name")}});

  TableChecks keywords{"keywords", "quote(id)", {id("id"), library("library"), opt_id("parent"), text("name")}};
  register_of(keywords.checks, "name");
  out.push_back(std::move(keywords));

  // Two columns together name the row in the message, so both are quoted and joined with a space.
  out.push_back({"asset_keywords",
                 "quote(asset) || ' ' || quote(keyword)",
                 {id("asset"), id("keyword"), boolean("present"), stamp("hlc"), device("dev")}});

  TableChecks collections{"collections",
                          "quote(id)",
                          {id("id"), library("library"), opt_id("parent"), one_of("kind", "'manual', 'smart', 'set'"),
                           opt_text("query"), text("name"), boolean("trashed")}};
  register_of(collections.checks, "name");
  register_of(collections.checks, "trashed");
  out.push_back(std::move(collections));

  out.push_back({"collection_assets",
                 "quote(collection) || ' ' || quote(asset)",
                 {id("collection"), id("asset"), boolean("present"), stamp("hlc"), device("dev")}});

  TableChecks stacks{
      "stacks",
      "quote(id)",
      {id("id"), library("library"), one_of("kind", "'bracket', 'burst', 'manual', 'pair'"), id("cover")}};
  register_of(stacks.checks, "cover");
  out.push_back(std::move(stacks));

  out.push_back({"assets_fts", "quote(asset)", {id("asset"), text("body")}});
  return out;
}

Error bad_row(std::string_view table, std::string_view key, std::string_view what) {
  return Error::corrupt(fmt::format("snapshot {} row {} has a bad {}", table, key, what));
}

}  // namespace

// The function stays registered on the connection afterwards. The order of the passes matters:
// identifiers and text columns are known to be well formed before the later loops read them.
Result<void> check_snapshot_rows(Connection& conn, std::string_view library, int64_t clock_floor) {
  // The name comes from a string literal, so data() is null-terminated as the C interface needs.
  if (int rc = sqlite3_create_function_v2(conn.handle(), kIsIdFunction.data(), 1,
                                          SQLITE_UTF8 | SQLITE_DETERMINISTIC | SQLITE_INNOCUOUS, nullptr, is_id,
                                          nullptr, nullptr, nullptr);
      rc != SQLITE_OK)
    return std::unexpected(sql_error(conn.last_error(rc)));
  for (const TableChecks& t : all_checks()) {
    std::string all, first_failing;
    for (const Check& c : t.checks) {
      if (!all.empty()) all += " AND ";
      all += c.sql;
      // Builds one CASE branch per column, in the same order as the rules. COALESCE makes an
      // unknown result count as a failure, just as in the WHERE clause, so a row that is selected
      // always finds a branch.
      first_failing += fmt::format(" WHEN NOT COALESCE({}, 0) THEN '{}'", c.sql, c.column);
    }
    // The main prefix keeps a temporary or attached table of the same name from being checked
    // instead.
    auto stmt = conn.prepare(fmt::format("SELECT {}, CASE{} END FROM main.{} WHERE NOT COALESCE({}, 0) LIMIT 1", t.key,
                                         first_failing, t.table, all));
    if (!stmt) return std::unexpected(sql_error(std::move(stmt.error())));
    // Only the parameters the table's checks use (?1 and ?2, the largest number counts).
    const int used = sqlite3_bind_parameter_count(stmt->handle());
    // The count is the largest parameter number: files uses none, so binding would be a range
    // error, while asset_keywords uses only ?2 and still counts 2, so ?1 is bound there too.
    if (used >= 1) TRY_SQL(stmt->bind(1, library));
    if (used >= 2) TRY_SQL(stmt->bind(2, clock_floor));
    auto row = stmt->step();
    if (!row) return std::unexpected(sql_error(std::move(row.error())));
    // The message is formatted while the statement is alive, because both texts are views into its
    // current row.
    if (*row) return std::unexpected(bad_row(t.table, stmt->text(0), stmt->text(1)));
  }

  // What SQL does not judge: stored filters read as filters, and each search row sits at the
  // rowid that rewriting the photo's row replaces (else the photo would be found by old text).
  {
    auto stmt = conn.prepare("SELECT quote(id), query FROM main.collections WHERE query IS NOT NULL");
    if (!stmt) return std::unexpected(sql_error(std::move(stmt.error())));
    for (;;) {
      auto row = stmt->step();
      if (!row) return std::unexpected(sql_error(std::move(row.error())));
      if (!*row) break;
      // The filter is only parsed, not run; the parsed result is dropped.
      if (!query::parse_filter(stmt->text(1))) return std::unexpected(bad_row("collections", stmt->text(0), "query"));
    }
  }
  {
    auto stmt = conn.prepare("SELECT rowid, asset, quote(asset) FROM main.assets_fts");
    if (!stmt) return std::unexpected(sql_error(std::move(stmt.error())));
    for (;;) {
      auto row = stmt->step();
      if (!row) return std::unexpected(sql_error(std::move(row.error())));
      if (!*row) break;
      // The rowid is recomputed from the asset's text and compared, and the quoted form in column
      // 2 serves only the message.
      if (stmt->int64(0) != apply::fts_rowid(stmt->text(1)))
        return std::unexpected(bad_row("assets_fts", stmt->text(2), "rowid"));
    }
  }
  return {};
}

}  // namespace brisolt::catalog::internal
