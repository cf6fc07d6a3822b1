/*
 * Holds the SQL that builds the catalog's SQLite tables, as an ordered series of batches, and
 * brings an open database up to the latest one. The database's own user_version says how many
 * batches it has had, so migrate reads that number, runs the remaining batches in order and raises
 * it after each. A new database, at 0, goes through the whole series just as an old one goes
 * through its tail. Later batches alter tables that earlier ones create, so their order must not
 * change.
 */
#include "catalog/schema.h"

#include <array>
#include <optional>
#include <string>

#include "base/log.h"

namespace brisolt::catalog::schema {
namespace {

// Fields such as rating or title carry their own _hlc and _dev columns, so each can be stamped
// apart from the rest of the row. The partial indexes hold only rows that meet their WHERE clause,
// and SQLite uses them only for queries that imply the same condition. No foreign keys or triggers
// are declared: code that writes assets must keep assets_fts in step itself.
constexpr std::string_view kBatch1 = R"sql(
CREATE TABLE meta (
  key TEXT PRIMARY KEY,
  value TEXT NOT NULL
);
CREATE TABLE ops (
  seq INTEGER PRIMARY KEY AUTOINCREMENT,
  id TEXT NOT NULL UNIQUE,
  library TEXT NOT NULL,
  hlc INTEGER NOT NULL,
  device TEXT NOT NULL,
  body TEXT NOT NULL,
  server_seq INTEGER
);
CREATE INDEX ops_pending ON ops(seq) WHERE server_seq IS NULL;
CREATE TABLE assets (
  id TEXT PRIMARY KEY,
  library TEXT NOT NULL,
  created_hlc INTEGER,
  meta_hlc INTEGER NOT NULL DEFAULT 0,
  meta_dev TEXT NOT NULL DEFAULT '',
  capture_time TEXT,
  capture_offset INTEGER,
  camera_make TEXT,
  camera_model TEXT,
  lens TEXT,
  width INTEGER,
  height INTEGER,
  orientation INTEGER,
  gps_lat REAL,
  gps_lon REAL,
  iso INTEGER,
  exposure TEXT,
  aperture REAL,
  focal_length REAL,
  rating INTEGER NOT NULL DEFAULT 0,
  rating_hlc INTEGER NOT NULL DEFAULT 0,
  rating_dev TEXT NOT NULL DEFAULT '',
  flag TEXT NOT NULL DEFAULT 'none',
  flag_hlc INTEGER NOT NULL DEFAULT 0,
  flag_dev TEXT NOT NULL DEFAULT '',
  label TEXT,
  label_hlc INTEGER NOT NULL DEFAULT 0,
  label_dev TEXT NOT NULL DEFAULT '',
  title TEXT NOT NULL DEFAULT '',
  title_hlc INTEGER NOT NULL DEFAULT 0,
  title_dev TEXT NOT NULL DEFAULT '',
  caption TEXT NOT NULL DEFAULT '',
  caption_hlc INTEGER NOT NULL DEFAULT 0,
  caption_dev TEXT NOT NULL DEFAULT '',
  trashed INTEGER NOT NULL DEFAULT 0,
  trashed_hlc INTEGER NOT NULL DEFAULT 0,
  trashed_dev TEXT NOT NULL DEFAULT ''
);
CREATE INDEX assets_capture ON assets(library, capture_time);
CREATE TABLE files (
  id TEXT PRIMARY KEY,
  asset TEXT NOT NULL,
  role TEXT NOT NULL,
  blake3 TEXT NOT NULL,
  sha256 TEXT NOT NULL,
  size INTEGER NOT NULL,
  format TEXT NOT NULL,
  name TEXT NOT NULL
);
CREATE INDEX files_asset ON files(asset);
CREATE INDEX files_blake3 ON files(blake3);
CREATE INDEX files_sha256 ON files(sha256);
CREATE TABLE local_files (
  file TEXT PRIMARY KEY,
  path TEXT NOT NULL,
  mtime INTEGER
);
CREATE INDEX local_files_path ON local_files(path);
CREATE TABLE keywords (
  id TEXT PRIMARY KEY,
  library TEXT NOT NULL,
  parent TEXT,
  name TEXT NOT NULL,
  name_hlc INTEGER NOT NULL DEFAULT 0,
  name_dev TEXT NOT NULL DEFAULT ''
);
CREATE TABLE asset_keywords (
  asset TEXT NOT NULL,
  keyword TEXT NOT NULL,
  present INTEGER NOT NULL,
  hlc INTEGER NOT NULL,
  dev TEXT NOT NULL,
  PRIMARY KEY (asset, keyword)
);
CREATE INDEX asset_keywords_keyword ON asset_keywords(keyword) WHERE present = 1;
CREATE TABLE collections (
  id TEXT PRIMARY KEY,
  library TEXT NOT NULL,
  parent TEXT,
  kind TEXT NOT NULL,
  query TEXT,
  name TEXT NOT NULL,
  name_hlc INTEGER NOT NULL DEFAULT 0,
  name_dev TEXT NOT NULL DEFAULT '',
  trashed INTEGER NOT NULL DEFAULT 0,
  trashed_hlc INTEGER NOT NULL DEFAULT 0,
  trashed_dev TEXT NOT NULL DEFAULT ''
);
CREATE TABLE collection_assets (
  collection TEXT NOT NULL,
  asset TEXT NOT NULL,
  present INTEGER NOT NULL,
  hlc INTEGER NOT NULL,
  dev TEXT NOT NULL,
  PRIMARY KEY (collection, asset)
);
CREATE INDEX collection_assets_asset ON collection_assets(asset) WHERE present = 1;
CREATE VIRTUAL TABLE assets_fts USING fts5(asset UNINDEXED, body, tokenize = 'unicode61 remove_diacritics 2');
)sql";

constexpr std::string_view kBatch2 = R"sql(
CREATE INDEX ops_device_hlc ON ops(device, hlc);
)sql";

