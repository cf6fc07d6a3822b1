// The listing's in-memory index: per photo the compact filter and sort keys and the columns of
// its listing row, per keyword and album its present members. Each connection keeps its own,
// built by one pass over the tables and brought up to date before each read from the op log
// (every write of synced state appends there), so that it answers exactly as the statements
// over the tables would.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "catalog/error.h"
#include "catalog/query.h"
#include "catalog/sqlite.h"
#include "model/ids.h"

namespace brisolt::catalog {
struct Catalog;
}

namespace brisolt::catalog::internal {

// Writes of the op-applying path on this thread: the index learns of them from the op log, so
// its change hook lets them pass. Any other write to the tables it mirrors sets it to rebuild.
class ApplyingScope {
 public:
  ApplyingScope();
  ~ApplyingScope();
  ApplyingScope(const ApplyingScope&) = delete;
  ApplyingScope& operator=(const ApplyingScope&) = delete;
};

// Full reads of a library whose photo rows reach this many are split over several connections,
// each reading a stretch of the tables; smaller ones are read by one. A tuning knob (tests move
// it to reach both ways).
extern std::atomic<size_t> parallel_read_min_rows;

// Listings into a Listing of at least this many photos (and a quarter of the index) take the
// index's texts and settings whole; from the second many, several threads fill their rows.
// Tuning knobs like the one above.
extern std::atomic<size_t> listing_whole_from;
extern std::atomic<size_t> listing_fill_apart_from;

// Meta keys that tell every connection's index of writes that leave no trace in the op log.
inline constexpr std::string_view kTablesReplacedKey = "tables_replaced";
inline constexpr std::string_view kOpsTrimmedKey = "ops_trimmed_through";

class ListingIndex {
 public:
  // Watches `conn` for writes outside the op-applying path.
  explicit ListingIndex(Connection& conn);
  ~ListingIndex();
  ListingIndex(const ListingIndex&) = delete;
  ListingIndex& operator=(const ListingIndex&) = delete;

  // Inside the caller's read transaction: brings the index to the state that transaction sees.
  // False when that state holds values the index does not represent the way the statements
  // read them (the caller then runs the statements).
  [[nodiscard]] Result<bool> catch_up(Catalog& cat);

  // The listing of a caught-up index; none when the index can't answer (as for catch_up).
  [[nodiscard]] Result<std::optional<std::vector<query::AssetRow>>> list(Catalog& cat,
                                                                         const query::AssetFilter& filter);
  // The same into `out`, whose buffers are reused; false when the index can't answer.
  [[nodiscard]] Result<bool> list_into(Catalog& cat, const query::AssetFilter& filter, query::Listing& out);
  // Keyword or album counts of a caught-up index, as the count statements give them.
  [[nodiscard]] Result<std::optional<std::vector<std::pair<model::KeywordId, int64_t>>>> keyword_counts(
      Catalog& cat, std::span<const model::AssetId> ids);
  [[nodiscard]] Result<std::optional<std::vector<std::pair<model::CollectionId, int64_t>>>> collection_counts(
      Catalog& cat, std::span<const model::AssetId> ids);

  // Of a caught-up index, as the sidebar's statements give them (none when it can't answer):
  // per keyword or album, its present members that are photo rows with trashed = 0, whatever
  // their library;
  [[nodiscard]] Result<std::optional<std::vector<std::pair<model::UuidBytes, int64_t>>>> member_totals(Catalog& cat,
                                                                                                       bool albums);
  // per album with a listed photo out of the trash, its cover: the first by pick, rating,
  // capture time and creation stamp, each descending (ties as the statement may break them);
  [[nodiscard]] Result<std::optional<std::vector<std::pair<model::CollectionId, query::AssetRow>>>> covers(
      Catalog& cat);
  // and the photo rows with a creation stamp and trashed = 0, whatever their library.
  std::optional<int64_t> live_photos() const;
  // Whether the keyword and album members are in memory, so that their counts cost no read of
  // the membership tables.
  bool groups_in_memory() const;

  // The file count and byte total kept by keep_file_totals at a caught-up state, until the
  // files may have changed (a photo or file added in the log, or the tables read again).
  std::optional<std::pair<int64_t, int64_t>> file_totals() const;
  void keep_file_totals(int64_t files, int64_t bytes);

  // Makes the next catch-up read the tables again (after a failed one).
  void invalidate();

  // The saved index of the catalog file at `catalog_file`: beside it, under its name plus
  // ".listing".
  static std::filesystem::path saved_path(const std::filesystem::path& catalog_file);
  // Brings the index up to the state the catalog holds and writes it to the saved file whole
  // (temp file, fsync, rename) when it lists at least `min_photos` photos and the file does not
  // already hold that state. True when written. The first catch-up of a connection's index
  // starts from that file when it belongs to this catalog and a state of it that the op log
  // can follow; anything else about the file (another catalog, a replaced or trimmed history,
  // another schema or format, damage) sends it to the full read of the tables.
  [[nodiscard]] Result<bool> save(Catalog& cat, size_t min_photos, const std::function<bool()>& out_of_time = {});
  // What the first catch-up made of the saved file: empty before it looked, "used", "missing",
  // or why it was passed over.
  const std::string& saved_note() const;

  // How many connections the last full read of the tables was split over (0 before any).
  size_t read_parts() const;

  // Approximate bytes held, for the benchmark's memory figure.
  size_t memory_bytes() const;

  struct State;

 private:
  [[nodiscard]] Result<bool> load_groups(Connection& conn);
  // The slots of the photos the filter lists, in its order; false when the index can't answer.
  [[nodiscard]] Result<bool> pick(Catalog& cat, const query::AssetFilter& filter, std::vector<uint32_t>& picked);
  [[nodiscard]] Result<void> try_saved(Catalog& cat);

  sqlite3* db_;
  std::unique_ptr<State> s_;
};

// The stored filter of a smart album, or none for an album listed by its members; the errors
// of an unknown album and of a smart album naming another.
[[nodiscard]] Result<std::optional<query::AssetFilter>> smart_filter_of(Catalog& cat, const model::CollectionId& id);

}  // namespace brisolt::catalog::internal
