/*
 * Checks a clock that packs Unix milliseconds above a 16-bit counter in one uint64_t, and the
 * stamps that pair such a value with a device id. Wall time comes from a lambda given to
 * ScopedWallClock, so the expected values are exact. The clock tests choose a starting `last`,
 * call now() or raise(), and look at `last` again, since that field carries the state from one
 * call to the next. The JSON tests parse literal text, pass it to read_stamp() or
 * read_storable_stamp(), and compare the stamp or the full error text.
 */
#include "model/hlc.h"

#include <gtest/gtest.h>

#include <limits>

#include "base/clock.h"

namespace brisolt::model {
namespace {

using base::ScopedWallClock;
using base::WallTime;

constexpr uint64_t kU64Max = std::numeric_limits<uint64_t>::max();
// 2024-01-01T00:00:00.250Z
constexpr WallTime kNoon{1'704'067'200, 250'000'000};
// The low 16 bits are the counter: adding 1 gives the next value within the millisecond, adding 1
// << 16 gives the next millisecond with the counter at 0.
constexpr uint64_t kNoonValue = uint64_t{1'704'067'200'250} << 16;

// Uses EXPECT because ASSERT would need a void function. On bad text the failure is recorded and
// the caller goes on with a default Value.
json::Value parse_json(std::string_view text) {
  auto v = json::parse(text);
  EXPECT_TRUE(v.has_value()) << text;
  return v ? *v : json::Value();
}

// now() returns the wall milliseconds shifted left by 16 if that exceeds `last`, otherwise `last`
// + 1. Values therefore rise strictly even when the wall stands still or steps back. At the epoch
// the shifted value is 0, which does not exceed a `last` of 0, so the first result is 1.
TEST(HlcClock, SequencesAgainstTheWallClock) {
  struct Case {
    const char* name;
    uint64_t start;                  // `last` before the first call
    std::vector<WallTime> readings;  // one per call
    std::vector<uint64_t> want;
  };
  // One hour past kNoon, so two readings of kNoon only count up from here. The third reading is
  // 1'704'070'801'000 ms against 1'704'070'800'250 ms held in `last`, so the wall takes over again
  // with counter 0.
  const uint64_t ahead = kNoonValue + (uint64_t{3'600'000} << 16);
  const Case cases[] = {
      {"standing still", 0, {kNoon, kNoon, kNoon}, {kNoonValue, kNoonValue + 1, kNoonValue + 2}},
      {"stepped back an hour", 0, {kNoon, {kNoon.seconds - 3600, kNoon.nanos}}, {kNoonValue, kNoonValue + 1}},
      {"sub-millisecond digits dropped", 0, {{kNoon.seconds, 250'999'999}}, {kNoonValue}},
      {"moves on: counter back to 0",
       0,
       {kNoon, kNoon, {kNoon.seconds, 251'000'000}},
       {kNoonValue, kNoonValue + 1, kNoonValue + (1 << 16)}},
      {"raised far ahead",
       ahead,
       {kNoon, kNoon, {kNoon.seconds + 3601, 0}},
       {ahead + 1, ahead + 2, uint64_t{1'704'070'801'000} << 16}},
      {"before 1970 from zero", 0, {{-1, 999'999'999}, {-86400, 0}}, {1, 2}},
      {"before 1970 after a value", 41, {{-3600, 0}}, {42}},
      {"epoch itself", 0, {{0, 0}, {0, 999'999}}, {1, 2}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The lambda captures this variable by reference and the loop below must reuse it. A separate
    // loop variable would leave the wall clock stuck on the first reading.
    size_t i = 0;
    ScopedWallClock wall([&] { return c.readings[i]; });
    HlcClock clock{c.start};
    for (i = 0; i < c.readings.size(); ++i) {
      EXPECT_EQ(clock.now(), c.want[i]) << "call " << i;
      EXPECT_EQ(clock.last, c.want[i]);
    }
  }
}

// At the limit the strict increase ends: now() repeats kMaxStampValue instead of passing it or
// wrapping to 0.
TEST(HlcClock, SaturatesAtTheLargestStorableValue) {
  // The last millisecond whose value fits below 2^63, and the next one.
  constexpr uint64_t kLastMs = (uint64_t{1} << 47) - 1;
  // 2^47 - 1 ms is 140'737'488'355'327, split here into 140'737'488'355 s and 327 ms. Shifted left
  // by 16 it is 2^63 - 65'536, which leaves the counter its full range; one millisecond more would
  // be exactly 2^63.
  const WallTime last_ms{static_cast<int64_t>(kLastMs / 1000), static_cast<uint32_t>(kLastMs % 1000) * 1'000'000};
  const WallTime next_ms{static_cast<int64_t>((kLastMs + 1) / 1000),
                         static_cast<uint32_t>((kLastMs + 1) % 1000) * 1'000'000};
  struct Case {
    const char* name;
    uint64_t start;
    WallTime wall;
    std::vector<uint64_t> want;
  };
  const Case cases[] = {
      {"one below the limit", kMaxStampValue - 1, kNoon, {kMaxStampValue, kMaxStampValue}},
      {"at the limit", kMaxStampValue, kNoon, {kMaxStampValue}},
      {"owner wrote a value past the limit", kU64Max, kNoon, {kMaxStampValue, kMaxStampValue}},
      {"last wall millisecond that fits", 0, last_ms, {kLastMs << 16, (kLastMs << 16) + 1}},
      {"first wall millisecond that does not fit", 0, next_ms, {kMaxStampValue, kMaxStampValue}},
      {"wall clock at the end of time", 0, {std::numeric_limits<int64_t>::max(), 999'999'999}, {kMaxStampValue}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedWallClock wall([&] { return c.wall; });
    HlcClock clock{c.start};
    for (uint64_t want : c.want) EXPECT_EQ(clock.now(), want);
    // The stored field has to come back under the limit too, not just the returned value, when it
    // started at kU64Max.
    EXPECT_LE(clock.last, kMaxStampValue);
  }
}

TEST(HlcClock, RaiseNeverLowersAndNeverPassesTheLimit) {
  HlcClock clock{100};
  clock.raise(50);
  EXPECT_EQ(clock.last, 100u);
  clock.raise(101);
  EXPECT_EQ(clock.last, 101u);
  clock.raise(kU64Max);
  EXPECT_EQ(clock.last, kMaxStampValue);
}

TEST(Stamp, OrdersByValueThenDevice) {
  auto low = DeviceId::from_str("00000000-0000-7000-8000-000000000001").value();
  auto high = DeviceId::from_str("ffffffff-0000-7000-8000-000000000000").value();
  EXPECT_LT((Stamp{5, low}), (Stamp{5, high}));
  EXPECT_LT(low.to_string(), high.to_string());
  // The value decides first and the device only breaks ties, so 6 with the low device sorts after
  // 5 with the high one.
  EXPECT_GT((Stamp{6, low}), (Stamp{5, high}));
  EXPECT_EQ((Stamp{5, low}), (Stamp{5, low}));
  EXPECT_NE((Stamp{5, low}), (Stamp{5, high}));
}

// The object form takes its members in either order and ignores unknown ones; the array form needs
// exactly two elements. A repeated member is an error even when both copies are equal.
TEST(StampJson, Reading) {
  const std::string dev = "67e55044-10b1-426f-9247-bb680e5fe0c8";
  const Stamp want{123, DeviceId::from_str(dev).value()};
  struct Case {
    const char* name;
    std::string json;
    const char* error;  // nullptr: reads as `want`
  };
  const Case cases[] = {
      {"object", R"({"hlc":123,"device":")" + dev + R"("})", nullptr},
      {"object reversed, extra member", R"({"device":")" + dev + R"(","x":[1,{"y":null}],"hlc":123})", nullptr},
      {"array", R"([123,")" + dev + R"("])", nullptr},
      {"device in braced form", R"({"hlc":123,"device":"{)" + dev + R"(}"})", nullptr},
      {"empty object", "{}", "missing field `hlc`"},
      {"no device", R"({"hlc":123})", "missing field `device`"},
      {"hlc twice", R"({"hlc":1,"hlc":123,"device":")" + dev + R"("})", "duplicate field `hlc`"},
      {"device twice", R"({"hlc":123,"device":")" + dev + R"(","device":")" + dev + R"("})",
       "duplicate field `device`"},
      {"negative hlc", R"({"hlc":-1,"device":")" + dev + R"("})", "invalid value: integer `-1`, expected u64"},
      {"fractional hlc", R"({"hlc":1.5,"device":")" + dev + R"("})",
       "invalid type: floating point `1.5`, expected u64"},
      {"bad device", R"({"hlc":1,"device":"nope"})", "UUID parsing failed: invalid character: found `n` at 0"},
      {"empty array", "[]", "invalid length 0, expected struct Stamp with 2 elements"},
      {"short array", "[123]", "invalid length 1, expected struct Stamp with 2 elements"},
      {"long array", R"([123,")" + dev + R"(",0])", "invalid length 3, expected 2 elements in sequence"},
      {"string", "\"x\"", "invalid type: string \"x\", expected struct Stamp"},
      {"null", "null", "invalid type: null, expected struct Stamp"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto s = read_stamp(parse_json(c.json));
    if (c.error == nullptr) {
      // The text after << is evaluated only when the check fails, so error() is not called on a
      // successful result.
      ASSERT_TRUE(s.has_value()) << s.error().to_string();
      EXPECT_EQ(*s, want);
    } else {
      ASSERT_FALSE(s.has_value());
      EXPECT_EQ(s.error().to_string(), c.error);
    }
  }
}

// read_stamp() accepts the whole uint64_t range, while read_storable_stamp() stops at 2^63 - 1,
// the largest signed 64-bit integer. The refusal applies to the object and the array form alike.
TEST(StampJson, StorableReaderRefusesValuesFromTwoToThe63) {
  const std::string dev = "67e55044-10b1-426f-9247-bb680e5fe0c8";
  struct Case {
    const char* name;
    uint64_t hlc;
    bool storable;
  };
  const Case cases[] = {
      {"2^63 - 1", kMaxStampValue, true},
      {"2^63", kMaxStampValue + 1, false},
      {"2^64 - 1", kU64Max, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Doubled braces are fmt's escape for the literal braces of the JSON object.
    json::Value obj = parse_json(fmt::format(R"({{"hlc":{},"device":"{}"}})", c.hlc, dev));
    json::Value arr = parse_json(fmt::format(R"([{},"{}"])", c.hlc, dev));
    auto plain = read_stamp(obj);
    ASSERT_TRUE(plain.has_value());
    EXPECT_EQ(plain->hlc, c.hlc);
    for (const json::Value* v : {&obj, &arr}) {
      auto s = read_storable_stamp(*v);
      if (c.storable) {
        ASSERT_TRUE(s.has_value());
        EXPECT_EQ(s->hlc, c.hlc);
      } else {
        ASSERT_FALSE(s.has_value());
        EXPECT_EQ(s.error().to_string(),
                  fmt::format("invalid value: integer `{}`, expected a clock value below 2^63", c.hlc));
      }
    }
  }
}

// 2^64 - 1 must survive digit for digit. A reader or writer going through double would round it to
// 2^64.
TEST(StampJson, WritesCompactAndReadsBack) {
  const Stamp s{kU64Max, DeviceId::from_str("67e55044-10b1-426f-9247-bb680e5fe0c8").value()};
  std::string out;
  write_json(out, s);
  EXPECT_EQ(out, R"({"hlc":18446744073709551615,"device":"67e55044-10b1-426f-9247-bb680e5fe0c8"})");
  auto back = read_stamp(parse_json(out));
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, s);
}

}  // namespace
}  // namespace brisolt::model
