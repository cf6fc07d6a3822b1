// Read-side records of the catalog (listing rows, filters, details, groupings) and the
// helpers that build and read their statements.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "base/json.h"
#include "catalog/error.h"
#include "catalog/sqlite.h"
#include "model/develop.h"
#include "model/ids.h"
#include "model/meta.h"
#include "model/values.h"

namespace brisolt::catalog::query {

// The FTS5 query for a search text: each white-space separated word, double quotes removed,
// as a quoted prefix phrase ("word"*), joined by one space. None when no word is left.
std::optional<std::string> fts_query(std::string_view text);

// --- Filters ---

enum class Sort : uint8_t { capture_desc, capture_asc, import_desc };

std::string_view sort_name(Sort s);
// The ORDER BY text of a sort.
std::string_view sort_order_by(Sort s);

struct AssetFilter {
  std::optional<uint8_t> min_rating;  // 0 and none both mean no condition
  std::optional<model::Flag> flag;
  std::vector<model::ColorLabel> labels;  // empty: no condition
  std::optional<model::CollectionId> collection;
  std::optional<model::KeywordId> keyword;
  std::optional<std::string> text;
  bool trashed = false;
  Sort sort = Sort::capture_desc;

  friend bool operator==(const AssetFilter&, const AssetFilter&) = default;
};

// The filter as a JSON object with all eight keys (none as null).
json::Value filter_to_json(const AssetFilter& f);
// Its compact text with the keys in byte order, as the query column stores it.
std::string filter_text(const AssetFilter& f);
// Object (any order, unknown keys ignored, duplicates refused) or array in field order.
[[nodiscard]] std::expected<AssetFilter, json::Error> read_filter(const json::Value& v);
[[nodiscard]] std::expected<AssetFilter, json::Error> parse_filter(std::string_view text);
// A sort from its name, or from an object with that name as its one key and null as value.
[[nodiscard]] std::expected<Sort, json::Error> read_sort(const json::Value& v);

// --- Listing rows ---

// Records are filled from rows; a zero id as default spares the identifier generator.
template <class IdT>
inline const IdT kNoId = IdT::from_bytes({});

struct AssetRow {
  model::AssetId id = kNoId<model::AssetId>;
  std::optional<model::CaptureTime> capture_time;
  model::Rating rating;
  model::Flag flag = model::Flag::none;
  std::optional<model::ColorLabel> label;
  std::optional<std::string> blake3;  // of the primary file
  std::string name;                   // display name
  std::optional<uint8_t> orientation;
  bool proxy_only = false;
  std::optional<model::Develop> develop;
  std::optional<model::StackId> stack;
  std::optional<model::AssetId> cover;  // of the photo's stack

  // The preview cache key: the primary file's BLAKE3, plus "-e" and the develop fingerprint in
  // 16 hex digits when the settings are not neutral. None without a primary file.
  std::optional<std::string> cache_key() const;

  friend bool operator==(const AssetRow&, const AssetRow&) = default;
};

// One photo of a Listing: the fields the grid draws, held in place (no heap memory of its own).
struct ListedRow {
  static constexpr uint32_t kNone = UINT32_MAX;
  model::CaptureTime capture;  // when has_capture
  uint8_t blake3[32] = {};     // the primary file's BLAKE3 when blake3_hex
  uint32_t text_at = 0;        // into Listing::texts: the display name, then the BLAKE3 text when not plain hex
  uint32_t name_len = 0;
  uint32_t blake3_len = 0;
  uint32_t develop = kNone;  // into Listing::develops
  uint32_t stack = kNone;    // into Listing::stacks
  model::Rating rating;
  model::Flag flag = model::Flag::none;
  std::optional<model::ColorLabel> label;
  std::optional<uint8_t> orientation;
  bool has_capture = false;
  bool has_blake3 = false;
  bool blake3_hex = false;
  bool proxy_only = false;
};

struct ListedStack {
  model::StackId id = kNoId<model::StackId>;
  std::optional<model::AssetId> cover;
};

// A listing as the index holds it: the ids and the fields of each listed photo in flat buffers.
// Filling the same Listing again reuses its memory, so that a listing costs no allocation per
// photo; the BLAKE3 and cache key texts are made only for the rows asked for.
struct Listing {
  std::vector<model::AssetId> ids;
  std::vector<ListedRow> rows;  // same order as ids
  std::string texts;
  std::vector<model::Develop> develops;
  std::vector<ListedStack> stacks;
  std::vector<uint32_t> scratch;  // the filler's own

  size_t size() const { return ids.size(); }
  bool empty() const { return ids.empty(); }
  void clear();

  std::string_view name(size_t i) const { return std::string_view(texts).substr(rows[i].text_at, rows[i].name_len); }
  std::optional<std::string> blake3(size_t i) const;
  std::optional<std::string> cache_key(size_t i) const;
  std::optional<model::CaptureTime> capture_time(size_t i) const {
    return rows[i].has_capture ? std::optional(rows[i].capture) : std::nullopt;
  }
  const model::Develop* develop(size_t i) const {
    return rows[i].develop == ListedRow::kNone ? nullptr : &develops[rows[i].develop];
  }
  std::optional<model::StackId> stack(size_t i) const {
    return rows[i].stack == ListedRow::kNone ? std::nullopt : std::optional(stacks[rows[i].stack].id);
  }
  std::optional<model::AssetId> cover(size_t i) const {
    return rows[i].stack == ListedRow::kNone ? std::nullopt : stacks[rows[i].stack].cover;
  }

