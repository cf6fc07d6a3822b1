// A Lightroom library: where one would be, and reading its catalog, renditions and Store
// Locally albums, always from private copies of its databases.
#pragma once

#include <cstdint>
#include <filesystem>
#include <initializer_list>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <msgpack.hpp>

#include "catalog/sqlite.h"
#include "lightroom/error.h"
#include "lightroom/internal/private_copy.h"
#include "model/values.h"

namespace brisolt::lightroom::lrcat {

struct LrAsset {
  std::string id;
  int64_t local_id = 0;
  std::string sha256;  // lower-case hex
  std::string file_name;
  std::string content_type;
  std::optional<std::string> capture_date;
  std::optional<std::string> make;
  std::optional<std::string> model;
  std::optional<std::string> lens;
  std::optional<uint32_t> width;
  std::optional<uint32_t> height;
  uint64_t file_size = 0;
  std::optional<std::pair<double, double>> gps;  // latitude, longitude
  std::optional<model::Rating> rating;
  std::optional<model::Flag> flag;
  bool is_video = false;
  std::vector<std::string> keywords;
  std::vector<std::string> albums;  // ascending, no repeats

  friend bool operator==(const LrAsset&, const LrAsset&) = default;
};

struct LrAlbum {
  std::string id;
  std::string name;
  std::optional<std::string> parent;
  bool is_set = false;  // a folder

  friend bool operator==(const LrAlbum&, const LrAlbum&) = default;
};

struct LrShare {
  std::string album;
  bool download = false;
  bool location = false;
  bool metadata = false;

  friend bool operator==(const LrShare&, const LrShare&) = default;
};

struct LrCatalog {
  std::vector<LrAsset> assets;  // by id
  std::vector<LrAlbum> albums;  // by id
  std::vector<LrShare> shares;  // in document order
  std::optional<std::string> schema_version;
};

// One rendered image of an asset: its longer edge and where it lies.
struct Rendition {
  uint32_t long_side = 0;
  std::filesystem::path path;

  friend bool operator==(const Rendition&, const Rendition&) = default;
};

// Local asset id to its renditions, largest first.
using Renditions = std::map<int64_t, std::vector<Rendition>>;

// A private copy of the working index: the folder outlives the connection.
using IndexCopy = internal::OpenCopy;

// "Lightroom Library.lrlibrary" under the home folder's Pictures, when that folder exists.
std::optional<std::filesystem::path> default_library();

// The catalog file of a library folder (the largest "Managed Catalog.mcat" of its immediate
// subfolders), or the path itself when it names a file.
[[nodiscard]] Result<std::filesystem::path> find_catalog(const std::filesystem::path& library);

// Copies the catalog and its log into a private folder, reads the copy, removes the folder.
[[nodiscard]] Result<LrCatalog> read_catalog(const std::filesystem::path& catalog);
[[nodiscard]] Result<LrCatalog> read_from(catalog::Connection& conn);

// The path with "-wal" appended to its last component.
std::filesystem::path with_suffix(const std::filesystem::path& path);

// The text at a dotted key path through maps (first matching key); absent on any miss.
std::optional<std::string> str_at(const msgpack::object& value, std::initializer_list<std::string_view> path);

// The value of one document's bytes (a MessagePack value), or none with the decoder's message.
std::optional<msgpack::object_handle> decode_document(const char* data, size_t size, std::string& error);

std::optional<LrAsset> asset(std::string_view full_id, int64_t local_id, std::string_view subtype,
                             const msgpack::object& content);

// --- Renditions and Store Locally ---

// Renditions from "previews.db" and the working index beside the catalog. Only files that
// resolve inside the library folder are kept (see resolve_rendition).
[[nodiscard]] Result<Renditions> read_renditions(const std::filesystem::path& catalog);
// RenditionPath rows as stored, largest first per asset.
[[nodiscard]] Result<Renditions> renditions_from(catalog::Connection& conn);
// The working index ("{catalog stem}.wfindex") as a private copy; none when it is absent.
[[nodiscard]] Result<std::optional<IndexCopy>> open_wfindex(const std::filesystem::path& catalog);
// Album ids marked for offline use.
[[nodiscard]] Result<std::set<std::string>> read_stored_locally(const std::filesystem::path& catalog);
std::filesystem::path originals_dir(const std::filesystem::path& catalog);

// The library folder holding a catalog: the nearest ancestor named "*.lrlibrary", else the
// folder above the catalog's own.
std::filesystem::path library_folder(const std::filesystem::path& catalog);
// Where a stored rendition path points inside the library folder: a relative path against the
// catalog's folder; an absolute one re-rooted by its part after a ".lrlibrary" component. The
// result is canonical and inside the library folder, else none.
std::optional<std::filesystem::path> resolve_rendition(const std::filesystem::path& catalog,
                                                       const std::filesystem::path& stored);

}  // namespace brisolt::lightroom::lrcat
