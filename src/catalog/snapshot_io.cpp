#include "catalog/snapshot_io.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "base/atomic_file.h"
#include "base/log.h"
#include "base/thread.h"
#include "catalog/catalog.h"
#include "catalog/internal/integrity.h"
#include "catalog/internal/listing_index.h"
#include "catalog/internal/snapshot_rows.h"
#include "catalog/internal/sql_result.h"
#include "catalog/internal/text.h"
#include "catalog/snapshot.h"

namespace brisolt::catalog {
namespace {

using internal::harden;
using internal::sql_error;

#define TRY(expr)                                                                                     \
  do {                                                                                                \
    if (auto brisolt_r_ = (expr); !brisolt_r_) return std::unexpected(std::move(brisolt_r_.error())); \
  } while (0)

// The synced tables, in copy order.
constexpr std::string_view kSyncedTables[] = {
    "assets", "files", "keywords", "asset_keywords", "collections", "collection_assets", "stacks"};
// What a snapshot file carries empty, in deletion order.
constexpr std::string_view kEmptiedTables[] = {"ops",           "local_files", "expected_originals",
                                               "visual_hashes", "levels",      "media_ledger"};

// The longest value or row a snapshot may hold; the catalog's own are far shorter.
constexpr int kSnapshotValueLimit = 16 << 20;

// The page cache of the connections that read a whole file, as "PRAGMA cache_size" takes it
// (negative: KiB). The checks seek into every index for each row, and the copy builds every
// index: with a small cache each seek reads its pages again.
constexpr int64_t kLoadCachePages = -65536;
// How much of a snapshot file (one this process made or downloaded and alone holds) is read
// through a memory map instead of one system call per page.
constexpr int64_t kSnapshotMapBytes = int64_t{1} << 30;

constexpr std::string_view kPathNotUtf8 = "snapshot path isn't UTF-8";

auto snapshot_io_log() { return base::logger("brisolt_catalog::snapshot"); }

// The first column of the first row as a 64-bit integer (0 when there is no row).
Result<int64_t> scalar_i64(Connection& conn, std::string_view sql) {
  auto stmt = conn.prepare(sql);
  if (!stmt) return std::unexpected(sql_error(std::move(stmt.error())));
  auto row = stmt->step();
  if (!row) return std::unexpected(sql_error(std::move(row.error())));
  return *row ? stmt->int64(0) : 0;
}

Result<std::optional<std::string>> scalar_text(Connection& conn, std::string_view sql, std::string_view param) {
  auto stmt = conn.prepare(sql);
  if (!stmt) return std::unexpected(sql_error(std::move(stmt.error())));
  TRY_SQL(stmt->bind(1, param));
  auto row = stmt->step();
  if (!row) return std::unexpected(sql_error(std::move(row.error())));
  if (!*row || stmt->is_null(0)) return std::optional<std::string>{};
  return std::optional<std::string>(std::string(stmt->text(0)));
}

// A URI naming a file path exactly, whatever characters it holds; `query` follows it.
std::string file_uri(const std::string& absolute, std::string_view query) {
  std::string out = "file:";
  for (unsigned char c : absolute) {
    bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '/' || c == '-' ||
                 c == '.' || c == '_' || c == '~';
    if (plain) out.push_back(static_cast<char>(c));
    else out += fmt::format("%{:02X}", c);
  }
  out += '?';
  out += query;
  return out;
}

// The name of the VFS a connection's main database goes through (so the copy shares it).
std::string vfs_name(Connection& conn) {
  sqlite3_vfs* vfs = nullptr;
  if (sqlite3_file_control(conn.handle(), "main", SQLITE_FCNTL_VFS_POINTER, &vfs) != SQLITE_OK || !vfs) return {};
  return vfs->zName;
}

// Removes the copy (and any journal beside it) unless released.
class PartialFile {
 public:
  explicit PartialFile(std::filesystem::path path) : path_(std::move(path)) {}
  ~PartialFile() {
    if (path_.empty()) return;
    for (const char* suffix : {"", "-journal", "-wal", "-shm"}) {
      std::error_code ec;
      std::filesystem::remove(path_.native() + suffix, ec);
    }
  }
  PartialFile(const PartialFile&) = delete;
  PartialFile& operator=(const PartialFile&) = delete;
  const std::filesystem::path& path() const { return path_; }
  void release() { path_.clear(); }

