/*
 * Checks the SQLite wrapper against real database files, with each test working in its own
 * temporary directory. The usual path is to open a connection, prepare or fetch a cached
 * statement, bind, step or run it, and read columns by zero-based index. Results come back as
 * values that hold either an outcome or an error, so a test first checks that the call worked and
 * then looks inside. The later tests turn to state kept by the connection between calls: the stop
 * flag, the statement cache and the open transaction.
 */
#include "catalog/sqlite.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <atomic>
#include <optional>
#include <string>

#include "support/fixtures.h"

namespace brisolt::catalog {
namespace {

using brisolt::testing::TempDir;

// Two calls with the same directory and the default name open the same file twice, which is how
// the busy test gets two competing connections.
Connection open_file(const TempDir& dir, const char* name = "t.db") {
  auto conn = Connection::open((dir / name).string());
  EXPECT_TRUE(conn.has_value()) << conn.error().message;
  return std::move(*conn);
}

// Runs a query for its first row and returns column 0 as text, so numbers are compared as strings
// such as "0". Further rows are ignored. The result is built as a std::string because stmt is
// destroyed on return.
std::string one_text(Connection& conn, const std::string& sql) {
  auto stmt = conn.prepare(sql);
  EXPECT_TRUE(stmt) << stmt.error().message;
  auto row = stmt->step();
  EXPECT_TRUE(row && *row);
  return std::string(stmt->text(0));
}

TEST(SqliteLibrary, HasTheFeaturesTheCatalogNeeds) {
  TempDir dir;
  auto conn = open_file(dir);
  // 3.44 brought concat_ws and ORDER BY inside aggregates.
  auto version = one_text(conn, "SELECT sqlite_version()");
  int major = 0, minor = 0;
  ASSERT_EQ(std::sscanf(version.c_str(), "%d.%d", &major, &minor), 2);
  // Compared as numbers, because as text "3.5" would sort after "3.44".
  EXPECT_TRUE(major > 3 || (major == 3 && minor >= 44)) << version;
  EXPECT_EQ(sqlite_library_version(), version);

  EXPECT_EQ(one_text(conn, "SELECT sqlite_compileoption_used('ENABLE_FTS5')"), "1");
  ASSERT_TRUE(
      conn.exec("CREATE VIRTUAL TABLE f USING fts5(a UNINDEXED, b, tokenize = 'unicode61 remove_diacritics 2');"
                "INSERT INTO f (rowid, a, b) VALUES (7, 'x', 'Crème Brûlée');"));
  // Both quoted terms are prefixes. The tokenizer folds the stored words to creme and brulee, so
  // "creme"* and "BRUL"* match whatever the accents and case. Column a is UNINDEXED, so it takes
  // no part in the match but can still be selected.
  EXPECT_EQ(one_text(conn, "SELECT a FROM f WHERE f MATCH '\"creme\"* \"BRUL\"*'"), "x");

  // concat_ws drops the NULL but keeps the empty string, which leaves two separators side by side
  // between a and b.
  EXPECT_EQ(one_text(conn, "SELECT concat_ws(' ', 'a', NULL, '', 'b')"), "a  b");
  ASSERT_TRUE(conn.exec("CREATE TABLE n (v TEXT); INSERT INTO n VALUES ('c'), ('a'), ('b');"));
  EXPECT_EQ(one_text(conn, "SELECT group_concat(v, ' ' ORDER BY v) FROM n"), "a b c");
  EXPECT_EQ(one_text(conn, "SELECT group_concat(v, ',' ORDER BY v DESC) FROM n"), "c,b,a");
  // Row values, upserts and json_each are used throughout the catalog.
  EXPECT_EQ(one_text(conn, "SELECT (2, 'b') > (2, 'a')"), "1");
  EXPECT_EQ(one_text(conn, "SELECT group_concat(value, '+') FROM json_each('[\"x\",\"y\"]')"), "x+y");
}

TEST(SqliteStatement, BindsStepsAndReadsEveryType) {
  TempDir dir;
  auto conn = open_file(dir);
  ASSERT_TRUE(conn.exec("CREATE TABLE t (i INTEGER, r REAL, s TEXT, n TEXT)"));
  {
    auto ins = conn.prepare("INSERT INTO t VALUES (?1, ?2, ?3, ?4)");
    ASSERT_TRUE(ins);
    std::optional<std::string> none;
    // The lowest int64 is written as a subtraction because 9223372036854775808 does not fit a
    // signed literal before the minus is applied. The 7 bytes of text are h, two for é, l, l, o
    // and the NUL, with the x left outside, so a bind or read that stopped at the NUL would come
    // back one byte short.
    ASSERT_TRUE(ins->bind_all(int64_t{-9223372036854775807LL - 1}, 2.5, std::string("héllo\0x", 7), none));
    ASSERT_TRUE(ins->run());
    EXPECT_EQ(conn.changes(), 1);
  }
  auto sel = conn.prepare("SELECT i, r, s, n FROM t");
  ASSERT_TRUE(sel);
  auto row = sel->step();
  ASSERT_TRUE(row && *row);
  EXPECT_EQ(sel->int64(0), INT64_MIN);
  EXPECT_EQ(sel->real(1), 2.5);
  EXPECT_EQ(sel->text(2), std::string_view("héllo\0x", 7));
  EXPECT_TRUE(sel->is_null(3));
  EXPECT_EQ(sel->opt_text(3), std::nullopt);
  // A step has two layers: the outer one tells whether the call failed, the inner one whether
  // there is a row. Running off the end is therefore a success that holds false.
  row = sel->step();
  ASSERT_TRUE(row);
  EXPECT_FALSE(*row);
}

TEST(SqliteStatement, ErrorsCarryCodeAndMessage) {
  TempDir dir;
  auto conn = open_file(dir);
  auto bad = conn.prepare("SELEC 1");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().primary(), SQLITE_ERROR);
  EXPECT_NE(bad.error().message.find("syntax error"), std::string::npos) << bad.error().message;

