/*
 * Writes Lightroom-style library folders from plain test data: SQLite databases whose document
 * contents are MessagePack blobs, plus preview JPEGs. Values are built as a tree, packed to bytes
 * and stored as a revision, and a document row then points at the revision that counts. A running
 * sequence number ties those two tables together. With the write-ahead log option, tables are
 * created and the connection closed before the log is switched on, so that later rows can be left
 * in the log for readers to cope with. Database errors throw.
 */
#include "support/lightroom/lightroom_library.h"

#include <sqlite3.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <msgpack.hpp>
#include <set>
#include <stdexcept>

#include "base/hash.h"
#include "support/imaging_fixtures.h"

namespace brisolt::testing::lightroom {

namespace {

// Always the float encodings: the packer writes integral floats as integers.
template <class F>
void write_float(msgpack::packer<msgpack::sbuffer>& pk, F value) {
  using U = std::conditional_t<sizeof(F) == 4, uint32_t, uint64_t>;
  // MessagePack wants a type byte followed by the value with its high byte first. The shifts give
  // that order on any machine: 1.0f has the bits 3F800000 and becomes CA 3F 80 00 00.
  U bits;
  std::memcpy(&bits, &value, sizeof bits);
  char out[1 + sizeof(U)];
  out[0] = sizeof(F) == 4 ? '\xca' : '\xcb';
  for (size_t i = 0; i < sizeof(U); ++i) out[1 + i] = static_cast<char>(bits >> (8 * (sizeof(U) - 1 - i)));
  // Raw bytes through the packer's buffer.
  pk.pack_bin_body(out, sizeof out);
}

// Walks the value tree depth first. Each string, blob, map or array writes its length header
// before its contents, so the counts must match what follows. Map entries go out in the order they
// are held, and keys may be any kind of value. The last branch takes whatever is left, which is
// the array; a new kind of value needs its own branch before it.
void pack_into(msgpack::packer<msgpack::sbuffer>& pk, const Mp& value) {
  std::visit(
      [&](const auto& v) {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, Mp::Nil>) pk.pack_nil();
        else if constexpr (std::is_same_v<T, bool>) v ? pk.pack_true() : pk.pack_false();
        else if constexpr (std::is_same_v<T, int64_t>) pk.pack_int64(v);
        else if constexpr (std::is_same_v<T, uint64_t>) pk.pack_uint64(v);
        else if constexpr (std::is_same_v<T, Mp::F32>) write_float(pk, v.v);
        else if constexpr (std::is_same_v<T, double>) write_float(pk, v);
        else if constexpr (std::is_same_v<T, std::string>) {
          pk.pack_str(static_cast<uint32_t>(v.size()));
          pk.pack_str_body(v.data(), static_cast<uint32_t>(v.size()));
        } else if constexpr (std::is_same_v<T, Mp::Bin>) {
          pk.pack_bin(static_cast<uint32_t>(v.bytes.size()));
          pk.pack_bin_body(v.bytes.data(), static_cast<uint32_t>(v.bytes.size()));
        } else if constexpr (std::is_same_v<T, Mp::Ext>) {
          pk.pack_ext(v.bytes.size(), v.type);
          pk.pack_ext_body(v.bytes.data(), static_cast<uint32_t>(v.bytes.size()));
        } else if constexpr (std::is_same_v<T, Mp::Map>) {
          pk.pack_map(static_cast<uint32_t>(v.size()));
          for (const auto& [k, val] : v) {
            pack_into(pk, k);
            pack_into(pk, val);
          }
        } else {
          pk.pack_array(static_cast<uint32_t>(v.size()));
          for (const auto& item : v) pack_into(pk, item);
        }
      },
      value.v);
}

// Accepts the three codes that mean success for opening, preparing or stepping. Without a handle
// there is no connection to ask, so the message comes from the code itself.
void check(sqlite3* db, int rc, const std::string& what) {
  if (rc != SQLITE_OK && rc != SQLITE_DONE && rc != SQLITE_ROW)
    throw std::runtime_error(what + ": " + (db ? sqlite3_errmsg(db) : sqlite3_errstr(rc)));
}

sqlite3* open_db(const std::filesystem::path& file, bool wal) {
  std::error_code ec;
  // The error code is not examined here: if the folder is missing, opening the file fails and
  // check throws.
  std::filesystem::create_directories(file.parent_path(), ec);
  sqlite3* db = nullptr;
  check(db, sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr), "open");
  if (wal) {
    // Normally SQLite copies the log into the main file when it grows large and again when the
    // last connection closes. Turning off both keeps the rows in the -wal file after close, which
    // is the state the tests want to read.
    check(db, sqlite3_exec(db, "PRAGMA journal_mode = WAL; PRAGMA wal_autocheckpoint = 0", nullptr, nullptr, nullptr),
          "wal");
    check(db, sqlite3_db_config(db, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr), "no checkpoint");
  }
  return db;
}

}  // namespace

