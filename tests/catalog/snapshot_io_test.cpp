/*
 * Checks writing a catalog's synced tables to a snapshot file and starting another catalog from
 * that file. The fixture fills catalog A with synced operations and device-local rows; most tests
 * write a snapshot from it, change a copy where needed, and load the file into a fresh catalog B.
 * Refusals are judged by their message and by B's full dump, clock and attached databases being
 * the same as before. Hooks on chosen statements let a second connection commit in the middle of a
 * load or a write.
 */
#include "catalog/snapshot_io.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <random>

#include "catalog/catalog.h"
#include "catalog/query.h"
#include "catalog/sync_fixtures.h"
#include "catalog/test_util.h"
#include "support/fixtures.h"

namespace brisolt::catalog {
namespace {

using brisolt::testing::TempDir;
using testing::dump_all;
using testing::dump_synced;
using testing::nth_id;
using testing::OnStatement;
using testing::rows;
using testing::scalar;
using testing::scalar_int;

// With a library id a new file becomes a catalog of that library, which a load requires to match
// the snapshot's. Reopening an existing file passes none. WAL mode lets one connection commit
// while another reads, as the tests with two connections to one file do.
Catalog open_snapshot_ok(const std::filesystem::path& path, std::optional<LibraryId> library = std::nullopt) {
  auto conn = Connection::open(path.string());
  EXPECT_TRUE(conn);
  EXPECT_TRUE(conn->exec("PRAGMA journal_mode = WAL"));
  auto cat = Catalog::init(std::move(*conn), library);
  EXPECT_TRUE(cat) << cat.error().display();
  return std::move(*cat);
}

// The device-local rows and the meta keys a catalog keeps through a snapshot.
std::vector<std::string> dump_device_local(Connection& conn) {
  // The first column names the table, so equal rows of two tables can't be mistaken for each
  // other, and each query is ordered to make two dumps comparable. Three meta keys are left out as
  // catalog state that a load may change; the pull cursor, for one, takes the snapshot's position.
  std::vector<std::string> out;
  for (const char* q :
       {"SELECT 'local_files', * FROM local_files ORDER BY file",
        "SELECT 'expected', * FROM expected_originals ORDER BY sha256",
        "SELECT 'visual', * FROM visual_hashes ORDER BY key", "SELECT 'levels', * FROM levels ORDER BY key",
        "SELECT 'ledger', * FROM media_ledger ORDER BY kind, key",
        "SELECT 'meta', * FROM meta WHERE key NOT IN ('pull_cursor', 'clock_floor', 'tables_replaced') ORDER BY key"})
    for (auto& r : rows(conn, q)) out.push_back(std::move(r));
  return out;
}

// One of each device-local row, keyed by `tag`.
void add_device_local_rows(Catalog& cat, const std::string& tag) {
  // The file and asset ids are the same for every tag while paths and keys carry the tag. A row of
  // A that leaked into B would therefore replace or join B's own and show up in the dump.
  ASSERT_TRUE(cat.set_local_path(nth_id<FileId>(0x1000), "/local/" + tag + ".jpg", 12));
  ASSERT_TRUE(cat.expect_original("sha-" + tag, nth_id<AssetId>(0x2000), tag + ".NEF", 9, "lightroom"));
  std::vector<LevelEntry> levels{{"level-" + tag, 2, LevelFound{1, 1, LevelKind::horizon, 0, 0, 1, 1}}};
  ASSERT_TRUE(cat.put_levels(levels));
  std::vector<VisualHashEntry> hashes{{"hash-" + tag, {~uint64_t{0}, 0.5f, 0.5f, true}}};
  ASSERT_TRUE(cat.put_visual_hashes(hashes));
  ASSERT_TRUE(cat.note_original_alias("alias-" + tag, nth_id<AssetId>(0x3000)));
  ASSERT_TRUE(cat.note_unreadable(77, 1));
}

// Sorted because a directory iterator promises no order. Comparing the whole listing also catches
// temporary files left next to the snapshot.
std::vector<std::string> folder_listing(const std::filesystem::path& dir) {
  std::vector<std::string> out;
  for (auto& e : std::filesystem::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

// Gives each test a catalog A of 30 photos with nothing waiting to be pushed, and an empty folder
// for the snapshot. No snapshot is written yet: a test calls write_ok first, and doctored needs
// that file to copy from.
class SnapshotTest : public ::testing::Test {
 protected:
  void SetUp() override {
    a_.emplace(open_snapshot_ok(dir_ / "a.db"));
    shape_.photos = 30;
    // The operations are made for A's own library id, so A has to be open before this call.
    lib_ = testing::pulled_library(a().library, shape_, 1);
    // These operations arrive with server positions, so none counts as an edit still to push. One
    // that did would make write_snapshot refuse.
    auto n = a().ingest_synced(lib_.ops);
    ASSERT_TRUE(n) << n.error().display();
    add_device_local_rows(a(), "a");
    snap_ = dir_ / "snaps" / "snapshot.db";
    std::filesystem::create_directories(snap_.parent_path());
  }
  Catalog& a() { return *a_; }
  // A fresh catalog of A's library with device-local rows of its own.
  Catalog make_b(const std::string& name = "b.db") {
    // The library id is A's, because a snapshot of another library is refused. The rows tagged "b"
    // make B's local data differ from A's, so a test can tell whose rows survived a load.
    Catalog b = open_snapshot_ok(dir_ / name, a().library);
    add_device_local_rows(b, "b");
    return b;
  }
  // Returns an empty SnapshotInfo after a failed write, so a test goes on to its next check
  // instead of reading a missing value.
  SnapshotInfo write_ok() {
    auto info = a().write_snapshot(snap_);
    EXPECT_TRUE(info) << info.error().display();
    return info.value_or(SnapshotInfo{});
  }
  // A copy of the written snapshot, changed by `edit` through an ordinary connection.
  std::filesystem::path doctored(const std::string& name, const std::string& sql) {
    // The connection closes when the function returns, so the edit is in the file before a test
    // loads it. The snapshot itself stays as written and can serve many cases.
    std::filesystem::path p = dir_ / name;
    std::filesystem::copy_file(snap_, p, std::filesystem::copy_options::overwrite_existing);
    auto conn = Connection::open(p.string());
    EXPECT_TRUE(conn);
    auto r = conn->exec(sql);
    EXPECT_TRUE(r) << r.error().message;
    return p;
  }

  // Declared before the catalog so that it is destroyed after it: the database closes before its
  // folder is removed.
  TempDir dir_;
  std::optional<Catalog> a_;
  testing::LibraryShape shape_;
  testing::PulledLibrary lib_;
  std::filesystem::path snap_;
};

TEST_F(SnapshotTest, RoundTripGivesEqualListingDetailAndSearch) {
  // Read from A's log, since the snapshot carries no operations. It is the mark that the clocks of
  // the snapshot and of B have to reach.
  int64_t top_hlc = scalar_int(a().conn, "SELECT MAX(hlc) FROM ops");
  SnapshotInfo info = write_ok();
  EXPECT_EQ(info.seq, lib_.ops.back().server_seq);
  EXPECT_EQ(info.schema_version, 8);
  // Nothing but the snapshot may be left in the folder, neither a temporary name nor a journal.
  EXPECT_EQ(folder_listing(snap_.parent_path()), (std::vector<std::string>{"snapshot.db"}));

  {
    auto file = Connection::open(snap_.string());
    ASSERT_TRUE(file);
    // Exactly three keys travel. A's other meta entries, its pull cursor among them, stay behind;
    // snapshot_seq carries the position instead.
    EXPECT_EQ(rows(*file, "SELECT key FROM meta ORDER BY key"),
              (std::vector<std::string>{"clock_floor", "library_id", "snapshot_seq"}));
    EXPECT_EQ(scalar(*file, "SELECT value FROM meta WHERE key = 'library_id'"), a().library.to_string());
    EXPECT_EQ(scalar_int(*file, "SELECT value FROM meta WHERE key = 'snapshot_seq'"), info.seq);
    // The receiving catalog gets no log to read stamps from, so the floor has to be at least the
    // highest stamp in A's log.
    EXPECT_GE(scalar_int(*file, "SELECT value FROM meta WHERE key = 'clock_floor'"), top_hlc);
    // These tables have to exist in the file but hold nothing: the log and the rows about A's own
    // disk are of no use to another device.
    for (const char* t : {"ops", "local_files", "expected_originals", "visual_hashes", "levels", "media_ledger"})
      EXPECT_EQ(scalar_int(*file, std::string("SELECT COUNT(*) FROM ") + t), 0) << t;
    EXPECT_EQ(dump_synced(*file), dump_synced(a().conn));
    EXPECT_EQ(scalar(*file, "PRAGMA quick_check"), "ok");
    // Deleting rows only moves their pages to a free list. A count of 0 shows that the file holds
    // no such leftover pages.
    EXPECT_EQ(scalar_int(*file, "PRAGMA freelist_count"), 0);
  }

  Catalog b = make_b();
  // Collections alone do not make a catalog non-empty.
  ASSERT_TRUE(
      b.conn.exec(fmt::format("INSERT INTO collections (id, library, kind, name) VALUES ('{}', '{}', "
                              "'manual', 'mine')",
                              nth_id<CollectionId>(0x77), b.library)));
  // Taken after B's last preparation, so any difference later comes from the load.
  auto local_before = dump_device_local(b.conn);
  DeviceId b_device = b.device;
  auto loaded = b.load_snapshot(snap_);
  ASSERT_TRUE(loaded) << loaded.error().display();
  EXPECT_EQ(*loaded, info);

  EXPECT_EQ(dump_synced(b.conn), dump_synced(a().conn));
  // B keeps its local rows and its device id and gets no log entries. Its pull cursor becomes the
  // snapshot's position, and its clock rises to at least A's highest stamp.
  EXPECT_EQ(dump_device_local(b.conn), local_before);
  EXPECT_EQ(b.device, b_device);
  EXPECT_EQ(scalar_int(b.conn, "SELECT COUNT(*) FROM ops"), 0);
  EXPECT_EQ(*b.pull_cursor(), info.seq);
  EXPECT_GE(b.clock.last, static_cast<uint64_t>(top_hlc));

  // A filter with nothing set lists all 30 photos, so the comparison covers the order of the
  // listing as well as its content.
  query::AssetFilter all;
  auto listed_a = a().list_assets(all);
  auto listed_b = b.list_assets(all);
  ASSERT_TRUE(listed_a && listed_b);
  EXPECT_EQ(listed_a->size(), shape_.photos);
  EXPECT_EQ(*listed_b, *listed_a);
  query::AssetFilter search;
  search.text = "harbour";
  auto found_a = a().list_assets(search);
  auto found_b = b.list_assets(search);
  ASSERT_TRUE(found_a && found_b);
  // Asserting the number on A first keeps two empty results from passing as equal.
  EXPECT_EQ(found_a->size(), 6u);
  EXPECT_EQ(*found_b, *found_a);
  for (const AssetId& id : lib_.assets) {
    SCOPED_TRACE(id.to_string());
    auto da = a().asset(id);
    auto db = b.asset(id);
    // The lookup can fail, and it can succeed without finding the asset. Both layers are checked
    // before the double dereference below.
    ASSERT_TRUE(da && db && *da && *db);
    EXPECT_EQ((*db)->row, (*da)->row);
    EXPECT_EQ((*db)->meta, (*da)->meta);
    EXPECT_EQ((*db)->title, (*da)->title);
    EXPECT_EQ((*db)->caption, (*da)->caption);
    EXPECT_EQ((*db)->trashed, (*da)->trashed);
    EXPECT_EQ((*db)->keywords, (*da)->keywords);
    EXPECT_EQ((*db)->collections, (*da)->collections);
    EXPECT_EQ((*db)->files, (*da)->files);  // neither holds these files' bytes
  }

  // A later edit on B sorts after everything the snapshot reflects, also after reopening.
  auto edit = b.commit(model::AssetSet{lib_.assets[0], model::TitleValue{"after"}});
  ASSERT_TRUE(edit) << edit.error().display();
  // B's log was empty, so the clock taken from the snapshot is what puts this stamp above A's
  // edits. Without it the edit could lose to an older one.
  EXPECT_GT(edit->stamp.hlc, static_cast<uint64_t>(top_hlc));
  Catalog reopened = open_snapshot_ok(dir_ / "b.db");
  EXPECT_GE(reopened.clock.last, edit->stamp.hlc);
}

// Trimming removes synced operations, the one with the highest stamp included. A floor computed
// from the remaining log alone would then be too low.
TEST_F(SnapshotTest, FloorCoversATrimmedLog) {
  int64_t top_hlc = scalar_int(a().conn, "SELECT MAX(hlc) FROM ops");
  auto trimmed = a().trim_ops(0);
  ASSERT_TRUE(trimmed);
  EXPECT_GT(*trimmed, 0u);
  // Confirms the premise: if the top operation were still in the log, the check at the end would
  // prove nothing. COALESCE covers a log that is completely empty.
  ASSERT_LT(scalar_int(a().conn, "SELECT COALESCE(MAX(hlc), 0) FROM ops"), top_hlc);
  write_ok();
  auto file = Connection::open(snap_.string());
  EXPECT_GE(scalar_int(*file, "SELECT value FROM meta WHERE key = 'clock_floor'"), top_hlc);
}

// Runs the refusals in sequence on one catalog. Each block undoes its obstacle before the next
// begins, so that a refusal has just the one cause.
TEST_F(SnapshotTest, WriteRefusals) {
  // Waiting edits: no file at all.
  auto pending = a().commit(model::AssetSet{lib_.assets[0], model::RatingValue{*model::Rating::try_from(1)}});
  ASSERT_TRUE(pending);
  auto r = a().write_snapshot(snap_);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), "edits still to push; snapshot later");
  EXPECT_TRUE(folder_listing(snap_.parent_path()).empty());
  // Acknowledging the edit at position 10,000 ends the wait for a push. It also puts the log ahead
  // of the pull cursor, which has to reach 10,000 before a write succeeds.
  std::vector<SyncAck> ack{{pending->id, 10'000}};
  ASSERT_TRUE(a().mark_synced(ack));

  // Not caught up: the copy is made, then deleted.
  ASSERT_TRUE(a().set_pull_cursor(0));
  r = a().write_snapshot(snap_);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), "not caught up; snapshot later");
  EXPECT_TRUE(folder_listing(snap_.parent_path()).empty());
  // A catalog without any cursor is treated like one that is behind: it is refused and no file
  // remains.
  ASSERT_TRUE(a().conn.exec("DELETE FROM meta WHERE key = 'pull_cursor'"));
  EXPECT_FALSE(a().write_snapshot(snap_));
  EXPECT_TRUE(folder_listing(snap_.parent_path()).empty());
  ASSERT_TRUE(a().set_pull_cursor(10'000));

  // A step on the copy that fails takes the copy away with it.
  ASSERT_TRUE(a().conn.exec("CREATE TRIGGER keep_levels BEFORE DELETE ON levels BEGIN SELECT RAISE(ABORT, 'no'); END"));
  // The trigger is part of the schema and so goes into the copy, where emptying the levels table
  // sets it off. It fires once per deleted row, so the level that the fixture stored is needed for
  // the failure to happen.
  r = a().write_snapshot(snap_);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, Error::Kind::Sqlite);
  EXPECT_TRUE(folder_listing(snap_.parent_path()).empty());
  ASSERT_TRUE(a().conn.exec("DROP TRIGGER keep_levels"));

  // Not over an existing file; an empty one is taken.
  brisolt::testing::write_file(snap_, std::string_view("precious"));
  r = a().write_snapshot(snap_);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, Error::Kind::Sqlite);
  // "precious" has 8 bytes. The clean-up after a failure has to spare a file that was there before
  // the call.
  EXPECT_EQ(brisolt::testing::read_file(snap_).size(), 8u);
  EXPECT_EQ(folder_listing(snap_.parent_path()), (std::vector<std::string>{"snapshot.db"}));
  // SQLite's VACUUM INTO accepts a target that is missing or empty, so an empty file is no
  // obstacle.
  brisolt::testing::write_file(snap_, std::string_view(""));
  auto ok = a().write_snapshot(snap_);
  ASSERT_TRUE(ok) << ok.error().display();
  // The position is the pull cursor set above, which equals the one acknowledged for the edit.
  EXPECT_EQ(ok->seq, 10'000);

  auto bad_path = a().write_snapshot(dir_ / "snap\xff.db");
  ASSERT_FALSE(bad_path);
  EXPECT_EQ(bad_path.error().display(), "snapshot path isn't UTF-8");
}

// A row whose body can't be read has no server position and at first counts as waiting. Only a
// call to pending_ops finds out that it can't be pushed, so the same write is refused before that
// call and succeeds after it.
TEST_F(SnapshotTest, UnreadableRowLeftOutOfThePushDoesNotBlockSnapshots) {
  ASSERT_TRUE(
      a().conn.exec(fmt::format("INSERT INTO ops (id, library, hlc, device, body) VALUES ('{}', '{}', 5, "
                                "'{}', '{{\"type\":\"from_the_future\"}}')",
                                OpId::generate(), a().library, a().device)));
  auto blocked = a().write_snapshot(snap_);
  ASSERT_FALSE(blocked);  // not yet known to be unpushable
  EXPECT_EQ(blocked.error().display(), "edits still to push; snapshot later");
  auto pending = a().pending_ops(500);
  ASSERT_TRUE(pending);
  // The unreadable row is passed over without an error. The catalog remembers it under the meta
  // key skipped_ops.
  EXPECT_TRUE(pending->empty());
  write_ok();

  // A catalog holding only such a row may rebase; the row goes with the log.
  auto rebased = a().rebase_on_snapshot(snap_);
  ASSERT_TRUE(rebased) << rebased.error().display();
  EXPECT_EQ(scalar_int(a().conn, "SELECT COUNT(*) FROM ops"), 0);
  // The note has to go together with the log, since the row it refers to no longer exists.
  EXPECT_EQ(scalar(a().conn, "SELECT COUNT(*) FROM meta WHERE key = 'skipped_ops'"), "0");
}

// One table holds both kinds of obstacle: a catalog that may not be started from a snapshot, and a
// file that may not be used. Every case gets a B of its own and has to leave it exactly as it was.
TEST_F(SnapshotTest, EachRefusalLeavesTheCatalogUnchanged) {
  write_ok();
  struct Case {
    const char* name;
    // A function and not a path, so the changed copy is made only when its case runs.
    std::function<std::filesystem::path()> file;
    // Runs before the dumps are taken, so what it adds belongs to the state that has to survive
    // the refusal.
    std::function<void(Catalog&)> prepare;  // may be empty
    Error::Kind kind;
    std::string text;  // display; empty: any text
  };
  auto same = [this] { return snap_; };
  const Case cases[] = {
      {"catalog holds a photo", same,
       [](Catalog& b) {
         // A single photo row is enough to make the catalog count as started, even with an empty
         // log.
         ASSERT_TRUE(b.conn.exec(
             fmt::format("INSERT INTO assets (id, library) VALUES ('{}', '{}')", nth_id<AssetId>(0x9), b.library)));
       },
       Error::Kind::Invalid, "this library already has photos; a snapshot only starts an empty one"},
      {"catalog holds an operation", same,
       [](Catalog& b) { ASSERT_TRUE(b.commit(model::KeywordRename{nth_id<KeywordId>(1), "k"})); }, Error::Kind::Invalid,
       "this library already has photos; a snapshot only starts an empty one"},
      {"older schema",
       [this] { return doctored("v7.db", "PRAGMA user_version = 7"); },
       {},
       Error::Kind::Invalid,
       "snapshot is schema 7, this catalog 8"},
      {"another library",
       [this] {
         return doctored("other.db",
                         fmt::format("UPDATE meta SET value = '{}' WHERE key = 'library_id'", nth_id<LibraryId>(0x5)));
       },
       {},
       Error::Kind::Invalid,
       "snapshot is of another library"},
      {"no library",
       [this] { return doctored("nolib.db", "DELETE FROM meta WHERE key = 'library_id'"); },
       {},
       Error::Kind::Invalid,
       "snapshot is of another library"},
      {"no position",
       [this] { return doctored("noseq.db", "DELETE FROM meta WHERE key = 'snapshot_seq'"); },
       {},
       Error::Kind::Corrupt,
       "corrupt catalog: snapshot has no snapshot_seq"},
      {"floor not a number",
       [this] { return doctored("nofloor.db", "UPDATE meta SET value = 'abc' WHERE key = 'clock_floor'"); },
       {},
       Error::Kind::Corrupt,
       "corrupt catalog: snapshot has no clock_floor"},
      {"a table with other columns",
       [this] { return doctored("cols.db", "ALTER TABLE stacks ADD COLUMN extra TEXT"); },
       {},
       Error::Kind::Corrupt,
       "corrupt catalog: snapshot table stacks does not match this catalog"},
      {"a view in place of a table",
       [this] {
         // The view offers the same column names as the table it replaces, so comparing names
         // alone would let it through. The kind of object has to be checked too.
         return doctored("view.db",
                         "DROP TABLE keywords; CREATE VIEW keywords AS SELECT id, library, parent, name, name_hlc, "
                         "name_dev FROM collections");
       },
       {},
       Error::Kind::Corrupt,
       "corrupt catalog: snapshot table keywords is missing or not a table"},
      {"search table of another kind",
       [this] { return doctored("fts.db", "DROP TABLE assets_fts; CREATE TABLE assets_fts (asset UNINDEXED, body)"); },
       {},
       Error::Kind::Corrupt,
       "corrupt catalog: snapshot table assets_fts is missing or not a table"},
      {"catalog holds only an operation the push leaves out", same,
       [](Catalog& b) {
         // Such a row does not stop a rebase once it is known to be unpushable, but a load asks
         // for an empty catalog, and the row still counts there.
         ASSERT_TRUE(
             b.conn.exec(fmt::format("INSERT INTO ops (id, library, hlc, device, body) VALUES ('{}', '{}', 5, "
                                     "'{}', '{{\"type\":\"from_the_future\"}}')",
                                     OpId::generate(), b.library, b.device)));
         ASSERT_TRUE(b.pending_ops(500));
         EXPECT_FALSE(*b.is_empty());
       },
       Error::Kind::Invalid, "this library already has photos; a snapshot only starts an empty one"},
      {"position 0",
       [this] { return doctored("seq0.db", "UPDATE meta SET value = '0' WHERE key = 'snapshot_seq'"); },
       {},
       Error::Kind::Corrupt,
       "corrupt catalog: snapshot has snapshot_seq 0 out of range"},
      {"negative position",
       [this] { return doctored("seqneg.db", "UPDATE meta SET value = '-5' WHERE key = 'snapshot_seq'"); },
       {},
       Error::Kind::Corrupt,
       "corrupt catalog: snapshot has snapshot_seq -5 out of range"},
      {"floor 2^62",
       [this] {
         // 4611686018427387904 is 2^62, the first value refused. A floor one lower is accepted, as
         // a later test shows.
         return doctored("floor62.db", "UPDATE meta SET value = '4611686018427387904' WHERE key = 'clock_floor'");
       },
       {},
       Error::Kind::Corrupt,
       "corrupt catalog: snapshot has clock_floor 4611686018427387904 out of range"},
      {"floor 2^63 - 1",
       [this] {
         // The largest signed 64-bit integer, which leaves no room for a next stamp.
         return doctored("floor63.db", "UPDATE meta SET value = '9223372036854775807' WHERE key = 'clock_floor'");
       },
       {},
       Error::Kind::Corrupt,
       "corrupt catalog: snapshot has clock_floor 9223372036854775807 out of range"},
      {"contentless search table",
       [this] {
         // A contentless FTS5 table keeps no column values, so its asset ids could not be read
         // back. It is still an FTS5 table with the same columns and tokenizer, and only its
         // definition gives it away.
         return doctored("contentless.db",
                         "DROP TABLE assets_fts; CREATE VIRTUAL TABLE assets_fts USING fts5(asset UNINDEXED, body, "
                         "content = '', tokenize = 'unicode61 remove_diacritics 2')");
       },
       {},
       Error::Kind::Corrupt,
       "corrupt catalog: snapshot table assets_fts does not match this catalog"},
      {"search table with external content",
       [this] {
         // With external content FTS5 fetches column values from the named table, here one that is
         // no part of the catalog.
         return doctored("external.db",
                         "CREATE TABLE elsewhere (asset, body); DROP TABLE assets_fts; CREATE VIRTUAL TABLE assets_fts "
                         "USING fts5(asset UNINDEXED, body, content = 'elsewhere', tokenize = 'unicode61 "
                         "remove_diacritics 2')");
       },
       {},
       Error::Kind::Corrupt,
       "corrupt catalog: snapshot table assets_fts does not match this catalog"},
      {"a table with another constraint",
       [this] {
         // The difference is UNIQUE on cover. A list of columns with types and defaults does not
         // show it, so the definitions themselves have to be compared.
         return doctored(
             "unique.db",
             "DROP TABLE stacks; CREATE TABLE stacks (id TEXT PRIMARY KEY, library TEXT NOT NULL, kind TEXT "
             "NOT NULL, cover TEXT NOT NULL UNIQUE, cover_hlc INTEGER NOT NULL DEFAULT 0, cover_dev TEXT "
             "NOT NULL DEFAULT '')");
       },
       {},
       Error::Kind::Corrupt,
       "corrupt catalog: snapshot table stacks does not match this catalog"},
      {"not a database",
       [this] {
         // Lacks the header that every SQLite database starts with, so the engine refuses it. The
         // wording is the engine's own and is not checked.
         brisolt::testing::write_file(dir_ / "junk.db", std::string(8192, 'x'));
         return dir_ / "junk.db";
       },
       {},
       Error::Kind::Sqlite,
       ""},
      {"damaged pages",
       [this] {
         std::filesystem::path p = dir_ / "damaged.db";
         auto bytes = brisolt::testing::read_file(snap_);
         size_t page = 4096;
         // Fills bytes 8,292 up to at most 24,576 with a pattern, which starts in the third page
         // and ends with the sixth. The first page keeps the header and the start of the schema,
         // so the file still opens as a database.
         for (size_t i = page * 2 + 100; i < bytes.size() && i < page * 6; ++i)
           bytes[i] = static_cast<unsigned char>(i * 31);
         brisolt::testing::write_file(p, bytes);
         return p;
       },
       {},
       Error::Kind::Corrupt,
       ""},
      {"no file", [this] { return dir_ / "missing.db"; }, {}, Error::Kind::Sqlite, ""},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Catalog b = make_b(fmt::format("b{}.db", ++n));
    if (c.prepare) c.prepare(b);
    std::filesystem::path file = c.file();
    auto before = dump_all(b.conn);
    auto local_before = dump_device_local(b.conn);
    uint64_t clock_before = b.clock.last;
    auto r = b.load_snapshot(file);
    ASSERT_FALSE(r);
    // Damage can be met at different steps, by the engine or by the catalog's checks, so this case
    // only has to be refused and its kind is left open.
    if (std::string_view(c.name) != "damaged pages") {
      EXPECT_EQ(r.error().kind, c.kind) << r.error().display();
    }
    if (!c.text.empty()) {
      EXPECT_EQ(r.error().display(), c.text);
    }
    EXPECT_EQ(dump_all(b.conn), before);
    EXPECT_EQ(dump_device_local(b.conn), local_before);
    EXPECT_EQ(b.clock.last, clock_before);
    // The one entry is the catalog's own database. A snapshot left attached would be a second one,
    // and its name would be taken when the next load tries to attach.
    EXPECT_EQ(rows(b.conn, "PRAGMA database_list").size(), 1u) << "snap left attached";
  }
  // SQLite creates a missing file when it opens one for writing, so a refused load could easily
  // leave an empty database behind.
  EXPECT_FALSE(std::filesystem::exists(dir_ / "missing.db"));
}

// Rows that the shape check lets through but no reader of the catalog takes: each load is
// refused before it commits, naming the table, the row and the column.
TEST_F(SnapshotTest, RowsThatDoNotReadAreRefused) {
  // Each case below edits its own copy of this one file, so a case can't inherit the damage of
  // another.
  write_ok();
  const std::string a0 = lib_.assets[0].to_string(), f0 = lib_.files[0][0].to_string();
  const std::string other = nth_id<LibraryId>(0x5).to_string();
  const std::string where_a0 = " WHERE id = '" + a0 + "'";
  struct Case {
    std::string name;
    std::string sql;   // run on a copy of the snapshot
    // Compared as a prefix. Cases whose row id is not known beforehand, such as the stacks, give
    // only the table's name and the start of the row.
    std::string want;  // after "corrupt catalog: snapshot "
  };
  // SQLite accepts every one of these edits: a column's type does not stop it from keeping text
  // such as 'five' or a blob. The refusal therefore has to come from the load's own checks of
  // values, ids, libraries and stamps.
  const std::vector<Case> cases = {
      {"rating 9", "UPDATE assets SET rating = 9" + where_a0, "assets row '" + a0 + "' has a bad rating"},
      {"rating as text", "UPDATE assets SET rating = 'five'" + where_a0, "assets row '" + a0 + "' has a bad rating"},
      {"unknown flag", "UPDATE assets SET flag = 'maybe'" + where_a0, "assets row '" + a0 + "' has a bad flag"},
      {"trashed 2", "UPDATE assets SET trashed = 2" + where_a0, "assets row '" + a0 + "' has a bad trashed"},
      {"orientation 300", "UPDATE assets SET orientation = 300" + where_a0,
       "assets row '" + a0 + "' has a bad orientation"},
      {"title as a blob", "UPDATE assets SET title = x'00'" + where_a0, "assets row '" + a0 + "' has a bad title"},
      {"upper-case photo id", "UPDATE assets SET id = upper(id)" + where_a0,
       "assets row '" +
           [&] {
             // The message quotes the id as the file now holds it, so the wanted text goes through
             // the same change as the row.
             std::string u = a0;
             for (auto& ch : u) ch = static_cast<char>(std::toupper(ch));
             return u;
           }() +
           "' has a bad id"},
      {"photo id without hyphens", "UPDATE assets SET id = replace(id, '-', '')" + where_a0,
       "assets row '" +
           [&] {
             std::string u;
             for (char ch : a0)
               if (ch != '-') u += ch;
             return u;
           }() +
           "' has a bad id"},
      {"bad stack id", "UPDATE assets SET stack = 'not an id'" + where_a0, "assets row '" + a0 + "' has a bad stack"},
      {"photo of another library", "UPDATE assets SET library = '" + other + "'" + where_a0,
       "assets row '" + a0 + "' has a bad library"},
      {"stamp past the floor",
       "UPDATE assets SET rating_hlc = (SELECT value FROM meta WHERE key = 'clock_floor') + 1" + where_a0,
       "assets row '" + a0 + "' has a bad rating_hlc"},
      {"negative stamp", "UPDATE assets SET created_hlc = -1" + where_a0,
       "assets row '" + a0 + "' has a bad created_hlc"},
      {"device text", "UPDATE assets SET title_dev = 'someone'" + where_a0,
       "assets row '" + a0 + "' has a bad title_dev"},
      {"file role", "UPDATE files SET role = 'Original' WHERE id = '" + f0 + "'",
       "files row '" + f0 + "' has a bad role"},
      {"file of an upper-case photo id", "UPDATE files SET asset = upper(asset) WHERE id = '" + f0 + "'",
       "files row '" + f0 + "' has a bad asset"},
      {"file hash as a blob", "UPDATE files SET blake3 = CAST(blake3 AS BLOB) WHERE id = '" + f0 + "'",
       "files row '" + f0 + "' has a bad blake3"},
      {"keyword of another library",
       "UPDATE keywords SET library = '" + other + "' WHERE id = '" + lib_.keywords[0].to_string() + "'",
       "keywords row '" + lib_.keywords[0].to_string() + "' has a bad library"},
      {"tag present 7", "UPDATE asset_keywords SET present = 7 WHERE asset = '" + a0 + "'",
       "asset_keywords row '" + a0 + "' '"},
      {"album of another library",
       "UPDATE collections SET library = '" + other + "' WHERE id = '" + lib_.albums[0].to_string() + "'",
       "collections row '" + lib_.albums[0].to_string() + "' has a bad library"},
      {"album kind", "UPDATE collections SET kind = 'folder' WHERE id = '" + lib_.albums[0].to_string() + "'",
       "collections row '" + lib_.albums[0].to_string() + "' has a bad kind"},
      {"stored filter that does not read",
       "UPDATE collections SET kind = 'smart', query = '{\"min_rating\": 900}' WHERE id = '" +
           lib_.albums[0].to_string() + "'",
       "collections row '" + lib_.albums[0].to_string() + "' has a bad query"},
      {"membership stamp as text", "UPDATE collection_assets SET hlc = 'soon' WHERE asset = '" + a0 + "'",
       "collection_assets row '"},
      {"stack of another library", "UPDATE stacks SET library = '" + other + "'", "stacks row '"},
      {"stack kind", "UPDATE stacks SET kind = 'pile'", "stacks row '"},
      {"search row of no photo", "UPDATE assets_fts SET asset = 'x' WHERE asset = '" + a0 + "'",
       "assets_fts row 'x' has a bad asset"},
      {"search row at another rowid",
       "INSERT INTO assets_fts (rowid, asset, body) SELECT 12345, asset, body FROM assets_fts WHERE asset = '" + a0 +
           "'; DELETE FROM assets_fts WHERE asset = '" + a0 + "' AND rowid != 12345",
       "assets_fts row '" + a0 + "' has a bad rowid"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::path file = doctored(fmt::format("rows{}.db", ++n), c.sql);
    // Starts with nothing from the previous case, so each refusal is judged on a fresh catalog.
    Catalog b = make_b(fmt::format("b{}.db", n));
    auto before = dump_all(b.conn);
    uint64_t clock_before = b.clock.last;
    auto r = b.load_snapshot(file);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, Error::Kind::Corrupt);
    EXPECT_TRUE(r.error().display().starts_with("corrupt catalog: snapshot " + c.want)) << r.error().display();
    EXPECT_EQ(dump_all(b.conn), before);
    EXPECT_EQ(b.clock.last, clock_before);
    // The refused load left the catalog fit for another attempt with a good file.
    EXPECT_TRUE(*b.is_empty());
  }
  // The unchanged snapshot still loads.
  Catalog b = make_b("good.db");
  auto loaded = b.load_snapshot(snap_);
  ASSERT_TRUE(loaded) << loaded.error().display();
}

// A file whose schema holds code of its own (an index over an expression, a trigger, a view, a
// partial index) is refused by the schema comparison before any of its rows is read: the costly
// cases would take hours and gigabytes if their expressions ran once per row, so a refusal with
// the schema's message shows the comparison came first.
TEST_F(SnapshotTest, ASchemaOtherThanOursIsRefusedBeforeAnyRowIsRead) {
  write_ok();
  // Written cheaply, then made costly behind SQLite's back: each evaluation builds a text of
  // hundreds of megabytes.
  auto costly = [](const std::string& create, const std::string& name, const std::string& costly_sql) {
    // Doubles each single quote so that the definition can stand inside an SQL string: '%.*c'
    // becomes ''%.*c''.
    std::string quoted;
    for (char ch : costly_sql) {
      if (ch == '\'') quoted += '\'';
      quoted += ch;
    }
    // The index is first built with a cheap expression. Changing only its text in the schema table
    // afterwards runs nothing, so the costly expression waits for whoever uses the index next.
    return create + "; PRAGMA writable_schema = ON; UPDATE sqlite_schema SET sql = '" + quoted + "' WHERE name = '" +
           name + "'; PRAGMA writable_schema = OFF";
  };
  // Each evaluation builds a text of 300,000,000 characters just to measure its length.
  const std::string huge = "length(printf('%.*c', 300000000, 'x'))";
  struct Case {
    std::string name;
    std::string sql;   // run on a copy of the snapshot
    std::string want;  // the refusal
  };
  // In the first case the expression grows with v, up to 2000 * 100,000 characters for the last
  // row. The partial index case creates nothing: "SELECT 1" fills that place because the index is
  // already there and just its definition is exchanged.
  const std::vector<Case> cases = {
      {"expression index on an extra table",
       costly("CREATE TABLE extra (v INTEGER); WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c WHERE x "
              "< 2000) INSERT INTO extra SELECT x FROM c; CREATE INDEX extra_v ON extra(v + 1)",
              "extra_v", "CREATE INDEX extra_v ON extra(length(printf('%.*c', v * 100000, 'x')))"),
       "corrupt catalog: snapshot has a table extra that this catalog does not have"},
      {"expression index on a synced table",
       costly("CREATE INDEX assets_costly ON assets(length(title))", "assets_costly",
              "CREATE INDEX assets_costly ON assets(" + huge + ")"),
       "corrupt catalog: snapshot has a index assets_costly that this catalog does not have"},
      {"trigger on a synced table",
       "CREATE TRIGGER assets_grow AFTER INSERT ON assets BEGIN INSERT INTO keywords SELECT * FROM keywords; END",
       "corrupt catalog: snapshot has a trigger assets_grow that this catalog does not have"},
      {"view",
       "CREATE VIEW forever AS WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c) SELECT count(*) FROM c",
       "corrupt catalog: snapshot has a view forever that this catalog does not have"},
      {"partial index with a costly WHERE",
       costly("SELECT 1", "asset_keywords_keyword",
              "CREATE INDEX asset_keywords_keyword ON asset_keywords(keyword) WHERE present = 1 AND " + huge + " > 0"),
       "corrupt catalog: snapshot index asset_keywords_keyword does not match this catalog"},
      {"an index of ours missing", "DROP INDEX files_sha256", "corrupt catalog: snapshot lacks the index files_sha256"},
      {"an index of ours on other columns", "DROP INDEX files_asset; CREATE INDEX files_asset ON files(asset, name)",
       "corrupt catalog: snapshot index files_asset does not match this catalog"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::path file = doctored(fmt::format("schema{}.db", ++n), c.sql);
    // The files stay under 1 MiB, so it is not their size that gets them refused.
    EXPECT_LT(std::filesystem::file_size(file), 1u << 20);
    Catalog b = make_b(fmt::format("b{}.db", n));
    auto before = dump_all(b.conn);
    bool read_rows = false;
    // Reading snap.meta is taken as the first look at any row of the snapshot. If the flag stays
    // false, the load stopped at the schema comparison.
    OnStatement first_read(b.conn, "SELECT value FROM snap.meta", [&] { read_rows = true; });
    auto r = b.load_snapshot(file);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, Error::Kind::Corrupt);
    EXPECT_EQ(r.error().display(), c.want);
    EXPECT_FALSE(read_rows);
    EXPECT_EQ(dump_all(b.conn), before);
    EXPECT_EQ(rows(b.conn, "PRAGMA database_list").size(), 1u) << "snap left attached";
  }
}

// The work on a snapshot has a budget of time: past it the load stops at the engine's next
// step and is refused, whatever it was doing. The clock here runs an hour per look.
TEST_F(SnapshotTest, ASnapshotThatOutlastsItsBudgetIsRefused) {
  write_ok();
  Catalog b = make_b();
  auto before = dump_all(b.conn);
  // Time starts at the real clock and moves only when the load looks at it, so the test gets past
  // the budget without waiting.
  auto t = std::chrono::steady_clock::now();
  int looks = 0;
  // Replaces the clock that the budget reads. The lambda refers to locals of this test.
  b.snapshot_budget.now = [&] {
    ++looks;
    return t += std::chrono::hours(1);
  };
  auto r = b.load_snapshot(snap_);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), "corrupt catalog: snapshot took too long to check");
  // One look can only mark the start. The refusal needs at least one more to see that time has
  // passed.
  EXPECT_GT(looks, 1);
  EXPECT_EQ(dump_all(b.conn), before);
  EXPECT_EQ(rows(b.conn, "PRAGMA database_list").size(), 1u) << "snap left attached";
  // The budget ended with the load: a long statement of the catalog's own runs to its end.
  const int looked = looks;
  // Counts 100,000 recursive steps, enough work for a leftover time check to be called. The
  // unchanged number of looks shows that it was removed.
  EXPECT_EQ(scalar_int(b.conn,
                       "SELECT count(*) FROM (WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c "
                       "WHERE x < 100000) SELECT x FROM c)"),
            100000);
  EXPECT_EQ(looks, looked);
  // The same file within its budget loads.
  b.snapshot_budget = SnapshotBudget{};
  // The same catalog takes the file now, so the refusal left nothing behind that blocks a later
  // load.
  auto loaded = b.load_snapshot(snap_);
  ASSERT_TRUE(loaded) << loaded.error().display();
  EXPECT_EQ(dump_synced(b.conn), dump_synced(a().conn));
}

// A value longer than any catalog holds is not read into memory.
TEST_F(SnapshotTest, AValuePastTheLengthLimitIsRefused) {
  write_ok();
  // By default SQLite allows values of up to a billion bytes, so 17,000,000 characters can be
  // written here. The refusal has to come from a lower limit that the load sets for itself.
  auto file = doctored("long.db", "UPDATE assets SET caption = printf('%.*c', 17000000, 'x') WHERE id = '" +
                                      lib_.assets[0].to_string() + "'");
  Catalog b = make_b();
  auto before = dump_all(b.conn);
  auto r = b.load_snapshot(file);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().display().find("too big"), std::string::npos) << r.error().display();
  EXPECT_EQ(dump_all(b.conn), before);
  // The limit is this connection's own again.
  EXPECT_EQ(scalar_int(b.conn, "SELECT length(printf('%.*c', 17000000, 'x'))"), 17000000);
}