  // Owned copies, for callers that keep rows.
  AssetRow row(size_t i) const;
  std::vector<AssetRow> owned_rows() const;
  // Appends an owned row (the statements' answer takes this way in).
  void push(const AssetRow& r);
};

// The scalar subquery yielding column `col` of the primary file of the asset aliased `a`.
std::string primary(std::string_view col);
// The twelve listing columns, as every statement that returns listing rows selects them.
std::string row_columns();
// Listings of at most this many rows look each photo's files up; longer ones scan the files
// table once. A tuning knob (tests move it to reach both paths).
extern std::atomic<size_t> listing_lookup_limit;
// Keyword and collection counts over more photos than this read all present pairs once instead
// of seeking each photo's pairs. A tuning knob like the one above.
extern std::atomic<size_t> counts_scan_threshold;

// Develop texts already read during one listing: photos often share their settings.
struct DevelopCache {
  struct Hash {
    using is_transparent = void;
    size_t operator()(std::string_view text) const { return std::hash<std::string_view>{}(text); }
  };
  std::unordered_map<std::string, std::optional<model::Develop>, Hash, std::equal_to<>> parsed;
};

// Reads the first twelve columns of a row.
[[nodiscard]] Result<AssetRow> read_row(const Statement& stmt);
[[nodiscard]] Result<AssetRow> read_row(const Statement& stmt, DevelopCache* cache);

struct CollectionRow {
  model::CollectionId id = kNoId<model::CollectionId>;
  std::optional<model::CollectionId> parent;
  std::string name;
  model::CollectionKind kind = model::CollectionKind::manual;
  std::optional<AssetFilter> query;
  std::optional<int64_t> count;

  friend bool operator==(const CollectionRow&, const CollectionRow&) = default;
};

// Reads a row of six columns: id, parent, name, kind, query, count.
[[nodiscard]] Result<CollectionRow> read_collection(const Statement& stmt);

// --- Detail ---

struct FileRow {
  model::FileId id = kNoId<model::FileId>;
  model::AssetId asset = kNoId<model::AssetId>;
  model::FileRole role = model::FileRole::original;
  std::string blake3;
  std::string sha256;
  int64_t size = 0;
  std::string format;
  std::string name;
  std::optional<std::string> path;  // where this device holds the bytes

  friend bool operator==(const FileRow&, const FileRow&) = default;
};

struct AssetDetail {
  AssetRow row;
  model::AssetMeta meta;
  std::string title;
  std::string caption;
  bool trashed = false;
  std::vector<model::KeywordId> keywords;
  std::vector<model::CollectionId> collections;
  std::vector<FileRow> files;
};

struct WebDetails {
  std::string title;
  std::string caption;
  std::optional<uint32_t> width;
  std::optional<uint32_t> height;
  std::optional<std::string> blake3;  // of the original file

  friend bool operator==(const WebDetails&, const WebDetails&) = default;
};

// --- Groupings ---

struct KeywordRow {
  model::KeywordId id = kNoId<model::KeywordId>;
  std::optional<model::KeywordId> parent;
  std::string name;
  int64_t count = 0;
};

struct StackRow {
  model::StackId id = kNoId<model::StackId>;
  model::StackKind kind = model::StackKind::manual;
  model::AssetId cover = kNoId<model::AssetId>;
  int64_t count = 0;
};

struct CatalogStats {
  int64_t assets = 0;
  int64_t files = 0;
  int64_t bytes = 0;
  int64_t pending = 0;
  friend bool operator==(const CatalogStats&, const CatalogStats&) = default;
};

struct Memberships {
  std::vector<std::pair<model::AssetId, model::CollectionId>> collections;
  std::vector<std::pair<model::AssetId, model::KeywordId>> keywords;
};

// The segments of a keyword path: pieces between "/" with Unicode white space trimmed, empty
// pieces dropped.
std::vector<std::string> keyword_segments(std::string_view path);

// --- Column readers with the conversion errors of the SQLite layer ---

// A bound value of a statement whose text is built per call.
using SqlParam = std::variant<int64_t, std::string>;

[[nodiscard]] Result<std::string> col_text(const Statement& s, int i);
[[nodiscard]] Result<std::optional<std::string>> col_opt_text(const Statement& s, int i);
[[nodiscard]] Result<int64_t> col_int(const Statement& s, int i);
[[nodiscard]] Result<std::optional<int64_t>> col_opt_int(const Statement& s, int i);
// An integer within [lo, hi].
[[nodiscard]] Result<int64_t> col_int_in(const Statement& s, int i, int64_t lo, int64_t hi);
[[nodiscard]] Result<std::optional<int64_t>> col_opt_int_in(const Statement& s, int i, int64_t lo, int64_t hi);
// Integers and reals.
[[nodiscard]] Result<std::optional<double>> col_opt_real(const Statement& s, int i);

}  // namespace brisolt::catalog::query
