// The libraries built from source must be the ones the catalog and the importer rely on.
#include <sqlite3.h>

#include <cstdio>
#include <memory>
#include <random>
#include <string>

#include <gtest/gtest.h>

#include "base/hash.h"
#include "support/fixtures.h"

namespace {

// Returns the first column of the first row as text. A failed prepare, a result without rows and a
// NULL value all come back as an empty string. The prepare check is an EXPECT because ASSERT
// cannot be used in a function that returns a value.
std::string query_text(sqlite3* db, const char* sql) {
  sqlite3_stmt* st = nullptr;
  EXPECT_EQ(sqlite3_prepare_v2(db, sql, -1, &st, nullptr), SQLITE_OK) << sqlite3_errmsg(db) << ": " << sql;
  std::string out;
  if (st && sqlite3_step(st) == SQLITE_ROW) {
    auto* t = sqlite3_column_text(st, 0);
    // The text belongs to the statement, so it is copied before the finalize below releases it.
    out = t ? reinterpret_cast<const char*>(t) : "";
  }
  sqlite3_finalize(st);
  return out;
}

TEST(Sqlite, VersionAndFeaturesTheCatalogNeeds) {
  // The number packs major, minor and patch, so 3044000 is 3.44.0, the release that brought
  // concat_ws and ORDER BY inside aggregates.
  EXPECT_GE(sqlite3_libversion_number(), 3044000) << sqlite3_libversion();
  EXPECT_TRUE(sqlite3_compileoption_used("ENABLE_FTS5"));
  EXPECT_TRUE(sqlite3_threadsafe());

  sqlite3* raw = nullptr;
  ASSERT_EQ(sqlite3_open(":memory:", &raw), SQLITE_OK);
  std::unique_ptr<sqlite3, decltype(&sqlite3_close)> db(raw, sqlite3_close);
  EXPECT_EQ(query_text(db.get(), "SELECT concat_ws(' ', 'a', NULL, 'b')"), "a b");
  EXPECT_EQ(
      query_text(db.get(),
                 "SELECT group_concat(v, ',' ORDER BY v DESC) FROM (SELECT 'x' v UNION SELECT 'z' UNION SELECT 'y')"),
      "z,y,x");
  // With remove_diacritics 2 the index folds accents, which is why the plain query cafe finds
  // Café.
  ASSERT_EQ(sqlite3_exec(db.get(),
                         "CREATE VIRTUAL TABLE t USING fts5(body, tokenize='unicode61 remove_diacritics 2');"
                         "INSERT INTO t(body) VALUES ('Café crème')",
                         nullptr, nullptr, nullptr),
            SQLITE_OK)
      << sqlite3_errmsg(db.get());
  EXPECT_EQ(query_text(db.get(), "SELECT count(*) FROM t WHERE t MATCH 'cafe'"), "1");
  EXPECT_EQ(query_text(db.get(), "SELECT count(*) FROM json_each('[\"a\",\"b\"]')"), "2");
}

// Collects what a shell command prints on standard output. The exit status is dropped, so callers
// judge success by the text.
std::string run(const std::string& cmd) {
  std::string out;
  std::unique_ptr<FILE, decltype(&pclose)> p(popen(cmd.c_str(), "r"), pclose);
  if (!p) return out;
  char buf[256];
  while (size_t n = fread(buf, 1, sizeof buf, p.get())) out.append(buf, n);
  return out;
}

TEST(Blake3, MatchesB3sum) {
  if (run("command -v b3sum").empty()) GTEST_SKIP() << "b3sum not installed";
  brisolt::testing::TempDir dir;
  // A fixed seed gives the same input bytes on each run.
  std::mt19937 rng(7);
  // 1025 is one byte more than a BLAKE3 chunk of 1024, so it is the smallest size that needs a
  // second chunk.
  for (size_t size : {size_t{0}, size_t{1}, size_t{1025}, size_t{1} << 20}) {
    SCOPED_TRACE(size);
    std::vector<unsigned char> bytes(size);
    for (auto& b : bytes) b = static_cast<unsigned char>(rng());
    auto file = dir / ("in-" + std::to_string(size));
    brisolt::testing::write_file(file, bytes);
    auto expected = run("b3sum --no-names '" + file.string() + "'");
    ASSERT_GE(expected.size(), 64u);
    EXPECT_EQ(brisolt::base::blake3_hex(bytes), expected.substr(0, 64));
    // Streaming in odd pieces gives the same hash.
    brisolt::base::Blake3 h;
    // 777 does not divide 1024, so pieces straddle chunk borders: 1025 bytes arrive as 777 and
    // 248. Size zero finishes without an update.
    for (size_t off = 0; off < size; off += 777) h.update(bytes.data() + off, std::min<size_t>(777, size - off));
    EXPECT_EQ(h.finish_hex(), expected.substr(0, 64));
  }
}

TEST(Sha256, KnownVectors) {
  struct Case {
    std::string input, hex;
  } cases[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.input);
    std::span<const uint8_t> bytes(reinterpret_cast<const uint8_t*>(c.input.data()), c.input.size());
    EXPECT_EQ(brisolt::base::sha256_hex(bytes), c.hex);
  }
}

}  // namespace