  ASSERT_TRUE(conn.exec("CREATE TABLE u (k TEXT PRIMARY KEY)"));
  auto ins = conn.cached("INSERT INTO u VALUES (?1)");
  ASSERT_TRUE(ins);
  ASSERT_TRUE(ins->bind(1, "a"));
  ASSERT_TRUE(ins->run());
  // SQLite refuses to bind on a statement that has been stepped and not reset, so this second bind
  // also shows that the wrapper resets between runs.
  ASSERT_TRUE(ins->bind(1, "a"));
  auto dup = ins->run();
  ASSERT_FALSE(dup);
  // code holds the extended result, which tells a primary key clash from other constraint
  // failures, while primary() gives the general class. SQLite's message says UNIQUE even for a
  // primary key.
  EXPECT_EQ(dup.error().code, SQLITE_CONSTRAINT_PRIMARYKEY);
  EXPECT_NE(dup.error().message.find("UNIQUE"), std::string::npos) << dup.error().message;
  // The statement stays usable after the failure.
  ASSERT_TRUE(ins->bind(1, "b"));
  EXPECT_TRUE(ins->run());
}

TEST(SqliteConnection, StopsItsStatementsWhileTheFlagIsSet) {
  TempDir dir;
  auto conn = open_file(dir);
  // Enough rows that a cross join takes many thousand engine steps.
  ASSERT_TRUE(
      conn.exec("CREATE TABLE n (v INTEGER);"
                "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c WHERE x < 300)"
                " INSERT INTO n SELECT x FROM c"));
  auto count = [&]() -> SqlResult<std::optional<bool>> {
    auto s = conn.prepare("SELECT count(*) FROM n a, n b");
    if (!s) return std::unexpected(s.error());
    auto row = s->step();
    if (!row) return std::unexpected(row.error());
    // A finished query gives true only if the count is 300 * 300 = 90,000, so a query cut short
    // cannot pass as a wrong count.
    return std::optional<bool>(*row && s->int64(0) == 90'000);
  };
  std::atomic<bool> stop{false};
  // The connection gets the flag's address once. The loop below then only stores to the flag, and
  // running queries see the change.
  conn.stop_when(&stop);
  struct Step {
    const char* name;
    bool flag;
    bool handler;
    bool stopped;
  };
  // The steps share one connection and depend on their order. Taking the check away is not undone,
  // so it comes last, and there the flag is set yet the query must still finish.
  for (const Step& step : {Step{"flag clear", false, true, false}, Step{"flag set", true, true, true},
                           Step{"cleared again", false, true, false}, Step{"check taken away", true, false, false}}) {
    SCOPED_TRACE(step.name);
    stop = step.flag;
    if (!step.handler) conn.stop_when(nullptr);
    auto got = count();
    if (step.stopped) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().primary(), SQLITE_INTERRUPT);
    } else {
      ASSERT_TRUE(got) << got.error().message;
      EXPECT_EQ(*got, std::optional<bool>(true));
    }
  }
}

