// The read side of the catalog: listing with filters, the detail of one photo, collections,
// keywords, stacks and summary values.
#include <sqlite3.h>

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "catalog/catalog.h"
#include "catalog/internal/listing_index.h"
#include "catalog/internal/sql_result.h"
#include "catalog/internal/uuid_text.h"
#include "catalog/query.h"
#include "catalog/snapshot.h"

namespace brisolt::catalog {
namespace {

using internal::sql_error;

using query::col_int;
using query::col_opt_int_in;
using query::col_opt_real;
using query::col_opt_text;
using query::col_text;

using internal::next;

template <class IdT>
Result<IdT> id_column(const Statement& s, int i) {
  CATALOG_TRY(text, col_text(s, i));
  return parse_id<IdT>(*text);
}

template <class IdT>
Result<std::optional<IdT>> opt_id_column(const Statement& s, int i) {
  CATALOG_TRY(text, col_opt_text(s, i));
  if (!*text) return std::optional<IdT>{};
  CATALOG_TRY(id, parse_id<IdT>(**text));
  return std::optional<IdT>(*id);
}

// The ids as one compact JSON array of their texts, for json_each.
std::string id_array(std::span<const AssetId> ids) {
  std::string out = "[";
  for (size_t i = 0; i < ids.size(); ++i) {
    if (i) out.push_back(',');
    out.push_back('"');
    ids[i].append_to(out);
    out.push_back('"');
  }
  out.push_back(']');
  return out;
}

Result<query::FileRow> read_file_row(const Statement& s) {
  CATALOG_TRY(id, col_text(s, 0));
  CATALOG_TRY(asset, col_text(s, 1));
  CATALOG_TRY(role, col_text(s, 2));
  CATALOG_TRY(blake3, col_text(s, 3));
  CATALOG_TRY(sha256, col_text(s, 4));
  CATALOG_TRY(size, col_int(s, 5));
  CATALOG_TRY(format, col_text(s, 6));
  CATALOG_TRY(name, col_text(s, 7));
  CATALOG_TRY(path, col_opt_text(s, 8));
  query::FileRow row;
  CATALOG_TRY(fid, parse_id<FileId>(*id));
  row.id = *fid;
  CATALOG_TRY(aid, parse_id<AssetId>(*asset));
  row.asset = *aid;
  auto r = model::parse_enum<model::FileRole>(*role);
  if (!r) return std::unexpected(Error::corrupt("file role " + debug_quote(*role)));
  row.role = *r;
  row.blake3 = std::move(*blake3);
  row.sha256 = std::move(*sha256);
  row.size = *size;
  row.format = std::move(*format);
  row.name = std::move(*name);
  row.path = std::move(*path);
  return row;
}

template <class IdT>
Result<std::vector<std::pair<IdT, int64_t>>> read_counts(Statement& s) {
  std::vector<std::pair<IdT, int64_t>> out;
  for (;;) {
    CATALOG_TRY(row, next(s));
    if (!*row) break;
    CATALOG_TRY(id, id_column<IdT>(s, 0));
    CATALOG_TRY(count, col_int(s, 1));
    out.emplace_back(*id, *count);
  }
  return out;
}

Result<std::optional<bool>> point_bool(Connection& conn, const char* sql, const std::string& a, const std::string& b) {
  auto s = conn.prepare(sql);
  if (!s) return std::unexpected(sql_error(std::move(s.error())));
  TRY_SQL(s->bind_all(a, b));
  CATALOG_TRY(row, next(*s));
  if (!*row) return std::optional<bool>{};
  CATALOG_TRY(v, col_int(*s, 0));
  return std::optional<bool>(*v != 0);
}

}  // namespace

// --- listing ---

Result<void> Catalog::push_filter(const query::AssetFilter& filter, std::vector<std::string>& conditions,
                                  std::vector<query::SqlParam>& params) {
  if (filter.min_rating && *filter.min_rating > 0) {
    conditions.emplace_back("a.rating >= ?");
    params.emplace_back(int64_t{*filter.min_rating});
  }
  if (filter.flag) {
    conditions.emplace_back("a.flag = ?");
    params.emplace_back(std::string(model::name(*filter.flag)));
  }
  if (!filter.labels.empty()) {
    std::string marks;
    for (size_t i = 0; i < filter.labels.size(); ++i) marks += i ? ",?" : "?";
    conditions.push_back("a.label IN (" + marks + ")");
    for (auto l : filter.labels) params.emplace_back(std::string(model::name(l)));
  }
  if (filter.keyword) {
    conditions.emplace_back("a.id IN (SELECT asset FROM asset_keywords WHERE keyword = ? AND present = 1)");
    params.emplace_back(filter.keyword->to_string());
  }
  if (filter.text) {
    if (auto q = query::fts_query(*filter.text)) {
      conditions.emplace_back("a.id IN (SELECT asset FROM assets_fts WHERE assets_fts MATCH ?)");
      params.emplace_back(std::move(*q));
    }
  }
  if (filter.collection) {
    CATALOG_TRY(smart, internal::smart_filter_of(*this, *filter.collection));
    if (*smart) return push_filter(**smart, conditions, params);
    conditions.emplace_back("a.id IN (SELECT asset FROM collection_assets WHERE collection = ? AND present = 1)");
    params.emplace_back(filter.collection->to_string());
  }
  return {};
}

namespace {

Result<void> bind_params(Statement& s, const std::vector<query::SqlParam>& params) {
  for (size_t i = 0; i < params.size(); ++i) {
    SqlResult<void> r;
    std::visit([&](const auto& v) { r = s.bind(static_cast<int>(i + 1), v); }, params[i]);
    TRY_SQL(r);
  }
  return {};
}

Result<std::vector<query::AssetRow>> read_rows(Statement& s) {
  std::vector<query::AssetRow> rows;
  query::DevelopCache develops;
  for (;;) {
    CATALOG_TRY(row, next(s));
    if (!*row) break;
    // Bounded: a library where every photo has its own settings gains nothing from it.
    if (develops.parsed.size() > 4096) develops.parsed.clear();
    CATALOG_TRY(r, query::read_row(s, &develops));
    rows.push_back(std::move(*r));
  }
  return rows;
}

// The sort keys of one listed row, as SQLite orders them for the listing's ORDER BY: capture
// times are texts under the binary collation (NULL lowest), creation stamps integers.
struct SortKey {
  uint64_t prefix[2] = {0, 0};  // the capture text's first 16 bytes, big-endian, zero-padded
  uint32_t at = 0, len = 0;     // the capture text in the arena
  bool has_capture = false;
  int64_t created = 0;
  uint32_t row = 0;
};

int compare_capture(const SortKey& a, const SortKey& b, const std::string& arena) {
  if (a.has_capture != b.has_capture) return a.has_capture ? 1 : -1;
  if (!a.has_capture) return 0;
  if (a.prefix[0] != b.prefix[0]) return a.prefix[0] < b.prefix[0] ? -1 : 1;
  if (a.prefix[1] != b.prefix[1]) return a.prefix[1] < b.prefix[1] ? -1 : 1;
  return std::string_view(arena).substr(a.at, a.len).compare(std::string_view(arena).substr(b.at, b.len));
}

// Reads the rows of a statement without ORDER BY whose column 12 is a.created_hlc and puts them
// in the order of `sort`; rows that tie on every key may come in any order, as SQLite's sorter
// would allow. None when a row is of a kind this order cannot judge the way SQLite does (a
// creation stamp that is not an integer), has its id in another form than the catalog writes
// (the files pass matches ids by that text) or does not read: the caller then takes the single
// statement's answer, which also reports the first failing row in the listing's order.
Result<std::optional<std::vector<query::AssetRow>>> read_rows_sorted(Statement& s, query::Sort sort) {
  using Out = std::optional<std::vector<query::AssetRow>>;
  std::vector<query::AssetRow> rows;
  std::vector<SortKey> keys;
  std::string arena;
  query::DevelopCache develops;
  for (;;) {
    CATALOG_TRY(row, next(s));
    if (!*row) break;
    if (s.column_type(12) != SQLITE_INTEGER) return Out{};
    if (model::UuidBytes b;
        s.column_type(0) != SQLITE_TEXT || !internal::parse_uuid36(s.text(0), b, internal::HexCase::lower))
      return Out{};
    if (develops.parsed.size() > 4096) develops.parsed.clear();
    auto r = query::read_row(s, &develops);
    if (!r) return Out{};
    SortKey k;
    k.row = static_cast<uint32_t>(rows.size());
    k.created = s.int64(12);
    if (s.column_type(1) == SQLITE_TEXT) {  // read_row refuses every other type but NULL
      std::string_view text = s.text(1);
      k.has_capture = true;
      k.at = static_cast<uint32_t>(arena.size());
      k.len = static_cast<uint32_t>(text.size());
      arena.append(text);
      for (size_t i = 0; i < 16; ++i)
        k.prefix[i / 8] = k.prefix[i / 8] << 8 | (i < text.size() ? static_cast<unsigned char>(text[i]) : 0u);
    }
    keys.push_back(k);
    rows.push_back(std::move(*r));
  }
  auto by = [&](auto less) { std::sort(keys.begin(), keys.end(), less); };
  switch (sort) {
    case query::Sort::capture_desc:
      by([&](const SortKey& a, const SortKey& b) {
        int c = compare_capture(a, b, arena);
        return c != 0 ? c > 0 : a.created > b.created;
      });
      break;
    case query::Sort::capture_asc:
      by([&](const SortKey& a, const SortKey& b) {
        int c = compare_capture(a, b, arena);
        return c != 0 ? c < 0 : a.created < b.created;
      });
      break;
    case query::Sort::import_desc: by([](const SortKey& a, const SortKey& b) { return a.created > b.created; }); break;
  }
  std::vector<query::AssetRow> sorted;
  sorted.reserve(rows.size());
  for (const SortKey& k : keys) sorted.push_back(std::move(rows[k.row]));
  return Out(std::move(sorted));
}

std::string join_conditions(const std::vector<std::string>& conditions) {
  std::string where;
  for (size_t i = 0; i < conditions.size(); ++i) {
    if (i) where += " AND ";
    where += conditions[i];
  }
  return where;
}

// The primary-file rule of the listing, over each listed photo's files. The per-photo state is
// small and the chosen files' texts sit in side arrays, so a pass over all files touches little
// memory per row.
class PrimaryPicks {
 public:
  explicit PrimaryPicks(size_t rows) : picks_(rows) {}

