// The catalog beside which the saved listing index harness reads its inputs, made the same on
// every run (fixed identifiers and stamps), so the files saved from it by fuzz_seeds belong to it.
#pragma once

#include <filesystem>
#include <optional>

#include "catalog/catalog.h"
#include "catalog/sync_fixtures.h"

namespace brisolt::fuzzing {

// A library of photos with alternates, keywords, albums, a smart album and a stack, taken in as
// another computer's operations into a new catalog at `file`; none when that fails.
inline std::optional<catalog::Catalog> make_listing_catalog(const std::filesystem::path& file) {
  const auto library = catalog::testing::fixture_id<model::LibraryId>(0x42, 1);
  auto conn = catalog::Connection::open(file.string());
  if (!conn) return std::nullopt;
  auto cat = catalog::Catalog::init(std::move(*conn), library);
  if (!cat) return std::nullopt;
  catalog::testing::LibraryShape shape;
  shape.photos = 24;
  shape.keywords = 10;
  shape.albums = 5;
  const auto pulled = catalog::testing::pulled_library(library, shape);
  if (!cat->ingest_synced(pulled.ops)) return std::nullopt;
  return std::move(*cat);
}

}  // namespace brisolt::fuzzing
