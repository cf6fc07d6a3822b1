// One open connection to a library's catalog: its identity, its clock, and the committing of
// operations.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <variant>
#include <vector>

#include "catalog/error.h"
#include "catalog/internal/uuid_text.h"
#include "catalog/sqlite.h"
// Records of the sync exchange, snapshots and device-local tables.
#include "catalog/expected.h"
#include "catalog/ledger.h"
#include "catalog/levels.h"
#include "catalog/local.h"
#include "catalog/query.h"
#include "catalog/snapshot_io.h"
#include "catalog/sync.h"
#include "model/hlc.h"
#include "model/ids.h"
#include "model/meta.h"
#include "model/op.h"

namespace brisolt::catalog {

namespace internal {
class Checkpointer;
class ListingIndex;
}  // namespace internal

using model::AssetId;
using model::CollectionId;
using model::DeviceId;
using model::FileId;
using model::KeywordId;
using model::LibraryId;
using model::OpId;
using model::StackId;

// Where this device holds a file's bytes, handed in beside the bodies that add the file.
struct LocalFile {
  FileId file;
  std::filesystem::path path;    // must be valid UTF-8 to be stored
  std::optional<int64_t> mtime;  // whole seconds since the Unix epoch
};

// Tunables that tests shorten; production uses the defaults.
struct OpenOptions {
  int busy_timeout_ms = 10'000;
  // The WAL checkpoints after this connection's commits run on a thread of their own, so a
  // commit never waits for them (for the connection the interface commits on).
  bool checkpoint_in_background = false;
};

// Below this many photos the full read of a library at its first listing is quick enough that
// saving its listing index gains nothing.
inline constexpr size_t kListingSaveMinPhotos = 20'000;

// The bodies and local files of one new photo, committed whole or not at all.
struct NewPhoto {
  std::string blake3;  // its primary file's: the photo is left out when a file of the catalog has it
  std::vector<model::OpBody> bodies;
  std::vector<LocalFile> local_files;
};

// One connection, used by one thread at a time.
struct Catalog {
  LibraryId library;
  DeviceId device;
  model::HlcClock clock;
  Connection conn;
  // The listing's in-memory index of this connection, made by the first listing.
  std::shared_ptr<internal::ListingIndex> listing_index;
  // Set by OpenOptions::checkpoint_in_background.
  std::shared_ptr<internal::Checkpointer> checkpointer;
  SnapshotBudget snapshot_budget;

  // Opens (creating when missing) the file in WAL mode and initialises it.
  [[nodiscard]] static Result<Catalog> open(const std::filesystem::path& path, const OpenOptions& options = {});
  // Takes over an open connection: busy timeout, migrations, full-text rebuild when asked,
  // library and device identity, clock seed. On failure the connection is closed.
  [[nodiscard]] static Result<Catalog> init(Connection conn, std::optional<LibraryId> expected = std::nullopt,
                                            const OpenOptions& options = {});

  // Stamps each body, appends it to the op log and applies it, all in one transaction; on an
  // error nothing is written. Develop settings of asset_set bodies are clamped first; a body
  // whose text would not read back is refused with Error::Invalid.
  [[nodiscard]] Result<std::vector<model::Op>> commit_with_local(std::vector<model::OpBody> bodies,
                                                                 std::span<const LocalFile> local_files);
  [[nodiscard]] Result<std::vector<model::Op>> commit_all(std::vector<model::OpBody> bodies);
  // Like commit_with_local for the photos that are still new once the write lock is held (no
  // file of the catalog has their BLAKE3 yet, nor an earlier photo of the list); true for each
  // photo committed.
  [[nodiscard]] Result<std::vector<bool>> commit_new_photos(std::vector<NewPhoto> photos);
  [[nodiscard]] Result<model::Op> commit(model::OpBody body);

  // Raises the clock to the largest value the op log holds (any device) and the clock floor.
  // Cheap: one index seek per device.
  [[nodiscard]] Result<void> raise_clock_from_log();

