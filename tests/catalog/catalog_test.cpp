/*
 * Exercises the catalog from the outside: what opening a file sets up, keeps, repairs or refuses,
 * and how errors and stored values read as text. Most tests run in a temporary folder and follow
 * one pattern: open, close by leaving a scope, change something on disk or through a plain
 * connection, then open again. That close matters, since opening is where migration, identity,
 * clock seeding, the index rebuild and the temp file sweep take place. Two tests leave the
 * process: one races helper programs, the other opens as an unprivileged user.
 */
#include "catalog/catalog.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sqlite3.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <ctime>
#include <fstream>
#include <map>
#include <random>
#include <set>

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
  // The schema version after migration; a new migration step has to raise this number as well.
  EXPECT_EQ(scalar_int(cat.conn, "PRAGMA user_version"), 8);
  EXPECT_EQ(scalar(cat.conn, "SELECT value FROM meta WHERE key = 'library_id'"), cat.library.to_string());
  EXPECT_EQ(scalar(cat.conn, "SELECT value FROM meta WHERE key = 'device_id'"), cat.device.to_string());
  // A new catalog passes through the index rebuild too, and the marker row must be gone once that
  // has succeeded.
  EXPECT_EQ(scalar(cat.conn, "SELECT count(*) FROM meta WHERE key = 'fts_rebuild'"), "0");
  EXPECT_EQ(cat.clock.last, 0u);
  EXPECT_EQ(scalar(cat.conn, "PRAGMA journal_mode"), "wal");
  EXPECT_EQ(scalar_int(cat.conn, "PRAGMA synchronous"), 1);  // NORMAL
  EXPECT_EQ(scalar_int(cat.conn, "PRAGMA busy_timeout"), 10000);
  EXPECT_EQ(scalar_int(cat.conn, "PRAGMA trusted_schema"), 0);
  int defensive = -1;
  // Passing -1 asks for the setting without changing it. The variable starts at -1 too, so an
  // answer that was not written could not pass for on or off.
  ASSERT_EQ(sqlite3_db_config(cat.conn.handle(), SQLITE_DBCONFIG_DEFENSIVE, -1, &defensive), SQLITE_OK);
  EXPECT_EQ(defensive, 1);
  // A hostile file cannot be edited through the schema table.
  ASSERT_TRUE(cat.conn.exec("PRAGMA writable_schema = ON"));
  EXPECT_FALSE(cat.conn.exec("UPDATE sqlite_schema SET sql = 'x' WHERE name = 'assets'"));
  // Defensive mode also blocks direct writes to the tables behind a full-text index.
  EXPECT_FALSE(cat.conn.exec("DELETE FROM assets_fts_data"));
}

// The temp file of a listing index save that was killed (tens of megabytes in a large library) is
// removed when the catalog opens; one a save is writing, a young one and others' stay.
TEST(CatalogOpen, SweepsTheTempFileOfAKilledListingSave) {
  TempDir dir;
  const auto db = dir / "catalog.db";
  // Creates the catalog and closes it at once, as the temporary result is destroyed here.
  ASSERT_TRUE(Catalog::open(db));
  struct Case {
    const char* name;
    bool old;
    bool held;
    bool stays;
  };
  // The first row meets all conditions for removal: this catalog's listing prefix, old enough, and
  // not locked. The others each miss one of them: too young, locked, another catalog's name, or a
  // temp file that is not a listing.
  const Case cases[] = {
      {".catalog.db.listing.tmp-0123456789ab", true, false, false},
      {".catalog.db.listing.tmp-young0000000", false, false, true},
      {".catalog.db.listing.tmp-held00000000", true, true, true},
      {".other.db.listing.tmp-0123456789ab", true, false, true},
      {".catalog.db.tmp-0123456789ab", true, false, true},
  };
  std::vector<int> locks;
  for (const auto& c : cases) {
    const auto p = dir / c.name;
    std::ofstream(p) << "left";
    if (c.old) {
      // One hour back, set for both access and modification time, since a file just written would
      // count as young.
      const int64_t then = ::time(nullptr) - 3600;
      const timespec times[2] = {{then, 0}, {then, 0}};
      ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, 0), 0);
    }
    if (c.held) {
      // The lock belongs to this open descriptor, so another open of the same file conflicts with
      // it even within one process. The descriptors are therefore kept until the checks are done.
      locks.push_back(::open(p.c_str(), O_RDONLY | O_CLOEXEC));
      ASSERT_EQ(::flock(locks.back(), LOCK_EX | LOCK_NB), 0);
    }
  }
  ASSERT_TRUE(Catalog::open(db));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(std::filesystem::exists(dir / c.name), c.stays);
  }
  for (int fd : locks) ::close(fd);
}

