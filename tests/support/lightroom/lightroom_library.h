// A Lightroom library made for tests: the managed catalog's document store (with or without
// changes left in its write-ahead log), the previews database and the working index.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

struct sqlite3;

namespace brisolt::testing::lightroom {

// A MessagePack value to pack: nil, bool, signed, unsigned, float32, float64, text, binary,
// extension (a type byte and its data), map (entries in order, repeats allowed) or array.
struct Mp {
  struct Nil {};
  struct F32 {
    float v;
  };
  struct Bin {
    std::string bytes;
  };
  struct Ext {
    int8_t type = 0;
    std::string bytes;
  };
  using Map = std::vector<std::pair<Mp, Mp>>;
  using Array = std::vector<Mp>;
  std::variant<Nil, bool, int64_t, uint64_t, F32, double, std::string, Bin, Ext, Map, Array> v;

  Mp() : v(Nil{}) {}
  Mp(bool b) : v(b) {}
  Mp(int i) : v(static_cast<int64_t>(i)) {}
  Mp(int64_t i) : v(i) {}
  Mp(uint64_t u) : v(u) {}
  Mp(F32 f) : v(f) {}
  Mp(double d) : v(d) {}
  Mp(const char* s) : v(std::string(s)) {}
  Mp(std::string s) : v(std::move(s)) {}
  Mp(Bin b) : v(std::move(b)) {}
  Mp(Ext e) : v(std::move(e)) {}
  Mp(Map m) : v(std::move(m)) {}
  Mp(Array a) : v(std::move(a)) {}
};

// Packed bytes of the value.
std::string pack(const Mp& value);

// A map with entries in the given order.
Mp map(std::vector<std::pair<Mp, Mp>> entries);

// The content of an asset document (only the keys given are written).
struct AssetDoc {
  std::optional<std::string> sha256;
  std::optional<std::string> file_name;
  std::optional<std::string> content_type;
  std::optional<Mp> file_size;
  std::optional<Mp> width;
  std::optional<Mp> height;
  std::optional<std::string> capture_date;
  std::optional<std::string> make, model, lens;
  std::optional<Mp> subject;   // xmp.dc.subject
  std::optional<Mp> location;  // the whole location value
  std::optional<Mp> ratings;   // the whole ratings value
  std::optional<Mp> reviews;   // the whole reviews value
  bool import_source = true;   // false: no importSource map at all
  bool xmp = true;             // false: no xmp map at all
};
Mp asset_content(const AssetDoc& doc);
// {"date": date, key: value}, as one entry of ratings or reviews.
Mp dated(std::string date, std::string key, Mp value);

// A content column of any storage class.
struct Blob {
  std::string bytes;
};
struct Text {
  std::string text;
};
using Column = std::variant<std::nullptr_t, int64_t, double, Text, Blob>;

// "Managed Catalog.mcat" with its tables schemaVersion, docs and revs.
class ManagedCatalog {
 public:
  // In WAL mode the changes stay in the "-wal" file when the catalog is closed.
  explicit ManagedCatalog(const std::filesystem::path& file, bool wal = false);
  // Opens one written earlier, to add documents the way Lightroom changes a library.
  struct Existing {};
  ManagedCatalog(const std::filesystem::path& file, Existing);
  ~ManagedCatalog();
  ManagedCatalog(const ManagedCatalog&) = delete;
  ManagedCatalog& operator=(const ManagedCatalog&) = delete;

  void schema_version(std::string version);
  // One document with its winning revision.
  void doc(const std::string& full_id, const std::string& type, std::optional<std::string> subtype, const Mp& content,
           int64_t local_id = 0, bool deleted = false);
  // One document with several revisions; `winning` picks the one docs names.
  void doc_revisions(const std::string& full_id, const std::string& type, std::optional<std::string> subtype,
                     const std::vector<Mp>& revisions, size_t winning, int64_t local_id = 0);
  void doc_raw(const Column& full_id, const std::string& type, std::optional<std::string> subtype,
               const Column& content, const Column& local_id);
  void exec(const std::string& sql);
  // Closes the connection (leaving the log in WAL mode).
  void close();
  const std::filesystem::path& path() const { return file_; }

 private:
  std::filesystem::path file_;
  sqlite3* db_ = nullptr;
  int64_t sequence_ = 0;
};

struct RenditionRow {
  Column local_asset_id;
  Column long_side;
  Column path;
};
// "previews.db" with a RenditionPath table holding the rows; `wal` leaves them in its log.
void write_previews(const std::filesystem::path& file, const std::vector<RenditionRow>& rows, bool wal = false);

struct IndexAsset {
  Column local_id;
  Column proxy_type;
  Column proxy_relative_path;
  Column is_video;
};
struct IndexAlbum {
  Column album_id;
  Column marked;
};
// The working index; albums_columns names the albums table's columns (empty: no albums table);
// `wal` leaves the rows in its log.
void write_wfindex(const std::filesystem::path& file, const std::vector<IndexAsset>& assets,
                   const std::vector<IndexAlbum>& albums,
                   std::vector<std::string> albums_columns = {"albumId", "isMarkedForOffline"},
                   bool with_assets_table = true, bool wal = false);

// A proxyRelativePath as the working index holds it: the file's full path on the machine that
// wrote the index, without its leading "/".
std::string index_path(const std::filesystem::path& absolute);

// One photo of a whole fixture library: its original's bytes (only their SHA-256 and size are
// written), its album, stars, flag and keywords, and whether Lightroom holds a preview of it.
struct LibraryPhoto {
  std::string name;
  std::vector<uint8_t> original;
  std::string album;  // empty: in no album
  int rating = 0;
  std::string flag;  // "pick", "reject" or empty
  std::vector<std::string> keywords;
  bool preview = true;  // a 2560-pixel-long JPEG rendition in previews.db
  std::string capture_date = "2021-06-01T10:00:00";
};
// "Lightroom Library.lrlibrary" in `pictures` with one catalog folder: the managed catalog (albums
// by name, marked Store Locally when listed in `stored`), previews.db and a working index.
// Returns the catalog's folder (its "originals" folder is where Lightroom downloads to).
std::filesystem::path write_library(const std::filesystem::path& pictures, const std::vector<LibraryPhoto>& photos,
                                    const std::vector<std::string>& stored = {});

// An executed statement with bindings; aborts the test binary on any SQLite failure.
void sql_run(sqlite3* db, const std::string& sql, const std::vector<Column>& params = {});

}  // namespace brisolt::testing::lightroom
