// What a photo brings into a library: its capture metadata (`AssetMeta`) and the description
// of each stored file (`FileMeta`), with their JSON text.
#pragma once

#include <compare>
#include <cstdint>
#include <expected>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>

#include "base/json.h"
#include "model/error.h"
#include "model/ids.h"
#include "model/values.h"

namespace brisolt::model {

// A date and time without zone, to the nanosecond. `second` 60 is a leap second. Fields
// compare in declaration order, which is time order.
struct CaptureTime {
  int32_t year = 1970;
  uint8_t month = 1;   // 1..12
  uint8_t day = 1;     // 1..31, a day of that month
  uint8_t hour = 0;    // 0..23
  uint8_t minute = 0;  // 0..59
  uint8_t second = 0;  // 0..60
  uint32_t nanos = 0;  // 0..999'999'999

  // The time when every field is in range and the day exists, else none.
  static std::optional<CaptureTime> make(int32_t year, unsigned month, unsigned day, unsigned hour, unsigned minute,
                                         unsigned second, uint32_t nanos = 0);

  friend auto operator<=>(const CaptureTime&, const CaptureTime&) = default;
};

// Years a capture time may hold.
inline constexpr int32_t kMinCaptureYear = -262144;
inline constexpr int32_t kMaxCaptureYear = 262143;

// "2024-05-01T12:00:00", with ".250" / ".000001" / 9 digits only when there is a fraction
// (the fewest of 3, 6, 9 that hold it exactly). Years outside 0..9999 carry a sign and at
// least four digits. This text sorts in time order for years 0..9999.
std::string format_capture_time(const CaptureTime& t);
void append_capture_time(std::string& out, const CaptureTime& t);

// The inverse, lenient about white space between the parts (not inside numbers, not before the
// fraction's point). Fails with one of: "input is out of range" (a part beyond its range),
// "no possible date and time matching input" (a day the month does not have), "input is not
// enough for unique date and time" (a date with no time after it), "input contains invalid
// characters", "premature end of input", "trailing input".
[[nodiscard]] std::expected<CaptureTime, Error> parse_capture_time(std::string_view text);

std::ostream& operator<<(std::ostream& os, const CaptureTime& t);

struct GpsPosition {
  double latitude = 0.0;
  double longitude = 0.0;
  friend bool operator==(const GpsPosition&, const GpsPosition&) = default;
};

// Every field optional: absent when unknown.
struct AssetMeta {
  std::optional<CaptureTime> capture_time;
  std::optional<int16_t> capture_offset_minutes;
  std::optional<std::string> camera_make;
  std::optional<std::string> camera_model;
  std::optional<std::string> lens;
  std::optional<uint32_t> width;
  std::optional<uint32_t> height;
  std::optional<uint8_t> orientation;
  std::optional<GpsPosition> gps;
  std::optional<uint32_t> iso;
  std::optional<std::string> exposure;  // display text, e.g. "1/250"
  std::optional<float> aperture;
  std::optional<float> focal_length;

  friend bool operator==(const AssetMeta&, const AssetMeta&) = default;
};

struct FileMeta {
  FileId file;
  FileRole role = FileRole::original;
  std::string blake3;  // hex, taken as given
  std::string sha256;  // hex, taken as given
  uint64_t size = 0;
  std::string format;
  std::string name;

  friend bool operator==(const FileMeta&, const FileMeta&) = default;
};

std::ostream& operator<<(std::ostream& os, const AssetMeta& m);
std::ostream& operator<<(std::ostream& os, const FileMeta& m);

// All thirteen members, absent ones as null. A gps pair, aperture or focal length that is not
// finite is written as absent (null), so the text always reads back.
void write_json(json::Writer& w, const AssetMeta& m);
void write_json(std::string& out, const AssetMeta& m);
void write_json(json::Writer& w, const FileMeta& m);
void write_json(std::string& out, const FileMeta& m);

// Object form (any order, unknown members skipped, duplicates refused) or array form with the
// fields by position. For AssetMeta a missing member or null is an absent field; for FileMeta
// every member is required.
[[nodiscard]] std::expected<AssetMeta, json::Error> read_asset_meta(const json::Value& v);
[[nodiscard]] std::expected<FileMeta, json::Error> read_file_meta(const json::Value& v);
// A capture time from a JSON string ("a formatted date and time string").
[[nodiscard]] std::expected<CaptureTime, json::Error> read_capture_time(const json::Value& v);

}  // namespace brisolt::model
