/*
 * Checks the text form of capture times and the JSON form of asset and file metadata. Capture
 * times are built with make(), written by format_capture_time() and read back by
 * parse_capture_time(), which accepts looser text than the writer produces. The metadata tests
 * write records through write_json(), or parse literal JSON and hand it to read_asset_meta() or
 * read_file_meta(). In an asset record absent members are null, while a file record must have
 * every member. Error texts are compared in full, so a change of wording breaks these tests.
 */
#include "model/meta.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace brisolt::model {
namespace {

constexpr double kNaNd = std::numeric_limits<double>::quiet_NaN();
constexpr double kInfd = std::numeric_limits<double>::infinity();
constexpr const char* kFile = "67e55044-10b1-426f-9247-bb680e5fe0c8";
// What an empty AssetMeta is written as, with its 13 members in writing order. Adding a member
// changes this text as well as the element counts in the array cases further down.
const std::string kAllNull =
    R"({"capture_time":null,"capture_offset_minutes":null,"camera_make":null,"camera_model":null,)"
    R"("lens":null,"width":null,"height":null,"orientation":null,"gps":null,"iso":null,)"
    R"("exposure":null,"aperture":null,"focal_length":null})";

json::Value parse_meta_json(std::string_view text) {
  auto v = json::parse(text);
  EXPECT_TRUE(v.has_value()) << text;
  return v ? *v : json::Value();
}

std::string text_of(const AssetMeta& m) {
  std::string s;
  write_json(s, m);
  return s;
}

std::string text_of(const FileMeta& m) {
  std::string s;
  write_json(s, m);
  return s;
}

// Arguments outside make()'s range record a failure and yield a default CaptureTime, so a mistyped
// test value shows up as a failed check rather than a crash.
CaptureTime at(int32_t y, unsigned mo, unsigned d, unsigned h, unsigned mi, unsigned s, uint32_t ns = 0) {
  auto t = CaptureTime::make(y, mo, d, h, mi, s, ns);
  EXPECT_TRUE(t.has_value());
  return t.value_or(CaptureTime{});
}

// The fraction is written with 0, 3, 6 or 9 digits, the shortest of these that loses nothing:
// 1'001'000 ns needs six and becomes .001001. Years 0 to 9999 have four digits and no sign; others
// carry a sign, as in +10000 and -0001.
TEST(CaptureTimeText, Writing) {
  struct Case {
    const char* name;
    CaptureTime t;
    const char* text;
  };
  const Case cases[] = {
      {"no fraction", at(2024, 5, 1, 12, 0, 0), "2024-05-01T12:00:00"},
      {"half a second", at(2024, 5, 1, 12, 0, 0, 500'000'000), "2024-05-01T12:00:00.500"},
      {"250 ms", at(2024, 5, 1, 12, 0, 0, 250'000'000), "2024-05-01T12:00:00.250"},
      {"1 microsecond", at(2024, 5, 1, 12, 0, 0, 1'000), "2024-05-01T12:00:00.000001"},
      {"1 nanosecond", at(2024, 5, 1, 12, 0, 0, 1), "2024-05-01T12:00:00.000000001"},
      {"1.001 ms", at(2024, 5, 1, 12, 0, 0, 1'001'000), "2024-05-01T12:00:00.001001"},
      {"leap second", at(2016, 12, 31, 23, 59, 60, 5'000'000), "2016-12-31T23:59:60.005"},
      {"year 0", at(0, 1, 1, 0, 0, 0), "0000-01-01T00:00:00"},
      {"year 9999", at(9999, 12, 31, 23, 59, 59), "9999-12-31T23:59:59"},
      {"year 10000", at(10000, 1, 1, 0, 0, 0), "+10000-01-01T00:00:00"},
      {"year -1", at(-1, 3, 4, 5, 6, 7), "-0001-03-04T05:06:07"},
      {"year 33", at(33, 1, 2, 3, 4, 5), "0033-01-02T03:04:05"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(format_capture_time(c.t), c.text);
    // Written text must be readable again without loss, including second 60 and signed years.
    auto back = parse_capture_time(c.text);
    ASSERT_TRUE(back.has_value()) << back.error();
    EXPECT_EQ(*back, c.t);
  }
}

// The reader allows one-digit parts, a signed year, and spaces around the date and time separators
// and at both ends. It does not allow a space before the decimal point or a lower-case t.
TEST(CaptureTimeText, Reading) {
  struct Case {
    const char* name;
    const char* text;
    std::optional<CaptureTime> want;
    const char* error;
  };
  const auto noon = at(2024, 5, 1, 12, 0, 0);
  // The messages separate similar mistakes. Day 32 is out of range because no month has it, while
  // 30 February has valid parts that form no date. Text that stops after the date is "not enough",
  // but once the T has been read a missing part is a "premature end". Without a sign the year
  // takes at most four digits, so the 5 in 20245 stands where a hyphen is expected. Fraction
  // digits past the ninth are cut off, not rounded: .1234567899 gives 123'456'789 ns.
  const Case cases[] = {
      {"plain", "2024-05-01T12:00:00", noon, nullptr},
      {"one-digit parts", "2024-5-1T12:0:0", noon, nullptr},
      {"space before T", "2024-05-01 T12:00:00", noon, nullptr},
      {"spaces around separators and at the ends", " 2024 - 05 - 01 T 12 : 00 : 00 \t", noon, nullptr},
      {"fraction", "2024-05-01T12:00:00.25", at(2024, 5, 1, 12, 0, 0, 250'000'000), nullptr},
      {"digits past the ninth ignored", "2024-05-01T12:00:00.1234567899", at(2024, 5, 1, 12, 0, 0, 123'456'789),
       nullptr},
      {"signed year", "+2024-05-01T12:00:00", noon, nullptr},
      {"negative year", "-44-03-15T12:00:00", at(-44, 3, 15, 12, 0, 0), nullptr},
      {"leap day", "2024-02-29T00:00:00", at(2024, 2, 29, 0, 0, 0), nullptr},
      {"leap second", "2024-05-01T23:59:60", at(2024, 5, 1, 23, 59, 60), nullptr},
      {"largest year", "+262143-12-31T23:59:59", at(262143, 12, 31, 23, 59, 59), nullptr},
      {"smallest year", "-262144-01-01T00:00:00", at(-262144, 1, 1, 0, 0, 0), nullptr},
      // The six messages.
      {"month 13", "2024-13-01T12:00:00", std::nullopt, "input is out of range"},
      {"month 0", "2024-00-01T12:00:00", std::nullopt, "input is out of range"},
      {"day 32", "2024-01-32T12:00:00", std::nullopt, "input is out of range"},
      {"hour 24", "2024-05-01T24:00:00", std::nullopt, "input is out of range"},
      {"minute 60", "2024-05-01T12:60:00", std::nullopt, "input is out of range"},
      {"second 61", "2024-05-01T12:00:61", std::nullopt, "input is out of range"},
      {"year past the range", "+262144-01-01T00:00:00", std::nullopt, "input is out of range"},
      {"year overflowing", "+99999999999999999999-01-01T00:00:00", std::nullopt, "input is out of range"},
      {"no 30 February", "2024-02-30T12:00:00", std::nullopt, "no possible date and time matching input"},
      {"no 29 February in 2023", "2023-02-29T12:00:00", std::nullopt, "no possible date and time matching input"},
      {"no 31 April", "2024-04-31T12:00:00", std::nullopt, "no possible date and time matching input"},
      {"date alone", "2024-05-01", std::nullopt, "input is not enough for unique date and time"},
      {"date and a space", "2024-05-01 ", std::nullopt, "input is not enough for unique date and time"},
      {"lower-case t", "2024-05-01t12:00:00", std::nullopt, "input contains invalid characters"},
      {"slashes", "2024/05/01T12:00:00", std::nullopt, "input contains invalid characters"},
      {"five-digit year without sign", "20245-05-01T12:00:00", std::nullopt, "input contains invalid characters"},
      {"three-digit month", "2024-005-01T12:00:00", std::nullopt, "input contains invalid characters"},
      {"point without digits", "2024-05-01T12:00:00.", std::nullopt, "premature end of input"},
      {"point then letter", "2024-05-01T12:00:00.x", std::nullopt, "input contains invalid characters"},
      {"empty", "", std::nullopt, "premature end of input"},
      {"cut after the T", "2024-05-01T", std::nullopt, "premature end of input"},
      {"cut after minutes", "2024-05-01T12:00", std::nullopt, "premature end of input"},
      {"time zone", "2024-05-01T12:00:00Z", std::nullopt, "trailing input"},
      {"space before the point", "2024-05-01T12:00:00 .5", std::nullopt, "trailing input"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto t = parse_capture_time(c.text);
    if (c.error == nullptr) {
      ASSERT_TRUE(t.has_value()) << t.error();
      // `want` is set in the cases that have no error text, so it can be dereferenced here.
      EXPECT_EQ(*t, *c.want);
    } else {
      // ASSERT leaves the whole test, so the cases after a failing one are not run. It has to stop
      // here because error() below needs a failed result.
      ASSERT_FALSE(t.has_value()) << *t;
      EXPECT_EQ(t.error().message, c.error);
    }
  }
}

// Holds for the unsigned four-digit years used here, where the fixed-width parts line up. A time
// without a fraction is a prefix of the same second with one, so it sorts first. Signed years
// would break this, because + and - sort before the digits.
TEST(CaptureTimeText, TextOrderIsTimeOrder) {
  // The list must stay in rising order, since each entry is compared with the one before it.
  // Second 60 comes after 59.999999999.
  const CaptureTime times[] = {
      at(999, 12, 31, 23, 59, 59), at(2024, 5, 1, 12, 0, 0),
      at(2024, 5, 1, 12, 0, 0, 1), at(2024, 5, 1, 12, 0, 0, 250'000'000),
      at(2024, 5, 1, 12, 0, 1),    at(2024, 5, 1, 12, 0, 59, 999'999'999),
      at(2024, 5, 1, 12, 0, 60),   at(9999, 1, 1, 0, 0, 0),
  };
  for (size_t i = 1; i < std::size(times); ++i) {
    SCOPED_TRACE(format_capture_time(times[i]));
    EXPECT_LT(times[i - 1], times[i]);
    EXPECT_LT(format_capture_time(times[i - 1]), format_capture_time(times[i]));
  }
}

// Writing names absent members as null, while reading treats a missing member and a null one
// alike. Both "{}" and the full list of nulls give an empty record.
TEST(AssetMetaJson, AllAbsent) {
  EXPECT_EQ(text_of(AssetMeta{}), kAllNull);
  for (const char* text : {"{}", kAllNull.c_str()}) {
    SCOPED_TRACE(text);
    auto m = read_asset_meta(parse_meta_json(text));
    ASSERT_TRUE(m.has_value()) << m.error().to_string();
    EXPECT_EQ(*m, AssetMeta{});
  }
}

TEST(AssetMetaJson, FullRecordRoundTrips) {
  AssetMeta m;
  m.capture_time = at(2024, 5, 1, 12, 0, 0, 500'000'000);
  m.capture_offset_minutes = -330;
  m.camera_make = "Canon";
  m.camera_model = "EOS R5";
  m.lens = "RF 24-70mm F2.8";
  m.width = 8192;
  m.height = 5464;
  m.orientation = 6;
  // The longitude also covers a small negative number, which is written in exponent form as -1e-6.
  m.gps = GpsPosition{48.8566, -0.000001};
  m.iso = 100;
  m.exposure = "1/250";
  // Written as 2.8, so the digits have to be chosen for a float. The same value widened to double
  // would print as about 2.79999995.
  m.aperture = 2.8f;
  m.focal_length = 50.0f;
  // A whole number keeps its ".0", as in 50.0, which marks it as floating point, whereas width and
  // iso are written as plain integers.
  const std::string want = R"({"capture_time":"2024-05-01T12:00:00.500","capture_offset_minutes":-330,)"
                           R"("camera_make":"Canon","camera_model":"EOS R5","lens":"RF 24-70mm F2.8","width":8192,)"
                           R"("height":5464,"orientation":6,"gps":[48.8566,-1e-6],"iso":100,"exposure":"1/250",)"
                           R"("aperture":2.8,"focal_length":50.0})";
  EXPECT_EQ(text_of(m), want);
  auto back = read_asset_meta(parse_meta_json(want));
  ASSERT_TRUE(back.has_value()) << back.error().to_string();
  EXPECT_EQ(*back, m);
  // Writing the reread record must give the same text, so a value that changed slightly in either
  // direction would show here.
  EXPECT_EQ(text_of(*back), want);
}

// Pins the points where the layout switches: 10^-5 is still plain and 10^-6 uses an exponent;
// 10^15 is still plain and 10^16 uses one. In between, the shortest digits that read back to the
// same double are written, which for 0.1 + 0.2 takes seventeen.
TEST(AssetMetaJson, GpsNumberLayout) {
  struct Case {
    const char* name;
    double value;
    const char* text;
  };
  const Case cases[] = {
      {"zero", 0.0, "0.0"},
      {"negative zero", -0.0, "-0.0"},
      {"10^-5, last plain exponent", 0.00001, "0.00001"},
      {"10^-6, first exponent layout", 0.000001, "1e-6"},
      {"10^15, last plain exponent", 1e15, "1000000000000000.0"},
      {"10^16", 1e16, "1e+16"},
      {"typical latitude", 51.477928, "51.477928"},
      {"seventeen digits", 0.1 + 0.2, "0.30000000000000004"},
      {"whole degrees", -122.0, "-122.0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    AssetMeta m;
    m.gps = GpsPosition{c.value, 1.0};
    std::string text = text_of(m);
    // The fixed longitude of 1.0 and the closing bracket frame the number, so extra digits after
    // the expected ones would not match.
    EXPECT_NE(text.find(fmt::format(R"("gps":[{},1.0])", c.text)), std::string::npos) << text;
    auto back = read_asset_meta(parse_meta_json(text));
    ASSERT_TRUE(back.has_value());
    // 0.0 and -0.0 compare equal, so the value check alone would miss a lost minus sign.
    EXPECT_EQ(std::signbit(back->gps->latitude), std::signbit(c.value));
    EXPECT_EQ(back->gps->latitude, c.value);
  }
}

// JSON has no notation for NaN or infinity, so such values are written as absent. The record has
// to stay readable, because one bad number must not cost the other members.
TEST(AssetMetaJson, NonFiniteNumbersAreWrittenAbsent) {
  struct Case {
    const char* name;
    GpsPosition gps;
    float aperture;
    float focal;
  };
  const float f_nan = std::numeric_limits<float>::quiet_NaN();
  const float f_inf = std::numeric_limits<float>::infinity();
  const Case cases[] = {
      {"NaN latitude", {kNaNd, 2.0}, 2.8f, 35.0f},
      {"infinite longitude", {1.0, -kInfd}, 2.8f, 35.0f},
      {"NaN aperture", {1.0, 2.0}, f_nan, 35.0f},
      {"infinite focal length", {1.0, 2.0}, 2.8f, f_inf},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    AssetMeta m;
    m.gps = c.gps;
    m.aperture = c.aperture;
    m.focal_length = c.focal;
    std::string text = text_of(m);
    auto back = read_asset_meta(parse_meta_json(text));
    ASSERT_TRUE(back.has_value()) << text << ": " << back.error().to_string();
    // One non-finite coordinate drops the whole position. Writing [null,2.0] would not do, since
    // the reader refuses a null inside the pair with "invalid type: null, expected f64".
    const bool gps_finite = std::isfinite(c.gps.latitude) && std::isfinite(c.gps.longitude);
    EXPECT_EQ(back->gps.has_value(), gps_finite);
    // Aperture and focal length are judged separately, so a NaN in one leaves the other in place.
    EXPECT_EQ(back->aperture.has_value(), std::isfinite(c.aperture));
    EXPECT_EQ(back->focal_length.has_value(), std::isfinite(c.focal));
  }
}

// Members are optional but strictly typed: a present value must have the right JSON type and fit
// its integer width. For example, 40000 exceeds the i16 maximum of 32767 and 300 exceeds the u8
// maximum of 255, while 255 itself is accepted as an orientation.
TEST(AssetMetaJson, Reading) {
  struct Case {
    const char* name;
    std::string json;
    const char* error;  // nullptr: reads
  };
  // Member names are case-sensitive: "Lens" with a number is skipped as unknown, whereas "lens"
  // with a number is an error. A repeated member is refused even if both copies are null. Arrays
  // of the wrong length have two wordings, one for too few elements and one for too many, and gps
  // follows the same pattern. A bad capture time passes on the message of parse_capture_time()
  // without a prefix.
  const Case cases[] = {
      {"gps of two integers", R"({"gps":[1,-2]})", nullptr},
      {"offset -330", R"({"capture_offset_minutes":-330})", nullptr},
      {"orientation 255", R"({"orientation":255})", nullptr},
      {"aperture integer", R"({"aperture":4})", nullptr},
      {"unknown members skipped", R"({"Lens":5,"x":[{}]})", nullptr},
      {"space before T", R"({"capture_time":"2024-05-01 T12:00:00"})", nullptr},
      {"array form", "[null,null,null,null,null,null,null,null,null,null,null,null,null]", nullptr},
      {"offset 40000", R"({"capture_offset_minutes":40000})", "invalid value: integer `40000`, expected i16"},
      {"orientation 300", R"({"orientation":300})", "invalid value: integer `300`, expected u8"},
      {"negative width", R"({"width":-1})", "invalid value: integer `-1`, expected u32"},
      {"fractional height", R"({"height":1.5})", "invalid type: floating point `1.5`, expected u32"},
      {"iso string", R"({"iso":"100"})", "invalid type: string \"100\", expected u32"},
      {"lens number", R"({"lens":1})", "invalid type: integer `1`, expected a string"},
      {"aperture string", R"({"aperture":"f/2"})", "invalid type: string \"f/2\", expected f32"},
      {"gps of three", R"({"gps":[1,2,3]})", "invalid length 3, expected 2 elements in sequence"},
      {"gps of one", R"({"gps":[1]})", "invalid length 1, expected a tuple of size 2"},
      {"gps with null", R"({"gps":[1,null]})", "invalid type: null, expected f64"},
      {"gps object", R"({"gps":{"lat":1}})", "invalid type: map, expected a tuple of size 2"},
      {"capture time number", R"({"capture_time":5})",
       "invalid type: integer `5`, expected a formatted date and time string"},
      {"capture time lower-case t", R"({"capture_time":"2024-05-01t12:00:00"})", "input contains invalid characters"},
      {"lens twice", R"({"lens":"a","lens":"a"})", "duplicate field `lens`"},
      {"null twice", R"({"iso":null,"iso":null})", "duplicate field `iso`"},
      {"short array", "[null,null,null,null,null,null,null,null,null,null,null,null]",
       "invalid length 12, expected struct AssetMeta with 13 elements"},
      {"long array", "[null,null,null,null,null,null,null,null,null,null,null,null,null,null]",
       "invalid length 14, expected 13 elements in sequence"},
      {"string", R"("x")", "invalid type: string \"x\", expected struct AssetMeta"},
      {"null", "null", "invalid type: null, expected struct AssetMeta"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto m = read_asset_meta(parse_meta_json(c.json));
    if (c.error == nullptr) {
      // The successful cases check only that the record reads, not what it holds. error() is
      // called only if this check fails.
      EXPECT_TRUE(m.has_value()) << m.error().to_string();
    } else {
      ASSERT_FALSE(m.has_value());
      EXPECT_EQ(m.error().to_string(), c.error);
    }
  }
  // Reads one of the cases above again to check its values: integers are accepted where
  // floating-point numbers are expected.
  auto gps = read_asset_meta(parse_meta_json(R"({"gps":[1,-2]})"));
  ASSERT_TRUE(gps.has_value());
  EXPECT_EQ(gps->gps, (GpsPosition{1.0, -2.0}));
}

// Unlike AssetMeta, no member may be missing or null here, although an empty string is accepted,
// as `format` shows.
TEST(FileMetaJson, ReadingAndWriting) {
  // The size is 2^64 - 1, which a detour through double would change. The hash texts "ab" and "CD"
  // differ in case so that a reader that validated or normalised them would fail the comparison.
  const std::string full = std::string(R"({"file":")") + kFile +
                           R"(","role":"proxy","blake3":"ab","sha256":"CD","size":18446744073709551615,)"
                           R"("format":"","name":"IMG_0001.CR3"})";
  // Positional initialisation: the order is file, role, blake3, sha256, size, format, name, the
  // same as in the written object and the array form.
  FileMeta want{
      FileId::from_str(kFile).value(), FileRole::proxy, "ab", "CD", 18446744073709551615ULL, "", "IMG_0001.CR3"};
  EXPECT_EQ(text_of(want), full);
  struct Case {
    const char* name;
    std::string json;
    const char* error;  // nullptr: reads as `want`
  };
  const std::string file = std::string("\"") + kFile + "\"";
  // Errors in members that are present come before missing ones: {"size":-1} complains about the
  // value although `file` is absent too. Missing members are reported in declaration order, so
  // "{}" names `file` and an object holding only `file` names `role`. An unknown role lists the
  // accepted names, so adding a role changes that text.
  const Case cases[] = {
      {"object", full, nullptr},
      {"reordered with an extra member",
       R"({"name":"IMG_0001.CR3","extra":[1],"format":"","size":18446744073709551615,)"
       R"("sha256":"CD","blake3":"ab","role":"proxy","file":)" +
           file + "}",
       nullptr},
      {"array", "[" + file + R"(,"proxy","ab","CD",18446744073709551615,"","IMG_0001.CR3"])", nullptr},
      {"no size",
       std::string(R"({"file":")") + kFile + R"(","role":"proxy","blake3":"ab","sha256":"CD","format":"","name":"x"})",
       "missing field `size`"},
      {"empty object", "{}", "missing field `file`"},
      {"only file", R"({"file":)" + file + "}", "missing field `role`"},
      {"negative size", R"({"size":-1})", "invalid value: integer `-1`, expected u64"},
      {"unknown role", R"({"role":"raw"})",
       "unknown variant `raw`, expected one of `original`, `alternate`, `sidecar`, `proxy`, "
       "`motion`"},
      {"name null", R"({"name":null})", "invalid type: null, expected a string"},
      {"file twice", R"({"file":)" + file + R"(,"file":)" + file + "}", "duplicate field `file`"},
      {"short array", "[" + file + R"(,"proxy"])", "invalid length 2, expected struct FileMeta with 7 elements"},
      {"long array", "[" + file + R"(,"proxy","ab","CD",1,"","x",0])",
       "invalid length 8, expected 7 elements in sequence"},
      {"number", "7", "invalid type: integer `7`, expected struct FileMeta"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto m = read_file_meta(parse_meta_json(c.json));
    if (c.error == nullptr) {
      ASSERT_TRUE(m.has_value()) << m.error().to_string();
      // The three accepted layouts (plain, reordered with an extra member, and array) must all
      // give this same record.
      EXPECT_EQ(*m, want);
    } else {
      ASSERT_FALSE(m.has_value());
      EXPECT_EQ(m.error().to_string(), c.error);
    }
  }
}

}  // namespace
}  // namespace brisolt::model
