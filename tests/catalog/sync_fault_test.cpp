// Fault loops over the sync write paths: taking in a pulled page, writing a snapshot and
// starting from one. Each run fails the Nth write, sync or truncate of SQLite's files and must
// end in success or a clear error, with every file wholly old or wholly new and intact.
#include <gtest/gtest.h>

#include <filesystem>

#include "catalog/catalog.h"
#include "catalog/fault_vfs.h"
#include "catalog/sync_fixtures.h"
#include "catalog/test_util.h"
#include "support/fixtures.h"

namespace brisolt::catalog {
namespace {

using brisolt::testing::TempDir;
using testing::FaultVfs;
using testing::scalar;

// Opens by plain path and not through the FaultVfs URI. It is used to prepare seeds and to inspect
// files after a faulted run.
Catalog open_plain(const std::string& path) {
  auto c = Catalog::open(path);
  EXPECT_TRUE(c) << c.error().display();
  return std::move(*c);
}

// Adds the levels table to what dump_all returns. The literal first column marks those rows, and
// the ordering lets two dumps be compared as plain vectors.
std::vector<std::string> state(Connection& conn) {
  auto out = testing::dump_all(conn);
  for (auto& r : testing::rows(conn, "SELECT 'levels', * FROM levels ORDER BY key")) out.push_back(r);
  return out;
}

// directory_iterator gives no fixed order, so the names are sorted before they are compared.
std::vector<std::string> folder(const std::filesystem::path& dir) {
  std::vector<std::string> out;
  for (auto& e : std::filesystem::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

// Each run gets a fresh copy of `seed`, opened through the fault VFS, and `work` on it.
template <class Work, class Check>
void fault_loop(const std::filesystem::path& dir, const std::filesystem::path& seed, Work work, Check check) {
  FaultVfs::install();
  int failures = 0;
  // Runs with n = 1, 2, 3 and so on until one run ends without reaching its fault. The limit of
  // 2000 only stops a loop that would never get there.
  for (int n = 1; n < 2000; ++n) {
    SCOPED_TRACE("fault at " + std::to_string(n));
    auto path = dir / ("w" + std::to_string(n) + ".db");
    // copy_file fails if the target exists, so each run needs its own name.
    std::filesystem::copy_file(seed, path);
    bool ok = false;
    {
      // The open comes before arm(n), so the counted operations are those of the work alone. The
      // block closes the faulted catalog before the file is opened again below.
      auto cat = Catalog::open(FaultVfs::uri(path.string()));
      ASSERT_TRUE(cat) << cat.error().display();
      FaultVfs::arm(n);
      auto error = work(*cat, n);
      FaultVfs::disarm();
      ok = !error;
      if (error) {
        ++failures;
        EXPECT_EQ(error->kind, Error::Kind::Sqlite) << error->display();
      }
    }
    // A fault that fired does not always make the work fail. If the work still succeeds, ok is
    // true and check expects the new state.
    bool fired = FaultVfs::fired();
    {
      // A new connection shows what the file really holds, where the faulted one could still
      // answer from memory.
      auto cat = open_plain(path.string());
      EXPECT_EQ(scalar(cat.conn, "PRAGMA integrity_check"), "ok");
      check(cat, ok, n);
    }
    // The work took fewer than n operations, so every earlier point has been tried and this run
    // must have succeeded.
    if (!fired) {
      EXPECT_TRUE(ok);
      ::testing::Test::RecordProperty("faults", n - 1);
      break;
    }
  }
  // Guards against an empty pass in which no fault ever reached the work as an error.
  EXPECT_GT(failures, 0);
}

TEST(SyncFaultLoop, IngestIsWhollyOldOrWhollyNew) {
  TempDir dir;
  auto seed = dir / "seed.db";
  LibraryId library;
  {
    auto cat = open_plain(seed.string());
    library = cat.library;
    // copy_file takes the main file alone, so rows still in the write-ahead log would be missing
    // from the copies. The checkpoint moves them over first.
    ASSERT_TRUE(cat.conn.exec("PRAGMA wal_checkpoint(TRUNCATE)"));
  }
  testing::LibraryShape shape;
  shape.photos = 4;
  auto page = testing::pulled_library(library, shape);
  std::vector<std::string> before, after;
  {
    // A run without faults on its own copy records both allowed outcomes. The seed stays untouched
    // for the loop.
    std::filesystem::copy_file(seed, dir / "ref.db");
    auto cat = open_plain((dir / "ref.db").string());
    before = state(cat.conn);
    ASSERT_TRUE(cat.ingest_synced(page.ops));
    after = state(cat.conn);
  }
  fault_loop(
      dir.path(), seed,
      [&](Catalog& cat, int) -> std::optional<Error> {
        auto r = cat.ingest_synced(page.ops);
        if (r) return std::nullopt;
        return r.error();
      },
      [&](Catalog& cat, bool ok, int) { EXPECT_EQ(state(cat.conn), ok ? after : before); });
}

TEST(SyncFaultLoop, WritingASnapshotLeavesAWholeFileOrNone) {
  TempDir dir;
  auto seed = dir / "seed.db";
  {
    auto cat = open_plain(seed.string());
    testing::LibraryShape shape;
    shape.photos = 4;
    ASSERT_TRUE(cat.ingest_synced(testing::pulled_library(cat.library, shape).ops));
    ASSERT_TRUE(cat.conn.exec("PRAGMA wal_checkpoint(TRUNCATE)"));
  }
  std::vector<std::string> synced;
  {
    auto cat = open_plain(seed.string());
    synced = testing::dump_synced(cat.conn);
  }
  std::filesystem::create_directories(dir / "out");
  fault_loop(
      dir.path(), seed,
      [&](Catalog& cat, int n) -> std::optional<Error> {
        auto r = cat.write_snapshot(dir / "out" / ("s" + std::to_string(n) + ".db"));
        if (r) return std::nullopt;
        return r.error();
      },
      [&](Catalog& cat, bool ok, int n) {
        auto file = dir / "out" / ("s" + std::to_string(n) + ".db");
        // Writing a snapshot must leave the source's synced data as it was, whether or not the
        // write succeeded.
        EXPECT_EQ(testing::dump_synced(cat.conn), synced);
        if (!ok) {
          // After a failure the folder must be empty, so a leftover temporary file counts as an
          // error just like a partial snapshot.
          EXPECT_TRUE(folder(dir / "out").empty()) << ::testing::PrintToString(folder(dir / "out"));
          return;
        }
        // A whole snapshot: it starts a new catalog of the library.
        EXPECT_EQ(folder(dir / "out"), (std::vector<std::string>{file.filename().string()}));
        TempDir other;
        auto conn = Connection::open((other / "b.db").string());
        ASSERT_TRUE(conn);
        // The new catalog is created under the same library id as the one the snapshot came from.
        auto b = Catalog::init(std::move(*conn), cat.library);
        ASSERT_TRUE(b);
        auto loaded = b->load_snapshot(file);
        ASSERT_TRUE(loaded) << loaded.error().display();
        EXPECT_EQ(testing::dump_synced(b->conn), synced);
        // Removed so the next run starts with an empty folder. Otherwise its checks would find
        // this run's snapshot too.
        std::filesystem::remove(file);
      });
}

TEST(SyncFaultLoop, StartingFromASnapshotIsWhollyOldOrWhollyNew) {
  TempDir dir;
  auto seed = dir / "seed.db";
  auto snap = dir / "snap.db";
  std::vector<std::string> synced;
  LibraryId library;
  {
    auto a = open_plain((dir / "a.db").string());
    library = a.library;
    testing::LibraryShape shape;
    shape.photos = 4;
    ASSERT_TRUE(a.ingest_synced(testing::pulled_library(a.library, shape).ops));
    ASSERT_TRUE(a.write_snapshot(snap));
    synced = testing::dump_synced(a.conn);
  }
  std::vector<std::string> before;
  {
    // The seed is a separate catalog that shares only the library id with the one that wrote the
    // snapshot.
    auto conn = Connection::open(seed.string());
    ASSERT_TRUE(conn->exec("PRAGMA journal_mode = WAL"));
    auto b = Catalog::init(std::move(*conn), library);
    ASSERT_TRUE(b);
    // This row belongs to the device and is not in the snapshot, so it shows whether loading keeps
    // local data.
    ASSERT_TRUE(b->set_local_path(FileId::generate(), "/kept.jpg", std::nullopt));
    ASSERT_TRUE(b->conn.exec("PRAGMA wal_checkpoint(TRUNCATE)"));
    before = state(b->conn);
  }
  fault_loop(
      dir.path(), seed,
      [&](Catalog& cat, int) -> std::optional<Error> {
        auto r = cat.load_snapshot(snap);
        if (r) return std::nullopt;
        return r.error();
      },
      [&](Catalog& cat, bool ok, int) {
        // The local path has to survive both outcomes. After a success the synced data must equal
        // the writer's; after a failure the whole state, levels included, must be the old one.
        EXPECT_EQ(scalar(cat.conn, "SELECT path FROM local_files"), "/kept.jpg");
        if (ok) EXPECT_EQ(testing::dump_synced(cat.conn), synced);
        else EXPECT_EQ(state(cat.conn), before);
      });
}

}  // namespace
}  // namespace brisolt::catalog
