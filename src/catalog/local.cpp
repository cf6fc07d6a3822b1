/*
 * Keeps the local_files table, which maps a file id to a path and mtime on this device, and joins
 * it with files and assets to tell which bytes are held here. Every path argument passes through
 * internal::utf8_path before it is bound, so a path that cannot be converted ends the call with an
 * error. take_local_paths_at removes records and hands them back in the form restore_local_paths
 * accepts. Queries limited to one library call follow_library before they bind the library id.
 * Both public media listings run through media_files_where, which owns the SQL and its row loop.
 */
#include "catalog/local.h"

#include <sqlite3.h>

#include <string>

#include "catalog/catalog.h"
#include "catalog/internal/sql_result.h"
#include "catalog/internal/text.h"

namespace brisolt::catalog {
namespace {

using internal::sql_error;

constexpr std::string_view kNonUtf8Path = "non-UTF-8 path {}";

// A LIKE pattern matching every text that begins with `prefix` (escape character: backslash).
std::string like_prefix(std::string_view prefix) {
  // Escapes the three characters LIKE treats specially, then adds the one wildcard that is meant:
  // the prefix 50%_a becomes 50\%\_a%. An empty prefix gives a bare %, which matches every text.
  std::string out;
  out.reserve(prefix.size() + 8);
  for (char c : prefix) {
    if (c == '\\' || c == '%' || c == '_') out.push_back('\\');
    out.push_back(c);
  }
  out.push_back('%');
  return out;
}

// Reads by position, so the indexes 0 to 14 must follow the SELECT list in media_files_where. An
// id or role that does not parse fails the read, and the caller's whole listing with it; the other
// columns are taken as they come.
Result<query::MediaFile> read_media_file(const Statement& s) {
  auto id = parse_id<FileId>(s.text(0));
  if (!id) return std::unexpected(std::move(id.error()));
  auto asset = parse_id<AssetId>(s.text(1));
  if (!asset) return std::unexpected(std::move(asset.error()));
  auto role = model::parse_enum<model::FileRole>(s.text(2));
  if (!role) return std::unexpected(Error::corrupt("file role " + debug_quote(s.text(2))));
  return query::MediaFile{
      .id = *id,
      .asset = *asset,
      .role = *role,
      .blake3 = std::string(s.text(3)),
      .sha256 = std::string(s.text(4)),
      .size = s.int64(5),
      .format = std::string(s.text(6)),
      .name = std::string(s.text(7)),
      .path = s.opt_text(8),
      .capture_time = s.opt_text(9),
      .created_hlc = s.int64(10),
      .rejected = s.int64(11) != 0,
      .picked = s.int64(12) != 0,
      .developed = s.int64(13) != 0,
      .mtime = s.opt_int64(14),
  };
}

}  // namespace

// An upsert keyed on the file id: a file has at most one recorded path, and recording it again
// replaces both path and mtime, so an mtime from the former path never stays beside the new one.
Result<void> Catalog::set_local_path(const FileId& file, const std::filesystem::path& path,
                                     std::optional<int64_t> mtime) {
  auto text = internal::utf8_path(path, kNonUtf8Path);
  if (!text) return std::unexpected(std::move(text.error()));
  auto stmt = conn.prepare(
      "INSERT INTO local_files (file, path, mtime) VALUES (?1, ?2, ?3)\n"
      "     ON CONFLICT (file) DO UPDATE SET path = excluded.path, mtime = excluded.mtime");
  if (!stmt) return std::unexpected(sql_error(std::move(stmt.error())));
  TRY_SQL(stmt->bind_all(file.to_string(), *text, mtime));
  TRY_SQL(stmt->run());
  return {};
}

// Removes the record whatever path it holds; forget_local_path is the narrower form. The result is
// 0 when nothing was recorded.
Result<uint64_t> Catalog::clear_local_path(const FileId& file) {
  auto stmt = conn.prepare("DELETE FROM local_files WHERE file = ?1");
  if (!stmt) return std::unexpected(sql_error(std::move(stmt.error())));
  TRY_SQL(stmt->bind(1, file.to_string()));
  TRY_SQL(stmt->run());
  // The count belongs to the connection's latest change, so no other write may come between run()
  // and this line.
  return static_cast<uint64_t>(conn.changes());
}

// Deletes and reads in one statement, so the records returned are exactly those removed. SQLite
// makes all the deletions during the first step, and later steps only hand back the rows. Each
// record gets the caller's path, which the WHERE clause has already matched. A path nobody
// recorded gives an empty vector.
Result<std::vector<LocalFile>> Catalog::take_local_paths_at(const std::filesystem::path& path) {
  auto text = internal::utf8_path(path, kNonUtf8Path);
  if (!text) return std::unexpected(std::move(text.error()));
  auto stmt = conn.prepare("DELETE FROM local_files WHERE path = ?1 RETURNING file, mtime");
  if (!stmt) return std::unexpected(sql_error(std::move(stmt.error())));
  TRY_SQL(stmt->bind(1, *text));
  std::vector<LocalFile> out;
  for (;;) {
    auto row = stmt->step();
    if (!row) return std::unexpected(sql_error(std::move(row.error())));
    if (!*row) break;
    auto id = parse_id<FileId>(stmt->text(0));
    if (!id) return std::unexpected(std::move(id.error()));
    out.push_back(LocalFile{*id, path, stmt->opt_int64(1)});
  }
  return out;
}

// DO NOTHING lets a newer record win: a file that was given another path after its record was
// taken keeps that path. One prepared statement serves every record, and the first failing record
// ends the loop.
Result<void> Catalog::restore_local_paths(std::span<const LocalFile> records) {
  auto stmt =
      conn.prepare("INSERT INTO local_files (file, path, mtime) VALUES (?1, ?2, ?3) ON CONFLICT (file) DO NOTHING");
  if (!stmt) return std::unexpected(sql_error(std::move(stmt.error())));
  for (const LocalFile& r : records) {
    auto text = internal::utf8_path(r.path, kNonUtf8Path);
    if (!text) return std::unexpected(std::move(text.error()));
    TRY_SQL(stmt->bind_all(r.file.to_string(), *text, r.mtime));
    TRY_SQL(stmt->run());
  }
  return {};
}

// Matching the path as well as the file protects a record that has moved on: if the file is now
// recorded at another path, nothing is deleted and the result is 0.
Result<uint64_t> Catalog::forget_local_path(const FileId& file, const std::filesystem::path& path) {
  auto text = internal::utf8_path(path, kNonUtf8Path);
  if (!text) return std::unexpected(std::move(text.error()));
  auto stmt = conn.prepare("DELETE FROM local_files WHERE file = ?1 AND path = ?2");
  if (!stmt) return std::unexpected(sql_error(std::move(stmt.error())));
  TRY_SQL(stmt->bind_all(file.to_string(), *text));
  TRY_SQL(stmt->run());
  return static_cast<uint64_t>(conn.changes());
}

Result<uint64_t> Catalog::local_path_count(const std::filesystem::path& path) {
  auto text = internal::utf8_path(path, kNonUtf8Path);
  if (!text) return std::unexpected(std::move(text.error()));
  auto stmt = conn.prepare("SELECT count(*) FROM local_files WHERE path = ?1");
  if (!stmt) return std::unexpected(sql_error(std::move(stmt.error())));
  TRY_SQL(stmt->bind(1, *text));
  auto row = stmt->step();
  if (!row) return std::unexpected(sql_error(std::move(row.error())));
  // count(*) yields one row even when no record matches, so the 0 is only for the case of no row
  // at all.
  return static_cast<uint64_t>(*row ? stmt->int64(0) : 0);
}

// Finds a recorded path for content with this hash within the current library. Without an ORDER
// BY, LIMIT 1 picks any one of several copies, so callers must not rely on which. An empty
// optional means no record, while an error means the lookup failed.
Result<std::optional<std::string>> Catalog::local_path_of(std::string_view blake3) {
  CATALOG_TRY(followed, follow_library());
  auto stmt = conn.cached(
      "SELECT l.path FROM files f JOIN assets a ON a.id = f.asset JOIN local_files l ON l.file = f.id WHERE f.blake3 = "
      "?1 AND a.library = ?2 LIMIT 1");
  if (!stmt) return std::unexpected(sql_error(std::move(stmt.error())));
  TRY_SQL(stmt->bind_all(blake3, library.to_string()));
  auto row = stmt->step();
  if (!row) return std::unexpected(sql_error(std::move(row.error())));
  if (!*row) return std::optional<std::string>{};
  // The text is copied because SQLite's column memory lasts only until the statement steps or
  // resets.
  return std::optional<std::string>(std::string(stmt->text(0)));
}

// The same lookup as local_path_of with the size added. The size is the one stored in files, not
// one measured on disk.
Result<std::optional<std::pair<std::string, int64_t>>> Catalog::local_file_of(std::string_view blake3) {
  CATALOG_TRY(followed, follow_library());
  auto stmt = conn.cached(
      "SELECT l.path, f.size FROM files f JOIN assets a ON a.id = f.asset JOIN local_files l ON l.file = f.id WHERE "
      "f.blake3 = ?1 AND a.library = ?2 LIMIT 1");
  if (!stmt) return std::unexpected(sql_error(std::move(stmt.error())));
  TRY_SQL(stmt->bind_all(blake3, library.to_string()));
  auto row = stmt->step();
  if (!row) return std::unexpected(sql_error(std::move(row.error())));
  if (!*row) return std::optional<std::pair<std::string, int64_t>>{};
  return std::optional(std::pair<std::string, int64_t>(std::string(stmt->text(0)), stmt->int64(1)));
}

Result<std::vector<std::string>> Catalog::local_paths_under(const std::filesystem::path& folder) {
  auto text = internal::utf8_path(folder, kNonUtf8Path);
  if (!text) return std::unexpected(std::move(text.error()));
  // The C++ literal '\\' reaches SQL as a single backslash, the escape character like_prefix
  // writes. Without the ESCAPE clause, SQLite would take those backslashes as ordinary text.
  auto stmt = conn.prepare("SELECT path FROM local_files WHERE path LIKE ?1 ESCAPE '\\'");
  if (!stmt) return std::unexpected(sql_error(std::move(stmt.error())));
  TRY_SQL(stmt->bind(1, like_prefix(*text)));
  std::vector<std::string> out;
  for (;;) {
    auto row = stmt->step();
    if (!row) return std::unexpected(sql_error(std::move(row.error())));
    if (!*row) break;
    out.emplace_back(stmt->text(0));
  }
  return out;
}

// The inner join keeps an asset as soon as one of its files has a local record. Neither the
// library nor the trashed state is checked.
Result<std::unordered_set<AssetId>> Catalog::assets_with_local_files() {
  auto stmt = conn.cached("SELECT DISTINCT f.asset FROM files f JOIN local_files l ON l.file = f.id");
  if (!stmt) return std::unexpected(sql_error(std::move(stmt.error())));
  return internal::asset_id_set(*stmt);
}

// Covers files of every library, whether or not this device holds them, with each hash once.
Result<std::unordered_set<std::string>> Catalog::all_blake3() {
  auto stmt = conn.prepare("SELECT DISTINCT blake3 FROM files");
  if (!stmt) return std::unexpected(sql_error(std::move(stmt.error())));
  std::unordered_set<std::string> out;
  for (;;) {
    auto row = stmt->step();
    if (!row) return std::unexpected(sql_error(std::move(row.error())));
    if (!*row) break;
    out.emplace(stmt->text(0));
  }
  return out;
}

// The bound is inclusive: an asset whose created_hlc equals min_created_hlc is listed.
Result<std::vector<query::MediaFile>> Catalog::media_files(int64_t min_created_hlc) {
  return media_files_where("a.created_hlc >= ?2", min_created_hlc);
}

Result<std::vector<query::MediaFile>> Catalog::media_files_of(const AssetId& asset) {
  return media_files_where("a.id = ?2", asset.to_string());
}

// The condition is spliced into the SQL, so it must be fixed text from the code that refers to its
// value as ?2; ?1 is taken by the library. The value itself is bound, and the variant keeps its
// type, integer or text.
Result<std::vector<query::MediaFile>> Catalog::media_files_where(std::string_view condition,
                                                                 const std::variant<int64_t, std::string>& value) {
  CATALOG_TRY(followed, follow_library());
  // The column order is a contract with read_media_file. The LEFT JOIN keeps files without a local
  // record, whose path and mtime are then NULL. Any stored develop text counts as developed, even
  // one that changes nothing.
  std::string sql =
      "SELECT f.id, f.asset, f.role, f.blake3, f.sha256, f.size, f.format, f.name, l.path, a.capture_time, "
      "a.created_hlc, a.flag = 'reject', a.flag = 'pick', a.develop IS NOT NULL, l.mtime\n"
      "             FROM files f JOIN assets a ON a.id = f.asset LEFT JOIN local_files l ON l.file = f.id\n"
      "             WHERE a.library = ?1 AND ";
  sql += condition;
  // Files with other roles, such as proxy, are left out, and so are trashed assets. The newest
  // assets come first, but files of one asset have no set order among themselves.
  sql +=
      " AND a.trashed = 0 AND f.role IN ('original', 'alternate', 'sidecar', 'motion')\n"
      "             ORDER BY a.created_hlc DESC";
  auto stmt = conn.cached(sql);
  if (!stmt) return std::unexpected(sql_error(std::move(stmt.error())));
  TRY_SQL(stmt->bind(1, library.to_string()));
  if (const auto* n = std::get_if<int64_t>(&value)) {
    TRY_SQL(stmt->bind(2, *n));
  } else {
    TRY_SQL(stmt->bind(2, std::get<std::string>(value)));
  }
  std::vector<query::MediaFile> out;
  for (;;) {
    auto row = stmt->step();
    if (!row) return std::unexpected(sql_error(std::move(row.error())));
    if (!*row) break;
    auto m = read_media_file(*stmt);
    if (!m) return std::unexpected(std::move(m.error()));
    out.push_back(std::move(*m));
  }
  return out;
}

}  // namespace brisolt::catalog
