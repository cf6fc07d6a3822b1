// Develop settings: eleven adjustments and a crop, with their clamps, the neutral test, the
// fingerprint that names developed previews, and their JSON text.
#pragma once

#include <cstdint>
#include <expected>
#include <ostream>
#include <string>
#include <string_view>

#include "base/json.h"

namespace brisolt::model {

// Fractions of the image; the default is the full frame.
struct Crop {
  float x = 0.0f;
  float y = 0.0f;
  float w = 1.0f;
  float h = 1.0f;

  // Size into [0.02, 1], position inside the frame, then a nearly full frame becomes exactly
  // (0, 0, 1, 1). Non-finite sizes become 1 and positions 0.
  Crop clamped() const;

  friend bool operator==(const Crop&, const Crop&) = default;
};

// The default is the neutral settings.
struct Develop {
  float exposure = 0.0f;
  float contrast = 0.0f;
  float highlights = 0.0f;
  float shadows = 0.0f;
  float whites = 0.0f;
  float blacks = 0.0f;
  float temperature = 0.0f;
  float tint = 0.0f;
  float vibrance = 0.0f;
  float saturation = 0.0f;
  float angle = 0.0f;
  Crop crop;

  // Every field into its range; a non-finite adjustment becomes 0, not a bound. Idempotent.
  Develop clamped() const;
  // All adjustments == 0 (so -0 counts, NaN does not) and exactly the full-frame crop.
  bool is_identity() const;
  // 64-bit FNV-1a of the JSON text of these settings as given (not clamped).
  uint64_t fingerprint() const;

  friend bool operator==(const Develop&, const Develop&) = default;
};

std::ostream& operator<<(std::ostream& os, const Crop& c);
std::ostream& operator<<(std::ostream& os, const Develop& d);

// Compact JSON with every number in the f32 number text; non-finite values are written as
// null (and then do not read back).
void write_json(json::Writer& w, const Crop& c);
void write_json(json::Writer& w, const Develop& d);
void write_json(std::string& out, const Crop& c);
void write_json(std::string& out, const Develop& d);
std::string to_json(const Develop& d);

// Object or array form; missing members take their neutral value, unknown ones are skipped,
// nothing is clamped. Errors carry no position.
[[nodiscard]] std::expected<Crop, json::Error> read_crop(const json::Value& v);
[[nodiscard]] std::expected<Develop, json::Error> read_develop(const json::Value& v);
// The same from text (as the catalog stores it); syntax errors carry their position.
[[nodiscard]] std::expected<Develop, json::Error> parse_develop(std::string_view text);

}  // namespace brisolt::model