  // Lower ranks win: original, alternate, proxies (newest first), then any other role.
  void offer(size_t row, const Statement& s, int role_col, int id_col, int blake3_col, int name_col) {
    // Types first, as reading a column as text may convert it. A role that is not text equals
    // no role name in SQL, so it ranks with the unknown roles; ids of other types sort apart in
    // SQL, and values of other types fail the row there: the single statement judges those.
    const bool role_text = s.column_type(role_col) == SQLITE_TEXT;
    const bool id_text = s.column_type(id_col) == SQLITE_TEXT;
    const bool values_read = text_or_null(s, blake3_col) && text_or_null(s, name_col);
    std::string_view role = role_text ? s.text(role_col) : std::string_view();
    if (role_text && (role == "sidecar" || role == "motion")) return;
    if (!id_text) {
      unjudged_ = true;
      return;
    }
    std::string_view file_id = s.text(id_col);
    uint8_t r = !role_text ? 3 : role == "original" ? 0 : role == "alternate" ? 1 : role == "proxy" ? 2 : 3;
    Pick& p = picks_[row];
    if (r <= 1) p.has_original = true;
    if (p.chosen != kNone) {
      std::string_view id(ids_.data() + chosen_[p.chosen].id_at, chosen_[p.chosen].id_len);
      bool better = r < p.rank || (r == p.rank && (r == 2 ? file_id > id : file_id < id));
      if (!better) return;
    } else {
      p.chosen = static_cast<uint32_t>(chosen_.size());
      chosen_.emplace_back();
    }
    p.rank = r;
    Chosen& c = chosen_[p.chosen];
    c.id_at = ids_.size();
    c.id_len = file_id.size();
    ids_.append(file_id);
    c.unread = !values_read;
    if (c.unread || s.is_null(blake3_col)) c.blake3.reset();
    else c.blake3.emplace(s.text(blake3_col));
    if (c.unread || s.is_null(name_col)) c.name.reset();
    else c.name.emplace(s.text(name_col));
  }

  // Whether the photo's display name still needs an expected original.
  bool wants_expected_name(size_t row) const {
    return picks_[row].chosen == kNone || !chosen_[picks_[row].chosen].name;
  }

  // `expected_unread`: the expected original's name is neither text nor NULL.
  void settle(size_t row, query::AssetRow& out, const std::optional<std::string>& expected_name, bool expected_unread) {
    const Pick& p = picks_[row];
    out.proxy_only = !p.has_original;
    if (p.chosen == kNone) {
      unjudged_ = unjudged_ || expected_unread;
      out.blake3.reset();
      out.name = expected_name.value_or("");
      return;
    }
    Chosen& c = chosen_[p.chosen];
    unjudged_ = unjudged_ || c.unread || (!c.name && expected_unread);
    out.blake3 = std::move(c.blake3);
    if (c.name) out.name = std::move(*c.name);
    else out.name = expected_name.value_or("");
  }

  // False when a file or name was of a kind only the single statement judges as it does.
  bool judged() const { return !unjudged_; }

