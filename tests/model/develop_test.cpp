/*
 * Pins down how develop settings are written, read, clamped and fingerprinted. Reading keeps
 * out-of-range numbers as they are, and clamping is a separate step that brings them into range
 * and replaces non-finite ones. Writing turns non-finite numbers into null, which reading refuses,
 * so only finite settings survive a round trip. Negative zero runs through many of the cases: it
 * counts as neutral, yet the text and the fingerprint tell it from zero. For that reason several
 * checks compare bits or text instead of float values.
 */
#include "model/develop.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <random>

namespace brisolt::model {
namespace {

constexpr float kInf = std::numeric_limits<float>::infinity();
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

// Fixes the member order and the number layout as well as the values, so moving or renaming a
// member breaks the comparison.
constexpr std::string_view kNeutralText =
    R"({"exposure":0.0,"contrast":0.0,"highlights":0.0,"shadows":0.0,"whites":0.0,"blacks":0.0,)"
    R"("temperature":0.0,"tint":0.0,"vibrance":0.0,"saturation":0.0,"angle":0.0,)"
    R"("crop":{"x":0.0,"y":0.0,"w":1.0,"h":1.0}})";

// Unlike ==, this tells -0.0 from 0.0 and lets a NaN match another NaN with the same bits.
bool same_bits(float a, float b) { return std::memcmp(&a, &b, sizeof a) == 0; }

bool same_bits(const Crop& a, const Crop& b) {
  return same_bits(a.x, b.x) && same_bits(a.y, b.y) && same_bits(a.w, b.w) && same_bits(a.h, b.h);
}

// The text of one adjustment as the writer lays it out.
std::string exposure_text(float v) {
  Develop d;
  d.exposure = v;
  std::string text = to_json(d);
  // Exposure is the first member written, so its number lies between the first colon and the first
  // comma. If another member came first, this would return the wrong number.
  size_t start = text.find(':') + 1;
  return text.substr(start, text.find(',') - start);
}

TEST(DevelopText, NumberLayouts) {
  struct Case {
    const char* name;
    float value;
    const char* text;
  };
  // The digits are the shortest that read back to the same float. 123456789 is stored as
  // 123456792, for which 1.2345679 times 10^8 is enough, so the plain layout pads it to
  // 123456790.0. Exponents from -6 to 12 are written plainly, with ".0" after whole numbers;
  // outside that range the exponent form is used. 2^-12 is 0.000244140625, halfway between two
  // eight-digit forms, and the even last digit 2 wins.
  const Case cases[] = {
      {"zero", 0.0f, "0.0"},
      {"negative zero", -0.0f, "-0.0"},
      {"one", 1.0f, "1.0"},
      {"whole", 45.0f, "45.0"},
      {"minus one hundred", -100.0f, "-100.0"},
      {"fraction", 12.25f, "12.25"},
      {"half", 0.5f, "0.5"},
      {"two hundredths", 0.02f, "0.02"},
      {"third", 1.0f / 3.0f, "0.33333334"},
      {"nearest f32 of 123456789", 123456789.0f, "123456790.0"},
      {"10^12, last plain exponent", 1e12f, "1000000000000.0"},
      {"10^13, first exponent layout", 1e13f, "1e+13"},
      {"10^-6, last plain exponent", 1e-6f, "0.000001"},
      {"1.2345e-6", 1.2345e-6f, "0.0000012345"},
      {"10^-7, first exponent layout", 1e-7f, "1e-7"},
      {"1.5e-7", 1.5e-7f, "1.5e-7"},
      {"5e-7", 5e-7f, "5e-7"},
      {"largest f32", std::numeric_limits<float>::max(), "3.4028235e+38"},
      {"smallest subnormal", std::numeric_limits<float>::denorm_min(), "1e-45"},
      {"2^-12, tie to even digit", std::ldexp(1.0f, -12), "0.00024414062"},
      {"3*2^-11, nearest digits", 3.0f * std::ldexp(1.0f, -11), "0.0014648438"},
      {"negative exponent layout", -2.5e-8f, "-2.5e-8"},
      {"NaN", kNaN, "null"},
      {"infinity", kInf, "null"},
      {"minus infinity", -kInf, "null"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(exposure_text(c.value), c.text);
  }
}

TEST(DevelopText, NeutralAndWorkedExample) {
  Develop neutral;
  EXPECT_EQ(to_json(neutral), kNeutralText);
  EXPECT_EQ(kNeutralText.size(), 202u);
  // The fixed fingerprints here and below catch a change in which values are covered or how they
  // are mixed, which comparing two fresh results would miss.
  EXPECT_EQ(neutral.fingerprint(), 0xb60803e1f44e4ad2ULL);

  Develop d;
  d.exposure = 0.5f;
  d.contrast = 12.0f;
  d.angle = -1.25f;
  d.crop = Crop{0.1f, 0.05f, 0.8f, 0.9f};
  EXPECT_EQ(to_json(d), R"({"exposure":0.5,"contrast":12.0,"highlights":0.0,"shadows":0.0,"whites":0.0,)"
                        R"("blacks":0.0,"temperature":0.0,"tint":0.0,"vibrance":0.0,"saturation":0.0,)"
                        R"("angle":-1.25,"crop":{"x":0.1,"y":0.05,"w":0.8,"h":0.9}})");
  EXPECT_EQ(d.fingerprint(), 0x1c3920c98a8c505eULL);

  // Writing, reading and writing again keeps text and fingerprint.
  auto back = parse_develop(to_json(d));
  // The parse result must hold settings before it is dereferenced, so a failure stops the test
  // here.
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(to_json(*back), to_json(d));
  EXPECT_EQ(back->fingerprint(), d.fingerprint());
}

TEST(DevelopFingerprint, SeesNegativeZeroAndUnclampedValues) {
  Develop neg;
  neg.crop.x = -0.0f;
  // Float comparison treats -0.0 as 0.0, so the settings are still neutral. The fingerprint
  // differs all the same, and equal looks therefore do not imply equal fingerprints.
  EXPECT_TRUE(neg.is_identity());
  EXPECT_NE(neg.fingerprint(), Develop{}.fingerprint());

  Develop wild;
  wild.exposure = 7.0f;
  // The fingerprint describes the settings as they stand: exposure 7 and the 5 it clamps to give
  // different values. Code that wants them to match has to clamp first.
  EXPECT_NE(wild.fingerprint(), wild.clamped().fingerprint());
}

TEST(DevelopClamp, Adjustments) {
  struct Case {
    const char* name;
    float Develop::* field;
    float in;
    float out;
  };
  // Non-finite values become 0 and not the nearest limit, so infinite exposure does not turn into
  // the brightest setting. Limits are inclusive: 45 stays, and the next float below it passes
  // unchanged. The nextafter rows step one float past a limit to catch a comparison that is
  // slightly off. Negative zero is in range and keeps its sign.
  const Case cases[] = {
      {"exposure +inf becomes 0, not 5", &Develop::exposure, kInf, 0.0f},
      {"exposure -inf becomes 0", &Develop::exposure, -kInf, 0.0f},
      {"angle NaN becomes 0", &Develop::angle, kNaN, 0.0f},
      {"contrast -250", &Develop::contrast, -250.0f, -100.0f},
      {"contrast at -100", &Develop::contrast, -100.0f, -100.0f},
      {"contrast just below -100", &Develop::contrast, std::nextafter(-100.0f, -200.0f), -100.0f},
      {"angle 50", &Develop::angle, 50.0f, 45.0f},
      {"angle at 45", &Develop::angle, 45.0f, 45.0f},
      {"angle just inside", &Develop::angle, std::nextafter(45.0f, 0.0f), std::nextafter(45.0f, 0.0f)},
      {"exposure 7", &Develop::exposure, 7.0f, 5.0f},
      {"exposure just above 5", &Develop::exposure, std::nextafter(5.0f, 6.0f), 5.0f},
      {"exposure -5", &Develop::exposure, -5.0f, -5.0f},
      {"saturation 100.5", &Develop::saturation, 100.5f, 100.0f},
      {"tint inside", &Develop::tint, -33.5f, -33.5f},
      {"whites huge", &Develop::whites, std::numeric_limits<float>::max(), 100.0f},
      {"blacks negative zero", &Develop::blacks, -0.0f, -0.0f},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Develop d;
    // The member access c.field binds tighter than .*, so this writes to the member of d that the
    // row selects.
    d.*c.field = c.in;
    Develop got = d.clamped();
    EXPECT_TRUE(same_bits(got.*c.field, c.out)) << got.*c.field;
  }
}

TEST(DevelopClamp, CropRules) {
  struct Case {
    const char* name;
    Crop in;
    Crop out;
  };
  // Width and height are settled first, then the position is limited to what they leave free. A
  // NaN width becomes 1, which leaves no room, so x moves from 0.3 to 0; with w 0.5, an x of 0.9
  // moves to 0.5. Last comes the snap to the full frame when the four distances from it add up to
  // less than about 0.0001: a width of 0.99991 is 0.00009 short and snaps, 0.9999 does not.
  const Case cases[] = {
      {"full frame", {0, 0, 1, 1}, {0, 0, 1, 1}},
      {"w NaN becomes 1 and then x 0", {0.3f, 0.2f, kNaN, 0.5f}, {0, 0.2f, 1, 0.5f}},
      {"h infinite becomes 1", {0.1f, 0.3f, 0.5f, kInf}, {0.1f, 0, 0.5f, 1}},
      {"x NaN becomes 0", {kNaN, 0.2f, 0.5f, 0.5f}, {0, 0.2f, 0.5f, 0.5f}},
      {"w 0.01 becomes 0.02", {0.1f, 0.1f, 0.01f, 0.5f}, {0.1f, 0.1f, 0.02f, 0.5f}},
      {"w at 0.02", {0.1f, 0.1f, 0.02f, 0.5f}, {0.1f, 0.1f, 0.02f, 0.5f}},
      {"w just below 0.02", {0.1f, 0.1f, std::nextafter(0.02f, 0.0f), 0.5f}, {0.1f, 0.1f, 0.02f, 0.5f}},
      {"w 1.5 becomes 1", {0.2f, 0.1f, 1.5f, 0.5f}, {0, 0.1f, 1, 0.5f}},
      {"x 0.9 with w 0.5", {0.9f, 0.1f, 0.5f, 0.5f}, {0.5f, 0.1f, 0.5f, 0.5f}},
      {"x -0.2 becomes 0", {-0.2f, 0.1f, 0.5f, 0.5f}, {0, 0.1f, 0.5f, 0.5f}},
      {"y past the bottom", {0.1f, 0.99f, 0.5f, 0.25f}, {0.1f, 0.75f, 0.5f, 0.25f}},
      {"nearly full frame snaps", {0.00001f, 0.00001f, 0.99998f, 0.99998f}, {0, 0, 1, 1}},
      {"sum about 0.00009 snaps", {0, 0, 0.99991f, 1}, {0, 0, 1, 1}},
      {"sum about 0.00010002 stays", {0, 0, 0.9999f, 1}, {0, 0, 0.9999f, 1}},
      {"negative zero kept without snap", {-0.0f, 0.5f, 0.5f, 0.5f}, {-0.0f, 0.5f, 0.5f, 0.5f}},
      {"negative zero dropped by the snap", {-0.0f, 0, 1, 1}, {0, 0, 1, 1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Crop got = c.in.clamped();
    EXPECT_TRUE(same_bits(got, c.out)) << got;
  }
}

// Clamping twice must give the same result as clamping once, so callers may clamp again without
// shifting the settings. The seed is fixed so that a failure can be repeated.
TEST(DevelopClamp, IdempotentOnRandomSettings) {
  std::mt19937 rng(12345);
  const float specials[] = {kNaN, kInf, -kInf, -0.0f, 0.0f, 1.0f, 0.02f, 0.99995f, 1e-5f, -1e30f};
  auto pick = [&]() -> float {
    // About one value in four is a special one, which mixes non-finite values, signed zeros and
    // near-limit numbers with ordinary ones.
    if (rng() % 4 == 0) return specials[rng() % std::size(specials)];
    // Dividing by a power of two from 1 to 512 spreads the magnitudes. The largest divisor brings
    // 300 down to about 0.59, so crop fields also land inside their valid range.
    return std::uniform_real_distribution<float>(-300.0f, 300.0f)(rng) / static_cast<float>(1 << (rng() % 10));
  };
  for (int i = 0; i < 5000; ++i) {
    Develop d;
    d.exposure = pick();
    d.contrast = pick();
    d.highlights = pick();
    d.shadows = pick();
    d.whites = pick();
    d.blacks = pick();
    d.temperature = pick();
    d.tint = pick();
    d.vibrance = pick();
    d.saturation = pick();
    d.angle = pick();
    d.crop = Crop{pick(), pick(), pick(), pick()};
    Develop once = d.clamped();
    Develop twice = once.clamped();
    // Comparing text covers all fields at once and notices a changed zero sign, and the unclamped
    // input is printed on failure.
    ASSERT_EQ(to_json(once), to_json(twice)) << to_json(d);
    ASSERT_TRUE(same_bits(once.crop, twice.crop)) << to_json(d);
    // Clamped settings are finite, in range, and always read back.
    EXPECT_LE(once.crop.x + once.crop.w, 1.0f + 1e-6f);
    // Reading refuses null, so a successful parse also shows that clamping left no NaN or
    // infinity.
    auto back = parse_develop(to_json(once));
    ASSERT_TRUE(back.has_value()) << to_json(once);
    EXPECT_EQ(back->fingerprint(), once.fingerprint());
  }
}

TEST(Develop, IsIdentity) {
  struct Case {
    const char* name;
    Develop d;
    bool identity;
  };
  // Builds settings from the neutral ones with one change, so that each row stays a single
  // expression.
  auto with = [](auto mutate) {
    Develop d;
    mutate(d);
    return d;
  };
  // The check is exact and has no tolerance: even the smallest subnormal tint counts as an edit,
  // and NaN equals nothing, so it is never neutral. A crop width of 0.99999 becomes neutral only
  // once clamping has snapped it to 1.
  const Case cases[] = {
      {"neutral", Develop{}, true},
      {"negative zero exposure", with([](Develop& d) { d.exposure = -0.0f; }), true},
      {"negative zero crop y", with([](Develop& d) { d.crop.y = -0.0f; }), true},
      {"NaN exposure", with([](Develop& d) { d.exposure = kNaN; }), false},
      {"smallest subnormal tint", with([](Develop& d) { d.tint = std::numeric_limits<float>::denorm_min(); }), false},
      {"angle", with([](Develop& d) { d.angle = 0.5f; }), false},
      {"nearly full crop", with([](Develop& d) { d.crop.w = 0.99999f; }), false},
      {"nearly full crop once snapped", with([](Develop& d) { d.crop.w = 0.99999f; }).clamped(), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.d.is_identity(), c.identity);
  }
}

TEST(DevelopJson, Reading) {
  struct Case {
    const char* name;
    const char* json;
    std::string want_text;  // the settings read, written back; empty when `error` is set
    const char* error;
  };
  // Expected results come from the writer, so a single text comparison also proves that the
  // members a row does not name kept their defaults.
  auto text_with = [](auto mutate) {
    Develop d;
    mutate(d);
    return to_json(d);
  };
  const std::string neutral(kNeutralText);
  // Missing members keep their defaults, also in the array form, where values go by position: a
  // crop of [0.1,0.2] still has w and h of 1. Names are case-sensitive, so "Exposure" is unknown
  // and its null does no harm. A repeated member is an error even when both values agree, and so
  // is an array that is too long. 16777217 is 2^24 + 1, which a float cannot hold, and it rounds
  // to 16777216.
  const Case cases[] = {
      {"empty object", "{}", neutral, nullptr},
      {"empty crop", R"({"crop":{}})", neutral, nullptr},
      {"empty array", "[]", neutral, nullptr},
      {"only exposure", R"({"exposure":1})", text_with([](Develop& d) { d.exposure = 1; }), nullptr},
      {"unknown members skipped whatever they hold",
       R"({"Exposure":null,"zzz":[1,{"a":"b"}],"tint":3,"crop":{"q":true,"w":0.5}})", text_with([](Develop& d) {
         d.tint = 3;
         d.crop.w = 0.5f;
       }),
       nullptr},
      {"exposure 7 is kept", R"({"exposure":7})", text_with([](Develop& d) { d.exposure = 7; }), nullptr},
      {"integer rounded to nearest f32", R"({"exposure":16777217})",
       text_with([](Develop& d) { d.exposure = 16777216.0f; }), nullptr},
      {"negative zero", R"({"crop":{"x":-0.0}})", text_with([](Develop& d) { d.crop.x = -0.0f; }), nullptr},
      {"array form", "[1,2,3,4,5,6,7,8,9,10,11,[0.1,0.2]]",
       text_with([](Develop& d) { d = Develop{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, Crop{0.1f, 0.2f, 1, 1}}; }), nullptr},
      {"crop as array inside object", R"({"crop":[0.5,0.25,0.5,0.75]})",
       text_with([](Develop& d) { d.crop = Crop{0.5f, 0.25f, 0.5f, 0.75f}; }), nullptr},
      {"exposure null", R"({"exposure":null})", "", "invalid type: null, expected f32"},
      {"exposure string", R"({"exposure":"1"})", "", "invalid type: string \"1\", expected f32"},
      {"crop field boolean", R"({"crop":{"h":true}})", "", "invalid type: boolean `true`, expected f32"},
      {"tint twice", R"({"tint":1,"tint":1})", "", "duplicate field `tint`"},
      {"crop twice", R"({"crop":{},"crop":{}})", "", "duplicate field `crop`"},
      {"crop w twice", R"({"crop":{"w":1,"w":1}})", "", "duplicate field `w`"},
      {"crop number", R"({"crop":5})", "", "invalid type: integer `5`, expected struct Crop"},
      {"crop null", R"({"crop":null})", "", "invalid type: null, expected struct Crop"},
      {"settings string", R"("x")", "", "invalid type: string \"x\", expected struct Develop"},
      {"settings null", "null", "", "invalid type: null, expected struct Develop"},
      {"array of 12 is fine, 13 is not", "[0,0,0,0,0,0,0,0,0,0,0,{},0]", "",
       "invalid length 13, expected 12 elements in sequence"},
      {"crop array of 5", R"({"crop":[0,0,1,1,0]})", "", "invalid length 5, expected 4 elements in sequence"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto d = parse_develop(c.json);
    // A null error marks a row that must succeed, and only such rows use want_text.
    if (c.error == nullptr) {
      ASSERT_TRUE(d.has_value()) << d.error().to_string();
      EXPECT_EQ(to_json(*d), c.want_text);
    } else {
      ASSERT_FALSE(d.has_value());
      EXPECT_EQ(d.error().to_string(), c.error);
    }
  }
}

// 1e39 is above the largest float, about 3.4e38, and becomes infinity instead of a parse error.
// Clamping then gives 0, not the limit of 5 that a large finite exposure such as 7 would get.
TEST(DevelopJson, OutOfRangeNumbersReadAsInfinityThenClampToZero) {
  auto d = parse_develop(R"({"exposure":1e39,"angle":-1e39})");
  ASSERT_TRUE(d.has_value());
  EXPECT_EQ(d->exposure, kInf);
  EXPECT_EQ(d->angle, -kInf);
  Develop c = d->clamped();
  EXPECT_EQ(c.exposure, 0.0f);
  EXPECT_EQ(c.angle, 0.0f);
}

// Writing never fails on NaN, but the resulting text cannot be read again. Settings that may hold
// non-finite values need clamping before they are stored.
TEST(DevelopJson, NonFiniteIsWrittenAsNullAndDoesNotReadBack) {
  Develop d;
  d.contrast = kNaN;
  std::string text = to_json(d);
  EXPECT_NE(text.find(R"("contrast":null)"), std::string::npos);
  auto back = parse_develop(text);
  ASSERT_FALSE(back.has_value());
  EXPECT_EQ(back.error().message, "invalid type: null, expected f32");
}

TEST(DevelopJson, WriterOverloadsPlaceCommas) {
  std::string out;
  json::Writer w(out);
  // Both crops go through the same writer, which has to remember between calls that the array
  // already holds an element. The comma between the two objects depends on that.
  w.begin_array();
  write_json(w, Crop{});
  write_json(w, Crop{0.5f, 0, 0.5f, 1});
  w.end_array();
  EXPECT_EQ(out, R"([{"x":0.0,"y":0.0,"w":1.0,"h":1.0},{"x":0.5,"y":0.0,"w":0.5,"h":1.0}])");
}

}  // namespace
}  // namespace brisolt::model
