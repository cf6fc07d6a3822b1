#include "catalog/catalog.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <random>

#include "catalog/schema.h"
#include "catalog/snapshot.h"
#include "catalog/test_util.h"
#include "support/fixtures.h"

namespace brisolt::catalog {
namespace {

using brisolt::testing::TempDir;
using testing::ingest;
using testing::make_op;
using testing::nth_id;
using testing::open_ok;
using testing::rows;
using testing::scalar;
using testing::scalar_int;

TEST(CatalogOpen, NewFileIsMigratedIdentifiedAndHardened) {
  TempDir dir;
  auto cat = open_ok(dir / "catalog.db");
  EXPECT_TRUE(std::filesystem::exists(dir / "catalog.db"));
  EXPECT_EQ(scalar_int(cat.conn, "PRAGMA user_version"), 8);
  EXPECT_EQ(scalar(cat.conn, "SELECT value FROM meta WHERE key = 'library_id'"), cat.library.to_string());
  EXPECT_EQ(scalar(cat.conn, "SELECT value FROM meta WHERE key = 'device_id'"), cat.device.to_string());
  EXPECT_EQ(scalar(cat.conn, "SELECT count(*) FROM meta WHERE key = 'fts_rebuild'"), "0");
  EXPECT_EQ(cat.clock.last, 0u);
  EXPECT_EQ(scalar(cat.conn, "PRAGMA journal_mode"), "wal");
  EXPECT_EQ(scalar_int(cat.conn, "PRAGMA synchronous"), 1);  // NORMAL
  EXPECT_EQ(scalar_int(cat.conn, "PRAGMA busy_timeout"), 10000);
  EXPECT_EQ(scalar_int(cat.conn, "PRAGMA trusted_schema"), 0);
  int defensive = -1;
  ASSERT_EQ(sqlite3_db_config(cat.conn.handle(), SQLITE_DBCONFIG_DEFENSIVE, -1, &defensive), SQLITE_OK);
  EXPECT_EQ(defensive, 1);
  // A hostile file cannot be edited through the schema table.
  ASSERT_TRUE(cat.conn.exec("PRAGMA writable_schema = ON"));
  EXPECT_FALSE(cat.conn.exec("UPDATE sqlite_schema SET sql = 'x' WHERE name = 'assets'"));
  EXPECT_FALSE(cat.conn.exec("DELETE FROM assets_fts_data"));
}

TEST(CatalogOpen, ReopeningKeepsIdentityAndSeedsTheClockFromLogAndFloor) {
  TempDir dir;
  LibraryId library = nth_id<LibraryId>(1);
  DeviceId device;
  {
    auto cat = open_ok(dir / "catalog.db");
    library = cat.library;
    device = cat.device;
    DeviceId other = nth_id<DeviceId>(9);
    std::vector<model::Op> ops{
        make_op(cat.library, 5000, other, model::KeywordRename{nth_id<KeywordId>(1), "a"}),
        make_op(cat.library, 7000, cat.device, model::KeywordRename{nth_id<KeywordId>(1), "b"}),
        make_op(cat.library, 6000, nth_id<DeviceId>(3), model::KeywordRename{nth_id<KeywordId>(1), "c"}),
    };
    ASSERT_TRUE(ingest(cat, ops));
  }
  {
    auto cat = open_ok(dir / "catalog.db");
    EXPECT_EQ(cat.library, library);
    EXPECT_EQ(cat.device, device);
    EXPECT_EQ(cat.clock.last, 7000u);
    ASSERT_TRUE(cat.conn.exec("INSERT INTO meta (key, value) VALUES ('clock_floor', '90000')"));
  }
  {
    auto cat = open_ok(dir / "catalog.db");
    EXPECT_EQ(cat.clock.last, 90000u);
  }
}

TEST(CatalogOpen, LargestLoggedValueMatchesAPlainMaximum) {
  TempDir dir;
  auto cat = open_ok(dir / "catalog.db");
  auto empty = max_logged_hlc(cat.conn);
  ASSERT_TRUE(empty);
  EXPECT_EQ(*empty, 0);
  // Many devices, values spread so each device's maximum differs.
  std::mt19937_64 rng(7);
  std::vector<model::Op> ops;
  for (int i = 0; i < 400; ++i) {
    DeviceId dev = nth_id<DeviceId>(rng() % 37);
    ops.push_back(make_op(cat.library, 1 + rng() % 1'000'000'000, dev,
                          model::KeywordRename{nth_id<KeywordId>(1), "k"}));
  }
  ASSERT_TRUE(ingest(cat, ops));
  auto fast = max_logged_hlc(cat.conn);
  ASSERT_TRUE(fast);
  EXPECT_EQ(*fast, scalar_int(cat.conn, "SELECT MAX(hlc) FROM ops"));
  // It seeks the index instead of scanning the log.
  auto plan = rows(cat.conn,
                   "EXPLAIN QUERY PLAN SELECT (SELECT MAX(hlc) FROM ops WHERE device = 'x'),"
                   " (SELECT device FROM ops WHERE device > 'x' ORDER BY device LIMIT 1)");
  for (auto& line : plan) EXPECT_EQ(line.find("SCAN ops"), std::string::npos) << line;
}

TEST(CatalogOpen, RebuildsTheSearchIndexWhateverTheMarkerSays) {
  TempDir dir;
  auto cat = open_ok(dir / "catalog.db");
  AssetId asset = nth_id<AssetId>(1);
  ASSERT_TRUE(cat.commit(model::AssetCreate{asset, model::AssetMeta{}}));
  ASSERT_TRUE(cat.commit(model::AssetSet{asset, model::TitleValue{"Lighthouse"}}));
  ASSERT_TRUE(cat.conn.exec("DELETE FROM assets_fts; INSERT INTO meta (key, value) VALUES ('fts_rebuild', '0')"));
  cat = open_ok(dir / "catalog.db");
  EXPECT_EQ(scalar(cat.conn, "SELECT count(*) FROM meta WHERE key = 'fts_rebuild'"), "0");
  EXPECT_EQ(rows(cat.conn, "SELECT asset, body FROM assets_fts"),
            (std::vector<std::string>{asset.to_string() + "|Lighthouse "}));
}

TEST(CatalogOpen, FailedRebuildKeepsTheMarker) {
  TempDir dir;
  { auto cat = open_ok(dir / "catalog.db"); }
  {
    auto conn = Connection::open((dir / "catalog.db").string());
    ASSERT_TRUE(conn);
    // An assets table the search statement cannot read makes the rebuild fail.
    ASSERT_TRUE(conn->exec("INSERT INTO meta (key, value) VALUES ('fts_rebuild', '1');"
                           "ALTER TABLE files RENAME TO files_gone;"));
  }
  auto cat = Catalog::open(dir / "catalog.db");
  ASSERT_FALSE(cat);
  EXPECT_EQ(cat.error().kind, Error::Kind::Sqlite);
  auto conn = Connection::open((dir / "catalog.db").string());
  EXPECT_EQ(scalar(*conn, "SELECT value FROM meta WHERE key = 'fts_rebuild'"), "1");
}

TEST(CatalogOpen, IdentityErrors) {
  TempDir dir;
  {
    auto conn = Connection::open((dir / "catalog.db").string());
    ASSERT_TRUE(schema::migrate(*conn));
    ASSERT_TRUE(conn->exec("INSERT INTO meta (key, value) VALUES ('device_id', 'xyz')"));
  }
  auto bad = Catalog::open(dir / "catalog.db");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind, Error::Kind::Corrupt);
  EXPECT_EQ(bad.error().display(), "corrupt catalog: meta device_id = \"xyz\"");

