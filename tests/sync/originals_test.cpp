/*
 * Exercises how originals return to this computer, singly through bring_back and in passes through
 * fetch_originals, from a nearby machine or from the archive. A scripted FakeNearby is held at
 * gates while the test thread moves the bed's clock; await_waits comes before an advance that is
 * meant to end a wait, or time would jump before the code under test sleeps. Results are read from
 * the catalog's paths and marks, the folder, the server's requests and the reported progress.
 * Timeouts follow the bed's clock, while dates and the age of marks follow the wall clock, which
 * FetchTest sets separately.
 */
#include "sync/originals.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <fstream>
#include <future>
#include <set>

#include "base/clock.h"
#include "support/gate.h"
#include "support/log_capture.h"
#include "sync/media_bed.h"

namespace brisolt::sync {
namespace {

namespace fs = std::filesystem;
using catalog::query::MediaFile;
using testing::server::Fault;
using namespace std::chrono_literals;

// A view without a copy, so the bytes must live until the sink has returned.
std::span<const uint8_t> originals_span(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// A file that can't be opened reads as an empty string, so a comparison with the photo's bytes
// also shows that the file is there.
std::string read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Folders are not listed, so a root with nothing but empty day folders gives an empty set. A root
// not made yet does too; without the check the iterator would throw.
std::set<std::string> tree(const fs::path& root) {
  std::set<std::string> out;
  if (!fs::exists(root)) return out;
  for (const auto& e : fs::recursive_directory_iterator(root))
    if (e.is_regular_file()) out.insert(fs::relative(e.path(), root).string());
  return out;
}

using testing::Gate;

using Behaviour = std::function<IoResult<Found>(std::string_view, const Sink&, const std::function<void(uint64_t)>&,
                                                const std::function<void(std::string_view)>&)>;

// fetch notes the hash it was asked for and leaves the rest to behaviour, which a test must set
// before the race starts. Behaviour may then run on another thread than the test's.
class FakeNearby : public Nearby {
 public:
  std::atomic<bool> reachable{true};
  Behaviour behaviour;
  Gate* on_destroy = nullptr;  // opened when the last holder, a race thread maybe, lets go

  // Runs on whichever thread drops the last shared_ptr, so an open gate proves that no race thread
  // holds the fake any more.
  ~FakeNearby() override {
    if (on_destroy) on_destroy->open();
  }

  bool any() override { return reachable; }
  IoResult<Found> fetch(std::string_view blake3, const Sink& sink, const std::function<void(uint64_t)>& progress,
                        const std::function<void(std::string_view)>& name) override {
    {
      // The lock is released before behaviour runs. Behaviour may stand at a gate for a long time,
      // and asked() would be stuck with it.
      std::lock_guard lock(mu_);
      asked_.emplace_back(blake3);
    }
    return behaviour(blake3, sink, progress, name);
  }
  std::vector<std::string> asked() {
    std::lock_guard lock(mu_);
    return asked_;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> asked_;
};

// Sends bytes as a nearby machine does: into the sink, then the count.
IoResult<void> send(const Sink& sink, const std::function<void(uint64_t)>& progress, std::string_view bytes) {
  // A refused write ends the transfer before any count is reported. This is how a sender learns
  // that the race went on without it.
  if (auto w = sink(originals_span(bytes)); !w) return w;
  progress(bytes.size());
  return {};
}

struct ProgressCall {
  uint64_t done, total;
  std::optional<std::string> from;
};

class OriginalsTest : public ::testing::Test, public MediaBed {
 protected:
  fs::path originals = dir / "originals";
  std::shared_ptr<FakeNearby> fake = std::make_shared<FakeNearby>();
  std::vector<ProgressCall> calls;
  // Guards calls while a run is on, since progress may come from its threads. Tests read calls
  // without it once the run has returned.
  std::mutex calls_mu;

  Photo add_bytes(std::string bytes, std::optional<model::CaptureTime> capture = std::nullopt) {
    Spec s;
    s.bytes = std::move(bytes);
    s.capture = capture;
    return add(s);
  }
  // Stores the photo's true bytes under its hash. A test that wants a wrong answer puts other
  // bytes there itself.
  void archive(const Photo& p) { store.put(lib, "archive", p.blake3, p.bytes); }

  BringProgress progress() {
    return [this](uint64_t done, uint64_t total, std::optional<std::string_view> from) {
      std::lock_guard lock(calls_mu);
      // The name arrives as a view that may end with the call, so it is copied.
      calls.push_back({done, total, from ? std::optional<std::string>(*from) : std::nullopt});
    };
  }
  // The path the catalog has recorded for the asset's first file, not a look at the disk.
  std::optional<std::string> local_path(const Photo& p) {
    auto files = cat.media_files_of(p.asset);
    EXPECT_TRUE(files);
    return files && !files->empty() ? (*files)[0].path : std::nullopt;
  }
  size_t archive_gets(const Photo& p) { return server.requests("GET", media_path("media/archive/" + p.blake3)).size(); }
  std::future<Result<uint64_t>> start_bring_back(const Photo& p) {
    // The asset id is copied because the thread may start after this function has returned. The
    // future's destructor waits for the run, so whatever the run needs in order to finish must
    // have happened by then.
    return std::async(std::launch::async, [this, asset = p.asset] {
      // Its own connection, as the original fetcher has.
      catalog::Catalog own = open("catalog.db");
      return bring_back(own, *media, asset, originals, progress());
    });
  }
  // Waits until every race thread using the fake has ended (the media holds it too).
  static void await_race_end(std::shared_ptr<FakeNearby>& nearby, std::shared_ptr<Media>& m) {
    // The media and the caller's pointer both own the fake, so both are reset; what remains are
    // race threads, and the last to let go opens the gate. A behaviour that uses a test's locals
    // by reference has to be over before those locals go.
    Gate gone;
    nearby->on_destroy = &gone;
    m.reset();
    nearby.reset();
    gone.wait();
  }
  // The partial files left in the originals folder.
  size_t partials() {
    size_t n = 0;
    for (const auto& f : tree(originals))
      if (fs::path(f).filename().string().starts_with(".brisolt-")) ++n;
    return n;
  }
};

// A photo with a recorded path needs no download: the result is 0 and progress is reported once,
// as 0 of 0.
TEST_F(OriginalsTest, NothingMissing) {
  const Photo p = add(Spec{.bytes = "abc", .local = "/p/IMG.JPG"});
  auto n = bring_back(cat, *media, p.asset, originals, progress());
  ASSERT_TRUE(n) << n.error();
  EXPECT_EQ(*n, 0u);
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].done, 0u);
  EXPECT_EQ(calls[0].total, 0u);
  EXPECT_FALSE(calls[0].from);
  // The account is asked even when nothing has to come, and the pause that holds back fetching
  // passes is off again afterwards.
  EXPECT_EQ(server.requests("GET", "/v1/me").size(), 1u);
  EXPECT_FALSE(media->paused);

  // The account's error comes back, and the pause is lifted.
  clock.advance(600s);
  server.fault("GET", "/v1/me", Fault::reply(500, "down").once());
  auto failed = bring_back(cat, *media, p.asset, originals, progress());
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().display(), "server refused: 500 down");
  EXPECT_FALSE(media->paused);
}

TEST_F(OriginalsTest, StraightFromTheArchive) {
  store.set_account(1, 10);
  const Photo a = add_bytes(random_bytes(200'000, 1), model::CaptureTime::make(2023, 5, 1, 9, 0, 0));
  archive(a);
  auto n = bring_back(cat, *media, a.asset, originals, progress());
  ASSERT_TRUE(n) << n.error();
  EXPECT_EQ(*n, 1u);
  // The folders come from the capture time, first the year and then the day. A photo without one
  // goes to "undated".
  const fs::path want = originals / "2023" / "2023-05-01" / "IMG.JPG";
  EXPECT_EQ(local_path(a), want.string());
  EXPECT_EQ(read(want), a.bytes);
  EXPECT_EQ(calls.back().done, 200'000u);
  for (const auto& c : calls) EXPECT_FALSE(c.from);
  EXPECT_FALSE(media->paused);

  // Without an archive and without nearby machines nothing comes.
  store.set_account(1, 0);
  clock.advance(600s);
  const Photo b = add_bytes(random_bytes(1000, 2));
  // The archive does hold this photo, but with an archive size of 0 in the account it isn't asked
  // for it.
  archive(b);
  EXPECT_EQ(*bring_back(cat, *media, b.asset, originals, progress()), 0u);
  EXPECT_EQ(archive_gets(b), 0u);
  EXPECT_EQ(local_path(b), std::nullopt);

  // A checksum that differs is a bad reply naming the file; nothing is recorded.
  store.set_account(1, 10);
  clock.advance(600s);
  const Photo c = add(Spec{.bytes = random_bytes(1000, 3), .name = "C.JPG"});
  // Other bytes of the same length under C's hash: the size fits, so it is the checksum that has
  // to catch them.
  store.put(lib, "archive", c.blake3, random_bytes(1000, 4));
  auto bad = bring_back(cat, *media, c.asset, originals, progress());
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().display(), "bad reply: C.JPG: the download doesn't match the photo (checksum)");
  EXPECT_EQ(local_path(c), std::nullopt);
  EXPECT_EQ(partials(), 0u);
}

TEST_F(OriginalsTest, AnArchiveDownloadIsHeldToTheCatalogsSize) {
  store.set_account(1, 10);
  const Photo p = add(Spec{.bytes = random_bytes(1024, 9), .name = "SMALL.JPG"});
  archive(p);
  // The right bytes first, then no end.
  server.fault("GET", media_path("media/archive/" + p.blake3), Fault::endless(200, p.bytes, size_t{512} << 20));
  auto got = bring_back(cat, *media, p.asset, originals, progress());
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().display(), "bad reply: SMALL.JPG: the download is larger than the photo (1024 bytes)");
  // Stopped at the first piece past the size: what the sockets' buffers held, never the ceiling.
  EXPECT_LT(server.endless_bytes(), size_t{32} << 20);
  EXPECT_EQ(local_path(p), std::nullopt);
  // Neither a partial file nor a finished one is left behind.
  EXPECT_TRUE(tree(originals).empty());
}

TEST_F(OriginalsTest, ALinkPlantedAsThePartialFileIsNeverWrittenThrough) {
  store.set_account(1, 10);
  struct Row {
    const char* name;
    bool target_exists;
  };
  // Writing through the link would overwrite the first target and create the second, so the rows
  // check one for its content and the other for not existing.
  const Row rows[] = {{"to a file of the user's", true}, {"to a name not made yet", false}};
  uint32_t seed = 20;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    clock.advance(600s);
    // Members in braces are evaluated in order, so the name already sees the raised seed: the
    // first photo is made with 21 and called L21.JPG.
    const Photo p = add(Spec{.bytes = random_bytes(70'000, ++seed), .name = fmt::format("L{}.JPG", seed)});
    archive(p);
    const fs::path victim = dir / fmt::format("victim{}", seed);
    if (row.target_exists) testing::write_file(victim, "keep me");
    // This has to be the very name the download uses, with the first 16 characters of the hash.
    // Under another name the link would just lie beside the download and prove nothing.
    const fs::path partial = originals / "undated" / fmt::format(".brisolt-{}-dl.part", p.blake3.substr(0, 16));
    fs::create_directories(partial.parent_path());
    fs::create_symlink(victim, partial);
    auto n = bring_back(cat, *media, p.asset, originals, progress());
    ASSERT_TRUE(n) << n.error();
    EXPECT_EQ(*n, 1u);
    EXPECT_EQ(read(originals / "undated" / fmt::format("L{}.JPG", seed)), p.bytes);
    EXPECT_EQ(fs::exists(victim), row.target_exists);
    if (row.target_exists) {
      EXPECT_EQ(read(victim), "keep me");
    }
    // symlink_status looks at the name itself; a check that follows links would report on the
    // target.
    EXPECT_FALSE(fs::is_symlink(fs::symlink_status(partial)));
  }
}

TEST_F(OriginalsTest, ANearbyMacSendingAtHalfASecondIsWaitedFor) {
  store.set_account(2, 10);
  media->set_nearby(fake);
  const Photo p = add_bytes(random_bytes(500'000, 5));
  archive(p);
  // go holds the sender back for the first half second, sent tells that 1000 bytes are written,
  // and finish holds the remaining bytes.
  Gate go, sent, finish;
  fake->behaviour = [&](std::string_view, const Sink& sink, const std::function<void(uint64_t)>& progress,
                        const std::function<void(std::string_view)>& name) -> IoResult<Found> {
    go.wait();
    name("Attic");
    if (auto w = send(sink, progress, std::string_view(p.bytes).substr(0, 1000)); !w) return std::unexpected(w.error());
    sent.open();
    finish.wait();
    if (auto w = send(sink, progress, std::string_view(p.bytes).substr(1000)); !w) return std::unexpected(w.error());
    return Found::Delivered;
  };
  auto running = start_bring_back(p);
  // The number is the total of waits so far. Each step waits for the next one, so the race is
  // asleep when time moves.
  clock.await_waits(1);
  clock.advance(500ms);  // nothing yet at half a second
  clock.await_waits(2);
  go.open();
  sent.wait();
  // 500 + 400 is 900 ms. A silent machine has lost by 850 ms, as the next test shows, so it is the
  // 1000 bytes that keep this one in the race.
  clock.advance(400ms);  // past the head start, but bytes came
  clock.await_waits(3);
  // 10 s is below the 15 s without data after which a transfer is given up.
  clock.advance(10s);  // slow, not stalled
  clock.await_waits(4);
  finish.open();
  auto n = running.get();
  ASSERT_TRUE(n) << n.error();
  EXPECT_EQ(*n, 1u);
  EXPECT_EQ(archive_gets(p), 0u);
  EXPECT_EQ(read(*local_path(p)), p.bytes);
  EXPECT_EQ(calls.front().from, std::nullopt);
  EXPECT_LE(calls.back().done, 500'000u);
  std::set<std::string> names;
  for (size_t i = 1; i + 1 < calls.size(); ++i) names.insert(calls[i].from.value_or("<none>"));
  EXPECT_TRUE(names.contains("Attic"));
  names.erase("");
  names.erase("Attic");
  EXPECT_TRUE(names.empty());
  EXPECT_EQ(partials(), 0u);
}

TEST_F(OriginalsTest, ASilentNearbyMacLosesToTheArchive) {
  store.set_account(2, 10);
  media->set_nearby(fake);
  const Photo p = add_bytes(random_bytes(100'000, 6));
  archive(p);
  // Keeps the sender from giving a byte until the archive has delivered.
  Gate late;
  fake->behaviour = [&](std::string_view, const Sink& sink, const std::function<void(uint64_t)>& progress,
                        const std::function<void(std::string_view)>&) -> IoResult<Found> {
    late.wait();
    if (auto w = send(sink, progress, p.bytes); !w) return std::unexpected(w.error());
    return Found::Delivered;
  };
  auto running = start_bring_back(p);
  clock.await_waits(1);
  // At exactly 800 ms the race waits again; 50 ms more and the archive is asked.
  clock.advance(800ms);  // not more than the head start yet
  clock.await_waits(2);
  clock.advance(50ms);
  auto n = running.get();
  ASSERT_TRUE(n) << n.error();
  EXPECT_EQ(*n, 1u);
  EXPECT_EQ(archive_gets(p), 1u);
  EXPECT_EQ(read(*local_path(p)), p.bytes);
  // The late sender's next write fails; its partial file goes.
  late.open();
  await_race_end(fake, media);
  EXPECT_EQ(partials(), 0u);
  // One file, the archive's copy: the late sender added none beside it.
  EXPECT_EQ(tree(originals).size(), 1u);
}

TEST_F(OriginalsTest, AStalledNearbyTransferIsGivenUp) {
  for (bool with_archive : {true, false}) {
    SCOPED_TRACE(with_archive ? "with an archive" : "without an archive");
    testing::LogCapture log;
    store.set_account(2, with_archive ? 10 : 0);
    clock.advance(600s);
    // Each turn needs its own fake and media, because await_race_end lets both go.
    auto nearby = std::make_shared<FakeNearby>();
    auto m = make_media();
    m->set_nearby(nearby);
    const Photo p = add_bytes(random_bytes(100'000, with_archive ? 7 : 8));
    archive(p);
    Gate sent, release;
    nearby->behaviour = [&](std::string_view, const Sink& sink, const std::function<void(uint64_t)>& progress,
                            const std::function<void(std::string_view)>&) -> IoResult<Found> {
      if (auto w = send(sink, progress, std::string_view(p.bytes).substr(0, 1000)); !w)
        return std::unexpected(w.error());
      sent.open();
      release.wait();
      if (auto w = send(sink, progress, std::string_view(p.bytes).substr(1000)); !w) return std::unexpected(w.error());
      return Found::Delivered;
    };
    // The clock keeps the waits of the earlier turn, so this turn's are counted from here.
    const size_t waits = clock.deadlines().size();
    auto running = std::async(std::launch::async, [&] {
      catalog::Catalog own = open("catalog.db");
      return bring_back(own, *m, p.asset, originals, progress());
    });
    sent.wait();
    clock.await_waits(waits + 1);
    // The 1000 bytes are noticed when this wait ends, and the count of silence starts there: 14 s
    // is one short of the limit, and one second more makes the 15 s at which the transfer is given
    // up.
    clock.advance(1s);  // bytes seen
    clock.await_waits(waits + 2);
    clock.advance(14s);  // 14 s without a new byte
    clock.await_waits(waits + 3);
    clock.advance(1s);
    auto n = running.get();
    ASSERT_TRUE(n) << n.error();
    // Without an archive the stall leaves nothing to try, yet bring_back succeeds with 0: a silent
    // machine is not an error of the call.
    EXPECT_EQ(*n, with_archive ? 1u : 0u);
    EXPECT_EQ(archive_gets(p), with_archive ? 1u : 0u);
    EXPECT_EQ(local_path(p).has_value(), with_archive);
    EXPECT_EQ(log.matching("not from another computer: no data for 15 s; gave up").size(), 1u);
    // Wakes the sender so that its thread can end. It uses this turn's photo and gates by
    // reference, so it has to be gone before they are.
    release.open();
    await_race_end(nearby, m);
    EXPECT_EQ(partials(), 0u);
  }
}

TEST_F(OriginalsTest, NearbyFailuresAndRefusals) {
  // A broken transfer is logged, while NotThere and Unreachable are ordinary answers and are not.
  // With an archive the photo then comes from there; without one the call still succeeds and
  // brings 0.
  struct Case {
    const char* label;
    uint64_t archive_gb;
    IoResult<Found> answer;
    uint64_t brought;
    size_t logged;
  };
  const Case cases[] = {
      {"fails, archive", 10, std::unexpected(base::IoError{"connection lost", ECONNRESET}), 1, 1},
      {"not there, archive", 10, Found::NotThere, 1, 0},
      {"unreachable, archive", 10, Found::Unreachable, 1, 0},
      {"not there, no archive", 0, Found::NotThere, 0, 0},
      {"fails, no archive", 0, std::unexpected(base::IoError{"connection lost", ECONNRESET}), 0, 1},
  };
  uint32_t seed = 100;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    testing::LogCapture log;
    store.set_account(2, c.archive_gb);
    clock.advance(600s);
    auto m = make_media();
    auto nearby = std::make_shared<FakeNearby>();
    m->set_nearby(nearby);
    // A second source is refused. That the first stays in use shows below, where it is the one
    // asked.
    EXPECT_FALSE(m->set_nearby(fake));
    nearby->behaviour = [&](auto...) { return c.answer; };
    const Photo p = add_bytes(random_bytes(5000, ++seed));
    archive(p);
    // No clock step is needed: the answer wakes the wait.
    auto n = bring_back(cat, *m, p.asset, originals, progress());
    ASSERT_TRUE(n) << n.error();
    EXPECT_EQ(*n, c.brought);
    // One entry: a failed transfer is not tried again within the same call.
    EXPECT_EQ(nearby->asked(), std::vector<std::string>{p.blake3});
    EXPECT_EQ(log.matching("not from another computer: connection lost").size(), c.logged);
    EXPECT_EQ(partials(), 0u);
  }
}

// ---- fetching originals ---------------------------------------------------------------------

// 2025-06-15T12:00:00Z.
constexpr int64_t kOriginalsNow = 1'749'988'800;

// A clock that stands still at the given second until another one is installed.
base::WallClockFn at(int64_t seconds) {
  return [seconds] { return base::WallTime{seconds, 0}; };
}

std::optional<model::CaptureTime> day(int y, unsigned m, unsigned d) {
  return model::CaptureTime::make(y, m, d, 0, 0, 0);
}

class FetchTest : public OriginalsTest {
 protected:
  base::ScopedWallClock wall{at(kOriginalsNow)};
  // Filled without a lock from within the pass, so it may be read only after the pass has
  // returned.
  std::vector<MediaEvent> events;
  // The pass gets a pointer to this flag, so the flag has to outlive it.
  std::atomic<bool> stop{false};

  FetchArgs args() {
    FetchArgs a;
    a.folder = originals;
    a.stop = &stop;
    a.report = [this](const MediaEvent& e) { events.push_back(e); };
    return a;
  }
  // Counts from the last events.clear(), so a test with several passes clears in between.
  size_t fetched() {
    return static_cast<size_t>(std::count_if(events.begin(), events.end(), [](const MediaEvent& e) {
      return std::holds_alternative<MediaEvent::OriginalFetched>(e.event);
    }));
  }
  std::vector<std::string> names(const std::vector<MediaFile>& files) {
    std::vector<std::string> out;
    for (const auto& f : files) out.push_back(f.name);
    return out;
  }
  void opened(const Photo& p, int64_t days_ago) {
    std::vector<std::string> keys{p.asset.to_string()};
    // The mark takes its time from the wall clock, so the clock goes back for the write and then
    // forward again.
    set_now(kOriginalsNow - days_ago * 86'400);
    ASSERT_TRUE(cat.media_mark("opened", keys, "opened"));
    set_now(kOriginalsNow);
  }
  // The wall clock stays installed (a nested scoped clock would restore the system's).
  static void set_now(int64_t seconds) { base::set_wall_clock(at(seconds)); }
};

// The date is 15 June 2025. Thirty days back is 16 May, which still belongs here, and 15 May does
// not. Having been opened 13 days ago keeps an old photo here, 15 days ago no longer does; a pick,
// an edit or a kept album does so without any date.
TEST_F(FetchTest, WhatBelongsHere) {
  add(Spec{.bytes = "old", .name = "old", .capture = day(2025, 5, 6)});
  const Photo opened_13 = add(Spec{.bytes = "o13", .name = "opened 13 days ago", .capture = day(2025, 5, 6)});
  const Photo opened_15 = add(Spec{.bytes = "o15", .name = "opened 15 days ago", .capture = day(2025, 5, 6)});
  add(Spec{.bytes = "pick", .name = "picked", .pick = true});
  add(Spec{.bytes = "dev", .name = "developed", .develop = true});
  const Photo kept = add(Spec{.bytes = "kept", .name = "in a kept album"});
  add(Spec{.bytes = "recent", .name = "29 days", .capture = day(2025, 5, 17)});
  add(Spec{.bytes = "cutoff", .name = "cutoff day", .capture = day(2025, 5, 16)});
  add(Spec{.bytes = "before", .name = "day before cutoff", .capture = day(2025, 5, 15)});
  add(Spec{.bytes = "local", .name = "here already", .capture = day(2025, 6, 1), .local = "/p/x"});
  // The same bytes as the photo of 17 May, so the same hash. Of the two the later capture, 10
  // June, is chosen.
  add(Spec{.bytes = "recent", .name = "duplicate of 29 days", .capture = day(2025, 6, 10)});
  add(Spec{.bytes = "none", .name = "undated, nothing"});
  opened(opened_13, 13);
  opened(opened_15, 15);

  FetchArgs a = args();
  // An asset listed here belongs whatever its date, and goes to the front.
  a.stored = {kept.asset};
  auto some = select_originals(cat, a, true, false);
  ASSERT_TRUE(some) << some.error();
  // Kept albums first, then latest capture first, undated last; one copy per hash.
  EXPECT_EQ(names(some->files), (std::vector<std::string>{"in a kept album", "duplicate of 29 days", "cutoff day",
                                                          "opened 13 days ago", "developed", "picked"}));

  // all lifts the conditions but not the other rules: the photo that is here already stays out,
  // and equal hashes still give one copy.
  a.all = true;
  auto all = select_originals(cat, a, true, false);
  ASSERT_TRUE(all);
  // Photos with equal dates come last added first: opened 15 days ago, opened 13 days ago, old.
  // The undated ones at the end follow the same order.
  EXPECT_EQ(names(all->files),
            (std::vector<std::string>{"in a kept album", "duplicate of 29 days", "cutoff day", "day before cutoff",
                                      "opened 15 days ago", "opened 13 days ago", "old", "undated, nothing",
                                      "developed", "picked"}));
}

TEST_F(FetchTest, FromTheArchiveWithAbsentMarks) {
  store.set_account(1, 10);
  // The copy is older: the newer photo of the two is the one fetched.
  const Photo dup = add(Spec{.bytes = random_bytes(3000, 1), .name = "a copy.jpg", .capture = day(2025, 5, 30)});
  const Photo a = add(Spec{.bytes = dup.bytes, .name = "a.jpg", .capture = day(2025, 6, 1)});
  const Photo b = add(Spec{.bytes = random_bytes(3000, 2), .name = "b.jpg", .capture = day(2025, 6, 2)});
  archive(a);
  auto r = fetch_originals(cat, *media, args());
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(fetched(), 1u);
  EXPECT_EQ(read(*local_path(a)), a.bytes);
  EXPECT_EQ(local_path(dup), std::nullopt);
  EXPECT_EQ(local_path(b), std::nullopt);
  auto archive_marks = *cat.media_ledger("archive");
  // "sent" means that the archive holds the file, "absent" that it was asked and does not. Just
  // "absent" keeps a file from being asked about for a while.
  EXPECT_EQ(archive_marks.at(a.blake3).state, "sent");
  EXPECT_EQ(archive_marks.at(b.blake3).state, "absent");
  ASSERT_FALSE(events.empty());
  const auto* first = std::get_if<MediaEvent::Progress>(&events[0].event);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->label, "Bringing originals here");
  EXPECT_EQ(first->total, 2u);  // b is asked about, a is fetched; the copy is left

  // Ten minutes later b is not asked about (the copy, still missing here, is); 31 minutes after
  // its mark it is.
  auto asked = [&] {
    std::vector<std::string> keys;
    for (const auto& r : server.requests("POST", media_path("media/have"))) {
      const json::Value body = *json::parse(r.body);
      for (const auto& k : body.find("keys")->as_array()) keys.push_back(k.as_string());
    }
    return keys;
  };
  events.clear();
  server.clear_log();
  set_now(kOriginalsNow + 600);
  ASSERT_TRUE(fetch_originals(cat, *media, args()));
  // a is here by now and b is still marked, which leaves the copy's hash alone.
  EXPECT_EQ(asked(), std::vector<std::string>{dup.blake3});
  EXPECT_EQ(fetched(), 1u);
  EXPECT_EQ(read(*local_path(dup)), dup.bytes);
  // Stored while the mark still stands, so the next question about b, after the mark has run out,
  // gets a yes.
  archive(b);
  server.clear_log();
  set_now(kOriginalsNow + 31 * 60);
  ASSERT_TRUE(fetch_originals(cat, *media, args()));
  EXPECT_EQ(asked(), std::vector<std::string>{b.blake3});
  EXPECT_EQ(read(*local_path(b)), b.bytes);
}

// A freeing pass killed between its unlink and its commit (or a file removed by hand) leaves a
// recorded path to nothing: the file counts as not here and comes back.
TEST_F(FetchTest, ARecordedPathWhoseFileIsGoneIsFetchedAgain) {
  store.set_account(1, 10);
  const fs::path day_folder = originals / "2025" / "2025-06-01";
  // The day folder is made but the file is not: add records the path without writing there, as the
  // assertion below confirms.
  fs::create_directories(day_folder);
  const Photo a = add(Spec{.bytes = random_bytes(3000, 5),
                           .name = "a.jpg",
                           .capture = day(2025, 6, 1),
                           .local = (day_folder / "a.jpg").string()});
  archive(a);
  ASSERT_FALSE(fs::exists(day_folder / "a.jpg"));
  ASSERT_TRUE(fetch_originals(cat, *media, args()));
  EXPECT_EQ(fetched(), 1u);
  const auto path = local_path(a);
  ASSERT_TRUE(path);
  EXPECT_EQ(read(*path), a.bytes);
}

TEST_F(FetchTest, ADownloadPastTheCatalogsSizeIsNotFiled) {
  store.set_account(1, 10);
  const Photo p = add(Spec{.bytes = random_bytes(1024, 5), .name = "p.jpg", .capture = day(2025, 6, 1)});
  archive(p);
  server.fault("GET", media_path("media/archive/" + p.blake3), Fault::endless(200, p.bytes, size_t{512} << 20));
  testing::LogCapture logs;
  // Unlike bring_back, a pass does not fail over one bad download: it logs the error, files
  // nothing and returns normally.
  auto r = fetch_originals(cat, *media, args());
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(fetched(), 0u);
  EXPECT_EQ(logs.matching("the download is larger than the photo (1024 bytes)").size(), 1u);
  EXPECT_LT(server.endless_bytes(), size_t{32} << 20);
  EXPECT_EQ(local_path(p), std::nullopt);
  EXPECT_TRUE(tree(originals).empty());
}

TEST_F(FetchTest, BatchesOfTwoHundred) {
  store.set_account(1, 10);
  std::vector<model::OpBody> bodies;
  // 201 is one more than a batch holds, so a second question with a single hash must follow.
  for (int i = 0; i < 201; ++i) {
    const auto asset = model::AssetId::generate();
    model::AssetMeta meta;
    meta.capture_time = day(2025, 6, 1);
    model::FileMeta f;
    f.file = model::FileId::generate();
    // Each number gives its own hash. Equal hashes would count as one photo, and the second batch
    // would not come.
    f.blake3 = blake3_of(fmt::format("photo {}", i));
    f.size = 7;
    f.name = "p.jpg";
    bodies.push_back(model::AssetCreate{asset, meta});
    bodies.push_back(model::FileAdd{asset, f});
  }
  ASSERT_TRUE(cat.commit_all(std::move(bodies)));
  ASSERT_TRUE(fetch_originals(cat, *media, args()));
  const auto asked = server.requests("POST", media_path("media/have"));
  ASSERT_EQ(asked.size(), 2u);
  auto keys = [](const auto& r) { return json::parse(r.body)->find("keys")->as_array().size(); };
  EXPECT_EQ(keys(asked[0]), 200u);
  EXPECT_EQ(keys(asked[1]), 1u);
  // Each hash asked about has its mark, those of the second batch included. The archive holds none
  // of them, so nothing is downloaded.
  EXPECT_EQ(cat.media_ledger("archive")->size(), 201u);
  EXPECT_EQ(fetched(), 0u);
}

TEST_F(FetchTest, TheFreeSpaceFloor) {
  store.set_account(1, 10);
  constexpr uint64_t GB = 1'000'000'000;
  // The catalog is told 3 GB while the bytes are 100, so the room needed is reckoned from the
  // catalog's size and nothing large has to be moved.
  const Photo first =
      add(Spec{.bytes = random_bytes(100, 1), .name = "3GB", .capture = day(2025, 6, 2), .claimed_size = 3 * GB});
  const Photo second =
      add(Spec{.bytes = random_bytes(100, 2), .name = "4GB", .capture = day(2025, 6, 1), .claimed_size = 4 * GB});
  archive(first);
  archive(second);
  struct Case {
    const char* label;
    std::vector<std::optional<uint64_t>> free;
    size_t fetched;
  };
  // A photo needs the floor plus its own size: 20 + 3 = 23 GB for the first, 20 + 4 = 24 GB for
  // the second. Exactly that much is enough, one byte less is not, and an unknown amount holds
  // nothing back.
  const Case cases[] = {
      {"25 then 22 GB free", {25 * GB, 22 * GB}, 1},
      {"22.999 GB free", {23 * GB - 1}, 0},
      {"exactly floor plus size", {23 * GB, 24 * GB}, 2},
      {"unknown", {std::nullopt, std::nullopt}, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    events.clear();
    // Paths, marks and files all go, so each case starts with both photos still to fetch.
    ASSERT_TRUE(cat.conn.exec("DELETE FROM local_files"));
    ASSERT_TRUE(cat.conn.exec("DELETE FROM media_ledger"));
    fs::remove_all(originals);
    size_t probes = 0;
    FetchArgs a = args();
    a.floor = 20 * GB;
    // at() throws if the pass asks more often than the case lists. The case with one entry thus
    // shows that the pass ends at the first photo without room and does not try the next.
    a.probe = [&]() -> std::optional<uint64_t> { return c.free.at(probes++); };
    ASSERT_TRUE(fetch_originals(cat, *media, a));
    EXPECT_EQ(fetched(), c.fetched);
    // The first photo has the later capture, so it is the one that comes when there is room for
    // one.
    EXPECT_EQ(local_path(first).has_value(), c.fetched >= 1);
  }

  // A set stop flag ends the pass before the first file.
  events.clear();
  ASSERT_TRUE(cat.conn.exec("DELETE FROM local_files"));
  stop = true;
  ASSERT_TRUE(fetch_originals(cat, *media, args()));
  EXPECT_EQ(fetched(), 0u);
}

TEST_F(FetchTest, NearbyFirstThenTheArchive) {
  store.set_account(2, 10);
  media->set_nearby(fake);
  const Photo near = add(Spec{.bytes = random_bytes(2000, 1), .name = "near", .capture = day(2025, 6, 3)});
  const Photo not_there = add(Spec{.bytes = random_bytes(2000, 2), .name = "not there", .capture = day(2025, 6, 2)});
  const Photo unreachable =
      add(Spec{.bytes = random_bytes(2000, 3), .name = "unreachable", .capture = day(2025, 6, 1)});
  archive(not_there);
  archive(unreachable);
  fake->behaviour = [&](std::string_view blake3, const Sink& sink, const std::function<void(uint64_t)>& progress,
                        const std::function<void(std::string_view)>& name) -> IoResult<Found> {
    // The two refusals differ in what they say: NotThere is about the file, Unreachable is about
    // the computer.
    if (blake3 == not_there.blake3) return Found::NotThere;
    if (blake3 == unreachable.blake3) return Found::Unreachable;
    name("Attic");
    if (auto w = send(sink, progress, near.bytes); !w) return std::unexpected(w.error());
    return Found::Delivered;
  };
  ASSERT_TRUE(fetch_originals(cat, *media, args()));
  EXPECT_EQ(fetched(), 3u);
  for (const Photo* p : {&near, &not_there, &unreachable}) EXPECT_EQ(read(*local_path(*p)), p->bytes);
  auto nearby_marks = *cat.media_ledger("nearby");
  // One mark, for the file that a reachable computer said it lacks. The unreachable one says
  // nothing about its file, and the delivered one needs no mark.
  EXPECT_EQ(nearby_marks.size(), 1u);
  EXPECT_EQ(nearby_marks.at(not_there.blake3).state, "absent");
  auto archive_marks = *cat.media_ledger("archive");
  // The archive is asked about this photo too, although a computer delivers it.
  EXPECT_EQ(archive_marks.at(near.blake3).state, "absent");  // asked, not held
  EXPECT_EQ(archive_marks.at(not_there.blake3).state, "sent");
  EXPECT_EQ(archive_marks.at(unreachable.blake3).state, "sent");
  EXPECT_EQ(archive_gets(near), 0u);
}

// The computer that holds the original is closed, though still listed: its transfer sends not one
// byte and is given up after 15 s. That says nothing about the file, so no "absent" mark keeps it
// from being asked again; and once the archive reports the file, its old "absent" mark goes.
TEST_F(FetchTest, AComputerThatSentNothingLeavesNoMarkAndTheArchiveLiftsItsOwn) {
  store.set_account(2, 10);
  media->set_nearby(fake);
  const Photo p = add(Spec{.bytes = random_bytes(4000, 9), .name = "p.jpg", .capture = day(2025, 6, 3)});
  Gate release;
  // Set by the test thread and read on the sender's, hence atomic.
  std::atomic<int> round{0};
  fake->behaviour = [&](std::string_view, const Sink& sink, const std::function<void(uint64_t)>& progress,
                        const std::function<void(std::string_view)>&) -> IoResult<Found> {
    if (round == 0) {  // closed: nothing comes, the connection attempt hangs
      release.wait();
      return Found::Unreachable;
    }
    if (auto w = send(sink, progress, p.bytes); !w) return std::unexpected(w.error());
    return Found::Delivered;
  };
  const size_t waits = clock.deadlines().size();
  auto running = std::async(std::launch::async, [&] {
    catalog::Catalog own = open("catalog.db");
    return fetch_originals(own, *media, args());
  });
  clock.await_waits(waits + 1);
  // One jump past the 15 s is enough, since no byte has come that would start the count anew.
  clock.advance(16s);
  // Nothing was fetched, and the pass still succeeds.
  ASSERT_TRUE(running.get());
  release.open();
  EXPECT_EQ(local_path(p), std::nullopt);
  auto nearby_marks = *cat.media_ledger("nearby");
  EXPECT_FALSE(nearby_marks.contains(p.blake3)) << "an unreachable computer marks nothing";
  // The archive did answer, and it did not hold the file, so here a mark is right.
  EXPECT_EQ(cat.media_ledger("archive")->at(p.blake3).state, "absent");

  // Ten minutes later the holder is open again and has backed the file up; it comes from that
  // computer, and the archive's report lifts the mark.
  archive(p);
  round = 1;
  // Ten minutes is still within the life of the archive's mark. The file is tried all the same
  // because no nearby mark stands against it, and the archive is asked again along the way.
  set_now(kOriginalsNow + 600);
  events.clear();
  ASSERT_TRUE(fetch_originals(cat, *media, args()));
  EXPECT_EQ(fetched(), 1u);
  EXPECT_EQ(read(*local_path(p)), p.bytes);
  EXPECT_EQ(archive_gets(p), 0u);
  EXPECT_EQ(cat.media_ledger("archive")->at(p.blake3).state, "sent");
}

TEST_F(FetchTest, WaitsWhileAnOriginalIsBroughtBack) {
  store.set_account(1, 10);
  const Photo p = add(Spec{.bytes = random_bytes(2000, 1), .capture = day(2025, 6, 3)});
  archive(p);
  // The flag is set by hand here, as if bring_back were at work on another photo.
  media->paused = true;
  const size_t waits = clock.deadlines().size();
  auto running = std::async(std::launch::async, [&] {
    catalog::Catalog own = open("catalog.db");
    return fetch_originals(own, *media, args());
  });
  // The pass looks at the flag again after a short wait. The first 100 ms wake it, it finds the
  // flag still set and sleeps anew, which is the second wait.
  clock.await_waits(waits + 1);
  clock.advance(100ms);
  clock.await_waits(waits + 2);
  EXPECT_EQ(archive_gets(p), 0u);
  // Cleared before the clock moves, so the wait that ends next finds the flag off and the download
  // starts.
  media->paused = false;
  clock.advance(100ms);
  ASSERT_TRUE(running.get());
  EXPECT_EQ(read(*local_path(p)), p.bytes);
}

// With neither an archive nor a reachable computer the pass ends before it asks or reports
// anything.
TEST_F(FetchTest, NoSourceDoesNothing) {
  add(Spec{.bytes = "x", .capture = day(2025, 6, 3)});
  ASSERT_TRUE(fetch_originals(cat, *media, args()));
  EXPECT_TRUE(events.empty());
  EXPECT_TRUE(server.requests("POST", media_path("media/have")).empty());
  // A nearby source that reaches no computer counts as no source.
  fake->reachable = false;
  media->set_nearby(fake);
  ASSERT_TRUE(fetch_originals(cat, *media, args()));
  EXPECT_TRUE(events.empty());
}

TEST(FreeBytesTest, AFolderNotMadeYetIsOnItsParentsVolume) {
  testing::TempDir dir;
  auto here = free_bytes(dir.path());
  ASSERT_TRUE(here);
  EXPECT_GT(*here, 0u);
  // Neither of these two folders exists, so the search has to climb more than one level to find a
  // volume to measure.
  EXPECT_TRUE(free_bytes(dir.path() / "originals" / "2024"));
}

}  // namespace
}  // namespace brisolt::sync