 private:
  static constexpr uint32_t kNone = UINT32_MAX;
  struct Pick {
    uint32_t chosen = kNone;  // into chosen_
    uint8_t rank = 0;
    bool has_original = false;  // an original or alternate file exists
  };
  struct Chosen {
    size_t id_at = 0, id_len = 0;  // the file id's text in ids_
    std::optional<std::string> blake3;
    std::optional<std::string> name;
    bool unread = false;  // its hash or name is neither text nor NULL
  };
  static bool text_or_null(const Statement& s, int col) {
    int type = s.column_type(col);
    return type == SQLITE_TEXT || type == SQLITE_NULL;
  }
  std::vector<Pick> picks_;
  std::vector<Chosen> chosen_;
  std::string ids_;
  bool unjudged_ = false;
};

// Few rows: look each photo's files up through the files_asset index. False when the single
// statement has to judge the listing (PrimaryPicks::judged).
Result<bool> fill_files_by_lookup(Connection& conn, std::vector<query::AssetRow>& rows) {
  PrimaryPicks picks(rows.size());
  for (size_t i = 0; i < rows.size(); ++i) {
    std::string id = rows[i].id.to_string();
    {
      auto s = conn.cached("SELECT role, id, blake3, name FROM files WHERE asset = ?1");
      if (!s) return std::unexpected(sql_error(std::move(s.error())));
      TRY_SQL(s->bind(1, id));
      for (;;) {
        CATALOG_TRY(r, next(*s));
        if (!*r) break;
        picks.offer(i, *s, 0, 1, 2, 3);
      }
    }
    std::optional<std::string> expected;
    bool expected_unread = false;
    if (picks.wants_expected_name(i)) {
      auto s = conn.cached("SELECT e.name FROM expected_originals e WHERE e.asset = ?1 LIMIT 1");
      if (!s) return std::unexpected(sql_error(std::move(s.error())));
      TRY_SQL(s->bind(1, id));
      CATALOG_TRY(r, next(*s));
      if (*r && s->column_type(0) == SQLITE_TEXT) expected = std::string(s->text(0));
      else if (*r) expected_unread = !s->is_null(0);
    }
    picks.settle(i, rows[i], expected, expected_unread);
  }
  return picks.judged();
}

// Row positions by identifier, in an open-addressing table: the files pass looks up every file's
// photo, so this lookup is the inner loop of a full listing. Slots hold only row numbers and the
// keys sit in one dense array, which keeps the table small enough for the processor's caches.
class RowIndex {
 public:
  explicit RowIndex(const std::vector<query::AssetRow>& rows) {
    keys_.reserve(rows.size());
    for (const auto& r : rows) keys_.push_back(r.id.bytes());
    build();
  }
  explicit RowIndex(std::span<const AssetId> ids) {
    keys_.reserve(ids.size());
    for (const auto& id : ids) keys_.push_back(id.bytes());
    build();
  }
  // The row of an identifier text, or none for text that is not an id of the listing. Only an
  // id's own text (36 characters, lower case) equals the text the statements bind for it.
  std::optional<uint32_t> find(std::string_view text) const {
    model::UuidBytes bytes;
    if (!internal::parse_uuid36(text, bytes, internal::HexCase::lower)) return std::nullopt;
    for (size_t h = hash(bytes) & mask_;; h = (h + 1) & mask_) {
      uint32_t row = slots_[h];
      if (row == kEmpty) return std::nullopt;
      if (keys_[row] == bytes) return row;
    }
  }