 private:
  std::filesystem::path path_;
};

Error io_error(std::string_view step, const std::filesystem::path& path, int err) {
  return Error::sqlite(SqliteError{SQLITE_IOERR, fmt::format("{} {}: {}", step, path.native(), std::strerror(err))});
}

// The text with each run of white space made one blank, and none at either end.
std::string squeeze_spaces(std::string_view text) {
  std::string out;
  bool blank = false;
  for (char c : text) {
    if (c == ' ' || c == '\n' || c == '\t' || c == '\r') {
      blank = !out.empty();
      continue;
    }
    if (blank) out += ' ';
    blank = false;
    out += c;
  }
  return out;
}

// Column name, declared type, not-null flag, default and key position, in column order.
Result<std::vector<std::string>> columns_of(Connection& conn, std::string_view schema, std::string_view table) {
  auto stmt =
      conn.prepare("SELECT name, type, \"notnull\", quote(dflt_value), pk FROM pragma_table_info(?1, ?2) ORDER BY cid");
  if (!stmt) return std::unexpected(sql_error(std::move(stmt.error())));
  TRY_SQL(stmt->bind_all(table, schema));
  std::vector<std::string> out;
  for (;;) {
    auto row = stmt->step();
    if (!row) return std::unexpected(sql_error(std::move(row.error())));
    if (!*row) break;
    out.push_back(
        fmt::format("{}|{}|{}|{}|{}", stmt->text(0), stmt->text(1), stmt->int64(2), stmt->text(3), stmt->int64(4)));
  }
  return out;
}

// One object of a schema: its kind, its table and its definition with white space squeezed.
struct SchemaObject {
  std::string type;
  std::string table;
  std::optional<std::string> sql;  // none for the indexes SQLite makes for keys
  friend bool operator==(const SchemaObject&, const SchemaObject&) = default;
};

// Every table, index, trigger and view of `schema`, by name. Only the schema's own rows are read.
Result<std::map<std::string, SchemaObject>> schema_objects(Connection& conn, std::string_view schema) {
  auto stmt = conn.prepare(fmt::format("SELECT type, name, tbl_name, sql FROM {}.sqlite_schema", schema));
  if (!stmt) return std::unexpected(sql_error(std::move(stmt.error())));
  std::map<std::string, SchemaObject> out;
  for (;;) {
    auto row = stmt->step();
    if (!row) return std::unexpected(sql_error(std::move(row.error())));
    if (!*row) break;
    SchemaObject o{std::string(stmt->text(0)), std::string(stmt->text(2)), std::nullopt};
    if (!stmt->is_null(3)) o.sql = squeeze_spaces(stmt->text(3));
    // Two rows of one name cannot come from SQLite: the second is kept apart so it never matches.
    std::string name(stmt->text(1));
    if (out.contains(name)) o.type = "duplicate " + o.type;
    out.insert_or_assign(std::move(name), std::move(o));
  }
  return out;
}

// The attached file must be shaped exactly like this catalog before any of its rows is read:
// an index, trigger or view of its own could make every read run its code (an expression index
// checked row by row can take hours and gigabytes for a file of a few kilobytes).
Result<std::map<std::string, SchemaObject>> check_snapshot_schema(Connection& conn) {
  std::vector<std::string_view> tables(std::begin(kSyncedTables), std::end(kSyncedTables));
  tables.push_back("meta");
  tables.push_back("assets_fts");
  for (std::string_view table : tables) {
    auto stmt = conn.prepare("SELECT type, sql FROM snap.sqlite_schema WHERE name = ?1");
    if (!stmt) return std::unexpected(sql_error(std::move(stmt.error())));
    TRY_SQL(stmt->bind(1, table));
    auto row = stmt->step();
    if (!row) return std::unexpected(sql_error(std::move(row.error())));
    bool ok = *row && stmt->text(0) == "table";
    if (ok && table == "assets_fts") {
      std::string sql(stmt->text(1));
      ok = sql.starts_with("CREATE VIRTUAL TABLE") && sql.find("USING fts5(") != std::string::npos;
    }
    if (!ok) return std::unexpected(Error::corrupt(fmt::format("snapshot table {} is missing or not a table", table)));
    // The definitions as well: the same columns can hide other constraints, or a search table
    // without content of its own, in which nothing would be found.
    auto ours_sql = scalar_text(conn, "SELECT sql FROM main.sqlite_schema WHERE name = ?1", table);
    if (!ours_sql) return std::unexpected(std::move(ours_sql.error()));
    if (squeeze_spaces(ours_sql->value_or("")) != squeeze_spaces(stmt->text(1)))
      return std::unexpected(Error::corrupt(fmt::format("snapshot table {} does not match this catalog", table)));
  }

  auto ours = schema_objects(conn, "main");
  if (!ours) return std::unexpected(std::move(ours.error()));
  auto theirs = schema_objects(conn, "snap");
  if (!theirs) return std::unexpected(std::move(theirs.error()));
  // Statistics a tool may have left in this catalog are no part of its shape.
  std::erase_if(*ours, [](const auto& entry) { return entry.first.starts_with("sqlite_stat"); });
  for (const auto& [name, theirs_object] : *theirs) {
    auto it = ours->find(name);
    if (it == ours->end())
      return std::unexpected(Error::corrupt(
          fmt::format("snapshot has a {} {} that this catalog does not have", theirs_object.type, name)));
    if (it->second != theirs_object)
      return std::unexpected(
          Error::corrupt(fmt::format("snapshot {} {} does not match this catalog", theirs_object.type, name)));
  }
  for (const auto& [name, ours_object] : *ours)
    if (!theirs->contains(name))
      return std::unexpected(Error::corrupt(fmt::format("snapshot lacks the {} {}", ours_object.type, name)));

  // Only now may the search table be opened (that reads its settings): the columns as SQLite
  // reads them.
  for (std::string_view table : tables) {
    auto ours_columns = columns_of(conn, "main", table);
    if (!ours_columns) return std::unexpected(std::move(ours_columns.error()));
    auto theirs_columns = columns_of(conn, "snap", table);
    if (!theirs_columns) return std::unexpected(std::move(theirs_columns.error()));
    if (*ours_columns != *theirs_columns)
      return std::unexpected(Error::corrupt(fmt::format("snapshot table {} does not match this catalog", table)));
  }
  return std::move(*theirs);
}

// SQLite's whole check of a database file on a connection and a thread of its own, so that it
// reads the file while the caller's connection does other work. `expected`, when given, is the
// schema the file must still hold (compared before any row is read); a finding is
// Error::Corrupt with `prefix` before SQLite's line.
class FileCheck {
 public:
  FileCheck(std::string uri, int flags, bool mapped, std::optional<std::map<std::string, SchemaObject>> expected,
            std::string prefix)
      : thread_(
            [this, uri = std::move(uri), flags, mapped, expected = std::move(expected), prefix = std::move(prefix)] {
              base::set_thread_name("file-check");
              auto r = run(uri, flags, mapped, expected, prefix);
              std::lock_guard lock(mu_);
              result_ = std::move(r);
              done_ = true;
              cv_.notify_all();
            }) {}
  ~FileCheck() {
    abandon_ = true;
    thread_.join();
  }
  FileCheck(const FileCheck&) = delete;
  FileCheck& operator=(const FileCheck&) = delete;

