#include "runners/live.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "catalog/catalog.h"
#include "support/fixtures.h"
#include "support/manual_clock.h"
#include "support/server/live_notes.h"
#include "support/server/server.h"

namespace brisolt::desktop::sync::live {
namespace {

using namespace std::chrono_literals;
using brisolt::testing::ManualClock;
namespace srv = brisolt::testing::server;

TEST(LiveNote, ReadsSeqAndRing) {
  struct Row {
    const char* name;
    std::string text;
    std::optional<Note> want;
  };
  const std::vector<Row> rows = {
      {"seq", R"({"seq":41})", Note{41, std::nullopt}},
      {"ring", R"({"ring":"ab12"})", Note{std::nullopt, "ab12"}},
      {"both", R"({"ring":"ff","seq":-3})", Note{-3, "ff"}},
      {"extra member ignored", R"({"seq":7,"kind":"ops","seq_old":1})", Note{7, std::nullopt}},
      {"empty object", "{}", Note{}},
      {"null members are absent", R"({"seq":null,"ring":null})", Note{}},
      {"largest seq", R"({"seq":9223372036854775807})", Note{INT64_MAX, std::nullopt}},
      {"seq past i64", R"({"seq":9223372036854775808})", std::nullopt},
      {"seq as text", R"({"seq":"41"})", std::nullopt},
      {"fractional seq", R"({"seq":4.5})", std::nullopt},
      {"ring as number", R"({"ring":5})", std::nullopt},
      {"seq named twice", R"({"seq":1,"seq":2})", std::nullopt},
      {"ring named twice", R"({"ring":"a","ring":"a"})", std::nullopt},
      {"not JSON", "ping", std::nullopt},
      {"array", "[1]", std::nullopt},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    EXPECT_EQ(read_note(r.text), r.want);
  }
}

TEST(LiveEndpoint, FromTheServerUrl) {
  const auto lib = model::LibraryId::from_str("01890a5d-ac96-774b-bcce-b302099a8057").value();
  struct Row {
    const char* server;
    std::string want;
  };
  const std::vector<Row> rows = {
      {"https://accounts.example/", "wss://accounts.example/v1/libraries/" + lib.to_string() + "/live"},
      {"https://accounts.example///", "wss://accounts.example/v1/libraries/" + lib.to_string() + "/live"},
      {"http://127.0.0.1:8080", "ws://127.0.0.1:8080/v1/libraries/" + lib.to_string() + "/live"},
      {"http://[::1]:99/base", "ws://[::1]:99/base/v1/libraries/" + lib.to_string() + "/live"},
      {"https://http.example", "wss://http.example/v1/libraries/" + lib.to_string() + "/live"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.server);
    EXPECT_EQ(endpoint(r.server, lib), r.want);
  }
}

// The live thread against the loopback server, on a manual clock for its back-off waits.
class Live : public ::testing::Test {
 protected:
  ManualClock clock;
  base::ScopedWallClock wall{[] { return base::WallTime{1'700'000'000, 500}; }};  // jitter factor 1
  srv::AccountServer server;
  srv::LiveNotes notes{server};
  brisolt::testing::TempDir dir;
  std::string email = "ana@example.com";
  std::string device_token;
  model::LibraryId library = model::LibraryId::generate();
  std::string lib = library.to_string();
  model::DeviceId device;
  std::filesystem::path catalog_path = dir.path() / "Catalog.sqlite";
  std::shared_ptr<brisolt::sync::Session> session;
  std::shared_ptr<StatusCell> status;
  std::shared_ptr<media::Requests> requests = std::make_shared<media::Requests>();
  std::shared_ptr<std::atomic<bool>> stop = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<std::atomic<std::int64_t>> cursor = std::make_shared<std::atomic<std::int64_t>>(10);
  std::stop_source stop_source;
  std::optional<base::Receiver<Cmd>> commands;
  std::thread thread;
  std::mutex mu;
  std::condition_variable cv;
  int repaints = 0;

  void SetUp() override {
    server.add_library(email, lib, "Photos");
    auto conn = catalog::Connection::open(catalog_path.string());
    ASSERT_TRUE(conn);
    auto cat = catalog::Catalog::init(std::move(*conn), library);
    ASSERT_TRUE(cat) << cat.error().display();
    device = cat->device;
    device_token = server.add_device(email, "Studio", device.to_string());
    session = std::make_shared<brisolt::sync::Session>(brisolt::sync::Credentials{server.url(), email, device_token});
    status = std::make_shared<StatusCell>([this] {
      std::lock_guard lock(mu);
      ++repaints;
      cv.notify_all();
    });
  }
  void TearDown() override { end(); }

  void start(std::string url = {}) {
    if (!url.empty())
      session = std::make_shared<brisolt::sync::Session>(brisolt::sync::Credentials{url, email, device_token});
    auto [tx, rx] = base::bounded_channel<Cmd>(kCommandRoom);
    commands.emplace(std::move(rx));
    LiveParts p{catalog_path, session, tx, status, stop, stop_source.get_token(), cursor, requests, clock.steady()};
    p.read_timeout = 20s;
    thread = std::thread(run, std::move(p));
  }
  void end() {
    if (!thread.joinable()) return;
    stop->store(true);
    stop_source.request_stop();
    thread.join();
  }
  bool live() { return status->copy().live; }
  void await_live(bool want) {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return status->copy().live == want; });
  }
  std::optional<Cmd> next_command() { return commands->recv_for(30s); }
  std::vector<srv::Request> upgrades() { return server.requests("GET", "/v1/libraries/" + lib + "/live"); }
};

TEST_F(Live, ConnectsWithTheTwoHeadersAndNudgesOnNewerSequences) {
  start();
  notes.await_connected(lib, 1);
  await_live(true);
  EXPECT_EQ(next_command(), Cmd::Nudge) << "every connect nudges";

  const auto up = upgrades();
  ASSERT_EQ(up.size(), 1u);
  ASSERT_TRUE(up[0].header("authorization"));
  EXPECT_TRUE(up[0].header("authorization")->starts_with("Bearer "));
  EXPECT_TRUE(server.caller(up[0])) << "a valid access token";
  ASSERT_TRUE(up[0].header("x-device"));
  EXPECT_EQ(*up[0].header("x-device"), device.to_string());
  EXPECT_FALSE(up[0].header("x-brisolt-build")) << "no build header on the live socket";
  EXPECT_EQ(up[0].remote, "127.0.0.1");

  // Notes in order: a seq equal to the cursor sends nothing, one above it nudges; junk is skipped.
  std::vector<std::string> rings;
  requests->set_nearby([&](std::string_view k) {
    std::lock_guard lock(mu);
    rings.emplace_back(k);
    cv.notify_all();
  });
  for (const char* text : {R"({"seq":10})", "not json", R"({"seq":11,"ring":"cafe"})"})
    ASSERT_EQ(notes.note(lib, text), 1u);
  EXPECT_EQ(next_command(), Cmd::Nudge);
  {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return !rings.empty(); });
    EXPECT_EQ(rings, std::vector<std::string>{"cafe"});
  }
  EXPECT_FALSE(commands->try_recv()) << "only the newer sequence nudged";
  // Without nearby transfer a ring is dropped and the socket stays.
  requests->set_nearby(nullptr);
  ASSERT_EQ(notes.note(lib, R"({"ring":"beef","seq":12})"), 1u);
  EXPECT_EQ(next_command(), Cmd::Nudge);
  EXPECT_TRUE(live());

