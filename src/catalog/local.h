// Where this device holds file bytes, and the file records the media passes work through.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "model/ids.h"
#include "model/values.h"

namespace brisolt::catalog::query {

// One file to back up, send or fetch, with what the media passes need of its photo.
struct MediaFile {
  model::FileId id;
  model::AssetId asset;
  model::FileRole role = model::FileRole::original;
  std::string blake3;
  std::string sha256;
  int64_t size = 0;
  std::string format;
  std::string name;
  std::optional<std::string> path;          // none when this device holds no bytes of it
  std::optional<std::string> capture_time;  // the column's text, not parsed
  int64_t created_hlc = 0;
  bool rejected = false;
  bool picked = false;
  bool developed = false;
  std::optional<int64_t> mtime;  // of the local file when it was recorded: whole seconds since 1970
};

}  // namespace brisolt::catalog::query
