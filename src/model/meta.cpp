/*
 * Converts capture times to and from text, and asset and file metadata to and from JSON. Capture
 * times are read by a forward-only scanner whose steps return fixed message texts, and their
 * values are range-checked only once the whole text has been read. Both record types go through
 * read_record, which matches members to positions in a key table and hands each position to a
 * per-record switch, so table order, switch cases and array form must agree. The writers emit
 * members in that same order. Asset members may be absent, while file members are all required.
 */
#include "model/meta.h"
#include "model/internal/keys.h"

#include <array>
#include <cmath>

#include "base/format.h"

namespace brisolt::model {
namespace {

// ---------------------------------------------------------------------------------------
// Capture time text

constexpr std::string_view kOutOfRange = "input is out of range";
// Used for a day its month lacks, such as 31 April; a number no date can have, such as month 13,
// is out of range instead.
constexpr std::string_view kImpossible = "no possible date and time matching input";
constexpr std::string_view kNotEnough = "input is not enough for unique date and time";
constexpr std::string_view kInvalid = "input contains invalid characters";
constexpr std::string_view kTooShort = "premature end of input";
constexpr std::string_view kTooLong = "trailing input";

// 2000 is a leap year and 1900 is not. The remainder tests against zero also hold for year 0 and
// negative years.
bool is_leap_year(int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

// `month` must already be within 1 to 12, since it indexes the table; both callers test it first.
unsigned days_in_month(int64_t year, unsigned month) {
  static constexpr unsigned kDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (month == 2 && is_leap_year(year)) return 29;
  return kDays[month - 1];
}

// Byte length of the Unicode white-space character at s[i], or 0.
size_t white_space_at(std::string_view s, size_t i) {
  // This reads without a bounds check, so the multi-byte tests below compare against s.size()
  // before calling b(1) or b(2).
  auto b = [&](size_t k) { return static_cast<unsigned char>(s[i + k]); };
  unsigned char c = b(0);
  if (c == ' ' || (c >= 0x09 && c <= 0x0d)) return 1;
  // U+0085 and the no-break space U+00A0.
  if (c == 0xc2 && i + 1 < s.size() && (b(1) == 0x85 || b(1) == 0xa0)) return 2;
  if (c == 0xe1 && i + 2 < s.size() && b(1) == 0x9a && b(2) == 0x80) return 3;  // U+1680
  if (c == 0xe3 && i + 2 < s.size() && b(1) == 0x80 && b(2) == 0x80) return 3;  // U+3000
  if (c == 0xe2 && i + 2 < s.size()) {
    unsigned char c1 = b(1);
    unsigned char c2 = b(2);
    // Takes in U+2000 to U+200A, the line and paragraph separators U+2028 and U+2029, and the
    // narrow no-break space U+202F.
    if (c1 == 0x80 && (c2 <= 0x8a || c2 == 0xa8 || c2 == 0xa9 || c2 == 0xaf)) return 3;
    if (c1 == 0x81 && c2 == 0x9f) return 3;  // U+205F
  }
  return 0;
}

// A cursor over text it does not own, so the text must outlive it. Errors are views of the
// constants above, and no allocation happens until a caller turns one into an Error.
class TimeScanner {
 public:
  explicit TimeScanner(std::string_view s) : s_(s) {}

  void skip_space() {
    while (i_ < s_.size()) {
      size_t n = white_space_at(s_, i_);
      if (n == 0) return;
      i_ += n;
    }
  }
  bool at_end() const { return i_ >= s_.size(); }
  // Call only when at_end() is false; there is no bounds check here.
  char peek() const { return s_[i_]; }
  void advance() { ++i_; }

  // Running out of text and meeting the wrong character give different errors, so the end is
  // tested first. The cursor moves only on a match.
  std::expected<void, std::string_view> literal(char c) {
    if (at_end()) return std::unexpected(kTooShort);
    if (s_[i_] != c) return std::unexpected(kInvalid);
    ++i_;
    return {};
  }

  // Between 1 and `max` ASCII digits.
  std::expected<int64_t, std::string_view> number(size_t max) {
    if (at_end()) return std::unexpected(kTooShort);
    if (!is_digit(s_[i_])) return std::unexpected(kInvalid);
    int64_t v = 0;
    size_t n = 0;
    while (n < max && i_ < s_.size() && is_digit(s_[i_])) {
      int d = s_[i_] - '0';
      // Tests whether v * 10 + d would overflow before computing it. With v at 922337203685477580,
      // a digit 7 still fits and an 8 is refused. Only the unlimited signed year can get this far.
      if (v > (INT64_MAX - d) / 10) return std::unexpected(kOutOfRange);
      v = v * 10 + d;
      ++i_;
      ++n;
    }
    return v;
  }

  // Digits after the point: the first nine give nanoseconds, the rest are ignored.
  std::expected<uint32_t, std::string_view> fraction() {
    if (at_end()) return std::unexpected(kTooShort);
    if (!is_digit(s_[i_])) return std::unexpected(kInvalid);
    uint32_t v = 0;
    size_t n = 0;
    while (i_ < s_.size() && is_digit(s_[i_])) {
      // Nine digits stay below 10^9 and so fit 32 bits. Later digits are consumed but dropped,
      // which truncates rather than rounds.
      if (n < 9) {
        v = v * 10 + static_cast<uint32_t>(s_[i_] - '0');
        ++n;
      }
      ++i_;
    }
    // Scales a short fraction up to nanoseconds: ".5" leaves v = 5 and n = 1, and eight
    // multiplications give 500000000.
    for (; n < 9; ++n) v *= 10;
    return v;
  }

 private:
  static bool is_digit(char c) { return c >= '0' && c <= '9'; }
  std::string_view s_;
  size_t i_ = 0;
};

// Declares `var` in the surrounding scope, or returns the scan error from the enclosing function
// as an owning Error. It expands to two statements, so it cannot be the unbraced body of an `if`,
// and names must differ within a scope.
#define BRISOLT_TRY_SCAN(var, expr) \
  auto var = (expr);                \
  if (!var) return std::unexpected(Error{std::string(var.error())})

// Accepts year-month-dayThour:minute:second with an optional fraction. White space may surround
// the fields and separators, but not split a sign from its year or a second from its decimal
// point: "00 .5" ends as trailing input.
std::expected<CaptureTime, Error> scan_capture_time(std::string_view text) {
  TimeScanner p(text);
  p.skip_space();
  if (p.at_end()) return std::unexpected(Error{std::string(kTooShort)});
  int64_t year = 0;
  if (p.peek() == '+' || p.peek() == '-') {
    bool negative = p.peek() == '-';
    p.advance();
    // A signed year may have more than four digits. The value is never negative here, so negating
    // it below cannot overflow.
    BRISOLT_TRY_SCAN(y, p.number(SIZE_MAX));
    year = negative ? -*y : *y;
  } else {
    // Without a sign at most four digits are taken, so "12024-01-01" reads 1202 and then fails on
    // the 4, where a hyphen is due.
    BRISOLT_TRY_SCAN(y, p.number(4));
    year = *y;
  }
  p.skip_space();
  BRISOLT_TRY_SCAN(dash1, p.literal('-'));
  p.skip_space();
  BRISOLT_TRY_SCAN(month, p.number(2));
  p.skip_space();
  BRISOLT_TRY_SCAN(dash2, p.literal('-'));
  p.skip_space();
  BRISOLT_TRY_SCAN(day, p.number(2));
  p.skip_space();
  // A date alone names no single moment.
  if (p.at_end()) return std::unexpected(Error{std::string(kNotEnough)});
  // Only an upper-case T is accepted; a space in its place is skipped above and does not count as
  // the separator.
  BRISOLT_TRY_SCAN(t, p.literal('T'));
  p.skip_space();
  BRISOLT_TRY_SCAN(hour, p.number(2));
  p.skip_space();
  BRISOLT_TRY_SCAN(colon1, p.literal(':'));
  p.skip_space();
  BRISOLT_TRY_SCAN(minute, p.number(2));
  p.skip_space();
  BRISOLT_TRY_SCAN(colon2, p.literal(':'));
  p.skip_space();
  BRISOLT_TRY_SCAN(second, p.number(2));
  uint32_t nanos = 0;
  if (!p.at_end() && p.peek() == '.') {
    p.advance();
    BRISOLT_TRY_SCAN(f, p.fraction());
    nanos = *f;
  }
  p.skip_space();
  if (!p.at_end()) return std::unexpected(Error{std::string(kTooLong)});

  // Ranges are tested after the syntax, so "2024-13-01" is reported as not enough input, not as
  // out of range. Second 60 is let through for leap seconds, in any minute.
  if (year < kMinCaptureYear || year > kMaxCaptureYear || *month < 1 || *month > 12 || *day < 1 || *day > 31 ||
      *hour > 23 || *minute > 59 || *second > 60) {
    return std::unexpected(Error{std::string(kOutOfRange)});
  }
  // Days 1 to 31 passed above, so this catches dates like 30 February; the month is known to be a
  // valid index by now.
  if (static_cast<unsigned>(*day) > days_in_month(year, static_cast<unsigned>(*month))) {
    return std::unexpected(Error{std::string(kImpossible)});
  }
  CaptureTime ct;
  ct.year = static_cast<int32_t>(year);
  // The range checks keep this and the following fields within a byte, so the casts lose nothing.
  ct.month = static_cast<uint8_t>(*month);
  ct.day = static_cast<uint8_t>(*day);
  ct.hour = static_cast<uint8_t>(*hour);
  ct.minute = static_cast<uint8_t>(*minute);
  ct.second = static_cast<uint8_t>(*second);
  ct.nanos = nanos;
  return ct;
}

#undef BRISOLT_TRY_SCAN

// ---------------------------------------------------------------------------------------
// JSON helpers

template <typename T>
std::expected<void, json::Error> assign(std::optional<T>& slot, std::expected<T, json::Error> r) {
  // On failure the slot keeps its old value and the error moves on to the caller.
  if (!r) return std::unexpected(std::move(r.error()));
  slot = std::move(*r);
  return {};
}

// The overload for plain members. For an optional slot paired with a plain result, T would be
// deduced two ways here, so the overload above is chosen.
template <typename T>
std::expected<void, json::Error> assign(T& slot, std::expected<T, json::Error> r) {
  if (!r) return std::unexpected(std::move(r.error()));
  slot = std::move(*r);
  return {};
}

using internal::key_index;

// Takes only the array [latitude, longitude]. The elements are read before the length is judged,
// so a lone bad latitude is reported as such, not as a short tuple.
std::expected<GpsPosition, json::Error> read_gps(const json::Value& v) {
  constexpr std::string_view kTuple = "a tuple of size 2";
  if (!v.is_array()) return std::unexpected(json::invalid_type(v, kTuple));
  const json::Array& a = v.as_array();
  if (a.empty()) return std::unexpected(json::invalid_length(0, kTuple));
  auto lat = json::read_f64(a[0]);
  if (!lat) return std::unexpected(std::move(lat.error()));
  if (a.size() < 2) return std::unexpected(json::invalid_length(1, kTuple));
  auto lon = json::read_f64(a[1]);
  if (!lon) return std::unexpected(std::move(lon.error()));
  if (a.size() > 2) {
    return std::unexpected(json::invalid_length(a.size(), json::elements_in_sequence(2)));
  }
  return GpsPosition{*lat, *lon};
}

// A key's position here is its case number in read_asset_meta_field and its place in the array
// form. Reordering the table alone would store values in the wrong members.
constexpr std::array<std::string_view, 13> kAssetMetaKeys = {"capture_time", "capture_offset_minutes",
                                                             "camera_make",  "camera_model",
                                                             "lens",         "width",
                                                             "height",       "orientation",
                                                             "gps",          "iso",
                                                             "exposure",     "aperture",
                                                             "focal_length"};

std::expected<void, json::Error> read_asset_meta_field(AssetMeta& m, size_t i, const json::Value& v) {
  // A null leaves the member empty in both forms. In an object it still counts as seen, so a
  // second member with the same key fails as a duplicate.
  if (v.is_null()) return {};  // absent
  switch (i) {
    case 0: return assign(m.capture_time, read_capture_time(v));
    case 1: return assign(m.capture_offset_minutes, json::read_i16(v));
    case 2: return assign(m.camera_make, json::read_string(v));
    case 3: return assign(m.camera_model, json::read_string(v));
    case 4: return assign(m.lens, json::read_string(v));
    case 5: return assign(m.width, json::read_u32(v));
    case 6: return assign(m.height, json::read_u32(v));
    case 7: return assign(m.orientation, json::read_u8(v));
    case 8: return assign(m.gps, read_gps(v));
    case 9: return assign(m.iso, json::read_u32(v));
    case 10: return assign(m.exposure, json::read_string(v));
    case 11: return assign(m.aperture, json::read_f32(v));
    case 12: return assign(m.focal_length, json::read_f32(v));
    // Not reached through read_record, which passes positions below the table's size.
    default: break;
  }
  return std::unexpected(json::Error("unreachable AssetMeta field"));
}

constexpr std::array<std::string_view, 7> kFileMetaKeys = {"file", "role",   "blake3", "sha256",
                                                           "size", "format", "name"};

// There is no shortcut for null, unlike the asset fields: it goes to the member's own reader, and
// for the file id that is an invalid type. Case numbers follow kFileMetaKeys.
std::expected<void, json::Error> read_file_meta_field(FileMeta& m, size_t i, const json::Value& v) {
  switch (i) {
    case 0: return assign(m.file, read_id<FileId>(v));
    case 1: return assign(m.role, read_enum<FileRole>(v));
    case 2: return assign(m.blake3, json::read_string(v));
    case 3: return assign(m.sha256, json::read_string(v));
    case 4: return assign(m.size, json::read_u64(v));
    case 5: return assign(m.format, json::read_string(v));
    case 6: return assign(m.name, json::read_string(v));
    default: break;
  }
  return std::unexpected(json::Error("unreachable FileMeta field"));
}

// Reads a record of N fields from the object or array form. `all_required` decides whether a
// missing object member fails (the array form always needs all N).
template <typename Record, size_t N, typename ReadField>
std::expected<Record, json::Error> read_record(const json::Value& v, Record record,
                                               const std::array<std::string_view, N>& keys, bool all_required,
                                               std::string_view struct_name, ReadField read_field) {
  if (v.is_object()) {
    // One bit per key, so a record can have at most 32 fields; the tables here have 13 and 7.
    uint32_t seen = 0;
    for (const json::Member& m : v.as_object()) {
      int i = key_index(keys, m.key);
      if (i < 0) continue;
      if (seen & (1u << i)) return std::unexpected(json::duplicate_field(m.key));
      // Marked before the value is read, so presence does not depend on what the member holds.
      seen |= 1u << i;
      auto r = read_field(record, static_cast<size_t>(i), m.value);
      if (!r) return std::unexpected(std::move(r.error()));
    }
    if (all_required) {
      // Walks the table, not the input, so with several members missing the first in table order
      // is named.
      for (size_t i = 0; i < N; ++i) {
        if (!(seen & (1u << i))) return std::unexpected(json::missing_field(keys[i]));
      }
    }
    // Members that were not in the input keep the values `record` was passed in with.
    return record;
  }
  if (v.is_array()) {
    const json::Array& a = v.as_array();
    // Reads what both sides have before the length is judged, so a bad element is reported ahead
    // of a wrong count. The bound on N also keeps surplus elements from reaching read_field.
    for (size_t i = 0; i < a.size() && i < N; ++i) {
      auto r = read_field(record, i, a[i]);
      if (!r) return std::unexpected(std::move(r.error()));
    }
    // An asset array of 12 elements fails here, asking for "struct AssetMeta with 13 elements",
    // even though object members may be left out.
    if (a.size() < N) {
      return std::unexpected(json::invalid_length(a.size(), fmt::format("struct {} with {} elements", struct_name, N)));
    }
    if (a.size() > N) {
      return std::unexpected(json::invalid_length(a.size(), json::elements_in_sequence(N)));
    }
    return record;
  }
  return std::unexpected(json::invalid_type(v, fmt::format("struct {}", struct_name)));
}

template <typename T>
void write_optional_string(json::Writer& w, const std::optional<T>& s) {
  if (s) {
    w.string(*s);
  } else {
    w.null();
  }
}

template <typename T>
void write_optional_unsigned(json::Writer& w, const std::optional<T>& n) {
  if (n) {
    // Narrower types widen to 64 bits here, so an 8-bit orientation is written as a number and not
    // as a character.
    w.u64(*n);
  } else {
    w.null();
  }
}

void write_optional_f32(json::Writer& w, const std::optional<float>& f) {
  // JSON has no text for NaN or infinity, so these become null, which read_asset_meta then takes
  // as an absent value.
  if (f && std::isfinite(*f)) {
    w.f32(*f);
  } else {
    w.null();
  }
}

}  // namespace

std::optional<CaptureTime> CaptureTime::make(int32_t year, unsigned month, unsigned day, unsigned hour, unsigned minute,
                                             unsigned second, uint32_t nanos) {
  // The month is tested before days_in_month uses it as an index, and short-circuiting keeps that
  // order. The limits match the scanner's, with second 60 allowed, but the caller does not learn
  // which part failed: 29 February 2023 just gives nullopt.
  if (year < kMinCaptureYear || year > kMaxCaptureYear || month < 1 || month > 12 || day < 1 ||
      day > days_in_month(year, month) || hour > 23 || minute > 59 || second > 60 || nanos > 999'999'999) {
    return std::nullopt;
  }
  return CaptureTime{year,
                     static_cast<uint8_t>(month),
                     static_cast<uint8_t>(day),
                     static_cast<uint8_t>(hour),
                     static_cast<uint8_t>(minute),
                     static_cast<uint8_t>(second),
                     nanos};
}

void append_capture_time(std::string& out, const CaptureTime& t) {
  // Years of up to four digits are written bare because the scanner reads no more than four
  // without a sign.
  if (t.year >= 0 && t.year <= 9999) {
    fmt::format_to(std::back_inserter(out), "{:04}", t.year);
  } else {
    // The width of five includes the sign, so year -5 becomes "-0005" and 12024 becomes "+12024".
    fmt::format_to(std::back_inserter(out), "{:+05}", t.year);
  }
  fmt::format_to(std::back_inserter(out), "-{:02}-{:02}T{:02}:{:02}:{:02}", t.month, t.day, t.hour, t.minute, t.second);
  if (t.nanos == 0) return;
  // Uses the shortest of 3, 6 or 9 digits that loses nothing: 500000000 gives ".500", 250000 gives
  // ".000250" and 1500 gives ".000001500". The padding zeros matter, since the scanner reads
  // digits from the left.
  if (t.nanos % 1'000'000 == 0) {
    fmt::format_to(std::back_inserter(out), ".{:03}", t.nanos / 1'000'000);
  } else if (t.nanos % 1'000 == 0) {
    fmt::format_to(std::back_inserter(out), ".{:06}", t.nanos / 1'000);
  } else {
    fmt::format_to(std::back_inserter(out), ".{:09}", t.nanos);
  }
}

std::string format_capture_time(const CaptureTime& t) {
  std::string s;
  append_capture_time(s, t);
  return s;
}

std::expected<CaptureTime, Error> parse_capture_time(std::string_view text) { return scan_capture_time(text); }

std::ostream& operator<<(std::ostream& os, const CaptureTime& t) { return os << format_capture_time(t); }

std::ostream& operator<<(std::ostream& os, const AssetMeta& m) {
  std::string s;
  write_json(s, m);
  return os << s;
}

std::ostream& operator<<(std::ostream& os, const FileMeta& m) {
  std::string s;
  write_json(s, m);
  return os << s;
}

// Absent members are written as null rather than left out, so the object has all 13 keys, in the
// order of kAssetMetaKeys.
void write_json(json::Writer& w, const AssetMeta& m) {
  w.begin_object();
  w.key("capture_time");
  if (m.capture_time) {
    std::string text;
    append_capture_time(text, *m.capture_time);
    w.string(text);
  } else {
    w.null();
  }
  w.key("capture_offset_minutes");
  if (m.capture_offset_minutes) {
    // Written as signed, since an offset can be negative.
    w.i64(*m.capture_offset_minutes);
  } else {
    w.null();
  }
  w.key("camera_make");
  write_optional_string(w, m.camera_make);
  w.key("camera_model");
  write_optional_string(w, m.camera_model);
  w.key("lens");
  write_optional_string(w, m.lens);
  w.key("width");
  write_optional_unsigned(w, m.width);
  w.key("height");
  write_optional_unsigned(w, m.height);
  w.key("orientation");
  write_optional_unsigned(w, m.orientation);
  w.key("gps");
  // A pair with a non-finite coordinate would be written as a text no reader accepts.
  if (m.gps && std::isfinite(m.gps->latitude) && std::isfinite(m.gps->longitude)) {
    w.begin_array();
    w.f64(m.gps->latitude);
    w.f64(m.gps->longitude);
    w.end_array();
  } else {
    w.null();
  }
  w.key("iso");
  write_optional_unsigned(w, m.iso);
  w.key("exposure");
  write_optional_string(w, m.exposure);
  w.key("aperture");
  write_optional_f32(w, m.aperture);
  w.key("focal_length");
  write_optional_f32(w, m.focal_length);
  w.end_object();
}

void write_json(std::string& out, const AssetMeta& m) {
  json::Writer w(out);
  write_json(w, m);
}

// Writes all seven members, since read_file_meta refuses an object lacking one.
void write_json(json::Writer& w, const FileMeta& m) {
  w.begin_object();
  w.key("file");
  write_json(w, m.file);
  w.key("role");
  write_enum(w, m.role);
  w.key("blake3");
  w.string(m.blake3);
  w.key("sha256");
  w.string(m.sha256);
  w.key("size");
  w.u64(m.size);
  w.key("format");
  w.string(m.format);
  w.key("name");
  w.string(m.name);
  w.end_object();
}

void write_json(std::string& out, const FileMeta& m) {
  json::Writer w(out);
  write_json(w, m);
}

std::expected<CaptureTime, json::Error> read_capture_time(const json::Value& v) {
  if (!v.is_string()) {
    return std::unexpected(json::invalid_type(v, "a formatted date and time string"));
  }
  auto t = parse_capture_time(v.as_string());
  // The parse message is passed on as it is, without a prefix such as read_uuid adds.
  if (!t) return std::unexpected(json::Error(std::move(t.error().message)));
  return *t;
}

std::expected<AssetMeta, json::Error> read_asset_meta(const json::Value& v) {
  // Starts from an empty record and requires nothing, so {} gives metadata with no members set.
  return read_record(v, AssetMeta{}, kAssetMetaKeys, false, "AssetMeta", read_asset_meta_field);
}

// The id is built from bytes because a default FileId would draw a fresh one from the generator on
// each read.
std::expected<FileMeta, json::Error> read_file_meta(const json::Value& v) {
  // The placeholder id is never returned: every member is required.
  FileMeta blank{FileId::from_bytes(UuidBytes{}), FileRole::original, {}, {}, 0, {}, {}};
  return read_record(v, std::move(blank), kFileMetaKeys, true, "FileMeta", read_file_meta_field);
}

}  // namespace brisolt::model