 private:
  static constexpr uint32_t kEmpty = UINT32_MAX;
  static size_t hash(const model::UuidBytes& b) {
    uint64_t hi, lo;
    std::memcpy(&hi, b.data(), 8);
    std::memcpy(&lo, b.data() + 8, 8);
    return static_cast<size_t>((hi ^ (lo * 0x9e3779b97f4a7c15ULL)) * 0xff51afd7ed558ccdULL >> 17);
  }
  void build() {
    size_t cap = 16;
    while (cap < keys_.size() * 2) cap <<= 1;
    mask_ = cap - 1;
    slots_.assign(cap, kEmpty);
    for (uint32_t row = 0; row < keys_.size(); ++row) {
      for (size_t h = hash(keys_[row]) & mask_;; h = (h + 1) & mask_) {
        uint32_t& slot = slots_[h];
        if (slot == kEmpty) {
          slot = row;
          break;
        }
        if (keys_[slot] == keys_[row]) break;  // a repeated id keeps its first row
      }
    }
  }
  std::vector<model::UuidBytes> keys_;
  std::vector<uint32_t> slots_;
  size_t mask_ = 0;
};

// Many rows: one pass over all files and expected originals beats a lookup per photo. Only text
// equals the listed ids in SQL, so other photo columns match no row.
Result<bool> fill_files_by_scan(Connection& conn, std::vector<query::AssetRow>& rows) {
  RowIndex index(rows);
  PrimaryPicks picks(rows.size());
  {
    auto s = conn.prepare("SELECT asset, role, id, blake3, name FROM files");
    if (!s) return std::unexpected(sql_error(std::move(s.error())));
    for (;;) {
      CATALOG_TRY(r, next(*s));
      if (!*r) break;
      if (s->column_type(0) != SQLITE_TEXT) continue;
      if (auto i = index.find(s->text(0))) picks.offer(*i, *s, 1, 2, 3, 4);
    }
  }
  std::vector<std::optional<std::string>> expected(rows.size());
  std::vector<bool> seen(rows.size()), expected_unread(rows.size());
  {
    // The first row per photo in index order, as the per-photo subquery takes it.
    auto s =
        conn.prepare("SELECT asset, name FROM expected_originals INDEXED BY expected_originals_asset ORDER BY asset");
    if (!s) return std::unexpected(sql_error(std::move(s.error())));
    for (;;) {
      CATALOG_TRY(r, next(*s));
      if (!*r) break;
      if (s->column_type(0) != SQLITE_TEXT) continue;
      auto i = index.find(s->text(0));
      if (!i || seen[*i]) continue;
      seen[*i] = true;
      if (s->column_type(1) == SQLITE_TEXT) expected[*i] = std::string(s->text(1));
      else expected_unread[*i] = !s->is_null(1);
    }
  }
  for (size_t i = 0; i < rows.size(); ++i) picks.settle(i, rows[i], expected[i], expected_unread[i]);
  return picks.judged();
}

// Counts over a large selection: one pass over the present pairs, each (photo, group) row
// counted when its photo is selected. A seek per selected photo costs more once the selection
// is a good part of the library. `sql` yields the photo text, then the group id text.
template <class IdT>
Result<std::vector<std::pair<IdT, int64_t>>> counts_by_scan(Connection& conn, std::span<const AssetId> assets,
                                                            const char* sql) {
  RowIndex selected(assets);
  std::unordered_map<std::string, int64_t> counts;
  std::string key;
  auto s = conn.prepare(sql);
  if (!s) return std::unexpected(sql_error(std::move(s.error())));
  for (;;) {
    CATALOG_TRY(row, next(*s));
    if (!*row) break;
    // Column types as the SQL comparison sees them: only text equals the bound id texts.
    if (s->column_type(0) != SQLITE_TEXT || !selected.find(s->text(0))) continue;
    if (s->column_type(1) != SQLITE_TEXT) {
      CATALOG_TRY(group, col_text(*s, 1));  // reports the column's type
    }
    key.assign(s->text(1));
    ++counts[key];
  }
  std::vector<std::pair<IdT, int64_t>> out;
  out.reserve(counts.size());
  for (auto& [text, n] : counts) {
    CATALOG_TRY(id, parse_id<IdT>(text));
    out.emplace_back(*id, n);
  }
  return out;
}

}  // namespace

std::atomic<size_t> query::listing_lookup_limit{1500};
std::atomic<size_t> query::counts_scan_threshold{5000};

namespace {

// Runs `indexed` on this connection's listing index, brought up to date inside one read
// transaction so that every read of the call sees one state of the catalog. Inside a
// transaction the caller opened (whose writes may still roll back), or when the index can't
// answer for the values stored, `statements` reads the tables instead.
template <class T, class Indexed, class Statements>
Result<T> with_index(Catalog& cat, Indexed&& indexed, Statements&& statements) {
  if (cat.conn.in_transaction()) return statements();
  auto txn = cat.conn.begin(Begin::Deferred);
  if (!txn) return std::unexpected(sql_error(std::move(txn.error())));
  CATALOG_TRY(followed, cat.follow_library());
  if (!cat.listing_index) cat.listing_index = std::make_shared<internal::ListingIndex>(cat.conn);
  auto usable = cat.listing_index->catch_up(cat);
  if (!usable) {
    cat.listing_index->invalidate();
    return std::unexpected(std::move(usable.error()));
  }
  std::optional<T> answer;
  if (*usable) {
    auto answered = indexed(*cat.listing_index);
    if (!answered) return std::unexpected(std::move(answered.error()));
    answer = std::move(*answered);
  }
  Result<T> out = answer ? Result<T>(std::move(*answer)) : statements();
  if (!out) return out;
  TRY_SQL(txn->commit());
  return out;
}

// The listing by statements over the tables (the index's fallback).
Result<std::vector<query::AssetRow>> list_by_statements(Catalog& cat, const query::AssetFilter& filter) {
  Connection& conn = cat.conn;
  // The same conditions as the single statement of list_assets_plain, but "+a.library" keeps
  // the planner off the capture index: a scan of the table, or a lookup per row of the text,
  // keyword or album subquery, is faster than walking the index. The rows are sorted here on
  // compact keys rather than by SQLite's sorter, which would carry every column; the file
  // columns are then filled in bulk.
  std::vector<std::string> conditions{"+a.library = ?", "a.created_hlc IS NOT NULL",
                                      std::string("a.trashed = ") + (filter.trashed ? "1" : "0")};
  std::vector<query::SqlParam> params{cat.library.to_string()};
  if (auto r = cat.push_filter(filter, conditions, params); !r) return std::unexpected(std::move(r.error()));
  std::string where = join_conditions(conditions);
  constexpr const char* kColumns =
      "SELECT a.id, a.capture_time, a.rating, a.flag, a.label, NULL, NULL, a.orientation, 0, a.develop, a.stack,"
      " (SELECT s.cover FROM stacks s WHERE s.id = a.stack)";
  std::vector<query::AssetRow> rows;
  {
    auto s = conn.prepare(fmt::format("{}, a.created_hlc\n             FROM assets a WHERE {}", kColumns, where));
    if (!s) return std::unexpected(sql_error(std::move(s.error())));
    if (auto r = bind_params(*s, params); !r) return std::unexpected(std::move(r.error()));
    CATALOG_TRY(sorted, read_rows_sorted(*s, filter.sort));
    // Rows only the single statement judges as it does (values the catalog never writes):
    // its answer, rows or error, is the listing's.
    if (!*sorted) return cat.list_assets_plain(filter);
    rows = std::move(**sorted);
  }
  CATALOG_TRY(judged, rows.size() <= query::listing_lookup_limit.load() ? fill_files_by_lookup(conn, rows)
                                                                        : fill_files_by_scan(conn, rows));
  if (!*judged) return cat.list_assets_plain(filter);
  return rows;
}

}  // namespace

Result<std::vector<query::AssetRow>> Catalog::list_assets(const query::AssetFilter& filter) {
  return with_index<std::vector<query::AssetRow>>(
      *this, [&](internal::ListingIndex& index) { return index.list(*this, filter); },
      [&] { return list_by_statements(*this, filter); });
}

Result<void> Catalog::list_assets(const query::AssetFilter& filter, query::Listing& out) {
  auto by_statements = [&]() -> Result<bool> {
    CATALOG_TRY(rows, list_by_statements(*this, filter));
    out.clear();
    for (const query::AssetRow& r : *rows) out.push(r);
    return true;
  };
  auto indexed = [&](internal::ListingIndex& index) -> Result<std::optional<bool>> {
    CATALOG_TRY(filled, index.list_into(*this, filter, out));
    return *filled ? std::optional(true) : std::nullopt;
  };
  CATALOG_TRY(done, with_index<bool>(*this, indexed, by_statements));
  return {};
}

Result<bool> Catalog::save_listing_index(size_t min_photos, const std::function<bool()>& out_of_time) {
  CATALOG_TRY(followed, follow_library());
  if (!listing_index) return false;
  if (!out_of_time) return listing_index->save(*this, min_photos);
  conn.stop_also_when(out_of_time);
  auto saved = listing_index->save(*this, min_photos, out_of_time);
  conn.stop_also_when({});
  // Its reading cut short: nothing was written, and the index holds what it held.
  if (!saved && out_of_time()) return false;
  return saved;
}

Result<bool> Catalog::save_listing_index_once(size_t min_photos) {
  CATALOG_TRY(followed, follow_library());
  if (listing_index) return listing_index->save(*this, min_photos);
  listing_index = std::make_shared<internal::ListingIndex>(conn);
  auto saved = listing_index->save(*this, min_photos);
  listing_index.reset();
  return saved;
}

Result<int64_t> Catalog::data_version() {
  auto s = conn.prepare("PRAGMA data_version");
  if (!s) return std::unexpected(sql_error(std::move(s.error())));
  CATALOG_TRY(row, next(*s));
  if (!*row) return std::unexpected(Error::invalid("PRAGMA data_version gave no row"));
  return s->int64(0);
}

Result<std::vector<query::AssetRow>> Catalog::list_assets_plain(const query::AssetFilter& filter) {
  CATALOG_TRY(followed, follow_library());
  std::vector<std::string> conditions{"a.library = ?", "a.created_hlc IS NOT NULL",
                                      std::string("a.trashed = ") + (filter.trashed ? "1" : "0")};
  std::vector<query::SqlParam> params{library.to_string()};
  if (auto r = push_filter(filter, conditions, params); !r) return std::unexpected(std::move(r.error()));
  std::string sql = fmt::format("SELECT {}\n             FROM assets a WHERE {} ORDER BY {}", query::row_columns(),
                                join_conditions(conditions), query::sort_order_by(filter.sort));
  auto s = conn.prepare(sql);
  if (!s) return std::unexpected(sql_error(std::move(s.error())));
  if (auto r = bind_params(*s, params); !r) return std::unexpected(std::move(r.error()));
  return read_rows(*s);
}

Result<std::optional<query::CollectionRow>> Catalog::collection(const CollectionId& id) {
  auto s = conn.prepare("SELECT c.id, c.parent, c.name, c.kind, c.query, NULL FROM collections c WHERE c.id = ?1");
  if (!s) return std::unexpected(sql_error(std::move(s.error())));
  TRY_SQL(s->bind(1, id.to_string()));
  CATALOG_TRY(row, next(*s));
  if (!*row) return std::optional<query::CollectionRow>{};
  CATALOG_TRY(c, query::read_collection(*s));
  return std::optional<query::CollectionRow>(std::move(*c));
}

// --- detail ---

Result<std::optional<query::AssetDetail>> Catalog::asset(const AssetId& id) {
  std::string sql = "SELECT " + query::row_columns() +
                    ",\n"
                    "a.capture_offset, a.camera_make, a.camera_model, a.lens, a.width, a.height,\n"
                    "a.gps_lat, a.gps_lon, a.iso, a.exposure, a.aperture, a.focal_length,\n"
                    "a.title, a.caption, a.trashed\n"
                    "FROM assets a WHERE a.id = ?1 AND a.created_hlc IS NOT NULL";
  std::string id_text = id.to_string();
  query::AssetDetail d;
  {
    auto s = conn.prepare(sql);
    if (!s) return std::unexpected(sql_error(std::move(s.error())));
    TRY_SQL(s->bind(1, id_text));
    CATALOG_TRY(row, next(*s));
    if (!*row) return std::optional<query::AssetDetail>{};
    CATALOG_TRY(r, query::read_row(*s));
    d.row = std::move(*r);
    model::AssetMeta& m = d.meta;
    m.capture_time = d.row.capture_time;
    CATALOG_TRY(offset, col_opt_int_in(*s, 12, INT16_MIN, INT16_MAX));
    if (*offset) m.capture_offset_minutes = static_cast<int16_t>(**offset);
    CATALOG_TRY(make, col_opt_text(*s, 13));
    m.camera_make = std::move(*make);
    CATALOG_TRY(model_name, col_opt_text(*s, 14));
    m.camera_model = std::move(*model_name);
    CATALOG_TRY(lens, col_opt_text(*s, 15));
    m.lens = std::move(*lens);
    CATALOG_TRY(width, col_opt_int_in(*s, 16, 0, UINT32_MAX));
    if (*width) m.width = static_cast<uint32_t>(**width);
    CATALOG_TRY(height, col_opt_int_in(*s, 17, 0, UINT32_MAX));
    if (*height) m.height = static_cast<uint32_t>(**height);
    m.orientation = d.row.orientation;
    CATALOG_TRY(lat, col_opt_real(*s, 18));
    CATALOG_TRY(lon, col_opt_real(*s, 19));
    if (*lat && *lon) m.gps = model::GpsPosition{**lat, **lon};
    CATALOG_TRY(iso, col_opt_int_in(*s, 20, 0, UINT32_MAX));
    if (*iso) m.iso = static_cast<uint32_t>(**iso);
    CATALOG_TRY(exposure, col_opt_text(*s, 21));
    m.exposure = std::move(*exposure);
    CATALOG_TRY(aperture, col_opt_real(*s, 22));
    if (*aperture) m.aperture = static_cast<float>(**aperture);
    CATALOG_TRY(focal, col_opt_real(*s, 23));
    if (*focal) m.focal_length = static_cast<float>(**focal);
    CATALOG_TRY(title, col_text(*s, 24));
    d.title = std::move(*title);
    CATALOG_TRY(caption, col_text(*s, 25));
    d.caption = std::move(*caption);
    CATALOG_TRY(trashed, col_int(*s, 26));
    d.trashed = *trashed != 0;
  }
  {
    auto s = conn.cached("SELECT keyword FROM asset_keywords WHERE asset = ?1 AND present = 1");
    if (!s) return std::unexpected(sql_error(std::move(s.error())));
    TRY_SQL(s->bind(1, id_text));
    for (;;) {
      CATALOG_TRY(row, next(*s));
      if (!*row) break;
      CATALOG_TRY(k, id_column<KeywordId>(*s, 0));
      d.keywords.push_back(*k);
    }
  }
  {
    auto s = conn.cached(
        "SELECT ca.collection FROM collection_assets ca JOIN collections c ON c.id = ca.collection\n"
        "WHERE ca.asset = ?1 AND ca.present = 1 AND c.trashed = 0");
    if (!s) return std::unexpected(sql_error(std::move(s.error())));
    TRY_SQL(s->bind(1, id_text));
    for (;;) {
      CATALOG_TRY(row, next(*s));
      if (!*row) break;
      CATALOG_TRY(c, id_column<CollectionId>(*s, 0));
      d.collections.push_back(*c);
    }
  }
  CATALOG_TRY(files, asset_files(id));
  d.files = std::move(*files);
  return std::optional<query::AssetDetail>(std::move(d));
}

Result<std::vector<query::FileRow>> Catalog::files_where(std::string_view condition, std::string_view param) {
  std::string sql =
      "SELECT f.id, f.asset, f.role, f.blake3, f.sha256, f.size, f.format, f.name, l.path\n"
      "FROM files f LEFT JOIN local_files l ON l.file = f.id WHERE ";
  sql += condition;
  auto s = conn.cached(sql);
  if (!s) return std::unexpected(sql_error(std::move(s.error())));
  TRY_SQL(s->bind(1, param));
  std::vector<query::FileRow> out;
  for (;;) {
    CATALOG_TRY(row, next(*s));
    if (!*row) break;
    CATALOG_TRY(f, read_file_row(*s));
    out.push_back(std::move(*f));
  }
  return out;
}

Result<std::vector<query::FileRow>> Catalog::asset_files(const AssetId& id) {
  return files_where("f.asset = ?1 ORDER BY f.role = 'original' DESC, f.id", id.to_string());
}

Result<std::vector<query::FileRow>> Catalog::files_by_sha256(std::string_view sha256) {
  return files_where("f.sha256 = ?1", sha256);
}

Result<std::optional<bool>> Catalog::tag_state(const AssetId& asset, const KeywordId& keyword) {
  return point_bool(conn, "SELECT present FROM asset_keywords WHERE asset = ?1 AND keyword = ?2", asset.to_string(),
                    keyword.to_string());
}

Result<std::optional<bool>> Catalog::membership_state(const CollectionId& collection, const AssetId& asset) {
  return point_bool(conn, "SELECT present FROM collection_assets WHERE collection = ?1 AND asset = ?2",
                    collection.to_string(), asset.to_string());
}

Result<bool> Catalog::field_is_set(const AssetId& asset, model::AssetField field) {
  // The column name comes from the fixed field names, never from input.
  std::string sql = "SELECT " + std::string(model::name(field)) + "_hlc > 0 FROM assets WHERE id = ?1";
  auto s = conn.prepare(sql);
  if (!s) return std::unexpected(sql_error(std::move(s.error())));
  TRY_SQL(s->bind(1, asset.to_string()));
  CATALOG_TRY(row, next(*s));
  if (!*row) return false;
  CATALOG_TRY(v, col_int(*s, 0));
  return *v != 0;
}

Result<std::optional<std::pair<uint32_t, uint32_t>>> Catalog::pixel_size(const AssetId& asset) {
  auto s = conn.cached("SELECT width, height FROM assets WHERE id = ?1");
  if (!s) return std::unexpected(sql_error(std::move(s.error())));
  TRY_SQL(s->bind(1, asset.to_string()));
  CATALOG_TRY(row, next(*s));
  if (!*row) return std::nullopt;
  CATALOG_TRY(width, col_opt_int_in(*s, 0, 0, UINT32_MAX));
  CATALOG_TRY(height, col_opt_int_in(*s, 1, 0, UINT32_MAX));
  if (!*width || !*height || **width == 0 || **height == 0) return std::nullopt;
  return std::pair{static_cast<uint32_t>(**width), static_cast<uint32_t>(**height)};
}

Result<std::unordered_map<AssetId, query::WebDetails>> Catalog::web_details() {
  CATALOG_TRY(followed, follow_library());
  auto s = conn.cached(
      "SELECT a.id, a.title, a.caption, a.width, a.height,\n"
      "(SELECT f.blake3 FROM files f WHERE f.asset = a.id AND f.role = 'original' LIMIT 1)\n"
      "FROM assets a WHERE a.library = ?1 AND a.trashed = 0 AND a.created_hlc IS NOT NULL");
  if (!s) return std::unexpected(sql_error(std::move(s.error())));
  TRY_SQL(s->bind(1, library.to_string()));
  std::unordered_map<AssetId, query::WebDetails> out;
  for (;;) {
    CATALOG_TRY(row, next(*s));
    if (!*row) break;
    CATALOG_TRY(id, col_text(*s, 0));
    CATALOG_TRY(title, col_text(*s, 1));
    CATALOG_TRY(caption, col_text(*s, 2));
    CATALOG_TRY(width, col_opt_int_in(*s, 3, 0, UINT32_MAX));
    CATALOG_TRY(height, col_opt_int_in(*s, 4, 0, UINT32_MAX));
    CATALOG_TRY(blake3, col_opt_text(*s, 5));
    CATALOG_TRY(aid, parse_id<AssetId>(*id));
    query::WebDetails w{std::move(*title), std::move(*caption), std::nullopt, std::nullopt, std::move(*blake3)};
    if (*width) w.width = static_cast<uint32_t>(**width);
    if (*height) w.height = static_cast<uint32_t>(**height);
    out.emplace(*aid, std::move(w));
  }
  return out;
}

// --- groupings ---

namespace {

struct BytesHash {
  size_t operator()(const model::UuidBytes& b) const {
    uint64_t hi, lo;
    std::memcpy(&hi, b.data(), 8);
    std::memcpy(&lo, b.data() + 8, 8);
    return static_cast<size_t>((hi ^ (lo * 0x9e3779b97f4a7c15ULL)) * 0xff51afd7ed558ccdULL >> 17);
  }
};

// Counts by group id, from the index's totals.
struct Totals {
  std::unordered_map<model::UuidBytes, int64_t, BytesHash> by_id;
  // The count of the group whose id the column holds: only the catalog's own text of an id
  // joins with the member rows the index holds, so any other text has none.
  int64_t of(const Statement& s, int col) const {
    model::UuidBytes b;
    if (s.column_type(col) != SQLITE_TEXT || !internal::parse_uuid36(s.text(col), b, internal::HexCase::lower))
      return 0;
    auto it = by_id.find(b);
    return it == by_id.end() ? 0 : it->second;
  }
};

Result<std::optional<Totals>> index_totals(Catalog& cat, internal::ListingIndex& index, bool albums) {
  CATALOG_TRY(totals, index.member_totals(cat, albums));
  if (!*totals) return std::optional<Totals>{};
  Totals t;
  t.by_id.reserve((*totals)->size());
  for (const auto& [id, n] : **totals) t.by_id.emplace(id, n);
  return std::optional<Totals>(std::move(t));
}

}  // namespace

Result<std::vector<query::CollectionRow>> Catalog::collections() {
  using Out = std::vector<query::CollectionRow>;
  return with_index<Out>(
      *this,
      [&](internal::ListingIndex& index) -> Result<std::optional<Out>> {
        CATALOG_TRY(totals, index_totals(*this, index, true));
        if (!*totals) return std::optional<Out>{};
        // The reference statement with the member counts taken from the index.
        auto s = conn.prepare(
            "SELECT c.id, c.parent, c.name, c.kind, c.query,\n"
            "CASE WHEN c.kind = 'manual' THEN 0 END\n"
            "FROM collections c WHERE c.library = ?1 AND c.trashed = 0\n"
            "ORDER BY c.name COLLATE NOCASE");
        if (!s) return std::unexpected(sql_error(std::move(s.error())));
        TRY_SQL(s->bind(1, library.to_string()));
        Out out;
        for (;;) {
          CATALOG_TRY(row, next(*s));
          if (!*row) break;
          CATALOG_TRY(c, query::read_collection(*s));
          if (c->count) c->count = (*totals)->of(*s, 0);
          out.push_back(std::move(*c));
        }
        return std::optional<Out>(std::move(out));
      },
      [&] { return collections_plain(); });
}

Result<std::vector<query::CollectionRow>> Catalog::collections_plain() {
  CATALOG_TRY(followed, follow_library());
  auto s = conn.prepare(
      "SELECT c.id, c.parent, c.name, c.kind, c.query,\n"
      "CASE WHEN c.kind = 'manual' THEN\n"
      "(SELECT COUNT(*) FROM collection_assets ca JOIN assets a ON a.id = ca.asset\n"
      "WHERE ca.collection = c.id AND ca.present = 1 AND a.trashed = 0)\n"
      "END\n"
      "FROM collections c WHERE c.library = ?1 AND c.trashed = 0\n"
      "ORDER BY c.name COLLATE NOCASE");
  if (!s) return std::unexpected(sql_error(std::move(s.error())));
  TRY_SQL(s->bind(1, library.to_string()));
  std::vector<query::CollectionRow> out;
  for (;;) {
    CATALOG_TRY(row, next(*s));
    if (!*row) break;
    CATALOG_TRY(c, query::read_collection(*s));
    out.push_back(std::move(*c));
  }
  return out;
}

namespace {

Result<std::vector<std::pair<CollectionId, int64_t>>> collection_counts_by_statements(Catalog& cat,
                                                                                      std::span<const AssetId> assets) {
  Connection& conn = cat.conn;
  if (assets.size() > query::counts_scan_threshold.load())
    return counts_by_scan<CollectionId>(conn, assets,
                                        "SELECT ca.asset, ca.collection FROM collection_assets ca NOT INDEXED\n"
                                        "JOIN collections c ON c.id = ca.collection AND c.trashed = 0\n"
                                        "WHERE ca.present = 1");
  auto s = conn.cached(
      "SELECT ca.collection, COUNT(*) FROM collection_assets ca\n"
      "JOIN collections c ON c.id = ca.collection AND c.trashed = 0\n"
      "WHERE ca.present = 1 AND ca.asset IN (SELECT value FROM json_each(?1))\n"
      "GROUP BY ca.collection");
  if (!s) return std::unexpected(sql_error(std::move(s.error())));
  TRY_SQL(s->bind(1, id_array(assets)));
  return read_counts<CollectionId>(*s);
}

}  // namespace

Result<std::vector<std::pair<CollectionId, int64_t>>> Catalog::collection_counts(std::span<const AssetId> assets) {
  using Out = std::vector<std::pair<CollectionId, int64_t>>;
  return with_index<Out>(
      *this, [&](internal::ListingIndex& index) { return index.collection_counts(*this, assets); },
      [&] { return collection_counts_by_statements(*this, assets); });
}

Result<std::unordered_map<CollectionId, query::AssetRow>> Catalog::collection_covers() {
  using Out = std::unordered_map<CollectionId, query::AssetRow>;
  return with_index<Out>(
      *this,
      [&](internal::ListingIndex& index) -> Result<std::optional<Out>> {
        CATALOG_TRY(covers, index.covers(*this));
        if (!*covers) return std::optional<Out>{};
        Out out;
        out.reserve((*covers)->size());
        for (auto& [id, row] : **covers) out.emplace(id, std::move(row));
        return std::optional<Out>(std::move(out));
      },
      [&] { return collection_covers_plain(); });
}

Result<std::unordered_map<CollectionId, query::AssetRow>> Catalog::collection_covers_plain() {
  CATALOG_TRY(followed, follow_library());
  std::string sql = "SELECT " + query::row_columns() +
                    ", c.collection\n"
                    "FROM (SELECT ca.collection AS collection, x.id AS id,\n"
                    "ROW_NUMBER() OVER (PARTITION BY ca.collection\n"
                    "ORDER BY x.flag = 'pick' DESC, x.rating DESC, x.capture_time DESC, x.created_hlc DESC) AS n\n"
                    "FROM collection_assets ca JOIN assets x ON x.id = ca.asset\n"
                    "WHERE ca.present = 1 AND x.trashed = 0 AND x.library = ?1 AND x.created_hlc IS NOT NULL) c\n"
                    "JOIN assets a ON a.id = c.id\n"
                    "WHERE c.n = 1";
  auto s = conn.prepare(sql);
  if (!s) return std::unexpected(sql_error(std::move(s.error())));
  TRY_SQL(s->bind(1, library.to_string()));
  std::unordered_map<CollectionId, query::AssetRow> out;
  for (;;) {
    CATALOG_TRY(row, next(*s));
    if (!*row) break;
    CATALOG_TRY(collection_text, col_text(*s, 12));
    CATALOG_TRY(r, query::read_row(*s));
    CATALOG_TRY(cid, parse_id<CollectionId>(*collection_text));
    out.emplace(*cid, std::move(*r));
  }
  return out;
}

namespace {

// Reads a keyword row of four columns: id, parent, name, count.
Result<query::KeywordRow> read_keyword(const Statement& s) {
  CATALOG_TRY(id, col_text(s, 0));
  CATALOG_TRY(parent, col_opt_text(s, 1));
  CATALOG_TRY(name, col_text(s, 2));
  CATALOG_TRY(count, col_int(s, 3));
  query::KeywordRow k;
  CATALOG_TRY(kid, parse_id<KeywordId>(*id));
  k.id = *kid;
  if (*parent) {
    CATALOG_TRY(pid, parse_id<KeywordId>(**parent));
    k.parent = *pid;
  }
  k.name = std::move(*name);
  k.count = *count;
  return k;
}

}  // namespace

Result<std::vector<query::KeywordRow>> Catalog::keywords() {
  using Out = std::vector<query::KeywordRow>;
  return with_index<Out>(
      *this,
      [&](internal::ListingIndex& index) -> Result<std::optional<Out>> {
        CATALOG_TRY(totals, index_totals(*this, index, false));
        if (!*totals) return std::optional<Out>{};
        // The reference statement with the member counts taken from the index.
        auto s = conn.prepare(
            "SELECT k.id, k.parent, k.name, 0\n"
            "FROM keywords k WHERE k.library = ?1 ORDER BY k.name COLLATE NOCASE");
        if (!s) return std::unexpected(sql_error(std::move(s.error())));
        TRY_SQL(s->bind(1, library.to_string()));
        Out out;
        for (;;) {
          CATALOG_TRY(row, next(*s));
          if (!*row) break;
          CATALOG_TRY(k, read_keyword(*s));
          k->count = (*totals)->of(*s, 0);
          out.push_back(std::move(*k));
        }
        return std::optional<Out>(std::move(out));
      },
      [&] { return keywords_plain(); });
}

Result<std::vector<query::KeywordRow>> Catalog::keywords_plain() {
  CATALOG_TRY(followed, follow_library());
  auto s = conn.prepare(
      "SELECT k.id, k.parent, k.name,\n"
      "(SELECT COUNT(*) FROM asset_keywords ak JOIN assets a ON a.id = ak.asset\n"
      "WHERE ak.keyword = k.id AND ak.present = 1 AND a.trashed = 0)\n"
      "FROM keywords k WHERE k.library = ?1 ORDER BY k.name COLLATE NOCASE");
  if (!s) return std::unexpected(sql_error(std::move(s.error())));
  TRY_SQL(s->bind(1, library.to_string()));
  std::vector<query::KeywordRow> out;
  for (;;) {
    CATALOG_TRY(row, next(*s));
    if (!*row) break;
    CATALOG_TRY(k, read_keyword(*s));
    out.push_back(std::move(*k));
  }
  return out;
}

namespace {

Result<std::vector<std::pair<KeywordId, int64_t>>> keyword_counts_by_statements(Catalog& cat,
                                                                                std::span<const AssetId> assets) {
  Connection& conn = cat.conn;
  if (assets.size() > query::counts_scan_threshold.load())
    return counts_by_scan<KeywordId>(conn, assets,
                                     "SELECT asset, keyword FROM asset_keywords NOT INDEXED WHERE present = 1");
  auto s = conn.cached(
      "SELECT keyword, COUNT(*) FROM asset_keywords\n"
      "WHERE present = 1 AND asset IN (SELECT value FROM json_each(?1))\n"
      "GROUP BY keyword");
  if (!s) return std::unexpected(sql_error(std::move(s.error())));
  TRY_SQL(s->bind(1, id_array(assets)));
  return read_counts<KeywordId>(*s);
}

}  // namespace

Result<std::vector<std::pair<KeywordId, int64_t>>> Catalog::keyword_counts(std::span<const AssetId> assets) {
  using Out = std::vector<std::pair<KeywordId, int64_t>>;
  return with_index<Out>(
      *this, [&](internal::ListingIndex& index) { return index.keyword_counts(*this, assets); },
      [&] { return keyword_counts_by_statements(*this, assets); });
}

Result<std::optional<KeywordId>> Catalog::keyword_by_path(std::string_view path) {
  CATALOG_TRY(followed, follow_library());
  auto segments = query::keyword_segments(path);
  if (segments.empty()) return std::optional<KeywordId>{};
  std::optional<KeywordId> parent;
  std::string lib = library.to_string();
  for (const auto& segment : segments) {
    auto s = conn.prepare(
        "SELECT id FROM keywords WHERE library = ?1 AND parent IS ?2 AND name = ?3\n"
        "ORDER BY id LIMIT 1");
    if (!s) return std::unexpected(sql_error(std::move(s.error())));
    std::optional<std::string> parent_text;
    if (parent) parent_text = parent->to_string();
    TRY_SQL(s->bind_all(lib, parent_text, segment));
    CATALOG_TRY(row, next(*s));
    if (!*row) return std::optional<KeywordId>{};
    CATALOG_TRY(id, id_column<KeywordId>(*s, 0));
    parent = *id;
  }
  return parent;
}

Result<KeywordId> Catalog::ensure_keyword_path(std::string_view path) {
  auto segments = query::keyword_segments(path);
  if (segments.empty()) return std::unexpected(Error::invalid("empty keyword"));
  std::optional<KeywordId> parent;
  std::string prefix;
  for (size_t i = 0; i < segments.size(); ++i) {
    if (i) prefix += '/';
    prefix += segments[i];
    CATALOG_TRY(found, keyword_by_path(prefix));
    if (*found) {
      parent = **found;
      continue;
    }
    KeywordId id = KeywordId::generate();
    CATALOG_TRY(op, commit(model::KeywordCreate{id, parent, segments[i]}));
    parent = id;
  }
  return *parent;
}

Result<query::Memberships> Catalog::memberships() {
  query::Memberships out;
  // Pairs whose texts are not ids are dropped: the web index lists what it can.
  auto pairs = [&](const char* sql) -> Result<std::vector<std::pair<std::string, std::string>>> {
    auto s = conn.cached(sql);
    if (!s) return std::unexpected(sql_error(std::move(s.error())));
    std::vector<std::pair<std::string, std::string>> texts;
    for (;;) {
      CATALOG_TRY(row, next(*s));
      if (!*row) break;
      CATALOG_TRY(a, col_text(*s, 0));
      CATALOG_TRY(b, col_text(*s, 1));
      texts.emplace_back(std::move(*a), std::move(*b));
    }
    return texts;
  };
  CATALOG_TRY(in_collections, pairs("SELECT asset, collection FROM collection_assets WHERE present = 1"));
  for (auto& [a, c] : *in_collections) {
    auto aid = AssetId::from_str(a);
    auto cid = CollectionId::from_str(c);
    if (aid && cid) out.collections.emplace_back(*aid, *cid);
  }
  CATALOG_TRY(tagged, pairs("SELECT asset, keyword FROM asset_keywords WHERE present = 1"));
  for (auto& [a, k] : *tagged) {
    auto aid = AssetId::from_str(a);
    auto kid = KeywordId::from_str(k);
    if (aid && kid) out.keywords.emplace_back(*aid, *kid);
  }
  return out;
}

Result<std::vector<query::StackRow>> Catalog::stacks() {
  CATALOG_TRY(followed, follow_library());
  auto s = conn.prepare(
      "SELECT s.id, s.kind, s.cover, (SELECT COUNT(*) FROM assets a WHERE a.stack = s.id AND a.trashed = 0)\n"
      "FROM stacks s WHERE s.library = ?1");
  if (!s) return std::unexpected(sql_error(std::move(s.error())));
  TRY_SQL(s->bind(1, library.to_string()));
  std::vector<query::StackRow> out;
  for (;;) {
    CATALOG_TRY(row, next(*s));
    if (!*row) break;
    CATALOG_TRY(id, col_text(*s, 0));
    CATALOG_TRY(kind, col_text(*s, 1));
    CATALOG_TRY(cover, col_text(*s, 2));
    CATALOG_TRY(count, col_int(*s, 3));
    query::StackRow st;
    CATALOG_TRY(sid, parse_id<StackId>(*id));
    st.id = *sid;
    auto k = model::parse_enum<model::StackKind>(*kind);
    if (!k) return std::unexpected(Error::corrupt("stack kind " + debug_quote(*kind)));
    st.kind = *k;
    CATALOG_TRY(cid, parse_id<AssetId>(*cover));
    st.cover = *cid;
    st.count = *count;
    out.push_back(std::move(st));
  }
  return out;
}

Result<query::CatalogStats> Catalog::stats() {
  using Out = query::CatalogStats;
  return with_index<Out>(
      *this,
      [&](internal::ListingIndex& index) -> Result<std::optional<Out>> {
        auto photos = index.live_photos();
        if (!photos) return std::optional<Out>{};
        // The files change only with the log's photos and files, so their totals, a scan of
        // the whole table, are read again only then.
        auto files = index.file_totals();
        if (!files) {
          auto s = conn.prepare("SELECT (SELECT COUNT(*) FROM files), (SELECT COALESCE(SUM(size), 0) FROM files)");
          if (!s) return std::unexpected(sql_error(std::move(s.error())));
          CATALOG_TRY(row, next(*s));
          if (!*row) return std::optional<Out>{};
          CATALOG_TRY(f, col_int(*s, 0));
          CATALOG_TRY(b, col_int(*s, 1));
          files.emplace(*f, *b);
          index.keep_file_totals(*f, *b);
        }
        auto s = conn.prepare("SELECT COUNT(*) FROM ops WHERE server_seq IS NULL");
        if (!s) return std::unexpected(sql_error(std::move(s.error())));
        CATALOG_TRY(row, next(*s));
        if (!*row) return std::optional<Out>{};
        CATALOG_TRY(p, col_int(*s, 0));
        return std::optional<Out>(Out{*photos, files->first, files->second, *p});
      },
      [&] { return stats_plain(); });
}

bool Catalog::groups_at_hand() const { return listing_index && listing_index->groups_in_memory(); }

Result<int64_t> Catalog::photo_count() {
  return with_index<int64_t>(
      *this, [&](internal::ListingIndex& index) -> Result<std::optional<int64_t>> { return index.live_photos(); },
      [&]() -> Result<int64_t> {
        auto s = conn.prepare("SELECT COUNT(*) FROM assets WHERE created_hlc IS NOT NULL AND trashed = 0");
        if (!s) return std::unexpected(sql_error(std::move(s.error())));
        CATALOG_TRY(row, next(*s));
        if (!*row) return 0;
        return col_int(*s, 0);
      });
}

Result<query::CatalogStats> Catalog::stats_plain() {
  auto s = conn.prepare(
      "SELECT\n"
      "(SELECT COUNT(*) FROM assets WHERE created_hlc IS NOT NULL AND trashed = 0),\n"
      "(SELECT COUNT(*) FROM files),\n"
      "(SELECT COALESCE(SUM(size), 0) FROM files),\n"
      "(SELECT COUNT(*) FROM ops WHERE server_seq IS NULL)");
  if (!s) return std::unexpected(sql_error(std::move(s.error())));
  CATALOG_TRY(row, next(*s));
  query::CatalogStats st;
  if (!*row) return st;
  CATALOG_TRY(a, col_int(*s, 0));
  CATALOG_TRY(f, col_int(*s, 1));
  CATALOG_TRY(b, col_int(*s, 2));
  CATALOG_TRY(p, col_int(*s, 3));
  return query::CatalogStats{*a, *f, *b, *p};
}

Result<int64_t> Catalog::version() {
  // The same value as MAX(hlc) over the log, by index seeks.
  CATALOG_TRY(logged, max_logged_hlc(conn));
  CATALOG_TRY(floor, snapshot::clock_floor(conn));
  return std::max(*logged, *floor);
}

}  // namespace brisolt::catalog
