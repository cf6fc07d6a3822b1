/*
 * Checks the EXIF reader against blocks built in memory, so the expected result of each case can
 * be worked out from the values written. The first tests feed text and numbers straight to the
 * parsing helpers; the rest pass bytes to read_exif. A small fixture fills a camera block, and
 * table rows put entries ahead of it and edit a copy of the full expected result. Later tests
 * truncate blocks, wrap them in JPEG, PNG and WebP, or bury them in foreign data that must be
 * scanned. Many cases run in both byte orders.
 */
#include "metadata/exif.h"

#include <cmath>
#include <cstring>
#include <functional>

#include <gtest/gtest.h>

#include "metadata/containers.h"
#include "support/metadata_tiff_writer.h"

namespace brisolt::metadata {
namespace {

using brisolt::testing::TiffWriter;
using testing::Bytes;
using testing::bytes_of;

// Tag numbers in decimal. Tests write the tags on this line to the main directory and those on the
// next three lines to the Exif directory; GPS tags 1 to 4 appear as plain numbers.
constexpr std::uint16_t kMake = 271, kModel = 272, kOrientation = 274, kDateTime = 306;
constexpr std::uint16_t kExposure = 33434, kFNumber = 33437, kIso = 34855;
constexpr std::uint16_t kOriginal = 36867, kDigitized = 36868, kOffsetTime = 36880, kOffsetOriginal = 36881;
constexpr std::uint16_t kFocal = 37386, kPixelX = 40962, kPixelY = 40963, kLens = 42036;

// Dereferences the result of make unchecked, so the arguments must form a valid date and time.
// Expected values for refused dates use nullopt instead.
model::CaptureTime at(int y, unsigned mo, unsigned d, unsigned h, unsigned mi, unsigned s) {
  return *model::CaptureTime::make(y, mo, d, h, mi, s);
}

// Views the characters as bytes without copying, so the text must outlive the span. The length
// comes from the view, which lets embedded NULs through.
std::span<const std::uint8_t> span_of(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

TEST(ExifText, DateTimeTable) {
  struct Row {
    const char* name;
    std::string_view text;
    std::optional<model::CaptureTime> expected;
  };
  // Digits and separators must sit at fixed positions. The one-digit month row carries a trailing
  // space to reach 19 characters, so it is refused for its layout and not for its length.
  const Row rows[] = {
      {"plain", "2023:07:14 18:05:09", at(2023, 7, 14, 18, 5, 9)},
      {"sub-seconds after the 19th character are ignored", "2023:07:14 18:05:09.123", at(2023, 7, 14, 18, 5, 9)},
      {"zero date", "0000:00:00 00:00:00", std::nullopt},
      {"blank", "    :  :     :  :  ", std::nullopt},
      {"29 February of a common year", "2023:02:29 12:00:00", std::nullopt},
      {"29 February of a leap year", "2024:02:29 12:00:00", at(2024, 2, 29, 12, 0, 0)},
      {"31 April", "2023:04:31 12:00:00", std::nullopt},
      {"hour 23 ok", "2023:07:14 23:59:59", at(2023, 7, 14, 23, 59, 59)},
      {"hour 24", "2023:07:14 24:00:00", std::nullopt},
      {"minute 60", "2023:07:14 23:60:00", std::nullopt},
      {"leap second refused", "2023:07:14 23:59:60", std::nullopt},
      {"ISO dashes", "2023-07-14 18:05:09", std::nullopt},
      {"T separator", "2023:07:14T18:05:09", std::nullopt},
      {"one digit month", "2023:7:14 18:05:09 ", std::nullopt},
      {"too short", "2023:07:14 18:05", std::nullopt},
      {"sign in a number", "2023:+7:14 18:05:09", std::nullopt},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(exif::parse_datetime(span_of(row.text)), row.expected);
  }
}

TEST(ExifText, OffsetTable) {
  struct Row {
    const char* name;
    std::string_view text;
    std::optional<std::int16_t> expected;
  };
  // The result is in minutes with the sign applied to the whole: -03:30 is -(3 * 60 + 30) = -210.
  // Applying it to the hours alone would lose it in -00:30, where the hours are zero. The upper
  // limit is that of int16: 546 * 60 + 7 = 32767, and one minute more is refused rather than
  // wrapped.
  const Row rows[] = {
      {"plus two", "+02:00", 120},
      {"minus three and a half", "-03:30", -210},
      {"zero", "+00:00", 0},
      {"minus half an hour", "-00:30", -30},
      {"no colon", "+0530", std::nullopt},
      {"Z", "Z", std::nullopt},
      {"no sign", "05:30", std::nullopt},
      {"seconds", "+05:30:00", std::nullopt},
      {"empty hours", "+:30", std::nullopt},
      {"empty minutes", "+05:", std::nullopt},
      {"letters", "+0a:00", std::nullopt},
      {"largest that fits", "+546:07", 32767},
      {"one past the largest", "+546:08", std::nullopt},
      {"hours beyond 16 bits", "+99999:00", std::nullopt},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(exif::parse_offset(row.text), row.expected);
  }
}

TEST(ExifText, ExposureTable) {
  struct Row {
    double seconds;
    const char* expected;
  };
  // Values between 0 and 1 become 1/n with n rounded to the nearest integer: 1 / 0.6 = 1.67 gives
  // 1/2, and 1 / 0.8 = 1.25 gives 1/1. Zero, negative values and those from 1 up are printed as
  // decimals with at most one digit, dropping a zero fraction. 1.25 must round up to 1.3, which a
  // formatter that rounds ties to even would print as 1.2.
  const Row rows[] = {
      {1.0 / 4000, "1/4000"}, {1.0 / 250, "1/250"}, {1.3, "1.3"},          {0.6, "1/2"},   {0.3, "1/3"},
      {0.8, "1/1"},           {2.5, "2.5"},         {30.0, "30"},          {1.0, "1"},     {0.0, "0"},
      {1.25, "1.3"},          {-2.5, "-2.5"},       {1e10, "10000000000"}, {0.999, "1/1"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.expected);
    EXPECT_EQ(exif::exposure_text(row.seconds), row.expected);
  }
}

// Directories of a test EXIF block.
struct Dirs {
  // The writer starts with directory 0 already present, so only the other two need add_dir.
  int main = 0;
  // Stays -1 until block() creates the directory; the same holds for gps.
  int exif = -1;
  int gps = -1;
};

// Builds a TIFF block in the chosen byte order with Exif and GPS directories linked from the main
// one. The links are added before fill runs, so they come first in the main directory, and both
// directories exist even when fill writes nothing to them.
Bytes block(bool little, const std::function<void(TiffWriter&, Dirs)>& fill) {
  TiffWriter w(little);
  Dirs d;
  d.exif = w.add_dir();
  d.gps = w.add_dir();
  w.link(d.main, exif::kExifIfdPointer, d.exif);
  w.link(d.main, exif::kGpsIfdPointer, d.gps);
  fill(w, d);
  return w.build();
}

using Dms = std::vector<std::pair<std::uint32_t, std::uint32_t>>;
// Degrees, minutes and seconds as fractions: 52 + 22/60 + 12/3600 = 52.37.
const Dms kLat = {{52, 1}, {22, 1}, {12, 1}};
// 4 + 53/60 + 42/3600 = 4.895.
const Dms kLon = {{4, 1}, {53, 1}, {42, 1}};

// Appends a complete set of fields. Table rows call it after writing their own entries, so a tag
// set by the row comes first and this one becomes a later duplicate that the reader must ignore.
// Calling it first would make the row's entry have no effect.
void full_camera(TiffWriter& w, Dirs d) {
  w.ascii(d.main, kMake, "Canon");
  w.ascii(d.main, kModel, "Canon EOS R5");
  w.shorts(d.main, kOrientation, {6});
  // A day later than the original date below, so a result shows which of the two tags was read.
  w.ascii(d.main, kDateTime, "2023:07:15 10:00:00");
  w.ascii(d.exif, kOriginal, "2023:07:14 18:05:09");
  w.ascii(d.exif, kOffsetOriginal, "+02:00");
  w.ascii(d.exif, kLens, "RF24-105mm F4 L IS USM");
  w.longs(d.exif, kPixelX, {8192});
  w.shorts(d.exif, kPixelY, {5464});
  w.shorts(d.exif, kIso, {400});
  w.rationals(d.exif, kExposure, {{1, 250}});
  w.rationals(d.exif, kFNumber, {{28, 10}});
  w.rationals(d.exif, kFocal, {{50, 1}});
  w.ascii(d.gps, 1, "N");
  w.rationals(d.gps, 2, kLat);
  w.ascii(d.gps, 3, "E");
  w.rationals(d.gps, 4, kLon);
}

// The result of reading full_camera alone. Keep the two in step: each row of the field table
// starts from this value and changes just the fields its entries affect.
model::AssetMeta full_expected() {
  model::AssetMeta m;
  // Taken from DateTimeOriginal, which outranks the main directory's DateTime.
  m.capture_time = at(2023, 7, 14, 18, 5, 9);
  m.capture_offset_minutes = 120;
  m.camera_make = "Canon";
  m.camera_model = "Canon EOS R5";
  m.lens = "RF24-105mm F4 L IS USM";
  m.width = 8192;
  m.height = 5464;
  m.orientation = 6;
  m.gps = model::GpsPosition{52.37, 4.895};
  m.iso = 400;
  m.exposure = "1/250";
  // Compared exactly later, so 28/10 must end up as the same float as this literal.
  m.aperture = 2.8f;
  m.focal_length = 50.0f;
  return m;
}

// The ASSERT lines return from this helper only; a caller carries on after a failure here.
void expect_meta(const std::optional<model::AssetMeta>& got, const model::AssetMeta& want) {
  ASSERT_TRUE(got.has_value());
  model::AssetMeta a = *got, b = want;
  // Coordinates are sums of quotients: compare them closely, the rest exactly.
  ASSERT_EQ(a.gps.has_value(), b.gps.has_value()) << *got;
  if (a.gps) {
    EXPECT_NEAR(a.gps->latitude, b.gps->latitude, 1e-9);
    EXPECT_NEAR(a.gps->longitude, b.gps->longitude, 1e-9);
    // The coordinates have been compared by now. Making them identical keeps tiny rounding
    // differences out of the exact comparison below.
    a.gps = b.gps;
  }
  EXPECT_EQ(a, b) << "got " << *got << "\nwant " << want;
}

TEST(ReadExif, FieldTable) {
  struct Row {
    const char* name;
    // Writes the row's own entries and then calls full_camera, in that order, because the first
    // entry of a tag wins.
    std::function<void(TiffWriter&, Dirs)> fill;
    std::function<void(model::AssetMeta&)> change;  // from full_expected()
  };
  const std::vector<Row> rows = {
      {"every field", full_camera, [](model::AssetMeta&) {}},
      {"make padded with NULs and spaces",
       [](TiffWriter& w, Dirs d) {
         // The count of 12 covers the eight characters and four NULs. Leading and trailing padding
         // must both go, leaving the usual make.
         w.bytes(d.main, kMake, 2, 12, bytes_of(std::string_view(" Canon  \0\0\0\0", 12)));
         full_camera(w, d);
       },
       [](model::AssetMeta&) {}},
      {"spaces then NULs inside the first string",
       [](TiffWriter& w, Dirs d) {
         w.bytes(d.main, kModel, 2, 8, bytes_of(std::string_view("EOS \t\n\0\0", 8)));
         full_camera(w, d);
       },
       [](model::AssetMeta& m) { m.camera_model = "EOS"; }},
      {"make of spaces only",
       [](TiffWriter& w, Dirs d) {
         // Text that is empty after trimming counts as absent, not as an empty string. The valid
         // make added later by full_camera does not replace it: the first entry decides even when
         // it is unusable.
         w.ascii(d.main, kMake, "    ");
         full_camera(w, d);
       },
       [](model::AssetMeta& m) { m.camera_make.reset(); }},
      {"make as SHORT is absent, the rest still read",
       [](TiffWriter& w, Dirs d) {
         // In big-endian order these bytes spell CANO, so the type has to be checked before the
         // bytes are taken as text.
         w.shorts(d.main, kMake, {0x4341, 0x4E4F});
         full_camera(w, d);
       },
       [](model::AssetMeta& m) { m.camera_make.reset(); }},
      {"make with invalid UTF-8 is repaired",
       [](TiffWriter& w, Dirs d) {
         // The byte FF can't occur in UTF-8 and is replaced by U+FFFD, encoded as EF BF BD; the
         // characters around it are kept.
         w.ascii(d.main, kMake, "Ca\xFFnon");
         full_camera(w, d);
       },
       [](model::AssetMeta& m) { m.camera_make = "Ca\xEF\xBF\xBDnon"; }},
      {"make with zero count",
       [](TiffWriter& w, Dirs d) {
         w.bytes(d.main, kMake, 2, 0, {});
         full_camera(w, d);
       },
       [](model::AssetMeta& m) { m.camera_make.reset(); }},
      {"make whose data lies past the end",
       [](TiffWriter& w, Dirs d) {
         // Only this entry is lost. A bad data offset must not stop the reading of the entries
         // after it.
         w.raw_entry(d.main, kMake, 2, 40, 0x00FFFFF0);
         full_camera(w, d);
       },
       [](model::AssetMeta& m) { m.camera_make.reset(); }},
      {"make with a count that overflows 32 bits when sized",
       [](TiffWriter& w, Dirs d) {
         // Offset 16 plus this count wraps to 15 in 32 bits, which would pass a simple bounds
         // check. The range has to be tested in wider arithmetic or by subtraction.
         w.raw_entry(d.main, kMake, 2, 0xFFFFFFFF, 16);
         full_camera(w, d);
       },
       [](model::AssetMeta& m) { m.camera_make.reset(); }},
      {"orientation 9",
       [](TiffWriter& w, Dirs d) {
         // Orientation is kept from 1 to 8. This row and the next step just outside that range,
         // and the LONG 8 and BYTE 1 rows sit on its ends.
         w.shorts(d.main, kOrientation, {9});
         full_camera(w, d);
       },
       [](model::AssetMeta& m) { m.orientation.reset(); }},
      {"orientation 0",
       [](TiffWriter& w, Dirs d) {
         w.shorts(d.main, kOrientation, {0});
         full_camera(w, d);
       },
       [](model::AssetMeta& m) { m.orientation.reset(); }},
      {"orientation as LONG 8",
       [](TiffWriter& w, Dirs d) {
         w.longs(d.main, kOrientation, {8});
         full_camera(w, d);
       },
       [](model::AssetMeta& m) { m.orientation = 8; }},
      {"orientation as BYTE 1",
       [](TiffWriter& w, Dirs d) {
         w.u8s(d.main, kOrientation, {1});
         full_camera(w, d);
       },
       [](model::AssetMeta& m) { m.orientation = 1; }},
      {"orientation as SSHORT",
       [](TiffWriter& w, Dirs d) {
         // Type 8 is SSHORT. The value 3 would be in range, so the entry is refused for its type
         // alone.
         w.shorts(d.main, kOrientation, {3}, 8);
         full_camera(w, d);
       },
       [](model::AssetMeta& m) { m.orientation.reset(); }},
      {"orientation as RATIONAL",
       [](TiffWriter& w, Dirs d) {
         w.rationals(d.main, kOrientation, {{6, 1}});
         full_camera(w, d);
       },
       [](model::AssetMeta& m) { m.orientation.reset(); }},
      {"orientation of unknown type 99",
       [](TiffWriter& w, Dirs d) {
         // An unknown type has no known element size, so the entry yields no value, although its
         // bytes would read as 6 in little-endian order.
         w.bytes(d.main, kOrientation, 99, 1, {6, 0, 0, 0});
         full_camera(w, d);
       },
       [](model::AssetMeta& m) { m.orientation.reset(); }},
      {"width as RATIONAL, height with no values",
       [](TiffWriter& w, Dirs d) {
         w.rationals(d.exif, kPixelX, {{100, 1}});
         w.bytes(d.exif, kPixelY, 3, 0, {});
         full_camera(w, d);
       },
       [](model::AssetMeta& m) { m.width.reset(), m.height.reset(); }},
      {"width of two values takes the first",
       [](TiffWriter& w, Dirs d) {
         w.shorts(d.exif, kPixelX, {100, 0});
         full_camera(w, d);
       },
       [](model::AssetMeta& m) { m.width = 100; }},
      {"zero denominators",
       [](TiffWriter& w, Dirs d) {
         // A zero denominator makes the field absent for both unsigned and signed rationals,
         // rather than infinite.
         w.rationals(d.exif, kExposure, {{1, 0}});
         w.rationals(d.exif, kFNumber, {{28, 0}});
         w.srationals(d.exif, kFocal, {{50, 0}});
         full_camera(w, d);
       },
       [](model::AssetMeta& m) { m.exposure.reset(), m.aperture.reset(), m.focal_length.reset(); }},
      {"signed rationals are accepted",
       [](TiffWriter& w, Dirs d) {
         w.srationals(d.exif, kExposure, {{13, 10}});
         // Both signs cancel: -56 / -10 = 5.6.
         w.srationals(d.exif, kFNumber, {{-56, -10}});
         full_camera(w, d);
       },
       [](model::AssetMeta& m) { m.exposure = "1.3", m.aperture = 5.6f; }},
      {"exposure 1/4000",
       [](TiffWriter& w, Dirs d) {
         w.rationals(d.exif, kExposure, {{1, 4000}});
         full_camera(w, d);
       },
       [](model::AssetMeta& m) { m.exposure = "1/4000"; }},
      {"exposure as SHORT",
       [](TiffWriter& w, Dirs d) {
         w.shorts(d.exif, kExposure, {2});
         full_camera(w, d);
       },
       [](model::AssetMeta& m) { m.exposure.reset(); }},
      {"iso as LONG",
       [](TiffWriter& w, Dirs d) {
         // Above 65535, so neither the reader nor the model may narrow the ISO to 16 bits.
         w.longs(d.exif, kIso, {102400});
         full_camera(w, d);
       },
       [](model::AssetMeta& m) { m.iso = 102400; }},
      {"south and west",
       [](TiffWriter& w, Dirs d) {
         w.ascii(d.gps, 1, "S");
         w.ascii(d.gps, 3, "W");
         full_camera(w, d);
       },
       [](model::AssetMeta& m) { m.gps = model::GpsPosition{-52.37, -4.895}; }},
      {"reference padded with spaces",
       [](TiffWriter& w, Dirs d) {
         w.ascii(d.gps, 1, " S ");
         full_camera(w, d);
       },
       [](model::AssetMeta& m) { m.gps = model::GpsPosition{-52.37, 4.895}; }},
      {"lower-case reference is not the letter",
       [](TiffWriter& w, Dirs d) {
         // The longitude stays positive and the pair is kept: an unrecognised reference does not
         // invalidate the position.
         w.ascii(d.gps, 3, "w");
         full_camera(w, d);
       },
       [](model::AssetMeta&) {}},
      {"missing references leave the signs positive",
       [](TiffWriter& w, Dirs d) {
         w.rationals(d.gps, 2, kLat);
         w.rationals(d.gps, 4, kLon);
         full_camera(w, d);
       },
       [](model::AssetMeta&) {}},
      {"seconds with a zero denominator drop the pair",
       [](TiffWriter& w, Dirs d) {
         // Latitude and longitude stand or fall together, so one bad part removes the whole
         // position even though the longitude is good.
         w.rationals(d.gps, 2, {{52, 1}, {22, 1}, {12, 0}});
         full_camera(w, d);
       },
       [](model::AssetMeta& m) { m.gps.reset(); }},
      {"a zero denominator in a fourth value drops the pair",
       [](TiffWriter& w, Dirs d) {
         // Only three values are needed for an angle, yet the denominators of extra ones are
         // checked too.
         w.rationals(d.gps, 4, {{4, 1}, {53, 1}, {42, 1}, {1, 0}});
         full_camera(w, d);
       },
       [](model::AssetMeta& m) { m.gps.reset(); }},
      {"two values only",
       [](TiffWriter& w, Dirs d) {
         w.rationals(d.gps, 2, {{52, 1}, {22, 1}});
         full_camera(w, d);
       },
       [](model::AssetMeta& m) { m.gps.reset(); }},
      {"signed rationals are not GPS",
       [](TiffWriter& w, Dirs d) {
         w.srationals(d.gps, 2, {{52, 1}, {22, 1}, {12, 1}});
         full_camera(w, d);
       },
       [](model::AssetMeta& m) { m.gps.reset(); }},
      {"latitude 90 is kept",
       [](TiffWriter& w, Dirs d) {
         w.rationals(d.gps, 2, {{90, 1}, {0, 1}, {0, 1}});
         full_camera(w, d);
       },
       [](model::AssetMeta& m) { m.gps = model::GpsPosition{90.0, 4.895}; }},
      {"latitude past 90",
       [](TiffWriter& w, Dirs d) {
         // One second of arc over the limit: 90 + 1/3600 = 90.00028. The limit itself is accepted,
         // as the row above shows.
         w.rationals(d.gps, 2, {{90, 1}, {0, 1}, {1, 1}});
         full_camera(w, d);
       },
       [](model::AssetMeta& m) { m.gps.reset(); }},
      {"longitude 180 west is kept",
       [](TiffWriter& w, Dirs d) {
         w.ascii(d.gps, 3, "W");
         w.rationals(d.gps, 4, {{180, 1}, {0, 1}, {0, 1}});
         full_camera(w, d);
       },
       [](model::AssetMeta& m) { m.gps = model::GpsPosition{52.37, -180.0}; }},
      {"longitude past 180",
       [](TiffWriter& w, Dirs d) {
         w.rationals(d.gps, 4, {{181, 1}, {0, 1}, {0, 1}});
         full_camera(w, d);
       },
       [](model::AssetMeta& m) { m.gps.reset(); }},
      {"(0, 0) is dropped",
       [](TiffWriter& w, Dirs d) {
         // Dropped only when both coordinates are zero; a point on the equator with a real
         // longitude survives, as the next row checks.
         w.rationals(d.gps, 2, {{0, 1}, {0, 1}, {0, 1}});
         w.rationals(d.gps, 4, {{0, 1}, {0, 1}, {0, 1}});
         full_camera(w, d);
       },
       [](model::AssetMeta& m) { m.gps.reset(); }},
      {"(0, lon) is kept",
       [](TiffWriter& w, Dirs d) {
         w.rationals(d.gps, 2, {{0, 1}, {0, 1}, {0, 1}});
         full_camera(w, d);
       },
       [](model::AssetMeta& m) { m.gps = model::GpsPosition{0.0, 4.895}; }},
      {"zero original date falls back to digitized",
       [](TiffWriter& w, Dirs d) {
         // The order is original, digitized, then the main DateTime, and a date that fails to
         // parse counts as missing. The offset stays at 120 because OffsetTimeOriginal is still
         // read, whichever tag supplied the time.
         w.ascii(d.exif, kOriginal, "0000:00:00 00:00:00");
         w.ascii(d.exif, kDigitized, "2023:07:14 18:06:00");
         full_camera(w, d);
       },
       [](model::AssetMeta& m) { m.capture_time = at(2023, 7, 14, 18, 6, 0); }},
      {"both exif dates bad fall back to the main DateTime",
       [](TiffWriter& w, Dirs d) {
         w.ascii(d.exif, kOriginal, "0000:00:00 00:00:00");
         w.ascii(d.exif, kDigitized, "garbage");
         full_camera(w, d);
       },
       [](model::AssetMeta& m) { m.capture_time = at(2023, 7, 15, 10, 0, 0); }},
      {"date as UNDEFINED is not a date",
       [](TiffWriter& w, Dirs d) {
         // The text is a valid date, so only the type, 7 for UNDEFINED, rules it out. With no
         // digitized date present, the main DateTime is next.
         w.bytes(d.exif, kOriginal, 7, 20, bytes_of(std::string_view("2001:01:01 01:01:01\0", 20)));
         full_camera(w, d);
       },
       [](model::AssetMeta& m) { m.capture_time = at(2023, 7, 15, 10, 0, 0); }},
      {"malformed original offset falls back to OffsetTime",
       [](TiffWriter& w, Dirs d) {
         w.ascii(d.exif, kOffsetOriginal, "+0530");
         w.ascii(d.exif, kOffsetTime, "-03:30");
         full_camera(w, d);
       },
       [](model::AssetMeta& m) { m.capture_offset_minutes = -210; }},
      {"offset without any capture time is not read",
       [](TiffWriter& w, Dirs d) {
         // All three date sources have to fail here. The valid +02:00 that full_camera adds must
         // then be left out, since an offset means nothing without a time.
         w.ascii(d.exif, kOriginal, "bad");
         w.ascii(d.exif, kDigitized, "bad");
         w.ascii(d.main, kDateTime, "bad");
         full_camera(w, d);
       },
       [](model::AssetMeta& m) { m.capture_time.reset(), m.capture_offset_minutes.reset(); }},
      {"duplicate tag: the first entry wins",
       [](TiffWriter& w, Dirs d) {
         w.ascii(d.main, kMake, "First");
         w.ascii(d.main, kMake, "Second");
         full_camera(w, d);
       },
       [](model::AssetMeta& m) { m.camera_make = "First"; }},
  };
  for (bool little : {true, false}) {
    for (const auto& row : rows) {
      SCOPED_TRACE(std::string(row.name) + (little ? " (II)" : " (MM)"));
      // A fresh copy for each row, since change edits it in place.
      model::AssetMeta want = full_expected();
      row.change(want);
      expect_meta(exif::read_exif(block(little, row.fill)), want);
    }
  }
}

TEST(ReadExif, DirectoriesOutOfReach) {
  for (bool little : {true, false}) {
    SCOPED_TRACE(little ? "II" : "MM");
    // Exif and GPS pointers beyond the end: the main directory's fields remain.
    TiffWriter w(little);
    w.ascii(0, kMake, "Nikon");
    // The pointers are plain LONG values here, not links, so they can hold offsets that no
    // directory has.
    w.longs(0, exif::kExifIfdPointer, {0x7FFFFFF0});
    w.longs(0, exif::kGpsIfdPointer, {0xFFFFFFFF});
    model::AssetMeta want;
    want.camera_make = "Nikon";
    expect_meta(exif::read_exif(w.build()), want);

    // An Exif pointer to the main directory itself is read once, without looping.
    TiffWriter self(little);
    self.ascii(0, kMake, "Nikon");
    // Seen as the Exif directory, the main one holds no Exif fields, so the result is again just
    // the make.
    self.link(0, exif::kExifIfdPointer, 0);
    expect_meta(exif::read_exif(self.build()), want);

    // A GPS pointer stored as SLONG (as a Canon PowerShot S5 IS does) is followed; a negative
    // one is not.
    for (const std::int32_t value : {1, -1}) {
      TiffWriter signed_pointer(little);
      const int gps = signed_pointer.add_dir();
      signed_pointer.ascii(0, kMake, "Nikon");
      // The last argument is the entry type; 9 is SLONG.
      signed_pointer.link(0, exif::kGpsIfdPointer, gps, 9);
      signed_pointer.rationals(gps, 2, kLat);
      signed_pointer.rationals(gps, 4, kLon);
      Bytes b = signed_pointer.build();
      if (value < 0) {
        // Overwrite the pointer's value field (entry 1 of IFD0) with -1.
        const std::size_t field = 8 + 2 + 12 + 8;
        for (int i = 0; i < 4; ++i) b[field + i] = 0xFF;
      }
      const auto got = exif::read_exif(b);
      // The make is still readable in both cases, so a refused pointer costs the position and not
      // the whole result.
      ASSERT_TRUE(got);
      EXPECT_EQ(got->gps.has_value(), value > 0);
    }

    // Thumbnail (IFD1) fields never count.
    TiffWriter thumb(little);
    const int ifd1 = thumb.add_dir();
    // Tag 256 in the main directory does not set the width either, so the expected result is
    // present but has no fields.
    thumb.shorts(0, 256, {100});
    thumb.set_next(0, ifd1);
    thumb.ascii(ifd1, kMake, "Thumb");
    thumb.shorts(ifd1, kOrientation, {6});
    expect_meta(exif::read_exif(thumb.build()), model::AssetMeta{});
  }
}

// Cuts one block at growing depth. Entries that are complete, with complete data, survive; a
// result exists as soon as the entry count can be read, even if no entry follows.
TEST(ReadExif, TruncatedDirectories) {
  for (bool little : {true, false}) {
    SCOPED_TRACE(little ? "II" : "MM");
    TiffWriter w(little);
    w.shorts(0, kOrientation, {3});
    w.ascii(0, kModel, "X");  // inline value (2 bytes)
    // Too long for the 4-byte value field, so the text is stored outside the directory and can be
    // lost while its entry is intact.
    w.ascii(0, kMake, "Pentax Corporation");
    const Bytes whole = w.build();
    struct Row {
      const char* name;
      std::size_t size;
      std::optional<model::AssetMeta> expected;
    };
    model::AssetMeta all;
    all.orientation = 3, all.camera_model = "X", all.camera_make = "Pentax Corporation";
    model::AssetMeta two;
    two.orientation = 3, two.camera_model = "X";
    model::AssetMeta one;
    one.orientation = 3;
    // The directory starts at 8 and its entries take 12 bytes each after the 2-byte count. The
    // third entry ends at 46, so a size of 45 leaves two; the second ends at 34, so 33 leaves one.
    const Row rows[] = {
        {"whole", whole.size(), all},
        {"make's data cut", whole.size() - 2, two},
        {"third entry cut", 8 + 2 + 12 * 2 + 11, two},
        {"second entry cut", 8 + 2 + 12 + 11, one},
        {"only the count", 8 + 2, model::AssetMeta{}},
        {"count cut", 8 + 1, std::nullopt},
        {"header only", 8, std::nullopt},
        {"short header", 7, std::nullopt},
    };
    for (const auto& row : rows) {
      SCOPED_TRACE(row.name);
      const Bytes cut(whole.begin(), whole.begin() + static_cast<std::ptrdiff_t>(row.size));
      const auto got = exif::read_exif(cut);
      if (row.expected) {
        expect_meta(got, *row.expected);
      } else {
        // The streamed value is evaluated only if the expectation fails, which is exactly when got
        // holds something to print.
        EXPECT_FALSE(got.has_value()) << *got;
      }
    }
  }
}

TEST(ReadExif, DirectoryEntryCap) {
  // A directory declaring 65535 entries reads at most the first 1000.
  TiffWriter w(true);
  // Fillers take entries 1 to 999, which makes the make the last entry within the cap and the
  // model the first one beyond it.
  for (int i = 0; i < 999; ++i) w.shorts(0, 1000, {1});
  w.ascii(0, kMake, "Found");     // entry 1000
  w.ascii(0, kModel, "Too far");  // entry 1001
  Bytes b = w.build();
  const auto got = exif::read_exif(b);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->camera_make, "Found");
  EXPECT_FALSE(got->camera_model.has_value());
}

Bytes camera_block(bool little) { return block(little, full_camera); }

TEST(ReadExif, Containers) {
  struct Row {
    const char* name;
    // The bytes are all read_exif receives, so the format has to be recognised from the content.
    Bytes file;
    bool has_meta;
  };
  for (bool little : {true, false}) {
    const Bytes tiff = camera_block(little);
    Bytes app1_no_prefix = testing::jpeg_with_app1(tiff);
    // Exif and a NUL must match, but the sixth byte may be anything; the TIFF header still starts
    // after six bytes.
    Bytes odd_prefix = bytes_of(std::string_view("Exif\0\xFF", 6));
    odd_prefix.insert(odd_prefix.end(), tiff.begin(), tiff.end());
    const std::vector<Row> rows = {
        {"JPEG APP1", testing::jpeg_with_exif(tiff), true},
        {"JPEG APP1 with the second prefix byte not NUL", testing::jpeg_with_app1(odd_prefix), true},
        {"JPEG without EXIF", testing::encode_jpeg(testing::gradient(8, 8), 8, 8), false},
        {"PNG eXIf", testing::png_with_exif(tiff), true},
        {"PNG without EXIF", testing::png_plain(), false},
        {"WebP EXIF", testing::webp_with_exif(tiff), true},
        {"WebP without EXIF", testing::webp_plain(), false},
        {"TIFF", tiff, true},
        {"empty", {}, false},
        {"text", bytes_of("hello"), false},
    };
    for (const auto& row : rows) {
      SCOPED_TRACE(std::string(row.name) + (little ? " (II)" : " (MM)"));
      const auto got = exif::read_exif(row.file);
      if (row.has_meta) {
        expect_meta(got, full_expected());
      } else {
        EXPECT_FALSE(got.has_value()) << *got;
      }
    }
    // Without the "Exif" prefix the container finds nothing, but the scan finds the header
    // only when it has its first directory at 8 (which the writer's blocks have).
    SCOPED_TRACE("APP1 without prefix");
    expect_meta(exif::read_exif(app1_no_prefix), full_expected());
  }
}

TEST(ReadExif, PngRawProfileText) {
  // ImageMagick keeps EXIF in a text chunk as hex; built here with the zTXt chunk libpng writes.
  const Bytes tiff = camera_block(true);
  // The profile text is a newline, the name, the length in decimal on its own line, then the hex
  // digits. The length counts decoded bytes, including the six of the Exif prefix.
  std::string hex = "\nexif\n" + std::to_string(tiff.size() + 6) + "\n";
  const Bytes payload = [&] {
    Bytes p = bytes_of(std::string_view("Exif\0\0", 6));
    p.insert(p.end(), tiff.begin(), tiff.end());
    return p;
  }();
  static const char* digits = "0123456789abcdef";
  for (std::size_t i = 0; i < payload.size(); ++i) {
    hex += digits[payload[i] >> 4];
    hex += digits[payload[i] & 15];
    // A line break after 36 bytes, or 72 digits, so the decoder has to skip whitespace among the
    // digits.
    if (i % 36 == 35) hex += '\n';
  }
  hex += '\n';
  // A PNG with the profile as tEXt: chunk built by hand (length, type, data, CRC ignored by us).
  Bytes png = testing::png_plain();
  Bytes chunk;
  // The NUL separates the keyword from the text in a tEXt chunk and counts towards the chunk
  // length.
  const std::string keyword = std::string("Raw profile type exif") + '\0';
  const std::uint32_t n = static_cast<std::uint32_t>(keyword.size() + hex.size());
  // PNG lengths are big-endian, so the highest byte goes first.
  for (int s = 24; s >= 0; s -= 8) chunk.push_back((n >> s) & 0xFF);
  chunk.insert(chunk.end(), {'t', 'E', 'X', 't'});
  chunk.insert(chunk.end(), keyword.begin(), keyword.end());
  chunk.insert(chunk.end(), hex.begin(), hex.end());
  chunk.insert(chunk.end(), {0, 0, 0, 0});
  // 33 = 8 bytes of signature + 25 of IHDR (4 length, 4 type, 13 data, 4 CRC).
  png.insert(png.begin() + 33, chunk.begin(), chunk.end());  // after the signature and IHDR
  expect_meta(exif::read_exif(png), full_expected());

  // A declared length longer than the hex digits is refused.
  std::string lying = hex;
  // Searching from 1 skips the leading newline and finds the one after the name, so the number
  // replaced is the declared length. It now claims one byte more than the digits supply.
  lying.replace(lying.find('\n', 1) + 1, std::to_string(payload.size()).size(), std::to_string(payload.size() + 1));
  Bytes bad = testing::png_plain();
  // Reuses the length, type and keyword of the first chunk. The length is patched below because
  // the new number may have more digits than the old one.
  Bytes chunk2(chunk.begin(), chunk.begin() + 8 + static_cast<std::ptrdiff_t>(keyword.size()));
  chunk2.insert(chunk2.end(), lying.begin(), lying.end());
  chunk2.insert(chunk2.end(), {0, 0, 0, 0});
  const std::uint32_t n2 = static_cast<std::uint32_t>(keyword.size() + lying.size());
  for (int i = 0; i < 4; ++i) chunk2[i] = (n2 >> (24 - 8 * i)) & 0xFF;
  bad.insert(bad.begin() + 33, chunk2.begin(), chunk2.end());
  EXPECT_FALSE(exif::read_exif(bad).has_value());
}

// A raw file of another layout: a foreign header, then a TIFF block somewhere inside.
Bytes raw_with_block_at(std::size_t at, const Bytes& tiff, std::size_t total = 0) {
  Bytes raw(at, 0);
  const char* magic = "FOREIGNRAWHEADER";
  std::memcpy(raw.data(), magic, std::min<std::size_t>(at, 16));
  // Neighbouring filler bytes differ by 31 modulo 256 and so are never equal, which means the
  // filler can't contain II or MM and produce a false hit.
  for (std::size_t i = 16; i < at; ++i) raw[i] = static_cast<std::uint8_t>(i * 31 + 7);
  raw.insert(raw.end(), tiff.begin(), tiff.end());
  if (raw.size() < total) raw.resize(total, 0);
  return raw;
}

TEST(ReadExif, FallbackScan) {
  const Bytes le = camera_block(true);
  const Bytes be = camera_block(false);
  const Bytes no_make = block(true, [](TiffWriter& w, Dirs d) { w.ascii(d.exif, kLens, "Not a camera"); });
  const Bytes other = block(true, [](TiffWriter& w, Dirs d) { w.ascii(d.main, kMake, "Second"); });
  const Bytes date_only =
      block(false, [](TiffWriter& w, Dirs d) { w.ascii(d.exif, kOriginal, "2001:02:03 04:05:06"); });
  constexpr std::size_t kMiB = 1 << 20;

  struct Row {
    const char* name;
    Bytes file;
    std::optional<std::string> make;  // nullopt: no metadata at all
  };
  Bytes le_then_be = raw_with_block_at(100, be);
  {
    // Sized so that the second block starts at exactly 3000 in the joined file. The first part
    // must stay shorter than 3000 bytes, or the unsigned subtraction wraps.
    Bytes tail = raw_with_block_at(3000 - le_then_be.size(), other);
    le_then_be.insert(le_then_be.end(), tail.begin(), tail.end());
  }
  Bytes skip_no_make = raw_with_block_at(64, no_make);
  {
    Bytes tail = raw_with_block_at(100, other);
    skip_no_make.insert(skip_no_make.end(), tail.begin(), tail.end());
  }
  // The scan limit applies to the 8-byte header, not to the block: a header at 1 MiB - 8 is found
  // although its directory lies past the limit, and one byte later is too far. Byte order goes
  // before position, so the little-endian block at 3000 beats the big-endian one at 100.
  const std::vector<Row> rows = {
      {"little-endian block at 4000", raw_with_block_at(4000, le), "Canon"},
      {"big-endian block at 4000", raw_with_block_at(4000, be), "Canon"},
      {"block ending exactly at 1 MiB", raw_with_block_at(kMiB - le.size(), le), "Canon"},
      {"header in the last 8 bytes of the first MiB", raw_with_block_at(kMiB - 8, le), "Canon"},
      {"header one byte past the first MiB", raw_with_block_at(kMiB - 7, le), std::nullopt},
      {"little-endian hits are tried before big-endian ones", le_then_be, "Second"},
      {"a hit without Make or DateTimeOriginal is passed over", skip_no_make, "Second"},
      {"DateTimeOriginal alone counts", raw_with_block_at(500, date_only), ""},
      {"no header", raw_with_block_at(500, bytes_of("nothing here")), std::nullopt},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const auto got = exif::read_exif(row.file);
    if (!row.make) {
      EXPECT_FALSE(got.has_value()) << *got;
    } else if (row.make->empty()) {
      ASSERT_TRUE(got);
      EXPECT_FALSE(got->camera_make);
      EXPECT_EQ(got->capture_time, at(2001, 2, 3, 4, 5, 6));
    } else {
      ASSERT_TRUE(got);
      EXPECT_EQ(got->camera_make, *row.make);
    }
  }
}

TEST(ReadExif, UnusableContainerFallsBackToScan) {
  // A JPEG whose APP1 holds a broken TIFF header is read through the scan of the whole file.
  Bytes tiff = camera_block(true);
  Bytes jpeg = testing::jpeg_with_exif(tiff);
  // Finds the block inside the JPEG by its 8-byte header, whose last four bytes are the offset of
  // the first directory.
  const auto at = std::search(jpeg.begin(), jpeg.end(), tiff.begin(), tiff.begin() + 8) - jpeg.begin();
  // In little-endian order the offset changes from 8 to 0xFFF0 = 65520.
  jpeg[at + 4] = 0xF0;  // IFD0 offset now points past the end
  jpeg[at + 5] = 0xFF;
  EXPECT_FALSE(exif::read_exif(jpeg).has_value());
  // With a second, intact block later in the file, the scan finds that one.
  jpeg.insert(jpeg.end(), tiff.begin(), tiff.end());
  expect_meta(exif::read_exif(jpeg), full_expected());
}

}  // namespace
}  // namespace brisolt::metadata
