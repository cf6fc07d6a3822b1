/*
 * Checks the sync side of the catalog: taking in pulled pages, numbering and listing operations
 * still to be pushed, moving the cursor, joining another library and trimming the log. Most tests
 * hand a page of operations to the catalog, then read the ops and meta tables directly, so both
 * the returned result and the stored rows are covered. Positions and markers live as text in meta,
 * while the clock is also held in memory and can differ from the database after a rollback. Many
 * case tables run on one catalog, so their rows build on each other and cannot be reordered
 * freely.
 */
#include "catalog/sync.h"

#include <gtest/gtest.h>

#include <limits>

#include "base/clock.h"
#include "catalog/catalog.h"
#include "catalog/sync_fixtures.h"
#include "catalog/test_util.h"
#include "support/fixtures.h"

namespace brisolt::catalog {
namespace {

using brisolt::testing::TempDir;
using testing::LogCapture;
using testing::make_op;
using testing::nth_id;
using testing::open_ok;
using testing::rows;
using testing::scalar;
using testing::scalar_int;

// Every body renames the same keyword, and n only changes the new name. That is enough for tests
// that care about the log and not about what the operation does.
model::OpBody rename_body(uint64_t n) { return model::KeywordRename{nth_id<KeywordId>(1), fmt::format("k{}", n)}; }

// Makes an operation stamped by a device other than the catalog's own, paired with its server
// number. hlc and seq are separate, so a test can put them in different orders.
PulledOp pulled(const LibraryId& lib, uint64_t hlc, int64_t seq, model::OpBody body = rename_body(0)) {
  return PulledOp{make_op(lib, hlc, nth_id<DeviceId>(0xbb), std::move(body)), seq};
}

// Lists the server numbers in local log order, with null for operations not yet acknowledged and a
// comma after each one, as in "7,null,9,".
std::string server_seqs(Catalog& cat) {
  std::string out;
  for (auto& r : rows(cat.conn, "SELECT COALESCE(server_seq, 'null') FROM ops ORDER BY seq")) out += r + ",";
  return out;
}

class SyncTest : public testing::CatalogFixture {};

TEST_F(SyncTest, IngestAcknowledgeAndCursor) {
  struct Step {
    const char* name;
    std::vector<int64_t> seqs;  // pulled pairs (each a fresh op unless `repeat`)
    bool repeat;                // hand over the previous step's ops again
    size_t want_new;
    int64_t want_cursor;
  };
  // The steps run in order on one catalog. The third hands over the second step's operations under
  // numbers 11 to 13: none is new, yet the rows take the new numbers and the cursor goes to 13. In
  // the fourth the cursor ends at 25, the last number, although 30 was in the page.
  const Step steps[] = {
      {"empty page leaves the cursor", {}, false, 0, 0},
      {"new page", {1, 2, 3}, false, 3, 3},
      {"same page again: nothing new, numbers and cursor still set", {11, 12, 13}, true, 0, 13},
      {"cursor goes to the last pair, not the largest", {20, 30, 25}, false, 3, 25},
      {"empty page after pulls leaves the cursor", {}, false, 0, 25},
  };
  std::vector<model::Op> previous;
  uint64_t hlc = 1000;
  for (const Step& s : steps) {
    SCOPED_TRACE(s.name);
    std::vector<PulledOp> page;
    for (size_t i = 0; i < s.seqs.size(); ++i) {
      // A repeated step takes its operations from the previous page by index, so it may not list
      // more numbers than that page had.
      if (s.repeat) page.push_back({previous[i], s.seqs[i]});
      else page.push_back(pulled(cat().library, ++hlc, s.seqs[i]));
    }
    auto n = cat().ingest_synced(page);
    ASSERT_TRUE(n) << n.error().display();
    EXPECT_EQ(*n, s.want_new);
    auto cursor = cat().pull_cursor();
    ASSERT_TRUE(cursor);
    EXPECT_EQ(*cursor, s.want_cursor);
    for (const PulledOp& p : page)
      EXPECT_EQ(scalar_int(cat().conn, "SELECT server_seq FROM ops WHERE id = '" + p.op.id.to_string() + "'"),
                p.server_seq);
    // An empty page keeps the remembered operations, so a repeat could still follow it.
    if (!page.empty()) {
      previous.clear();
      for (auto& p : page) previous.push_back(p.op);
    }
  }
  // Pulled operations are stored with their number, so none of them may look like work still to be
  // pushed.
  EXPECT_EQ(scalar_int(cat().conn, "SELECT COUNT(*) FROM ops WHERE server_seq IS NULL"), 0);
}

TEST_F(SyncTest, OwnUnacknowledgedOperationsGetTheirNumberFromAPull) {
  auto mine = cat().commit_all({rename_body(1), rename_body(2)});
  ASSERT_TRUE(mine);
  auto pending = cat().pending_ops(500);
  ASSERT_TRUE(pending);
  ASSERT_EQ(pending->size(), 2u);
  EXPECT_EQ((*pending)[0], (*mine)[0]);
  // The push went through but its acknowledgement was lost; the pull lists both.
  std::vector<PulledOp> page{{(*mine)[0], 41}, {(*mine)[1], 42}};
  auto n = cat().ingest_synced(page);
  ASSERT_TRUE(n);
  // Both operations are already in the log, so none counts as new. The pull only fills in their
  // numbers, which takes them off the pending list.
  EXPECT_EQ(*n, 0u);
  auto after = cat().pending_ops(500);
  ASSERT_TRUE(after);
  EXPECT_TRUE(after->empty());
}

TEST_F(SyncTest, MarkSynced) {
  auto mine = cat().commit_all({rename_body(1), rename_body(2), rename_body(3)});
  ASSERT_TRUE(mine);
  // The middle entry names an operation that is not in the log. It is passed over without an
  // error, and the entries around it still apply.
  std::vector<SyncAck> acks{{(*mine)[0].id, 7}, {OpId::generate(), 99}, {(*mine)[2].id, 9}};
  ASSERT_TRUE(cat().mark_synced(acks));
  EXPECT_EQ(server_seqs(cat()), "7,null,9,");
  // A second acknowledgement replaces the number.
  std::vector<SyncAck> again{{(*mine)[0].id, 70}};
  ASSERT_TRUE(cat().mark_synced(again));
  EXPECT_EQ(server_seqs(cat()), "70,null,9,");
  auto pending = cat().pending_ops(10);
  ASSERT_TRUE(pending);
  ASSERT_EQ(pending->size(), 1u);
  EXPECT_EQ((*pending)[0].id, (*mine)[1].id);
  // A failure rolls back the whole list.
  ASSERT_TRUE(
      cat().conn.exec("CREATE TRIGGER no_ten BEFORE UPDATE ON ops WHEN NEW.server_seq = 10 "
                      "BEGIN SELECT RAISE(ABORT, 'refused'); END"));
  // The first entry could be stored by itself and the trigger refuses the second. The null still
  // in the middle afterwards shows that the 8 was undone as well.
  std::vector<SyncAck> failing{{(*mine)[1].id, 8}, {(*mine)[2].id, 10}};
  auto r = cat().mark_synced(failing);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, Error::Kind::Sqlite);
  EXPECT_EQ(server_seqs(cat()), "70,null,9,");
}

TEST_F(SyncTest, ForeignOperationRefusesThePageAndKeepsEarlierClockRaises) {
  LibraryId other = nth_id<LibraryId>(0xf00);
  // The page is worked through in order. The first two stamps raise the clock to 9000, the third
  // operation belongs to another library and stops the page, and 30000 is never looked at. The
  // database stays as it was, but the clock in memory keeps 9000.
  std::vector<PulledOp> page{pulled(cat().library, 5000, 1), pulled(cat().library, 9000, 2), pulled(other, 20000, 3),
                             pulled(cat().library, 30000, 4)};
  auto r = cat().ingest_synced(page);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, Error::Kind::Invalid);
  EXPECT_EQ(r.error().display(), fmt::format("op {} belongs to library {}", page[2].op.id, other));
  EXPECT_EQ(cat().clock.last, 9000u);
  EXPECT_EQ(scalar_int(cat().conn, "SELECT COUNT(*) FROM ops"), 0);
  EXPECT_EQ(*cat().pull_cursor(), 0);
}

