// Connection readiness through the loopback account server: a direct attempt that routers
// drop, the attempt through the rendezvous, and the move to a direct path once one answers.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include "account_device.h"
#include "eventually.h"
#include "peers/identity.h"
#include "peers/internal/quic.h"
#include "peers/peers.h"
#include "support/log_capture.h"
#include "support/manual_clock.h"

namespace brisolt::peers {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The endpoint's thread logs path events after its loop; under load that can take a while.
bool eventually_20s(const std::function<bool()>& pred) { return eventually(pred, 20s); }
using testing::ManualClock;
using testing::server::AccountServer;
using testing::server::PeerRelay;

// A machine of the account with its peers endpoint on 127.0.0.1, its rendezvous, and routers
// that pass UDP only while `routers_open`.
struct Mac {
  Secret secret = Identity::random_secret();
  Key key = Identity::from_secret(secret)->key();
  AccountDevice device;
  std::shared_ptr<std::atomic<bool>> routers_open = std::make_shared<std::atomic<bool>>(true);
  std::map<std::string, fs::path> files;
  std::unique_ptr<Peers> peers;

  Mac(AccountServer& server, ManualClock& clock) : device(server, key) {
    Options options;
    options.bind_ip = "127.0.0.1";
    options.rendezvous = device.rv;
    options.clock = clock.steady();
    options.udp_filter = [open = routers_open](const Addr&) { return open->load(); };
    options.punch = false;  // the move to a listed address alone (punching: punch_test, netns_test)
    auto p = Peers::start(
        secret,
        [this](const std::string& hash) -> std::optional<fs::path> {
          auto it = files.find(hash);
          if (it == files.end()) return std::nullopt;
          return it->second;
        },
        [](const Key&) { return false; }, 0, std::move(options));
    EXPECT_TRUE(p.has_value()) << (p ? "" : p.error().display());
    peers = std::move(*p);
  }
  Peer as_peer() const { return Peer{key, "Mac", {*Addr::parse("127.0.0.1", peers->local_addr().port())}}; }
};

struct Account {
  AccountServer server;
  std::map<std::string, Key> keys;
  PeerRelay relay{server, keys_by_device(keys)};
  ManualClock clock;
  Mac a{server, clock};
  Mac b{server, clock};

  // `ring`: b's rendezvous is wanted, as when `a` rings `b` through the live channel.
  explicit Account(bool ring = true) {
    keys[a.device.device] = a.key;
    keys[b.device.device] = b.key;
    a.peers->allow({b.as_peer()});
    b.peers->allow({a.as_peer()});
    if (ring) b.device.rv->want();
  }