  // Stop: a close frame, and the thread ends.
  end();
  notes.await_closes(1);
  EXPECT_EQ(notes.closes(), 1u);
}

TEST_F(Live, PingsAfterFiftySecondsQuiet) {
  start();
  notes.await_connected(lib, 1);
  EXPECT_EQ(next_command(), Cmd::Nudge);
  clock.advance(50s);
  // Two passes of the loop at exactly 50 s: no ping yet.
  for (const char* text : {R"({"seq":11})", R"({"seq":12})"}) {
    ASSERT_EQ(notes.note(lib, text), 1u);
    EXPECT_EQ(next_command(), Cmd::Nudge);
  }
  clock.advance(1s);
  ASSERT_EQ(notes.note(lib, R"({"seq":13})"), 1u);  // the pass after this message pings
  notes.await_pings(1);
  EXPECT_EQ(next_command(), Cmd::Nudge);
  EXPECT_EQ(notes.pings(), 1u);
}

TEST_F(Live, RefusalsForgetTheTokenAndBrokenConnectionsRestartTheBackoff) {
  const std::string path = "/v1/libraries/" + lib + "/live";
  server.fault("GET", path, srv::Fault::reply(401, R"({"error":"expired"})").count(2));
  start();
  // Two refusals in a row, each with a renewed token: the first is tried again at once, the
  // second waits 5 seconds.
  clock.await_waits(1);
  EXPECT_EQ(clock.deadlines().back() - clock.now(), 5s);
  EXPECT_EQ(upgrades().size(), 2u) << "no wait after the first refusal";
  EXPECT_FALSE(live());
  clock.advance(5s);
  notes.await_connected(lib, 1);
  await_live(true);
  EXPECT_EQ(server.requests("POST", "/v1/auth/access").size(), 3u) << "each refusal forgot the token";
  const auto up = upgrades();
  ASSERT_EQ(up.size(), 3u);
  EXPECT_NE(up[0].bearer(), up[1].bearer());
  EXPECT_NE(up[1].bearer(), up[2].bearer());

  // The connection breaks: the next attempt after 5 s again, not 10.
  notes.drop(lib);
  clock.await_waits(2);
  EXPECT_EQ(clock.deadlines().back() - clock.now(), 5s);
  await_live(false);
  // 403 counts the same as 401 (and goes again at once with a fresh token); other refusals keep
  // the token and back off.
  server.fault("GET", path, srv::Fault::reply(403).once());
  server.fault("GET", path, srv::Fault::reply(500).once());
  clock.advance(5s);
  clock.await_waits(3);
  EXPECT_EQ(clock.deadlines().back() - clock.now(), 10s);
  EXPECT_EQ(server.requests("POST", "/v1/auth/access").size(), 4u) << "the cached token, forgotten, a fresh one";
  clock.advance(10s);
  notes.await_connected(lib, 1);
  await_live(true);
  EXPECT_EQ(server.requests("POST", "/v1/auth/access").size(), 4u);
}

// The server was away long enough for the back-off to grow, and came back knowing none of the
// old tokens: the first refusal is followed at once by an attempt with a fresh token, so the
// other computer's edits are heard without a further wait.
TEST_F(Live, AServerThatCameBackIsRejoinedAtOnceWithAFreshToken) {
  const std::string path = "/v1/libraries/" + lib + "/live";
  server.fault("GET", path, srv::Fault::reply(502).count(3));  // away: the proxy answers
  server.fault("GET", path, srv::Fault::reply(401, R"({"error":"unknown token"})").once());
  start();
  for (std::size_t i = 0; i < 3; ++i) {
    clock.await_waits(i + 1);
    clock.advance(clock.deadlines().back() - clock.now());
  }
  notes.await_connected(lib, 1);
  await_live(true);
  EXPECT_EQ(clock.deadlines().size(), 3u) << "no wait between the refusal and the fresh attempt";
  const auto up = upgrades();
  ASSERT_EQ(up.size(), 5u);
  EXPECT_EQ(up[3].status, 401);
  EXPECT_NE(up[3].bearer(), up[4].bearer());
}

TEST_F(Live, ARealServerRefusalToo) {
  server.revoke(device_token);  // no token can be had: "Bearer " and the server's 401
  start();
  clock.await_waits(1);
  // One attempt again at once after the refusal, then the back-off: no tight loop.
  const auto up = upgrades();
  ASSERT_EQ(up.size(), 2u);
  for (const auto& u : up) {
    EXPECT_EQ(u.status, 401);
    ASSERT_TRUE(u.header("authorization"));
    EXPECT_EQ(*u.header("authorization"), "Bearer");
  }
  EXPECT_EQ(clock.deadlines().back() - clock.now(), 5s);
}

TEST_F(Live, PlainSocketsOnlyToThisMachineAndNoCatalogNoThread) {
  struct Row {
    const char* name;
    std::string url;
  };
  // These end before any connection is tried, so no name is looked up.
  const std::vector<Row> rows = {
      {"plain ws to another host", "http://accounts.example"},
      {"not a socket URL", "ftp://127.0.0.1"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    start(r.url);
    thread.join();
    EXPECT_FALSE(live());
  }
  std::filesystem::remove(catalog_path);
  std::filesystem::create_directory(catalog_path);  // cannot be opened as a catalog
  start();
  thread.join();
  EXPECT_TRUE(upgrades().empty());
}

}  // namespace
}  // namespace brisolt::desktop::sync::live