  // The answer; the check is stopped once `spent` says the caller's time is up.
  Result<void> wait(const std::function<bool()>& spent) {
    std::unique_lock lock(mu_);
    while (!cv_.wait_for(lock, std::chrono::milliseconds(20), [&] { return done_; }))
      if (spent && spent()) abandon_ = true;
    return result_;
  }

 private:
  Result<void> run(const std::string& uri, int flags, bool mapped,
                   const std::optional<std::map<std::string, SchemaObject>>& expected, const std::string& prefix) {
    auto opened = Connection::open(uri, flags | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX);
    if (!opened) return std::unexpected(sql_error(std::move(opened.error())));
    Connection conn = std::move(*opened);
    conn.stop_when(&abandon_);
    TRY(harden(conn));
    if (int rc = sqlite3_busy_timeout(conn.handle(), 10'000); rc != SQLITE_OK)
      return std::unexpected(sql_error(conn.last_error(rc)));
    sqlite3_limit(conn.handle(), SQLITE_LIMIT_LENGTH, kSnapshotValueLimit);
    TRY_SQL(conn.exec(fmt::format("PRAGMA cache_size = {}", kLoadCachePages)));
    if (mapped) TRY_SQL(conn.exec(fmt::format("PRAGMA mmap_size = {}", kSnapshotMapBytes)));
    if (expected) {
      auto schema = schema_objects(conn, "main");
      if (!schema) return std::unexpected(std::move(schema.error()));
      if (*schema != *expected) return std::unexpected(Error::corrupt(prefix + "its schema changed while it was read"));
    }
    auto problems = internal::integrity_problems(conn, "main", {}, 1);
    if (!problems) return std::unexpected(std::move(problems.error()));
    if (!problems->empty()) return std::unexpected(Error::corrupt(prefix + problems->front()));
    return {};
  }

  std::atomic<bool> abandon_{false};
  std::mutex mu_;
  std::condition_variable cv_;
  bool done_ = false;
  Result<void> result_;
  std::thread thread_;  // last: it starts once everything above is made
};

// The table's columns, quoted and joined by commas, in their order.
Result<std::string> column_names(Connection& conn, std::string_view table) {
  auto stmt = conn.prepare("SELECT name FROM pragma_table_info(?1, 'main') ORDER BY cid");
  if (!stmt) return std::unexpected(sql_error(std::move(stmt.error())));
  TRY_SQL(stmt->bind(1, table));
  std::string out;
  for (;;) {
    auto row = stmt->step();
    if (!row) return std::unexpected(sql_error(std::move(row.error())));
    if (!*row) break;
    std::string name(stmt->text(0));
    if (!out.empty()) out += ", ";
    out += '"';
    for (char c : name) {
      if (c == '"') out += '"';
      out += c;
    }
    out += '"';
  }
  return out;
}

// The copied table and its indexes agree before anything is committed.
Result<void> check_table_sound(Connection& conn, std::string_view table) {
  auto problems = internal::integrity_problems(conn, "main", table);
  if (!problems) return std::unexpected(std::move(problems.error()));
  if (!problems->empty())
    return std::unexpected(
        Error::corrupt(fmt::format("snapshot table {} loaded damaged: {}", table, problems->front())));
  return {};
}

Result<void> check_guard(Connection& conn, SnapshotGuard guard) {
  switch (guard) {
    case SnapshotGuard::none: return {};
    case SnapshotGuard::empty: {
      auto holds = scalar_i64(conn, internal::kHoldsAnythingSql);
      if (!holds) return std::unexpected(std::move(holds.error()));
      if (*holds != 0)
        return std::unexpected(Error::invalid("this library already has photos; a snapshot only starts an empty one"));
      return {};
    }
    case SnapshotGuard::nothing_pending: {
      auto pending = scalar_i64(conn, internal::kAnyPendingSql);
      if (!pending) return std::unexpected(std::move(pending.error()));
      if (*pending != 0) return std::unexpected(Error::invalid("edits still to push; start from the snapshot after"));
      return {};
    }
  }
  return {};
}

// Everything between ATTACH and DETACH.
Result<SnapshotInfo> start_attached(Catalog& cat, SnapshotGuard guard, const std::string& snap_uri,
                                    const std::function<bool()>& spent) {
  Connection& conn = cat.conn;
  auto snap_version = scalar_i64(conn, "PRAGMA snap.user_version");
  if (!snap_version) return std::unexpected(std::move(snap_version.error()));
  auto own_version = scalar_i64(conn, "PRAGMA main.user_version");
  if (!own_version) return std::unexpected(std::move(own_version.error()));
  if (*snap_version != *own_version)
    return std::unexpected(
        Error::invalid(fmt::format("snapshot is schema {}, this catalog {}", *snap_version, *own_version)));
  auto schema = check_snapshot_schema(conn);
  if (!schema) return std::unexpected(std::move(schema.error()));
  // The whole check of the file (every index against its rows) reads all of it: it runs on a
  // connection of its own beside the copy, and nothing is committed before it has passed.
  FileCheck whole(snap_uri, SQLITE_OPEN_READONLY, true, std::move(*schema), "snapshot is damaged: ");

  constexpr std::string_view kSnapMeta = "SELECT value FROM snap.meta WHERE key = ?1";
  auto snap_library = scalar_text(conn, kSnapMeta, "library_id");
  if (!snap_library) return std::unexpected(std::move(snap_library.error()));
  if (!*snap_library || **snap_library != cat.library.to_string())
    return std::unexpected(Error::invalid("snapshot is of another library"));
  int64_t numbers[2] = {0, 0};
  const std::string_view keys[2] = {"snapshot_seq", "clock_floor"};
  for (int i = 0; i < 2; ++i) {
    auto text = scalar_text(conn, kSnapMeta, keys[i]);
    if (!text) return std::unexpected(std::move(text.error()));
    std::optional<int64_t> n = *text ? internal::parse_i64(**text) : std::nullopt;
    if (!n) return std::unexpected(Error::corrupt(fmt::format("snapshot has no {}", keys[i])));
    numbers[i] = *n;
  }
  const int64_t snapshot_seq = numbers[0];
  const int64_t snapshot_floor = numbers[1];
  // A position is a server sequence number; a floor at or past the limit would leave this
  // catalog's clock no room to stamp edits.
  if (snapshot_seq <= 0)
    return std::unexpected(Error::corrupt(fmt::format("snapshot has snapshot_seq {} out of range", snapshot_seq)));
  if (snapshot_floor >= static_cast<int64_t>(kForeignStampLimit))
    return std::unexpected(Error::corrupt(fmt::format("snapshot has clock_floor {} out of range", snapshot_floor)));

  // The write lock first, then the caller's check again: nothing committed a moment earlier
  // can be wiped by the copy.
  auto txn = conn.begin(Begin::Immediate);
  if (!txn) return std::unexpected(sql_error(std::move(txn.error())));
  TRY(check_guard(conn, guard));

  auto logged = max_logged_hlc(conn);
  if (!logged) return std::unexpected(std::move(logged.error()));
  auto stored_floor =
      scalar_i64(conn, "SELECT COALESCE((SELECT CAST(value AS INTEGER) FROM main.meta WHERE key = 'clock_floor'), 0)");
  if (!stored_floor) return std::unexpected(std::move(stored_floor.error()));
  const int64_t floor = std::max({*logged, *stored_floor, snapshot_floor});

  for (std::string_view table : kSyncedTables) {
    TRY_SQL(conn.exec(fmt::format("DELETE FROM main.{}", table)));
    // Named columns keep SQLite from copying the snapshot's index b-trees verbatim: each index
    // is built again from the rows, so a damaged one in the file never reaches this catalog.
    auto columns = column_names(conn, table);
    if (!columns) return std::unexpected(std::move(columns.error()));
    TRY_SQL(
        conn.exec(fmt::format("INSERT INTO main.{0} (rowid, {1}) SELECT rowid, {1} FROM snap.{0}", table, *columns)));
  }
  TRY_SQL(conn.exec("DELETE FROM main.ops"));
  TRY_SQL(conn.exec("DELETE FROM main.assets_fts"));
  TRY_SQL(conn.exec("INSERT INTO main.assets_fts (rowid, asset, body) SELECT rowid, asset, body FROM snap.assets_fts"));
  for (std::string_view table : kSyncedTables) TRY(check_table_sound(conn, table));
  TRY(check_table_sound(conn, "assets_fts"));
  // The copied rows must read before they are committed: a row no reader takes would break
  // every listing, and one of another library would hide and block the next load.
  TRY(internal::check_snapshot_rows(conn, cat.library.to_string(), snapshot_floor));
  // The rows these seqs named are gone with the log.
  TRY_SQL(conn.exec("DELETE FROM main.meta WHERE key = 'skipped_ops'"));
  {
    // Tells every connection's listing index that the tables changed outside the op log.
    auto stmt =
        conn.prepare("INSERT INTO main.meta (key, value) VALUES (?1, ?2) ON CONFLICT(key) DO UPDATE SET value = ?2");
    if (!stmt) return std::unexpected(sql_error(std::move(stmt.error())));
    TRY_SQL(stmt->bind_all(internal::kTablesReplacedKey, model::OpId().to_string()));
    TRY_SQL(stmt->run());
  }
  TRY(cat.set_pull_cursor(snapshot_seq));
  {
    auto stmt = conn.prepare(
        "INSERT INTO main.meta (key, value) VALUES ('clock_floor', ?1) ON CONFLICT(key) DO UPDATE SET value = ?1");
    if (!stmt) return std::unexpected(sql_error(std::move(stmt.error())));
    TRY_SQL(stmt->bind(1, std::to_string(floor)));
    TRY_SQL(stmt->run());
  }
  TRY(whole.wait(spent));
  TRY_SQL(txn->commit());
  if (floor > 0) cat.clock.raise(static_cast<uint64_t>(floor));
  return SnapshotInfo{snapshot_seq, *own_version};
}

}  // namespace

Result<int64_t> Catalog::schema_version() { return scalar_i64(conn, "PRAGMA user_version"); }

Result<SnapshotInfo> Catalog::write_snapshot(const std::filesystem::path& path) {
  {
    auto pending = scalar_i64(conn, internal::kAnyPendingSql);
    if (!pending) return std::unexpected(std::move(pending.error()));
    if (*pending != 0) return std::unexpected(Error::invalid("edits still to push; snapshot later"));
  }
  auto text = internal::utf8_path(path, kPathNotUtf8);
  if (!text) return std::unexpected(std::move(text.error()));

  std::error_code ec;
  const std::filesystem::path target = std::filesystem::absolute(path, ec);
  if (ec) return std::unexpected(io_error("resolve", path, ec.value()));
  // The same refusal VACUUM INTO gives, before anything is written.
  const bool target_exists = std::filesystem::exists(target, ec);
  if (target_exists && (!std::filesystem::is_regular_file(target, ec) || std::filesystem::file_size(target, ec) != 0))
    return std::unexpected(Error::sqlite(SqliteError{SQLITE_ERROR, "output file already exists"}));

  // A damaged catalog writes no snapshot: its damage would reach every computer that joins, or
  // the file would be one that every loader refuses. The whole check of the catalog reads all of
  // it, on a connection of its own beside the copy; nothing is published before it has passed.
  const std::string vfs = vfs_name(conn);
  const char* own_file = sqlite3_db_filename(conn.handle(), "main");
  std::optional<FileCheck> source_check;
  if (own_file && *own_file) {
    source_check.emplace(file_uri(own_file, vfs.empty() ? "" : "vfs=" + vfs), SQLITE_OPEN_READWRITE, false,
                         std::nullopt, "");
  } else {
    auto problems = internal::integrity_problems(conn, "main", {}, 1);
    if (!problems) return std::unexpected(std::move(problems.error()));
    if (!problems->empty()) return std::unexpected(Error::corrupt(problems->front()));
  }

  // The copy is made and trimmed under a hidden name beside the target and renamed into place
  // only when whole, so a failure never leaves a partial snapshot under the final name.
  std::string tmpl = (target.parent_path() / ("." + target.filename().native() + ".partial-XXXXXX")).native();
  int fd = ::mkstemp(tmpl.data());
  if (fd < 0) return std::unexpected(io_error("create", tmpl, errno));
  ::close(fd);
  PartialFile partial{std::filesystem::path(tmpl)};

  {
    auto stmt = conn.prepare("VACUUM INTO ?1");
    if (!stmt) return std::unexpected(sql_error(std::move(stmt.error())));
    TRY_SQL(stmt->bind(1, partial.path().native()));
    TRY_SQL(stmt->run());
  }

  SnapshotInfo info;
  {
    auto opened = Connection::open(file_uri(partial.path().native(), vfs.empty() ? "mode=rw" : "mode=rw&vfs=" + vfs),
                                   SQLITE_OPEN_READWRITE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX);
    if (!opened) return std::unexpected(sql_error(std::move(opened.error())));
    Connection copy = std::move(*opened);
    TRY(harden(copy));
    // Unpublished until the rename: no journal, no syncs; one fsync before the rename.
    TRY_SQL(copy.exec("PRAGMA journal_mode = OFF"));
    TRY_SQL(copy.exec("PRAGMA synchronous = OFF"));
    TRY_SQL(copy.exec(fmt::format("PRAGMA mmap_size = {}", kSnapshotMapBytes)));

    auto cursor = scalar_i64(copy, "SELECT CAST(value AS INTEGER) FROM meta WHERE key = 'pull_cursor'");
    if (!cursor) return std::unexpected(std::move(cursor.error()));
    auto pending = scalar_i64(copy, internal::kAnyPendingSql);
    if (!pending) return std::unexpected(std::move(pending.error()));
    if (*pending != 0 || *cursor == 0) return std::unexpected(Error::invalid("not caught up; snapshot later"));

    auto logged = max_logged_hlc(copy);
    if (!logged) return std::unexpected(std::move(logged.error()));
    auto stored_floor = snapshot::clock_floor(copy);
    if (!stored_floor) return std::unexpected(std::move(stored_floor.error()));
    const int64_t floor = std::max(*logged, *stored_floor);
    auto version = scalar_i64(copy, "PRAGMA user_version");
    if (!version) return std::unexpected(std::move(version.error()));

    for (std::string_view table : kEmptiedTables) TRY_SQL(copy.exec(fmt::format("DELETE FROM {}", table)));
    TRY_SQL(copy.exec("DELETE FROM meta WHERE key NOT IN ('library_id')"));
    {
      auto stmt = copy.prepare("INSERT INTO meta (key, value) VALUES ('snapshot_seq', ?1), ('clock_floor', ?2)");
      if (!stmt) return std::unexpected(sql_error(std::move(stmt.error())));
      TRY_SQL(stmt->bind_all(std::to_string(*cursor), std::to_string(floor)));
      TRY_SQL(stmt->run());
    }
    TRY_SQL(copy.exec("VACUUM"));
    // The copy's indexes came over as they were, from a catalog checked whole: the copy is checked
    // whole again (on a connection of its own) while the loader's own checks read its rows here,
    // so that what is uploaded is what every loader takes.
    FileCheck copy_check(file_uri(partial.path().native(), vfs.empty() ? "mode=ro" : "mode=ro&vfs=" + vfs),
                         SQLITE_OPEN_READONLY, true, std::nullopt, "the snapshot made from this catalog is damaged: ");
    TRY(internal::check_snapshot_rows(copy, library.to_string(), floor));
    TRY(copy_check.wait({}));
    if (source_check) TRY(source_check->wait({}));
    info = SnapshotInfo{*cursor, *version};
  }

  fd = ::open(partial.path().c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(io_error("open", partial.path(), errno));
  int rc = ::fsync(fd);
  int err = errno;
  ::close(fd);
  if (rc != 0) return std::unexpected(io_error("fsync", partial.path(), err));
  // Never over a file that appeared meanwhile; an empty file there was accepted above.
  if (target_exists) {
    rc = ::rename(partial.path().c_str(), target.c_str());
  } else {
    rc = base::rename_no_replace(partial.path().c_str(), target.c_str());
    if (rc != 0 && errno == EEXIST)
      return std::unexpected(Error::sqlite(SqliteError{SQLITE_ERROR, "output file already exists"}));
  }
  if (rc != 0) return std::unexpected(io_error("rename", target, errno));
  partial.release();
  if (auto r = base::fsync_dir(target.parent_path()); !r)
    return std::unexpected(Error::sqlite(SqliteError{SQLITE_IOERR, r.error().message}));
  snapshot_io_log()->info("snapshot written at seq {} (schema {})", info.seq, info.schema_version);
  return info;
}

Result<SnapshotInfo> Catalog::load_snapshot(const std::filesystem::path& path) {
  auto holds = scalar_i64(conn, internal::kHoldsAnythingSql);
  if (!holds) return std::unexpected(std::move(holds.error()));
  if (*holds != 0)
    return std::unexpected(Error::invalid("this library already has photos; a snapshot only starts an empty one"));
  return start_from_checked(path, SnapshotGuard::empty);
}

Result<SnapshotInfo> Catalog::rebase_on_snapshot(const std::filesystem::path& path) {
  auto pending = scalar_i64(conn, internal::kAnyPendingSql);
  if (!pending) return std::unexpected(std::move(pending.error()));
  if (*pending != 0) return std::unexpected(Error::invalid("edits still to push; start from the snapshot after"));
  return start_from_checked(path, SnapshotGuard::nothing_pending);
}

Result<SnapshotInfo> Catalog::start_from(const std::filesystem::path& path) {
  return start_from_checked(path, SnapshotGuard::none);
}

Result<SnapshotInfo> Catalog::start_from_checked(const std::filesystem::path& path, SnapshotGuard guard) {
  auto text = internal::utf8_path(path, kPathNotUtf8);
  if (!text) return std::unexpected(std::move(text.error()));
  std::error_code ec;
  const std::filesystem::path absolute = std::filesystem::absolute(path, ec);
  if (ec) return std::unexpected(io_error("resolve", path, ec.value()));
  // The file comes from elsewhere: its schema must not run code on this connection.
  TRY(harden(conn));
  const auto size = std::filesystem::file_size(absolute, ec);
  {
    auto stmt = conn.prepare("ATTACH DATABASE ?1 AS snap");
    if (!stmt) return std::unexpected(sql_error(std::move(stmt.error())));
    TRY_SQL(stmt->bind(1, file_uri(absolute.native(), "mode=ro")));
    TRY_SQL(stmt->run());
  }
  // While it is attached no value may grow past what any catalog holds, and the whole work has
  // a budget of time that grows with the file, so that a small file cannot buy hours.
  const int length_before = sqlite3_limit(conn.handle(), SQLITE_LIMIT_LENGTH, kSnapshotValueLimit);
  const SnapshotBudget& budget = snapshot_budget;
  const auto deadline = budget.now() + budget.base + budget.per_mib * static_cast<int64_t>((ec ? 0 : size) >> 20);
  bool spent = false;
  const std::function<bool()> over = [&] { return spent = spent || budget.now() >= deadline; };
  conn.stop_also_when(over);
  const std::string vfs = vfs_name(conn);
  const std::string snap_uri = file_uri(absolute.native(), vfs.empty() ? "mode=ro" : "mode=ro&vfs=" + vfs);
  // The copy reads the file's pages and builds this catalog's indexes: caches that hold them.
  auto own_cache = scalar_i64(conn, "PRAGMA main.cache_size");
  const bool raise_cache =
      own_cache && (*own_cache < 0 ? *own_cache > kLoadCachePages : *own_cache < -kLoadCachePages / 4);
  Result<SnapshotInfo> result = std::unexpected(Error::invalid(""));
  if (auto r = raise_cache ? conn.exec(fmt::format("PRAGMA main.cache_size = {}", kLoadCachePages)) : SqlResult<void>{};
      !r)
    result = std::unexpected(sql_error(std::move(r.error())));
  else if (auto r2 = conn.exec(fmt::format("PRAGMA snap.cache_size = {}; PRAGMA snap.mmap_size = {}", kLoadCachePages,
                                           kSnapshotMapBytes));
           !r2)
    result = std::unexpected(sql_error(std::move(r2.error())));
  else result = start_attached(*this, guard, snap_uri, over);
  conn.stop_also_when({});
  if (raise_cache) {
    if (auto r = conn.exec(fmt::format("PRAGMA main.cache_size = {}", *own_cache)); !r)
      snapshot_io_log()->warn("couldn't set the page cache back: {}", r.error().message);
  }
  sqlite3_limit(conn.handle(), SQLITE_LIMIT_LENGTH, length_before);
  if (!result && spent) {
    snapshot_io_log()->warn("snapshot refused after its time ran out: {}", result.error().display());
    result = std::unexpected(Error::corrupt("snapshot took too long to check"));
  }
  if (auto r = conn.exec("DETACH DATABASE snap"); !r) return std::unexpected(sql_error(std::move(r.error())));
  if (result)
    snapshot_io_log()->info("catalog started from snapshot at seq {} (schema {})", result->seq, result->schema_version);
  return result;
}

}  // namespace brisolt::catalog