TEST_F(SyncTest, UnstorableClockValueTakesTheUnreadablePath) {
  LogCapture logs;
  AssetId asset = nth_id<AssetId>(1);
  // A pulled stamp ahead of this machine's wall clock, but storable.
  uint64_t ahead = (static_cast<uint64_t>(base::wall_now().seconds + 3600) * 1000) << 16;
  // Five operations, two of them with stamps too large to take in. The other three are stored and
  // counted, and the page as a whole succeeds.
  std::vector<PulledOp> page{
      pulled(cat().library, ahead, 10, model::AssetCreate{asset, model::AssetMeta{}}),
      pulled(cat().library, ahead + 1, 11, model::AssetSet{asset, model::RatingValue{*model::Rating::try_from(2)}}),
      pulled(cat().library, uint64_t{1} << 63, 12,
             model::AssetSet{asset, model::RatingValue{*model::Rating::try_from(5)}}),
      pulled(cat().library, std::numeric_limits<uint64_t>::max(), 13, rename_body(1)),
      pulled(cat().library, ahead + 2, 14, rename_body(2)),
  };
  auto n = cat().ingest_synced(page);
  ASSERT_TRUE(n) << n.error().display();
  EXPECT_EQ(*n, 3u);
  // The clock follows the highest stamp that was taken in. Had it followed the largest value in
  // the page, no later stamp would be left for a local edit.
  EXPECT_EQ(cat().clock.last, ahead + 2);
  EXPECT_EQ(*cat().pull_cursor(), 14);
  // The marker holds the lowest position left out and a level: 12 and not 13, then level 2.
  EXPECT_EQ(scalar(cat().conn, "SELECT value FROM meta WHERE key = 'unreadable'"), "12:2");
  // SQLite integers are signed, so a stamp of 2^63 or more would have been stored as a negative
  // number.
  EXPECT_EQ(scalar_int(cat().conn, "SELECT COUNT(*) FROM ops WHERE hlc < 0"), 0);
  EXPECT_EQ(logs.matching("at or beyond 2^62").size(), 2u);
  // This build will not fetch them again; a later one will.
  EXPECT_EQ(*cat().take_unreadable(2), std::nullopt);
  // The clock still has room: a local edit after the pull wins.
  auto mine = cat().commit(model::AssetSet{asset, model::RatingValue{*model::Rating::try_from(4)}});
  ASSERT_TRUE(mine) << mine.error().display();
  EXPECT_GT(mine->stamp.hlc, ahead + 2);
  // The local 4 replaces the pulled 2, since its stamp is later. The 5 was left out and never
  // competes.
  EXPECT_EQ(scalar(cat().conn, "SELECT rating FROM assets WHERE id = '" + asset.to_string() + "'"), "4");
}

