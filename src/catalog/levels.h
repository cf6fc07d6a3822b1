// Results of the level and similar-photo passes, kept device-locally by file hash, and the
// listings that feed those passes.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "model/develop.h"
#include "model/ids.h"
#include "model/meta.h"

namespace brisolt::catalog {

enum class LevelKind : uint8_t { horizon, verticals };

// One finding of the level analysis, stored and returned as it was given.
struct LevelFound {
  float angle = 0;
  float confidence = 0;
  LevelKind kind = LevelKind::horizon;
  float x0 = 0, y0 = 0, x1 = 0, y1 = 0;
  friend bool operator==(const LevelFound&, const LevelFound&) = default;
};

// What put_levels is given for one file.
struct LevelEntry {
  std::string key;  // BLAKE3 hex of the analysed file
  uint32_t version = 0;
  std::optional<LevelFound> found;
};

// What levels() returns for one file.
struct LevelRow {
  uint32_t version = 0;
  std::optional<LevelFound> found;
  bool dismissed = false;
  friend bool operator==(const LevelRow&, const LevelRow&) = default;
};

// A photo whose primary file has a level row.
struct LevelAsset {
  model::AssetId id;
  std::string key;
  std::optional<model::Develop> develop;
};

// The similar-photo fingerprint of one file.
struct VisualHash {
  uint64_t dhash = 0;
  float luma = 0;
  float detail = 0;
  bool landscape = false;
  friend bool operator==(const VisualHash&, const VisualHash&) = default;
};

struct VisualHashEntry {
  std::string key;  // BLAKE3 hex of the photo's primary file
  VisualHash hash;
};

// One photo as the similar-photo pass sees it.
struct SimilarityInput {
  model::AssetId id;
  std::optional<model::CaptureTime> capture_time;
  std::optional<std::string> camera_model;
  uint8_t rating = 0;
  std::optional<std::string> blake3;  // of the primary file
  bool in_stack = false;
  bool stack_ever_set = false;
  std::string name;
};

}  // namespace brisolt::catalog
