// Turning a Lightroom catalog into catalog operations: albums and folders as collections, and
// each matched photo's rating, flag, keywords and album memberships, never overriding a choice
// the user made here. `plan` counts the same without writing.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "catalog/catalog.h"
#include "lightroom/error.h"
#include "lightroom/lrcat.h"
#include "model/ids.h"
#include "model/meta.h"

namespace brisolt::lightroom::apply {

struct Missing {
  std::string file_name;
  std::string content_type;
  uint64_t file_size = 0;
  std::optional<model::CaptureTime> capture;
  std::vector<std::string> album_names;
  std::vector<std::string> album_ids;

  friend bool operator==(const Missing&, const Missing&) = default;
};

struct SharedAlbum {
  std::string name;
  uint64_t photos = 0;
  bool download = false;
  bool location = false;
  bool metadata = false;

  friend bool operator==(const SharedAlbum&, const SharedAlbum&) = default;
};

struct Report {
  std::vector<Missing> missing;
  std::vector<SharedAlbum> shared;
  uint64_t assets = 0;
  uint64_t matched = 0;
  uint64_t via_expected = 0;
  uint64_t albums_created = 0;
  uint64_t folders_created = 0;
  uint64_t ratings = 0;
  uint64_t flags = 0;
  uint64_t tags = 0;
  uint64_t memberships = 0;
  uint64_t kept_local = 0;

  friend bool operator==(const Report&, const Report&) = default;
};

[[nodiscard]] Result<Report> plan(catalog::Catalog& cat, const lrcat::LrCatalog& lr);
[[nodiscard]] Result<Report> apply(catalog::Catalog& cat, const lrcat::LrCatalog& lr);
[[nodiscard]] Result<Report> run(catalog::Catalog& cat, const lrcat::LrCatalog& lr, bool commit);

// A version-8 id from BLAKE3 of "tormelin:lightroom-album:{album id}": the same on every Mac.
model::CollectionId collection_id_for(std::string_view album_id);

// Nesting depth through parent ids; 33 ends a loop.
uint32_t depth(const lrcat::LrAlbum& album, const std::map<std::string, lrcat::LrAlbum>& albums);

// The first 19 characters of a Lightroom date as "%Y-%m-%dT%H:%M:%S", wall-clock as written.
std::optional<model::CaptureTime> capture_from(const std::optional<std::string>& text);

}  // namespace brisolt::lightroom::apply