std::string pack(const Mp& value) {
  msgpack::sbuffer buffer;
  msgpack::packer<msgpack::sbuffer> pk(buffer);
  pack_into(pk, value);
  return std::string(buffer.data(), buffer.size());
}

Mp map(std::vector<std::pair<Mp, Mp>> entries) { return Mp(Mp::Map(std::move(entries))); }

// For example, dated("2021", "rating", 3) gives {"date": "2021", "rating": 3}.
Mp dated(std::string date, std::string key, Mp value) {
  return map({{"date", std::move(date)}, {std::move(key), std::move(value)}});
}

// An unset field leaves its key out altogether instead of writing nil. The importSource and xmp
// groups also have their own switches: when one is off, the fields gathered for it are dropped
// even if set. When xmp is on, its three inner maps are written even if empty.
Mp asset_content(const AssetDoc& d) {
  Mp::Map source;
  if (d.sha256) source.emplace_back("sha256", *d.sha256);
  if (d.file_name) source.emplace_back("fileName", *d.file_name);
  if (d.content_type) source.emplace_back("contentType", *d.content_type);
  if (d.file_size) source.emplace_back("fileSize", *d.file_size);
  if (d.width) source.emplace_back("originalWidth", *d.width);
  if (d.height) source.emplace_back("originalHeight", *d.height);
  Mp::Map top;
  if (d.import_source) top.emplace_back("importSource", Mp(std::move(source)));
  if (d.capture_date) top.emplace_back("captureDate", *d.capture_date);
  Mp::Map tiff, aux, dc;
  if (d.make) tiff.emplace_back("Make", *d.make);
  if (d.model) tiff.emplace_back("Model", *d.model);
  if (d.lens) aux.emplace_back("Lens", *d.lens);
  if (d.subject) dc.emplace_back("subject", *d.subject);
  if (d.xmp)
    top.emplace_back("xmp",
                     map({{"tiff", Mp(std::move(tiff))}, {"aux", Mp(std::move(aux))}, {"dc", Mp(std::move(dc))}}));
  if (d.location) top.emplace_back("location", *d.location);
  if (d.ratings) top.emplace_back("ratings", *d.ratings);
  if (d.reviews) top.emplace_back("reviews", *d.reviews);
  return Mp(std::move(top));
}

