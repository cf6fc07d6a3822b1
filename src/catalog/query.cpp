/*
 * Turns SQLite rows and JSON text into typed catalogue values, and builds the SQL fragments and
 * filter text that go the other way. The column readers check a value's storage type before
 * reading it, and read_row and read_collection use them to report bad data as errors. row_columns
 * gives the select list whose order read_row depends on. A filter travels as JSON through
 * filter_to_json and read_filter, and read_collection parses the stored one with parse_filter.
 * Listing keeps many rows compactly in shared buffers, which push fills and row turns back into
 * owned values.
 */
#include "catalog/query.h"

#include <sqlite3.h>

#include <fmt/format.h>

#include <array>
#include <cstdint>
#include <vector>

#include "catalog/catalog.h"

namespace brisolt::catalog::query {
namespace {

// Takes decoded code points, not bytes. 0xa0 is a no-break space as a code point but also the
// second byte of U+00E0 (c3 a0), so testing raw bytes would cut letters apart.
bool is_white_space(uint32_t c) {
  switch (c) {
    case 0x09:
    case 0x0a:
    case 0x0b:
    case 0x0c:
    case 0x0d:
    case 0x20:
    case 0x85:
    case 0xa0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202f:
    case 0x205f:
    case 0x3000: return true;
    default: return c >= 0x2000 && c <= 0x200a;
  }
}

// Decodes one UTF-8 sequence at `i`; returns its length. A malformed byte counts as one
// character that is not white space.
size_t decode(std::string_view s, size_t i, uint32_t& cp) {
  auto b = static_cast<unsigned char>(s[i]);
  // The high bits of the first byte give the length: 0xe3 >> 4 is 0xe, so three bytes. A stray
  // continuation byte fits no case and gets 0, and a sequence cut off by the end of the text takes
  // the same branch below.
  size_t len = b < 0x80 ? 1 : (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xe ? 3 : (b >> 3) == 0x1e ? 4 : 0;
  if (len == 0 || i + len > s.size()) {
    cp = 0xfffd;
    return 1;
  }
  if (len == 1) {
    cp = b;
    return 1;
  }
  // The mask keeps the payload bits of the first byte, and each further byte adds six. For e3 80
  // 80 the mask is 0x0f, which leaves 3, then 0xc0, then 0x3000, the ideographic space.
  cp = b & (0x7f >> len);
  for (size_t k = 1; k < len; ++k) {
    auto c = static_cast<unsigned char>(s[i + k]);
    if ((c & 0xc0) != 0x80) {
      cp = 0xfffd;
      // Only the first byte is consumed, so the byte that broke the sequence is decoded afresh and
      // a space there still separates words.
      return 1;
    }
    cp = (cp << 6) | (c & 0x3f);
  }
  return len;
}

std::string_view type_name(int t) {
  switch (t) {
    case SQLITE_INTEGER: return "Integer";
    case SQLITE_FLOAT: return "Real";
    case SQLITE_TEXT: return "Text";
    case SQLITE_BLOB: return "Blob";
    default: return "Null";
  }
}

Error wrong_type(const Statement& s, int i) {
  // The name can come back null, and formatting a null C string is not allowed, hence the empty
  // text.
  const char* name = sqlite3_column_name(s.handle(), i);
  return Error::sqlite({SQLITE_MISMATCH, fmt::format("Invalid column type {} at index: {}, name: {}",
                                                     type_name(s.column_type(i)), i, name ? name : "")});
}

Error out_of_range(int64_t v, int i) {
  return Error::sqlite({SQLITE_RANGE, fmt::format("Integer {} out of range at index {}", v, i)});
}

// Indexed by the enum value in sort_name and cast back from the index in read_sort, so the order
// must match the enumerators of Sort.
constexpr std::array<std::string_view, 3> kSortNames = {"capture_desc", "capture_asc", "import_desc"};

}  // namespace

// Builds a full-text query in which each word is a quoted prefix term: the input red "barn becomes
// "red"* "barn"*. Quoting keeps words such as OR from acting as operators, and dropping the user's
// own quotes keeps a word from closing its string early. Returns nothing when no searchable text
// is left, so the caller has to handle that case rather than run an empty query.
std::optional<std::string> fts_query(std::string_view text) {
  std::vector<std::string> pieces;
  std::string current;
  bool in_piece = false;
  for (size_t i = 0; i < text.size();) {
    uint32_t cp = 0;
    size_t len = decode(text, i, cp);
    if (is_white_space(cp)) {
      if (in_piece) pieces.push_back(std::move(current));
      // A moved-from string has an unspecified value, so it must be cleared before the next word
      // is gathered.
      current.clear();
      in_piece = false;
    } else {
      in_piece = true;
      for (size_t k = 0; k < len; ++k)
        if (text[i + k] != '"') current.push_back(text[i + k]);
    }
    i += len;
  }
  if (in_piece) pieces.push_back(std::move(current));

  std::string out;
  for (auto& p : pieces) {
    // A word made only of quote characters has become empty and would give a term with no text.
    if (p.empty()) continue;
    if (!out.empty()) out.push_back(' ');
    out.push_back('"');
    out += p;
    out += "\"*";
  }
  if (out.empty()) return std::nullopt;
  return out;
}

// --- column readers ---

Result<std::string> col_text(const Statement& s, int i) {
  // SQLite would convert silently, reading the integer 5 as the text 5, so the storage type is
  // checked before the value is fetched.
  if (s.column_type(i) != SQLITE_TEXT) return std::unexpected(wrong_type(s, i));
  return std::string(s.text(i));
}

Result<std::optional<std::string>> col_opt_text(const Statement& s, int i) {
  if (s.column_type(i) == SQLITE_NULL) return std::optional<std::string>{};
  if (s.column_type(i) != SQLITE_TEXT) return std::unexpected(wrong_type(s, i));
  return std::optional<std::string>(std::string(s.text(i)));
}

Result<int64_t> col_int(const Statement& s, int i) {
  if (s.column_type(i) != SQLITE_INTEGER) return std::unexpected(wrong_type(s, i));
  return s.int64(i);
}

Result<std::optional<int64_t>> col_opt_int(const Statement& s, int i) {
  if (s.column_type(i) == SQLITE_NULL) return std::optional<int64_t>{};
  auto v = col_int(s, i);
  if (!v) return std::unexpected(std::move(v.error()));
  return std::optional<int64_t>(*v);
}

// Both bounds are inclusive. Callers rely on this check before they narrow the value to a smaller
// type.
Result<int64_t> col_int_in(const Statement& s, int i, int64_t lo, int64_t hi) {
  auto v = col_int(s, i);
  if (!v) return v;
  if (*v < lo || *v > hi) return std::unexpected(out_of_range(*v, i));
  return v;
}

Result<std::optional<int64_t>> col_opt_int_in(const Statement& s, int i, int64_t lo, int64_t hi) {
  auto v = col_opt_int(s, i);
  // An error and a NULL both pass through unchanged; only a present value has a range to check.
  if (!v || !*v) return v;
  if (**v < lo || **v > hi) return std::unexpected(out_of_range(**v, i));
  return v;
}

// A whole number may be stored as an integer, so 2 is accepted and read as 2.0. Text and blobs are
// refused.
Result<std::optional<double>> col_opt_real(const Statement& s, int i) {
  switch (s.column_type(i)) {
    case SQLITE_NULL: return std::optional<double>{};
    case SQLITE_INTEGER: return std::optional<double>(static_cast<double>(s.int64(i)));
    case SQLITE_FLOAT: return std::optional<double>(s.real(i));
    default: return std::unexpected(wrong_type(s, i));
  }
}

// --- sort and filter ---

std::string_view sort_name(Sort s) { return kSortNames[static_cast<size_t>(s)]; }

// The fragments expect the assets table under the alias a. Equal capture times are settled by
// created_hlc in the same direction. SQLite sorts NULL as the smallest value, so undated assets
// come last in capture_desc and first in capture_asc.
std::string_view sort_order_by(Sort s) {
  switch (s) {
    case Sort::capture_desc: return "a.capture_time DESC, a.created_hlc DESC";
    case Sort::capture_asc: return "a.capture_time ASC, a.created_hlc ASC";
    case Sort::import_desc: return "a.created_hlc DESC";
  }
  return "a.created_hlc DESC";
}

// Accepts two spellings of a variant: the bare string "capture_asc", or an object with that one
// key and a null value. More keys, or a value other than null, are errors.
std::expected<Sort, json::Error> read_sort(const json::Value& v) {
  auto by_name = [](std::string_view name) -> std::expected<Sort, json::Error> {
    for (size_t i = 0; i < kSortNames.size(); ++i)
      if (kSortNames[i] == name) return static_cast<Sort>(i);
    return std::unexpected(json::unknown_variant(name, std::span<const std::string_view>(kSortNames)));
  };
  if (v.is_string()) return by_name(v.as_string());
  if (v.is_object()) {
    const auto& members = v.as_object();
    if (members.size() != 1) return std::unexpected(json::invalid_value(v, "map with a single key"));
    auto sort = by_name(members[0].key);
    if (!sort) return sort;
    if (!members[0].value.is_null()) return std::unexpected(json::invalid_type(members[0].value, "unit variant"));
    return sort;
  }
  return std::unexpected(json::invalid_type(v, "variant identifier"));
}

// Writes every field, with null for an unset optional, so the set of keys does not depend on the
// filter. The keys must stay equal to those in kFieldOrder, or read_filter would skip them without
// an error.
json::Value filter_to_json(const AssetFilter& f) {
  json::Object o;
  o.push_back({"min_rating", f.min_rating ? json::Value(uint64_t{*f.min_rating}) : json::Value()});
  o.push_back({"flag", f.flag ? json::Value(model::name(*f.flag)) : json::Value()});
  json::Array labels;
  for (auto l : f.labels) labels.emplace_back(model::name(l));
  o.push_back({"labels", json::Value(std::move(labels))});
  o.push_back({"collection", f.collection ? json::Value(f.collection->to_string()) : json::Value()});
  o.push_back({"keyword", f.keyword ? json::Value(f.keyword->to_string()) : json::Value()});
  o.push_back({"text", f.text ? json::Value(*f.text) : json::Value()});
  o.push_back({"trashed", json::Value(f.trashed)});
  o.push_back({"sort", json::Value(sort_name(f.sort))});
  return json::Value(std::move(o));
}

std::string filter_text(const AssetFilter& f) {
  std::string out;
  json::write_sorted(out, filter_to_json(f));
  return out;
}

namespace {

// Reads field `index` (in declaration order) of a filter.
std::expected<void, json::Error> read_filter_field(AssetFilter& f, size_t index, const json::Value& v) {
  // The case numbers are positions in kFieldOrder, with sort as the default. A null clears
  // min_rating, flag or text, whereas labels must be an array and is replaced as a whole.
  switch (index) {
    case 0:
      if (v.is_null()) f.min_rating.reset();
      else if (auto r = json::read_u8(v)) f.min_rating = *r;
      else return std::unexpected(r.error());
      return {};
    case 1:
      if (v.is_null()) f.flag.reset();
      else if (auto r = model::read_enum<model::Flag>(v)) f.flag = *r;
      else return std::unexpected(r.error());
      return {};
    case 2: {
      if (!v.is_array()) return std::unexpected(json::invalid_type(v, "a sequence"));
      f.labels.clear();
      for (const auto& e : v.as_array()) {
        auto l = model::read_enum<model::ColorLabel>(e);
        if (!l) return std::unexpected(l.error());
        f.labels.push_back(*l);
      }
      return {};
    }
    case 3:
      if (auto r = model::read_optional_id<model::CollectionId>(v)) f.collection = *r;
      else return std::unexpected(r.error());
      return {};
    case 4:
      if (auto r = model::read_optional_id<model::KeywordId>(v)) f.keyword = *r;
      else return std::unexpected(r.error());
      return {};
    case 5:
      if (v.is_null()) f.text.reset();
      else if (auto r = json::read_string(v)) f.text = *r;
      else return std::unexpected(r.error());
      return {};
    case 6:
      if (auto r = json::read_bool(v)) f.trashed = *r;
      else return std::unexpected(r.error());
      return {};
    default:
      if (auto r = read_sort(v)) f.sort = *r;
      else return std::unexpected(r.error());
      return {};
  }
}

// The order has two uses: it numbers the cases of read_filter_field, and it is the element order
// when a filter arrives as an array. Moving an entry changes the meaning of both.
constexpr std::array<std::string_view, 8> kFieldOrder = {"min_rating", "flag", "labels",  "collection",
                                                         "keyword",    "text", "trashed", "sort"};

}  // namespace

// Starts from a default filter and overwrites only what the input gives. In an object, unknown
// keys are ignored and a repeated known key is an error. An array is read by position and may be
// short: [3, null, []] sets min_rating to 3, clears flag and labels, and leaves the other five
// fields at their defaults.
std::expected<AssetFilter, json::Error> read_filter(const json::Value& v) {
  AssetFilter f;
  if (v.is_object()) {
    std::array<bool, 8> seen{};
    for (const auto& m : v.as_object()) {
      for (size_t i = 0; i < kFieldOrder.size(); ++i) {
        if (m.key != kFieldOrder[i]) continue;
        if (seen[i]) return std::unexpected(json::duplicate_field(m.key));
        seen[i] = true;
        if (auto r = read_filter_field(f, i, m.value); !r) return std::unexpected(r.error());
      }
    }
    return f;
  }
  if (v.is_array()) {
    const auto& a = v.as_array();
    if (a.size() > kFieldOrder.size())
      return std::unexpected(json::invalid_length(a.size(), "fewer elements in array"));
    for (size_t i = 0; i < a.size(); ++i)
      if (auto r = read_filter_field(f, i, a[i]); !r) return std::unexpected(r.error());
    return f;
  }
  return std::unexpected(json::invalid_type(v, "struct AssetFilter"));
}

std::expected<AssetFilter, json::Error> parse_filter(std::string_view text) {
  auto v = json::parse(text);
  if (!v) return std::unexpected(v.error());
  auto f = read_filter(*v);
  // A syntax error is returned as json::parse made it; an error from read_filter is first given a
  // position, the end of the parsed value.
  if (!f) return std::unexpected(std::move(f.error()).at(v->end()));
  return f;
}

// --- rows ---

std::optional<std::string> AssetRow::cache_key() const {
  // An unedited photo and one whose develop settings change nothing share the plain hash as key. A
  // real edit adds -e and the fingerprint padded to 16 hex digits, so 0x2a ends in fourteen zeros
  // and 2a. There is no key without a hash.
  if (!blake3) return std::nullopt;
  if (develop && !develop->is_identity()) return fmt::format("{}-e{:016x}", *blake3, develop->fingerprint());
  return *blake3;
}

// All five are cleared together because the rows hold offsets into texts and indexes into develops
// and stacks, which would otherwise point at the wrong data.
void Listing::clear() {
  ids.clear();
  rows.clear();
  texts.clear();
  develops.clear();
  stacks.clear();
}

// A row holds its hash in one of two forms: text in the shared buffer right after the name, or 32
// raw bytes. With text_at 10 and name_len 5, the text form starts at 15. The index must be below
// size(), as it is not checked here.
std::optional<std::string> Listing::blake3(size_t i) const {
  const ListedRow& r = rows[i];
  if (!r.has_blake3) return std::nullopt;
  if (!r.blake3_hex) return std::string(std::string_view(texts).substr(r.text_at + r.name_len, r.blake3_len));
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out(64, '\0');
  for (int k = 0; k < 32; ++k) {
    // The high half of the byte comes first: 0xaf is written as a, then f.
    out[2 * k] = kHex[r.blake3[k] >> 4];
    out[2 * k + 1] = kHex[r.blake3[k] & 0xf];
  }
  return out;
}

// Must build the same key as AssetRow::cache_key, or one photo would have two keys depending on
// how its row is held.
std::optional<std::string> Listing::cache_key(size_t i) const {
  auto hash = blake3(i);
  if (!hash) return std::nullopt;
  if (const model::Develop* d = develop(i); d && !d->is_identity())
    return fmt::format("{}-e{:016x}", *hash, d->fingerprint());
  return hash;
}

// Collects the scattered parts into a row that owns its data, so the result stays valid after
// clear() or further pushes.
AssetRow Listing::row(size_t i) const {
  const ListedRow& l = rows[i];
  AssetRow r;
  r.id = ids[i];
  r.capture_time = capture_time(i);
  r.rating = l.rating;
  r.flag = l.flag;
  r.label = l.label;
  r.blake3 = blake3(i);
  r.name = name(i);
  r.orientation = l.orientation;
  r.proxy_only = l.proxy_only;
  if (const model::Develop* d = develop(i)) r.develop = *d;
  r.stack = stack(i);
  r.cover = cover(i);
  return r;
}

std::vector<AssetRow> Listing::owned_rows() const {
  std::vector<AssetRow> out;
  out.reserve(size());
  for (size_t i = 0; i < size(); ++i) out.push_back(row(i));
  return out;
}

void Listing::push(const AssetRow& r) {
  ListedRow l;
  l.has_capture = r.capture_time.has_value();
  if (r.capture_time) l.capture = *r.capture_time;
  l.rating = r.rating;
  l.flag = r.flag;
  l.label = r.label;
  l.orientation = r.orientation;
  l.proxy_only = r.proxy_only;
  // The offset is taken before anything is appended. The name goes in first and the hash directly
  // behind it, the layout blake3() counts on.
  l.text_at = static_cast<uint32_t>(texts.size());
  l.name_len = static_cast<uint32_t>(r.name.size());
  texts.append(r.name);
  if (r.blake3) {
    // Kept as text: only the index proves a hash to be plain lower-case hex.
    l.has_blake3 = true;
    l.blake3_len = static_cast<uint32_t>(r.blake3->size());
    texts.append(*r.blake3);
  }
  // Only rows that have develop settings take an entry; the row stores its index, read before the
  // push.
  if (r.develop) {
    l.develop = static_cast<uint32_t>(develops.size());
    develops.push_back(*r.develop);
  }
  // The cover is stored with the stack, so a row without a stack loses any cover it had. Rows
  // selected through row_columns have none in that case, since the cover is looked up by stack id.
  if (r.stack) {
    l.stack = static_cast<uint32_t>(stacks.size());
    stacks.push_back({*r.stack, r.cover});
  }
  // ids and rows grow together, so one index serves both.
  ids.push_back(r.id);
  rows.push_back(l);
}

// Picks one file per asset and returns the given column of it: an original if there is one, then
// an alternate, then a proxy, then any other role. The CASE is NULL for everything but proxies,
// and NULL sorts last under DESC, so the proxy with the highest id wins, while ties elsewhere go
// to the lowest id. The column name is spliced into the SQL, so it must come from code. Calls with
// different columns choose the same file.
std::string primary(std::string_view col) {
  return fmt::format(
      "(SELECT f.{0} FROM files f WHERE f.asset = a.id AND f.role NOT IN ('sidecar', 'motion')\n"
      "                             ORDER BY f.role = 'original' DESC, f.role = 'alternate' DESC,\n"
      "                                      CASE WHEN f.role = 'proxy' THEN f.id END DESC, f.id LIMIT 1)",
      col);
}

// The twelve columns must stay in the order read_row reads them, and the query using them must
// name the assets table a. The name falls back to an expected original when the chosen file
// supplies none. The proxy-only column is also true for an asset with no files at all.
std::string row_columns() {
  return fmt::format(
      "a.id, a.capture_time, a.rating, a.flag, a.label, {}, {}, a.orientation, {}, a.develop, a.stack, {}",
      primary("blake3"),
      "COALESCE(" + primary("name") + ", (SELECT e.name FROM expected_originals e WHERE e.asset = a.id LIMIT 1))",
      "NOT EXISTS (SELECT 1 FROM files f WHERE f.asset = a.id AND f.role IN ('original', 'alternate'))",
      "(SELECT s.cover FROM stacks s WHERE s.id = a.stack)");
}

Result<AssetRow> read_row(const Statement& s) { return read_row(s, nullptr); }

// Stops at the first column it cannot accept. A wrong storage type, a malformed id, an unknown
// flag or a rating out of range fails the row, but a capture time or develop text that does not
// parse merely leaves its field unset.
Result<AssetRow> read_row(const Statement& s, DevelopCache* cache) {
  AssetRow row;
  if (s.column_type(0) != SQLITE_TEXT) return std::unexpected(wrong_type(s, 0));
  auto parsed = parse_id<model::AssetId>(s.text(0));
  if (!parsed) return std::unexpected(std::move(parsed.error()));
  row.id = *parsed;

  switch (s.column_type(1)) {
    case SQLITE_NULL: break;
    case SQLITE_TEXT:
      if (auto t = model::parse_capture_time(s.text(1))) row.capture_time = *t;
      break;
    default: return std::unexpected(wrong_type(s, 1));
  }

  // The range is checked before the cast because 260 would wrap to 4 and pass as a rating.
  // try_from then refuses whatever else is no valid rating.
  auto rating = col_int_in(s, 2, 0, 255);
  if (!rating) return std::unexpected(std::move(rating.error()));
  auto r = model::Rating::try_from(static_cast<uint8_t>(*rating));
  if (!r) return std::unexpected(Error::corrupt(fmt::format("rating {}", *rating)));
  row.rating = *r;

  if (s.column_type(3) != SQLITE_TEXT) return std::unexpected(wrong_type(s, 3));
  auto f = model::parse_flag(s.text(3));
  if (!f) return std::unexpected(Error::corrupt("flag " + debug_quote(s.text(3))));
  row.flag = *f;

  switch (s.column_type(4)) {
    case SQLITE_NULL: break;
    case SQLITE_TEXT: row.label = model::parse_color_label(s.text(4)); break;
    default: return std::unexpected(wrong_type(s, 4));
  }

  auto blake3 = col_opt_text(s, 5);
  if (!blake3) return std::unexpected(std::move(blake3.error()));
  row.blake3 = std::move(*blake3);

  auto name = col_opt_text(s, 6);
  if (!name) return std::unexpected(std::move(name.error()));
  row.name = name->value_or("");

  auto orientation = col_opt_int_in(s, 7, 0, 255);
  if (!orientation) return std::unexpected(std::move(orientation.error()));
  // A NULL leaves the row's default orientation in place.
  if (*orientation) row.orientation = static_cast<uint8_t>(**orientation);

  auto proxy_only = col_int(s, 8);
  if (!proxy_only) return std::unexpected(std::move(proxy_only.error()));
  row.proxy_only = *proxy_only != 0;

  switch (s.column_type(9)) {
    case SQLITE_NULL: break;
    case SQLITE_TEXT: {
      std::string_view text = s.text(9);
      // Rows often repeat the same develop text, so each distinct text is parsed once per cache. A
      // failed parse is stored as an empty optional and is not tried again. The key is an owned
      // string because the statement's text does not outlive the row.
      if (cache) {
        auto it = cache->parsed.find(text);
        if (it == cache->parsed.end()) {
          auto d = model::parse_develop(text);
          it = cache->parsed.emplace(std::string(text), d ? std::optional<model::Develop>(*d) : std::nullopt).first;
        }
        row.develop = it->second;
      } else if (auto d = model::parse_develop(text)) {
        row.develop = *d;
      }
      break;
    }
    default: return std::unexpected(wrong_type(s, 9));
  }

  switch (s.column_type(10)) {
    case SQLITE_NULL: break;
    case SQLITE_TEXT: {
      auto sid = parse_id<model::StackId>(s.text(10));
      if (!sid) return std::unexpected(std::move(sid.error()));
      row.stack = *sid;
      break;
    }
    default: return std::unexpected(wrong_type(s, 10));
  }
  switch (s.column_type(11)) {
    case SQLITE_NULL: break;
    case SQLITE_TEXT: {
      auto cid = parse_id<model::AssetId>(s.text(11));
      if (!cid) return std::unexpected(std::move(cid.error()));
      row.cover = *cid;
      break;
    }
    default: return std::unexpected(wrong_type(s, 11));
  }
  return row;
}

// Expects the columns id, parent, name, kind, query and count, in that order. All storage types
// are checked before any value is parsed, so a wrong type in a late column is reported ahead of a
// bad id.
Result<CollectionRow> read_collection(const Statement& s) {
  auto id = col_text(s, 0);
  if (!id) return std::unexpected(std::move(id.error()));
  auto parent = col_opt_text(s, 1);
  if (!parent) return std::unexpected(std::move(parent.error()));
  auto name = col_text(s, 2);
  if (!name) return std::unexpected(std::move(name.error()));
  auto kind = col_text(s, 3);
  if (!kind) return std::unexpected(std::move(kind.error()));
  auto query = col_opt_text(s, 4);
  if (!query) return std::unexpected(std::move(query.error()));
  auto count = col_opt_int(s, 5);
  if (!count) return std::unexpected(std::move(count.error()));

  CollectionRow row;
  auto cid = parse_id<model::CollectionId>(*id);
  if (!cid) return std::unexpected(std::move(cid.error()));
  row.id = *cid;
  if (*parent) {
    auto pid = parse_id<model::CollectionId>(**parent);
    if (!pid) return std::unexpected(std::move(pid.error()));
    row.parent = *pid;
  }
  row.name = std::move(*name);
  auto k = model::parse_enum<model::CollectionKind>(*kind);
  if (!k) return std::unexpected(Error::corrupt("collection kind " + debug_quote(*kind)));
  row.kind = *k;
  // A stored filter that does not parse is an error. Leaving the query empty instead would make
  // the collection look like one without a filter.
  if (*query) {
    auto f = parse_filter(**query);
    if (!f) return std::unexpected(Error::json(f.error().to_string()));
    row.query = std::move(*f);
  }
  row.count = *count;
  return row;
}

// Splits a keyword path at slashes, trims each piece and drops the empty ones: " Places / Oslo //"
// gives Places and Oslo. An empty path gives no segments.
std::vector<std::string> keyword_segments(std::string_view path) {
  std::vector<std::string> out;
  size_t start = 0;
  // The comparison includes the end so that the piece after the last slash is visited too; start
  // then becomes size + 1 and the loop stops.
  while (start <= path.size()) {
    size_t slash = path.find('/', start);
    if (slash == std::string_view::npos) slash = path.size();
    std::string_view piece = path.substr(start, slash - start);
    // Trim white space from both ends, by code point.
    size_t b = 0;
    while (b < piece.size()) {
      uint32_t cp = 0;
      size_t len = decode(piece, b, cp);
      if (!is_white_space(cp)) break;
      b += len;
    }
    // UTF-8 is decoded forwards only, so the end is found by remembering where the last visible
    // character stopped. For "New York " that is 8, which keeps the inner space and drops the
    // final one.
    size_t e = b;
    size_t last_end = b;
    while (e < piece.size()) {
      uint32_t cp = 0;
      size_t len = decode(piece, e, cp);
      e += len;
      if (!is_white_space(cp)) last_end = e;
    }
    if (last_end > b) out.emplace_back(piece.substr(b, last_end - b));
    start = slash + 1;
  }
  return out;
}

}  // namespace brisolt::catalog::query