// With sha256 as the key, a hash can be expected for one asset only, while an asset may have
// several rows.
constexpr std::string_view kBatch3 = R"sql(
CREATE TABLE expected_originals (
  sha256 TEXT PRIMARY KEY,
  asset TEXT NOT NULL,
  name TEXT NOT NULL,
  size INTEGER NOT NULL,
  source TEXT NOT NULL
);
CREATE INDEX expected_originals_asset ON expected_originals(asset);
)sql";

// SQLite accepts a new NOT NULL column only with a non-null default, which existing rows then
// take; their develop itself reads as NULL.
constexpr std::string_view kBatch4 = R"sql(
ALTER TABLE assets ADD COLUMN develop TEXT;
ALTER TABLE assets ADD COLUMN develop_hlc INTEGER NOT NULL DEFAULT 0;
ALTER TABLE assets ADD COLUMN develop_dev TEXT NOT NULL DEFAULT '';
)sql";

constexpr std::string_view kBatch5 = R"sql(
ALTER TABLE assets ADD COLUMN stack TEXT;
ALTER TABLE assets ADD COLUMN stack_hlc INTEGER NOT NULL DEFAULT 0;
ALTER TABLE assets ADD COLUMN stack_dev TEXT NOT NULL DEFAULT '';
CREATE INDEX assets_stack ON assets(stack) WHERE stack IS NOT NULL;
CREATE TABLE stacks (
  id TEXT PRIMARY KEY,
  library TEXT NOT NULL,
  kind TEXT NOT NULL,
  cover TEXT NOT NULL,
  cover_hlc INTEGER NOT NULL DEFAULT 0,
  cover_dev TEXT NOT NULL DEFAULT ''
);
CREATE TABLE visual_hashes (
  key TEXT PRIMARY KEY,
  dhash INTEGER NOT NULL,
  luma REAL NOT NULL,
  detail REAL NOT NULL,
  landscape INTEGER NOT NULL
);
)sql";

constexpr std::string_view kBatch6 = R"sql(
CREATE TABLE levels (
  key TEXT PRIMARY KEY,
  version INTEGER NOT NULL,
  angle REAL,
  confidence REAL,
  kind TEXT,
  x0 REAL,
  y0 REAL,
  x1 REAL,
  y1 REAL,
  dismissed INTEGER NOT NULL DEFAULT 0
);
)sql";

// The key is the pair, so the same key may appear once under each kind.
constexpr std::string_view kBatch7 = R"sql(
CREATE TABLE media_ledger (
  kind TEXT NOT NULL,
  key TEXT NOT NULL,
  state TEXT NOT NULL,
  at INTEGER NOT NULL,
  PRIMARY KEY (kind, key)
);
)sql";

// Empties the text index and leaves a mark in meta; the index is not refilled here. The upsert
// lets the batch succeed even when the mark is already there.
constexpr std::string_view kBatch8 = R"sql(
DELETE FROM assets_fts;
INSERT INTO meta (key, value) VALUES ('fts_rebuild', '1')
  ON CONFLICT(key) DO UPDATE SET value = '1';
)sql";

// Position is version: entry i - 1 takes a database from i - 1 to i. A database past a batch never
// runs it again, so schema changes belong in a new entry at the end, with kVersion raised.
constexpr std::array<std::string_view, 8> kBatches = {kBatch1, kBatch2, kBatch3, kBatch4,
                                                      kBatch5, kBatch6, kBatch7, kBatch8};
static_assert(kBatches.size() == kVersion);

}  // namespace

std::span<const std::string_view> batches() { return kBatches; }

// Each batch commits together with its version number, so a failure keeps the batches already
// committed and the next call resumes after them. Inside a caller's transaction nothing is
// committed here, and the caller decides over all the batches at once.
SqlResult<void> migrate(Connection& conn) {
  uint64_t version = 0;
  {
    auto stmt = conn.prepare("PRAGMA user_version");
    if (!stmt) return std::unexpected(stmt.error());
    auto row = stmt->step();
    if (!row) return std::unexpected(row.error());
    if (*row) version = static_cast<uint64_t>(stmt->int64(0));
  }
  // A database already at this version, or at a higher one, is left untouched and counts as
  // success.
  if (version >= static_cast<uint64_t>(kVersion)) return {};

  auto log = base::logger("brisolt_catalog::schema");
  const bool in_callers_transaction = conn.in_transaction();
  // From version 5, for example, i runs 6, 7, 8 and picks kBatches[5] to kBatches[7].
  for (uint64_t i = version + 1; i <= static_cast<uint64_t>(kVersion); ++i) {
    std::optional<Transaction> txn;
    // SQLite refuses a BEGIN inside an open transaction.
    if (!in_callers_transaction) {
      auto begun = conn.begin(Begin::Deferred);
      if (!begun) return std::unexpected(begun.error());
      txn.emplace(std::move(*begun));
    }
    if (auto r = conn.exec(kBatches[i - 1]); !r) return std::unexpected(r.error());
    if (auto r = conn.exec("PRAGMA user_version = " + std::to_string(i)); !r) return std::unexpected(r.error());
    if (txn) {
      if (auto r = txn->commit(); !r) return std::unexpected(r.error());
    }
    log->info("catalog migrated version={}", i);
  }
  return {};
}

}  // namespace brisolt::catalog::schema
