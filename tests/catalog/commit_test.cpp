/*
 * Exercises the catalog's write path against real database files: bodies handed to a commit gain a
 * stamp, go into the ops log and change the tables, together or not at all. Most tests work
 * through the fixture's cat() connection, and some open a second connection on the same file to
 * play a sync runner or a competing writer. The refusal tests share one pattern: take a dump_all
 * of the database, provoke the failure, check the kind of error, then require an identical dump.
 * Where exact stamp values matter, the wall clock is frozen first, so a stamp is simply the
 * highest known value plus one.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <random>
#include "base/clock.h"

#include "catalog/catalog.h"
#include "catalog/internal/body_text.h"
#include "catalog/internal/checkpointer.h"
#include "catalog/test_util.h"
#include "support/fixtures.h"

namespace brisolt::catalog {
namespace {

using brisolt::testing::TempDir;
using testing::dump_all;
using testing::ingest;
using testing::make_op;
using testing::nth_id;
using testing::rows;
using testing::scalar;
using testing::scalar_int;

// Dereferences the result without a check, so n must be a count that try_from accepts; the tests
// here stay within 0 to 5.
model::Rating stars(uint8_t n) { return *model::Rating::try_from(n); }

// Stands the wall clock at the epoch, so stamp values are the clock's own counter.
base::ScopedWallClock frozen_clock() {
  // Each caller keeps the result in a local for the whole test, because the replacement clock is
  // tied to that object.
  return base::ScopedWallClock([] { return base::WallTime{0, 0}; });
}

class CommitTest : public testing::CatalogFixture {
 protected:
  // Gives another connection to the file cat() uses. It has its own in-memory clock but reports
  // the same device, which SecondConnectionOfTheSameDevice asserts.
  Catalog open() { return testing::open_ok(dir_ / "catalog.db"); }

  // Only an identifier: no row exists for it at the start. Several tests send an AssetSet with no
  // AssetCreate before it and rely on that making the row.
  AssetId asset = nth_id<AssetId>(1);
};

TEST_F(CommitTest, OneBodyBecomesOneLoggedAndAppliedOperation) {
  model::OpBody body = model::AssetSet{asset, model::RatingValue{stars(4)}};
  auto op = cat().commit(body);
  ASSERT_TRUE(op) << op.error().display();
  EXPECT_EQ(op->body, body);
  EXPECT_EQ(op->library, cat().library);
  EXPECT_EQ(op->stamp.device, cat().device);
  // The connection's clock must rest on the stamp just issued, so that the next one comes out
  // higher.
  EXPECT_EQ(op->stamp.hlc, cat().clock.last);
  // The log row must hold the same identifier, stamp and JSON text as the returned operation. A
  // local commit has no server_seq yet, shown here as ∅.
  EXPECT_EQ(rows(cat().conn, "SELECT id, library, hlc, device, body, server_seq FROM ops"),
            std::vector<std::string>{op->id.to_string() + "|" + cat().library.to_string() + "|" +
                                     std::to_string(op->stamp.hlc) + "|" + cat().device.to_string() + "|" +
                                     model::to_json(body) + "|∅"});
  EXPECT_EQ(scalar(cat().conn, "SELECT rating FROM assets"), "4");
}

TEST_F(CommitTest, BodiesOfOneCommitGetIncreasingStampsInOrder) {
  // With real time, a tick between two stamps could raise the value by more than one and break the
  // exact + 1 check below.
  auto frozen = frozen_clock();
  std::vector<model::OpBody> bodies;
  for (int i = 0; i < 5; ++i) bodies.push_back(model::AssetSet{asset, model::TitleValue{std::to_string(i)}});
  auto ops = cat().commit_all(bodies);
  ASSERT_TRUE(ops);
  ASSERT_EQ(ops->size(), 5u);
  for (size_t i = 0; i < ops->size(); ++i) {
    EXPECT_EQ((*ops)[i].body, bodies[i]);
    if (i) {
      EXPECT_EQ((*ops)[i].stamp.hlc, (*ops)[i - 1].stamp.hlc + 1);
    }
  }
  // The five titles "0" to "4" go to the same asset, so the one with the highest stamp, the last,
  // is what remains.
  EXPECT_EQ(scalar(cat().conn, "SELECT title FROM assets"), "4");
}

TEST_F(CommitTest, EmptyCommitStillRaisesTheClock) {
  std::vector<model::Op> pulled{make_op(cat().library, 123456, nth_id<DeviceId>(3), model::AssetCreate{asset, {}})};
  ASSERT_TRUE(ingest(cat(), pulled));
  // Puts the in-memory clock behind the log again, as on a connection that has not seen the pulled
  // operation. The commit can then learn 123456 only from the database.
  cat().clock.last = 0;
  auto ops = cat().commit_all({});
  ASSERT_TRUE(ops);
  EXPECT_TRUE(ops->empty());
  // Exactly the pulled stamp and not one more, since an empty commit issues no stamp of its own.
  EXPECT_EQ(cat().clock.last, 123456u);
  EXPECT_FALSE(cat().conn.in_transaction());
}

TEST_F(CommitTest, SecondConnectionOfTheSameDevice) {
  auto frozen = frozen_clock();
  Catalog other = open();
  ASSERT_EQ(other.device, cat().device);
  // The two in-memory clocks are set apart on purpose. The other connection commits at 999 + 1 =
  // 1000; going by its own memory, this one would then stamp 900 and its later rating would lose
  // to the earlier one. It has to look at the stored stamps before it issues its own.
  cat().clock.last = 899;
  other.clock.last = 999;
  auto theirs = other.commit(model::AssetSet{asset, model::RatingValue{stars(1)}});
  ASSERT_TRUE(theirs);
  EXPECT_EQ(theirs->stamp.hlc, 1000u);
  auto mine = cat().commit(model::AssetSet{asset, model::RatingValue{stars(5)}});
  ASSERT_TRUE(mine);
  EXPECT_GT(mine->stamp.hlc, 1000u);
  EXPECT_EQ(scalar(cat().conn, "SELECT rating FROM assets"), "5");
}

// A device whose clock runs ahead: its operation arrives through another connection (the sync
// runner's). The local edit made afterwards must still win.
TEST_F(CommitTest, EditAfterPullingFromAFastDeviceWins) {
  auto frozen = frozen_clock();
  Catalog sync = open();
  DeviceId fast = nth_id<DeviceId>(0xfa57);
  // A stamp holds milliseconds in its upper bits and a counter in the low 16, so the shift turns a
  // time into a stamp with counter zero.
  uint64_t ahead = (uint64_t{4'000'000'000'000} << 16);  // about a century ahead
  std::vector<model::Op> pulled{
      make_op(cat().library, ahead, fast, model::AssetSet{asset, model::RatingValue{stars(1)}})};
  ASSERT_TRUE(ingest(sync, pulled));
  // Confirms the setup: the pull moved only the sync connection's clock, so the commit below can't
  // pass on what this connection already remembers.
  ASSERT_LT(cat().clock.last, ahead);
  auto mine = cat().commit(model::AssetSet{asset, model::RatingValue{stars(5)}});
  ASSERT_TRUE(mine);
  EXPECT_GT(mine->stamp.hlc, ahead);
  EXPECT_EQ(scalar(cat().conn, "SELECT rating FROM assets"), "5");
}

TEST_F(CommitTest, ClockFloorIsHonouredAtCommit) {
  auto frozen = frozen_clock();
  // No operation carries this stamp, so the log alone would not reveal it. The row is added after
  // the catalog is open, which means the floor must be read at commit time: 777777 gives 777778.
  ASSERT_TRUE(cat().conn.exec("INSERT INTO meta (key, value) VALUES ('clock_floor', '777777')"));
  auto op = cat().commit(model::AssetCreate{asset, {}});
  ASSERT_TRUE(op);
  EXPECT_EQ(op->stamp.hlc, 777778u);
}

TEST_F(CommitTest, StampsBeyondTheSignedRangeAreRefused) {
  auto before = dump_all(cat().conn);
  // SQLite integers are signed 64-bit, so 1 << 63 is the first value that no longer fits and ~0 is
  // the largest unsigned one. The valid operation with stamp 10 stands first in the batch to show
  // that it is not kept either.
  for (uint64_t hlc : {uint64_t{1} << 63, ~uint64_t{0}}) {
    SCOPED_TRACE(hlc);
    std::vector<model::Op> ops{make_op(cat().library, 10, nth_id<DeviceId>(1), model::AssetCreate{asset, {}}),
                               make_op(cat().library, hlc, nth_id<DeviceId>(1), model::AssetCreate{asset, {}})};
    auto r = ingest(cat(), ops);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, Error::Kind::Invalid);
    EXPECT_NE(r.error().text.find("out of range"), std::string::npos) << r.error().text;
    EXPECT_EQ(dump_all(cat().conn), before);
  }
}

TEST_F(CommitTest, ExhaustedClockRefusesInsteadOfRepeatingAStamp) {
  std::vector<model::Op> ops{
      make_op(cat().library, model::kMaxStampValue, nth_id<DeviceId>(1), model::AssetCreate{asset, {}})};
  ASSERT_TRUE(ingest(cat(), ops));
  auto before = dump_all(cat().conn);
  auto r = cat().commit(model::AssetSet{asset, model::RatingValue{stars(2)}});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, Error::Kind::Invalid);
  EXPECT_EQ(dump_all(cat().conn), before);
  EXPECT_FALSE(cat().conn.in_transaction());
}

TEST_F(CommitTest, DevelopIsClampedBeforeItIsStamped) {
  model::Develop wild;
  wild.exposure = 9.0f;
  // JSON has no form for infinity. The expected value below leaves angle at its default, so a
  // non-finite number is replaced by the default, while the finite exposure of 9 is cut to the
  // limit of 5.
  wild.angle = std::numeric_limits<float>::infinity();
  auto op = cat().commit(model::AssetSet{asset, model::DevelopValue{wild}});
  ASSERT_TRUE(op) << op.error().display();
  model::Develop clamped;
  clamped.exposure = 5.0f;
  // The returned operation, the logged text and the develop column must agree on the clamped
  // value. Otherwise this device would show something other than what a reader of the log would
  // apply.
  EXPECT_EQ(op->body, model::OpBody(model::AssetSet{asset, model::DevelopValue{clamped}}));
  auto body = scalar(cat().conn, "SELECT body FROM ops");
  EXPECT_EQ(body, model::to_json(model::OpBody(model::AssetSet{asset, model::DevelopValue{clamped}})));
  auto back = model::parse_op_body(body);
  ASSERT_TRUE(back) << back.error().to_string();
  EXPECT_EQ(scalar(cat().conn, "SELECT develop FROM assets"), model::to_json(clamped));
}

TEST_F(CommitTest, BodiesThatWouldNotReadBackAreRefused) {
  model::AssetMeta bad_month;
  bad_month.capture_time = model::CaptureTime{2024, 13, 1, 0, 0, 0, 0};
  model::AssetMeta bad_day;
  bad_day.capture_time = model::CaptureTime{2023, 2, 29, 0, 0, 0, 0};
  struct Case {
    const char* name;
    model::OpBody body;
  };
  // Each body can be built in memory but its text would not parse: 2023 is no leap year, 0xff
  // never occurs in UTF-8, and 0xc3 opens a two-byte sequence that is cut short.
  const Case cases[] = {
      {"month 13", model::AssetCreate{asset, bad_month}},
      {"no such day", model::AssetCreate{asset, bad_day}},
      {"invalid UTF-8 in a title", model::AssetSet{asset, model::TitleValue{"ab\xff"}}},
      {"invalid UTF-8 in a keyword", model::KeywordRename{nth_id<KeywordId>(1), "\xc3"}},
  };
  auto before = dump_all(cat().conn);
  uint64_t clock_before = cat().clock.last;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A good body alongside: the whole commit is refused.
    std::vector<model::OpBody> bodies{model::AssetCreate{nth_id<AssetId>(2), {}}, c.body};
    auto r = cat().commit_all(bodies);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, Error::Kind::Invalid);
    EXPECT_NE(r.error().text.find("would not read back"), std::string::npos) << r.error().text;
    EXPECT_EQ(dump_all(cat().conn), before);
    // A refused commit must not use up stamps either, not even one for the good body that came
    // first.
    EXPECT_EQ(cat().clock.last, clock_before);
  }
}

// The bodies committed without reading their text back: every value they can hold, at the
// edges of each identifier's bytes and each enum's range, reads back as itself.
TEST(CommitReadBack, BodiesCommittedWithoutReadingBackAlwaysReadBack) {
  // The fixed seed makes a failing identifier come up again on the next run.
  std::mt19937_64 rng(17);
  auto id_bytes = [&](int shape) {
    model::UuidBytes b{};
    for (auto& x : b) x = shape == 0 ? 0x00 : shape == 1 ? 0xff : static_cast<uint8_t>(rng());
    return b;
  };
  std::vector<model::OpBody> bodies;
  // The all-zero and all-0xff shapes have no variation, so one round each is enough; the random
  // shape gets 50. That makes 1 + 1 + 50 = 52 rounds.
  for (int shape = 0; shape < 3; ++shape)
    for (int round = 0; round < (shape == 2 ? 50 : 1); ++round) {
      auto asset = AssetId::from_bytes(id_bytes(shape));
      auto stack = model::StackId::from_bytes(id_bytes(shape));
      auto album = CollectionId::from_bytes(id_bytes(shape));
      auto keyword = KeywordId::from_bytes(id_bytes(shape));
      for (uint8_t n = 0; n <= 5; ++n) bodies.push_back(model::AssetSet{asset, model::RatingValue{stars(n)}});
      for (auto f : {model::Flag::none, model::Flag::pick, model::Flag::reject})
        bodies.push_back(model::AssetSet{asset, model::FlagValue{f}});
      bodies.push_back(model::AssetSet{asset, model::LabelValue{std::nullopt}});
      // Counts through the enum by number, which holds only while its values run without gaps from
      // 0 and purple is the last. A label added after purple would go untested until this bound is
      // moved; the StackKind loop below depends on pair in the same way.
      for (int l = 0; l <= static_cast<int>(model::ColorLabel::purple); ++l)
        bodies.push_back(model::AssetSet{asset, model::LabelValue{static_cast<model::ColorLabel>(l)}});
      for (bool on : {false, true}) {
        bodies.push_back(model::AssetSet{asset, model::TrashedValue{on}});
        bodies.push_back(model::Tag{asset, keyword, on});
        bodies.push_back(model::Membership{album, asset, on});
        bodies.push_back(model::CollectionTrash{album, on});
      }
      bodies.push_back(model::AssetSet{asset, model::StackValue{std::nullopt}});
      bodies.push_back(model::AssetSet{asset, model::StackValue{stack}});
      for (int k = 0; k <= static_cast<int>(model::StackKind::pair); ++k)
        bodies.push_back(model::StackCreate{stack, static_cast<model::StackKind>(k), asset});
      bodies.push_back(model::StackCover{stack, asset});
      // Bodies that are read back, to show the check tells them apart.
      bodies.push_back(model::AssetSet{asset, model::TitleValue{"t"}});
      bodies.push_back(model::KeywordRename{keyword, "k"});
    }
  size_t skipped = 0;
  for (const auto& body : bodies) {
    std::string text = model::to_json(body);
    SCOPED_TRACE(text);
    if (!internal::always_reads_back(body)) continue;
    ++skipped;
    auto back = model::parse_op_body(text);
    ASSERT_TRUE(back) << back.error().to_string();
    EXPECT_EQ(*back, body);
  }
  // Each of the 52 rounds adds two bodies with free text, a title and a keyword name, and only
  // those 104 may fall outside the check. An exact count catches a predicate that turns too strict
  // as well as one that lets text through. A new kind of body in the loop may need this number
  // changed.
  EXPECT_EQ(skipped, bodies.size() - 2 * 52);
}

TEST_F(CommitTest, LocalFilesAreWrittenAndNonUtf8PathsRefused) {
  FileId f = nth_id<FileId>(1);
  model::FileMeta meta{f, model::FileRole::original, "b", "s", 3, "jpg", "x.jpg"};
  std::vector<LocalFile> local{{f, "/photos/2024/x.jpg", 1700000000}};
  auto ops = cat().commit_with_local({model::AssetCreate{asset, {}}, model::FileAdd{asset, meta}}, local);
  ASSERT_TRUE(ops);
  EXPECT_EQ(rows(cat().conn, "SELECT * FROM local_files"),
            std::vector<std::string>{f.to_string() + "|/photos/2024/x.jpg|1700000000"});

  auto before = dump_all(cat().conn);
  // The first path is fine and the second holds a lone 0xe9 byte, which is not valid UTF-8.
  // Neither path nor the title in the same commit may be stored.
  std::vector<LocalFile> bad{{nth_id<FileId>(2), "/photos/ok.jpg", std::nullopt},
                             {nth_id<FileId>(3), std::string("/photos/caf\xe9.jpg"), std::nullopt}};
  auto r = cat().commit_with_local({model::AssetSet{asset, model::TitleValue{"x"}}}, bad);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, Error::Kind::Invalid);
  // The bytes ef bf bd are U+FFFD, the replacement character, so the message itself stays valid
  // UTF-8 even though the path is not.
  EXPECT_EQ(r.error().display(), "non-UTF-8 path /photos/caf\xef\xbf\xbd.jpg");
  EXPECT_EQ(dump_all(cat().conn), before);
}

TEST_F(CommitTest, NewPhotosAreCommittedOnlyWhileTheirBytesAreNew) {
  // One photo is already in the catalog with primary bytes "k1".
  const FileId f0 = nth_id<FileId>(10);
  ASSERT_TRUE(cat().commit_all(
      {model::AssetCreate{nth_id<AssetId>(10), {}},
       model::FileAdd{nth_id<AssetId>(10), {f0, model::FileRole::original, "k1", "s", 1, "jpg", "a.jpg"}}}));
  // Builds a photo whose key stands both in blake3 and in its file record. Identifiers start at 20
  // + n to keep clear of the photo with number 10 above.
  auto photo = [](int n, const std::string& key) {
    NewPhoto p;
    p.blake3 = key;
    const AssetId a = nth_id<AssetId>(20 + n);
    const FileId f = nth_id<FileId>(20 + n);
    p.bodies = {model::AssetCreate{a, {}},
                model::FileAdd{a, {f, model::FileRole::original, key, "s", 1, "jpg", "b.jpg"}},
                model::AssetSet{a, model::TitleValue{"t" + std::to_string(n)}}};
    p.local_files = {{f, "/p/" + std::to_string(n) + ".jpg", std::nullopt}};
    return p;
  };
  struct Row {
    std::string name;
    std::vector<NewPhoto> photos;
    std::vector<bool> kept;
    int64_t assets;  // after the commit
  };
  // The rows share one catalog and build on each other, so their order matters: one asset at the
  // start, then 2, 3 and still 3. The second row shows that a photo is also compared with those
  // before it in the same list, where the first one wins.
  std::vector<Row> table;
  table.push_back({"bytes the catalog has, and new ones", {photo(1, "k1"), photo(2, "k2")}, {false, true}, 2});
  table.push_back({"the same new bytes twice in one list", {photo(3, "k3"), photo(4, "k3")}, {true, false}, 3});
  table.push_back({"nothing", {}, {}, 3});
  for (auto& r : table) {
    SCOPED_TRACE(r.name);
    auto kept = cat().commit_new_photos(std::move(r.photos));
    ASSERT_TRUE(kept) << kept.error().display();
    // One flag for each photo passed in, in the same order, so the caller can tell which were left
    // out.
    EXPECT_EQ(*kept, r.kept);
    EXPECT_EQ(scalar_int(cat().conn, "SELECT count(*) FROM assets"), r.assets);
  }
  // Everything of a left-out photo stays out: its title and its local file too.
  EXPECT_EQ(rows(cat().conn, "SELECT path FROM local_files ORDER BY path"),
            (std::vector<std::string>{"/p/2.jpg", "/p/3.jpg"}));
  EXPECT_EQ(scalar_int(cat().conn, "SELECT count(*) FROM assets WHERE title LIKE 't%'"), 2);
}

TEST_F(CommitTest, KnownOperationIsNotAppliedAgainButLocalFilesAreWritten) {
  auto op = make_op(cat().library, 50, nth_id<DeviceId>(1), model::AssetSet{asset, model::TitleValue{"first"}});
  std::vector<model::Op> once{op};
  auto n = ingest(cat(), once);
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 1u);
  // Same id, other content: the log already has it, so nothing is applied.
  op.body = model::AssetSet{asset, model::TitleValue{"second"}};
  // The higher stamp would win if the operation were applied. The title staying "first" therefore
  // shows that it was skipped for its known id and not for being stale.
  op.stamp.hlc = 60;
  std::vector<model::Op> again{op};
  std::vector<LocalFile> local{{nth_id<FileId>(1), "/p/a.jpg", std::nullopt}};
  n = ingest(cat(), again, local);
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 0u);
  EXPECT_EQ(scalar(cat().conn, "SELECT title FROM assets"), "first");
  EXPECT_EQ(scalar_int(cat().conn, "SELECT count(*) FROM ops"), 1);
  EXPECT_EQ(scalar_int(cat().conn, "SELECT count(*) FROM local_files"), 1);
}

// A failure late in a batch must leave no trace of any earlier step.
TEST_F(CommitTest, FailureInsideABatchLeavesEverythingUnchanged) {
  KeywordId k = nth_id<KeywordId>(1);
  ASSERT_TRUE(cat().commit_all({model::AssetCreate{asset, {}}, model::KeywordCreate{k, std::nullopt, "sea"},
                                model::Tag{asset, k, true}, model::AssetSet{asset, model::TitleValue{"Pier"}}}));
  struct Case {
    const char* name;
    const char* trigger;
  };
  // Each trigger breaks a different step of the commit, and the batch below carries "boom" in its
  // caption, its body text and a file path so that one of them fires.
  const Case cases[] = {
      {"apply fails",
       "CREATE TRIGGER boom BEFORE UPDATE OF caption ON assets WHEN NEW.caption = 'boom'"
       " BEGIN SELECT RAISE(ABORT, 'injected'); END"},
      {"local file fails",
       "CREATE TRIGGER boom BEFORE INSERT ON local_files WHEN NEW.path LIKE '%boom%'"
       " BEGIN SELECT RAISE(ABORT, 'injected'); END"},
      {"op log fails",
       "CREATE TRIGGER boom BEFORE INSERT ON ops WHEN NEW.body LIKE '%boom%'"
       " BEGIN SELECT RAISE(ABORT, 'injected'); END"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(cat().conn.exec(c.trigger));
    auto before = dump_all(cat().conn);
    AssetId fresh = AssetId::generate();
    FileId file = FileId::generate();
    model::FileMeta meta{file, model::FileRole::original, "b", "s", 3, "jpg", "new.jpg"};
    // The caption that sets off a trigger comes last, after new rows, a tag, a keyword rename and
    // a title change, so there is earlier work to undo.
    std::vector<model::OpBody> bodies{model::AssetCreate{fresh, {}},
                                      model::FileAdd{fresh, meta},
                                      model::Tag{fresh, k, true},
                                      model::KeywordRename{k, "ocean"},
                                      model::AssetSet{asset, model::TitleValue{"Jetty"}},
                                      model::AssetSet{asset, model::CaptionValue{"boom"}}};
    std::vector<LocalFile> local{{file, "/p/new.jpg", 1}, {FileId::generate(), "/p/boom.jpg", 2}};
    auto r = cat().commit_with_local(bodies, local);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, Error::Kind::Sqlite);
    EXPECT_NE(r.error().text.find("injected"), std::string::npos) << r.error().text;
    // RAISE(ABORT) undoes only the statement that failed and leaves the transaction open, so the
    // commit has to roll back by itself.
    EXPECT_FALSE(cat().conn.in_transaction());
    EXPECT_EQ(dump_all(cat().conn), before);
    // The next case creates a trigger of the same name, and the final commit after the loop needs
    // it gone.
    ASSERT_TRUE(cat().conn.exec("DROP TRIGGER boom"));
  }
  // The same batch goes through once nothing stands in its way.
  EXPECT_TRUE(cat().commit_all({model::AssetSet{asset, model::CaptionValue{"boom"}}}));
}

TEST_F(CommitTest, BusyWriterFailsWithoutWritingAndWithoutMovingTheClock) {
  OpenOptions quick;
  // With no waiting time, the blocked commit fails at once instead of stalling the test.
  quick.busy_timeout_ms = 0;
  auto c = Catalog::open(dir_ / "catalog.db", quick);
  ASSERT_TRUE(c);
  // An immediate transaction takes the write lock at the start, before anything is written.
  auto holder = cat().conn.begin(Begin::Immediate);
  ASSERT_TRUE(holder);
  uint64_t clock_before = c->clock.last;
  auto r = c->commit(model::AssetCreate{asset, {}});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, Error::Kind::Sqlite);
  // The low byte of an extended SQLite code is its primary code: SQLITE_BUSY_SNAPSHOT, 517, gives
  // 5, which is SQLITE_BUSY.
  EXPECT_EQ(r.error().sqlite_code & 0xff, SQLITE_BUSY);
  EXPECT_EQ(c->clock.last, clock_before);
  holder->rollback();
  EXPECT_EQ(scalar_int(cat().conn, "SELECT count(*) FROM ops"), 0);
}

TEST_F(CommitTest, CheckpointsRunBesideTheCommittingConnection) {
  auto cat = Catalog::open(dir_ / "background.db", {.checkpoint_in_background = true});
  ASSERT_TRUE(cat) << cat.error().display();
  ASSERT_TRUE(cat->checkpointer);
  EXPECT_EQ(cat->checkpointer->runs(), 0);
  // Moves the new catalog's tables out of the write-ahead log into the database file before it is
  // measured. Otherwise the growth checked later might be no more than those empty tables
  // arriving.
  ASSERT_TRUE(cat->conn.exec("PRAGMA wal_checkpoint(TRUNCATE)"));
  const auto empty_size = std::filesystem::file_size(dir_ / "background.db");
  // Enough pages for the log to pass the checkpoint mark.
  std::vector<AssetId> assets;
  for (int i = 0; i < 3000; ++i) assets.push_back(nth_id<AssetId>(static_cast<uint64_t>(i + 1)));
  // Each round gives the same 3000 assets a new title of 200 equal letters, "a" up to "d". That
  // makes 4 × 3000 = 12000 operations, while only the "d" titles survive in the assets table.
  for (int round = 0; round < 4; ++round) {
    std::vector<model::OpBody> bodies;
    for (const auto& a : assets)
      bodies.push_back(model::AssetSet{a, model::TitleValue{std::string(200, static_cast<char>('a' + round))}});
    auto ops = cat->commit_all(std::move(bodies));
    ASSERT_TRUE(ops) << ops.error().display();
  }
  // The checkpoint runs beside this thread, so the file size means nothing until one run has
  // finished.
  cat->checkpointer->await_runs(1);
  // The checkpoint copied the log into the database file: before it, the file held only the
  // empty tables of a new catalog.
  EXPECT_GT(std::filesystem::file_size(dir_ / "background.db"), empty_size);
  // Later readers see every commit, the file whole.
  auto other = testing::open_ok(dir_ / "background.db");
  EXPECT_EQ(scalar(other.conn, "SELECT count(*) FROM ops"), "12000");
  EXPECT_EQ(scalar(other.conn, "SELECT count(*) FROM assets WHERE title LIKE 'ddd%'"), "3000");
  EXPECT_EQ(scalar(other.conn, "PRAGMA integrity_check"), "ok");
}

}  // namespace
}  // namespace brisolt::catalog
