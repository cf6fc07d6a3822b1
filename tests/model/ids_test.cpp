/*
 * Checks how identifiers are parsed, printed, generated and carried in JSON, using several id
 * types that share one 16-byte layout. Generated ids hold a 48-bit millisecond, a 42-bit counter
 * and random tail bytes, with version and variant bits in between. The generator behind generate()
 * and new_uuids_v7() is process-wide, so its state passes from one test to the next unless
 * set_id_generator_for_testing() replaces it. Tests that need exact milliseconds or counters set
 * that state first, then generate, then take the bytes apart.
 */
#include "model/ids.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <thread>
#include <unordered_set>
#include <vector>

#include "base/clock.h"
#include "model/internal/id_generator.h"

namespace brisolt::model {
namespace {

using base::ScopedWallClock;
using base::WallTime;

constexpr std::string_view kHyphenated = "67e55044-10b1-426f-9247-bb680e5fe0c8";
// The same identifier as kHyphenated, byte for byte; the two must change together.
constexpr UuidBytes kBytes = {0x67, 0xe5, 0x50, 0x44, 0x10, 0xb1, 0x42, 0x6f,
                              0x92, 0x47, 0xbb, 0x68, 0x0e, 0x5f, 0xe0, 0xc8};

json::Value parse_ids_json(std::string_view text) {
  auto v = json::parse(text);
  EXPECT_TRUE(v.has_value()) << text;
  return v ? *v : json::Value();
}

// Four layouts are read: 32 plain digits, 36 characters with hyphens, 38 with braces and 45 with
// the urn prefix. Version and variant bits are not checked on input, so the all-zero and all-ff
// ids are accepted.
TEST(IdParse, AcceptedForms) {
  struct Case {
    const char* name;
    std::string text;
    UuidBytes want;
  };
  const Case cases[] = {
      {"hyphenated", std::string(kHyphenated), kBytes},
      {"simple", "67e5504410b1426f9247bb680e5fe0c8", kBytes},
      {"braced", "{67e55044-10b1-426f-9247-bb680e5fe0c8}", kBytes},
      {"urn", "urn:uuid:67e55044-10b1-426f-9247-bb680e5fe0c8", kBytes},
      {"upper case", "67E55044-10B1-426F-9247-BB680E5FE0C8", kBytes},
      {"upper simple", "67E5504410B1426F9247BB680E5FE0C8", kBytes},
      {"all zero", "00000000-0000-0000-0000-000000000000", UuidBytes{}},
      {"any version and variant", "ffffffff-ffff-ffff-ffff-ffffffffffff",
       UuidBytes{0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto id = AssetId::from_str(c.text);
    ASSERT_TRUE(id.has_value()) << id.error();
    EXPECT_EQ(id->bytes(), c.want);
  }
}

// The cases also fix which complaint wins. Text over 45 bytes is refused for its length before its
// characters are looked at; up to 45 bytes a bad character is reported first, and group count and
// group length come after that.
TEST(IdParse, Messages) {
  struct Case {
    const char* name;
    std::string text;
    const char* message;
  };
  const std::string h(kHyphenated);
  // Offsets count bytes from the start of the whole text, wrapper included: in "{67e5g044..." the
  // `g` is at 5, and the first digit after "urn:uuid:" is at 9. A two-byte UTF-8 character is
  // quoted whole at the offset of its first byte. Braces count as a wrapper only as a pair, so an
  // unclosed one is itself the bad character.
  const Case cases[] = {
      {"empty", "", "invalid length: found 0"},
      {"31 digits", "67e5504410b1426f9247bb680e5fe0c", "invalid length: found 31"},
      {"33 digits", "67e5504410b1426f9247bb680e5fe0c81", "invalid length: found 33"},
      {"45 digits", std::string(45, 'a'), "invalid length: found 45"},
      {"46 bytes with a bad character", std::string(45, 'a') + "z", "invalid length: found 46"},
      {"45 bytes with a bad character", std::string(44, 'a') + "z", "invalid character: found `z` at 44"},
      {"leading space", " " + h, "invalid character: found ` ` at 0"},
      {"trailing space", h + " ", "invalid character: found ` ` at 36"},
      {"urn in capitals", "URN:UUID:" + h, "invalid character: found `U` at 0"},
      {"bad digit inside braces", "{67e5g044-10b1-426f-9247-bb680e5fe0c8}", "invalid character: found `g` at 5"},
      {"bad digit after urn", "urn:uuid:x7e55044-10b1-426f-9247-bb680e5fe0c8", "invalid character: found `x` at 9"},
      {"non-ascii character",
       "67e55\xC3\xA9"
       "44-10b1-426f-9247-bb680e5fe0c8",
       "invalid character: found `\xC3\xA9` at 5"},
      {"unclosed brace", "{" + h, "invalid character: found `{` at 0"},
      {"three hyphens", "67e55044-10b1-426f-9247bb680e5fe0c8", "invalid group count: expected 5, found 4"},
      {"five hyphens", "67e55044-10b1-426f-9247-bb68-0e5fe0c8", "invalid group count: expected 5, found 6"},
      {"braced without hyphens", "{67e5504410b1426f9247bb680e5fe0c8}", "invalid group count: expected 5, found 1"},
      {"group 0 short", "67e5504-410b1-426f-9247-bb680e5fe0c8", "invalid group length in group 0: expected 8, found 7"},
      {"group 2 long", "67e55044-10b1-426f0-9247-bb680e5fe0c8", "invalid group length in group 2: expected 4, found 5"},
      {"group 4 short", "67e55044-10b1-426f-9247-bb680e5fe0c",
       "invalid group length in group 4: expected 12, found 11"},
      {"group 4 long inside braces", "{67e55044-10b1-426f-9247-bb680e5fe0c81}",
       "invalid group length in group 4: expected 12, found 13"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto id = AssetId::from_str(c.text);
    ASSERT_FALSE(id.has_value());
    EXPECT_EQ(id.error().message, c.message);
  }
}

TEST(IdText, DisplayRoundTripsThroughEveryForm) {
  AssetId id = AssetId::generate();
  std::string text = id.to_string();
  ASSERT_EQ(text.size(), 36u);
  EXPECT_EQ(text, fmt::format("{}", id));
  EXPECT_EQ(text, fmt::format("{:>50}", id)) << "width and alignment are ignored";
  std::string upper = text;
  // Output is lower case, so the upper-case form has to be made here to show that reading ignores
  // case.
  std::transform(upper.begin(), upper.end(), upper.begin(), ::toupper);
  std::string simple = text;
  std::erase(simple, '-');
  for (const std::string& form : {text, upper, simple, "{" + text + "}", "urn:uuid:" + text}) {
    SCOPED_TRACE(form);
    auto back = AssetId::from_str(form);
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(*back, id);
  }
  EXPECT_EQ(AssetId::from_bytes(kBytes).to_string(), kHyphenated);
}

// In the 36-character text, index 14 is the first digit of the third group and holds version 7.
// Index 19 is the first digit of the fourth group; its top two bits are 10, which leaves 8, 9, a
// or b.
TEST(IdNew, VersionAndVariantCharacters) {
  for (int i = 0; i < 200; ++i) {
    std::string text = OpId::generate().to_string();
    ASSERT_EQ(text[14], '7') << text;
    ASSERT_NE(std::string_view("89ab").find(text[19]), std::string_view::npos) << text;
  }
}

// When the wall clock gives no later millisecond, the generator keeps its own and counts up, so a
// repeated, earlier or negative reading cannot break the order.
TEST(IdNew, StrictlyIncreasingWhateverTheClockDoes) {
  struct Case {
    const char* name;
    std::vector<WallTime> readings;
  };
  // Each case starts at a later second than the readings before it (1'800'000'000, then +100,
  // +200, +300). A case starting lower would run on the millisecond left by the previous one.
  const Case cases[] = {
      {"standing still", std::vector<WallTime>(50, WallTime{1'800'000'000, 5'000'000})},
      {"stepping back an hour", {{1'800'000'100, 0}, {1'800'000'100, 0}, {1'799'996'500, 0}, {1'799'996'500, 0}}},
      {"before 1970", {{1'800'000'200, 0}, {-10, 0}, {-1, 999'999'999}, {-5'000'000'000, 0}}},
      {"one millisecond later", {{1'800'000'300, 1'000'000}, {1'800'000'300, 2'000'000}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    size_t next = 0;
    // The index is clamped because `next` equals the size once the loop ends, while the fake clock
    // is still installed.
    ScopedWallClock clock([&] { return c.readings[std::min(next, c.readings.size() - 1)]; });
    // Mix types: the generator is shared by all of them.
    UuidBytes prev = AssetId::generate().bytes();
    std::string prev_text = AssetId::from_bytes(prev).to_string();
    // `next` is the variable the clock lambda reads, so advancing the loop also advances the time.
    // The id made before the loop already used readings[0], so the first pass repeats that
    // reading.
    for (next = 0; next < c.readings.size(); ++next) {
      UuidBytes cur = next % 2 ? FileId::generate().bytes() : OpId::generate().bytes();
      std::string cur_text = OpId::from_bytes(cur).to_string();
      EXPECT_LT(prev, cur);
      // Text order must agree with byte order, so that ids sort the same way in both forms.
      EXPECT_LT(prev_text, cur_text);
      prev = cur;
      prev_text = cur_text;
    }
  }
}

TEST(IdNew, CarriesTheWallClockMillisecond) {
  // Without this reset, a later millisecond left by another test, such as the ones near 2^47
  // below, would be used instead of the clock's when tests are shuffled or repeated.
  internal::set_id_generator_for_testing(0, 0);
  const uint64_t ms = (uint64_t{1} << 46) + 1234;
  ScopedWallClock clock([&] {
    // The extra 999'999 ns must be dropped, not rounded up into the next millisecond.
    return WallTime{static_cast<int64_t>(ms / 1000), static_cast<uint32_t>(ms % 1000 * 1'000'000 + 999'999)};
  });
  UuidBytes b = StackId::generate().bytes();
  uint64_t got = 0;
  for (int i = 0; i < 6; ++i) got = (got << 8) | b[i];
  EXPECT_EQ(got, ms);
  // The counter's top bit starts at 0 after a reseed.
  EXPECT_EQ(b[6] & 0x08, 0);
}

// The first six bytes are the millisecond, highest byte first, which is why comparing ids byte by
// byte compares their times.
uint64_t millis_of(const UuidBytes& b) {
  uint64_t ms = 0;
  for (int i = 0; i < 6; ++i) ms = (ms << 8) | b[i];
  return ms;
}

// Joins the 42 counter bits: 4 from byte 6 and 8 from byte 7, then 6 from byte 8 and 24 from bytes
// 9 to 11. The masks remove the version nibble and the two variant bits.
uint64_t counter_of(const UuidBytes& b) {
  uint64_t top = (uint64_t{b[6] & 0x0fu} << 8) | b[7];
  uint64_t low = (uint64_t{b[8] & 0x3fu} << 24) | (uint64_t{b[9]} << 16) | (uint64_t{b[10]} << 8) | b[11];
  return (top << 30) | low;
}

// The counter must not wrap within a millisecond, because an id with a small counter would then
// sort before its predecessors. The generator moves to the next millisecond instead, even though
// the wall clock has not reached it.
TEST(IdNew, CounterLimitAdvancesTheMillisecond) {
  constexpr uint64_t kLimit = uint64_t{1} << 42;
  const uint64_t ms = (uint64_t{1} << 47) + 77;
  ScopedWallClock clock([&] { return WallTime{static_cast<int64_t>(ms / 1000), 77'000'000}; });
  struct Case {
    const char* name;
    uint64_t counter_before;
    uint64_t want_millis;
    std::optional<uint64_t> want_counter;  // none: reseeded (top bit clear)
  };
  // The generator steps before it builds an id: from kLimit - 2 it issues kLimit - 1, the largest
  // 42-bit value. From kLimit - 1 no value is left, so the id gets ms + 1 and a fresh counter.
  const Case cases[] = {
      {"two below the limit", kLimit - 3, ms, kLimit - 2},
      {"last counter value", kLimit - 2, ms, kLimit - 1},
      {"past the last value", kLimit - 1, ms + 1, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    internal::set_id_generator_for_testing(ms, c.counter_before);
    UuidBytes b = AssetId::generate().bytes();
    EXPECT_EQ(millis_of(b), c.want_millis);
    if (c.want_counter) {
      EXPECT_EQ(counter_of(b), *c.want_counter);
    } else {
      // A reseeded counter has its top bit clear, so it lies below 2^41 and at least 2^41 - 1 more
      // ids fit before the next carry.
      EXPECT_LT(counter_of(b), kLimit / 2);
    }
    EXPECT_EQ(b[6] >> 4, 7);
    EXPECT_EQ(b[8] >> 6, 2);
  }
  // Across the carry the order holds: the last id at `ms` sorts before the first at `ms` + 1.
  internal::set_id_generator_for_testing(ms, kLimit - 2);
  UuidBytes last = FileId::generate().bytes();
  UuidBytes next = FileId::generate().bytes();
  EXPECT_EQ(counter_of(last), kLimit - 1);
  EXPECT_LT(last, next);
}

// A batch is what as many single calls would give: ordered after the ids before it and before
// those after it, also across the counter's carry into the next millisecond.
TEST(IdNew, ABatchIsOrderedLikeSingleIds) {
  constexpr uint64_t kLimit = uint64_t{1} << 42;
  const uint64_t ms = (uint64_t{1} << 47) + 500;
  ScopedWallClock clock([&] { return WallTime{static_cast<int64_t>(ms / 1000), 500'000'000}; });
  for (bool carry : {false, true}) {
    SCOPED_TRACE(carry ? "across the carry" : "a fresh millisecond");
    // In the carry case 599 counter values remain at `ms`. `before` takes one of them, so a batch
    // of 1000 cannot fit and has to end at ms + 1.
    internal::set_id_generator_for_testing(carry ? ms : ms - 1, kLimit - 600);
    UuidBytes before = AssetId::generate().bytes();
    std::vector<UuidBytes> batch(1000);
    new_uuids_v7(batch);
    UuidBytes after = AssetId::generate().bytes();
    EXPECT_LT(before, batch.front());
    EXPECT_TRUE(std::is_sorted(batch.begin(), batch.end()));
    EXPECT_EQ(std::adjacent_find(batch.begin(), batch.end()), batch.end());
    EXPECT_LT(batch.back(), after);
    // Collects the last four bytes of each id. They lie outside the millisecond and counter, so
    // they show whether random bits are drawn per id.
    std::set<std::array<uint8_t, 4>> tails;
    for (const UuidBytes& b : batch) {
      EXPECT_EQ(b[6] >> 4, 7);
      EXPECT_EQ(b[8] >> 6, 2);
      tails.insert({b[12], b[13], b[14], b[15]});
    }
    // Among 1000 random 32-bit values even one repeat is unlikely, so 990 leaves ample room, while
    // a tail shared by the batch would give a size of 1.
    EXPECT_GT(tails.size(), 990u);  // random bits of their own, not one draw repeated
    EXPECT_EQ(millis_of(batch.back()), carry ? ms + 1 : ms);
  }
  // An empty batch must be accepted and do nothing harmful.
  std::vector<UuidBytes> none;
  new_uuids_v7(none);
}

// Order is promised within a thread only, since the threads interleave freely. Across threads the
// ids have to be distinct, giving 4 * 2000 = 8000 in the set.
TEST(IdNew, UniqueAndOrderedPerThreadUnderContention) {
  constexpr int kThreads = 4;
  constexpr int kPerThread = 2000;
  // Sized before the threads start, so the outer vector never reallocates under them. Each thread
  // appends only to its own made[t], and the lists are read after join(), so no lock is needed.
  std::vector<std::vector<UuidBytes>> made(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&made, t] {
      for (int i = 0; i < kPerThread; ++i) made[t].push_back(CollectionId::generate().bytes());
    });
  }
  for (auto& th : threads) th.join();
  std::set<UuidBytes> all;
  for (const auto& list : made) {
    EXPECT_TRUE(std::is_sorted(list.begin(), list.end()));
    EXPECT_EQ(std::adjacent_find(list.begin(), list.end()), list.end());
    all.insert(list.begin(), list.end());
  }
  EXPECT_EQ(all.size(), size_t{kThreads * kPerThread});
}

// Default construction draws a new id rather than an all-zero one, so two default ids differ.
// Inserting `a` twice shows that hash and equality agree.
TEST(IdNew, DefaultIsAFreshIdentifier) {
  KeywordId a;
  KeywordId b;
  EXPECT_NE(a, b);
  std::unordered_set<KeywordId> set{a, b, a};
  EXPECT_EQ(set.size(), 2u);
}

bool failing_source(std::span<uint8_t>) { return false; }

// The threadsafe style runs the binary again for the child process. The failing source is
// installed only there, so the tests that follow in the parent keep their random source.
TEST(IdNewDeathTest, FailingRandomSourceAborts) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        internal::set_entropy_source_for_testing(failing_source);
        AssetId::generate();
      },
      "random source failed");
}

// A JSON string goes through the same parser as from_str(), and its message returns behind "UUID
// parsing failed: ". Other JSON types are refused by type before parsing.
TEST(IdJson, ReadAndWrite) {
  struct Case {
    const char* name;
    const char* json;
    const char* error;  // nullptr: reads as kBytes
  };
  const Case cases[] = {
      {"hyphenated", "\"67e55044-10b1-426f-9247-bb680e5fe0c8\"", nullptr},
      {"urn", "\"urn:uuid:67e55044-10b1-426f-9247-bb680e5fe0c8\"", nullptr},
      {"simple upper", "\"67E5504410B1426F9247BB680E5FE0C8\"", nullptr},
      {"number", "5", "invalid type: integer `5`, expected a formatted UUID string"},
      {"null", "null", "invalid type: null, expected a formatted UUID string"},
      {"short text", "\"abc\"", "UUID parsing failed: invalid length: found 3"},
      {"bad character", "\"67e55044-10b1-426f-9247-bb680e5fe0cz\"",
       "UUID parsing failed: invalid character: found `z` at 35"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto id = read_id<LibraryId>(parse_ids_json(c.json));
    if (c.error == nullptr) {
      ASSERT_TRUE(id.has_value()) << id.error().to_string();
      EXPECT_EQ(id->bytes(), kBytes);
    } else {
      ASSERT_FALSE(id.has_value());
      EXPECT_EQ(id.error().to_string(), c.error);
    }
  }
  std::string out;
  write_json(out, LibraryId::from_bytes(kBytes));
  EXPECT_EQ(out, "\"67e55044-10b1-426f-9247-bb680e5fe0c8\"");

  // null is a successful read of no id: the outer result has a value and the inner optional is
  // empty.
  auto none = read_optional_id<StackId>(parse_ids_json("null"));
  ASSERT_TRUE(none.has_value());
  EXPECT_FALSE(none->has_value());
}

}  // namespace
}  // namespace brisolt::model
