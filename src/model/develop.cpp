/*
 * Brings crop and develop settings into range, compares and hashes them, and converts them to and
 * from JSON. Tables of keys and member pointers, matched by index, drive writing, reading and the
 * identity check. The fingerprint hashes the written JSON, so it depends on the key order and
 * number format used there. Reading checks structure and types but not ranges: a caller that needs
 * values in range calls clamped() on the result.
 */
#include "model/develop.h"
#include "model/internal/keys.h"

#include <array>
#include <cmath>

namespace brisolt::model {
namespace {

// Any non-finite value becomes 0 rather than the nearest limit: an infinite exposure gives 0, not
// 5.
float clamp_adjustment(float v, float lo, float hi) {
  if (!std::isfinite(v)) return 0.0f;
  if (v < lo) return lo;
  if (v > hi) return hi;
  return v;
}

// Expects a finite `v`: a NaN fails both comparisons and would be returned unchanged.
// Crop::clamped substitutes a value for non-finite input first.
float clamp_finite(float v, float lo, float hi) {
  if (v < lo) return lo;
  if (v > hi) return hi;
  return v;
}

constexpr std::array<std::string_view, 4> kCropKeys = {"x", "y", "w", "h"};
// Same order as kCropKeys; the order is also that of the array form in read_crop.
constexpr std::array<float Crop::*, 4> kCropFields = {&Crop::x, &Crop::y, &Crop::w, &Crop::h};

// One entry longer than kDevelopFields: the last key, "crop" at index 11, has no float member and
// is handled separately. Reordering changes the written JSON, the fingerprints and the meaning of
// the array form.
constexpr std::array<std::string_view, 12> kDevelopKeys = {"exposure", "contrast",   "highlights",  "shadows",
                                                           "whites",   "blacks",     "temperature", "tint",
                                                           "vibrance", "saturation", "angle",       "crop"};
constexpr std::array<float Develop::*, 11> kDevelopFields = {
    &Develop::exposure, &Develop::contrast,   &Develop::highlights,  &Develop::shadows,
    &Develop::whites,   &Develop::blacks,     &Develop::temperature, &Develop::tint,
    &Develop::vibrance, &Develop::saturation, &Develop::angle};

using internal::key_index;

}  // namespace

// Sizes are settled before positions, because the largest allowed x is 1 - c.w. With w = 0.5 and x
// = 0.8, x becomes 0.5 and the crop ends at the right edge.
Crop Crop::clamped() const {
  Crop c;
  c.w = clamp_finite(std::isfinite(w) ? w : 1.0f, 0.02f, 1.0f);
  c.h = clamp_finite(std::isfinite(h) ? h : 1.0f, 0.02f, 1.0f);
  c.x = clamp_finite(std::isfinite(x) ? x : 0.0f, 0.0f, 1.0f - c.w);
  c.y = clamp_finite(std::isfinite(y) ? y : 0.0f, 0.0f, 1.0f - c.h);
  // Summed in exactly this order so every build agrees on which crops snap.
  float s = std::fabs(c.x) + std::fabs(c.y);
  // `s` adds up how far the crop is from the full frame. A width of 0.99995 with the rest at full
  // frame gives about 0.00005 and snaps to the default crop; a width of 0.999 gives about 0.001
  // and is kept.
  s = s + (1.0f - c.w);
  s = s + (1.0f - c.h);
  if (s < 0.0001f) return Crop{};
  return c;
}

// Starts from a default Develop and copies field by field, so a newly added field must be listed
// here or its value is lost.
Develop Develop::clamped() const {
  Develop d;
  d.exposure = clamp_adjustment(exposure, -5.0f, 5.0f);
  d.contrast = clamp_adjustment(contrast, -100.0f, 100.0f);
  d.highlights = clamp_adjustment(highlights, -100.0f, 100.0f);
  d.shadows = clamp_adjustment(shadows, -100.0f, 100.0f);
  d.whites = clamp_adjustment(whites, -100.0f, 100.0f);
  d.blacks = clamp_adjustment(blacks, -100.0f, 100.0f);
  d.temperature = clamp_adjustment(temperature, -100.0f, 100.0f);
  d.tint = clamp_adjustment(tint, -100.0f, 100.0f);
  d.vibrance = clamp_adjustment(vibrance, -100.0f, 100.0f);
  d.saturation = clamp_adjustment(saturation, -100.0f, 100.0f);
  d.angle = clamp_adjustment(angle, -45.0f, 45.0f);
  d.crop = crop.clamped();
  return d;
}

// Comparisons are exact: -0.0 counts as zero, a NaN counts as an edit, and a nearly full crop is
// an identity only once clamped() has snapped it.
bool Develop::is_identity() const {
  for (float Develop::* f : kDevelopFields) {
    if (!(this->*f == 0.0f)) return false;
  }
  return crop.x == 0.0f && crop.y == 0.0f && crop.w == 1.0f && crop.h == 1.0f;
}

// 64-bit FNV-1a over the JSON text: each byte is XORed in before the multiplication, and swapping
// the two steps would give different hashes. Values are hashed as they stand, without clamping.
uint64_t Develop::fingerprint() const {
  std::string text;
  text.reserve(128);
  write_json(text, *this);
  uint64_t h = 0xcbf29ce484222325ULL;
  for (unsigned char b : text) {
    h ^= b;
    h *= 0x100000001b3ULL;
  }
  return h;
}

std::ostream& operator<<(std::ostream& os, const Crop& c) {
  std::string s;
  write_json(s, c);
  return os << s;
}

std::ostream& operator<<(std::ostream& os, const Develop& d) { return os << to_json(d); }

void write_json(json::Writer& w, const Crop& c) {
  w.begin_object();
  for (size_t i = 0; i < kCropKeys.size(); ++i) {
    w.key(kCropKeys[i]);
    w.f32(c.*kCropFields[i]);
  }
  w.end_object();
}

void write_json(json::Writer& w, const Develop& d) {
  w.begin_object();
  for (size_t i = 0; i < kDevelopFields.size(); ++i) {
    w.key(kDevelopKeys[i]);
    w.f32(d.*kDevelopFields[i]);
  }
  // Written after the floats to match its last place in kDevelopKeys.
  w.key("crop");
  write_json(w, d.crop);
  w.end_object();
}

void write_json(std::string& out, const Crop& c) {
  json::Writer w(out);
  write_json(w, c);
}

void write_json(std::string& out, const Develop& d) {
  json::Writer w(out);
  write_json(w, d);
}

std::string to_json(const Develop& d) {
  std::string s;
  s.reserve(128);
  write_json(s, d);
  return s;
}

// Takes an object or an array. Absent fields keep their defaults and unknown keys are skipped, but
// a repeated known key is an error.
std::expected<Crop, json::Error> read_crop(const json::Value& v) {
  Crop c;
  if (v.is_object()) {
    unsigned seen = 0;
    for (const json::Member& m : v.as_object()) {
      int i = key_index(kCropKeys, m.key);
      if (i < 0) continue;
      // Bit i marks key i as seen: "y" has index 1 and sets mask 2, so a second "y" finds the bit
      // set. Negative indexes have been skipped before the shift.
      if (seen & (1u << i)) return std::unexpected(json::duplicate_field(m.key));
      seen |= 1u << i;
      auto f = json::read_f32(m.value);
      if (!f) return std::unexpected(std::move(f.error()));
      c.*kCropFields[static_cast<size_t>(i)] = *f;
    }
    return c;
  }
  if (v.is_array()) {
    const json::Array& a = v.as_array();
    for (size_t i = 0; i < a.size() && i < kCropFields.size(); ++i) {
      auto f = json::read_f32(a[i]);
      if (!f) return std::unexpected(std::move(f.error()));
      c.*kCropFields[i] = *f;
    }
    // Checked after the elements are read, so a bad value among the first four is reported ahead
    // of the excess length. A shorter array is accepted.
    if (a.size() > kCropFields.size()) {
      return std::unexpected(json::invalid_length(a.size(), json::elements_in_sequence(kCropFields.size())));
    }
    return c;
  }
  return std::unexpected(json::invalid_type(v, "struct Crop"));
}

std::expected<Develop, json::Error> read_develop(const json::Value& v) {
  Develop d;
  if (v.is_object()) {
    unsigned seen = 0;
    for (const json::Member& m : v.as_object()) {
      int i = key_index(kDevelopKeys, m.key);
      if (i < 0) continue;
      if (seen & (1u << i)) return std::unexpected(json::duplicate_field(m.key));
      seen |= 1u << i;
      // Index 11 equals the number of float fields, which singles out "crop"; it must not be used
      // to index kDevelopFields.
      if (static_cast<size_t>(i) == kDevelopFields.size()) {
        auto c = read_crop(m.value);
        if (!c) return std::unexpected(std::move(c.error()));
        d.crop = *c;
      } else {
        auto f = json::read_f32(m.value);
        if (!f) return std::unexpected(std::move(f.error()));
        d.*kDevelopFields[static_cast<size_t>(i)] = *f;
      }
    }
    return d;
  }
  if (v.is_array()) {
    const json::Array& a = v.as_array();
    // Bounded by the 12 keys, not the 11 floats, so that element 11 is reached and read as the
    // crop.
    for (size_t i = 0; i < a.size() && i < kDevelopKeys.size(); ++i) {
      if (i == kDevelopFields.size()) {
        auto c = read_crop(a[i]);
        if (!c) return std::unexpected(std::move(c.error()));
        d.crop = *c;
      } else {
        auto f = json::read_f32(a[i]);
        if (!f) return std::unexpected(std::move(f.error()));
        d.*kDevelopFields[i] = *f;
      }
    }
    if (a.size() > kDevelopKeys.size()) {
      return std::unexpected(json::invalid_length(a.size(), json::elements_in_sequence(kDevelopKeys.size())));
    }
    return d;
  }
  return std::unexpected(json::invalid_type(v, "struct Develop"));
}

// Syntax errors and errors from read_develop reach the caller through the same error type.
std::expected<Develop, json::Error> parse_develop(std::string_view text) {
  auto v = json::parse(text);
  if (!v) return std::unexpected(std::move(v.error()));
  return read_develop(*v);
}

}  // namespace brisolt::model
