#include "catalog/catalog.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>
#include <utility>
#include <variant>

#include "base/atomic_file.h"
#include "base/files.h"
#include "base/log.h"
#include "catalog/apply.h"
#include "catalog/internal/body_text.h"
#include "catalog/internal/checkpointer.h"
#include "catalog/internal/listing_index.h"
#include "catalog/internal/sql_result.h"
#include "catalog/internal/text.h"
#include "catalog/schema.h"
#include "catalog/snapshot.h"
#include "model/develop.h"
#include "model/meta.h"

namespace brisolt::catalog {
namespace {

using internal::harden;
using internal::sql_error;
using internal::UuidText;

Result<std::optional<std::string>> meta_text(Connection& conn, std::string_view key) {
  auto stmt = conn.cached("SELECT value FROM meta WHERE key = ?1");
  if (!stmt) return std::unexpected(sql_error(std::move(stmt.error())));
  if (auto r = stmt->bind(1, key); !r) return std::unexpected(sql_error(std::move(r.error())));
  auto row = stmt->step();
  if (!row) return std::unexpected(sql_error(std::move(row.error())));
  if (!*row) return std::optional<std::string>{};
  return std::optional<std::string>(std::string(stmt->text(0)));
}

Result<void> insert_meta(Connection& conn, std::string_view key, const std::string& value) {
  auto stmt = conn.cached("INSERT INTO meta (key, value) VALUES (?1, ?2)");
  if (!stmt) return std::unexpected(sql_error(std::move(stmt.error())));
  if (auto r = stmt->bind_all(key, value); !r) return std::unexpected(sql_error(std::move(r.error())));
  if (auto r = stmt->run(); !r) return std::unexpected(sql_error(std::move(r.error())));
  return {};
}

// Inside the caller's transaction.
Result<void> rebuild_fts_if_asked(Connection& conn) {
  auto marker = meta_text(conn, "fts_rebuild");
  if (!marker) return std::unexpected(std::move(marker.error()));
  if (!*marker) return {};
  if (auto r = apply::reindex_all(conn); !r) return r;
  if (auto r = conn.exec("DELETE FROM meta WHERE key = 'fts_rebuild'"); !r)
    return std::unexpected(sql_error(std::move(r.error())));
  return {};
}

// Whether opening has to write: a schema to create or migrate, a search index to rebuild or an
// identity to store. Read without the write lock, so opening a catalog that is ready never
// waits for another connection's writes.
Result<bool> needs_set_up(Connection& conn) {
  {
    auto stmt = conn.prepare("PRAGMA user_version");
    if (!stmt) return std::unexpected(sql_error(std::move(stmt.error())));
    auto row = stmt->step();
    if (!row) return std::unexpected(sql_error(std::move(row.error())));
    // Unsigned, as migrate compares: a newer (or negative) version is left alone.
    if (!*row || static_cast<uint64_t>(stmt->int64(0)) < static_cast<uint64_t>(schema::kVersion)) return true;
  }
  auto stmt = conn.prepare(
      "SELECT (SELECT COUNT(*) FROM meta WHERE key IN ('library_id', 'device_id')) = 2\n"
      "   AND NOT EXISTS (SELECT 1 FROM meta WHERE key = 'fts_rebuild')");
  if (!stmt) return std::unexpected(sql_error(std::move(stmt.error())));
  auto row = stmt->step();
  if (!row) return std::unexpected(sql_error(std::move(row.error())));
  return !*row || stmt->int64(0) == 0;
}

// Creating, migrating, rebuilding and storing the identity in one immediate transaction: two
// connections opening a new file at once then wait for each other instead of both creating the
// tables, and both end with the same identity.
Result<void> set_up(Connection& conn, const std::optional<LibraryId>& expected) {
  auto txn = conn.begin(Begin::Immediate);
  if (!txn) return std::unexpected(sql_error(std::move(txn.error())));
  if (auto r = schema::migrate(conn); !r) return std::unexpected(sql_error(std::move(r.error())));
  if (auto r = rebuild_fts_if_asked(conn); !r) return r;
  if (expected) {
    auto stmt = conn.prepare("INSERT OR IGNORE INTO meta (key, value) VALUES ('library_id', ?1)");
    if (!stmt) return std::unexpected(sql_error(std::move(stmt.error())));
    if (auto r = stmt->bind(1, expected->to_string()); !r) return std::unexpected(sql_error(std::move(r.error())));
    if (auto r = stmt->run(); !r) return std::unexpected(sql_error(std::move(r.error())));
  }
  for (std::string_view key : {"library_id", "device_id"})
    if (auto r = meta_uuid(conn, key); !r) return std::unexpected(std::move(r.error()));
  if (auto r = txn->commit(); !r) return std::unexpected(sql_error(std::move(r.error())));
  return {};
}

// A catalog this process cannot write would open and then fail its first commit, leaving empty
// journal files behind; it is refused before any statement runs.
Result<void> check_writable(Connection& conn) {
  const char* name = sqlite3_db_filename(conn.handle(), "main");
  if (!name || !*name) return {};  // a temporary database
  const std::filesystem::path file(name);
  if (sqlite3_db_readonly(conn.handle(), "main") == 1)
    return std::unexpected(Error::invalid(fmt::format("catalog {} is read-only", file.native())));
  const std::filesystem::path folder = file.parent_path();
  if (::faccessat(AT_FDCWD, folder.c_str(), W_OK | X_OK, AT_EACCESS) == 0) return {};
  // Journal files already there that can be written serve as well.
  bool journal_ready = true;
  for (const char* suffix : {"-wal", "-shm"})
    journal_ready =
        journal_ready && ::faccessat(AT_FDCWD, (file.native() + suffix).c_str(), R_OK | W_OK, AT_EACCESS) == 0;
  if (journal_ready) return {};
  return std::unexpected(Error::invalid(
      fmt::format("catalog folder {} is not writable: the catalog's journal cannot be made there", folder.native())));
}

// The texts stored for each body, made before anything is stamped.
using BodyTexts = std::vector<std::string>;

Result<size_t> write_ops_with_texts(Connection& conn, std::span<const model::Op> ops, const BodyTexts* texts,
                                    std::span<const LocalFile> local_files) {
  // The listing index of every connection learns of these writes from the op log.
  internal::ApplyingScope applying;
  apply::Touched touched;
  size_t count = 0;
  std::string body_text;
  auto ins = conn.cached("INSERT OR IGNORE INTO ops (id, library, hlc, device, body) VALUES (?1, ?2, ?3, ?4, ?5)");
  if (!ins) return std::unexpected(sql_error(std::move(ins.error())));
  for (size_t i = 0; i < ops.size(); ++i) {
    const model::Op& op = ops[i];
    if (auto r = check_stamp_value(op.stamp.hlc); !r) return std::unexpected(std::move(r.error()));
    const std::string* body = nullptr;
    if (texts) {
      body = &(*texts)[i];
    } else {
      body_text.clear();
      model::write_json(body_text, op.body);
      body = &body_text;
    }
    if (auto r = ins->bind_all(UuidText(op.id), UuidText(op.library), static_cast<int64_t>(op.stamp.hlc),
                               UuidText(op.stamp.device), *body);
        !r)
      return std::unexpected(sql_error(std::move(r.error())));
    if (auto r = ins->run(); !r) return std::unexpected(sql_error(std::move(r.error())));
    if (conn.changes() == 0) continue;
    if (auto r = apply::apply(conn, op, touched); !r) return std::unexpected(std::move(r.error()));
    ++count;
  }
  for (const LocalFile& lf : local_files) {
    auto path = internal::utf8_path(lf.path, "non-UTF-8 path {}");
    if (!path) return std::unexpected(std::move(path.error()));
    auto stmt = conn.cached(
        "INSERT INTO local_files (file, path, mtime) VALUES (?1, ?2, ?3)\n"
        "ON CONFLICT (file) DO UPDATE SET path = excluded.path, mtime = excluded.mtime");
    if (!stmt) return std::unexpected(sql_error(std::move(stmt.error())));
    if (auto r = stmt->bind_all(lf.file.to_string(), *path, lf.mtime); !r)
      return std::unexpected(sql_error(std::move(r.error())));
    if (auto r = stmt->run(); !r) return std::unexpected(sql_error(std::move(r.error())));
  }
  if (auto r = apply::reindex(conn, touched); !r) return std::unexpected(std::move(r.error()));
  return count;
}

// Clamps what the tables would clamp anyway, so the log holds what was applied.
void normalise(model::OpBody& body) {
  if (auto* set = std::get_if<model::AssetSet>(&body)) {
    if (auto* dev = std::get_if<model::DevelopValue>(&set->value)) dev->value = dev->value.clamped();
  }
}

}  // namespace

Result<void> check_stamp_value(uint64_t hlc) {
  if (hlc > model::kMaxStampValue)
    return std::unexpected(Error::invalid(fmt::format("stamp value {} out of range 0..=9223372036854775807", hlc)));
  return {};
}

std::string fmt_time(const model::CaptureTime& t) { return model::format_capture_time(t); }

Result<model::UuidBytes> meta_uuid(Connection& conn, std::string_view key) {
  auto stored = meta_text(conn, key);
  if (!stored) return std::unexpected(std::move(stored.error()));
  if (*stored) {
    auto bytes = model::parse_uuid(**stored);
    if (!bytes) return std::unexpected(Error::corrupt(fmt::format("meta {} = {}", key, debug_quote(**stored))));
    return *bytes;
  }
  model::UuidBytes fresh = model::new_uuid_v7();
  std::string text;
  model::append_uuid(text, fresh);
  if (auto r = insert_meta(conn, key, text); !r) return std::unexpected(std::move(r.error()));
  return fresh;
}

Result<int64_t> max_logged_hlc(Connection& conn) {
  // A skip-scan over ops_device_hlc: one seek for each device's first entry, one for its
  // largest hlc. A plain MAX(hlc) would read the whole log.
  auto stmt = conn.cached(
      "WITH RECURSIVE devices(d) AS (\n"
      "  SELECT (SELECT device FROM ops ORDER BY device LIMIT 1)\n"
      "  UNION ALL\n"
      "  SELECT (SELECT device FROM ops WHERE device > devices.d ORDER BY device LIMIT 1)\n"
      "    FROM devices WHERE devices.d IS NOT NULL)\n"
      "SELECT COALESCE(MAX((SELECT MAX(hlc) FROM ops WHERE device = devices.d)), 0)\n"
      "  FROM devices WHERE d IS NOT NULL");
  if (!stmt) return std::unexpected(sql_error(std::move(stmt.error())));
  auto row = stmt->step();
  if (!row) return std::unexpected(sql_error(std::move(row.error())));
  if (!*row) return 0;
  return stmt->int64(0);
}

Result<void> Catalog::raise_clock_from_log() {
  auto logged = max_logged_hlc(conn);
  if (!logged) return std::unexpected(std::move(logged.error()));
  auto floor = snapshot::clock_floor(conn);
  if (!floor) return std::unexpected(std::move(floor.error()));
  int64_t seen = std::max(*logged, *floor);
  if (seen > 0) clock.raise(static_cast<uint64_t>(seen));
  return {};
}

namespace {

bool busy(const Error& e) { return e.kind == Error::Kind::Sqlite && (e.sqlite_code & 0xff) == SQLITE_BUSY; }

// A save of the listing index that was killed leaves its temp file (tens of megabytes in a large
// library); one that is being written is locked.
void sweep_listing_leftovers(const std::filesystem::path& catalog_file) {
  const std::string prefix = base::atomic_temp_prefix(internal::ListingIndex::saved_path(catalog_file));
  const auto folder = catalog_file.has_parent_path() ? catalog_file.parent_path() : std::filesystem::path(".");
  base::sweep_stale(folder, [&](std::string_view name) { return name.starts_with(prefix); }, base::kLeftoverAge);
}

}  // namespace

// SQLite answers SQLITE_BUSY at once, without its busy handler, where waiting could deadlock: two
// connections reading a new file both asking for the lock that turns it to WAL. Such an open is
// tried again, as a whole, until the busy timeout has passed.
Result<Catalog> Catalog::open(const std::filesystem::path& path, const OpenOptions& options) {
  const auto once = [&]() -> Result<Catalog> {
    auto conn = Connection::open(path.string());
    if (!conn) {
      SqliteError e = std::move(conn.error());
      if (e.primary() == SQLITE_CANTOPEN) e.message = fmt::format("{}: {}", e.message, path.native());
      return std::unexpected(sql_error(std::move(e)));
    }
    // First of all: the pragmas below already wait for a connection that is closing.
    if (int rc = sqlite3_busy_timeout(conn->handle(), options.busy_timeout_ms); rc != SQLITE_OK)
      return std::unexpected(sql_error(conn->last_error(rc)));
    if (auto r = check_writable(*conn); !r) return std::unexpected(std::move(r.error()));
    if (auto r = conn->exec("PRAGMA journal_mode = WAL"); !r) return std::unexpected(sql_error(std::move(r.error())));
    if (auto r = conn->exec("PRAGMA synchronous = NORMAL"); !r) return std::unexpected(sql_error(std::move(r.error())));
    // Up to 64 MiB of page cache (grown only as pages are read) keeps a large library's tables and
    // indexes in memory across listings and commits; it does not change the file. Memory-mapped
    // I/O is left off: a read error on a mapped page (a drive going away) would end the process.
    if (auto r = conn->exec("PRAGMA cache_size = -65536"); !r) return std::unexpected(sql_error(std::move(r.error())));
    auto cat = init(std::move(*conn), std::nullopt, options);
    if (cat && options.checkpoint_in_background) {
      auto c = internal::Checkpointer::start(cat->conn.handle(), path.string());
      if (!c) return std::unexpected(std::move(c.error()));
      cat->checkpointer = std::move(*c);
    }
    return cat;
  };
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(options.busy_timeout_ms);
  for (int attempt = 0;; ++attempt) {
    auto cat = once();
    if (cat) sweep_listing_leftovers(path);
    if (cat || !busy(cat.error()) || std::chrono::steady_clock::now() >= deadline) return cat;
    std::this_thread::sleep_for(std::chrono::milliseconds(std::min(1 + attempt, 20)));
  }
}

Result<Catalog> Catalog::init(Connection conn, std::optional<LibraryId> expected, const OpenOptions& options) {
  // `conn` is closed by its destructor on every early return.
  if (int rc = sqlite3_busy_timeout(conn.handle(), options.busy_timeout_ms); rc != SQLITE_OK)
    return std::unexpected(sql_error(conn.last_error(rc)));
  if (auto r = harden(conn); !r) return std::unexpected(std::move(r.error()));
  auto needed = needs_set_up(conn);
  if (!needed) return std::unexpected(std::move(needed.error()));
  if (*needed) {
    if (auto r = set_up(conn, expected); !r) return std::unexpected(std::move(r.error()));
  }

  auto library = meta_id<LibraryId>(conn, "library_id");
  if (!library) return std::unexpected(std::move(library.error()));
  if (expected && *expected != *library)
    return std::unexpected(Error::invalid(fmt::format("catalog belongs to library {}, not {}", *library, *expected)));
  auto device = meta_id<DeviceId>(conn, "device_id");
  if (!device) return std::unexpected(std::move(device.error()));

  Catalog cat{*library, *device, model::HlcClock{}, std::move(conn), nullptr, nullptr, {}};
  if (auto r = cat.raise_clock_from_log(); !r) return std::unexpected(std::move(r.error()));
  return cat;
}

namespace {

// The stored texts of the bodies, judged before the lock: an unreadable body never reaches the log.
Result<BodyTexts> body_texts(std::vector<model::OpBody>& bodies) {
  BodyTexts texts;
  texts.reserve(bodies.size());
  for (auto& body : bodies) {
    normalise(body);
    std::string text;
    model::write_json(text, body);
    if (internal::always_reads_back(body)) {
      texts.push_back(std::move(text));
      continue;
    }
    if (auto back = model::parse_op_body(text); !back)
      return std::unexpected(Error::invalid(fmt::format("operation would not read back: {}", back.error())));
    texts.push_back(std::move(text));
  }
  return texts;
}

// Under an open immediate transaction: raises the clock, stamps the bodies and writes them.
Result<std::vector<model::Op>> stamp_and_write(Catalog& cat, std::vector<model::OpBody> bodies, const BodyTexts& texts,
                                               std::span<const LocalFile> local_files) {
  auto& clock = cat.clock;
  // Under the write lock: every operation any connection has logged, from any device.
  if (auto r = cat.raise_clock_from_log(); !r) return std::unexpected(std::move(r.error()));
  // A connection opened before the file joined another library must not write the old one.
  if (auto r = cat.check_library_current(); !r) return std::unexpected(std::move(r.error()));
  if (clock.last > model::kMaxStampValue - bodies.size())
    return std::unexpected(Error::invalid("clock exhausted: no stamp value left below 2^63"));

  std::vector<model::UuidBytes> ids(bodies.size());
  model::new_uuids_v7(ids);
  std::vector<model::Op> ops;
  ops.reserve(bodies.size());
  for (size_t i = 0; i < bodies.size(); ++i) {
    uint64_t hlc = clock.now();
    ops.push_back(
        model::Op{model::OpId::from_bytes(ids[i]), cat.library, model::Stamp{hlc, cat.device}, std::move(bodies[i])});
  }
  if (auto r = write_ops_with_texts(cat.conn, ops, &texts, local_files); !r)
    return std::unexpected(std::move(r.error()));
  return ops;
}

}  // namespace

Result<std::vector<model::Op>> Catalog::commit_with_local(std::vector<model::OpBody> bodies,
                                                          std::span<const LocalFile> local_files) {
  auto texts = body_texts(bodies);
  if (!texts) return std::unexpected(std::move(texts.error()));
  auto txn = conn.begin(Begin::Immediate);
  if (!txn) return std::unexpected(sql_error(std::move(txn.error())));
  auto ops = stamp_and_write(*this, std::move(bodies), *texts, local_files);
  if (!ops) return ops;
  if (auto r = txn->commit(); !r) return std::unexpected(sql_error(std::move(r.error())));
  return ops;
}

Result<std::vector<bool>> Catalog::commit_new_photos(std::vector<NewPhoto> photos) {
  std::vector<BodyTexts> texts;
  texts.reserve(photos.size());
  for (auto& p : photos) {
    auto t = body_texts(p.bodies);
    if (!t) return std::unexpected(std::move(t.error()));
    texts.push_back(std::move(*t));
  }
  auto txn = conn.begin(Begin::Immediate);
  if (!txn) return std::unexpected(sql_error(std::move(txn.error())));
  std::vector<bool> kept(photos.size(), false);
  std::vector<model::OpBody> bodies;
  BodyTexts all_texts;
  std::vector<LocalFile> locals;
  std::unordered_set<std::string> keys;
  for (size_t i = 0; i < photos.size(); ++i) {
    auto& p = photos[i];
    auto stmt = conn.cached("SELECT 1 FROM files WHERE blake3 = ?1 LIMIT 1");
    if (!stmt) return std::unexpected(sql_error(std::move(stmt.error())));
    if (auto r = stmt->bind_all(p.blake3); !r) return std::unexpected(sql_error(std::move(r.error())));
    auto row = stmt->step();
    if (!row) return std::unexpected(sql_error(std::move(row.error())));
    const bool known = *row;
    if (known || !keys.insert(p.blake3).second) continue;
    kept[i] = true;
    for (size_t j = 0; j < p.bodies.size(); ++j) {
      bodies.push_back(std::move(p.bodies[j]));
      all_texts.push_back(std::move(texts[i][j]));
    }
    for (auto& lf : p.local_files) locals.push_back(std::move(lf));
  }
  if (auto ops = stamp_and_write(*this, std::move(bodies), all_texts, locals); !ops)
    return std::unexpected(std::move(ops.error()));
  if (auto r = txn->commit(); !r) return std::unexpected(sql_error(std::move(r.error())));
  return kept;
}

Result<std::vector<model::Op>> Catalog::commit_all(std::vector<model::OpBody> bodies) {
  return commit_with_local(std::move(bodies), {});
}

Result<model::Op> Catalog::commit(model::OpBody body) {
  std::vector<model::OpBody> one;
  one.push_back(std::move(body));
  auto ops = commit_with_local(std::move(one), {});
  if (!ops) return std::unexpected(std::move(ops.error()));
  return std::move(ops->front());
}

Result<size_t> write_ops(Connection& conn, std::span<const model::Op> ops, std::span<const LocalFile> local_files) {
  return write_ops_with_texts(conn, ops, nullptr, local_files);
}

}  // namespace brisolt::catalog
