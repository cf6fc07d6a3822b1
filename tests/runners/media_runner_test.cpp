/*
 * Drives a media cycle with passes the test answers itself, and checks the order of calls, the
 * state left on the status board and the length of the waits. A test sets answers in the fixture,
 * parts() wires them into CycleParts, and Cycle::once() runs passes that note their names for
 * taken_calls() to drain. Time comes from a manual clock, so a wait of a minute costs no real time
 * and its steps can be counted. The rest covers the repaint limiter, the counts of albums kept
 * here on a catalog in a temporary folder, and run() on its own thread against a loopback server.
 */
#include "runners/media_runner.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "catalog/catalog.h"
#include "support/fixtures.h"
#include "support/log_capture.h"
#include "support/manual_clock.h"
#include "support/server/media_store.h"
#include "support/server/server.h"
#include "sync/archive.h"
#include "sync/auth.h"
#include "sync/previews.h"

namespace brisolt::desktop::media {
namespace {

brisolt::sync::Share share_of(std::string collection) {
  brisolt::sync::Share s;
  s.collection = std::move(collection);
  return s;
}

using namespace std::chrono_literals;
using brisolt::sync::Error;
using brisolt::sync::FetchArgs;
using brisolt::sync::FreeArgs;
using brisolt::sync::MediaEvent;
using brisolt::sync::Report;
using brisolt::sync::Result;
using brisolt::testing::ManualClock;
namespace srv = brisolt::testing::server;

peers::NearbyMac mac(std::string name, bool reachable) {
  peers::NearbyMac m;
  m.name = std::move(name);
  m.reachable = reachable;
  return m;
}

catalog::Catalog new_catalog(const std::filesystem::path& path) {
  auto conn = catalog::Connection::open(path.string());
  EXPECT_TRUE(conn);
  auto cat = catalog::Catalog::init(std::move(*conn), model::LibraryId::generate());
  EXPECT_TRUE(cat) << cat.error().display();
  return std::move(*cat);
}

// A cycle whose account work is played by the test: each pass notes its call and answers what
// the test set.
class CycleTest : public ::testing::Test {
 protected:
  // A wait on this clock moves the time forward by itself, so cycle.wait(60s) returns on the
  // test's own thread with 60 s passed. Tests that need a wait to block make a second ManualClock
  // without Jump. Members are initialised in declaration order: the session needs the server and
  // clock above it, and media needs the session and cat.
  ManualClock clock{ManualClock::Waits::Jump};
  srv::AccountServer server;  // never asked: the passes are the test's
  brisolt::testing::TempDir dir;
  catalog::Catalog cat = new_catalog(dir / "catalog.db");
  std::shared_ptr<brisolt::sync::Session> session = std::make_shared<brisolt::sync::Session>(
      brisolt::sync::Credentials{server.url(), "ana@example.com", "token"}, clock.steady());
  std::shared_ptr<brisolt::sync::Media> media = *brisolt::sync::Media::create(session, cat.library, cat.device);
  std::shared_ptr<Requests> requests = std::make_shared<Requests>(clock.steady());
  std::shared_ptr<std::atomic<bool>> stop = std::make_shared<std::atomic<bool>>(false);
  std::stop_source stop_source;
  std::shared_ptr<std::atomic<bool>> optimize = std::make_shared<std::atomic<bool>>(false);
  // Atomic because the progress sink may repaint from several worker threads at once.
  std::atomic<int> repaints_now{0}, repaints_later{0}, flushes{0};
  // The first callback is the immediate repaint, the second the deferred one. The status, its
  // mutex and the changed flag are held by shared pointers, so the copy of the board given to a
  // Cycle writes the same state that board.copy() reads here.
  StatusBoard board{std::make_shared<std::mutex>(), std::make_shared<MediaStatus>(),
                    std::make_shared<std::atomic<bool>>(false), [this] { ++repaints_now; },
                    [this] { ++repaints_later; }};
  std::shared_ptr<BroughtBack> brought = std::make_shared<BroughtBack>();

  // Guards calls and the read of macs in the macs pass, because some tests run the cycle on a
  // second thread.
  std::mutex mu;
  std::vector<std::string> calls;
  // With one device nearby transfer does not start, and with an allowance of 0 there is no backup.
  // A test that wants either raises the value first.
  Result<std::uint64_t> devices = 1;
  Result<std::uint64_t> gb = 0;
  bool nearby_starts = true;
  std::vector<peers::NearbyMac> macs;
  std::function<void()> on_macs;                                // when the list is read
  std::deque<Result<void>> previews, archives, frees, fetches;  // then successes
  // Makes the archive pass call its tick once, which runs the freeing step in the middle of the
  // backup.
  bool archive_ticks = false;
  std::vector<FreeArgs> free_args;
  std::vector<FetchArgs> fetch_args;
  std::vector<MediaEvent> from_previews;  // sent to the sink by the preview pass
  CycleHooks hooks;

  // KEEP_UNDECIDED outlives each fixture, so it is reset before and after every test here.
  // Otherwise a test that leaves it true would stop the freeing in the next one.
  void SetUp() override { KEEP_UNDECIDED.store(false); }
  void TearDown() override { KEEP_UNDECIDED.store(false); }

  void note(std::string call) {
    std::lock_guard lock(mu);
    calls.push_back(std::move(call));
  }
  // Takes one answer per call from the front of the queue; an empty queue means success. One
  // queued error therefore fails exactly one call, and the calls after it succeed.
  static Result<void> next(std::deque<Result<void>>& answers) {
    if (answers.empty()) return {};
    auto a = std::move(answers.front());
    answers.pop_front();
    return a;
  }
  // Hands over the noted calls and empties the list, so each check sees just what was called since
  // the previous one. Tests also use it to throw away the calls of a preparing cycle.
  std::vector<std::string> taken_calls() {
    std::lock_guard lock(mu);
    return std::exchange(calls, {});
  }

