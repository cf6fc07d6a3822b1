#include "catalog/internal/integrity.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "catalog/catalog.h"
#include "catalog/sync_fixtures.h"
#include "catalog/test_util.h"
#include "support/fixtures.h"

namespace brisolt::catalog {
namespace {

namespace fs = std::filesystem;
using brisolt::testing::TempDir;
using testing::dump_all;
using testing::scalar_int;

Catalog open_wal(const fs::path& path, std::optional<LibraryId> library = std::nullopt) {
  auto conn = Connection::open(path.string());
  EXPECT_TRUE(conn);
  EXPECT_TRUE(conn->exec("PRAGMA journal_mode = WAL"));
  auto cat = Catalog::init(std::move(*conn), library);
  EXPECT_TRUE(cat) << cat.error().display();
  return std::move(*cat);
}

uint32_t be(const std::vector<unsigned char>& b, size_t at, int n) {
  uint32_t v = 0;
  for (int i = 0; i < n; ++i) v = (v << 8) | b[at + static_cast<size_t>(i)];
  return v;
}

// Where in a database file things lie: the start of a b-tree's first leaf page's cell content
// (found from the root through the right-most child pointers) and that leaf's page type.
struct Leaf {
  size_t content = 0;  // file offset of the first byte of the cell content area
  size_t end = 0;      // file offset one past the page
  unsigned type = 0;   // 0x0d table leaf, 0x0a index leaf
};

Leaf leaf_of(const fs::path& file, const std::string& name) {
  int64_t root = 0, page_size = 0;
  {
    auto conn = Connection::open(file.string());
    EXPECT_TRUE(conn);
    root = testing::scalar_int(*conn, "SELECT rootpage FROM sqlite_schema WHERE name = '" + name + "'");
    page_size = testing::scalar_int(*conn, "PRAGMA page_size");
  }
  const auto bytes = brisolt::testing::read_file(file);
  uint32_t page = static_cast<uint32_t>(root);
  for (;;) {
    const size_t base = (page - 1) * static_cast<size_t>(page_size);
    const size_t header = base + (page == 1 ? 100 : 0);
    const unsigned type = bytes.at(header);
    if (type == 0x0d || type == 0x0a) {
      const uint32_t start = be(bytes, header + 5, 2);
      return Leaf{base + (start == 0 ? 65536 : start), base + static_cast<size_t>(page_size), type};
    }
    page = be(bytes, header + 8, 4);
  }
}

void flip(const fs::path& from, const fs::path& to, size_t offset, unsigned char mask) {
  auto bytes = brisolt::testing::read_file(from);
  ASSERT_LT(offset, bytes.size());
  bytes[offset] ^= mask;
  brisolt::testing::write_file(to, bytes);
}

class DamageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    a_.emplace(open_wal(dir_ / "a.db"));
    testing::LibraryShape shape;
    shape.photos = 30;
    auto lib = testing::pulled_library(a_->library, shape, 1);
    auto n = a_->ingest_synced(lib.ops);
    ASSERT_TRUE(n) << n.error().display();
    auto info = a_->write_snapshot(snap_);
    ASSERT_TRUE(info) << info.error().display();
  }

  // The listing through the catalog's indexes and through plain reads agree, and SQLite finds the
  // file sound.
  static void expect_sound(Catalog& c) {
    auto problems = c.integrity_problems();
    ASSERT_TRUE(problems);
    EXPECT_EQ(*problems, std::vector<std::string>{});
    EXPECT_EQ(scalar_int(c.conn, "SELECT count(*) FROM files INDEXED BY files_blake3 WHERE blake3 > ''"),
              scalar_int(c.conn, "SELECT count(*) FROM files NOT INDEXED WHERE blake3 > ''"));
    auto listed = c.list_assets({});
    auto plain = c.list_assets_plain({});
    ASSERT_TRUE(listed && plain);
    EXPECT_EQ(listed->size(), plain->size());
  }

  TempDir dir_;
  std::optional<Catalog> a_;
  fs::path snap_ = dir_ / "snapshot.db";
};