  // --- Listing, detail and groupings (listing.cpp) ---
  // Every created photo of this library passing the filter, in its order.
  [[nodiscard]] Result<std::vector<query::AssetRow>> list_assets(const query::AssetFilter& filter);
  // The same listing into `out`, as the index holds it: no allocation per photo, and none at all
  // once `out` has held a listing as long. The rows stay as listed until `out` is filled again.
  [[nodiscard]] Result<void> list_assets(const query::AssetFilter& filter, query::Listing& out);
  // The same rows from one statement with a scalar subquery per column: slower on a large
  // library, kept as the reference that list_assets is tested against.
  [[nodiscard]] Result<std::vector<query::AssetRow>> list_assets_plain(const query::AssetFilter& filter);
  // Saves this connection's listing index beside the catalog file, so that the first listing of
  // the next connection starts from it instead of reading every photo. False when nothing was
  // written: no listing was made on this connection, the library lists fewer than `min_photos`
  // photos, some photo row has its id in another form than the catalog writes, or the file
  // already holds this state. Also false, with nothing written, once `out_of_time` answers true
  // (asked while the tables are read and before the file is written): a quit need not wait for it.
  [[nodiscard]] Result<bool> save_listing_index(size_t min_photos = kListingSaveMinPhotos,
                                                const std::function<bool()>& out_of_time = {});
  // The same for a connection that lists nothing itself: its index is made for the save (from
  // the saved file when that can be followed) and let go again, so it holds no memory between.
  [[nodiscard]] Result<bool> save_listing_index_once(size_t min_photos = kListingSaveMinPhotos);
  // A number that changes whenever another connection commits to the file.
  [[nodiscard]] Result<int64_t> data_version();
  // Appends the filter's conditions and their parameters (once more for a smart album's filter).
  [[nodiscard]] Result<void> push_filter(const query::AssetFilter& filter, std::vector<std::string>& conditions,
                                         std::vector<query::SqlParam>& params);
  // The collection whatever its library and trash state; count always none.
  [[nodiscard]] Result<std::optional<query::CollectionRow>> collection(const CollectionId& id);
  [[nodiscard]] Result<std::optional<query::AssetDetail>> asset(const AssetId& id);
  // The original first, then the other files by id.
  [[nodiscard]] Result<std::vector<query::FileRow>> asset_files(const AssetId& id);
  [[nodiscard]] Result<std::vector<query::FileRow>> files_by_sha256(std::string_view sha256);
  [[nodiscard]] Result<std::vector<query::FileRow>> files_where(std::string_view condition, std::string_view param);
  [[nodiscard]] Result<std::optional<bool>> tag_state(const AssetId& asset, const KeywordId& keyword);
  [[nodiscard]] Result<std::optional<bool>> membership_state(const CollectionId& collection, const AssetId& asset);
  [[nodiscard]] Result<bool> field_is_set(const AssetId& asset, model::AssetField field);
  // The photo's stored width and height (as the file holds its pixels, before orientation); none
  // unless both are known and not zero, or for an unknown photo.
  [[nodiscard]] Result<std::optional<std::pair<uint32_t, uint32_t>>> pixel_size(const AssetId& asset);
  [[nodiscard]] Result<std::unordered_map<AssetId, query::WebDetails>> web_details();
  // The albums of this library out of the trash, by name, with the member counts of the manual
  // ones (photos out of the trash). Counts, covers and the photo count come from the listing
  // index; the *_plain forms are the statements they are tested against.
  [[nodiscard]] Result<std::vector<query::CollectionRow>> collections();
  [[nodiscard]] Result<std::vector<query::CollectionRow>> collections_plain();
  [[nodiscard]] Result<std::vector<std::pair<CollectionId, int64_t>>> collection_counts(
      std::span<const AssetId> assets);
  // Per album, its first listed photo out of the trash by pick, rating, capture time and
  // creation; photos that tie on all four may be either.
  [[nodiscard]] Result<std::unordered_map<CollectionId, query::AssetRow>> collection_covers();
  [[nodiscard]] Result<std::unordered_map<CollectionId, query::AssetRow>> collection_covers_plain();
  [[nodiscard]] Result<std::vector<query::KeywordRow>> keywords();
  [[nodiscard]] Result<std::vector<query::KeywordRow>> keywords_plain();
  [[nodiscard]] Result<std::vector<std::pair<KeywordId, int64_t>>> keyword_counts(std::span<const AssetId> assets);
  [[nodiscard]] Result<std::optional<KeywordId>> keyword_by_path(std::string_view path);
  // Creates each missing level with its own keyword_create commit, root first.
  [[nodiscard]] Result<KeywordId> ensure_keyword_path(std::string_view path);
  [[nodiscard]] Result<query::Memberships> memberships();
  [[nodiscard]] Result<std::vector<query::StackRow>> stacks();
  [[nodiscard]] Result<query::CatalogStats> stats();
  [[nodiscard]] Result<query::CatalogStats> stats_plain();
  // stats().assets alone, without the scans of the files and of the unsent operations.
  [[nodiscard]] Result<int64_t> photo_count();
  // Whether keywords() and collections() answer from this connection's listing index without
  // reading the membership tables (as when its saved file held them).
  bool groups_at_hand() const;
  // The greater of the highest clock value in the op log and the clock floor.
  [[nodiscard]] Result<int64_t> version();