// Writing a snapshot checks the catalog first and the copy's rows as every loader does: a
// damaged catalog writes no file at all, and a sound one writes a file that loads with its rows.
TEST_F(SnapshotTest, ADamagedCatalogWritesNoSnapshot) {
  const std::string a0 = lib_.assets[0].to_string(), f0 = lib_.files[0][0].to_string();
  const std::string library = a().library.to_string();
  // Opens and closes a connection of its own for each call, so that one step is in the file before
  // the next begins. A failed assertion leaves only this lambda, which is why the loop asks
  // HasFatalFailure after the damage.
  auto exec = [](const std::filesystem::path& file, const std::string& sql) {
    auto conn = Connection::open(file.string());
    ASSERT_TRUE(conn);
    auto r = conn->exec(sql);
    ASSERT_TRUE(r) << r.error().message;
  };
  struct Case {
    std::string name;
    std::function<void(const std::filesystem::path&)> damage;  // on a closed copy of A's catalog
    // False only for the sound catalog, which proves that the checks do not refuse everything.
    bool refused;
  };
  const std::vector<Case> cases = {
      {"an index entry missing",
       [&](const std::filesystem::path& file) {
         // The index built again while it leaves one file out, then given back its definition.
         exec(file,
              "PRAGMA writable_schema = ON; UPDATE sqlite_schema SET sql = 'CREATE INDEX files_asset ON "
              "files(asset) WHERE id <> ''" +
                  f0 + "''' WHERE name = 'files_asset'");
         // A new connection reads the altered definition from the file, so the rebuild leaves out
         // f0. Once the next step restores the text, the definition looks right and only a
         // comparison of index and table finds the gap.
         exec(file, "REINDEX files_asset");
         exec(file,
              "PRAGMA writable_schema = ON; UPDATE sqlite_schema SET sql = 'CREATE INDEX files_asset ON files(asset)' "
              "WHERE name = 'files_asset'");
       },
       true},
      {"a row's id text flipped",
       [&](const std::filesystem::path& file) {
         // One bit of the photo's id in its row, where the id and the library sit side by side
         // (every such place: a page's unused space can hold a stale copy); the key index still
         // holds the old id.
         auto bytes = brisolt::testing::read_file(file);
         const std::string pattern = a0 + library;
         int flipped = 0;
         for (auto at = bytes.begin();
              (at = std::search(at, bytes.end(), pattern.begin(), pattern.end())) != bytes.end(); ++at, ++flipped)
           *(at + 3) ^= 0x01;
         // Guards the premise that the id and the library lie next to each other. If the pattern
         // were not found, the case would go on with an undamaged file.
         ASSERT_GT(flipped, 0);
         brisolt::testing::write_file(file, bytes);
       },
       true},
      {"a full-text row flipped",
       [&](const std::filesystem::path& file) {
         // FTS5 keeps the stored text in this table, apart from its index of words. Changing it
         // directly leaves the index on the old text. "flipped" has 7 characters and the rest
         // starts at the 8th, so the length stays the same.
         exec(file,
              "UPDATE assets_fts_content SET c1 = 'flipped' || substr(c1, 8) WHERE id = (SELECT min(id) FROM "
              "assets_fts_content)");
       },
       true},
      {"a full-text row's photo flipped",
       [&](const std::filesystem::path& file) {
         // The photo's id is in an UNINDEXED column, so the word index has nothing to compare it
         // with. The mismatch shows only against the ids of the photos.
         exec(file, "UPDATE assets_fts_content SET c0 = upper(c0) WHERE id = (SELECT min(id) FROM assets_fts_content)");
       },
       true},
      {"a rating no reader takes",
       [&](const std::filesystem::path& file) { exec(file, "UPDATE assets SET rating = 9 WHERE id = '" + a0 + "'"); },
       true},
      {"a sound catalog", [](const std::filesystem::path&) {}, false},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ++n;
    const std::filesystem::path source = dir_ / fmt::format("source{}.db", n);
    {
      // A plain copy of the whole catalog, its log and local rows included, unlike a snapshot. The
      // inner block ends the statement and its hold on the file before the damage is done.
      auto copy = a().conn.prepare("VACUUM INTO ?1");
      ASSERT_TRUE(copy);
      ASSERT_TRUE(copy->bind(1, source.string()));
      ASSERT_TRUE(copy->run());
    }
    c.damage(source);
    if (HasFatalFailure()) return;
    // Opening has to succeed even on a damaged file, because it is the write that is being tested.
    Catalog damaged = open_snapshot_ok(source);
    const auto before = dump_all(damaged.conn);
    const std::filesystem::path out = dir_ / fmt::format("out{}", n) / "snapshot.db";
    // A folder for each case, so the listing below can only show what this one write left.
    std::filesystem::create_directories(out.parent_path());
    auto written = damaged.write_snapshot(out);
    // Checked for refused and successful writes alike: writing may not change the catalog it reads
    // from.
    EXPECT_EQ(dump_all(damaged.conn), before);
    if (c.refused) {
      ASSERT_FALSE(written);
      EXPECT_EQ(written.error().kind, Error::Kind::Corrupt) << written.error().display();
      EXPECT_TRUE(folder_listing(out.parent_path()).empty());
      continue;
    }
    ASSERT_TRUE(written) << written.error().display();
    Catalog b = make_b(fmt::format("b{}.db", n));
    auto loaded = b.load_snapshot(out);
    ASSERT_TRUE(loaded) << loaded.error().display();
    EXPECT_EQ(*loaded, *written);
    EXPECT_EQ(dump_synced(b.conn), dump_synced(damaged.conn));
    // The source was an unharmed copy of A, so B has to match A across both steps.
    EXPECT_EQ(dump_synced(b.conn), dump_synced(a().conn));
  }
}