TEST(CatalogOpen, ReopeningKeepsIdentityAndSeedsTheClockFromLogAndFloor) {
  TempDir dir;
  // Overwritten inside the first scope; it starts with some id because it has to outlive that
  // scope.
  LibraryId library = nth_id<LibraryId>(1);
  DeviceId device;
  {
    auto cat = open_ok(dir / "catalog.db");
    library = cat.library;
    device = cat.device;
    DeviceId other = nth_id<DeviceId>(9);
    // The largest stamp is neither first nor last and the devices are mixed, so taking the newest
    // row would not give 7000.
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
    // The floor is above the largest logged stamp of 7000, so the next open must start at 90000.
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
  // An empty log gives 0 and not an error, which is what a new catalog relies on.
  EXPECT_EQ(*empty, 0);
  // Many devices, values spread so each device's maximum differs.
  std::mt19937_64 rng(7);
  std::vector<model::Op> ops;
  for (int i = 0; i < 400; ++i) {
    // Up to 37 devices share 400 operations, so most of them own several rows and the maximum has
    // to be taken across devices.
    DeviceId dev = nth_id<DeviceId>(rng() % 37);
    ops.push_back(
        make_op(cat.library, 1 + rng() % 1'000'000'000, dev, model::KeywordRename{nth_id<KeywordId>(1), "k"}));
  }
  ASSERT_TRUE(ingest(cat, ops));
  auto fast = max_logged_hlc(cat.conn);
  ASSERT_TRUE(fast);
  // The plain query serves as the reference for the faster lookup.
  EXPECT_EQ(*fast, scalar_int(cat.conn, "SELECT MAX(hlc) FROM ops"));
  // It seeks the index instead of scanning the log.
  auto plan = rows(cat.conn,
                   "EXPLAIN QUERY PLAN SELECT (SELECT MAX(hlc) FROM ops WHERE device = 'x'),"
                   " (SELECT device FROM ops WHERE device > 'x' ORDER BY device LIMIT 1)");
  // SQLite writes SCAN for a walk over the whole table or index and SEARCH for a seek, so the
  // absence of the first proves the point.
  for (auto& line : plan) EXPECT_EQ(line.find("SCAN ops"), std::string::npos) << line;
}

TEST(CatalogOpen, RebuildsTheSearchIndexWhateverTheMarkerSays) {
  TempDir dir;
  auto cat = open_ok(dir / "catalog.db");
  AssetId asset = nth_id<AssetId>(1);
  ASSERT_TRUE(cat.commit(model::AssetCreate{asset, model::AssetMeta{}}));
  ASSERT_TRUE(cat.commit(model::AssetSet{asset, model::TitleValue{"Lighthouse"}}));
  // Empties the index behind the catalog's back. The marker is set to 0 to show that its presence
  // triggers the rebuild, whatever its value.
  ASSERT_TRUE(cat.conn.exec("DELETE FROM assets_fts; INSERT INTO meta (key, value) VALUES ('fts_rebuild', '0')"));
  // The new catalog is opened before the old one is replaced, so for a moment both hold the file.
  cat = open_ok(dir / "catalog.db");
  EXPECT_EQ(scalar(cat.conn, "SELECT count(*) FROM meta WHERE key = 'fts_rebuild'"), "0");
  // The trailing space is part of the stored body; the asset has a title and no other text.
  EXPECT_EQ(rows(cat.conn, "SELECT asset, body FROM assets_fts"),
            (std::vector<std::string>{asset.to_string() + "|Lighthouse "}));
}

TEST(CatalogOpen, FailedRebuildKeepsTheMarker) {
  TempDir dir;
  {
    auto cat = open_ok(dir / "catalog.db");
  }
  {
    auto conn = Connection::open((dir / "catalog.db").string());
    ASSERT_TRUE(conn);
    // An assets table the search statement cannot read makes the rebuild fail.
    ASSERT_TRUE(
        conn->exec("INSERT INTO meta (key, value) VALUES ('fts_rebuild', '1');"
                   "ALTER TABLE files RENAME TO files_gone;"));
  }
  auto cat = Catalog::open(dir / "catalog.db");
  // The marker has to outlive this failure, so that the next open tries the rebuild again. The
  // connection below reads it without going through the catalog's opening steps.
  ASSERT_FALSE(cat);
  EXPECT_EQ(cat.error().kind, Error::Kind::Sqlite);
  auto conn = Connection::open((dir / "catalog.db").string());
  EXPECT_EQ(scalar(*conn, "SELECT value FROM meta WHERE key = 'fts_rebuild'"), "1");
}

TEST(CatalogOpen, IdentityErrors) {
  TempDir dir;
  {
    auto conn = Connection::open((dir / "catalog.db").string());
    // Migrates without creating an identity, which leaves room to plant a device id that cannot be
    // parsed. Opening must report it, not replace it with a new one.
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
    // On a file without an identity, init adopts the library it is given. The second call finds
    // that library stored and refuses another one. The file itself is sound, so the error is
    // Invalid and not Corrupt.
    auto cat = Catalog::init(std::move(*conn), mine);
    ASSERT_TRUE(cat) << cat.error().display();
    EXPECT_EQ(cat->library, mine);
  }
  auto conn = Connection::open((dir2 / "catalog.db").string());
  auto other = Catalog::init(std::move(*conn), theirs);
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().kind, Error::Kind::Invalid);
  EXPECT_EQ(other.error().display(), "catalog belongs to library " + mine.to_string() + ", not " + theirs.to_string());
}

// One helper process of the parallel-open test, started with its standard input and output on
// pipes.
struct Helper {
  // Stays -1 if the process could not be started, which the test checks before reading its output.
  pid_t pid = -1;
  int out = -1;
};

// Starts a helper whose standard input is the shared release pipe and whose output goes to a pipe
// of its own. The pipes are close-on-exec, and duplicating onto 0 and 1 drops that flag, so the
// helper keeps just these two ends.
Helper spawn_helper(const std::filesystem::path& catalog, int times, int release_fd) {
  int out[2];
  Helper h;
  if (::pipe2(out, O_CLOEXEC) != 0) return h;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, release_fd, 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  std::string program = BRISOLT_CATALOG_OPEN_HELPER, file = catalog.string(), count = std::to_string(times);
  // The argument array needs writable pointers, so the strings are named locals that live until
  // the spawn call has returned.
  char* argv[] = {program.data(), file.data(), count.data(), nullptr};
  // On failure the contents of pid are unspecified, hence the reset to -1.
  if (::posix_spawn(&h.pid, program.c_str(), &actions, nullptr, argv, environ) != 0) h.pid = -1;
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  // The parent has closed its copy of the write end above; otherwise reading would not reach the
  // end after the helper exits.
  h.out = out[0];
  return h;
}

// Reads until the writer closes its end or an error occurs, then closes the descriptor, so a
// caller must not use it again.
std::string read_all(int fd) {
  std::string text;
  char buf[4096];
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) text.append(buf, static_cast<size_t>(n));
  ::close(fd);
  return text;
}

// Several processes open a new catalog at the same moment, then keep opening it, each commit
// racing the others' opens and closes. Every attempt succeeds, and all see one identity.
TEST(CatalogOpen, ParallelOpensInSeveralProcessesAllSucceed) {
  // Each round expects 4 * 6 = 24 successful opens.
  constexpr int kProcesses = 4, kRounds = 10, kTimes = 6;
  TempDir dir;
  std::vector<std::string> failures;
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    auto path = dir / ("r" + std::to_string(round) + ".db");
    // A starting gate: reading from it blocks until the last write end is closed. The helpers do
    // not inherit that end, so closing it here releases them together.
    int release[2];
    ASSERT_EQ(::pipe2(release, O_CLOEXEC), 0);
    std::vector<Helper> helpers;
    for (int p = 0; p < kProcesses; ++p) helpers.push_back(spawn_helper(path, kTimes, release[0]));
    ::close(release[0]);
    ::close(release[1]);  // every helper starts now
    std::map<std::string, int> libraries;
    for (Helper& h : helpers) {
      ASSERT_GT(h.pid, 0) << "could not start " << BRISOLT_CATALOG_OPEN_HELPER;
      // The output is drained before waiting, because a helper blocked on a full pipe would not
      // exit.
      std::string text = read_all(h.out);
      int status = 0;
      ::waitpid(h.pid, &status, 0);
      EXPECT_TRUE(WIFEXITED(status)) << status;
      for (size_t start = 0, nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1) {
        std::string line = text.substr(start, nl - start);
        // An ok line carries the library id, so the map counts successes per identity. More than
        // one key would mean that two processes each created a library.
        if (line.starts_with("ok ")) ++libraries[line.substr(3)];
        else if (line.starts_with("error ")) failures.push_back(line);
      }
    }
    EXPECT_EQ(libraries.size(), 1u);
    auto cat = open_ok(path);
    EXPECT_EQ(libraries[cat.library.to_string()], kProcesses * kTimes);
    // Each successful attempt commits one operation, so a lower count would mean a lost commit.
    EXPECT_EQ(scalar_int(cat.conn, "SELECT COUNT(*) FROM ops"), kProcesses * kTimes);
  }
  // The message is built just when the check fails, so front() is not called on an empty vector.
  EXPECT_EQ(failures.size(), 0u) << failures.front();
}

