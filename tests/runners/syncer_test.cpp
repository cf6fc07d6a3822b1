// Two machines of one account, each with its own catalog and Syncer, through the loopback server
// and its live socket, on one manual clock.
#include <gtest/gtest.h>

#include <chrono>

#include "catalog/catalog.h"
#include "runners/sync_runner.h"
#include "support/fixtures.h"
#include "support/manual_clock.h"
#include "support/server/library_log.h"
#include "support/server/live_notes.h"
#include "support/server/server.h"

namespace brisolt::desktop::sync {
namespace {

using namespace std::chrono_literals;
namespace srv = brisolt::testing::server;

struct Machine {
  std::filesystem::path path;
  std::optional<catalog::Catalog> catalog;  // the "interface thread's" connection
  std::string token;
  std::optional<Syncer> syncer;
};

class Syncers : public ::testing::Test {
 protected:
  brisolt::testing::ManualClock clock;
  srv::AccountServer server;
  srv::LibraryLog log{server};
  srv::LiveNotes notes{server, &log};
  brisolt::testing::TempDir dir;
  std::string email = "ana@example.com";
  model::LibraryId library = model::LibraryId::generate();
  Machine a, b;

  void SetUp() override {
    server.add_library(email, library.to_string(), "Photos");
    for (auto* m : {&a, &b}) {
      m->path = dir.path() / (m == &a ? "a.sqlite" : "b.sqlite");
      auto conn = catalog::Connection::open(m->path.string());
      ASSERT_TRUE(conn);
      auto cat = catalog::Catalog::init(std::move(*conn), library);
      ASSERT_TRUE(cat) << cat.error().display();
      m->catalog.emplace(std::move(*cat));
      m->token = server.add_device(email, m == &a ? "Studio" : "Laptop", m->catalog->device.to_string());
    }
  }
  void TearDown() override {
    std::vector<std::shared_ptr<Running>> running;
    for (auto* m : {&a, &b})
      if (m->syncer) running.push_back(m->syncer->running);
    a.syncer.reset();
    b.syncer.reset();
    for (auto& r : running) r->await_none();
  }

  void start(Machine& m) {
    Options options;
    options.clock = clock.steady();
    options.live_read_timeout = 20s;
    const std::string tag = &m == &a ? "a" : "b";
    media::MediaPaths paths{m.path, dir.path() / ("previews-" + tag), dir.path() / ("originals-" + tag),
                            std::make_shared<std::atomic<bool>>(false)};
    m.syncer.emplace(Syncer::start(m.path, std::move(paths), brisolt::sync::Credentials{server.url(), email, m.token},
                                   nullptr, options));
  }
  // Moves the manual clock in quarter seconds whenever both sync threads and both media threads
  // are idle, until `done` holds; false when `budget` of manual time passes first.
  bool drive(const std::function<bool()>& done, std::chrono::seconds budget = 60s) {
    const auto until = clock.now() + budget;
    while (clock.now() < until) {
      clock.await_idle(4);
      if (done()) return true;
      clock.advance(250ms);
    }
    return done();
  }
  static std::optional<int> rating(Machine& m, const model::AssetId& id) {
    auto rows = m.catalog->list_assets(catalog::query::AssetFilter{});
    if (!rows) return std::nullopt;
    for (const auto& r : *rows)
      if (r.id == id) return static_cast<int>(r.rating.value());
    return std::nullopt;
  }
};

TEST_F(Syncers, ALiveNoteNudgesARunThatBringsTheRatingOver) {
  const model::AssetId photo;
  ASSERT_TRUE(a.catalog->commit_all({model::AssetCreate{photo, model::AssetMeta{}}}));
  start(a);
  start(b);
  notes.await_connected(library.to_string(), 2);
  ASSERT_TRUE(drive([&] { return rating(b, photo) == 0; })) << "the photo came over in the first runs";
  ASSERT_TRUE(drive([&] {
    return a.syncer->status().live && b.syncer->status().live &&
           std::holds_alternative<Phase::Idle>(a.syncer->status().phase.value) &&
           std::holds_alternative<Phase::Idle>(b.syncer->status().phase.value);
  }));
  b.syncer->changed->store(false);

  // The edit on A, nudged as the application does after a commit.
  const auto t0 = clock.now();
  ASSERT_TRUE(a.catalog->commit_all({model::AssetSet{photo, model::RatingValue{model::Rating::try_from(4).value()}}}));
  a.syncer->nudge();
  // The note travels in real time while the manual clock runs on; B's periodic run would come 900 s
  // after its last, so an arrival within 600 s came by the nudge.
  ASSERT_TRUE(drive([&] { return b.syncer->changed->load(); }, 600s));
  const auto arrived = clock.now() - t0;
  // The frame loop takes the flag and refreshes: the rating is there.
  EXPECT_TRUE(b.syncer->changed->exchange(false));
  EXPECT_EQ(rating(b, photo), 4);
  // A's nudge delay, then B's after the server's note (B may already be due): far from 900 s.
  EXPECT_GE(arrived, 1500ms) << "not before A's nudge delay";
  EXPECT_LT(arrived, 600s);
  EXPECT_GE(b.syncer->status().pulled, 2u);
  EXPECT_FALSE(a.syncer->changed->load()) << "A's own edit is no change from elsewhere";
}

// Connecting again replaces the runners without waiting for them on the calling (interface)
// thread, even while one of them is inside a transfer the server never ends: the stop cuts the
// transfer short, the old runners end by themselves, and the new ones begin after them, so one
// catalog never has two sets pushing and pulling.
TEST_F(Syncers, ReplacingARunningSyncerNeverWaitsForItsThreads) {
  // The media runner's first request, the account's facts: its head, then nothing.
  server.fault("GET", "/v1/me", srv::Fault::stall(0).once());
  start(a);
  notes.await_connected(library.to_string(), 1);
  server.await_stalled(1);
  const std::shared_ptr<Running> first = a.syncer->running;
  const std::shared_ptr<std::atomic<bool>> first_stop = a.syncer->stop;
  ASSERT_EQ(first->threads(), 3);
  Options options;
  options.clock = clock.steady();
  media::MediaPaths paths{a.path, dir.path() / "previews-a", dir.path() / "originals-a",
                          std::make_shared<std::atomic<bool>>(false)};
  // Returns at once: before, it joined the runners and so waited for the stalled reply.
  *a.syncer = Syncer::start(a.path, std::move(paths), brisolt::sync::Credentials{server.url(), email, a.token}, nullptr,
                            options);
  first->await_none();
  EXPECT_EQ(server.stalled(), 1u) << "the transfer ended at this side's stop, the server still holds it";
  EXPECT_TRUE(first_stop->load());
  EXPECT_NE(a.syncer->running, first);
  EXPECT_FALSE(a.syncer->stop->load());
  // The new runners work: their socket connects (one machine: its sync and media threads wait).
  notes.await_connected(library.to_string(), 1);
  for (const auto until = clock.now() + 60s; !a.syncer->status().live && clock.now() < until;) {
    clock.await_idle(2);
    clock.advance(250ms);
  }
  EXPECT_TRUE(a.syncer->status().live);
}

}  // namespace
}  // namespace brisolt::desktop::sync