  // --- Sync exchange (sync.cpp) ---
  // Operations still to push, oldest first, at most `limit` readable ones; a row this build
  // cannot read is logged, left out and remembered so the pending checks leave it out too.
  [[nodiscard]] Result<std::vector<model::Op>> pending_ops(uint64_t limit);
  [[nodiscard]] Result<void> mark_synced(std::span<const SyncAck> acks);
  [[nodiscard]] Result<int64_t> pull_cursor();
  [[nodiscard]] Result<void> set_pull_cursor(int64_t seq);
  // Takes in pulled operations; returns how many were new. An operation whose clock value is
  // at or past kForeignStampLimit is left out and noted as unreadable.
  [[nodiscard]] Result<size_t> ingest_synced(std::span<const PulledOp> pulled);
  [[nodiscard]] Result<void> note_unreadable(int64_t seq, uint32_t level);
  [[nodiscard]] Result<std::optional<int64_t>> take_unreadable(uint32_t level);
  [[nodiscard]] Result<void> adopt_library(const LibraryId& library);
  [[nodiscard]] Result<uint64_t> trim_ops(uint64_t keep);
  [[nodiscard]] Result<bool> is_empty();
  // Error::Invalid when another connection has switched the file to another library since this
  // one was opened: its operations would carry the old library.
  [[nodiscard]] Result<void> check_library_current();
  // Takes the library the file belongs to now, when another connection switched it (joining an
  // account adopts its library). Every read that filters by library calls it first, so a
  // connection opened before a join lists what the file holds, not the empty old library.
  [[nodiscard]] Result<void> follow_library();

  // What SQLite's integrity check finds wrong with the file (at most `max` lines; none when it is
  // sound). It reads the whole file: run it on a connection of a thread other than the
  // interface's.
  [[nodiscard]] Result<std::vector<std::string>> integrity_problems(int max = 10);

  // --- Snapshots (snapshot_io.cpp) ---
  [[nodiscard]] Result<int64_t> schema_version();
  [[nodiscard]] Result<SnapshotInfo> write_snapshot(const std::filesystem::path& path);
  [[nodiscard]] Result<SnapshotInfo> load_snapshot(const std::filesystem::path& path);
  [[nodiscard]] Result<SnapshotInfo> rebase_on_snapshot(const std::filesystem::path& path);
  [[nodiscard]] Result<SnapshotInfo> start_from(const std::filesystem::path& path);

  // --- Local files and media files (local.cpp) ---
  [[nodiscard]] Result<void> set_local_path(const FileId& file, const std::filesystem::path& path,
                                            std::optional<int64_t> mtime);
  // Forgets every file recorded at the path and returns those records, so that a caller about
  // to delete the file can put them back when the deletion fails.
  [[nodiscard]] Result<std::vector<LocalFile>> take_local_paths_at(const std::filesystem::path& path);
  // Puts back records that take_local_paths_at returned; a file recorded again meanwhile keeps
  // its newer path.
  [[nodiscard]] Result<void> restore_local_paths(std::span<const LocalFile> records);
  // Forgets where this device holds one file, leaving other files at the same path alone.
  [[nodiscard]] Result<uint64_t> clear_local_path(const FileId& file);
  // The same only while the file is still recorded at `path` (a newer path stays).
  [[nodiscard]] Result<uint64_t> forget_local_path(const FileId& file, const std::filesystem::path& path);
  // How many files this device holds at the path.
  [[nodiscard]] Result<uint64_t> local_path_count(const std::filesystem::path& path);
  [[nodiscard]] Result<std::optional<std::string>> local_path_of(std::string_view blake3);
  // The same with the file's recorded size in bytes.
  [[nodiscard]] Result<std::optional<std::pair<std::string, int64_t>>> local_file_of(std::string_view blake3);
  [[nodiscard]] Result<std::vector<std::string>> local_paths_under(const std::filesystem::path& folder);
  [[nodiscard]] Result<std::unordered_set<AssetId>> assets_with_local_files();
  [[nodiscard]] Result<std::unordered_set<std::string>> all_blake3();
  [[nodiscard]] Result<std::vector<query::MediaFile>> media_files(int64_t min_created_hlc);
  [[nodiscard]] Result<std::vector<query::MediaFile>> media_files_of(const AssetId& asset);

  // --- Media ledger (ledger.cpp) ---
  [[nodiscard]] Result<void> media_mark(std::string_view kind, std::span<const std::string> keys,
                                        std::string_view state);
  [[nodiscard]] Result<std::unordered_map<std::string, LedgerEntry>> media_ledger(std::string_view kind);
  // Forgets the entries of a kind at those keys.
  [[nodiscard]] Result<void> media_unmark(std::string_view kind, std::span<const std::string> keys);
  [[nodiscard]] Result<std::optional<AssetId>> original_alias(std::string_view key);
  [[nodiscard]] Result<void> note_original_alias(std::string_view key, const AssetId& asset);