// The native identifier check answers as the GLOB of character classes it stands for, on ids
// and on their near misses.
TEST_F(SnapshotTest, TheIdCheckAnswersAsTheGlob) {
  write_ok();
  Catalog b = make_b();
  ASSERT_TRUE(b.load_snapshot(snap_));  // registers the check on this connection
  std::string glob;
  // Builds the pattern from its five groups: 32 character classes with a hyphen between groups, 36
  // characters to match in all.
  for (int group : {8, 4, 4, 4, 12}) {
    if (!glob.empty()) glob += '-';
    for (int i = 0; i < group; ++i) glob += "[0-9a-f]";
  }
  const std::string id = lib_.assets[0].to_string();
  // Mixes valid digits with near misses: upper-case hex, "g" just after "f", "/" just before "0",
  // the two bytes of a non-ASCII letter and a NUL. The NUL is added separately because a string
  // built from a literal ends at the first one.
  const std::string alphabet = std::string("0123456789abcdefABCDEFg-/ z\xc3\xa9") + '\0';
  // The fixed seed makes each run try the same values, so a failure can be repeated.
  std::mt19937 rng(65);
  // One bound value feeds both columns, the native check and the GLOB, so each row answers both
  // for exactly the same text.
  auto stmt = b.conn.prepare("SELECT brisolt_is_id(?1), COALESCE(typeof(?1) = 'text' AND ?1 GLOB '" + glob + "', 0)");
  ASSERT_TRUE(stmt);
  int matches = 0;
  for (int n = 0; n < 4000; ++n) {
    std::string value = id;
    // Takes turns between one character replaced, one removed, one inserted and a different id.
    // Removal and insertion give 35 and 37 characters, which can't match.
    switch (n % 4) {
      case 0: value[rng() % value.size()] = alphabet[rng() % alphabet.size()]; break;
      case 1: value.erase(rng() % value.size(), 1); break;
      case 2: value.insert(rng() % value.size(), 1, alphabet[rng() % alphabet.size()]); break;
      case 3: value = nth_id<AssetId>(rng()).to_string(); break;
    }
    SCOPED_TRACE(value);
    // SQLite refuses to bind a statement that is still in the middle of a run, so the reset comes
    // first.
    stmt->reset();
    ASSERT_TRUE(stmt->bind(1, value));
    auto row = stmt->step();
    ASSERT_TRUE(row && *row);
    EXPECT_EQ(stmt->int64(0), stmt->int64(1));
    matches += static_cast<int>(stmt->int64(0));
  }
  // The 1000 whole ids match and the 2000 of the wrong length do not. More than 1000 thus means
  // that some replacements also gave valid ids, and both answers were tried among them.
  EXPECT_GT(matches, 1000);
  EXPECT_LT(matches, 4000);
  // NULL, a number and a blob that holds a valid id all give 0. The answer is a plain no, neither
  // NULL nor an error.
  for (const char* other :
       {"SELECT brisolt_is_id(NULL)", "SELECT brisolt_is_id(5)", "SELECT brisolt_is_id(CAST(?1 AS BLOB))"}) {
    SCOPED_TRACE(other);
    auto s = b.conn.prepare(other);
    ASSERT_TRUE(s);
    // Just one of these statements has a parameter, and binding to the others would fail.
    if (sqlite3_bind_parameter_count(s->handle()) == 1) {
      ASSERT_TRUE(s->bind(1, id));
    }
    auto row = s->step();
    ASSERT_TRUE(row && *row);
    EXPECT_EQ(s->int64(0), 0);
  }
}