std::vector<std::string> names_in(const std::filesystem::path& dir) {
  std::vector<std::string> out;
  for (auto& e : std::filesystem::directory_iterator(dir)) out.push_back(e.path().filename().string());
  // Directory order is unspecified, and the result is compared with a fixed list.
  std::sort(out.begin(), out.end());
  return out;
}

// A catalog this user cannot write is refused at opening, naming the path, and nothing is made
// beside it. Permissions are judged as a user without privileges.
TEST(CatalogOpen, ReadOnlyCatalogsAreRefusedAtOpening) {
  // A row sets up the file and its folder with given permissions, then states what an unprivileged
  // open and commit should return.
  struct Case {
    const char* name;
    bool existing;
    mode_t file_mode, folder_mode;
    bool keep_open;    // another connection holds the catalog meanwhile, so its journal files exist
    std::string want;  // "ok", or the error with {file} and {folder} filled in
    std::vector<std::string> files_after;
  };
  const Case cases[] = {
      {"read-only file", true, 0444, 0777, false, "catalog {file} is read-only", {"catalog.db"}},
      {"folder not writable",
       true,
       0666,
       0755,
       false,
       "catalog folder {folder} is not writable: the catalog's journal cannot be made there",
       {"catalog.db"}},
      {"no file in a folder not writable", false, 0, 0755, false, "sqlite: unable to open database file: {file}", {}},
      {"journal files there to write", true, 0666, 0755, true, "ok", {"catalog.db"}},
      {"writable", true, 0666, 0777, false, "ok", {"catalog.db"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir top;
    std::filesystem::path folder = top / "library", file = folder / "catalog.db";
    std::filesystem::create_directory(folder);
    std::optional<Catalog> holder;
    if (c.existing) {
      holder.emplace(open_ok(file));
      // A commit makes sure the journal files exist while the holder is open.
      ASSERT_TRUE(holder->commit(model::KeywordRename{nth_id<KeywordId>(1), "k"}));
      // Closing the last connection removes the -wal and -shm files, so these rows start with the
      // catalog alone. With the holder kept, the files are there already and an unwritable folder
      // does no harm.
      if (!c.keep_open) holder.reset();
      for (const char* suffix : {"", "-wal", "-shm"}) {
        if (std::filesystem::exists(file.string() + suffix)) {
          ASSERT_EQ(::chmod((file.string() + suffix).c_str(), c.file_mode), 0);
        }
      }
    }
    // The unprivileged user must be able to pass through the outer folder, or the open would fail
    // for the wrong reason.
    ASSERT_EQ(::chmod(top.path().c_str(), 0755), 0);
    ASSERT_EQ(::chmod(folder.c_str(), c.folder_mode), 0);
    std::string got = brisolt::testing::run_unprivileged([&] {
      auto cat = Catalog::open(file);
      if (!cat) return cat.error().display();
      // Opening alone could succeed without write access, so a commit has to go through before the
      // row counts as ok.
      auto op = cat->commit(model::KeywordRename{nth_id<KeywordId>(1), "later"});
      return op ? std::string("ok") : "commit: " + op.error().display();
    });
    // The last connection goes before the folder is listed, which takes the journal files with it.
    holder.reset();
    std::string want = c.want;
    // The lengths 6 and 8 are those of the placeholders {file} and {folder}.
    if (auto at = want.find("{file}"); at != std::string::npos) want.replace(at, 6, file.string());
    if (auto at = want.find("{folder}"); at != std::string::npos) want.replace(at, 8, folder.string());
    EXPECT_EQ(got, want);
    EXPECT_EQ(names_in(folder), c.files_after);
    // Makes the folder writable again so that its contents can be removed.
    ASSERT_EQ(::chmod(folder.c_str(), 0755), 0);
  }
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
  // The bad id is quoted with its special characters escaped, which keeps the message on one line.
  EXPECT_EQ(quoted.error().text, "bad id \"a\\\"b\\\\\\n\"");
  // The debug form quotes the text a second time, so a quote mark already written as \" becomes
  // \\\".
  EXPECT_EQ(quoted.error().debug(), "Corrupt(\"bad id \\\"a\\\\\\\"b\\\\\\\\\\\\n\\\"\")");
  // Input may be upper case and without hyphens; output is lower case with them, so one id has one
  // spelling in the database.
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
  // The fraction takes 0, 3, 6 or 9 digits, the shortest that loses nothing: 1,000 nanoseconds
  // need six and give .000001.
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
  // The accepted form is an optional sign followed by digits that fit a signed 64-bit integer. One
  // more than the largest value gives 0; it is neither wrapped nor capped.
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
    // Without a stored value the row is left out entirely, which is a different case from an empty
    // string.
    if (c.stored) {
      auto s = cat.conn.prepare("INSERT INTO meta (key, value) VALUES ('clock_floor', ?1)");
      ASSERT_TRUE(s->bind(1, *c.stored));
      ASSERT_TRUE(s->run());
    }
    auto floor = snapshot::clock_floor(cat.conn);
    // Unreadable text counts as no floor and is not an error, so a damaged value does not stop the
    // read.
    ASSERT_TRUE(floor);
    EXPECT_EQ(*floor, c.floor);
  }
}

}  // namespace
}  // namespace brisolt::catalog