// One bit of a snapshot flipped: the load is refused and the catalog stays as it was, or it loads
// and the catalog is sound. Damage to an index is always refused.
TEST_F(DamageTest, ADamagedSnapshotIsRefusedOrLoadsSound) {
  const Leaf row = leaf_of(snap_, "keywords");
  const Leaf index = leaf_of(snap_, "assets_capture");
  ASSERT_EQ(row.type, 0x0du);
  ASSERT_EQ(index.type, 0x0au);
  struct Case {
    const char* name;
    size_t offset;
    unsigned char mask;
    bool must_refuse;
  };
  const Case cases[] = {
      {"a row: the cell's first byte", row.content, 0x01, false},
      {"a row: the cell's second byte", row.content + 1, 0x04, false},
      {"a row: a byte inside", row.content + 20, 0x10, false},
      {"a row: the page's last byte", row.end - 1, 0x01, false},
      {"an index: the cell's first byte", index.content, 0x01, true},
      {"an index: a byte inside", index.content + 20, 0x08, true},
      {"an index: the page's last byte", index.end - 1, 0x01, true},
      {"the header: magic text", 3, 0x20, true},
      {"the header: page size", 16, 0x10, false},
      {"the header: payload fraction", 21, 0x01, false},
      {"the header: page count", 31, 0x01, false},
      {"the header: schema cookie", 43, 0x01, false},
      {"the header: schema format", 47, 0x04, false},
      {"the header: text encoding", 59, 0x02, false},
      {"the first page's b-tree header", 100 + 3, 0x01, false},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path damaged = dir_ / fmt::format("damaged{}.db", n);
    flip(snap_, damaged, c.offset, c.mask);
    Catalog b = open_wal(dir_ / fmt::format("b{}.db", n++), a_->library);
    const auto before = dump_all(b.conn);
    auto r = b.load_snapshot(damaged);
    if (c.must_refuse) {
      EXPECT_FALSE(r);
    }
    if (r) {
      expect_sound(b);
    } else {
      EXPECT_EQ(dump_all(b.conn), before) << r.error().display();
      auto problems = b.integrity_problems();
      ASSERT_TRUE(problems);
      EXPECT_TRUE(problems->empty());
    }
  }
}

// A catalog whose own index is damaged still writes a sound snapshot (its indexes are built again
// from the rows) or none at all; SQLite's check names the damage in the catalog itself.
TEST_F(DamageTest, ADamagedIndexInTheCatalogNeverReachesASnapshot) {
  a_.reset();
  const Leaf index = leaf_of(dir_ / "a.db", "assets_capture");
  ASSERT_EQ(index.type, 0x0au);
  flip(dir_ / "a.db", dir_ / "a.db", index.content + 20, 0x08);
  a_.emplace(open_wal(dir_ / "a.db"));
  auto problems = a_->integrity_problems();
  ASSERT_TRUE(problems);
  EXPECT_FALSE(problems->empty());
  auto limited = a_->integrity_problems(1);
  ASSERT_TRUE(limited);
  EXPECT_EQ(limited->size(), 1u);

  const fs::path again = dir_ / "again.db";
  auto info = a_->write_snapshot(again);
  if (!info) {
    EXPECT_EQ(info.error().kind, Error::Kind::Corrupt) << info.error().display();
    EXPECT_FALSE(fs::exists(again));
    return;
  }
  auto conn = Connection::open(again.string());
  ASSERT_TRUE(conn);
  auto snap_problems = internal::integrity_problems(*conn, "main");
  ASSERT_TRUE(snap_problems);
  EXPECT_EQ(*snap_problems, std::vector<std::string>{});
  Catalog b = open_wal(dir_ / "b.db", a_->library);
  auto loaded = b.load_snapshot(again);
  ASSERT_TRUE(loaded) << loaded.error().display();
  expect_sound(b);
}

TEST_F(DamageTest, ASoundCatalogHasNoProblems) {
  auto problems = a_->integrity_problems();
  ASSERT_TRUE(problems);
  EXPECT_EQ(*problems, std::vector<std::string>{});
  Catalog b = open_wal(dir_ / "b.db", a_->library);
  auto loaded = b.load_snapshot(snap_);
  ASSERT_TRUE(loaded) << loaded.error().display();
  expect_sound(b);
  EXPECT_EQ(testing::dump_synced(b.conn), testing::dump_synced(a_->conn));
}

}  // namespace
}  // namespace brisolt::catalog