// A snapshot's clock floor just below 2^62 is taken and later edits still get stamps, also
// after reopening; at or past 2^62 the snapshot is refused (see the refusal table).
TEST_F(SnapshotTest, FloorJustBelowTheLimitLeavesRoomForEdits) {
  write_ok();
  auto file = doctored("floor.db",
                       fmt::format("UPDATE meta SET value = '{}' WHERE key = 'clock_floor'", kForeignStampLimit - 1));
  Catalog b = make_b();
  auto loaded = b.load_snapshot(file);
  ASSERT_TRUE(loaded) << loaded.error().display();
  // B had no higher stamp of its own, so the clock stands exactly at the snapshot's floor.
  EXPECT_EQ(b.clock.last, kForeignStampLimit - 1);
  auto edit = b.commit(model::AssetSet{lib_.assets[0], model::TitleValue{"after"}});
  ASSERT_TRUE(edit) << edit.error().display();
  // The next stamp is the clock plus one, which lands on the limit itself. The limit bounds what a
  // snapshot may bring, not what the catalog gives out afterwards.
  EXPECT_EQ(edit->stamp.hlc, kForeignStampLimit);
  // Reads the file while it holds a stamp of its own at the limit. Opening has to accept that and
  // go on counting from it.
  Catalog reopened = open_snapshot_ok(dir_ / "b.db");
  auto again = reopened.commit(model::AssetSet{lib_.assets[0], model::TitleValue{"later"}});
  ASSERT_TRUE(again) << again.error().display();
  EXPECT_GT(again->stamp.hlc, edit->stamp.hlc);
}

