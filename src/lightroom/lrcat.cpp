/*
 * Reads a Lightroom library into plain structs. It finds the catalog, opens a private copy, and
 * decodes each live document's MessagePack content by type. Links between albums and assets, and
 * between spaces and albums, are gathered while rows are read and joined only after the last row,
 * since rows come in no fixed order. Wrong column types end the read, while an undecodable
 * document is logged and skipped.
 */
#include "lightroom/lrcat.h"

#include <sqlite3.h>

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <system_error>
#include <unordered_map>

#include "base/log.h"
#include "base/text.h"
#include "lightroom/internal/private_copy.h"

namespace brisolt::lightroom::lrcat {

namespace fs = std::filesystem;
using catalog::Connection;
using catalog::SqliteError;
using catalog::Statement;

namespace {

auto lrcat_log() { return internal::lrcat_log(); }
using internal::sql;

SqliteError mismatch(std::string_view what) {
  return SqliteError{SQLITE_MISMATCH, "Invalid column type for " + std::string(what)};
}

bool is_str(const msgpack::object& o) { return o.type == msgpack::type::STR; }
// The view points into the decoded document and is valid only as long as its handle lives.
std::string_view str_of(const msgpack::object& o) { return {o.via.str.ptr, o.via.str.size}; }

// Null when `map` is not a map or lacks the key, so lookups can be chained; with duplicate keys
// the first wins.
const msgpack::object* member(const msgpack::object& map, std::string_view key) {
  if (map.type != msgpack::type::MAP) return nullptr;
  for (uint32_t i = 0; i < map.via.map.size; ++i) {
    const auto& kv = map.via.map.ptr[i];
    if (is_str(kv.key) && str_of(kv.key) == key) return &kv.val;
  }
  return nullptr;
}

const msgpack::object* at(const msgpack::object& value, std::initializer_list<std::string_view> path) {
  const msgpack::object* cur = &value;
  for (auto key : path) {
    cur = member(*cur, key);
    if (!cur) return nullptr;
  }
  return cur;
}

// Accepts null so a failed lookup can be passed straight in. Both float widths are read from
// `f64`, where msgpack stores them.
std::optional<double> number(const msgpack::object* o) {
  if (!o) return std::nullopt;
  switch (o->type) {
    case msgpack::type::POSITIVE_INTEGER: return static_cast<double>(o->via.u64);
    case msgpack::type::NEGATIVE_INTEGER: return static_cast<double>(o->via.i64);
    case msgpack::type::FLOAT32:
    case msgpack::type::FLOAT64: return o->via.f64;
    default: return std::nullopt;
  }
}

// The value under `inner` of the entry of `top` with the greatest date; later wins ties.
const msgpack::object* latest(const msgpack::object& content, std::string_view top, std::string_view inner) {
  const msgpack::object* map = member(content, top);
  if (!map || map->type != msgpack::type::MAP) return nullptr;
  const msgpack::object* best = nullptr;
  std::string best_date;
  for (uint32_t i = 0; i < map->via.map.size; ++i) {
    const auto& entry = map->via.map.ptr[i].val;
    const msgpack::object* value = member(entry, inner);
    if (!value) continue;
    // Dates are compared as text, which follows time only while they share one format. A missing
    // date is the empty string and loses to any other: with "2023-05-01" and "2024-01-02" the
    // second entry is taken, wherever it stands in the map.
    std::string date = str_at(entry, {"date"}).value_or("");
    if (!best || date >= best_date) {
      best = value;
      best_date = std::move(date);
    }
  }
  return best;
}

// False for an absent key or a value of another type, so a share option is on only when it is
// stored as true.
bool bool_member(const msgpack::object& content, std::string_view key) {
  const msgpack::object* v = member(content, key);
  return v && v->type == msgpack::type::BOOLEAN && v->via.boolean;
}

std::optional<std::string> column_text(const Statement& stmt, int column) {
  // Checks the stored type first, because SQLite would otherwise convert a number to text
  // silently.
  if (stmt.column_type(column) != SQLITE_TEXT) return std::nullopt;
  return std::string(stmt.text(column));
}

}  // namespace

// Empty variables count as unset, and a path is returned only if the folder exists.
std::optional<fs::path> default_library() {
  const char* home = std::getenv("HOME");
  if (!home || !*home) home = std::getenv("USERPROFILE");
  if (!home || !*home) return std::nullopt;
  auto path = fs::path(home) / "Pictures" / "Lightroom Library.lrlibrary";
  std::error_code ec;
  if (!fs::is_directory(path, ec)) return std::nullopt;
  return path;
}

fs::path with_suffix(const fs::path& path) {
  fs::path out = path;
  // Appends to the file name itself, giving "catalog.mcat-wal"; `/=` would add a path component
  // instead.
  out += "-wal";
  return out;
}

// Accepts the catalog file itself or a library folder, in which it looks exactly one level down.
// With several catalogs the largest wins.
Result<fs::path> find_catalog(const fs::path& library) {
  std::error_code ec;
  if (fs::is_regular_file(library, ec)) return library;
  fs::directory_iterator it(library, ec);
  if (ec) return std::unexpected(Error::io_error(library, ec));
  std::vector<std::pair<uint64_t, fs::path>> found;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    // A failure partway through the listing is not reported; the candidates found so far are used.
    if (ec) break;
    auto candidate = it->path() / "Managed Catalog.mcat";
    std::error_code fe;
    if (!fs::is_regular_file(candidate, fe)) continue;
    auto size = fs::file_size(candidate, fe);
    // A file whose size can't be read stays a candidate with size 0, behind any larger one.
    found.emplace_back(fe ? 0 : size, std::move(candidate));
  }
  std::stable_sort(found.begin(), found.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
  if (found.empty()) return std::unexpected(Error::no_catalog(library));
  return found.front().second;
}

Result<LrCatalog> read_catalog(const fs::path& catalog) {
  auto copy = internal::open_copy(catalog, "catalog.mcat");
  if (!copy) return std::unexpected(std::move(copy.error()));
  // The result owns its strings, so it outlives the copy, which is deleted on return.
  return read_from(copy->conn);
}

std::optional<std::string> str_at(const msgpack::object& value, std::initializer_list<std::string_view> path) {
  const msgpack::object* o = at(value, path);
  if (!o || !is_str(*o)) return std::nullopt;
  auto text = str_of(*o);
  // Text that is not valid UTF-8 is treated as absent, which keeps it out of the structs.
  if (!base::valid_utf8(text)) return std::nullopt;
  return std::string(text);
}

// Turns msgpack's exceptions into an empty result with the message in `error`. Only the first
// object is decoded; bytes after it are ignored.
std::optional<msgpack::object_handle> decode_document(const char* data, size_t size, std::string& error) {
  try {
    size_t offset = 0;
    // Limits no larger than the bytes can back.
    msgpack::unpack_limit limit(size, size, size, size, size, 1024);
    // With no reference function given, strings are copied into the handle, so a document remains
    // usable after the statement has moved to its next row.
    return msgpack::unpack(data, size, offset, nullptr, nullptr, limit);
  } catch (const std::exception& e) {
    error = e.what();
    return std::nullopt;
  }
}

// Empty without a SHA-256, since photos are matched by it. Other missing or mistyped fields just
// stay at their defaults.
std::optional<LrAsset> asset(std::string_view full_id, int64_t local_id, std::string_view subtype,
                             const msgpack::object& content) {
  auto sha = str_at(content, {"importSource", "sha256"});
  if (!sha) return std::nullopt;
  LrAsset a;
  a.id = full_id;
  a.local_id = local_id;
  a.sha256 = std::move(*sha);
  // Lower case gives equal hashes equal text: "AB12" becomes "ab12".
  for (char& c : a.sha256)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  a.file_name = str_at(content, {"importSource", "fileName"}).value_or("");
  a.content_type = str_at(content, {"importSource", "contentType"}).value_or("");
  a.capture_date = str_at(content, {"captureDate"});
  a.make = str_at(content, {"xmp", "tiff", "Make"});
  a.model = str_at(content, {"xmp", "tiff", "Model"});
  a.lens = str_at(content, {"xmp", "aux", "Lens"});
  if (auto* size = at(content, {"importSource", "fileSize"}); size && size->type == msgpack::type::POSITIVE_INTEGER)
    a.file_size = size->via.u64;
  auto dimension = [&](std::string_view key) -> std::optional<uint32_t> {
    auto* v = at(content, {"importSource", key});
    // A value beyond 32 bits is dropped, not truncated into a wrong dimension.
    if (v && v->type == msgpack::type::POSITIVE_INTEGER && v->via.u64 <= 0xFFFFFFFFull)
      return static_cast<uint32_t>(v->via.u64);
    return std::nullopt;
  };
  a.width = dimension("originalWidth");
  a.height = dimension("originalHeight");
  if (auto* location = member(content, "location"); location && location->type == msgpack::type::MAP) {
    auto lat = number(member(*location, "latitude"));
    auto lon = number(member(*location, "longitude"));
    // Half a position is useless, so both numbers must be present.
    if (lat && lon) a.gps = std::make_pair(*lat, *lon);
  }
  if (auto* subject = at(content, {"xmp", "dc", "subject"}); subject && subject->type == msgpack::type::MAP) {
    for (uint32_t i = 0; i < subject->via.map.size; ++i) {
      const auto& kv = subject->via.map.ptr[i];
      if (!is_str(kv.key)) continue;
      // The keywords are the map's keys. A value of false marks one as switched off, while any
      // other value, even one that is not a boolean, keeps it.
      if (kv.val.type == msgpack::type::BOOLEAN && !kv.val.via.boolean) continue;
      auto key = str_of(kv.key);
      if (!base::valid_utf8(key)) continue;
      auto trimmed = base::trim_unicode(key);
      if (!trimmed.empty()) a.keywords.emplace_back(trimmed);
    }
  }
  // The range test comes first because `value()` relies on a valid rating. An out-of-range latest
  // rating is ignored, without falling back to an older one.
  if (auto* r = latest(content, "ratings", "rating");
      r && r->type == msgpack::type::POSITIVE_INTEGER && r->via.u64 <= 5)
    a.rating = model::Rating::try_from(static_cast<uint8_t>(r->via.u64)).value();
  if (auto* f = latest(content, "reviews", "flag"); f && is_str(*f)) {
    auto text = str_of(*f);
    // An explicit "unflagged" is stored as `none`, distinct from a photo with no flag at all;
    // unknown text leaves the flag unset.
    if (text == "unflagged") a.flag = model::Flag::none;
    else if (text == "pick") a.flag = model::Flag::pick;
    else if (text == "reject") a.flag = model::Flag::reject;
  }
  a.is_video = subtype == "video";
  return a;
}

Result<LrCatalog> read_from(Connection& conn) {
  LrCatalog out;
  // The version is optional: if the query fails, the field stays empty and reading goes on.
  if (auto stmt = conn.prepare("SELECT currentVersion FROM schemaVersion"); stmt) {
    if (auto row = stmt->step(); row && *row) out.schema_version = column_text(*stmt, 0);
  }
  // The join takes just the winning revision of each document, so older revisions never reach the
  // structs.
  auto stmt = conn.prepare(
      "SELECT d.fullDocId, d.type, d.subtype, r.content, d.localDocId\n"
      "FROM docs d JOIN revs r ON r.sequence = d.winningRevSequence\n"
      "WHERE d.deleted = 0 AND d.type IN ('asset', 'album', 'album_asset', 'space', 'space_album')");
  if (!stmt) return std::unexpected(sql(std::move(stmt.error())));

  std::vector<std::pair<std::string, std::string>> album_assets;  // album, asset
  std::vector<std::pair<std::string, std::string>> space_albums;  // space, album
  std::unordered_map<std::string, msgpack::object_handle> spaces;
  for (;;) {
    auto row = stmt->step();
    if (!row) return std::unexpected(sql(std::move(row.error())));
    if (!*row) break;
    auto full_id = column_text(*stmt, 0);
    auto type = column_text(*stmt, 1);
    if (!full_id) return std::unexpected(sql(mismatch("fullDocId")));
    if (!type) return std::unexpected(sql(mismatch("type")));
    std::optional<std::string> subtype;
    // A null subtype is allowed, as the link documents don't use it; any other type than text is
    // an error.
    if (!stmt->is_null(2)) {
      subtype = column_text(*stmt, 2);
      if (!subtype) return std::unexpected(sql(mismatch("subtype")));
    }
    if (stmt->column_type(4) != SQLITE_INTEGER) return std::unexpected(sql(mismatch("localDocId")));
    int64_t local_id = stmt->int64(4);
    int content_type = stmt->column_type(3);
    if (content_type != SQLITE_TEXT && content_type != SQLITE_BLOB)
      return std::unexpected(Error::format("doc " + *full_id + ": Invalid type"));
    // The pointer is fetched before the length, since the text call may convert the value and
    // change its size. It is valid only until the next step, so decoding happens within this
    // round.
    const void* bytes = content_type == SQLITE_BLOB ? sqlite3_column_blob(stmt->handle(), 3)
                                                    : static_cast<const void*>(sqlite3_column_text(stmt->handle(), 3));
    size_t size = static_cast<size_t>(sqlite3_column_bytes(stmt->handle(), 3));
    std::string error;
    auto doc = decode_document(static_cast<const char*>(bytes), size, error);
    if (!doc) {
      lrcat_log()->warn("skipping undecodable document doc=\"{}\" error=\"{}\"", base::lossy_utf8(*full_id), error);
      continue;
    }
    const msgpack::object& content = doc->get();
    if (*type == "asset") {
      // An empty subtype differs from both strings and is skipped here, which makes `*subtype`
      // below valid.
      if (subtype != "image" && subtype != "video") continue;
      if (auto a = asset(*full_id, local_id, *subtype, content)) out.assets.push_back(std::move(*a));
    } else if (*type == "album") {
      if (subtype != "collection" && subtype != "collection_set") continue;
      out.albums.push_back(LrAlbum{*full_id, str_at(content, {"name"}).value_or(""), str_at(content, {"parent", "id"}),
                                   subtype == "collection_set"});
    } else if (*type == "album_asset") {
      auto album = str_at(content, {"album", "id"});
      auto asset_id = str_at(content, {"asset", "id"});
      if (album && asset_id) album_assets.emplace_back(std::move(*album), std::move(*asset_id));
    } else if (*type == "space") {
      // The whole handle is kept, because the decoded object points into memory it owns. `content`
      // must not be used after this move.
      spaces.insert_or_assign(*full_id, std::move(*doc));
    } else if (*type == "space_album") {
      auto space = str_at(content, {"space", "id"});
      auto album = str_at(content, {"album", "id"});
      if (space && album) space_albums.emplace_back(std::move(*space), std::move(*album));
    }
  }

  // Grouping by asset first means one pass over the links and one over the assets, instead of a
  // search through every link for each asset.
  std::unordered_map<std::string, std::vector<std::string>> by_asset;
  for (auto& [album, asset_id] : album_assets) by_asset[asset_id].push_back(album);
  for (auto& a : out.assets) {
    auto it = by_asset.find(a.id);
    if (it == by_asset.end()) continue;
    a.albums = std::move(it->second);
    by_asset.erase(it);
    // `unique` removes only neighbouring duplicates, so the sort must come first; ids b, a, b end
    // as a, b.
    std::sort(a.albums.begin(), a.albums.end());
    a.albums.erase(std::unique(a.albums.begin(), a.albums.end()), a.albums.end());
  }
  for (auto& [space, album] : space_albums) {
    auto it = spaces.find(space);
    // A link to a space that was not read yields no share. A space linked to two albums yields two
    // shares with the same options.
    if (it == spaces.end()) continue;
    const auto& content = it->second.get();
    out.shares.push_back(LrShare{album, bool_member(content, "download"), bool_member(content, "location"),
                                 bool_member(content, "metadata")});
  }
  // Sorting by id makes the order of assets and albums independent of the query's row order, which
  // is unspecified. Shares are left in the order their links were read.
  std::stable_sort(out.assets.begin(), out.assets.end(), [](const auto& a, const auto& b) { return a.id < b.id; });
  std::stable_sort(out.albums.begin(), out.albums.end(), [](const auto& a, const auto& b) { return a.id < b.id; });
  return out;
}

}  // namespace brisolt::lightroom::lrcat