  // Waits (on a condition) for a wait on the clock due `d` from now, then lets it pass.
  void pass(std::chrono::milliseconds d) {
    const auto due = clock.now() + d;
    while (clock.waiters() == 0 || clock.deadlines().empty() || clock.deadlines().back() != due) {
      clock.await_waiters(1);
      std::this_thread::yield();
    }
    clock.advance(d);
  }
};

TEST(PeersReady, RendezvousThenDirectOnceTheRoutersLetItThrough) {
  testing::LogCapture logs;
  Account acc;
  acc.a.routers_open->store(false);  // a's router drops everything to and from b for now
  std::promise<Result<std::shared_ptr<quic::Conn>>> result;
  std::thread caller([&] { result.set_value(acc.a.peers->ready(acc.b.key, acc.b.as_peer().addrs)); });
  auto done = result.get_future();

  acc.pass(1500ms);  // the direct attempt gives up
  ASSERT_TRUE(eventually_20s([&] { return !logs.matching("connected to=").empty(); }));
  EXPECT_NE(logs.matching("connected to=")[0].find("kind=via our server"), std::string::npos);
  EXPECT_FALSE(acc.a.peers->has_direct(acc.b.key));
  // The path's opening is stamped when its event is handled on the endpoint's thread: only then
  // may the clock move, or `lasted` counts from a later instant.
  ASSERT_TRUE(eventually_20s([&] { return !logs.matching("brisolt_peers info path opened peer=").empty(); }));
  for (int i = 0; i < 30; ++i) acc.pass(100ms);  // 3 s through the server
  EXPECT_EQ(done.wait_for(0s), std::future_status::timeout);

  acc.a.routers_open->store(true);
  ASSERT_TRUE(eventually_20s([&] { return acc.a.peers->has_direct(acc.b.key); }));
  acc.pass(100ms);
  auto conn = done.get();
  caller.join();
  ASSERT_TRUE(conn) << conn.error().display();
  EXPECT_EQ(selected_kind((*conn)->paths(), (*conn)->selected_path()), "IPv4, public");
  ASSERT_EQ(logs.matching("direct path through the routers").size(), 1u);
  EXPECT_NE(logs.matching("direct path through the routers")[0].find("kind=IPv4, public"), std::string::npos);
  // Path events are logged from the endpoint's thread, just after the move.
  const auto closing = "brisolt_peers info path closed peer=";  // not the incoming side's
  ASSERT_TRUE(eventually_20s([&] { return !logs.matching(closing).empty(); }));
  const auto closed = logs.matching(closing);
  EXPECT_NE(closed[0].find("kind=via our server lasted=3s rtt_ms="), std::string::npos) << closed[0];
  EXPECT_EQ(closed[0].find("rtt_ms= "), std::string::npos) << "a round-trip time was measured";
  EXPECT_TRUE(eventually_20s([&] { return logs.matching("incoming connection: path opened").size() == 2; }));

  // The connection now carries originals directly, and is reused as it is.
  fs::path file = fs::temp_directory_path() / ("brisolt-ready-" + std::to_string(::getpid()));
  std::ofstream(file) << "through the routers";
  acc.b.files[std::string(64, 'a')] = file;
  std::string got;
  auto r = acc.a.peers->fetch(
      acc.b.as_peer(), std::string(64, 'a'),
      [&](std::span<const uint8_t> bytes) -> Result<void> {
        got.append(reinterpret_cast<const char*>(bytes.data()), bytes.size());
        return {};
      },
      [](uint64_t, uint64_t) {});
  fs::remove(file);
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_EQ(got, "through the routers");
  EXPECT_EQ(logs.matching("connected to=").size(), 1u);
}

TEST(PeersReady, NoDirectPathAfterEightSeconds) {
  testing::LogCapture logs;
  Account acc;
  // No addresses: straight through the server, and nothing to move to.
  std::promise<Result<void>> result;
  std::thread caller([&] { result.set_value(acc.a.peers->warm(Peer{acc.b.key, "Mac", {}})); });
  auto done = result.get_future();
  for (int i = 0; i < 79; ++i) acc.pass(100ms);
  EXPECT_EQ(done.wait_for(0s), std::future_status::timeout);
  acc.pass(100ms);
  auto r = done.get();
  caller.join();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), net("no direct path"));
  // The connection stays, open, for the next call to judge.
  EXPECT_FALSE(acc.a.peers->closed(acc.b.key));
  EXPECT_FALSE(acc.a.peers->has_direct(acc.b.key));
  EXPECT_EQ(acc.b.peers->incoming_count(), 1u);

  // The next call closes it (code 0, "no direct path") and tries afresh.
  std::promise<Result<void>> again;
  std::thread second([&] { again.set_value(acc.a.peers->warm(Peer{acc.b.key, "Mac", {}})); });
  auto next = again.get_future();
  for (int i = 0; i < 80; ++i) acc.pass(100ms);
  EXPECT_EQ(next.get().error(), net("no direct path"));
  second.join();
  EXPECT_EQ(logs.matching("connected to=").size(), 2u);
  EXPECT_TRUE(eventually_20s([&] { return logs.matching("connection closed peer=").size() == 1; }));
}

TEST(PeersReady, AttemptsTimeOutOnTheirLimits) {
  struct Row {
    const char* name;
    bool rendezvous;                                // with one: 1.5 s direct, then 8 s through it
    std::vector<std::chrono::milliseconds> limits;  // the waits the call makes, in order
  };
  const Row rows[] = {
      {"direct only", false, {4000ms}},
      {"direct, then the rendezvous nobody answers", true, {1500ms, 8000ms}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Account acc(/*ring=*/false);  // b's rendezvous socket stays shut: frames for it go nowhere
    acc.a.routers_open->store(false);
    if (!row.rendezvous) {
      Options options;
      options.bind_ip = "127.0.0.1";
      options.clock = acc.clock.steady();
      options.udp_filter = [](const Addr&) { return false; };
      acc.a.peers = std::move(*Peers::start(
          acc.a.secret, [](const std::string&) { return std::nullopt; }, [](const Key&) { return false; }, 0, options));
    }
    std::promise<Result<std::shared_ptr<quic::Conn>>> result;
    std::thread caller([&] { result.set_value(acc.a.peers->ready(acc.b.key, acc.b.as_peer().addrs)); });
    auto done = result.get_future();
    for (auto limit : row.limits) acc.pass(limit);
    auto r = done.get();
    caller.join();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), net("timed out"));
  }
}

TEST(PeersReady, WithoutRendezvousNoAddressesFailsAtOnce) {
  Options options;
  options.bind_ip = "127.0.0.1";
  auto p = Peers::start(
      Identity::random_secret(), [](const std::string&) { return std::nullopt; }, [](const Key&) { return false; }, 0,
      options);
  ASSERT_TRUE(p);
  const Key other = Identity::from_secret(Identity::random_secret())->key();
  EXPECT_EQ((*p)->ready(other, {}).error(), net("no addresses"));
  auto r = (*p)->fetch(
      Peer{other, "Mac", {}}, std::string(64, 'a'), [](std::span<const uint8_t>) -> Result<void> { return {}; },
      [](uint64_t, uint64_t) {});
  EXPECT_EQ(r.error(), net("not another device"));
}

}  // namespace
}  // namespace brisolt::peers