// Runs a single statement to its end; SQLite compiles only the first one in the text, so several
// need several calls. Rows that come back are discarded.
void sql_run(sqlite3* db, const std::string& sql, const std::vector<Column>& params) {
  sqlite3_stmt* stmt = nullptr;
  check(db, sqlite3_prepare_v2(db, sql.c_str(), -1, &stmt, nullptr), sql);
  for (size_t i = 0; i < params.size(); ++i) {
    // SQLite numbers parameters from 1, so params[0] fills ?1.
    int index = static_cast<int>(i + 1);
    std::visit(
        [&](const auto& v) {
          using T = std::decay_t<decltype(v)>;
          if constexpr (std::is_same_v<T, std::nullptr_t>) sqlite3_bind_null(stmt, index);
          else if constexpr (std::is_same_v<T, int64_t>) sqlite3_bind_int64(stmt, index, v);
          else if constexpr (std::is_same_v<T, double>) sqlite3_bind_double(stmt, index, v);
          else if constexpr (std::is_same_v<T, Text>)
            sqlite3_bind_text(stmt, index, v.text.data(), static_cast<int>(v.text.size()), SQLITE_TRANSIENT);
          else sqlite3_bind_blob(stmt, index, v.bytes.data(), static_cast<int>(v.bytes.size()), SQLITE_TRANSIENT);
        },
        params[i]);
  }
  int rc = sqlite3_step(stmt);
  while (rc == SQLITE_ROW) rc = sqlite3_step(stmt);
  // The statement is finalized before the result is checked, so it is released even when check
  // throws.
  sqlite3_finalize(stmt);
  check(db, rc, sql);
}

// The file must not already hold these tables, because creating them again would throw. Use the
// Existing constructor to add to a finished catalog.
ManagedCatalog::ManagedCatalog(const std::filesystem::path& file, bool wal) : file_(file) {
  db_ = open_db(file, false);
  // The tables reach the main file; with `wal` the documents stay in the log.
  sql_run(db_, "CREATE TABLE schemaVersion (currentVersion)");
  // Columns are declared without types, so SQLite keeps each value as the type it was bound with.
  // This lets a test store, say, a number where text is usual.
  sql_run(db_, "CREATE TABLE docs (fullDocId, type, subtype, localDocId, deleted DEFAULT 0, winningRevSequence)");
  sql_run(db_, "CREATE TABLE revs (sequence INTEGER PRIMARY KEY, content)");
  if (wal) {
    // The connection opened first has no log settings, so closing it leaves the empty tables in
    // the main file; only then is the log turned on.
    sqlite3_close(db_);
    db_ = open_db(file, true);
  }
}

ManagedCatalog::ManagedCatalog(const std::filesystem::path& file, Existing) : file_(file) {
  db_ = open_db(file, false);
  sqlite3_stmt* stmt = nullptr;
  // Numbering goes on after the highest stored revision: if that is 7, the next document gets 8.
  // An empty table gives 0. Starting lower would collide with the primary key of revs.
  check(db_, sqlite3_prepare_v2(db_, "SELECT coalesce(max(sequence), 0) FROM revs", -1, &stmt, nullptr), "max");
  if (sqlite3_step(stmt) == SQLITE_ROW) sequence_ = sqlite3_column_int64(stmt, 0);
  sqlite3_finalize(stmt);
}

ManagedCatalog::~ManagedCatalog() { close(); }

// May be called more than once, and the destructor relies on that. Clearing the pointer prevents a
// second close of the same handle; no document can be added afterwards.
void ManagedCatalog::close() {
  if (db_) sqlite3_close(db_);
  db_ = nullptr;
}

void ManagedCatalog::exec(const std::string& sql) { sql_run(db_, sql); }

void ManagedCatalog::schema_version(std::string version) {
  sql_run(db_, "INSERT INTO schemaVersion VALUES (?1)", {Text{std::move(version)}});
}

// Stores one revision and a document row pointing at it, both under the same new sequence number.
void ManagedCatalog::doc(const std::string& full_id, const std::string& type, std::optional<std::string> subtype,
                         const Mp& content, int64_t local_id, bool deleted) {
  ++sequence_;
  sql_run(db_, "INSERT INTO revs VALUES (?1, ?2)", {sequence_, Blob{pack(content)}});
  sql_run(db_, "INSERT INTO docs VALUES (?1, ?2, ?3, ?4, ?5, ?6)",
          {Text{full_id}, Text{type}, subtype ? Column(Text{*subtype}) : Column(nullptr), local_id,
           static_cast<int64_t>(deleted ? 1 : 0), sequence_});
}