// A pulled stamp at or past 2^62 takes the unreadable path, so the clock always keeps room for
// local edits, also after reopening; values below it, however far ahead, are taken in.
TEST(SyncClockHeadroom, PulledStampsAtOrPastTheLimitAreLeftOut) {
  const uint64_t year_3000 = uint64_t{32'503'680'000'000} << 16;
  struct Case {
    const char* name;
    uint64_t hlc;
    bool taken;
  };
  // The first two stamps are below the limit and are stored however far ahead they are. The third
  // is the limit itself, and the fourth still fits a signed integer but is left out all the same.
  const Case cases[] = {
      {"far ahead of the wall clock", year_3000, true},
      {"2^62 - 1", kForeignStampLimit - 1, true},
      {"2^62", kForeignStampLimit, false},
      {"2^63 - 1", model::kMaxStampValue, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    auto cat = open_ok(dir / "catalog.db");
    std::vector<PulledOp> page{pulled(cat.library, c.hlc, 1)};
    auto n = cat.ingest_synced(page);
    ASSERT_TRUE(n) << n.error().display();
    EXPECT_EQ(*n, c.taken ? 1u : 0u);
    // The cursor passes the operation even when it is left out, so only the marker remembers that
    // position.
    EXPECT_EQ(*cat.pull_cursor(), 1);
    EXPECT_EQ(scalar(cat.conn, "SELECT value FROM meta WHERE key = 'unreadable'"), c.taken ? "<none>" : "1:2");
    EXPECT_EQ(cat.clock.last, c.taken ? c.hlc : 0u);
    auto mine = cat.commit(rename_body(1));
    ASSERT_TRUE(mine) << mine.error().display();
    if (c.taken) {
      // After a pulled 2^62 - 1 this local stamp is at 2^62 or above, so the limit applies to
      // pulled stamps and not to local ones.
      EXPECT_GT(mine->stamp.hlc, c.hlc);
    }
    // The new connection has to find its clock from what is stored. If it started lower, the next
    // commit could be stamped before the previous one.
    auto reopened = open_ok(dir / "catalog.db");
    auto again = reopened.commit(rename_body(2));
    ASSERT_TRUE(again) << again.error().display();
    EXPECT_GT(again->stamp.hlc, mine->stamp.hlc);
  }
}

TEST_F(SyncTest, UnreadableMarker) {
  struct Note {
    int64_t seq;
    uint32_t level;
    const char* want;
  };
  // The notes build on one marker. A lower position replaces it together with its level, while a
  // higher or equal one changes nothing: 9 does not move 7:1, and 5 at level 3 does not touch 5:2.
  const Note notes[] = {{7, 1, "7:1"}, {9, 1, "7:1"}, {5, 2, "5:2"}, {5, 3, "5:2"}, {-1, 9, "-1:9"}};
  for (const Note& n : notes) {
    SCOPED_TRACE(fmt::format("note {} at level {}", n.seq, n.level));
    ASSERT_TRUE(cat().note_unreadable(n.seq, n.level));
    EXPECT_EQ(scalar(cat().conn, "SELECT value FROM meta WHERE key = 'unreadable'"), n.want);
  }
  struct Take {
    const char* stored;
    uint32_t level;
    std::optional<int64_t> want;
    bool stays;
  };
  // A marker is handed out, and removed, only if its level is below the one asked for. So 7:1 is
  // taken at level 2 while 7:2 and 7:3 stay. Text that does not read as a position and a level
  // stays too, but a leading plus sign is accepted.
  const Take takes[] = {
      {"7:1", 2, 7, false},           {"7:2", 2, std::nullopt, true},   {"7:3", 2, std::nullopt, true},
      {"x:1", 2, std::nullopt, true}, {"7", 2, std::nullopt, true},     {"7:", 2, std::nullopt, true},
      {"+7:1", 2, 7, false},          {"7:1:2", 2, std::nullopt, true}, {"-4:0", 1, -4, false},
  };
  for (const Take& t : takes) {
    SCOPED_TRACE(t.stored);
    // An upsert, since the case before may have removed the marker or left it in place.
    ASSERT_TRUE(cat().conn.exec(fmt::format(
        "INSERT INTO meta (key, value) VALUES ('unreadable', '{0}') ON CONFLICT(key) DO UPDATE SET value = '{0}'",
        t.stored)));
    auto got = cat().take_unreadable(t.level);
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, t.want);
    EXPECT_EQ(scalar(cat().conn, "SELECT value FROM meta WHERE key = 'unreadable'"), t.stays ? t.stored : "<none>");
  }
  // A stored marker whose position is not a number stays.
  ASSERT_TRUE(cat().conn.exec("INSERT INTO meta (key, value) VALUES ('unreadable', 'x:1')"));
  ASSERT_TRUE(cat().note_unreadable(3, 2));
  EXPECT_EQ(scalar(cat().conn, "SELECT value FROM meta WHERE key = 'unreadable'"), "x:1");
  ASSERT_TRUE(cat().conn.exec("DELETE FROM meta WHERE key = 'unreadable'"));
  // With no marker stored the call succeeds and gives nothing.
  EXPECT_EQ(*cat().take_unreadable(2), std::nullopt);
}

