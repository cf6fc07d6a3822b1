#include "catalog/schema.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include "catalog/test_util.h"
#include "support/fixtures.h"

namespace brisolt::catalog {
namespace {

using brisolt::testing::TempDir;
using testing::LogCapture;
using testing::rows;
using testing::scalar;
using testing::scalar_int;

// Opens the file without migrating it, so the test decides what migrate will find.
Connection open_raw(const TempDir& dir) {
  auto conn = Connection::open((dir / "catalog.db").string());
  EXPECT_TRUE(conn) << conn.error().message;
  return std::move(*conn);
}

// Applies the first n batches by hand, as an older version of the program would have.
void build_version(Connection& conn, int n) {
  // Batch i takes a file from version i to i + 1. The version is stamped only after the loop; with
  // n = 3, migrate then goes on with the batch at index 3, logged as version 4.
  for (int i = 0; i < n; ++i) ASSERT_TRUE(conn.exec(schema::batches()[i])) << "batch " << i + 1;
  ASSERT_TRUE(conn.exec("PRAGMA user_version = " + std::to_string(n)));
}

// Returns the versions in the order they were logged. The 8 is the length of "version=", and the
// text is taken to the end of the line, so the version has to be the last thing on it: "version=4"
// gives "4".
std::vector<std::string> migrated_versions(const LogCapture& log) {
  std::vector<std::string> out;
  for (auto& line : log.matching("catalog migrated")) {
    EXPECT_NE(line.find("brisolt_catalog::schema"), std::string::npos) << line;
    EXPECT_NE(line.find("info"), std::string::npos) << line;
    out.push_back(line.substr(line.find("version=") + 8));
  }
  return out;
}

// Gives one string per column: name, type, NOT NULL, default and place in the primary key. A
// missing default shows as "-", whereas a default of empty text shows as two single quotes. Places
// in the key count from 1, and 0 means outside it.
std::vector<std::string> columns(Connection& conn, const std::string& table) {
  return rows(conn,
              "SELECT name || ' ' || type || ' ' || \"notnull\" || ' ' || coalesce(dflt_value, '-') || ' ' || pk"
              " FROM pragma_table_info('" +
                  table + "')");
}

TEST(SchemaMigrate, NewFileGetsAllEightBatches) {
  TempDir dir;
  auto conn = open_raw(dir);
  // Whatever a version-0 file already holds stays.
  ASSERT_TRUE(conn.exec("CREATE TABLE notes (v TEXT); INSERT INTO notes VALUES ('kept'), ('too')"));
  // Captured from here on, so only lines of the migration are counted.
  LogCapture log;
  ASSERT_TRUE(schema::migrate(conn));
  EXPECT_EQ(rows(conn, "SELECT v FROM notes"), (std::vector<std::string>{"kept", "too"}));
  EXPECT_EQ(scalar_int(conn, "PRAGMA user_version"), 8);
  EXPECT_EQ(migrated_versions(log), (std::vector<std::string>{"1", "2", "3", "4", "5", "6", "7", "8"}));
  EXPECT_EQ(scalar(conn, "SELECT value FROM meta WHERE key = 'fts_rebuild'"), "1");

  // FTS5 keeps its data in tables named after the search table. The pattern hides those but not
  // assets_fts itself, since it asks for text after the second underscore.
  EXPECT_EQ(rows(conn,
                 "SELECT name FROM sqlite_schema WHERE type = 'table' AND name NOT LIKE 'assets_fts_%'"
                 " AND name NOT LIKE 'sqlite_%' AND name != 'notes' ORDER BY name"),
            (std::vector<std::string>{"asset_keywords", "assets", "assets_fts", "collection_assets", "collections",
                                      "expected_originals", "files", "keywords", "levels", "local_files",
                                      "media_ledger", "meta", "ops", "stacks", "visual_hashes"}));
  // Indexes that SQLite makes for keys have names starting with sqlite_, so this lists just the
  // ones created by name.
  EXPECT_EQ(rows(conn,
                 "SELECT name || ':' || tbl_name FROM sqlite_schema WHERE type = 'index'"
                 " AND name NOT LIKE 'sqlite_%' ORDER BY name"),
            (std::vector<std::string>{"asset_keywords_keyword:asset_keywords", "assets_capture:assets",
                                      "assets_stack:assets", "collection_assets_asset:collection_assets",
                                      "expected_originals_asset:expected_originals", "files_asset:files",
                                      "files_blake3:files", "files_sha256:files", "local_files_path:local_files",
                                      "ops_device_hlc:ops", "ops_pending:ops"}));
  // Columns in declared order with type, NOT NULL, default and key.
  auto assets = columns(conn, "assets");
  // Columns added by ALTER TABLE go to the end, so the develop columns of batch 4 come before the
  // stack columns of batch 5. The fixed positions catch a column that is added out of turn.
  ASSERT_EQ(assets.size(), 43u);
  EXPECT_EQ(assets[0], "id TEXT 0 - 1");
  EXPECT_EQ(assets[2], "created_hlc INTEGER 0 - 0");
  EXPECT_EQ(assets[3], "meta_hlc INTEGER 1 0 0");
  EXPECT_EQ(assets[4], "meta_dev TEXT 1 '' 0");
  EXPECT_EQ(assets[13], "gps_lat REAL 0 - 0");
  EXPECT_EQ(assets[22], "flag TEXT 1 'none' 0");
  EXPECT_EQ(assets[25], "label TEXT 0 - 0");
  EXPECT_EQ(assets[37], "develop TEXT 0 - 0");
  EXPECT_EQ(assets[38], "develop_hlc INTEGER 1 0 0");
  EXPECT_EQ(assets[40], "stack TEXT 0 - 0");
  EXPECT_EQ(assets[42], "stack_dev TEXT 1 '' 0");
  EXPECT_EQ(columns(conn, "ops"),
            (std::vector<std::string>{"seq INTEGER 0 - 1", "id TEXT 1 - 0", "library TEXT 1 - 0", "hlc INTEGER 1 - 0",
                                      "device TEXT 1 - 0", "body TEXT 1 - 0", "server_seq INTEGER 0 - 0"}));
  EXPECT_EQ(columns(conn, "levels").size(), 10u);
  // The key has two parts, kind first and then key, which is why the last numbers are 1 and 2.
  EXPECT_EQ(columns(conn, "media_ledger"),
            (std::vector<std::string>{"kind TEXT 1 - 1", "key TEXT 1 - 2", "state TEXT 1 - 0", "at INTEGER 1 - 0"}));
  EXPECT_EQ(scalar(conn, "PRAGMA integrity_check"), "ok");
}

// Fills a version-3 file with a row in several tables and checks that batches 4 to 8 keep them,
// except for search rows, which are dropped.
TEST(SchemaMigrate, VersionThreeKeepsItsRowsAndGetsFiveBatches) {
  TempDir dir;
  auto conn = open_raw(dir);
  build_version(conn, 3);
  // The inserts into files and expected_originals name no columns, so their values have to fit the
  // version-3 layout exactly.
  ASSERT_TRUE(conn.exec(
      "INSERT INTO assets (id, library, created_hlc, rating, rating_hlc, rating_dev, title)"
      "  VALUES ('0190a8c4-5e6f-7abc-9def-0123456789ab', '0190a8c4-0000-7000-8000-000000000001', 5, 4, 9,"
      "          '0190a8c4-0000-7000-8000-0000000000d1', 'Harbour');"
      "INSERT INTO files VALUES ('0190a8c4-0000-7000-8000-0000000000f1', '0190a8c4-5e6f-7abc-9def-0123456789ab',"
      "  'original', 'b3', 's2', 10, 'jpg', 'a.jpg');"
      "INSERT INTO ops (id, library, hlc, device, body) VALUES ('0190a8c4-0000-7000-8000-0000000000a1', 'l', 9, 'd', "
      "'{}');"
      "INSERT INTO assets_fts (rowid, asset, body) VALUES (1, 'x', 'stale text');"
      "INSERT INTO expected_originals VALUES ('s', 'a', 'n', 1, 'src');"));
  LogCapture log;
  ASSERT_TRUE(schema::migrate(conn));
  EXPECT_EQ(migrated_versions(log), (std::vector<std::string>{"4", "5", "6", "7", "8"}));
  EXPECT_EQ(scalar_int(conn, "PRAGMA user_version"), 8);
  // The columns that version 3 lacked take their defaults: no develop text and no stack (∅),
  // stamps of 0 and empty device texts. An empty text leaves nothing between its separators.
  EXPECT_EQ(rows(conn,
                 "SELECT id, created_hlc, rating, rating_hlc, title, develop, develop_hlc, develop_dev, stack,"
                 " stack_hlc, stack_dev FROM assets"),
            (std::vector<std::string>{"0190a8c4-5e6f-7abc-9def-0123456789ab|5|4|9|Harbour|∅|0||∅|0|"}));
  EXPECT_EQ(scalar_int(conn, "SELECT count(*) FROM files"), 1);
  EXPECT_EQ(scalar_int(conn, "SELECT count(*) FROM ops"), 1);
  EXPECT_EQ(scalar_int(conn, "SELECT count(*) FROM expected_originals"), 1);
  // The search rows from before the rebuild marker are emptied for rebuilding.
  EXPECT_EQ(scalar_int(conn, "SELECT count(*) FROM assets_fts"), 0);
  EXPECT_EQ(scalar(conn, "SELECT value FROM meta WHERE key = 'fts_rebuild'"), "1");
}

// A version at or above the newest batch, or below zero, makes migrate succeed without running
// anything or logging a line.
TEST(SchemaMigrate, CurrentAndNewerVersionsAreLeftAlone) {
  struct Case {
    const char* name;
    int64_t version;
  };
  for (auto c : {Case{"current", 8}, Case{"newer", 9}, Case{"much newer", 1000}, Case{"negative", -1}}) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    auto conn = open_raw(dir);
    ASSERT_TRUE(conn.exec("CREATE TABLE marker (v); PRAGMA user_version = " + std::to_string(c.version)));
    LogCapture log;
    ASSERT_TRUE(schema::migrate(conn));
    EXPECT_TRUE(log.matching("catalog migrated").empty());
    EXPECT_EQ(scalar_int(conn, "PRAGMA user_version"), c.version);
    // The marker table has no key and so no index, which makes it the only schema object. A count
    // above 1 would mean that a batch ran.
    EXPECT_EQ(scalar_int(conn, "SELECT count(*) FROM sqlite_schema"), 1);
  }
}

// Batches commit one by one, so a failure keeps those before it. With a stacks table in the way,
// batch 4 commits, batch 5 fails and is rolled back, and the file stays at version 4 with "4" as
// the only version logged.
TEST(SchemaMigrate, FailingBatchLeavesTheEarlierVersion) {
  struct Case {
    const char* name;
    const char* sabotage;  // run on a version-3 file
    int64_t version_after;
    std::vector<std::string> logged;
    const char* message;
  };
  // Each obstacle hits a different batch: the develop column stops batch 4, the stacks table stops
  // batch 5, and the missing meta table is first noticed by batch 8, so versions 4 to 7 are
  // logged.
  const Case cases[] = {
      {"develop column already there",
       "ALTER TABLE assets ADD COLUMN develop TEXT",
       3,
       {},
       "duplicate column name: develop"},
      {"stacks table already there", "CREATE TABLE stacks (x)", 4, {"4"}, "table stacks already exists"},
      {"meta table gone", "DROP TABLE meta", 7, {"4", "5", "6", "7"}, "no such table: meta"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    auto conn = open_raw(dir);
    build_version(conn, 3);
    ASSERT_TRUE(conn.exec(c.sabotage));
    // A row from before the migration, counted again afterwards to show that the failure lost no
    // data.
    ASSERT_TRUE(conn.exec("INSERT INTO assets (id, library) VALUES ('a', 'l')"));
    LogCapture log;
    auto r = schema::migrate(conn);
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().message.find(c.message), std::string::npos) << r.error().message;
    EXPECT_EQ(migrated_versions(log), c.logged);
    EXPECT_EQ(scalar_int(conn, "PRAGMA user_version"), c.version_after);
    // The failing batch has to end its transaction, or the connection would stay inside it and
    // later statements would join it.
    EXPECT_FALSE(conn.in_transaction());
    EXPECT_EQ(scalar_int(conn, "SELECT count(*) FROM assets"), 1);
    // The failed batch left nothing of itself: its first statement's change is gone too.
    if (c.version_after == 4) {
      // Batch 5 adds this column before it reaches the stacks table, so its absence proves that
      // the rollback covered the whole batch.
      EXPECT_EQ(scalar_int(conn, "SELECT count(*) FROM pragma_table_info('assets') WHERE name = 'stack'"), 0);
    }
    EXPECT_EQ(scalar(conn, "PRAGMA integrity_check"), "ok");
  }
}

}  // namespace
}  // namespace brisolt::catalog