TEST_F(SnapshotTest, ASnapshotInWalModeStillLoads) {
  write_ok();
  // The journal mode is stored in the database header, so the load meets a WAL database although
  // the snapshot was written as a single file.
  auto wal = doctored("wal.db", "PRAGMA journal_mode = WAL");
  Catalog b = make_b();
  auto loaded = b.load_snapshot(wal);
  ASSERT_TRUE(loaded) << loaded.error().display();
  EXPECT_EQ(dump_synced(b.conn), dump_synced(a().conn));
}

// A rebase replaces a catalog that already has photos, which a load would refuse. It has its own
// condition: no edit may be waiting, since the log is wiped.
TEST_F(SnapshotTest, Rebase) {
  write_ok();
  Catalog b = make_b();
  // B has its own synced history, acknowledged.
  testing::LibraryShape small;
  small.photos = 3;
  auto own = testing::pulled_library(b.library, small, 1, 0x900);
  ASSERT_TRUE(b.ingest_synced(own.ops));
  // Not yet acknowledged, so wiping the log now would lose the edit for good.
  auto pending = b.commit(model::AssetSet{own.assets[0], model::TitleValue{"unsent"}});
  ASSERT_TRUE(pending);
  auto before = dump_all(b.conn);
  auto r = b.rebase_on_snapshot(snap_);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), "edits still to push; start from the snapshot after");
  EXPECT_EQ(dump_all(b.conn), before);

  std::vector<SyncAck> acks{{pending->id, 999}};
  // With the edit acknowledged the same call is allowed. Nothing else about B has changed in
  // between.
  ASSERT_TRUE(b.mark_synced(acks));
  auto local_before = dump_device_local(b.conn);
  auto rebased = b.rebase_on_snapshot(snap_);
  ASSERT_TRUE(rebased) << rebased.error().display();
  // B's three photos are gone and A's are there in their place; the local rows and the device's
  // own data stay.
  EXPECT_EQ(dump_synced(b.conn), dump_synced(a().conn));
  EXPECT_EQ(dump_device_local(b.conn), local_before);
  EXPECT_EQ(scalar_int(b.conn, "SELECT COUNT(*) FROM ops"), 0);
  EXPECT_EQ(*b.pull_cursor(), rebased->seq);
}

