// Where a render reads one photo from: the candidate local files in the order to try them, with
// what the render needs of the photo's listing row. Built by the application from the catalog.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <utility>
#include <vector>

#include "imaging/kind.h"
#include "model/develop.h"
#include "model/ids.h"

namespace brisolt::jobs {

struct Source {
  std::vector<std::pair<std::filesystem::path, imaging::FileKind>> files;  // may be empty
  std::optional<model::Develop> develop;
  model::AssetId asset;
  std::optional<std::uint8_t> orientation;
  bool original_missing = false;
};

}  // namespace brisolt::jobs