  // The lambdas capture this and read the answers when a pass runs, so devices, gb or macs may
  // change between cycles of one Cycle. hooks and the board are copied at this point: hooks must
  // be set before parts() is called to have an effect.
  CycleParts parts() {
    CycleParts p;
    p.originals = dir / "originals";
    p.optimize = optimize;
    p.catalog = &cat;
    p.media = media.get();
    p.requests = requests;
    p.stop = stop;
    p.stop_token = stop_source.get_token();
    p.board = board;
    p.flush_repaint = [this] { ++flushes; };
    p.clock = clock.steady();
    p.passes.devices = [this] {
      note("devices");
      return devices;
    };
    p.passes.archive_gb = [this] {
      note("archive_gb");
      return gb;
    };
    p.passes.start_nearby = [this] {
      note("start nearby");
      return nearby_starts;
    };
    p.passes.macs = [this] {
      note("macs");
      // Runs before the lock is taken and before macs is copied. A callback may thus replace macs
      // and have the new list returned by this same read, and it may call note() without locking
      // the mutex twice.
      if (on_macs) on_macs();
      std::lock_guard lock(mu);
      return macs;
    };
    p.passes.previews = [this](const Report& report) {
      note("previews");
      // The events reach the sink before the pass answers, as progress does in the middle of real
      // work.
      for (const auto& e : from_previews) report(e);
      return next(previews);
    };
    p.passes.archive = [this](const Report&, const std::function<void()>& tick) {
      note("archive");
      // Called before the answer is taken, so the freeing it causes is noted between "archive" and
      // the cycle's own freeing.
      if (archive_ticks) tick();
      return next(archives);
    };
    p.passes.free_up = [this](const FreeArgs& a) {
      // One freeing step makes two calls, a sweep and then one with a floor; the notes keep them
      // apart.
      note(a.sweep ? "free sweep" : "free floor");
      free_args.push_back(a);
      return next(frees);
    };
    p.passes.fetch_originals = [this](const FetchArgs& a) {
      note(a.all ? "fetch all" : "fetch kept");
      fetch_args.push_back(a);
      return next(fetches);
    };
    p.hooks = hooks;
    // A recognisable value, so the test can tell that this very probe was handed on in FreeArgs.
    p.probe = [] { return std::optional<std::uint64_t>(123); };
    p.brought_back = brought;
    return p;
  }
};

// A full cycle with a second device, a backup allowance and Optimize on, followed by one with
// Optimize off. The hooks are set first because parts() copies them.
TEST_F(CycleTest, OneCycleInOrderWithABackup) {
  devices = 2;
  gb = 50;
  optimize->store(true);
  archive_ticks = true;
  macs = {mac("Laptop", true)};
  hooks.publish_all = [this](catalog::Catalog&, brisolt::sync::Media&) -> Result<std::vector<brisolt::sync::Share>> {
    note("publish");
    return std::vector<brisolt::sync::Share>{share_of("album")};
  };
  hooks.serve_wanted = [this](catalog::Catalog&, brisolt::sync::Media&) -> Result<void> {
    note("serve wanted");
    return {};
  };
  hooks.update_web_index = [this](catalog::Catalog&, brisolt::sync::Media&) -> Result<void> {
    note("web index");
    return {};
  };
  // An old error is planted so that its absence after the cycle proves it was cleared.
  board.edit([](MediaStatus& s) { s.original_error = "old"; });
  Cycle cycle(parts());
  EXPECT_EQ(cycle.once(), 60s);
  // "free sweep" and "free floor" appear twice: the first pair comes from the tick inside the
  // archive pass, the second from the cycle's own step after the backup.
  EXPECT_EQ(taken_calls(), (std::vector<std::string>{"devices", "start nearby", "previews", "publish", "serve wanted",
                                                     "web index", "archive_gb", "macs", "archive", "free sweep",
                                                     "free floor", "free sweep", "free floor", "fetch kept"}));
  ASSERT_EQ(free_args.size(), 4u);
  // The sweep carries no floor; the call after it carries 20 GB, the same floor the fetch gets
  // below.
  EXPECT_EQ(free_args[0].floor, 0u);
  EXPECT_EQ(free_args[1].floor, 20'000'000'000u);
  EXPECT_EQ(free_args[0].folder, dir / "originals");
  ASSERT_TRUE(free_args[0].probe);
  EXPECT_EQ(free_args[0].probe(), 123u);
  ASSERT_EQ(fetch_args.size(), 1u);
  EXPECT_FALSE(fetch_args[0].all) << "Optimize fetches only what belongs here";
  EXPECT_EQ(fetch_args[0].floor, 20'000'000'000u);
  // Compares the addresses: the fetch watches the same flag that ends the runner, so raising it
  // also reaches a fetch under way.
  EXPECT_EQ(fetch_args[0].stop, stop.get());
  EXPECT_EQ(fetch_args[0].folder, dir / "originals");

  const MediaStatus s = board.copy();
  EXPECT_EQ(s.archive_gb, 50u);
  EXPECT_TRUE(s.peers_on);
  EXPECT_EQ(s.macs, macs);
  ASSERT_EQ(s.shares.size(), 1u);
  EXPECT_EQ(s.shares[0].collection, "album");
  EXPECT_EQ(s.preview_error, std::nullopt);
  EXPECT_EQ(s.original_error, std::nullopt) << "all three succeeded";
  EXPECT_EQ(s.stage, std::nullopt);

  // Nearby transfer stays started: the device count is not asked again.
  optimize->store(false);
  // The backup still ticks, but with Optimize off neither the tick nor the step after the backup
  // frees anything, and the fetch asks for all originals.
  EXPECT_EQ(cycle.once(), 60s);
  EXPECT_EQ(taken_calls(), (std::vector<std::string>{"previews", "publish", "serve wanted", "web index", "archive_gb",
                                                     "macs", "archive", "fetch all"}));
}

// A machine still pulling the account's operations (joining) publishes neither shared albums nor
// the web index: its albums could be half there.
TEST_F(CycleTest, NothingIsPublishedBeforeTheFirstPull) {
  hooks.publish_all = [this](catalog::Catalog&, brisolt::sync::Media&) -> Result<std::vector<brisolt::sync::Share>> {
    note("publish");
    return std::vector<brisolt::sync::Share>{share_of("album")};
  };
  hooks.serve_wanted = [this](catalog::Catalog&, brisolt::sync::Media&) -> Result<void> {
    note("serve wanted");
    return {};
  };
  hooks.update_web_index = [this](catalog::Catalog&, brisolt::sync::Media&) -> Result<void> {
    note("web index");
    return {};
  };
  const auto pulled = std::make_shared<std::atomic<bool>>(false);
  CycleParts p = parts();
  // The other tests leave pulled unset and their hooks still publish, so a missing flag does not
  // hold publishing back; a flag that is false does.
  p.pulled = pulled;
  Cycle cycle(std::move(p));
  EXPECT_EQ(cycle.once(), 60s);
  auto calls = taken_calls();
  EXPECT_EQ(std::ranges::count(calls, "publish"), 0);
  EXPECT_EQ(std::ranges::count(calls, "web index"), 0);
  EXPECT_EQ(std::ranges::count(calls, "serve wanted"), 1) << "answering what others asked for needs no pull";
  EXPECT_TRUE(board.copy().shares.empty());
  // The cycle shares this flag and reads it again on its next round, so publishing begins without
  // building a new Cycle.
  pulled->store(true);
  EXPECT_EQ(cycle.once(), 60s);
  calls = taken_calls();
  EXPECT_EQ(std::ranges::count(calls, "publish"), 1);
  EXPECT_EQ(std::ranges::count(calls, "web index"), 1);
}

TEST_F(CycleTest, HooksThatFailAreLoggedAndKeepTheShares) {
  // A share from an earlier success. A failing publish_all must leave it on the board rather than
  // replace it with an empty list.
  board.edit([](MediaStatus& s) { s.shares = {share_of("kept")}; });
  hooks.publish_all = [](catalog::Catalog&, brisolt::sync::Media&) -> Result<std::vector<brisolt::sync::Share>> {
    return std::unexpected(Error::network("down"));
  };
  hooks.serve_wanted = [](catalog::Catalog&, brisolt::sync::Media&) -> Result<void> {
    return std::unexpected(Error::bad_reply("odd"));
  };
  hooks.update_web_index = [](catalog::Catalog&, brisolt::sync::Media&) -> Result<void> {
    return std::unexpected(Error::refused(500, "no"));
  };
  brisolt::testing::LogCapture logs("warn,brisolt_desktop::media=debug");
  Cycle cycle(parts());
  // Three failed hooks neither end the cycle nor change the usual 60 s until the next one; each
  // just leaves its log line.
  EXPECT_EQ(cycle.once(), 60s);
  EXPECT_EQ(board.copy().shares[0].collection, "kept");
  EXPECT_EQ(logs.matching("shared albums: network: down").size(), 1u);
  EXPECT_EQ(logs.matching("previews wanted elsewhere: bad reply: odd").size(), 1u);
  EXPECT_EQ(logs.matching("library index for the web: server refused: 500 no").size(), 1u);
}

// The allowance stays 0 throughout. The planted error must survive, since without a backup the
// original steps do not write original_error, not even after a fetch that succeeds.
TEST_F(CycleTest, WithoutAllowanceOnlyAReachableMacIsFetchedFrom) {
  board.edit([](MediaStatus& s) { s.original_error = "old"; });
  optimize->store(true);
  Cycle cycle(parts());
  cycle.once();
  // "macs" is missing because one device does not start nearby transfer, and the list is not read
  // before it runs.
  EXPECT_EQ(taken_calls(), (std::vector<std::string>{"devices", "previews", "archive_gb"}))
      << "no machine reachable: nothing fetched, nothing freed";
  EXPECT_EQ(board.copy().original_error, "old");

  // A second machine, reachable: everything comes from it, still nothing is freed.
  devices = 2;
  macs = {mac("Attic", false), mac("Laptop", true)};
  cycle.once();
  // Optimize is on, yet the fetch is "fetch all": there is no backup that could hold the originals
  // not kept here.
  EXPECT_EQ(taken_calls(),
            (std::vector<std::string>{"devices", "start nearby", "previews", "archive_gb", "macs", "fetch all"}));
  EXPECT_EQ(board.copy().original_error, "old");

  // Not reachable: nothing.
  macs = {mac("Laptop", false)};
  fetches.push_back(std::unexpected(Error::network("never asked")));
  cycle.once();
  // "devices" is gone from the calls because nearby transfer started in the cycle before. The list
  // is still read, and its one machine being out of reach is enough to skip the fetch.
  EXPECT_EQ(taken_calls(), (std::vector<std::string>{"previews", "archive_gb", "macs"}));
}

TEST_F(CycleTest, AnAllowanceThatCannotBeReadCountsAsNone) {
  gb = std::unexpected(Error::network("down"));
  // A value other than 0, so the check below shows that the failed read overwrote it instead of
  // leaving it.
  board.edit([](MediaStatus& s) { s.archive_gb = 7; });
  optimize->store(true);
  Cycle cycle(parts());
  cycle.once();
  EXPECT_EQ(taken_calls(), (std::vector<std::string>{"devices", "previews", "archive_gb"}));
  EXPECT_EQ(board.copy().archive_gb, 0u);
}

// Freeing removes local originals, so it runs for just one of the four combinations: Optimize on
// and the choice no longer undecided. In the other three free_step succeeds without calling the
// pass.
TEST_F(CycleTest, FreeingNeedsOptimizeChosenAndDecided) {
  struct Row {
    const char* name;
    bool optimize;
    bool undecided;
    std::size_t frees;
  };
  const std::vector<Row> rows = {
      {"keep all", false, false, 0},
      {"optimize, still undecided", true, true, 0},
      {"keep all, undecided", false, true, 0},
      {"optimize chosen", true, false, 2},
  };
  const model::AssetId kept_album_photo, brought_photo;
  // parts() hands on the same shared object, so the photo added here joins the kept albums' photos
  // in FreeArgs::keep.
  brought->add(brought_photo);
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    KEEP_UNDECIDED.store(r.undecided);
    free_args.clear();
    Cycle cycle(parts());
    ASSERT_TRUE(cycle.free_step(r.optimize, {kept_album_photo}));
    ASSERT_EQ(free_args.size(), r.frees);
    if (r.frees == 0) continue;
    EXPECT_TRUE(free_args[0].sweep);
    EXPECT_FALSE(free_args[1].sweep);
    for (const auto& a : free_args) {
      EXPECT_EQ(a.keep, (std::unordered_set<model::AssetId>{kept_album_photo, brought_photo}))
          << "kept albums and originals brought back on request stay";
    }
  }
  // A failed sweep is returned without the floor call.
  KEEP_UNDECIDED.store(false);
  free_args.clear();
  // The sweep is the first call to take from the queue, so it gets this error. A single entry in
  // free_args then proves that the floor call was not made.
  frees.push_back(std::unexpected(Error::network("down")));
  Cycle cycle(parts());
  auto r = cycle.free_step(true, {});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), "network: down");
  EXPECT_EQ(free_args.size(), 1u);
}

// The error shown is the first in the order backup, freeing, fetching. The later steps still run:
// in the "backup first" row the fetch error is logged although "network: a" is what the board
// shows.
TEST_F(CycleTest, TheFirstErrorOfTheOriginalStepsIsShown) {
  gb = 10;
  optimize->store(true);
  struct Row {
    const char* name;
    std::deque<Result<void>> archives, frees, fetches;
    std::optional<std::string> want;
  };
  auto fail = [](const char* text) { return Result<void>(std::unexpected(Error::network(text))); };
  const std::vector<Row> rows = {
      {"all succeed", {}, {}, {}, std::nullopt},
      {"backup first", {fail("a")}, {fail("f")}, {fail("o")}, "network: a"},
      {"then freeing", {}, {fail("f")}, {fail("o")}, "network: f"},
      {"then fetching", {}, {}, {fail("o")}, "network: o"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    // Each row replaces the queues completely, so an answer left over from one row cannot reach
    // the next.
    archives = r.archives;
    frees = r.frees;
    fetches = r.fetches;
    brisolt::testing::LogCapture logs("warn");
    Cycle cycle(parts());
    cycle.once();
    EXPECT_EQ(board.copy().original_error, r.want);
    // A row that queues a fetch error expects exactly one log line, whether or not an earlier step
    // had already failed.
    EXPECT_EQ(logs.matching("bringing originals here: network: o").size(), r.fetches.empty() ? 0u : 1u);
  }
}

TEST_F(CycleTest, AFreeUpFailingInsideTheBackupIsLoggedAndTheBackupGoesOn) {
  gb = 10;
  optimize->store(true);
  archive_ticks = true;
  // The tick's sweep is the first free_up call of the cycle and takes this error. The step after
  // the backup finds the queue empty and succeeds, which leaves no error on the board.
  frees.push_back(std::unexpected(Error::network("tick")));
  brisolt::testing::LogCapture logs("warn");
  Cycle cycle(parts());
  cycle.once();
  EXPECT_EQ(logs.matching("freeing up space: network: tick").size(), 1u);
  EXPECT_EQ(board.copy().original_error, std::nullopt) << "the step after the backup succeeded";
}

// The device count is asked each cycle until nearby transfer has started. A failed count or a
// failed start leaves it off without an error, to be tried again in the next cycle.
TEST_F(CycleTest, NearbyTransferStartsOnceASecondDeviceIsThere) {
  Cycle cycle(parts());
  for (int i = 0; i < 2; ++i) {
    cycle.once();
    EXPECT_FALSE(board.copy().peers_on);
  }
  EXPECT_EQ(std::ranges::count(taken_calls(), std::string("start nearby")), 0);

  // The count fails, then the start fails: each is tried again next cycle.
  devices = std::unexpected(Error::network("down"));
  cycle.once();
  devices = 2;
  nearby_starts = false;
  cycle.once();
  EXPECT_FALSE(board.copy().peers_on);
  EXPECT_FALSE(cycle.nearby_on());
  nearby_starts = true;
  cycle.once();
  EXPECT_TRUE(board.copy().peers_on);
  auto seen = taken_calls();
  // Three counts since the last drain: the one that failed, the one followed by a failed start and
  // the one followed by a good start. That also makes two starts.
  EXPECT_EQ(std::ranges::count(seen, std::string("devices")), 3);
  EXPECT_EQ(std::ranges::count(seen, std::string("start nearby")), 2);
  cycle.once();
  seen = taken_calls();
  EXPECT_EQ(std::ranges::count(seen, std::string("devices")), 0) << "started for the runner's life";
}

TEST_F(CycleTest, APreviewErrorIsShownAndAServerWaitSetsTheWait) {
  Cycle cycle(parts());
  previews.push_back(std::unexpected(Error::network("down")));
  EXPECT_EQ(cycle.once(), 60s);
  EXPECT_EQ(board.copy().preview_error, "network: down");
  EXPECT_EQ(cycle.once(), 60s);
  EXPECT_EQ(board.copy().preview_error, std::nullopt);

  previews.push_back(std::unexpected(Error::wait("busy", 7200)));
  // A wait asked for by the server replaces the usual 60 s but is capped at one hour: 7200 s
  // becomes 3600 s.
  EXPECT_EQ(cycle.once(), 3600s);
  previews.push_back(std::unexpected(Error::wait("busy", 30)));
  // A shorter wait is taken as it is, even below the usual 60 s.
  EXPECT_EQ(cycle.once(), 30s);
  // Errors of other steps do not change the wait.
  gb = 10;
  // The raised allowance lets the archive pass run and return this error. Its 500 s must not
  // count, because the wait follows the preview pass alone.
  archives.push_back(std::unexpected(Error::wait("busy", 500)));
  EXPECT_EQ(cycle.once(), 60s);
}

TEST_F(CycleTest, TheStageIsClearedAfterThePreviewsAndTheOriginals) {
  // The preview pass reports this step through the sink, so a label is set during the cycle; the
  // check shows that it is gone once the cycle ends.
  from_previews = {MediaEvent{MediaEvent::Progress{1, 3, brisolt::sync::kFetchingPreviews}}};
  Cycle cycle(parts());
  cycle.once();
  EXPECT_EQ(board.copy().stage, std::nullopt);
  EXPECT_EQ(board.copy().stage_total, 3u) << "the counts stay; only the label goes";
}

TEST_F(CycleTest, TheWaitRunsInQuarterSecondsAndRefreshesTheMacsEveryTwoSeconds) {
  devices = 2;
  Cycle cycle(parts());
  cycle.once();
  // Drops the list read made by the cycle itself, so the count below covers the wait alone.
  taken_calls();
  const auto waits = clock.deadlines().size();
  const auto t0 = clock.now();
  EXPECT_TRUE(cycle.wait(60s));
  EXPECT_EQ(clock.now() - t0, 60s);
  // 60 s in steps of 250 ms makes 240 waits. A short step bounds how long a wake or a raised stop
  // flag can go unnoticed.
  EXPECT_EQ(clock.deadlines().size() - waits, 240u);
  const auto deadlines = clock.deadlines();
  // Every deadline is a whole number of steps from the start, so the steps do not drift over a
  // long wait.
  for (std::size_t i = waits; i < deadlines.size(); ++i) EXPECT_EQ((deadlines[i] - t0) % 250ms, 0ms);
  // One refresh in every eight steps: 240 / 8 = 30.
  EXPECT_EQ(std::ranges::count(taken_calls(), std::string("macs")), 30);
  // At least 240, since the cycle before the wait may have flushed too.
  EXPECT_GE(flushes.load(), 240) << "progress repaints left pending are painted while waiting";

  // Stored only when it changed.
  const int before = repaints_later.load();
  // The list is the same as before, so no repaint is asked for. The changed list below asks for
  // exactly one.
  cycle.refresh_macs();
  EXPECT_EQ(repaints_later.load(), before);
  macs = {mac("Laptop", true)};
  cycle.refresh_macs();
  EXPECT_EQ(repaints_later.load(), before + 1);
  EXPECT_EQ(board.copy().macs, macs);
}

TEST_F(CycleTest, AWakeEndsTheWaitWithinAStep) {
  devices = 2;
  Cycle cycle(parts());
  cycle.once();
  // A wake that came before the wait ends it before its first step.
  requests->wake();
  // The wake is remembered until a wait takes it. The clock not moving shows that it was checked
  // before the first step.
  auto t0 = clock.now();
  EXPECT_TRUE(cycle.wait(60s));
  EXPECT_EQ(clock.now(), t0);

  // A wake during the wait (here at the Mac list's refresh at 1.75 s) ends it at the next step.
  on_macs = [this] { requests->wake(); };
  t0 = clock.now();
  EXPECT_TRUE(cycle.wait(60s));
  // The wake comes during the refresh at 1.75 s; the step then under way still runs out, and the
  // wait ends at 2 s.
  EXPECT_EQ(clock.now() - t0, 2s);
  on_macs = nullptr;
  EXPECT_FALSE(requests->take_wake()) << "the runner took it";
}

// Without a backup, originals come only from a reachable machine: one that turns reachable while
// the runner waits ends the wait at the next step, and the next cycle fetches from it.
TEST_F(CycleTest, AMachineTurningReachableEndsTheWaitWithoutABackup) {
  struct Row {
    const char* name;
    std::uint64_t allowance;
    bool reachable_at_cycle;
    std::chrono::milliseconds waited;
  };
  const std::vector<Row> rows = {
      {"no backup, none reachable, then one is: the wait ends", 0, false, 2s},
      {"no backup, already reachable at the cycle: the wait runs its length", 0, true, 60s},
      {"a backup: the wait runs its length", 1, false, 60s},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    devices = 2;
    // An allowance of 1 is enough to count as a backup, and the third row then waits its full
    // length.
    gb = r.allowance;
    macs = {mac("Laptop", r.reachable_at_cycle)};
    // Clears the callback of the row before, so the coming cycle sees the machine as this row sets
    // it.
    on_macs = nullptr;
    Cycle cycle(parts());
    cycle.once();
    taken_calls();
    // At the first refresh of the wait (1.75 s) the machine is reachable.
    on_macs = [this] { macs = {mac("Laptop", true)}; };
    const auto t0 = clock.now();
    EXPECT_TRUE(cycle.wait(60s));
    EXPECT_EQ(clock.now() - t0, r.waited);
    on_macs = nullptr;
    if (r.allowance == 0 && !r.reachable_at_cycle) {
      cycle.once();
      const auto calls = taken_calls();
      EXPECT_NE(std::ranges::find(calls, std::string("fetch all")), calls.end()) << "the next cycle fetches";
      // Once fetched from, the machine staying reachable ends no further wait.
      const auto t1 = clock.now();
      EXPECT_TRUE(cycle.wait(60s));
      EXPECT_EQ(clock.now() - t1, 60s);
    }
  }
}

TEST_F(CycleTest, StopEndsTheWaitWithinAStep) {
  devices = 2;
  Cycle cycle(parts());
  cycle.once();
  on_macs = [this] { stop->store(true); };
  const auto t0 = clock.now();
  // A raised stop makes wait() return false, which tells it apart from a wait that ran out or was
  // woken. It is seen at the step after the refresh at 1.75 s.
  EXPECT_FALSE(cycle.wait(60s));
  EXPECT_EQ(clock.now() - t0, 2s);
}

TEST_F(CycleTest, TheLoopCyclesAfterAWakeAndEndsOnStop) {
  // This clock blocks its waiters until the test advances it, so the loop on the other thread
  // stands still at known points.
  ManualClock blocking;
  CycleParts p = parts();
  p.clock = blocking.steady();
  Cycle cycle(std::move(p));
  std::thread runner([&] { cycle.loop(); });
  // Once the runner is waiting on the clock, its first cycle is over and the calls can be counted
  // without a race.
  blocking.await_waiters(1);
  // Drains the list on each use, so every count covers the cycles since the previous count.
  auto count = [&] { return std::ranges::count(taken_calls(), std::string("previews")); };
  EXPECT_EQ(count(), 1);
  requests->wake();
  // One step is enough: the runner takes the wake when its current 250 ms are over and starts the
  // next cycle.
  blocking.advance(250ms);
  blocking.await_waits(2);  // the second cycle's wait began
  EXPECT_EQ(count(), 1) << "the second cycle began within a step of the wake";
  stop->store(true);
  // The flag alone does not interrupt a blocked step, so the clock has to finish it before the
  // loop can see the flag and end.
  blocking.advance(250ms);
  runner.join();
  EXPECT_EQ(count(), 0);
}

// The clock is not advanced here, so join() returns just because the stop token breaks into the
// blocked step; without that the test would hang.
TEST_F(CycleTest, TheStopTokenEndsAStepAtOnce) {
  ManualClock blocking;
  CycleParts p = parts();
  p.clock = blocking.steady();
  Cycle cycle(std::move(p));
  std::thread waiter([&] { EXPECT_FALSE(cycle.wait(60s)); });
  blocking.await_waiters(1);
  // Raised before the token, so the flag is already up when the waiting thread comes awake.
  stop->store(true);
  stop_source.request_stop();
  waiter.join();
}

// Feeds events straight into the sink, without a cycle, and checks the status, both kinds of
// repaint and the changed flag for each row.
TEST_F(CycleTest, TheProgressSink) {
  struct Row {
    const char* name;
    std::vector<MediaEvent> events;
    std::function<void(const MediaStatus&)> check;
    int now = 0;
    int later = 0;
    // Expected in the two rows where files have landed here, previews or an original; both also
    // repaint at once instead of later.
    bool changed = false;
  };
  using E = MediaEvent;
  const std::vector<Row> rows = {
      {"a stage",
       {E{E::Progress{3, 10, brisolt::sync::kBackingUp}}},
       [](const MediaStatus& s) {
         ASSERT_TRUE(s.stage);
         EXPECT_STREQ(*s.stage, "Backing up originals");
         EXPECT_EQ(s.stage_done, 3u);
         EXPECT_EQ(s.stage_total, 10u);
       },
       0,
       1},
      {"a step of no known name is left out",
       {E{E::Progress{3, 10, "Something else"}}},
       [](const MediaStatus& s) {
         // An unknown label leaves the whole event out: the counts stay 0 too, and no repaint is
         // asked for.
         EXPECT_EQ(s.stage, std::nullopt);
         EXPECT_EQ(s.stage_total, 0u);
       }},
      {"previews sent and fetched",
       {E{E::PreviewSent{}}, E{E::PreviewSent{}}, E{E::PreviewFetched{}}},
       [](const MediaStatus& s) {
         EXPECT_EQ(s.previews_sent, 2u);
         EXPECT_EQ(s.previews_fetched, 1u);
       },
       0,
       3},
      {"previews landed", {E{E::PreviewsArrived{}}}, [](const MediaStatus&) {}, 1, 0, true},
      {"an original fetched",
       {E{E::OriginalFetched{}}},
       [](const MediaStatus& s) { EXPECT_EQ(s.originals_fetched, 1u); },
       1,
       1,
       true},
      {"backed up: to back up never below 0",
       {E{E::ArchiveTotals{100, 30, 2}}, E{E::Archived{20}}, E{E::Archived{50}}},
       [](const MediaStatus& s) {
         // 100 already there plus 20 and 50 makes 170.
         EXPECT_EQ(s.archived_bytes, 170u);
         // 30 - 20 leaves 10, and the next 50 would go below zero. The count is unsigned, so it is
         // held at 0 instead of wrapping round.
         EXPECT_EQ(s.to_archive_bytes, 0u);
         EXPECT_EQ(s.cloud_only, 2u);
         EXPECT_EQ(s.backup_sent, 70u);
         ASSERT_EQ(s.pace.samples.size(), 2u);
         // Each Archived event adds a sample with the running total, 20 and then 20 + 50 = 70, not
         // with its own size.
         EXPECT_EQ(s.pace.samples.back().second, 70u);
       },
       0,
       3},
      {"freed",
       {E{E::Freed{2, 300}}, E{E::Freed{1, 50}}},
       [](const MediaStatus& s) {
         EXPECT_EQ(s.freed_count, 3u);
         EXPECT_EQ(s.freed_bytes, 350u);
       },
       0,
       2},
      {"preview totals",
       {E{E::PreviewTotals{40, 25}}},
       [](const MediaStatus& s) {
         EXPECT_EQ(s.previews_total, 40u);
         EXPECT_EQ(s.previews_done, 25u);
       },
       0,
       1},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    *board.status = MediaStatus{};
    // The board and the counters belong to the fixture, so each row has to start them afresh.
    board.changed->store(false);
    repaints_now = 0;
    repaints_later = 0;
    Cycle cycle(parts());
    const Report sink = cycle.sink();
    for (const auto& e : r.events) sink(e);
    r.check(board.copy());
    EXPECT_EQ(repaints_now.load(), r.now);
    EXPECT_EQ(repaints_later.load(), r.later);
    EXPECT_EQ(board.changed->load(), r.changed);
  }
}

TEST_F(CycleTest, AnOriginalFetchedRefreshesTheMacsWhileNearbyRuns) {
  devices = 2;
  macs = {mac("Laptop", false)};
  Cycle cycle(parts());
  cycle.once();
  macs = {mac("Laptop", true)};
  // Drops the list read of the cycle, so the one "macs" below is known to come from the event.
  taken_calls();
  cycle.handle(MediaEvent{MediaEvent::OriginalFetched{}});
  EXPECT_EQ(taken_calls(), std::vector<std::string>{"macs"});
  EXPECT_EQ(board.copy().macs, macs);
}

TEST_F(CycleTest, TheSinkTakesEventsFromSeveralThreads) {
  Cycle cycle(parts());
  const Report sink = cycle.sink();
  std::vector<std::thread> workers;
  for (int t = 0; t < 4; ++t)
    workers.emplace_back([&] {
      for (int i = 0; i < 500; ++i) {
        sink(MediaEvent{MediaEvent::Archived{1}});
        sink(MediaEvent{MediaEvent::PreviewSent{}});
      }
    });
  for (auto& w : workers) w.join();
  const MediaStatus s = board.copy();
  // Four threads with 500 events of 1 byte each make 2000; a lost update between threads would
  // show as less.
  EXPECT_EQ(s.backup_sent, 2000u);
  EXPECT_EQ(s.previews_sent, 2000u);
}

// A repaint at most once per 250 ms; what came between is painted later.
TEST(Coalesced, PaintsABurstOnce) {
  ManualClock clock;
  int painted = 0;
  Coalesced c([&] { ++painted; }, clock.steady());
  c.flush();
  EXPECT_EQ(painted, 0) << "nothing asked";
  c.request();
  EXPECT_EQ(painted, 1) << "the first after a quiet time at once";
  // Ten requests between 10 and 100 ms after the first paint all fall inside its 250 ms window.
  for (int i = 0; i < 10; ++i) {
    clock.advance(10ms);
    c.request();
  }
  EXPECT_EQ(painted, 1);
  c.flush();
  EXPECT_EQ(painted, 1) << "still inside the window";
  // 100 + 150 = 250 ms since the last paint: the window is over exactly now, and the flush paints
  // what was held back.
  clock.advance(150ms);
  c.flush();
  EXPECT_EQ(painted, 2) << "the burst's last state";
  c.flush();
  EXPECT_EQ(painted, 2) << "nothing pending";
  clock.advance(250ms);
  // A full window has passed since the last paint, so this request paints by itself and needs no
  // flush.
  c.request();
  EXPECT_EQ(painted, 3);
}

// Albums kept here and how many of their photos have everything here.
class StoredAlbumsTest : public ::testing::Test {
 protected:
  brisolt::testing::TempDir dir;
  catalog::Catalog cat = new_catalog(dir / "catalog.db");

  model::CollectionId album(const char* name) {
    model::CollectionId id;
    EXPECT_TRUE(
        cat.commit_all({model::CollectionCreate{id, std::nullopt, name, model::CollectionKind::manual, std::nullopt}}));
    return id;
  }
  // A photo in `in` with an original here or not, and optionally a second file.
  model::AssetId photo(const model::CollectionId& in, bool original_here,
                       std::optional<std::pair<model::FileRole, bool>> second = std::nullopt, bool trashed = false) {
    model::AssetId asset;
    std::vector<model::OpBody> ops{model::AssetCreate{asset, model::AssetMeta{}}};
    std::vector<catalog::LocalFile> local;
    // Adds a file to the photo, and records a local copy of it when `here` is true. It appends to
    // ops and local, which are committed together at the end.
    auto file = [&](model::FileRole role, bool here) {
      model::FileMeta f;
      f.role = role;
      // The file's own id serves as its hash, so no two files share content and each gets a path
      // of its own.
      f.blake3 = f.file.to_string();
      f.sha256 = "sha";
      f.size = 10;
      f.format = "jpeg";
      f.name = "IMG.JPG";
      ops.push_back(model::FileAdd{asset, f});
      // No file is written at this path: the counts under test come from what the catalog records,
      // not from the disk.
      if (here) local.push_back(catalog::LocalFile{f.file, (dir / f.blake3).string(), std::nullopt});
    };
    file(model::FileRole::original, original_here);
    if (second) file(second->first, second->second);
    ops.push_back(model::Membership{in, asset, true});
    // Comes after the asset's creation in the same commit, so the photo is a trashed member of the
    // album from the start.
    if (trashed) ops.push_back(model::AssetSet{asset, model::TrashedValue{true}});
    auto done = cat.commit_with_local(std::move(ops), local);
    EXPECT_TRUE(done) << done.error().display();
    return asset;
  }
  // Sets the state of one key under "stored". The key is free text, so a test can also mark
  // something that is not an album's id.
  void mark(const std::string& key, const char* state) {
    EXPECT_TRUE(cat.media_mark("stored", std::span(&key, 1), state));
  }
};

// The album exists and its photo lacks an original, but without a mark it does not count as kept.
TEST_F(StoredAlbumsTest, NothingKeptGivesNothing) {
  const auto a = album("Trip");
  photo(a, false);
  const StoredAlbums s = stored_albums(cat);
  EXPECT_TRUE(s.photos.empty());
  EXPECT_TRUE(s.albums.empty());
}

TEST_F(StoredAlbumsTest, CountsThePhotosWithEverythingHere) {
  const auto trip = album("Trip");
  std::unordered_set<model::AssetId> in_trip;
  for (int i = 0; i < 7; ++i) in_trip.insert(photo(trip, true));
  // These three make the expected {7, 10}: photos with everything here, out of all that are not
  // trashed. They still belong in s.photos although their originals are missing.
  for (int i = 0; i < 3; ++i) in_trip.insert(photo(trip, false));
  photo(trip, false, std::nullopt, true);  // trashed: not counted
  mark(trip.to_string(), "on");

  const auto pairs = album("Pairs");
  const auto with_alternate = photo(pairs, true, std::pair{model::FileRole::alternate, false});
  const auto with_sidecar = photo(pairs, true, std::pair{model::FileRole::sidecar, false});
  mark(pairs.to_string(), "on");

  const auto off = album("Off");
  photo(off, false);
  mark(off.to_string(), "off");
  const auto odd = album("Odd");
  photo(odd, false);
  // The state has to be exactly "on"; neither "off" nor this spelling keeps an album.
  mark(odd.to_string(), "On");
  const auto empty = album("Empty");
  // A kept album without photos still gets an entry, {0, 0}, rather than being left out.
  mark(empty.to_string(), "on");
  // A key that is not an album's id is passed over and does not spoil the result for the others.
  mark("not-an-album", "on");

  const StoredAlbums s = stored_albums(cat);
  using Counts = std::pair<std::uint64_t, std::uint64_t>;
  EXPECT_EQ(s.albums, (std::map<model::CollectionId, Counts>{
                          {trip, {7, 10}},
                          {pairs, {1, 2}},  // a missing alternate counts, a missing sidecar does not
                          {empty, {0, 0}},
                      }));
  // The set holds every untrashed photo of a kept album, complete or not, so the pair with its
  // alternate missing is in it as well.
  auto want = in_trip;
  want.insert(with_alternate);
  want.insert(with_sidecar);
  EXPECT_EQ(s.photos, want);
}

}  // namespace
}  // namespace brisolt::desktop::media

