// The sidebar's lists and counts (keywords, albums, covers, photo and pick counts, stacks) and the
// album and keyword trees built from them. At 100,000 photos the queries take far longer than a
// frame, so the application reads them on a thread of its own with its own catalog connection and
// the frame loop only takes the finished result.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "app/listing.h"
#include "catalog/catalog.h"
#include "catalog/query.h"
#include "import/library.h"
#include "jobs/jobs.h"
#include "model/ids.h"

namespace brisolt::desktop::side {

// Unicode lower case (simple mapping) of UTF-8 text; invalid bytes are kept.
std::string lower(std::string_view text);
// Names in the sidebar's order: lower-cased, then byte by byte, a prefix first.
bool name_before(std::string_view a, std::string_view b);

// Children by parent: a row goes under its parent when the parent is in the list, otherwise at the
// top. Indices into the list, each group sorted.
struct AlbumTree {
  std::vector<std::size_t> roots;
  std::unordered_map<model::CollectionId, std::vector<std::size_t>> children;
  const std::vector<std::size_t>& of(const model::CollectionId& id) const;
};
// Folders ("set") first, then by name.
AlbumTree album_tree(const std::vector<catalog::query::CollectionRow>& albums);
// A folder's count: the member counts of its direct children that have one.
std::uint64_t folder_count(const std::vector<catalog::query::CollectionRow>& albums, const AlbumTree& tree,
                           const model::CollectionId& folder);

struct KeywordTree {
  std::vector<std::size_t> roots;
  std::unordered_map<model::KeywordId, std::vector<std::size_t>> children;
  std::vector<std::uint64_t> totals;  // per row: its own count and its descendants' (each counted)
  bool any_counted = false;           // some keyword carries photos itself
  const std::vector<std::size_t>& of(const model::KeywordId& id) const;
};
// Sorted by name; totals computed once (a cycle of parent links counts each keyword once).
KeywordTree keyword_tree(const std::vector<catalog::query::KeywordRow>& keywords);

// The level findings and the photos found tilted (untouched, at least half a degree off, confident).
struct Levels {
  LevelFindings levels;
  std::unordered_set<model::AssetId> tilted;
};
// None when the findings could not be read (what was known stays); empty when the photos could not.
std::optional<Levels> read_levels(catalog::Catalog& catalog);

struct Lists {
  std::vector<catalog::query::KeywordRow> keywords;
  std::vector<catalog::query::CollectionRow> albums;
  std::unordered_map<model::CollectionId, catalog::query::AssetRow> album_covers;
  // Only the photo count: the views show nothing else of it, and the rest costs scans of the
  // files and of the operations not yet sent.
  catalog::query::CatalogStats stats;
  std::uint64_t picks = 0;
  std::uint64_t expected_originals = 0;
  std::unordered_map<model::StackId, model::StackKind> stacks;
  AlbumTree album_tree;
  KeywordTree keyword_tree;
  std::optional<Levels> levels;
};

// Reads the lists; a query that fails leaves its part empty (logged). Once `stop` is set the rest
// is left out and nothing more is logged.
Lists load(catalog::Catalog& catalog, const std::atomic<bool>* stop = nullptr);

// The "sidebar-lists" thread: reads the lists on request with its own connection. Requests made
// while one is read are folded into one more read. Stops when dropped: a read under way is cut
// short (its result would reach nobody), so dropping it never waits for a whole read.
class Loader {
 public:
  Loader(import::LibraryPaths paths, jobs::Repaint repaint);
  ~Loader();
  Loader(const Loader&) = delete;
  Loader& operator=(const Loader&) = delete;

  void request();
  // The newest finished read, if one arrived since the last take.
  std::optional<Lists> take();
  // Waits up to `seconds` for a read to finish (tests and benchmarks).
  std::optional<Lists> take_for(double seconds);
  // A request not yet answered by a read that began after it.
  bool busy() const { return asked_ > taken_; }

 private:
  struct State;
  std::shared_ptr<State> state_;
  std::uint64_t asked_ = 0, taken_ = 0;
};

}  // namespace brisolt::desktop::side