TEST_F(SyncTest, PullCursorText) {
  struct Row {
    const char* stored;
    int64_t want;
  };
  // The whole text has to be a number that fits int64, otherwise the cursor reads as 0. A trailing
  // letter or an inner space is enough to spoil it, and one above the maximum gives 0 and is not
  // cut down to the maximum.
  const Row cases[] = {{"abc", 0},
                       {"12", 12},
                       {"+12", 12},
                       {"-3", -3},
                       {"", 0},
                       {"1 2", 0},
                       {"12x", 0},
                       {"9223372036854775807", INT64_MAX},
                       {"9223372036854775808", 0},
                       {"-9223372036854775808", INT64_MIN}};
  // A new catalog has no cursor row yet, and that reads as 0 as well.
  EXPECT_EQ(*cat().pull_cursor(), 0);
  for (const Row& c : cases) {
    SCOPED_TRACE(c.stored);
    ASSERT_TRUE(cat().conn.exec(fmt::format(
        "INSERT INTO meta (key, value) VALUES ('pull_cursor', '{0}') ON CONFLICT(key) DO UPDATE SET value = '{0}'",
        c.stored)));
    EXPECT_EQ(*cat().pull_cursor(), c.want);
  }
  // Setting may move it back.
  ASSERT_TRUE(cat().set_pull_cursor(50));
  ASSERT_TRUE(cat().set_pull_cursor(-2));
  EXPECT_EQ(*cat().pull_cursor(), -2);
  EXPECT_EQ(scalar(cat().conn, "SELECT value FROM meta WHERE key = 'pull_cursor'"), "-2");
}

