/*
 * Applies ops to the catalog tables so that stamped columns end up the same whatever order the ops
 * arrive in. apply picks a handler by the op's body. Several handlers first insert a placeholder
 * row, since an edit may come before the create; a stamped column is then written only if the op's
 * (hlc, device) pair is greater than the stored one. Assets whose searchable text may have changed
 * are collected in `touched`, which is what reindex takes afterwards. No transaction is opened
 * here, so statements run before an error stay unless the caller rolls them back.
 */
#include "catalog/apply.h"

#include <sqlite3.h>

#include <array>
#include <string>
#include <type_traits>
#include <variant>
#include <vector>

#include "base/json.h"
#include "catalog/catalog.h"
#include "catalog/internal/uuid_text.h"
#include "model/develop.h"
#include "model/meta.h"
#include "model/values.h"

namespace brisolt::catalog::apply {
namespace {

using internal::UuidText;
using model::Op;

// Binds the arguments to ?1, ?2 and so on in order, runs the statement and returns the number of
// rows changed. Zero is not an error: an INSERT OR IGNORE found the row present, a stamp check
// refused the write, or no row matched. The count has to be read right after the run, before
// another write on the connection replaces it.
template <class... Args>
Result<int64_t> run_cached(Connection& conn, std::string_view sql, const Args&... args) {
  auto stmt = conn.cached(sql);
  if (!stmt) return std::unexpected(Error::sqlite(std::move(stmt.error())));
  if (auto r = stmt->bind_all(args...); !r) return std::unexpected(Error::sqlite(std::move(r.error())));
  if (auto r = stmt->run(); !r) return std::unexpected(Error::sqlite(std::move(r.error())));
  return conn.changes();
}

// SQLite integers are signed, so the clock is stored as int64_t. Values below 2^63 keep their
// order in the SQL comparisons.
int64_t sql_hlc(uint64_t hlc) { return static_cast<int64_t>(hlc); }

// An absent value stays absent instead of turning into 0, so an unknown width is not mistaken for
// a width of 0.
template <class T>
std::optional<int64_t> opt_int(const std::optional<T>& v) {
  if (!v) return std::nullopt;
  return static_cast<int64_t>(*v);
}

// Widening to double is exact and so keeps the float's own rounding: an aperture of 2.8f is stored
// as about 2.79999995.
std::optional<double> opt_real(const std::optional<float>& v) {
  if (!v) return std::nullopt;
  return static_cast<double>(*v);
}

template <class IdT>
std::optional<std::string> opt_id(const std::optional<IdT>& id) {
  if (!id) return std::nullopt;
  return id->to_string();
}

// --- asset_create ---

Result<void> apply_asset_create(Connection& conn, const Op& op, const model::AssetCreate& b, Touched& touched) {
  std::string asset = b.asset.to_string();
  std::string library = op.library.to_string();
  std::string device = op.stamp.device.to_string();
  int64_t hlc = sql_hlc(op.stamp.hlc);
  // An earlier op may have made the row already, or this op may be the first to name the asset.
  // Both updates below need the row to exist.
  if (auto r = ensure_asset(conn, b.asset, library); !r) return r;
  // created_hlc keeps the smallest clock among the asset's creates, while the metadata below
  // follows the greatest stamp. With creates at 5 and 3, in either order, created_hlc ends at 3
  // and the metadata comes from 5. A non-null created_hlc also tells a created asset from a
  // placeholder, which the full-text statements depend on.
  if (auto r = run_cached(conn,
                          "UPDATE assets SET created_hlc = ?2\n"
                          "WHERE id = ?1 AND (created_hlc IS NULL OR created_hlc > ?2)",
                          asset, hlc);
      !r)
    return std::unexpected(std::move(r.error()));

  const model::AssetMeta& m = b.meta;
  std::optional<std::string> capture;
  if (m.capture_time) capture = fmt_time(*m.capture_time);
  std::optional<double> lat, lon;
  // Latitude and longitude are filled together, or both stay absent.
  if (m.gps) {
    lat = m.gps->latitude;
    lon = m.gps->longitude;
  }
  // All metadata columns share one stamp, so a single op supplies the whole block. A field that
  // the winning op lacks overwrites the older value instead of leaving it in place.
  auto stmt = conn.cached(
      "UPDATE assets SET\n"
      "  meta_hlc = ?2, meta_dev = ?3,\n"
      "  capture_time = ?4, capture_offset = ?5, camera_make = ?6, camera_model = ?7,\n"
      "  lens = ?8, width = ?9, height = ?10, orientation = ?11, gps_lat = ?12,\n"
      "  gps_lon = ?13, iso = ?14, exposure = ?15, aperture = ?16, focal_length = ?17\n"
      "WHERE id = ?1 AND (?2, ?3) > (meta_hlc, meta_dev)");
  if (!stmt) return std::unexpected(Error::sqlite(std::move(stmt.error())));
  if (auto r = stmt->bind_all(asset, hlc, device, capture, opt_int(m.capture_offset_minutes), m.camera_make,
                              m.camera_model, m.lens, opt_int(m.width), opt_int(m.height), opt_int(m.orientation), lat,
                              lon, opt_int(m.iso), m.exposure, opt_real(m.aperture), opt_real(m.focal_length));
      !r)
    return std::unexpected(Error::sqlite(std::move(r.error())));
  if (auto r = stmt->run(); !r) return std::unexpected(Error::sqlite(std::move(r.error())));
  // Marked even when the stamp check refused the metadata, because created_hlc may just have been
  // set, and that is what admits the asset to the index.
  touched.insert(b.asset);
  return {};
}

// --- asset_set ---

constexpr std::array<std::string_view, 8> kSetStatements = {
    "UPDATE assets SET rating = ?2, rating_hlc = ?3, rating_dev = ?4\n"
    "         WHERE id = ?1 AND (?3, ?4) > (rating_hlc, rating_dev)",
    "UPDATE assets SET flag = ?2, flag_hlc = ?3, flag_dev = ?4\n"
    "         WHERE id = ?1 AND (?3, ?4) > (flag_hlc, flag_dev)",
    "UPDATE assets SET label = ?2, label_hlc = ?3, label_dev = ?4\n"
    "         WHERE id = ?1 AND (?3, ?4) > (label_hlc, label_dev)",
    "UPDATE assets SET title = ?2, title_hlc = ?3, title_dev = ?4\n"
    "         WHERE id = ?1 AND (?3, ?4) > (title_hlc, title_dev)",
    "UPDATE assets SET caption = ?2, caption_hlc = ?3, caption_dev = ?4\n"
    "         WHERE id = ?1 AND (?3, ?4) > (caption_hlc, caption_dev)",
    "UPDATE assets SET trashed = ?2, trashed_hlc = ?3, trashed_dev = ?4\n"
    "         WHERE id = ?1 AND (?3, ?4) > (trashed_hlc, trashed_dev)",
    "UPDATE assets SET develop = ?2, develop_hlc = ?3, develop_dev = ?4\n"
    "         WHERE id = ?1 AND (?3, ?4) > (develop_hlc, develop_dev)",
    "UPDATE assets SET stack = ?2, stack_hlc = ?3, stack_dev = ?4\n"
    "         WHERE id = ?1 AND (?3, ?4) > (stack_hlc, stack_dev)",
};

// The column value of a field: integer, text or NULL.
using SqlValue = std::variant<std::nullptr_t, int64_t, std::string>;

// The alternative held by the variant selects the overload of bind, with nullptr_t standing for
// SQL NULL.
Result<void> bind_value(Statement& stmt, int index, const SqlValue& v) {
  SqlResult<void> r;
  std::visit([&](const auto& x) { r = stmt.bind(index, x); }, v);
  if (!r) return std::unexpected(Error::sqlite(std::move(r.error())));
  return {};
}

// Turns a field's value into the form its column stores. A nullptr is a write like any other:
// clearing a label stores NULL together with the op's stamp, so an older op that sets a label but
// arrives later is refused.
SqlValue column_value(const model::AssetValue& value) {
  return std::visit(
      [](const auto& v) -> SqlValue {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, model::RatingValue>) {
          return static_cast<int64_t>(v.value.value());
        } else if constexpr (std::is_same_v<T, model::FlagValue>) {
          // Stored by name, so the column does not depend on the enumerator's number.
          return std::string(model::name(v.value));
        } else if constexpr (std::is_same_v<T, model::LabelValue>) {
          if (!v.value) return nullptr;
          return std::string(model::name(*v.value));
        } else if constexpr (std::is_same_v<T, model::TitleValue> || std::is_same_v<T, model::CaptionValue>) {
          return v.value;
        } else if constexpr (std::is_same_v<T, model::TrashedValue>) {
          return int64_t{v.value ? 1 : 0};
        } else if constexpr (std::is_same_v<T, model::DevelopValue>) {
          // Neutral settings are judged before clamping; stored settings are always clamped.
          if (v.value.is_identity()) return nullptr;
          return model::to_json(v.value.clamped());
        } else {
          // Makes a new kind of value fail to compile here instead of being treated as a stack.
          static_assert(std::is_same_v<T, model::StackValue>);
          if (!v.value) return nullptr;
          return v.value->to_string();
        }
      },
      value);
}

// The field's number is the index into kSetStatements, so the entries there must stay in the order
// of AssetField. All of those statements take the same parameters (asset, value, clock, device),
// which lets one lambda serve every field.
Result<void> apply_asset_set(Connection& conn, const Op& op, const model::AssetSet& b, Touched& touched) {
  const UuidText asset(b.asset);
  model::AssetField field = model::field_of(b.value);
  SqlValue value = column_value(b.value);
  int64_t hlc = sql_hlc(op.stamp.hlc);
  const UuidText device(op.stamp.device);
  auto update = [&]() -> Result<int64_t> {
    auto stmt = conn.cached(kSetStatements[static_cast<size_t>(field)]);
    if (!stmt) return std::unexpected(Error::sqlite(std::move(stmt.error())));
    if (auto r = stmt->bind(1, asset); !r) return std::unexpected(Error::sqlite(std::move(r.error())));
    if (auto r = bind_value(*stmt, 2, value); !r) return std::unexpected(std::move(r.error()));
    if (auto r = stmt->bind(3, hlc); !r) return std::unexpected(Error::sqlite(std::move(r.error())));
    if (auto r = stmt->bind(4, device); !r) return std::unexpected(Error::sqlite(std::move(r.error())));
    if (auto r = stmt->run(); !r) return std::unexpected(Error::sqlite(std::move(r.error())));
    return conn.changes();
  };
  // The register update first: when it lands, the row existed and the placeholder insert would
  // have done nothing. Otherwise make sure of the row and try again; the outcome is the same as
  // inserting first, at one statement less for the usual edit of an existing photo.
  auto changed = update();
  if (!changed) return std::unexpected(std::move(changed.error()));
  if (*changed == 0) {
    if (auto r = ensure_asset(conn, b.asset, UuidText(op.library)); !r) return r;
    // The count now belongs to the insert. 1 means the row is new, so the update finally has
    // something to hit. 0 means the row was there all along and the first update lost on its
    // stamp, so a second try would lose too.
    if (conn.changes() > 0) {
      if (auto again = update(); !again) return std::unexpected(std::move(again.error()));
    }
  }
  // Of these fields, just title and caption are part of the indexed text. Leaving out a default
  // branch lets the compiler warn about a new field that has not been put in either group.
  switch (field) {
    case model::AssetField::title:
    case model::AssetField::caption: touched.insert(b.asset); break;
    case model::AssetField::rating:
    case model::AssetField::flag:
    case model::AssetField::label:
    case model::AssetField::trashed:
    case model::AssetField::develop:
    case model::AssetField::stack: break;
  }
  return {};
}

// --- file_add ---

Result<void> apply_file_add(Connection& conn, const model::FileAdd& b, Touched& touched) {
  const model::FileMeta& f = b.file;
  // The first add of a file id stays and a repeat is ignored, so no stamp is compared. No asset
  // row is made here: if the create is still to come, reindex has nothing to insert for this
  // asset. That create marks the asset again, and the file's name is then already in the table.
  auto r = run_cached(conn,
                      "INSERT OR IGNORE INTO files (id, asset, role, blake3, sha256, size, format, name)\n"
                      "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)",
                      f.file.to_string(), b.asset.to_string(), model::name(f.role), f.blake3, f.sha256,
                      static_cast<int64_t>(f.size), f.format, f.name);
  if (!r) return std::unexpected(std::move(r.error()));
  touched.insert(b.asset);
  return {};
}

// --- keywords ---

Result<void> apply_keyword_create(Connection& conn, const Op& op, const model::KeywordCreate& b, Touched& touched) {
  // A rename may have made the row before this create arrives, so the parent goes in by an update
  // and the name still has to pass the stamp check. After a rename stamped 7, a create stamped 4
  // sets the parent and leaves the name alone.
  if (auto r = ensure_keyword(conn, b.keyword, op.library.to_string()); !r) return r;
  if (auto r =
          run_cached(conn, "UPDATE keywords SET parent = ?2 WHERE id = ?1", b.keyword.to_string(), opt_id(b.parent));
      !r)
    return std::unexpected(std::move(r.error()));
  return set_keyword_name(conn, b.keyword, b.name, op.stamp, touched);
}

Result<void> apply_keyword_rename(Connection& conn, const Op& op, const model::KeywordRename& b, Touched& touched) {
  // Without the placeholder, a rename that comes before its create would match no row and be lost.
  if (auto r = ensure_keyword(conn, b.keyword, op.library.to_string()); !r) return r;
  return set_keyword_name(conn, b.keyword, b.name, op.stamp, touched);
}

Result<void> apply_tag(Connection& conn, const Op& op, const model::Tag& b, Touched& touched) {
  // One row per asset and keyword pair, holding the latest state. Removing a tag sets present to 0
  // and keeps the row, because its stamp is needed to refuse an older add that arrives later. The
  // comparison is strict, so applying the same op twice changes nothing the second time.
  auto r = run_cached(conn,
                      "INSERT INTO asset_keywords (asset, keyword, present, hlc, dev)\n"
                      "VALUES (?1, ?2, ?3, ?4, ?5)\n"
                      "ON CONFLICT (asset, keyword) DO UPDATE SET\n"
                      "present = excluded.present, hlc = excluded.hlc, dev = excluded.dev\n"
                      "WHERE (excluded.hlc, excluded.dev) > (asset_keywords.hlc, asset_keywords.dev)",
                      UuidText(b.asset), UuidText(b.keyword), int64_t{b.present ? 1 : 0}, sql_hlc(op.stamp.hlc),
                      UuidText(op.stamp.device));
  if (!r) return std::unexpected(std::move(r.error()));
  // Marked also when the stored state was newer; reindex then just rebuilds the same text.
  touched.insert(b.asset);
  return {};
}

// --- collections ---

constexpr std::string_view kCollectionName =
    "UPDATE collections SET name = ?2, name_hlc = ?3, name_dev = ?4\n"
    "WHERE id = ?1 AND (?3, ?4) > (name_hlc, name_dev)";
// For a rename or trash that comes before its create. The kind 'manual' is provisional:
// apply_collection_create overwrites it.
constexpr std::string_view kCollectionPlaceholder =
    "INSERT OR IGNORE INTO collections (id, library, kind, name) VALUES (?1, ?2, 'manual', '')";

// Shared by create and rename. A name refused for its older stamp is a normal outcome, so the row
// count is dropped.
Result<void> set_collection_name(Connection& conn, const Op& op, const model::CollectionId& c,
                                 const std::string& name) {
  auto r = run_cached(conn, kCollectionName, c.to_string(), name, sql_hlc(op.stamp.hlc), op.stamp.device.to_string());
  if (!r) return std::unexpected(std::move(r.error()));
  return {};
}

Result<void> apply_collection_create(Connection& conn, const Op& op, const model::CollectionCreate& b) {
  std::string id = b.collection.to_string();
  std::string_view kind = model::name(b.kind);
  // The name is left empty here and written by set_collection_name at the end, so that it gets its
  // stamp and cannot replace the name of a newer rename.
  if (auto r = run_cached(conn, "INSERT OR IGNORE INTO collections (id, library, kind, name) VALUES (?1, ?2, ?3, '')",
                          id, op.library.to_string(), kind);
      !r)
    return std::unexpected(std::move(r.error()));
  std::optional<std::string> query;
  // A JSON null counts as no query, so both are stored alike and not as the text "null".
  if (b.query && !b.query->is_null()) {
    std::string text;
    json::write_sorted(text, *b.query);
    query = std::move(text);
  }
  // Repeats the kind because the insert above does nothing when a placeholder row with kind
  // 'manual' is already there.
  if (auto r = run_cached(conn, "UPDATE collections SET parent = ?2, kind = ?3, query = ?4 WHERE id = ?1", id,
                          opt_id(b.parent), kind, query);
      !r)
    return std::unexpected(std::move(r.error()));
  return set_collection_name(conn, op, b.collection, b.name);
}

Result<void> apply_collection_rename(Connection& conn, const Op& op, const model::CollectionRename& b) {
  if (auto r = run_cached(conn, kCollectionPlaceholder, b.collection.to_string(), op.library.to_string()); !r)
    return std::unexpected(std::move(r.error()));
  return set_collection_name(conn, op, b.collection, b.name);
}

Result<void> apply_collection_trash(Connection& conn, const Op& op, const model::CollectionTrash& b) {
  std::string id = b.collection.to_string();
  // Lets a trash that precedes the create take effect: the create's statements leave the trashed
  // columns alone, so the mark survives it. Trashing has its own stamp, apart from the name's, so
  // a rename and a trash do not compete.
  if (auto r = run_cached(conn, kCollectionPlaceholder, id, op.library.to_string()); !r)
    return std::unexpected(std::move(r.error()));
  auto r = run_cached(conn,
                      "UPDATE collections SET trashed = ?2, trashed_hlc = ?3, trashed_dev = ?4\n"
                      "WHERE id = ?1 AND (?3, ?4) > (trashed_hlc, trashed_dev)",
                      id, int64_t{b.trashed ? 1 : 0}, sql_hlc(op.stamp.hlc), op.stamp.device.to_string());
  if (!r) return std::unexpected(std::move(r.error()));
  return {};
}

Result<void> apply_membership(Connection& conn, const Op& op, const model::Membership& b) {
  // Works as in apply_tag: a removal stays as a row with present 0. If the asset is removed at 8
  // and an add stamped 6 arrives afterwards, the asset stays out. Nothing is marked as touched,
  // since collections are not part of the indexed text.
  auto r = run_cached(conn,
                      "INSERT INTO collection_assets (collection, asset, present, hlc, dev)\n"
                      "VALUES (?1, ?2, ?3, ?4, ?5)\n"
                      "ON CONFLICT (collection, asset) DO UPDATE SET\n"
                      "present = excluded.present, hlc = excluded.hlc, dev = excluded.dev\n"
                      "WHERE (excluded.hlc, excluded.dev) > (collection_assets.hlc, collection_assets.dev)",
                      UuidText(b.collection), UuidText(b.asset), int64_t{b.present ? 1 : 0}, sql_hlc(op.stamp.hlc),
                      UuidText(op.stamp.device));
  if (!r) return std::unexpected(std::move(r.error()));
  return {};
}

// --- stacks ---

constexpr std::string_view kStackCover =
    "UPDATE stacks SET cover = ?2, cover_hlc = ?3, cover_dev = ?4\n"
    "WHERE id = ?1 AND (?3, ?4) > (cover_hlc, cover_dev)";

Result<void> apply_stack_create(Connection& conn, const Op& op, const model::StackCreate& b) {
  std::string id = b.stack.to_string();
  std::string cover = b.cover.to_string();
  std::string_view kind = model::name(b.kind);
  // Fills the cover of a new row but not its stamp; the kStackCover update below adds that.
  if (auto r = run_cached(conn, "INSERT OR IGNORE INTO stacks (id, library, kind, cover) VALUES (?1, ?2, ?3, ?4)", id,
                          op.library.to_string(), kind, cover);
      !r)
    return std::unexpected(std::move(r.error()));
  // The row may come from apply_stack_cover, which could only assume 'manual'.
  if (auto r = run_cached(conn, "UPDATE stacks SET kind = ?2 WHERE id = ?1", id, kind); !r)
    return std::unexpected(std::move(r.error()));
  // Needed even when the insert has just written this cover: it records the op's stamp, without
  // which an older cover op arriving later would not be measured against this one.
  if (auto r = run_cached(conn, kStackCover, id, cover, sql_hlc(op.stamp.hlc), op.stamp.device.to_string()); !r)
    return std::unexpected(std::move(r.error()));
  return {};
}

Result<void> apply_stack_cover(Connection& conn, const Op& op, const model::StackCover& b) {
  std::string id = b.stack.to_string();
  std::string cover = b.cover.to_string();
  // The cover op carries no kind, so a row made here is 'manual' until the create arrives.
  if (auto r = run_cached(conn, "INSERT OR IGNORE INTO stacks (id, library, kind, cover) VALUES (?1, ?2, 'manual', ?3)",
                          id, op.library.to_string(), cover);
      !r)
    return std::unexpected(std::move(r.error()));
  if (auto r = run_cached(conn, kStackCover, id, cover, sql_hlc(op.stamp.hlc), op.stamp.device.to_string()); !r)
    return std::unexpected(std::move(r.error()));
  return {};
}

// --- full text ---

constexpr std::string_view kFtsDelete = "DELETE FROM assets_fts WHERE rowid = ?1";
// ?1 is the asset's id and ?2 the rowid. concat_ws leaves out NULL parts, so a missing title adds
// no stray space, and the ORDER BY inside group_concat makes the body independent of the order in
// which files and tags were stored. For a placeholder or an unknown asset the SELECT gives no row,
// and nothing is inserted.
constexpr std::string_view kFtsInsert =
    "INSERT OR REPLACE INTO assets_fts (rowid, asset, body)\n"
    "         SELECT ?2, a.id, concat_ws(' ',\n"
    "             a.title, a.caption, a.camera_make, a.camera_model, a.lens,\n"
    "             (SELECT group_concat(f.name, ' ' ORDER BY f.name) FROM files f WHERE f.asset = a.id),\n"
    "             (SELECT group_concat(k.name, ' ' ORDER BY k.name) FROM asset_keywords ak\n"
    "                JOIN keywords k ON k.id = ak.keyword\n"
    "               WHERE ak.asset = a.id AND ak.present = 1))\n"
    "         FROM assets a WHERE a.id = ?1 AND a.created_hlc IS NOT NULL";

// -1 marks a character that is not a hex digit, which is how fts_rowid skips the dashes of an id.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

// Makes a bare row with id and library if there is none. An existing row keeps everything, its
// library included. The row's created_hlc is not set, so the asset stays out of the index until
// its create is applied.
Result<void> ensure_asset(Connection& conn, const model::AssetId& asset, std::string_view library) {
  auto r = run_cached(conn, "INSERT OR IGNORE INTO assets (id, library) VALUES (?1, ?2)", UuidText(asset), library);
  if (!r) return std::unexpected(std::move(r.error()));
  return {};
}

// The placeholder has an empty name, which set_keyword_name replaces once a stamped name arrives.
Result<void> ensure_keyword(Connection& conn, const model::KeywordId& keyword, std::string_view library) {
  auto r = run_cached(conn, "INSERT OR IGNORE INTO keywords (id, library, name) VALUES (?1, ?2, '')",
                      keyword.to_string(), library);
  if (!r) return std::unexpected(std::move(r.error()));
  return {};
}

// Writes the name if its stamp is newer, then marks the assets that carry the keyword, as their
// indexed text contains it. The keyword's row must exist already; both callers here call
// ensure_keyword first.
Result<void> set_keyword_name(Connection& conn, const model::KeywordId& keyword, std::string_view name,
                              const model::Stamp& stamp, Touched& touched) {
  std::string id = keyword.to_string();
  auto changed = run_cached(conn,
                            "UPDATE keywords SET name = ?2, name_hlc = ?3, name_dev = ?4\n"
                            "WHERE id = ?1 AND (?3, ?4) > (name_hlc, name_dev)",
                            id, name, sql_hlc(stamp.hlc), stamp.device.to_string());
  if (!changed) return std::unexpected(std::move(changed.error()));
  // The name was refused, so no indexed text has changed and the scan of tagged assets can be
  // skipped.
  if (*changed == 0) return {};
  // Assets whose tag was removed keep a row with present 0; their text does not contain the name,
  // so they are left out.
  auto stmt = conn.cached("SELECT asset FROM asset_keywords WHERE keyword = ?1 AND present = 1");
  if (!stmt) return std::unexpected(Error::sqlite(std::move(stmt.error())));
  if (auto r = stmt->bind(1, id); !r) return std::unexpected(Error::sqlite(std::move(r.error())));
  for (;;) {
    auto row = stmt->step();
    if (!row) return std::unexpected(Error::sqlite(std::move(row.error())));
    if (!*row) break;
    auto asset = parse_id<model::AssetId>(stmt->text(0));
    // An id that does not parse ends the whole op with an error, unlike in reindex_all, which
    // passes over such rows.
    if (!asset) return std::unexpected(std::move(asset.error()));
    touched.insert(*asset);
  }
  return {};
}

Result<void> apply(Connection& conn, const model::Op& op, Touched& touched) {
  return std::visit(
      [&](const auto& b) -> Result<void> {
        using T = std::decay_t<decltype(b)>;
        if constexpr (std::is_same_v<T, model::AssetCreate>) return apply_asset_create(conn, op, b, touched);
        else if constexpr (std::is_same_v<T, model::AssetSet>) return apply_asset_set(conn, op, b, touched);
        else if constexpr (std::is_same_v<T, model::FileAdd>) return apply_file_add(conn, b, touched);
        else if constexpr (std::is_same_v<T, model::KeywordCreate>) return apply_keyword_create(conn, op, b, touched);
        else if constexpr (std::is_same_v<T, model::KeywordRename>) return apply_keyword_rename(conn, op, b, touched);
        else if constexpr (std::is_same_v<T, model::Tag>) return apply_tag(conn, op, b, touched);
        else if constexpr (std::is_same_v<T, model::CollectionCreate>) return apply_collection_create(conn, op, b);
        else if constexpr (std::is_same_v<T, model::CollectionRename>) return apply_collection_rename(conn, op, b);
        else if constexpr (std::is_same_v<T, model::CollectionTrash>) return apply_collection_trash(conn, op, b);
        else if constexpr (std::is_same_v<T, model::Membership>) return apply_membership(conn, op, b);
        else if constexpr (std::is_same_v<T, model::StackCreate>) return apply_stack_create(conn, op, b);
        else {
          // The last branch takes whatever is left, so this stops a new op type from compiling
          // until it has a branch of its own.
          static_assert(std::is_same_v<T, model::StackCover>);
          return apply_stack_cover(conn, op, b);
        }
      },
      op.body);
}

// Derives an asset's rowid from its id alone, so reindex can find the old entry without a lookup.
// The text may have dashes or not and digits of either case; the result is the same. Text without
// any hex digit gives 0.
int64_t fts_rowid(std::string_view asset_text) {
  std::string hex;
  hex.reserve(32);
  for (char c : asset_text)
    if (hex_value(c) >= 0) hex.push_back(c);
  if (hex.empty()) return 0;
  // The last 16 hex digits are the low 64 bits. In a dashed UUID these are its last two groups, of
  // 4 and 12 digits.
  std::string_view last = std::string_view(hex).substr(hex.size() > 16 ? hex.size() - 16 : 0);
  uint64_t v = 0;
  for (char c : last) v = (v << 4) | static_cast<uint64_t>(hex_value(c));
  // Clearing the top bit keeps the rowid from being negative: bf00000000000001 becomes
  // 3f00000000000001.
  return static_cast<int64_t>(v & 0x7fff'ffff'ffff'ffffULL);
}

// Rebuilds the index entry of each given asset from what the tables hold now, so it has to run
// after the ops that touched them. The set is not emptied here; that is left to the caller.
Result<void> reindex(Connection& conn, const Touched& assets) {
  auto del = conn.cached(kFtsDelete);
  if (!del) return std::unexpected(Error::sqlite(std::move(del.error())));
  auto ins = conn.cached(kFtsInsert);
  if (!ins) return std::unexpected(Error::sqlite(std::move(ins.error())));
  for (const auto& asset : assets) {
    std::string text = asset.to_string();
    int64_t rowid = fts_rowid(text);
    // The delete comes first because the insert may select nothing, and an outdated entry would
    // then stay behind.
    if (auto r = del->bind(1, rowid); !r) return std::unexpected(Error::sqlite(std::move(r.error())));
    if (auto r = del->run(); !r) return std::unexpected(Error::sqlite(std::move(r.error())));
    // The id is bound before the rowid, matching ?1 and ?2 of kFtsInsert.
    if (auto r = ins->bind_all(text, rowid); !r) return std::unexpected(Error::sqlite(std::move(r.error())));
    if (auto r = ins->run(); !r) return std::unexpected(Error::sqlite(std::move(r.error())));
  }
  return {};
}

// Collects the ids of all created assets, empties the index and fills it again through reindex.
// The ids are held in memory, so the reading statement is closed at the end of its block before
// the writes begin.
Result<void> reindex_all(Connection& conn) {
  Touched ids;
  {
    auto stmt = conn.prepare("SELECT id FROM assets WHERE created_hlc IS NOT NULL");
    if (!stmt) return std::unexpected(Error::sqlite(std::move(stmt.error())));
    for (;;) {
      auto row = stmt->step();
      if (!row || !*row) break;  // reading stops at a failed step with what it has
      // Rows whose id is not text, or does not parse on the next line, are passed over and so get
      // no entry.
      if (stmt->column_type(0) != SQLITE_TEXT) continue;
      if (auto id = model::AssetId::from_str(stmt->text(0))) ids.insert(*id);
    }
  }
  {
    // Also clears entries whose asset is no longer in the table, which reindex alone would not
    // reach, as it deletes just the rowids of the assets it is given.
    auto stmt = conn.prepare("DELETE FROM assets_fts");
    if (!stmt) return std::unexpected(Error::sqlite(std::move(stmt.error())));
    if (auto r = stmt->run(); !r) return std::unexpected(Error::sqlite(std::move(r.error())));
  }
  return reindex(conn, ids);
}

}  // namespace brisolt::catalog::apply
