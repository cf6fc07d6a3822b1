/*
 * Keeps the table of announced originals, keyed by SHA-256, and ties files that turn up later to
 * the photo each announcement names. A row enters through expect_original, is looked up by hash or
 * by name and capture time, and leaves through fulfil_expected or a merge.
 * merge_exported_originals handles copies that were catalogued as photos of their own: it lists
 * candidates without a lock, then checks and moves each one in its own write transaction.
 * Ambiguous matches are passed over, not treated as errors.
 */
#include "catalog/expected.h"

#include <fmt/format.h>

#include <string>
#include <vector>

#include "base/log.h"
#include "catalog/catalog.h"
#include "catalog/internal/sql_result.h"
#include "catalog/query.h"

namespace brisolt::catalog {
namespace {

using internal::sql_error;

// Shared by fulfil_expected and the merge, which runs it inside its own transaction so that the
// announcement goes together with the other changes.
constexpr std::string_view kFulfilSql = "DELETE FROM expected_originals WHERE sha256 = ?1";

// A copy is merged only when the match is unique on both sides: exactly one untrashed original
// carries the name and capture time, and exactly one announcement does. Otherwise one copy
// could end up attached to two photos.
constexpr std::string_view kMergeCandidatesSql =
    "SELECT e.asset, e.sha256, d.id, f.id\n"
    "                 FROM expected_originals e\n"
    "                 JOIN assets s ON s.id = e.asset\n"
    "                 JOIN files f ON lower(f.name) = lower(e.name) AND f.role = 'original'\n"
    "                 JOIN assets d ON d.id = f.asset AND d.id <> e.asset AND d.trashed = 0 AND d.capture_time = "
    "s.capture_time\n"
    "                 WHERE NOT EXISTS (SELECT 1 FROM files p WHERE p.asset = d.id AND p.role = 'proxy')\n"
    "                   AND NOT EXISTS (SELECT 1 FROM expected_originals x WHERE x.asset = d.id)\n"
    "                   AND (SELECT COUNT(*) FROM files f2 JOIN assets d2 ON d2.id = f2.asset\n"
    "                        WHERE lower(f2.name) = lower(e.name) AND f2.role = 'original' AND d2.capture_time = "
    "s.capture_time AND d2.trashed = 0) = 1\n"
    "                   AND (SELECT COUNT(*) FROM expected_originals e2 JOIN assets s2 ON s2.id = e2.asset\n"
    "                        WHERE lower(e2.name) = lower(e.name) AND s2.capture_time = s.capture_time) = 1";

// One row of kMergeCandidatesSql in column order, as owned text; the ids are parsed only when the
// row's turn comes.
struct Candidate {
  std::string announced;
  std::string sha256;
  std::string copy_asset;
  std::string copy_file;
};

}  // namespace

// The first announcement of a hash wins. Announcing the same sha256 for photo A and then for photo
// B leaves A's row untouched, and the second call still succeeds.
Result<void> Catalog::expect_original(std::string_view sha256, const AssetId& asset, std::string_view name,
                                      int64_t size, std::string_view source) {
  auto stmt = conn.prepare(
      "INSERT INTO expected_originals (sha256, asset, name, size, source) VALUES (?1, ?2, ?3, ?4, ?5)\n"
      "             ON CONFLICT (sha256) DO NOTHING");
  if (!stmt) return std::unexpected(sql_error(std::move(stmt.error())));
  TRY_SQL(stmt->bind_all(sha256, asset.to_string(), name, size, source));
  TRY_SQL(stmt->run());
  return {};
}

// An unknown hash gives an empty optional; an error means that SQLite failed or that the stored
// asset id does not parse.
Result<std::optional<AssetId>> Catalog::expected_original(std::string_view sha256) {
  auto stmt = conn.prepare("SELECT asset FROM expected_originals WHERE sha256 = ?1");
  if (!stmt) return std::unexpected(sql_error(std::move(stmt.error())));
  TRY_SQL(stmt->bind(1, sha256));
  auto row = stmt->step();
  if (!row) return std::unexpected(sql_error(std::move(row.error())));
  if (!*row) return std::optional<AssetId>{};
  auto id = parse_id<AssetId>(stmt->text(0));
  if (!id) return std::unexpected(std::move(id.error()));
  return std::optional<AssetId>(*id);
}

Result<int64_t> Catalog::expected_count() {
  auto stmt = conn.prepare("SELECT COUNT(*) FROM expected_originals");
  if (!stmt) return std::unexpected(sql_error(std::move(stmt.error())));
  auto row = stmt->step();
  if (!row) return std::unexpected(sql_error(std::move(row.error())));
  return *row ? stmt->int64(0) : 0;
}

// Deleting a hash that was never announced, or is already fulfilled, changes no row and succeeds,
// so repeating the call is harmless.
Result<void> Catalog::fulfil_expected(std::string_view sha256) {
  auto stmt = conn.prepare(kFulfilSql);
  if (!stmt) return std::unexpected(sql_error(std::move(stmt.error())));
  TRY_SQL(stmt->bind(1, sha256));
  TRY_SQL(stmt->run());
  return {};
}

// Gives a match only if exactly one announcement fits. SQLite's built-in lower() folds ASCII
// letters only, so "IMG_1.JPG" meets "img_1.jpg", but names differing in the case of an accented
// letter stay apart.
Result<std::optional<ExpectedMatch>> Catalog::expected_by_name_and_time(std::string_view name,
                                                                        const model::CaptureTime& time) {
  auto stmt = conn.cached(
      "SELECT e.asset, e.sha256 FROM expected_originals e JOIN assets a ON a.id = e.asset\n"
      "             WHERE lower(e.name) = lower(?1) AND a.capture_time = ?2 LIMIT 2");
  if (!stmt) return std::unexpected(sql_error(std::move(stmt.error())));
  TRY_SQL(stmt->bind_all(name, fmt_time(time)));
  std::vector<std::pair<std::string, std::string>> found;
  for (;;) {
    auto row = stmt->step();
    if (!row) return std::unexpected(sql_error(std::move(row.error())));
    if (!*row) break;
    // Copied into strings because SQLite may overwrite a column's text at the next step.
    found.emplace_back(std::string(stmt->text(0)), std::string(stmt->text(1)));
  }
  // LIMIT 2 is enough to tell one match from several: two rows mean the name and time are
  // ambiguous, and the answer is then the same as for no match.
  if (found.size() != 1) return std::optional<ExpectedMatch>{};
  auto id = parse_id<AssetId>(found[0].first);
  if (!id) return std::unexpected(std::move(id.error()));
  return std::optional<ExpectedMatch>(ExpectedMatch{*id, std::move(found[0].second)});
}

// Returns how many copies were merged. Each merge commits by itself, so an error at the third
// candidate leaves the first two in place, though the count is then not returned.
Result<uint64_t> Catalog::merge_exported_originals() {
  std::vector<Candidate> candidates;
  {
    // The whole list is read before anything is written, so the merges below do not alter tables
    // that this query is still walking through.
    auto stmt = conn.prepare(kMergeCandidatesSql);
    if (!stmt) return std::unexpected(sql_error(std::move(stmt.error())));
    for (;;) {
      auto row = stmt->step();
      if (!row) return std::unexpected(sql_error(std::move(row.error())));
      if (!*row) break;
      candidates.push_back({std::string(stmt->text(0)), std::string(stmt->text(1)), std::string(stmt->text(2)),
                            std::string(stmt->text(3))});
    }
  }

  uint64_t merged = 0;
  for (const Candidate& c : candidates) {
    auto announced = parse_id<AssetId>(c.announced);
    if (!announced) return std::unexpected(std::move(announced.error()));
    auto copy_asset = parse_id<AssetId>(c.copy_asset);
    if (!copy_asset) return std::unexpected(std::move(copy_asset.error()));
    auto copy_file = parse_id<FileId>(c.copy_file);
    if (!copy_file) return std::unexpected(std::move(copy_file.error()));

    // Every step of one copy commits together, so a failure never leaves the copy trashed with
    // the announcement still standing, or the alias noted without the file.
    auto txn = conn.begin(Begin::Immediate);
    if (!txn) return std::unexpected(sql_error(std::move(txn.error())));

    // What was read before the lock may have changed since: the row must still be a candidate,
    // unique on both sides, now that no other connection can write.
    {
      // The shared query ends inside its WHERE clause, so the two conditions can simply be
      // appended; an ORDER BY or LIMIT added to it would break this statement.
      auto still =
          conn.prepare(std::string(kMergeCandidatesSql) + "\n                   AND e.sha256 = ?1 AND f.id = ?2");
      if (!still) return std::unexpected(sql_error(std::move(still.error())));
      TRY_SQL(still->bind_all(c.sha256, c.copy_file));
      auto row = still->step();
      if (!row) return std::unexpected(sql_error(std::move(row.error())));
      if (!*row) continue;  // rolled back by the transaction's destructor
    }

    auto copy_files = asset_files(*copy_asset);
    if (!copy_files) return std::unexpected(std::move(copy_files.error()));
    const query::FileRow* source = nullptr;
    for (const query::FileRow& f : *copy_files)
      if (f.id == *copy_file) source = &f;
    // Leaving here also drops the transaction without a commit, and the candidate is not counted.
    if (!source) continue;
    model::FileMeta meta;
    // The photo receives a new file entry under a fresh id instead of the copy's entry being
    // moved. The hashes are the copy's own; its sha256 may differ from the announced one, since
    // the match compares only name and time.
    meta.file = FileId::generate();
    meta.role = model::FileRole::original;
    meta.blake3 = source->blake3;
    meta.sha256 = source->sha256;
    meta.size = static_cast<uint64_t>(source->size);
    meta.format = source->format;
    meta.name = source->name;
    const std::optional<std::string> local_path = source->path;

    // Done under the write lock, so no other connection can add to the log between this step and
    // the stamps drawn below.
    if (auto r = raise_clock_from_log(); !r) return std::unexpected(std::move(r.error()));
    if (auto r = check_library_current(); !r) return std::unexpected(std::move(r.error()));
    // Two stamps are drawn below, so room for both is required before either op is built. A last
    // value of kMaxStampValue - 2 still passes, with two values left above it.
    if (clock.last > model::kMaxStampValue - 2)
      return std::unexpected(Error::invalid("clock exhausted: no stamp value left below 2^63"));
    std::vector<model::Op> ops;
    // Kept aside because meta is moved into the op below, while the local file entry still needs
    // the id.
    FileId new_file = meta.file;
    uint64_t hlc_add = clock.now();
    ops.push_back(model::Op{OpId::generate(), library, model::Stamp{hlc_add, device},
                            model::FileAdd{*announced, std::move(meta)}});
    uint64_t hlc_trash = clock.now();
    ops.push_back(model::Op{OpId::generate(), library, model::Stamp{hlc_trash, device},
                            model::AssetSet{*copy_asset, model::TrashedValue{true}}});
    std::vector<LocalFile> local;
    // Without a local path the merge goes ahead with the catalog entries alone.
    if (local_path) local.push_back(LocalFile{new_file, std::filesystem::path(*local_path), std::nullopt});
    if (auto r = write_ops(conn, ops, local); !r) return std::unexpected(std::move(r.error()));

    {
      // The path was handed to write_ops under the new file id, so the row of the old id goes;
      // otherwise the trashed copy would keep its claim to the same file on disk.
      auto stmt = conn.prepare("DELETE FROM local_files WHERE file = ?1");
      if (!stmt) return std::unexpected(sql_error(std::move(stmt.error())));
      TRY_SQL(stmt->bind(1, c.copy_file));
      TRY_SQL(stmt->run());
    }
    // Ties the announced hash to the photo before its announcement is deleted; the new file entry
    // carries only the copy's own hash.
    if (auto r = note_original_alias(c.sha256, *announced); !r) return std::unexpected(std::move(r.error()));
    {
      auto stmt = conn.prepare(kFulfilSql);
      if (!stmt) return std::unexpected(sql_error(std::move(stmt.error())));
      TRY_SQL(stmt->bind(1, c.sha256));
      TRY_SQL(stmt->run());
    }
    TRY_SQL(txn->commit());
    base::logger("brisolt_catalog")
        ->info("merged exported copy {} into photo {} (announced {})", c.copy_asset, c.announced, c.sha256);
    ++merged;
  }
  return merged;
}

// DISTINCT matters because a photo with one proxy, one original and one alternate joins to two
// rows. Trashed photos are not filtered out.
Result<std::unordered_set<AssetId>> Catalog::assets_with_stand_in_and_original() {
  auto stmt = conn.cached(
      "SELECT DISTINCT p.asset FROM files p JOIN files o ON o.asset = p.asset AND o.role IN ('original', "
      "'alternate') WHERE p.role = 'proxy'");
  if (!stmt) return std::unexpected(sql_error(std::move(stmt.error())));
  return internal::asset_id_set(*stmt);
}

}  // namespace brisolt::catalog