TEST_F(SyncTest, PendingOpsSkipUnreadableRowsAndCountTheLimitAfterThem) {
  LogCapture logs;
  auto mine = cat().commit_all({rename_body(1), rename_body(2), rename_body(3), rename_body(4)});
  ASSERT_TRUE(mine);
  // Rows a newer build wrote, or damage: an unknown kind, a bad id, a bad device, a negative stamp.
  ASSERT_TRUE(
      cat().conn.exec(fmt::format("UPDATE ops SET body = '{{\"type\":\"sticker\"}}' WHERE id = '{}';"
                                  "UPDATE ops SET hlc = -5 WHERE id = '{}';",
                                  (*mine)[0].id, (*mine)[2].id)));
  // The four commits have seqs 1 to 4, so these two rows become 5 and 6. Together with the two
  // damaged above, rows 1, 3, 5 and 6 cannot be read, which leaves 2 and 4.
  ASSERT_TRUE(cat().conn.exec(
      fmt::format("INSERT INTO ops (id, library, hlc, device, body) VALUES ('nope', '{0}', 1, '{1}', '{{}}');"
                  "INSERT INTO ops (id, library, hlc, device, body) VALUES ('{2}', '{0}', 1, 'dev?', '{{}}');",
                  cat().library, cat().device, OpId::generate())));
  // Row 1 is unreadable and does not use up the limit of one, so the result is row 2 and not an
  // empty list.
  auto first = cat().pending_ops(1);
  ASSERT_TRUE(first) << first.error().display();
  ASSERT_EQ(first->size(), 1u);
  EXPECT_EQ((*first)[0], (*mine)[1]);
  auto all = cat().pending_ops(500);
  ASSERT_TRUE(all);
  ASSERT_EQ(all->size(), 2u);
  EXPECT_EQ((*all)[1], (*mine)[3]);
  // Each bad row is logged once and remembered by its seq.
  EXPECT_EQ(logs.matching("left out of the push").size(), 4u);
  EXPECT_EQ(scalar(cat().conn, "SELECT value FROM meta WHERE key = 'skipped_ops'"), "[1,3,5,6]");

  // A row that reads again (a newer build fixed it) is pushed and forgotten as skipped.
  ASSERT_TRUE(cat().conn.exec(fmt::format("UPDATE ops SET hlc = 77 WHERE id = '{}'", (*mine)[2].id)));
  auto again = cat().pending_ops(500);
  ASSERT_TRUE(again);
  ASSERT_EQ(again->size(), 3u);
  // The repaired row returns to its place in log order, between rows 2 and 4.
  EXPECT_EQ((*again)[1].id, (*mine)[2].id);
  EXPECT_EQ(scalar(cat().conn, "SELECT value FROM meta WHERE key = 'skipped_ops'"), "[1,5,6]");

  // Once the readable ones are acknowledged, the skipped rows alone do not count as pending.
  std::vector<SyncAck> acks;
  int64_t n = 0;
  for (auto& op : *again) acks.push_back({op.id, ++n});
  ASSERT_TRUE(cat().mark_synced(acks));
  EXPECT_TRUE(cat().pending_ops(500)->empty());
  // Looks for unacknowledged rows whose seq is not in the stored list of skipped ones. Rows 1, 5
  // and 6 still have no server number, yet the answer has to be 0.
  EXPECT_EQ(
      scalar_int(cat().conn, std::string("SELECT EXISTS (SELECT 1 FROM ops WHERE server_seq IS NULL AND seq NOT IN "
                                         "(SELECT value FROM json_each((SELECT value FROM meta WHERE key = "
                                         "'skipped_ops'))))")),
      0);
  // A limit of zero means no operations, not an unlimited list.
  EXPECT_EQ(*cat().pending_ops(0), std::vector<model::Op>{});
}

