/*
 * Drives the op log from two ends: the readers that turn reply text into ops, numbers and
 * acknowledgements, and whole sync runs of a client against a server that records its requests. A
 * run test opens catalogs on a SyncBed, commits ops or plants a fault, calls sync, then compares
 * the report with the requests, the ops still pending and the pull cursor. A run pushes before it
 * pulls, and both draw on one cap of requests, so the exact number of POSTs and GETs can be
 * stated. The trim tests move time by hand through the bed's clock.
 */
#include "sync/oplog.h"

#include <gtest/gtest.h>

#include <random>

#include "sync/auth.h"
#include "sync/bed.h"
#include "sync/client.h"
#include "sync/snapshot.h"
#include "sync/sync_bed.h"

namespace brisolt::sync {
namespace {

using catalog::Catalog;
using catalog::testing::dump_synced;
using catalog::testing::fixture_id;
using catalog::testing::LibraryShape;
using catalog::testing::LogCapture;
using catalog::testing::pulled_library;
using testing::server::Fault;

// The two readers get the same texts. read_line needs a number and an op it can read,
// read_seq_only just the number, so an op of a kind not known here still gives a position that the
// cursor can move to.
TEST(OpLogRecords, Readers) {
  auto lib = pulled_library(fixture_id<model::LibraryId>(0x42, 1), LibraryShape{.photos = 1});
  std::string op = model::to_json(lib.ops[0].op);
  struct Row {
    const char* name;
    std::string text;
    std::optional<int64_t> line_seq;  // none: not a Line
    std::optional<int64_t> seq_only;  // none: not a SeqOnly either
    std::string line_error;           // part of the Line reader's message
  };
  // 9223372036854775808 is one more than an int64_t holds, so neither reader takes it, while -4
  // passes because the sign is not checked. Where the number is bad and the op is absent too, the
  // message is about the op.
  const Row rows[] = {
      {"object", fmt::format("{{\"seq\":7,\"op\":{}}}", op), 7, 7, ""},
      {"array", fmt::format("[8,{}]", op), 8, std::nullopt, ""},
      {"extra member", fmt::format("{{\"x\":1,\"seq\":9,\"op\":{}}}", op), 9, 9, ""},
      {"seq alone", R"({"seq": 7})", std::nullopt, 7, "missing field `op`"},
      {"op unknown", R"({"seq": 3, "op": {"kind": "future"}})", std::nullopt, 3, "op"},
      {"seq twice", fmt::format("{{\"seq\":1,\"seq\":2,\"op\":{}}}", op), std::nullopt, std::nullopt,
       "duplicate field `seq`"},
      {"fraction", R"({"seq": 1.5})", std::nullopt, std::nullopt, "missing field `op`"},
      {"string seq", R"({"seq": "1"})", std::nullopt, std::nullopt, "missing field `op`"},
      {"too large", R"({"seq": 9223372036854775808})", std::nullopt, std::nullopt, "missing field `op`"},
      {"negative", R"({"seq": -4})", std::nullopt, -4, "missing field `op`"},
      {"not json", "hello", std::nullopt, std::nullopt, ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto line = read_line(row.text);
    EXPECT_EQ(line.has_value(), row.line_seq.has_value());
    if (line && row.line_seq) {
      EXPECT_EQ(line->seq, *row.line_seq);
      EXPECT_EQ(line->op, lib.ops[0].op);
    }
    if (!line) {
      EXPECT_NE(line.error().to_string().find(row.line_error), std::string::npos) << line.error().to_string();
    }
    auto seq = read_seq_only(row.text);
    // The number by itself is compared for texts the line reader refused, which is when it is
    // needed.
    if (row.seq_only && !row.line_seq) {
      ASSERT_TRUE(seq) << seq.error().to_string();
      EXPECT_EQ(*seq, *row.seq_only);
    }
    // The array form belongs here as well: the line reader takes it as number 8, but the
    // number-only reader wants an object.
    if (!row.seq_only) {
      EXPECT_FALSE(seq);
    }
  }

  // An acknowledgement may be an object or a two-element array, even mixed in one reply, and the
  // order of the reply is kept.
  auto id = fixture_id<model::OpId>(1, 1);
  auto reply =
      read_push_reply(fmt::format(R"({{"acks":[{{"id":"{}","seq":4}},["{}",5]]}})", id.to_string(), id.to_string()));
  ASSERT_TRUE(reply) << reply.error().to_string();
  EXPECT_EQ(reply->acks, (std::vector<Ack>{{id, 4}, {id, 5}}));
  // One id that can't be parsed fails the whole reply, and a reply without acks is an error, not
  // an empty list.
  EXPECT_FALSE(read_push_reply(R"({"acks":[{"id":"nope","seq":4}]})"));
  EXPECT_FALSE(read_push_reply(R"({})"));
  EXPECT_EQ(read_gone(R"({"trimmed": 4000})"), 4000);
  EXPECT_FALSE(read_gone(R"({"trimmed": "4000"})"));
}

// Lines of nothing but whitespace are dropped and a carriage return goes with its line feed, but
// spaces around other text stay. The results are views, so the text has to outlive them.
TEST(OpLogRecords, NdjsonLines) {
  struct Row {
    const char* name;
    std::string text;
    std::vector<std::string_view> want;
  };
  const Row rows[] = {
      {"empty", "", {}},
      {"plain", "a\nb\n", {"a", "b"}},
      {"crlf", "a\r\nb\r\n", {"a", "b"}},
      {"no last newline", "a\nb", {"a", "b"}},
      {"blank and spaces", "\n  \na\n\t\r\n\nb\n   ", {"a", "b"}},
      {"inner spaces kept", " a \n", {" a "}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(ndjson_lines(row.text), row.want);
  }
}

// Order is free, but an id must be acknowledged as often as it was sent: a and b answered by a
// twice has the right count and still fails.
TEST(OpLogRecords, AcksMatchAsMultisets) {
  auto a = fixture_id<model::OpId>(1, 1), b = fixture_id<model::OpId>(1, 2), c = fixture_id<model::OpId>(1, 3);
  struct Row {
    const char* name;
    std::vector<model::OpId> sent;
    std::vector<Ack> acks;
    bool match;
  };
  const Row rows[] = {
      {"same order", {a, b}, {{a, 1}, {b, 2}}, true},
      {"any order", {a, b, c}, {{c, 1}, {a, 2}, {b, 3}}, true},
      {"one twice, one missing", {a, b}, {{a, 1}, {a, 2}}, false},
      {"one never sent", {a, b}, {{a, 1}, {c, 2}}, false},
      {"short", {a, b}, {{a, 1}}, false},
      {"empty", {}, {}, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(acks_match(row.sent, row.acks), row.match);
  }
}

TEST(SyncRun, NothingToDoIsOneEmptyPull) {
  SyncBed bed;
  Catalog cat = bed.open("a.db");
  auto report = bed.client.sync(cat);
  ASSERT_TRUE(report) << report.error();
  EXPECT_EQ(*report, SyncReport{});
  // No pending ops means no POST, but the log is still asked once, as another machine may have
  // added to it.
  EXPECT_TRUE(bed.server.requests("POST", bed.ops_path()).empty());
  auto pulls = bed.server.requests("GET", bed.ops_path());
  ASSERT_EQ(pulls.size(), 1u);
  // A new catalog's cursor is 0, and 5000 is the page size when sync is given no limits.
  EXPECT_EQ(pulls[0].query, "after=0&limit=5000");
  // The device is the catalog's, so one client can sync several catalogs under their own ids.
  EXPECT_EQ(*pulls[0].header("x-device"), cat.device.to_string());
}

TEST(SyncRun, PushesInPagesOf500ThenPulls) {
  SyncBed bed;
  Catalog cat = bed.open("a.db");
  ASSERT_TRUE(cat.commit_all(keywords(1200, 0x700)));
  auto report = bed.client.sync(cat);
  ASSERT_TRUE(report) << report.error();
  EXPECT_EQ(report->pushed, 1200u);
  // 1200 ops go as 500 + 500 + 200, and no empty page follows the short one.
  auto pushes = bed.server.requests("POST", bed.ops_path());
  ASSERT_EQ(pushes.size(), 3u);
  EXPECT_EQ(lines_in(pushes[0].body), 500u);
  EXPECT_EQ(lines_in(pushes[1].body), 500u);
  EXPECT_EQ(lines_in(pushes[2].body), 200u);
  EXPECT_EQ(*pushes[0].header("content-type"), "application/x-ndjson");
  EXPECT_EQ(bed.pending(cat), 0u);
  EXPECT_EQ(bed.log.size(bed.lib), 1200u);
  // Its own ops come back on the pull and are not new.
  EXPECT_EQ(report->pulled, 1200u);
  EXPECT_EQ(report->applied, 0u);
  // The log started empty and numbers its ops from 1, so the last one pulled is 1200.
  EXPECT_EQ(cat.pull_cursor().value(), 1200);
}

// A page stays pending as a whole unless its acknowledgements fit in number and in ids. The page
// acknowledged before it stays pushed.
TEST(SyncRun, AcknowledgementsMustNameTheOpsSent) {
  struct Row {
    const char* name;
    size_t acks;
    bool foreign;  // acks name ops never sent
    std::string error;
  };
  // The counts are compared first; the message about ids comes when the counts agree.
  const Row rows[] = {
      {"one short", 499, false, "bad reply: 500 ops pushed, 499 acknowledged"},
      {"one over", 501, false, "bad reply: 500 ops pushed, 501 acknowledged"},
      {"right count, other ids", 500, true, "bad reply: acknowledgements don't match the ops pushed"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    SyncBed bed;
    Catalog cat = bed.open("a.db");
    ASSERT_TRUE(cat.commit_all(keywords(1000, 0x700)));
    // Read before the run, because acknowledged ops leave the pending list. Index 500 is the first
    // op of the second page.
    auto pending = *cat.pending_ops(1000);
    std::string body = R"({"acks":[)";
    for (size_t i = 0; i < row.acks; ++i) {
      // 500 + i % 500 walks through the second page. With 501 acknowledgements, i = 500 wraps
      // round to pending[500], which is then named twice.
      model::OpId id = row.foreign ? fixture_id<model::OpId>(0x999, i + 1) : pending[500 + i % 500].id;
      body += fmt::format(R"({}{{"id":"{}","seq":{}}})", i ? "," : "", id.to_string(), 1000 + i);
    }
    body += "]}";
    // The first page goes through the log; the second gets the wrong reply.
    int pushes = 0;
    bed.server.route("POST", "/v1/libraries/{lib}/ops", [&](const testing::server::Request& r) {
      // This page is answered without reaching the log, which therefore holds 500 ops until the
      // next run.
      if (++pushes == 2) return testing::server::Response{200, {{"content-type", "application/json"}}, body};
      return bed.log.push(r);
    });
    auto report = bed.client.sync(cat);
    ASSERT_FALSE(report);
    EXPECT_EQ(report.error().display(), row.error);
    EXPECT_EQ(pushes, 2);
    auto left = *cat.pending_ops(1000);
    ASSERT_EQ(left.size(), 500u);
    EXPECT_EQ(left.front().id, pending[500].id);
    // The bad reply ends the run before its pull.
    EXPECT_TRUE(bed.server.requests("GET", bed.ops_path()).empty());

    // The next run pushes them again and the server keeps each op once.
    pushes = 10;
    auto again = bed.client.sync(cat);
    ASSERT_TRUE(again) << again.error();
    EXPECT_EQ(again->pushed, 500u);
    EXPECT_EQ(bed.pending(cat), 0u);
    EXPECT_EQ(bed.log.size(bed.lib), 1000u);
  }
}

TEST(SyncRun, TheRequestCapEndsARunAndTheNextGoesOn) {
  struct Runs {
    size_t pushes, pulls;
    uint64_t pushed, pulled;
  };
  struct Row {
    const char* name;
    size_t own, others;  // ops of this machine to push, of another already on the server
    RunLimits limits;
    Runs first, second;
  };
  // A pull goes on until a page comes back empty, so 1200 ops in one page of 5000 take two GETs if
  // the cap leaves room for both. In the last row 10 own ops use one request and the other pulls
  // 100 of the 260 ops in the log; the second run pulls 100 and 60.
  const Row rows[] = {
      // The last request allowed is the last push: no pull at all.
      {"cap on the last push", 1200, 0, {.requests = 3}, {3, 0, 1200, 0}, {0, 2, 0, 1200}},
      {"cap within the push", 1200, 0, {.requests = 2}, {2, 0, 1000, 0}, {1, 1, 200, 1200}},
      {"cap within the pull", 0, 250, {.pull_limit = 100, .requests = 2}, {0, 2, 0, 200}, {0, 2, 0, 50}},
      {"push and pull share it", 10, 250, {.pull_limit = 100, .requests = 2}, {1, 1, 10, 100}, {0, 2, 0, 160}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    SyncBed bed;
    Catalog other = bed.open("other.db");
    if (row.others) {
      ASSERT_TRUE(other.commit_all(keywords(row.others, 0x800)));
      // A second client pushes the other machine's ops, so bed.client has no trim or snapshot time
      // until the runs under test give it one.
      auto other_client = Client::create(bed.session);
      ASSERT_TRUE(other_client);
      ASSERT_TRUE(other_client->sync(other));
    }
    Catalog cat = bed.open("a.db");
    if (row.own) {
      ASSERT_TRUE(cat.commit_all(keywords(row.own, 0x700)));
    }
    // Drops the other machine's requests; the counts below are for one run at a time.
    bed.server.clear_log();
    for (const Runs& want : {row.first, row.second}) {
      SCOPED_TRACE(&want == &row.first ? "first run" : "second run");
      auto report = bed.client.sync(cat, row.limits);
      ASSERT_TRUE(report) << report.error();
      EXPECT_EQ(bed.server.requests("POST", bed.ops_path()).size(), want.pushes);
      auto pulls = bed.server.requests("GET", bed.ops_path());
      EXPECT_EQ(pulls.size(), want.pulls);
      for (const auto& pull : pulls)
        EXPECT_NE(pull.query.find(fmt::format("limit={}", row.limits.pull_limit)), std::string::npos);
      EXPECT_EQ(report->pushed, want.pushed);
      EXPECT_EQ(report->pulled, want.pulled);
      // The snapshot check and the trim still come after a run the cap ended.
      EXPECT_TRUE(bed.client.last_trim());
      EXPECT_TRUE(bed.client.last_snapshot_check());
      bed.server.clear_log();
    }
    // Whatever was left is done by runs without a cap that matters.
    ASSERT_TRUE(bed.client.sync(cat));
    EXPECT_EQ(bed.pending(cat), 0u);
    EXPECT_EQ(cat.pull_cursor().value(), bed.log.last_seq(bed.lib));
    // However many runs it took, the log holds each op once.
    EXPECT_EQ(bed.log.size(bed.lib), row.own + row.others);
    // The two catalogs met the ops in different orders. Once the other one has pulled too, their
    // rows must be equal.
    if (row.others) {
      ASSERT_TRUE(Client::create(bed.session)->sync(other));
      EXPECT_EQ(dump_synced(cat.conn), dump_synced(other.conn));
    }
  }
}

TEST(SyncRun, PullPagesMoveTheCursorAndNoteUnreadableOps) {
  auto lib = pulled_library(fixture_id<model::LibraryId>(0x42, 1), LibraryShape{.photos = 2, .extras = false});
  ASSERT_GE(lib.ops.size(), 6u);
  const std::string five = body_of(lib.ops, 0, 5);  // seq 1..5
  std::string crlf = five;
  // After the insert the line feed sits at p + 1, so p moves on by 2. A smaller step would find
  // the same line feed again and never end.
  for (size_t p = 0; (p = crlf.find('\n', p)) != std::string::npos; p += 2) crlf.insert(p, "\r");
  struct Row {
    const char* name;
    std::string page;
    std::optional<std::string> error;
    int64_t cursor;
    uint64_t pulled, applied, skipped;
    std::optional<int64_t> note;  // what a later version finds noted
  };
  // An unreadable op still has a number: 8 and 9 after five good ops move the cursor to 9, count
  // as pulled (7) and skipped (2), and the lowest, 8, is noted. Text that isn't JSON has no
  // number, so its page is refused whole.
  const Row rows[] = {
      {"plain", five, std::nullopt, 5, 5, 5, 0, std::nullopt},
      {"crlf", crlf, std::nullopt, 5, 5, 5, 0, std::nullopt},
      {"no last newline, blanks", "\n  \n" + five.substr(0, five.size() - 1) + "\n \t", std::nullopt, 5, 5, 5, 0,
       std::nullopt},
      {"two unreadable at the end", five + "{\"seq\": 8}\n{\"seq\": 9, \"op\": 1}\n", std::nullopt, 9, 7, 5, 2, 8},
      {"only unreadable", "{\"seq\": 30}\n{\"seq\": 31}\n", std::nullopt, 31, 2, 0, 2, 30},
      {"not json", five + "garbage\n", "bad reply: expected value at line 1 column 1: garbage", 0, 0, 0, 0,
       std::nullopt},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    SyncBed bed;
    Catalog cat = bed.open("b.db");
    // Just the first GET gets this page. The next one reaches the log, which is empty, and that
    // ends the pull.
    bed.server.fault("GET", bed.ops_path(), Fault::reply(200, row.page).once());
    LogCapture logs;
    auto report = bed.client.sync(cat);
    if (row.error) {
      ASSERT_FALSE(report);
      // The first 11 characters are "bad reply: ". The JSON parser's wording after them is left
      // open, but the bad line must be quoted.
      EXPECT_EQ(report.error().display().substr(0, 11), row.error->substr(0, 11)) << report.error();
      EXPECT_NE(report.error().display().find("garbage"), std::string::npos) << report.error();
      // The five good ops of the refused page are not applied either.
      EXPECT_TRUE(dump_synced(cat.conn).empty());
    } else {
      ASSERT_TRUE(report) << report.error();
      EXPECT_EQ(report->pulled, row.pulled);
      EXPECT_EQ(report->applied, row.applied);
      EXPECT_EQ(report->skipped, row.skipped);
      EXPECT_EQ(logs.matching("skipping an op this version can't read").size(), row.skipped);
      // The next page asked for starts after the cursor.
      auto pulls = bed.server.requests("GET", bed.ops_path());
      ASSERT_EQ(pulls.size(), 2u);
      EXPECT_EQ(pulls[1].query, fmt::format("after={}&limit=5000", row.cursor));
    }
    EXPECT_EQ(cat.pull_cursor().value(), row.cursor);
    // One level above the present one, since a note is meant for a version that can read more than
    // the one that left it.
    auto note = cat.take_unreadable(catalog::kOpFormatLevel + 1);
    ASSERT_TRUE(note);
    EXPECT_EQ(note.value(), row.note);
  }
}

// The pull starts at the lower of the cursor and the number before the note: noted 20 with the
// cursor at 40 gives 19. A note at 500 with the cursor at 300 changes nothing, because that op is
// still to come.
TEST(SyncRun, ANoteFromAnOlderVersionPullsAgain) {
  struct Row {
    const char* name;
    int64_t noted, cursor, from;
  };
  const Row rows[] = {
      {"note at 1", 1, 40, 0}, {"note below the cursor", 20, 40, 19}, {"note past the cursor", 500, 300, 300}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    SyncBed bed;
    Catalog cat = bed.open("a.db");
    ASSERT_TRUE(cat.set_pull_cursor(row.cursor));
    ASSERT_TRUE(cat.note_unreadable(row.noted, 1));
    auto report = bed.client.sync(cat);
    ASSERT_TRUE(report) << report.error();
    auto pulls = bed.server.requests("GET", bed.ops_path());
    ASSERT_EQ(pulls.size(), 1u);
    EXPECT_EQ(pulls[0].query, fmt::format("after={}&limit=5000", row.from));
    // The run has used the note up. If it stayed, later runs would go back to the same place again
    // and again.
    auto note = cat.take_unreadable(catalog::kOpFormatLevel);
    ASSERT_TRUE(note);
    EXPECT_FALSE(*note);
  }
}

TEST(SyncRun, TwoCatalogsConvergeThroughTheServer) {
  SyncBed bed;
  Catalog a = bed.open("a.db");
  Catalog b = bed.open("b.db");
  ASSERT_TRUE(a.commit_all(keywords(700, 0x700)));
  ASSERT_TRUE(b.commit_all(keywords(300, 0x800)));
  // Faults the client must survive by running again.
  bed.server.fault("POST", bed.ops_path(), Fault::reply(503).header("retry-after", "1").once());
  bed.server.fault("GET", bed.ops_path(), Fault::truncate(40).once());
  // Three turns each, a first, leave room for the failed runs and for a last pull of what the
  // other pushed.
  for (int round = 0; round < 6; ++round) {
    Catalog& cat = round % 2 ? b : a;
    auto r = bed.client.sync(cat);
    if (!r) {
      // The errors allowed are those that running again can cure: told to wait, or a broken
      // connection.
      EXPECT_TRUE(r.error().kind == Error::Kind::Wait || r.error().kind == Error::Kind::Network) << r.error();
    }
  }
  EXPECT_EQ(bed.pending(a), 0u);
  EXPECT_EQ(bed.pending(b), 0u);
  EXPECT_EQ(bed.log.size(bed.lib), 1000u);
  auto da = dump_synced(a.conn);
  EXPECT_EQ(da.size(), 1000u);  // one row a keyword
  EXPECT_EQ(da, dump_synced(b.conn));
}

TEST(SyncRun, TrimsAtMostHourly) {
  SyncBed bed;
  Catalog cat = bed.open("a.db");
  EXPECT_FALSE(bed.client.last_trim());
  ASSERT_TRUE(bed.client.sync(cat));
  auto first = bed.client.last_trim();
  ASSERT_TRUE(first);
  // One second short of the hour leaves the trim time as it was; the next second makes 3600, which
  // is enough.
  bed.clock.advance(std::chrono::seconds(3599));
  ASSERT_TRUE(bed.client.sync(cat));
  EXPECT_EQ(bed.client.last_trim(), first);
  bed.clock.advance(std::chrono::seconds(1));
  ASSERT_TRUE(bed.client.sync(cat));
  EXPECT_EQ(bed.client.last_trim(), *first + std::chrono::seconds(3600));
}

TEST(SyncRun, AFailedTrimIsLoggedAndWaitsAnHour) {
  SyncBed bed;
  auto conn = catalog::Connection::open((bed.dir / "a.db").string());
  ASSERT_TRUE(conn);
  // With a timeout of 0 a blocked write fails at once, instead of waiting for a lock that this
  // same thread has to release.
  auto cat = Catalog::init(std::move(*conn), bed.library, {.busy_timeout_ms = 0});
  ASSERT_TRUE(cat) << cat.error().display();
  // Another connection holds the write lock through the run: the trim can't start.
  auto other = catalog::Connection::open((bed.dir / "a.db").string());
  ASSERT_TRUE(other);
  // BEGIN IMMEDIATE takes SQLite's write lock without writing anything. The run has no ops to
  // store and still succeeds.
  ASSERT_TRUE(other->exec("BEGIN IMMEDIATE"));
  LogCapture logs;
  ASSERT_TRUE(bed.client.sync(*cat));
  EXPECT_EQ(logs.matching("op log not trimmed: ").size(), 1u);
  // A failed trim sets the time too, so the next try comes after an hour and not with the next
  // run.
  auto first = bed.client.last_trim();
  ASSERT_TRUE(first);
  ASSERT_TRUE(other->exec("COMMIT"));
  bed.clock.advance(std::chrono::seconds(3599));
  ASSERT_TRUE(bed.client.sync(*cat));
  EXPECT_EQ(bed.client.last_trim(), first);
  bed.clock.advance(std::chrono::seconds(1));
  ASSERT_TRUE(bed.client.sync(*cat));
  EXPECT_EQ(bed.client.last_trim(), *first + std::chrono::seconds(3600));
  // Still the one message from the first run: by the later trim the lock was free.
  EXPECT_EQ(logs.matching("op log not trimmed").size(), 1u);
}

}  // namespace
}  // namespace brisolt::sync
