// A server that trickles its replies, one byte a second of the manual clock: every kind of media
// and snapshot transfer gives up on its own floor, and a stop ends each at once.
#include <gtest/gtest.h>

#include <condition_variable>
#include <functional>
#include <future>
#include <mutex>
#include <string>

#include "sync/media_bed.h"

namespace brisolt::sync {
namespace {

using namespace std::chrono_literals;
using testing::server::Fault;

// The manual clock as the client reads it: each reading is counted, so that the test moves the
// clock again only once the client's transfer loop has seen the last move.
class Observed {
 public:
  explicit Observed(testing::ManualClock& clock) : clock_(clock) {}
  base::Steady steady() {
    base::Steady inner = clock_.steady();
    return base::Steady{[this, now = inner.now] {
                          const base::SteadyTime t = now();
                          {
                            std::lock_guard lock(mu_);
                            ++reads_;
                          }
                          cv_.notify_all();
                          return t;
                        },
                        inner.wait_until};
  }
  uint64_t reads() {
    std::lock_guard lock(mu_);
    return reads_;
  }
  void finished() {
    {
      std::lock_guard lock(mu_);
      done_ = true;
    }
    cv_.notify_all();
  }
  bool done() {
    std::lock_guard lock(mu_);
    return done_;
  }
  void restart() {
    std::lock_guard lock(mu_);
    done_ = false;
  }
  // Until a reading after the `seen`th, or the call ended.
  void await_after(uint64_t seen) {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return reads_ > seen || done_; });
  }

 private:
  testing::ManualClock& clock_;
  std::mutex mu_;
  std::condition_variable cv_;
  uint64_t reads_ = 0;
  bool done_ = false;
};

struct Row {
  const char* name;
  std::string method;
  std::string path;
  std::string body;
  // The transfer, to its end: the error's display text, or "ok".
  std::function<std::string(Media&, Client&)> call;
};

class SlowServer : public ::testing::Test {
 protected:
  MediaBed bed;
  Observed observed{bed.clock};
  std::shared_ptr<Session> session =
      std::make_shared<Session>(Credentials{bed.server.url(), bed.email, bed.device_token}, observed.steady());

  ~SlowServer() override { bed.server.release_stalls(); }

  std::vector<Row> rows() {
    const std::string key = blake3_of("original");
    return {
        {"account", "GET", "/v1/me", R"({"devices":[]})" + std::string(300, ' '),
         [](Media& m, Client&) {
           auto a = m.account();
           return a ? std::string("ok") : a.error().display();
         }},
        {"have", "POST", bed.media_path("media/have"), R"({"have":[]})" + std::string(300, ' '),
         [](Media& m, Client&) {
           auto h = m.have(MediaKind::Archive, {"k"});
           return h ? std::string("ok") : h.error().display();
         }},
        {"archive get", "GET", bed.media_path("media/archive/" + key), std::string(1000, 'x'),
         [key](Media& m, Client&) -> std::string {
           auto got = m.get(MediaKind::Archive, key, 1024);
           if (!got) return got.error().display();
           if (!*got) return "absent";
           std::vector<uint8_t> buf(4096);
           for (;;) {
             auto n = (*got)->read(buf);
             if (!n) return n.error().display();
             if (*n == 0) return "ok";
           }
         }},
        {"snapshot", "GET", "/v1/libraries/" + bed.lib + "/snapshot/7", std::string(1000, 'x'),
         [this](Media&, Client& c) {
           auto r = c.with_snapshot(bed.cat, 7, std::string(64, '0'), [](const std::filesystem::path&) {
             return Result<catalog::SnapshotInfo>(std::unexpected(Error::bad_reply("never applied")));
           });
           return r ? std::string("ok") : r.error().display();
         }},
    };
  }

  struct Run {
    std::string outcome;
    std::chrono::nanoseconds took{};
    uint64_t trickled = 0;  // body bytes the server sent
  };
  // The row's call against its trickling route on a fresh client with `stop`. The clock moves a
  // second at a time, each time once the server has sent its byte and waits and the client has
  // read the clock since the last move, for at most `seconds`; with `stop_after`, the stop flag
  // is raised after that many seconds and the clock moves no more.
  Run run(const Row& r, std::chrono::seconds seconds, std::optional<std::chrono::seconds> stop_after = {}) {
    bed.server.clear_faults();
    bed.server.fault(r.method, r.path, Fault::trickle(200, r.body).once());
    const auto stop = std::make_shared<std::atomic<bool>>(false);
    Media::Limits limits;
    limits.stop = stop;
    auto media = Media::create(session, bed.library, bed.cat.device, limits);
    auto client = Client::create(session, stop);
    if (!media || !client) return {"no client", {}};
    // The access token first, so that the trickle is the only thing under way.
    EXPECT_TRUE(session->access_token());
    observed.restart();
    const auto t0 = bed.clock.now();
    const uint64_t trickled = bed.server.trickled_bytes();
    auto call = std::async(std::launch::async, [&] {
      std::string outcome = r.call(**media, *client);
      observed.finished();
      return outcome;
    });
    for (auto s = 0s; s < seconds; s += 1s) {
      if (observed.done()) break;
      bed.clock.await_idle(1);  // the server sent its byte and waits for the next second
      if (stop_after && s >= *stop_after) {
        stop->store(true);
        break;
      }
      const uint64_t seen = observed.reads();
      bed.clock.advance(1s);
      observed.await_after(seen);
    }
    if (!stop_after && !observed.done()) bed.server.release_stalls();  // let a call that never gave up end
    Run out;
    out.outcome = call.get();
    out.took = bed.clock.now() - t0;
    out.trickled = bed.server.trickled_bytes() - trickled;
    return out;
  }
};

// At one byte a second every transfer falls below its floor and ends within a minute, well
// before the server would have sent the whole reply.
TEST_F(SlowServer, EveryTransferGivesUpWithinAMinute) {
  for (const Row& r : rows()) {
    SCOPED_TRACE(r.name);
    const Run got = run(r, 120s);
    EXPECT_NE(got.outcome.find("slower than 1024 bytes a second for 30 s; gave up"), std::string::npos) << got.outcome;
    EXPECT_LE(got.took, 60s);
    EXPECT_LT(got.trickled, r.body.size());
  }
}

// A stop ends each transfer at once: the clock no longer moves, so no timer of the client's can
// be what ended it.
TEST_F(SlowServer, AStopEndsEveryTransferAtOnce) {
  for (const Row& r : rows()) {
    SCOPED_TRACE(r.name);
    const Run got = run(r, 120s, 3s);
    EXPECT_NE(got.outcome.find("stopped"), std::string::npos) << got.outcome;
    EXPECT_EQ(got.took, 3s);
  }
}

// The archive's reply announces more than the catalog records: refused on its head, before any
// of its body is read.
TEST_F(SlowServer, AnArchiveReplyLongerThanRecordedIsRefusedOnItsHead) {
  const std::string key = blake3_of("original");
  bed.server.fault("GET", bed.media_path("media/archive/" + key), Fault::trickle(200, std::string(100'000, 'x')));
  auto got = bed.media->get(MediaKind::Archive, key, 1024);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().display(), "bad reply: the server announces 100000 bytes for 1024 bytes recorded");
  EXPECT_LE(bed.server.trickled_bytes(), 1u);
  auto unbounded = bed.media->get(MediaKind::Archive, key);
  ASSERT_TRUE(unbounded && *unbounded) << "without a recorded size the reader's own count decides";
}

}  // namespace
}  // namespace brisolt::sync