TEST_F(SyncTest, AdoptLibrary) {
  LibraryId other = nth_id<LibraryId>(0xabc);
  // Collections and keywords do not count.
  ASSERT_TRUE(cat().conn.exec(
      fmt::format("INSERT INTO collections (id, library, kind, name) VALUES ('{}', '{}', 'manual', 'x');"
                  "INSERT INTO keywords (id, library, name) VALUES ('{}', '{}', 'k')",
                  nth_id<CollectionId>(1), cat().library, nth_id<KeywordId>(1), cat().library)));
  // Only photos and logged operations make a catalog count as in use. The rows were inserted by
  // SQL, so they left no operation in the log.
  EXPECT_TRUE(*cat().is_empty());
  // A connection opened before the switch must not go on writing under the old library.
  auto stale = open_ok(dir_ / "catalog.db");
  ASSERT_TRUE(cat().adopt_library(other));
  EXPECT_EQ(cat().library, other);
  EXPECT_EQ(scalar(cat().conn, "SELECT value FROM meta WHERE key = 'library_id'"), other.to_string());
  // The stale connection still holds the old library id in memory. The commit has to notice the
  // change in the database and refuse, or the log would mix two libraries.
  auto refused = stale.commit(rename_body(1));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, Error::Kind::Invalid);
  EXPECT_NE(refused.error().display().find("reopen"), std::string::npos);
  // The page names the library the stale connection believes in, so the refusal must come from the
  // changed database and not from a foreign operation in the page.
  std::vector<PulledOp> stale_page{pulled(stale.library, 10, 1)};
  EXPECT_FALSE(stale.ingest_synced(stale_page));
  EXPECT_EQ(scalar_int(cat().conn, "SELECT COUNT(*) FROM ops"), 0);
  auto reopened = open_ok(dir_ / "catalog.db");
  EXPECT_EQ(reopened.library, other);
  ASSERT_TRUE(reopened.commit(rename_body(1)));

  // With one operation present only the same library can be adopted.
  EXPECT_FALSE(*cat().is_empty());
  auto r = cat().adopt_library(nth_id<LibraryId>(0xdef));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), "this library already has photos; only an empty one can join another");
  EXPECT_EQ(cat().library, other);
  // Adopting the library it already has succeeds even though the catalog is in use.
  ASSERT_TRUE(cat().adopt_library(other));

  // One photo is enough to refuse, too.
  TempDir d2;
  // This catalog has a photo row but no logged operation, so the two conditions are tested apart.
  auto with_photo = open_ok(d2 / "catalog.db");
  ASSERT_TRUE(with_photo.conn.exec(
      fmt::format("INSERT INTO assets (id, library) VALUES ('{}', '{}')", nth_id<AssetId>(1), with_photo.library)));
  EXPECT_FALSE(with_photo.adopt_library(other));
  EXPECT_FALSE(*with_photo.is_empty());
}

