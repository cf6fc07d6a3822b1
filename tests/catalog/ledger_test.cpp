/*
 * Checks the media ledger, a table that stores a state and a time for each pair of kind and key.
 * media_mark writes entries using the wall clock, which the tests replace with a fixed one, and
 * media_ledger reads back one kind as a map. The original-alias calls are built on the same table,
 * with the asset id kept as the state, so the last test mixes both interfaces.
 */
#include "catalog/ledger.h"

#include <gtest/gtest.h>

#include "base/clock.h"
#include "catalog/catalog.h"
#include "catalog/test_util.h"
#include "support/fixtures.h"

namespace brisolt::catalog {
namespace {

using brisolt::testing::TempDir;
using testing::nth_id;
using testing::rows;
using testing::scalar;

class LedgerTest : public testing::CatalogFixture {
 protected:
  // A wall clock that stands still at `ms` milliseconds after 1970, plus a part of a
  // millisecond that the mark must drop.
  static base::WallClockFn at_ms(int64_t ms) {
    // For 1'700'000'000'123 this gives 1'700'000'000 s and 123'999'999 ns. Rounding would store
    // 124 ms, so the expected 123 shows that the rest is cut off.
    return [ms] { return base::WallTime{ms / 1000, static_cast<uint32_t>(ms % 1000) * 1'000'000 + 999'999}; };
  }
};

TEST_F(LedgerTest, MarksReplaceStateAndTime) {
  {
    base::ScopedWallClock clock(at_ms(1'700'000'000'123));
    // The repeated "a" is allowed and ends up as one row.
    std::vector<std::string> keys{"a", "b", "a"};
    ASSERT_TRUE(cat().media_mark("backup", keys, "sent"));
  }
  {
    base::ScopedWallClock clock(at_ms(1'700'000'000'456));
    std::vector<std::string> keys{"b"};
    ASSERT_TRUE(cat().media_mark("backup", keys, "verified"));
    // The same key under another kind is a separate entry, so this leaves the "backup" state of
    // "b" alone.
    ASSERT_TRUE(cat().media_mark("fetch", keys, "wanted"));
    // An empty key list succeeds and writes nothing.
    ASSERT_TRUE(cat().media_mark("backup", {}, "nothing"));
  }
  auto backup = cat().media_ledger("backup");
  ASSERT_TRUE(backup);
  EXPECT_EQ(backup->size(), 2u);
  EXPECT_EQ(backup->at("a"), (LedgerEntry{"sent", 1'700'000'000'123}));
  EXPECT_EQ(backup->at("b"), (LedgerEntry{"verified", 1'700'000'000'456}));
  auto fetch = cat().media_ledger("fetch");
  ASSERT_TRUE(fetch);
  EXPECT_EQ(fetch->size(), 1u);
  EXPECT_EQ(fetch->at("b"), (LedgerEntry{"wanted", 1'700'000'000'456}));
  EXPECT_TRUE(cat().media_ledger("none")->empty());

  // A clock that went back sets the earlier time: the last mark, not a maximum.
  {
    base::ScopedWallClock clock(at_ms(5));
    std::vector<std::string> keys{"a"};
    ASSERT_TRUE(cat().media_mark("backup", keys, "sent"));
  }
  EXPECT_EQ(cat().media_ledger("backup")->at("a").at, 5);
}

TEST_F(LedgerTest, ClockBefore1970MarksZero) {
  // This is 9.5 seconds before 1970; the stored time is held at 0 instead of going negative.
  base::ScopedWallClock clock([] { return base::WallTime{-10, 500'000'000}; });
  std::vector<std::string> keys{"k"};
  ASSERT_TRUE(cat().media_mark("kind", keys, "s"));
  EXPECT_EQ(cat().media_ledger("kind")->at("k").at, 0);
}

// Keys are written in order and are not undone as a group: the trigger refuses "c", so "a" and "b"
// stay and "d" is never stored.
TEST_F(LedgerTest, FailureKeepsTheKeysBeforeIt) {
  ASSERT_TRUE(
      cat().conn.exec("CREATE TRIGGER no_c BEFORE INSERT ON media_ledger WHEN NEW.key = 'c' "
                      "BEGIN SELECT RAISE(ABORT, 'refused'); END"));
  std::vector<std::string> keys{"a", "b", "c", "d"};
  auto r = cat().media_mark("kind", keys, "s");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, Error::Kind::Sqlite);
  EXPECT_EQ(rows(cat().conn, "SELECT key FROM media_ledger ORDER BY key"), (std::vector<std::string>{"a", "b"}));
}

TEST_F(LedgerTest, WrongTypesFailTheRead) {
  // The text 'soon' cannot be turned into a number, and one such row makes the read of its kind
  // fail instead of being skipped.
  ASSERT_TRUE(cat().conn.exec("INSERT INTO media_ledger (kind, key, state, at) VALUES ('k', 'x', 's', 'soon')"));
  auto r = cat().media_ledger("k");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, Error::Kind::Sqlite);
}

TEST_F(LedgerTest, OriginalAlias) {
  AssetId first = nth_id<AssetId>(1), second = nth_id<AssetId>(2);
  EXPECT_EQ(*cat().original_alias("abc"), std::nullopt);
  std::vector<std::string> keys{"abc"};
  // A valid asset id under a different kind must not be taken for an alias.
  ASSERT_TRUE(cat().media_mark("other-kind", keys, first.to_string()));
  EXPECT_EQ(*cat().original_alias("abc"), std::nullopt);
  ASSERT_TRUE(cat().note_original_alias("abc", first));
  EXPECT_EQ(*cat().original_alias("abc"), first);
  ASSERT_TRUE(cat().note_original_alias("abc", second));
  EXPECT_EQ(*cat().original_alias("abc"), second);
  EXPECT_EQ(scalar(cat().conn, "SELECT state FROM media_ledger WHERE kind = 'original-alias' AND key = 'abc'"),
            second.to_string());

  // A state that is not an id is reported as corruption, not as a missing alias, and the read
  // leaves the row as it is.
  ASSERT_TRUE(cat().media_mark(kOriginalAliasKind, keys, "not an id"));
  auto bad = cat().original_alias("abc");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind, Error::Kind::Corrupt);
  EXPECT_TRUE(bad.error().display().starts_with("corrupt catalog: bad id")) << bad.error().display();
  EXPECT_EQ(scalar(cat().conn, "SELECT state FROM media_ledger WHERE key = 'abc' AND kind = 'original-alias'"),
            "not an id");
}

}  // namespace
}  // namespace brisolt::catalog