  TempDir dir2;
  LibraryId mine = nth_id<LibraryId>(1), theirs = nth_id<LibraryId>(2);
  {
    auto conn = Connection::open((dir2 / "catalog.db").string());
    auto cat = Catalog::init(std::move(*conn), mine);
    ASSERT_TRUE(cat) << cat.error().display();
    EXPECT_EQ(cat->library, mine);
  }
  auto conn = Connection::open((dir2 / "catalog.db").string());
  auto other = Catalog::init(std::move(*conn), theirs);
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().kind, Error::Kind::Invalid);
  EXPECT_EQ(other.error().display(),
            "catalog belongs to library " + mine.to_string() + ", not " + theirs.to_string());
}

TEST(CatalogErrors, DisplayTexts) {
  struct Case {
    const char* name;
    Error error;
    const char* display;
  };
  const Case cases[] = {
      {"invalid has no prefix", Error::invalid("non-UTF-8 path x"), "non-UTF-8 path x"},
      {"corrupt", Error::corrupt("bad id \"\""), "corrupt catalog: bad id \"\""},
      {"json", Error::json("missing field `type`"), "json: missing field `type`"},
      {"sqlite", Error::sqlite({SQLITE_BUSY, "database is locked"}), "sqlite: database is locked"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.error.display(), c.display);
  }
  auto empty = parse_id<AssetId>("");
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().display(), "corrupt catalog: bad id \"\"");
  auto quoted = parse_id<AssetId>("a\"b\\\n");
  ASSERT_FALSE(quoted);
  EXPECT_EQ(quoted.error().text, "bad id \"a\\\"b\\\\\\n\"");
  EXPECT_EQ(quoted.error().debug(), "Corrupt(\"bad id \\\"a\\\\\\\"b\\\\\\\\\\\\n\\\"\")");
  auto upper = parse_id<AssetId>("0190A8C45E6F7ABC9DEF0123456789AB");
  ASSERT_TRUE(upper);
  EXPECT_EQ(upper->to_string(), "0190a8c4-5e6f-7abc-9def-0123456789ab");
}