// A connection opened before the join (a reader thread's) lists the joined library's albums and
// keywords as they arrive, also when it had listed the old library before.
TEST_F(SyncTest, AConnectionOpenedBeforeAJoinListsTheJoinedLibrary) {
  auto reader = open_ok(dir_ / "catalog.db");
  const LibraryId old = reader.library;
  ASSERT_TRUE(reader.keywords());  // builds its listing index under the old library
  ASSERT_TRUE(reader.collections());
  const LibraryId joined = nth_id<LibraryId>(0x10);
  ASSERT_TRUE(cat().adopt_library(joined));
  std::vector<PulledOp> page{
      pulled(joined, 10, 1, model::KeywordCreate{nth_id<KeywordId>(7), std::nullopt, "harbour"}),
      pulled(joined, 11, 2,
             model::CollectionCreate{nth_id<CollectionId>(8), std::nullopt, "Trips", model::CollectionKind::manual,
                                     std::nullopt}),
  };
  ASSERT_TRUE(cat().ingest_synced(page));

  // Keywords and collections are different types that both have a name, so one generic helper
  // serves both.
  auto names = [](const auto& rows) {
    std::vector<std::string> out;
    for (const auto& r : rows) out.push_back(r.name);
    return out;
  };
  // The reader listed the old library before the join, so an answer from its earlier index would
  // miss the new keyword.
  auto keywords = reader.keywords();
  ASSERT_TRUE(keywords) << keywords.error().display();
  EXPECT_EQ(names(*keywords), std::vector<std::string>{"harbour"});
  auto plain_keywords = reader.keywords_plain();
  ASSERT_TRUE(plain_keywords);
  EXPECT_EQ(names(*plain_keywords), std::vector<std::string>{"harbour"});
  auto albums = reader.collections();
  ASSERT_TRUE(albums) << albums.error().display();
  EXPECT_EQ(names(*albums), std::vector<std::string>{"Trips"});
  auto found = reader.keyword_by_path("harbour");
  ASSERT_TRUE(found);
  EXPECT_EQ(*found, nth_id<KeywordId>(7));
  // The reads above have moved this connection to the joined library. In AdoptLibrary a connection
  // that goes straight to a commit is refused instead.
  EXPECT_EQ(reader.library, joined);
  EXPECT_NE(old, joined);
  // Having followed, it writes under the joined library.
  auto op = reader.commit(model::KeywordRename{nth_id<KeywordId>(7), "port"});
  ASSERT_TRUE(op) << op.error().display();
  EXPECT_EQ(op->library, joined);
}

// Inserts `n` acknowledged log rows (server numbers 1..n) straight into the table.
void bulk_acked_rows(Catalog& cat, int64_t n, int64_t first_hlc = 1) {
  // Row i gets server number i and stamp first_hlc + i - 1, and in an empty log its seq is i too.
  // The ids are not valid operation ids, so these rows serve tests that count or delete and do not
  // read them back as operations. The 200-digit pad makes the rows large enough for deletions to
  // free whole pages.
  ASSERT_TRUE(
      cat.conn.exec(fmt::format("WITH RECURSIVE k(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM k WHERE i < {0})"
                                " INSERT INTO ops (id, library, hlc, device, body, server_seq)"
                                " SELECT printf('op-%08d', i), '{1}', {2} + i, '{3}', "
                                "printf('{{\"type\":\"keyword_rename\",\"pad\":\"%0200d\"}}', i), i"
                                " FROM k",
                                n, cat.library, first_hlc - 1, cat.device)));
}