void ManagedCatalog::doc_revisions(const std::string& full_id, const std::string& type,
                                   std::optional<std::string> subtype, const std::vector<Mp>& revisions, size_t winning,
                                   int64_t local_id) {
  // Every revision is stored, but the document names just one. With sequence_ at 4, three
  // revisions and winning 1, the revisions become 5, 6 and 7 and the winner is 6. If winning is
  // past the end, winner stays 0.
  int64_t winner = 0;
  for (size_t i = 0; i < revisions.size(); ++i) {
    ++sequence_;
    sql_run(db_, "INSERT INTO revs VALUES (?1, ?2)", {sequence_, Blob{pack(revisions[i])}});
    if (i == winning) winner = sequence_;
  }
  sql_run(db_, "INSERT INTO docs VALUES (?1, ?2, ?3, ?4, 0, ?5)",
          {Text{full_id}, Text{type}, subtype ? Column(Text{*subtype}) : Column(nullptr), local_id, winner});
}

// Binds the identifiers and content exactly as given, without packing, so tests can store damaged
// blobs or values of unexpected types.
void ManagedCatalog::doc_raw(const Column& full_id, const std::string& type, std::optional<std::string> subtype,
                             const Column& content, const Column& local_id) {
  ++sequence_;
  sql_run(db_, "INSERT INTO revs VALUES (?1, ?2)", {sequence_, content});
  sql_run(db_, "INSERT INTO docs VALUES (?1, ?2, ?3, ?4, 0, ?5)",
          {full_id, Text{type}, subtype ? Column(Text{*subtype}) : Column(nullptr), local_id, sequence_});
}

void write_previews(const std::filesystem::path& file, const std::vector<RenditionRow>& rows, bool wal) {
  sqlite3* db = open_db(file, false);
  sql_run(db, "CREATE TABLE RenditionPath (localAssetId, longSide, path)");
  if (wal) {
    // Closing between the two opens puts the table in the main file, so with the log on only the
    // rows are left in it.
    sqlite3_close(db);
    db = open_db(file, true);
  }
  for (const auto& r : rows)
    sql_run(db, "INSERT INTO RenditionPath VALUES (?1, ?2, ?3)", {r.local_asset_id, r.long_side, r.path});
  sqlite3_close(db);
}

void write_wfindex(const std::filesystem::path& file, const std::vector<IndexAsset>& assets,
                   const std::vector<IndexAlbum>& albums, std::vector<std::string> albums_columns,
                   bool with_assets_table, bool wal) {
  sqlite3* db = open_db(file, false);
  if (wal) {
    // The tables reach the main file, the rows stay in the log.
    if (with_assets_table)
      sql_run(db, "CREATE TABLE assetPathsAndInfo (localId, proxyType, proxyRelativePath, isVideo)");
    sqlite3_close(db);
    db = open_db(file, true);
    if (with_assets_table)
      for (const auto& a : assets)
        sql_run(db, "INSERT INTO assetPathsAndInfo VALUES (?1, ?2, ?3, ?4)",
                {a.local_id, a.proxy_type, a.proxy_relative_path, a.is_video});
  } else if (with_assets_table) {
    sql_run(db, "CREATE TABLE assetPathsAndInfo (localId, proxyType, proxyRelativePath, isVideo)");
    for (const auto& a : assets)
      sql_run(db, "INSERT INTO assetPathsAndInfo VALUES (?1, ?2, ?3, ?4)",
              {a.local_id, a.proxy_type, a.proxy_relative_path, a.is_video});
  }
  // An empty column list means no albums table. Otherwise give one name, or two with the album id
  // first: the rows below supply one or two values, and SQLite rejects an insert whose value count
  // differs from the table's. The names go into the SQL as they stand. With the log on, this table
  // is created through it too.
  if (!albums_columns.empty()) {
    std::string columns;
    for (const auto& c : albums_columns) columns += (columns.empty() ? "" : ", ") + c;
    sql_run(db, "CREATE TABLE albums (" + columns + ")");
    bool both = albums_columns.size() == 2;
    for (const auto& a : albums) {
      if (both) sql_run(db, "INSERT INTO albums VALUES (?1, ?2)", {a.album_id, a.marked});
      else sql_run(db, "INSERT INTO albums VALUES (?1)", {a.album_id});
    }
  }
  sqlite3_close(db);
}

