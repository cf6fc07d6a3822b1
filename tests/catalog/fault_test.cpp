// Fault loops: fail the Nth write, sync or truncate of SQLite's files for N = 1, 2, ... until
// none fires. Each run must end in success or a clear error, and the file must reopen intact
// holding either the whole old state or the whole new one.
#include <gtest/gtest.h>

#include <filesystem>

#include "base/clock.h"
#include "catalog/catalog.h"
#include "catalog/fault_vfs.h"
#include "catalog/test_util.h"
#include "support/fixtures.h"

namespace brisolt::catalog {
namespace {

using brisolt::testing::TempDir;
using testing::FaultVfs;
using testing::nth_id;
using testing::scalar;

// Adds local paths, the operations log and the meta table to the synced dump, since a
// half-finished commit could show in any of them. The fixed sort orders make two equal catalogs
// produce equal vectors.
std::vector<std::string> state(Connection& conn) {
  auto out = testing::dump_synced(conn);
  for (auto& r : testing::rows(conn, "SELECT 'local', * FROM local_files ORDER BY file")) out.push_back(r);
  for (auto& r : testing::rows(conn, "SELECT 'ops', hlc, device, body FROM ops ORDER BY seq")) out.push_back(r);
  for (auto& r : testing::rows(conn, "SELECT 'meta', * FROM meta ORDER BY key")) out.push_back(r);
  return out;
}

Catalog open_plain(const std::filesystem::path& path) {
  auto c = Catalog::open(path);
  EXPECT_TRUE(c) << c.error().display();
  return std::move(*c);
}

// Touches several tables in one commit and also renames a keyword that exists already. A partial
// write would thus show up either as a missing row or as a changed old one.
std::vector<model::OpBody> batch(const AssetId& asset, const KeywordId& k, const FileId& file) {
  model::FileMeta meta{file, model::FileRole::original, "b3", "sha", 10, "jpg", "DSC_0002.JPG"};
  return {model::AssetCreate{asset, {}}, model::FileAdd{asset, meta}, model::Tag{asset, k, true},
          model::KeywordRename{k, "ocean"}, model::AssetSet{asset, model::TitleValue{"Breakwater"}}};
}

TEST(FaultLoop, CommitIsWhollyOldOrWhollyNew) {
  FaultVfs::install();
  // The compared state includes the hlc of each operation. With a moving clock, the reference run
  // and the faulted runs would differ even when both succeed.
  auto frozen = base::ScopedWallClock([] { return base::WallTime{1'700'000'000, 0}; });
  TempDir dir;
  auto seed = dir / "seed.db";
  AssetId first = nth_id<AssetId>(1), second = nth_id<AssetId>(2);
  KeywordId k = nth_id<KeywordId>(1);
  FileId file = nth_id<FileId>(2);
  std::vector<LocalFile> local{{file, "/photos/DSC_0002.JPG", 1700000000}};
  {
    auto cat = open_plain(seed);
    ASSERT_TRUE(cat.commit_all(
        {model::AssetCreate{first, {}}, model::KeywordCreate{k, std::nullopt, "sea"}, model::Tag{first, k, true}}));
    // Moves everything from the write-ahead log into the main file, because only seed.db is copied
    // afterwards. Pages left in the log would be missing from every copy.
    ASSERT_TRUE(cat.conn.exec("PRAGMA wal_checkpoint(TRUNCATE)"));
  }
  std::vector<std::string> before, after;
  {
    // The reference run uses a copy of the seed, so it shares the stored library and device ids
    // with every later run.
    std::filesystem::copy_file(seed, dir / "ref.db");
    auto cat = open_plain(dir / "ref.db");
    before = state(cat.conn);
    ASSERT_TRUE(cat.commit_with_local(batch(second, k, file), local));
    after = state(cat.conn);
    // If the two states were equal, the comparisons in the loop could not tell old from new.
    ASSERT_NE(before, after);
  }

  int failures = 0;
  for (int n = 1; n < 500; ++n) {
    SCOPED_TRACE("fault at " + std::to_string(n));
    auto work = dir / ("w" + std::to_string(n) + ".db");
    std::filesystem::copy_file(seed, work);
    // Declared outside the block so that it outlives the catalog, which must be closed before the
    // file is reopened for checking.
    Result<std::vector<model::Op>> result = std::unexpected(Error::invalid("not run"));
    {
      auto cat = Catalog::open(FaultVfs::uri(work.string()));
      ASSERT_TRUE(cat) << cat.error().display();
      // Armed only after opening and disarmed before closing, so n counts file operations of the
      // commit alone.
      FaultVfs::arm(n);
      result = cat->commit_with_local(batch(second, k, file), local);
      FaultVfs::disarm();
    }
    bool fired = FaultVfs::fired();
    auto cat = open_plain(work);
    EXPECT_EQ(scalar(cat.conn, "PRAGMA integrity_check"), "ok");
    auto now = state(cat.conn);
    if (result) {
      EXPECT_EQ(now, after);
    } else {
      ++failures;
      EXPECT_EQ(result.error().kind, Error::Kind::Sqlite) << result.error().display();
      EXPECT_NE(result.error().display().find("disk I/O error"), std::string::npos) << result.error().display();
      EXPECT_EQ(now, before);
    }
    // Nothing fired, so the commit needs fewer than n faultable operations and every earlier one
    // has been tried. If the loop stops at n = 40, for example, 39 faults are recorded.
    if (!fired) {
      EXPECT_TRUE(result) << result.error().display();
      RecordProperty("faults", n - 1);
      break;
    }
  }
  // Guards against a loop that passes because no fault ever reached the commit.
  EXPECT_GT(failures, 0);
}

TEST(FaultLoop, OpeningANewCatalogResumesAfterAnyFault) {
  FaultVfs::install();
  TempDir dir;
  for (int n = 1; n < 500; ++n) {
    SCOPED_TRACE("fault at " + std::to_string(n));
    auto work = dir / ("w" + std::to_string(n) + ".db");
    // Armed before opening this time, so the faults strike while the new database is being
    // created.
    FaultVfs::arm(n);
    auto cat = Catalog::open(FaultVfs::uri(work.string()));
    FaultVfs::disarm();
    bool fired = FaultVfs::fired();
    // A fault need not make the open fail, so the error is checked only when there is one.
    if (!cat) {
      EXPECT_EQ(cat.error().kind, Error::Kind::Sqlite) << cat.error().display();
    }
    // Overwriting the result destroys the catalog if it did open, which closes its connection
    // before the file is opened again.
    cat = Result<Catalog>(std::unexpected(Error::invalid("closed")));
    // Whatever the fault left, the next open finishes the job.
    auto again = open_plain(work);
    EXPECT_EQ(scalar(again.conn, "PRAGMA integrity_check"), "ok");
    // Signs of a finished setup: the schema version is reached, no rebuild marker is left behind,
    // and both ids are stored.
    EXPECT_EQ(testing::scalar_int(again.conn, "PRAGMA user_version"), 8);
    EXPECT_EQ(scalar(again.conn, "SELECT count(*) FROM meta WHERE key = 'fts_rebuild'"), "0");
    EXPECT_EQ(scalar(again.conn, "SELECT count(*) FROM meta WHERE key IN ('library_id', 'device_id')"), "2");
    if (!fired) {
      RecordProperty("faults", n - 1);
      break;
    }
  }
}

}  // namespace
}  // namespace brisolt::catalog