namespace brisolt::desktop::media {
namespace {

// The runner as the sync-media thread runs it: the sync library's passes against the loopback
// server, the fetcher threads beside it, and its end once stop is raised.
TEST(Run, TheRealPassesAndFetchersUntilStop) {
  ManualClock clock;
  srv::AccountServer server{srv::Options{.clock = clock.steady()}};
  srv::MediaStore store{server};
  brisolt::testing::TempDir dir;
  const std::string email = "ana@example.com";
  const model::LibraryId library = model::LibraryId::generate();
  const std::string lib = library.to_string();
  server.add_library(email, lib, "Photos");
  std::string device_token;
  std::string key;
  {
    // The scope closes this catalog before run() is given the same file by its path.
    auto conn = catalog::Connection::open((dir / "catalog.db").string());
    ASSERT_TRUE(conn);
    auto cat = catalog::Catalog::init(std::move(*conn), library);
    ASSERT_TRUE(cat);
    // Registers the catalog's own device id with the server; the session below signs in with the
    // token this returns.
    device_token = server.add_device(email, "Studio", cat->device.to_string());
    // A photo held on another machine, whose previews the server has.
    model::AssetId asset;
    model::FileMeta f;
    f.blake3 = std::string(64, 'a');
    f.sha256 = "sha";
    f.size = 10;
    f.format = "jpeg";
    f.name = "IMG.JPG";
    // The same key names the previews on the server and, after the fetch, in the local cache.
    key = f.blake3;
    ASSERT_TRUE(cat->commit_all({model::AssetCreate{asset, model::AssetMeta{}}, model::FileAdd{asset, f}}));
  }
  for (auto size : {imaging::PreviewSize::Thumb, imaging::PreviewSize::Large})
    store.put(lib, "preview", brisolt::sync::remote(key, size), "jpeg " + brisolt::sync::remote(key, size));
  const std::string wanted = std::string(64, 'b');  // asked for by the interface
  store.put(lib, "preview", brisolt::sync::remote(wanted, imaging::PreviewSize::Thumb), "wanted jpeg");
  store.set_account(1, 0);

  auto session = std::make_shared<brisolt::sync::Session>(brisolt::sync::Credentials{server.url(), email, device_token},
                                                          clock.steady());
  auto requests = std::make_shared<Requests>(clock.steady());
  auto stop = std::make_shared<std::atomic<bool>>(false);
  auto mu = std::make_shared<std::mutex>();
  auto status = std::make_shared<MediaStatus>();
  auto changed = std::make_shared<std::atomic<bool>>(false);
  std::stop_source stop_source;
  std::mutex painted_mu;
  std::condition_variable painted;
  jobs::Repaint repaint = [&] {
    // Taking the lock keeps a notification from falling between the waiter's check of the cache
    // and its going to sleep, where it would be lost and the test would hang.
    std::lock_guard lock(painted_mu);
    painted.notify_all();
  };
  RunOptions options;
  options.clock = clock.steady();
  options.stop_token = stop_source.get_token();
  options.repaint_later = [] {};
  options.start_nearby = [](const std::filesystem::path&, std::shared_ptr<brisolt::sync::Session>,
                            std::shared_ptr<std::atomic<bool>>) -> std::shared_ptr<peers::Nearby> {
    // The account has one device, so a call here is a failure in itself.
    ADD_FAILURE() << "one device: no nearby transfer";
    return nullptr;
  };
  MediaPaths paths{dir / "catalog.db", dir / "previews", dir / "originals", std::make_shared<std::atomic<bool>>(true)};
  // The thread uses this test's locals by reference, so it has to be joined before they go out of
  // scope.
  std::thread runner([&] { run(paths, session, requests, stop, mu, status, changed, repaint, std::move(options)); });

  clock.await_waiters(1);  // the first cycle is over and its wait began
  const imaging::PreviewCache cache(dir / "previews");
  {
    // The runner writes the status under this same mutex, so the test takes it for reading too.
    std::lock_guard lock(*mu);
    EXPECT_EQ(status->preview_error, std::nullopt);
    // One photo in two sizes, Thumb and Large.
    EXPECT_EQ(status->previews_fetched, 2u);
    EXPECT_EQ(status->archive_gb, 0u);
    EXPECT_FALSE(status->peers_on);
    EXPECT_EQ(status->stage, std::nullopt);
  }
  EXPECT_TRUE(changed->load()) << "the previews landed";
  EXPECT_TRUE(cache.get(key, imaging::PreviewSize::Thumb));
  EXPECT_TRUE(cache.get(key, imaging::PreviewSize::Large));

  // The preview fetchers serve the interface meanwhile.
  requests->want_preview(wanted, imaging::PreviewSize::Thumb);
  {
    std::unique_lock lock(painted_mu);
    // Checks the cache itself, so a repaint for another reason does not end the wait, and a
    // preview that has already landed needs no notification.
    painted.wait(lock, [&] { return cache.get(wanted, imaging::PreviewSize::Thumb).has_value(); });
  }

  stop->store(true);
  // The clock stands still, so the token is what gets the runner out of its step. The flag is
  // raised before it.
  stop_source.request_stop();
  runner.join();  // the fetchers were joined before it returned
  EXPECT_FALSE(std::filesystem::exists(dir / "originals")) << "nothing was fetched or freed";
}

}  // namespace
}  // namespace brisolt::desktop::media