TEST_F(SyncTest, TrimKeepsTheNewestRowsPendingRowsAndRowsPastTheCursor) {
  bulk_acked_rows(cat(), 30);
  auto mine = cat().commit_all({rename_body(1), rename_body(2)});  // pending, seqs 31 and 32
  ASSERT_TRUE(mine);
  // Puts a pending row among the oldest, where trimming by age alone would delete it.
  ASSERT_TRUE(cat().conn.exec("UPDATE ops SET server_seq = NULL WHERE seq = 3"));  // an old pending row
  int64_t top = scalar_int(cat().conn, "SELECT MAX(hlc) FROM ops");

  struct Case {
    const char* name;
    int64_t cursor;
    uint64_t keep;
    uint64_t want_deleted;
  };
  // All cases work on the same shrinking log of 32 rows. With the cursor at 10, rows 1 to 10 go
  // except pending row 3, which is 9. Keeping the newest 10 then protects 23 to 32, so 11 to 22
  // go, which is 12. The last case takes 23 to 30 and leaves just the three pending rows.
  const Case cases[] = {
      {"keep covers the whole log", 100, 32, 0},
      {"keep above the log", 100, 1000, 0},
      {"cursor 0 deletes nothing", 0, 0, 0},
      {"cursor limits the deletion", 10, 0, 9},   // 1..10 minus pending 3
      {"keep limits the deletion", 100, 10, 12},  // rows 11..22 (seq <= 22)
      {"keep zero takes every acknowledged row", 100, 0, 8},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(cat().set_pull_cursor(c.cursor));
    auto n = cat().trim_ops(c.keep);
    ASSERT_TRUE(n) << n.error().display();
    EXPECT_EQ(*n, c.want_deleted);
  }
  EXPECT_EQ(rows(cat().conn, "SELECT seq FROM ops ORDER BY seq"), (std::vector<std::string>{"3", "31", "32"}));
  // The floor must reach the highest stamp the log has held, because the rows that carried those
  // stamps may be gone.
  EXPECT_GE(scalar_int(cat().conn, "SELECT CAST(value AS INTEGER) FROM meta WHERE key = 'clock_floor'"), top);

  // The floor never falls.
  ASSERT_TRUE(cat().conn.exec("UPDATE meta SET value = '9000000000000000000' WHERE key = 'clock_floor'"));
  // The stored floor is now above every stamp in the log, and this trim must leave it there.
  ASSERT_TRUE(cat().trim_ops(0));
  EXPECT_EQ(scalar(cat().conn, "SELECT value FROM meta WHERE key = 'clock_floor'"), "9000000000000000000");
}

TEST(SyncTrim, VacuumsOnlyPastTwentyThousandDeletions) {
  // Tests both sides of the threshold: deleting exactly that many rows must not vacuum, and one
  // more must.
  for (int64_t n : {kVacuumAfterDeletions, kVacuumAfterDeletions + 1}) {
    SCOPED_TRACE(n);
    TempDir dir;
    auto cat = open_ok(dir / "catalog.db");
    bulk_acked_rows(cat, n);
    // Puts the cursor at the last server number, so each row may be deleted.
    ASSERT_TRUE(cat.set_pull_cursor(n));
    auto deleted = cat.trim_ops(0);
    ASSERT_TRUE(deleted) << deleted.error().display();
    EXPECT_EQ(static_cast<int64_t>(*deleted), n);
    // Deleted rows leave free pages in the file until a vacuum gives them back. Twenty thousand
    // bodies of over 200 bytes are about 4 MB, nearly 1,000 pages of 4096 bytes, so more than 100
    // free pages shows clearly that no vacuum ran.
    int64_t free_pages = scalar_int(cat.conn, "PRAGMA freelist_count");
    if (n > kVacuumAfterDeletions) EXPECT_EQ(free_pages, 0);
    else EXPECT_GT(free_pages, 100);
  }
}

TEST_F(SyncTest, IngestRollsBackWholeOnFailure) {
  ASSERT_TRUE(cat().set_pull_cursor(4));
  // The trigger fires on an update that sets number 9, so the failure comes after the first
  // operation of the page has been handled.
  ASSERT_TRUE(
      cat().conn.exec("CREATE TRIGGER no_nine BEFORE UPDATE ON ops WHEN NEW.server_seq = 9 "
                      "BEGIN SELECT RAISE(ABORT, 'refused'); END"));
  std::vector<PulledOp> page{pulled(cat().library, 100, 8), pulled(cat().library, 101, 9)};
  auto r = cat().ingest_synced(page);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, Error::Kind::Sqlite);
  // The operation numbered 8 had no problem of its own, yet it must be gone too, and the cursor
  // must still be at 4 so that the same page can be pulled again.
  EXPECT_EQ(scalar_int(cat().conn, "SELECT COUNT(*) FROM ops"), 0);
  EXPECT_EQ(*cat().pull_cursor(), 4);
  EXPECT_EQ(cat().clock.last, 101u);  // raises are not wound back
}

}  // namespace
}  // namespace brisolt::catalog