  // --- Expected originals (expected.cpp) ---
  [[nodiscard]] Result<void> expect_original(std::string_view sha256, const AssetId& asset, std::string_view name,
                                             int64_t size, std::string_view source);
  [[nodiscard]] Result<std::optional<AssetId>> expected_original(std::string_view sha256);
  [[nodiscard]] Result<int64_t> expected_count();
  [[nodiscard]] Result<void> fulfil_expected(std::string_view sha256);
  [[nodiscard]] Result<std::optional<ExpectedMatch>> expected_by_name_and_time(std::string_view name,
                                                                               const model::CaptureTime& time);
  [[nodiscard]] Result<uint64_t> merge_exported_originals();
  [[nodiscard]] Result<std::unordered_set<AssetId>> assets_with_stand_in_and_original();

  // --- Levels and visual hashes (levels.cpp) ---
  // An entry with a value that is not a finite number is left out (logged); the rest is stored.
  [[nodiscard]] Result<void> put_levels(std::span<const LevelEntry> entries);
  [[nodiscard]] Result<std::unordered_map<std::string, LevelRow>> levels();
  [[nodiscard]] Result<void> dismiss_level(std::string_view key);
  [[nodiscard]] Result<std::vector<LevelAsset>> level_assets();
  [[nodiscard]] Result<void> put_visual_hashes(std::span<const VisualHashEntry> entries);
  [[nodiscard]] Result<std::unordered_map<std::string, VisualHash>> visual_hashes();
  [[nodiscard]] Result<std::vector<SimilarityInput>> similarity_inputs();

  // Internal to the two blocks above: the shared media query, and starting from a snapshot
  // with the caller's check repeated under the write lock.
  [[nodiscard]] Result<std::vector<query::MediaFile>> media_files_where(
      std::string_view condition, const std::variant<int64_t, std::string>& value);
  [[nodiscard]] Result<SnapshotInfo> start_from_checked(const std::filesystem::path& path, SnapshotGuard guard);
};

// SQLite's integrity check of the catalog file at `path`, on a connection of its own that neither
// creates nor changes anything: what it finds wrong (at most `max` lines), none when sound.
[[nodiscard]] Result<std::vector<std::string>> check_catalog_file(const std::filesystem::path& path, int max = 10,
                                                                  const std::atomic<bool>* stop = nullptr);
// The same, asking `go_on` every thousand steps of the engine: it may block (the check pauses),
// and false ends the check with SQLite's interrupt error.
[[nodiscard]] Result<std::vector<std::string>> check_catalog_file(const std::filesystem::path& path, int max,
                                                                  const std::function<bool()>& go_on);

// Appends the operations inside the caller's open transaction, applies the new ones, records
// the local files and rewrites the search rows of the photos touched. Returns how many were new.
[[nodiscard]] Result<size_t> write_ops(Connection& conn, std::span<const model::Op> ops,
                                       std::span<const LocalFile> local_files);

// The largest hlc in the op log over all devices (0 when empty), by index seeks over
// ops_device_hlc rather than a scan.
[[nodiscard]] Result<int64_t> max_logged_hlc(Connection& conn);

// Parses an identifier read from a column; bad text is Error::Corrupt "bad id {}".
template <class IdT>
[[nodiscard]] Result<IdT> parse_id(std::string_view text) {
  if (model::UuidBytes bytes; internal::parse_uuid36(text, bytes)) return IdT::from_bytes(bytes);
  auto id = IdT::from_str(text);
  if (!id) return std::unexpected(Error::corrupt("bad id " + debug_quote(text)));
  return *id;
}

// The identifier stored under a meta key, created and stored when absent.
[[nodiscard]] Result<model::UuidBytes> meta_uuid(Connection& conn, std::string_view key);
template <class IdT>
[[nodiscard]] Result<IdT> meta_id(Connection& conn, std::string_view key) {
  auto bytes = meta_uuid(conn, key);
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  return IdT::from_bytes(*bytes);
}

// The capture-time column text: "%Y-%m-%dT%H:%M:%S" then ".fff", ".ffffff" or ".fffffffff"
// only when there is a fraction.
std::string fmt_time(const model::CaptureTime& t);

// Refuses clock values that a signed 64-bit column cannot hold.
[[nodiscard]] Result<void> check_stamp_value(uint64_t hlc);

}  // namespace brisolt::catalog