// The first check on the catalog can be out of date by the time its tables are replaced. Both ways
// of starting have to check again, or an edit from another connection would be wiped without a
// trace.
TEST_F(SnapshotTest, EditsLandingDuringTheStartAreNeverWiped) {
  write_ok();
  struct Case {
    const char* name;
    bool rebase;
    std::string want;
  };
  const Case cases[] = {
      {"load: a photo arrives after the first check", false,
       "this library already has photos; a snapshot only starts an empty one"},
      {"rebase: an edit is committed after the first check", true,
       "edits still to push; start from the snapshot after"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string name = fmt::format("race{}.db", ++n);
    Catalog b = make_b(name);
    Catalog other = open_snapshot_ok(dir_ / name);  // another thread's connection to the same file
    AssetId arriving = nth_id<AssetId>(0xa11);
    // Fires when the load reads the snapshot's meta rows, after the first check. The commit
    // succeeds, so b holds no write lock at that moment, and only a later check can notice the new
    // row.
    OnStatement hook(b.conn, "SELECT value FROM snap.meta", [&] {
      auto r = other.commit(model::AssetCreate{arriving, {}});
      ASSERT_TRUE(r) << r.error().display();
    });
    auto r = c.rebase ? b.rebase_on_snapshot(snap_) : b.load_snapshot(snap_);
    // Tells a hook that never ran from a check that missed the edit.
    EXPECT_TRUE(hook.fired());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().display(), c.want);
    // The photo is still there, so the refused start replaced nothing.
    EXPECT_EQ(scalar_int(b.conn, "SELECT COUNT(*) FROM assets WHERE id = '" + arriving.to_string() + "'"), 1);
  }
}

// Covers the same kind of race for writing: the edit arrives once the check for waiting edits has
// passed and the copy is about to be made.
TEST_F(SnapshotTest, AnEditLandingDuringTheCopyDeletesTheCopy) {
  Catalog other = open_snapshot_ok(dir_ / "a.db");
  OnStatement hook(a().conn, "VACUUM INTO", [&] {
    auto r = other.commit(model::AssetSet{lib_.assets[1], model::TitleValue{"just now"}});
    ASSERT_TRUE(r) << r.error().display();
  });
  auto r = a().write_snapshot(snap_);
  EXPECT_TRUE(hook.fired());
  ASSERT_FALSE(r);
  // The text is that of the check on the finished copy, not of the one on waiting edits, so it was
  // the second check that caught this.
  EXPECT_EQ(r.error().display(), "not caught up; snapshot later");
  EXPECT_TRUE(folder_listing(snap_.parent_path()).empty());
}

}  // namespace
}  // namespace brisolt::catalog