TEST(SqliteCache, ReusesStatementsAndHoldsAtMostSixteen) {
  TempDir dir;
  auto conn = open_file(dir);
  sqlite3_stmt* first = nullptr;
  {
    auto s = conn.cached("SELECT 1");
    ASSERT_TRUE(s);
    first = s->handle();
    // The same text asked for while the first is held gives a second statement.
    auto again = conn.cached("SELECT 1");
    ASSERT_TRUE(again);
    EXPECT_NE(again->handle(), first);
  }
  // Both statements are back by now, so one SQL text can fill two cache entries.
  EXPECT_EQ(conn.cached_count(), 2u);
  {
    auto s = conn.cached("SELECT 1");
    ASSERT_TRUE(s);
    auto row = s->step();
    ASSERT_TRUE(row && *row);
    EXPECT_EQ(s->int64(0), 1);
    // Going back to the cache resets it, so the next user starts from the first row.
  }
  {
    // The query has a single row, and the previous user has already read it. Without a reset this
    // step would report the end.
    auto s = conn.cached("SELECT 1");
    auto row = s->step();
    ASSERT_TRUE(row && *row);
  }
  // Forty different texts are more than the cache holds, so older entries have to give way.
  for (int i = 0; i < 40; ++i) {
    auto s = conn.cached("SELECT " + std::to_string(i + 100));
    ASSERT_TRUE(s);
  }
  EXPECT_EQ(conn.cached_count(), Connection::kCacheCapacity);
  // Bindings do not leak from one use to the next.
  {
    auto s = conn.cached("SELECT ?1");
    ASSERT_TRUE(s->bind(1, int64_t{5}));
    ASSERT_TRUE(s->step());
  }
  {
    auto s = conn.cached("SELECT ?1");
    auto row = s->step();
    ASSERT_TRUE(row && *row);
    // An unbound parameter reads as NULL. A 5 here would be the previous user's binding.
    EXPECT_TRUE(s->is_null(0));
  }
}

TEST(SqliteTransaction, RollsBackUnlessCommitted) {
  TempDir dir;
  auto conn = open_file(dir);
  ASSERT_TRUE(conn.exec("CREATE TABLE t (v INTEGER)"));
  {
    // Nothing commits this transaction, so the end of the block has to undo the insert and leave
    // the connection outside any transaction.
    auto txn = conn.begin(Begin::Immediate);
    ASSERT_TRUE(txn);
    EXPECT_TRUE(conn.in_transaction());
    ASSERT_TRUE(conn.exec("INSERT INTO t VALUES (1)"));
  }
  EXPECT_FALSE(conn.in_transaction());
  EXPECT_EQ(one_text(conn, "SELECT count(*) FROM t"), "0");
  {
    auto txn = conn.begin();
    ASSERT_TRUE(conn.exec("INSERT INTO t VALUES (2)"));
    ASSERT_TRUE(txn->commit());
  }
  EXPECT_EQ(one_text(conn, "SELECT count(*) FROM t"), "1");
}

TEST(SqliteTransaction, ImmediateWaitsForNoOneAndFailsBusyWithoutTimeout) {
  TempDir dir;
  auto a = open_file(dir);
  auto b = open_file(dir);
  ASSERT_TRUE(a.exec("PRAGMA journal_mode = WAL; CREATE TABLE t (v INTEGER)"));
  auto held = a.begin(Begin::Immediate);
  ASSERT_TRUE(held);
  // Immediate asks for the write lock at BEGIN, so the clash shows here and not at b's first
  // write. No busy timeout is set on b, so the call fails where it would otherwise wait.
  auto other = b.begin(Begin::Immediate);
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().primary(), SQLITE_BUSY);
}

}  // namespace
}  // namespace brisolt::catalog