// Makes a complete library folder and returns its path. The previews and index databases are
// written after the catalog is closed.
std::filesystem::path write_library(const std::filesystem::path& pictures, const std::vector<LibraryPhoto>& photos,
                                    const std::vector<std::string>& stored) {
  const auto folder = pictures / "Lightroom Library.lrlibrary" / "5e1f0a";
  std::filesystem::create_directories(folder / "previews");
  std::filesystem::create_directories(folder / "originals");
  ManagedCatalog cat(folder / "Managed Catalog.mcat");
  cat.schema_version("1");
  std::vector<std::string> albums;
  std::vector<RenditionRow> renditions;
  int64_t local = 0;
  for (const auto& p : photos) {
    ++local;
    AssetDoc d;
    d.sha256 = base::sha256_hex(p.original);
    d.file_name = p.name;
    d.file_size = Mp(static_cast<int64_t>(p.original.size()));
    d.capture_date = p.capture_date;
    // A rating of 0 or an empty flag means none, so the whole key is left out. A rating of 4
    // becomes {"r": {"date": "2021", "rating": 4}}.
    if (p.rating > 0) d.ratings = map({{"r", dated("2021", "rating", int64_t{p.rating})}});
    if (!p.flag.empty()) d.reviews = map({{"f", dated("2021", "flag", p.flag)}});
    if (!p.keywords.empty()) {
      Mp::Map subject;
      for (const auto& k : p.keywords) subject.emplace_back(k, true);
      d.subject = Mp(std::move(subject));
    }
    const std::string id = "asset-" + std::to_string(local);
    cat.doc(id, "asset", "image", asset_content(d), local);
    if (!p.album.empty()) {
      // Each album is remembered once, in order of first use, while every photo in it gets its own
      // link document. The link uses the id "album-" plus the name, which must match the album
      // documents written after the loop.
      if (std::find(albums.begin(), albums.end(), p.album) == albums.end()) albums.push_back(p.album);
      cat.doc("aa-" + std::to_string(local), "album_asset", std::nullopt,
              map({{"album", map({{"id", "album-" + p.album}})}, {"asset", map({{"id", id}})}}));
    }
    if (p.preview) {
      const uint32_t w = 480, h = 320;
      // Multiplying the number by 37 gives each photo a different gradient seed, so previews can
      // be told apart.
      auto jpeg =
          brisolt::testing::write_jpeg(brisolt::testing::gradient_rgb(w, h, static_cast<uint32_t>(local * 37)), w, h);
      const std::string rel = "previews/" + std::to_string(local) + ".jpg";
      // The temporary stream closes at the end of this statement, so the file is finished before
      // its row is recorded. The path is relative to the library folder.
      std::ofstream(folder / rel, std::ios::binary)
          .write(reinterpret_cast<const char*>(jpeg.data()), static_cast<std::streamsize>(jpeg.size()));
      renditions.push_back({local, int64_t{2560}, Text{rel}});
    }
  }
  for (const auto& a : albums) cat.doc("album-" + a, "album", "collection", map({{"name", a}}));
  cat.close();
  write_previews(folder / "previews.db", renditions);
  std::vector<IndexAlbum> index_albums;
  // Names are not compared with the photos' albums, so a test can list one in the index that has
  // no album document.
  for (const auto& a : stored) index_albums.push_back({Text{"album-" + a}, int64_t{1}});
  write_wfindex(folder / "Managed Catalog.wfindex", {}, index_albums);
  return folder;
}

// Strips all leading slashes: "/tmp/a.jpg" gives "tmp/a.jpg", and "/" gives an empty string.
std::string index_path(const std::filesystem::path& absolute) {
  std::string text = absolute.string();
  while (!text.empty() && text.front() == '/') text.erase(0, 1);
  return text;
}

}  // namespace brisolt::testing::lightroom
