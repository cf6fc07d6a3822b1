// Renditions ("previews.db" and the working index) and Store Locally albums of a library.
#include <sqlite3.h>

#include <algorithm>
#include <charconv>
#include <system_error>

#include "base/log.h"
#include "base/text.h"
#include "lightroom/internal/private_copy.h"
#include "lightroom/lrcat.h"

namespace brisolt::lightroom::lrcat {

namespace fs = std::filesystem;
using catalog::Connection;
using catalog::SqliteError;

namespace {

auto renditions_log() { return internal::lrcat_log(); }
using internal::sql;

// Stable, so renditions of equal size keep the order in which they were collected.
void sort_largest_first(std::vector<Rendition>& list) {
  std::stable_sort(list.begin(), list.end(), [](const auto& a, const auto& b) { return a.long_side > b.long_side; });
}

// A decimal unsigned 32-bit number with an optional leading "+".
std::optional<uint32_t> proxy_type(std::string_view text) {
  // Once one "+" is dropped a digit must follow, so "", "+" and "++5" give none.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty() || text.front() < '0' || text.front() > '9') return std::nullopt;
  uint32_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The whole text must be a number that fits: "2048" gives 2048, while "2048px" and "4294967296"
  // give none.
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// Compares components without looking at the disk, so the caller must pass canonical paths; a ".."
// left in would go unnoticed. "/lib2/x" is not inside "/lib", and the root is not inside itself.
bool inside(const fs::path& root, const fs::path& p) {
  auto r = root.begin();
  auto q = p.begin();
  for (; r != root.end(); ++r, ++q) {
    if (r->empty() && std::next(r) == root.end()) break;  // trailing separator
    if (q == p.end() || *q != *r) return false;
  }
  return q != p.end();
}

// Reads the first column of the first row, or 0 when there is no row. The parameter, if given, is
// bound as ?1.
Result<int64_t> count_of(Connection& conn, std::string_view sql_text, std::optional<std::string_view> param) {
  auto stmt = conn.prepare(sql_text);
  if (!stmt) return std::unexpected(sql(std::move(stmt.error())));
  if (param) {
    if (auto b = stmt->bind(1, *param); !b) return std::unexpected(sql(std::move(b.error())));
  }
  auto row = stmt->step();
  if (!row) return std::unexpected(sql(std::move(row.error())));
  if (!*row) return 0;
  return stmt->int64(0);
}

}  // namespace

fs::path originals_dir(const fs::path& catalog) {
  auto parent = catalog.parent_path();
  return (parent.empty() ? catalog : parent) / "originals";
}

// Made absolute first, so that a relative catalog path also has ancestors to walk.
// "/p/A.lrlibrary/u/c.mcat" gives "/p/A.lrlibrary".
fs::path library_folder(const fs::path& catalog) {
  auto absolute = fs::absolute(catalog).lexically_normal();
  for (auto p = absolute.parent_path(); !p.empty(); p = p.parent_path()) {
    if (p.extension() == ".lrlibrary") return p;
    // The root directory is its own parent; without this stop the loop would never end.
    if (p == p.parent_path()) break;
  }
  return absolute.parent_path().parent_path();
}

// A library may have been moved since the path was stored. With the library now at
// "/new/A.lrlibrary", the stored "/old/A.lrlibrary/u/x.jpg" becomes "/new/A.lrlibrary/u/x.jpg". An
// absolute path without such a component, or with nothing after it, gives none.
std::optional<fs::path> resolve_rendition(const fs::path& catalog, const fs::path& stored) {
  if (stored.empty()) return std::nullopt;
  auto library = library_folder(catalog);
  fs::path candidate;
  if (stored.is_relative()) {
    candidate = fs::absolute(catalog).parent_path() / stored;
  } else {
    fs::path rest;
    bool found = false;
    for (const auto& part : stored) {
      if (found) rest /= part;
      else if (part.extension() == ".lrlibrary") found = true;
    }
    if (!found || rest.empty()) return std::nullopt;
    candidate = library / rest;
  }
  std::error_code ec;
  // Resolves links and ".." on both sides before the containment test, so "../../x" cannot lead
  // out of the library. Missing files are tolerated, so a returned path need not exist.
  auto root = fs::weakly_canonical(library, ec);
  if (ec) return std::nullopt;
  auto resolved = fs::weakly_canonical(candidate, ec);
  if (ec || !inside(root, resolved)) return std::nullopt;
  return resolved;
}

// Paths are returned as stored; read_renditions is what confines them to the library folder.
Result<Renditions> renditions_from(Connection& conn) {
  auto stmt = conn.prepare("SELECT CAST(localAssetId AS INTEGER), CAST(longSide AS INTEGER), path FROM RenditionPath");
  if (!stmt) return std::unexpected(sql(std::move(stmt.error())));
  Renditions out;
  for (;;) {
    auto row = stmt->step();
    if (!row) return std::unexpected(sql(std::move(row.error())));
    if (!*row) break;
    // A NULL survives the casts and is caught here along with a path that is not text. One such
    // row fails the whole read instead of being skipped.
    if (stmt->column_type(0) != SQLITE_INTEGER || stmt->column_type(1) != SQLITE_INTEGER ||
        stmt->column_type(2) != SQLITE_TEXT)
      return std::unexpected(sql(SqliteError{SQLITE_MISMATCH, "Invalid column type in RenditionPath"}));
    // Clamped before narrowing: -5 becomes 0 and 5000000000 becomes 4294967295 instead of wrapping
    // to a small size.
    int64_t long_side = std::clamp<int64_t>(stmt->int64(1), 0, 0xFFFFFFFFll);
    out[stmt->int64(0)].push_back(Rendition{static_cast<uint32_t>(long_side), fs::path(std::string(stmt->text(2)))});
  }
  for (auto& [id, list] : out) sort_largest_first(list);
  return out;
}

Result<std::optional<IndexCopy>> open_wfindex(const fs::path& catalog) {
  auto source = catalog;
  source.replace_extension("wfindex");
  std::error_code ec;
  // A missing index is an ordinary case and gives none; failing to copy an existing one is an
  // error.
  if (!fs::is_regular_file(source, ec)) return std::optional<IndexCopy>{};
  auto copy = internal::open_copy(source, "index.wfindex");
  if (!copy) return std::unexpected(std::move(copy.error()));
  return std::optional<IndexCopy>(std::move(*copy));
}

// Collects stored paths from both databases first and checks them all in one pass at the end.
// Either database may be absent, and with neither the result is empty.
Result<Renditions> read_renditions(const fs::path& catalog) {
  Renditions out;
  auto previews = catalog;
  previews.replace_filename("previews.db");
  std::error_code ec;
  if (fs::is_regular_file(previews, ec)) {
    auto copy = internal::open_copy(previews, "previews.db");
    if (!copy) return std::unexpected(std::move(copy.error()));
    auto read = renditions_from(copy->conn);
    if (!read) return std::unexpected(std::move(read.error()));
    out = std::move(*read);
  }
  auto index = open_wfindex(catalog);
  if (!index) return std::unexpected(std::move(index.error()));
  if (*index) {
    auto& conn = (*index)->conn;
    auto tables =
        count_of(conn, "SELECT count(*) FROM sqlite_master WHERE type = 'table' AND name = 'assetPathsAndInfo'", {});
    if (!tables) return std::unexpected(std::move(tables.error()));
    // An index without this table adds nothing, and the renditions from the previews database
    // still count.
    if (*tables >= 1) {
      auto stmt = conn.prepare(
          "SELECT CAST(localId AS INTEGER), CAST(proxyType AS TEXT), proxyRelativePath FROM assetPathsAndInfo\n"
          "WHERE proxyRelativePath IS NOT NULL AND coalesce(isVideo, 0) = 0");
      if (!stmt) return std::unexpected(sql(std::move(stmt.error())));
      std::map<int64_t, std::vector<Rendition>> extra;
      for (;;) {
        auto row = stmt->step();
        if (!row) return std::unexpected(sql(std::move(row.error())));
        if (!*row) break;
        if (stmt->column_type(0) != SQLITE_INTEGER || stmt->column_type(2) != SQLITE_TEXT ||
            (!stmt->is_null(1) && stmt->column_type(1) != SQLITE_TEXT))
          return std::unexpected(sql(SqliteError{SQLITE_MISMATCH, "Invalid column type in assetPathsAndInfo"}));
        // A row whose size is null or not a plain number is skipped, unlike a wrong column type,
        // which fails the read.
        auto side = stmt->is_null(1) ? std::nullopt : proxy_type(stmt->text(1));
        if (!side) continue;
        // Leading slashes are dropped and exactly one is put back, so "a/L.lrlibrary/x" and
        // "//a/L.lrlibrary/x" both become "/a/L.lrlibrary/x". Being absolute, the path takes the
        // re-rooting branch of resolve_rendition.
        std::string_view rel = stmt->text(2);
        while (!rel.empty() && rel.front() == '/') rel.remove_prefix(1);
        // The index names the file from the root of the machine that wrote it; re-rooted into
        // this library folder below, like the absolute previews paths.
        extra[stmt->int64(0)].push_back(Rendition{*side, fs::path("/" + std::string(rel))});
      }
      for (auto& [id, list] : extra) {
        auto& target = out[id];
        // Appended after the previews entries, which therefore come first among equal sizes once
        // sorted.
        target.insert(target.end(), list.begin(), list.end());
      }
    }
  }
  // Only files inside the library folder: the stored paths are outside input.
  for (auto it = out.begin(); it != out.end();) {
    auto& list = it->second;
    std::vector<Rendition> kept;
    for (auto& r : list) {
      if (auto resolved = resolve_rendition(catalog, r.path)) {
        kept.push_back(Rendition{r.long_side, std::move(*resolved)});
      } else {
        renditions_log()->warn("skipping a rendition outside the library path=\"{}\"",
                               base::lossy_utf8(r.path.native()));
      }
    }
    // Needed again because the lists of two sources were joined, each with its own order.
    sort_largest_first(kept);
    // An id with no usable rendition is dropped, so each list returned has at least one entry.
    // erase hands back the next position, as the old iterator is no longer valid.
    if (kept.empty()) it = out.erase(it);
    else {
      list = std::move(kept);
      ++it;
    }
  }
  return out;
}

// Without an index, or with one that lacks the needed columns, no album counts as stored locally
// and the set is empty.
Result<std::set<std::string>> read_stored_locally(const fs::path& catalog) {
  std::set<std::string> out;
  auto index = open_wfindex(catalog);
  if (!index) return std::unexpected(std::move(index.error()));
  if (!*index) return out;
  auto& conn = (*index)->conn;
  // Both columns are looked up first, because preparing a query that names a missing column fails.
  // A missing table lists no columns and ends here as well.
  for (const char* column : {"isMarkedForOffline", "albumId"}) {
    auto n = count_of(conn, "SELECT count(*) FROM pragma_table_info('albums') WHERE name = ?1", column);
    if (!n || *n < 1) return out;
  }
  // The flag may be stored as a number or as text, so 0, '0' and 'false' are each excluded, and
  // NULL is treated as 0. Values such as 1 or 'true' select the album.
  auto stmt = conn.prepare(
      "SELECT CAST(albumId AS TEXT) FROM albums WHERE coalesce(isMarkedForOffline, 0) NOT IN (0, '0', 'false')");
  if (!stmt) return std::unexpected(sql(std::move(stmt.error())));
  for (;;) {
    auto row = stmt->step();
    if (!row) return std::unexpected(sql(std::move(row.error())));
    if (!*row) break;
    // A null album id is passed over, as it names no album.
    if (!stmt->is_null(0)) out.insert(std::string(stmt->text(0)));
  }
  return out;
}

}  // namespace brisolt::lightroom::lrcat