TEST(CatalogFormat, CaptureTimeText) {
  struct Case {
    const char* name;
    uint32_t nanos;
    const char* text;
  };
  const Case cases[] = {
      {"whole second", 0, "2024-05-01T12:00:00"},
      {"milliseconds", 250'000'000, "2024-05-01T12:00:00.250"},
      {"microsecond", 1'000, "2024-05-01T12:00:00.000001"},
      {"nanosecond", 1, "2024-05-01T12:00:00.000000001"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto t = model::CaptureTime::make(2024, 5, 1, 12, 0, 0, c.nanos);
    ASSERT_TRUE(t);
    EXPECT_EQ(fmt_time(*t), c.text);
  }
}

TEST(CatalogFormat, ClockFloorReadsOnlySignedDecimals) {
  struct Case {
    const char* name;
    std::optional<std::string> stored;
    int64_t floor;
  };
  const Case cases[] = {
      {"absent", std::nullopt, 0},
      {"plain", "123", 123},
      {"plus", "+5", 5},
      {"minus", "-5", -5},
      {"largest", "9223372036854775807", INT64_MAX},
      {"smallest", "-9223372036854775808", INT64_MIN},
      {"too large", "9223372036854775808", 0},
      {"empty", "", 0},
      {"sign only", "-", 0},
      {"space", " 5", 0},
      {"trailing text", "5x", 0},
      {"fraction", "5.0", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    auto cat = open_ok(dir / "catalog.db");
    if (c.stored) {
      auto s = cat.conn.prepare("INSERT INTO meta (key, value) VALUES ('clock_floor', ?1)");
      ASSERT_TRUE(s->bind(1, *c.stored));
      ASSERT_TRUE(s->run());
    }
    auto floor = snapshot::clock_floor(cat.conn);
    ASSERT_TRUE(floor);
    EXPECT_EQ(*floor, c.floor);
  }
}

}  // namespace
}  // namespace brisolt::catalog
