#include "peers/punch.h"

#include <gtest/gtest.h>

#include <set>

#include "account_device.h"
#include "peers/identity.h"
#include "peers/peers.h"
#include "peers/transport.h"
#include "support/log_capture.h"
#include "support/manual_clock.h"
#include "support/server/peer_relay.h"
#include "support/server/server.h"

namespace brisolt::peers::punch {
namespace {

using testing::ManualClock;
using namespace std::chrono_literals;
using Bytes = std::vector<uint8_t>;

Addr at(const char* ip, uint16_t port) { return *Addr::parse(ip, port); }
Key key_of(uint8_t b) {
  Key k{};
  k.fill(b);
  return k;
}

TEST(Punch, MessagesRoundTrip) {
  Nonce n{};
  n[0] = 7;
  const Message rows[] = {
      {Kind::Call, n, key_of(1), {at("10.1.0.2", 4000), at("198.18.1.1", 4000), at("2001:db8::5", 443)}},
      {Kind::Answer, n, key_of(2), {}},
      {Kind::Punch, n, key_of(3), {}},
      {Kind::Ack, n, key_of(4), {}},
  };
  for (const Message& m : rows) {
    SCOPED_TRACE(static_cast<int>(m.kind));
    const Bytes bytes = encode(m);
    EXPECT_TRUE(ours(bytes));
    EXPECT_EQ(parse(bytes), m);
  }
}

TEST(Punch, RejectsMalformedDatagrams) {
  Nonce n{};
  const Bytes call = encode(Message{Kind::Call, n, key_of(1), {at("10.1.0.2", 4000)}});
  const Bytes punch = encode(Message{Kind::Punch, n, key_of(1), {}});
  auto with = [](Bytes b, size_t i, uint8_t v) { return b[i] = v, b; };
  const size_t kind = 8, count = 8 + 1 + 16 + 32, family = count + 1, port = family + 5;
  Bytes nine = encode(Message{Kind::Call, n, key_of(1), std::vector<Addr>(8, at("10.1.0.2", 1))});
  nine[count] = 9;
  nine.insert(nine.end(), {4, 10, 1, 0, 2, 0, 1});
  struct Row {
    const char* name;
    Bytes bytes;
  } rows[] = {
      {"empty", {}},
      {"a QUIC short header", Bytes(60, 0x40)},
      {"wrong magic", with(punch, 3, 'x')},
      {"kind 0", with(punch, kind, 0)},
      {"kind 5", with(punch, kind, 5)},
      {"cut header", Bytes(punch.begin(), punch.end() - 1)},
      {"trailing byte",
       [&] {
         Bytes b = punch;
         b.push_back(0);
         return b;
       }()},
      {"a punch with candidates", with(call, kind, 3)},
      {"family 5", with(call, family, 5)},
      {"port 0", with(with(call, port, 0), port + 1, 0)},
      {"count past the bytes", with(call, count, 2)},
      {"nine candidates", nine},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_FALSE(parse(row.bytes));
  }
  // Encoding never writes more than eight.
  EXPECT_EQ(
      parse(encode(Message{Kind::Call, n, key_of(1), std::vector<Addr>(12, at("10.1.0.2", 1))}))->candidates.size(),
      kMaxCandidates);
}

// Two machines, each behind a router that lets a datagram in only from an address the machine
// behind it has sent to (as conntrack does); their own addresses are private and unreachable.
struct Net {
  struct Side {
    Key key;
    Addr own, ext;
    std::set<std::string> opened;  // addresses this side sent to
    std::unique_ptr<Puncher> puncher;
  };
  ManualClock clock;
  Side sides[2];
  bool udp = true;       // false: every datagram between the routers is dropped
  bool b_allows = true;  // does B let A call
  std::atomic<bool> closing{false};
  std::atomic<int> low_ttl[2] = {0, 0};

  Net() {
    sides[0] = Side{key_of(0xA), at("10.1.0.2", 1000), at("198.18.1.1", 1000), {}, nullptr};
    sides[1] = Side{key_of(0xB), at("10.2.0.2", 2000), at("198.18.2.1", 2000), {}, nullptr};
    for (int i = 0; i < 2; ++i) {
      Config c;
      c.own = sides[i].key;
      c.candidates = [this, i] { return std::vector<Addr>{sides[i].own, sides[i].ext}; };
      c.allowed = [this, i](const Key& k) { return i == 0 || (b_allows && k == sides[0].key); };
      c.send = [this, i](const Addr& to, std::span<const uint8_t> d, std::optional<int> ttl) {
        deliver(i, to, d, ttl);
      };
      c.relay = [this, i](const Key& to, std::span<const uint8_t> d) {
        Side& other = sides[1 - i];
        if (!closing && to == other.key) other.puncher->received(at("100::1", 1), sides[i].key, d);
      };
      c.clock = clock.steady();
      sides[i].puncher = std::make_unique<Puncher>(std::move(c));
    }
  }
  ~Net() {
    closing = true;
    for (auto& s : sides) s.puncher.reset();
  }
  // A datagram with a hop limit opens the sender's router and dies before the other's.
  void deliver(int from, const Addr& to, std::span<const uint8_t> d, std::optional<int> ttl) {
    Side& me = sides[from];
    Side& other = sides[1 - from];
    me.opened.insert(to.text());
    if (ttl) ++low_ttl[from];
    if (ttl || closing || !udp || !(to == other.ext) || !other.opened.contains(me.ext.text())) return;
    other.puncher->received(me.ext, std::nullopt, d);
  }
  // Lets rounds pass until `done` or `limit` of clock time.
  bool rounds(const std::function<bool()>& done, std::chrono::milliseconds limit) {
    const auto until = clock.now() + limit;
    while (!done()) {
      if (clock.now() >= until) return false;
      // Both threads wait; once the clock moves, each runs a round and waits again.
      clock.await_waiters(2);
      const size_t waits = clock.deadlines().size();
      clock.advance(200ms);
      clock.await_waits(waits + 2);
    }
    return true;
  }
};

TEST(Puncher, BothSidesPunchAndTheFirstAnswerIsTheOthersExternal) {
  Net net;
  Puncher& a = *net.sides[0].puncher;
  const Nonce call = a.call(net.sides[1].key);
  ASSERT_TRUE(net.rounds([&] { return a.answered(call).has_value(); }, 8s));
  EXPECT_TRUE(a.heard(call));
  EXPECT_EQ(a.answered(call)->text(), "198.18.2.1:2000");
  // Each side punched the other's own and external addresses.
  EXPECT_TRUE(net.sides[0].opened.contains("10.2.0.2:2000"));
  EXPECT_TRUE(net.sides[1].opened.contains("198.18.1.1:1000"));
  // Only the answering machine's punches were held short.
  EXPECT_EQ(net.low_ttl[0], 0);
  EXPECT_GT(net.low_ttl[1], 0);
}

TEST(Puncher, NoAnswerWithoutThePeersConsentOrWithoutUdp) {
  struct Row {
    const char* name;
    bool udp, allows, heard;
  } rows[] = {
      {"UDP dropped between the routers", false, true, true},
      {"the other machine does not list this one", true, false, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Net net;
    net.udp = row.udp;
    net.b_allows = row.allows;
    Puncher& a = *net.sides[0].puncher;
    const Nonce call = a.call(net.sides[1].key);
    EXPECT_FALSE(net.rounds([&] { return a.answered(call).has_value(); }, 7800ms));
    EXPECT_EQ(a.heard(call), row.heard);
    // About 8 s after the call the attempt is over and forgotten.
    EXPECT_TRUE(net.rounds([&] { return !a.heard(call); }, 1s));
  }
}

TEST(Puncher, PunchesOfAnUnknownCallOrFromAnotherKeyAreIgnored) {
  Net net;
  Puncher& b = *net.sides[1].puncher;
  Nonce stray = random_nonce();
  b.received(at("198.18.1.1", 1000), std::nullopt, encode(Message{Kind::Punch, stray, net.sides[0].key, {}}));
  EXPECT_TRUE(net.sides[1].opened.empty());  // no acknowledgement sent
  // A call that did not come through the relay is not taken.
  b.received(at("198.18.1.1", 1000), std::nullopt, encode(Message{Kind::Call, stray, net.sides[0].key, {}}));
  // One whose relayed sender is not the key it claims is not taken either.
  b.received(at("100::1", 1), key_of(0xC), encode(Message{Kind::Call, stray, net.sides[0].key, {}}));
  EXPECT_FALSE(net.rounds([] { return false; }, 400ms));
  EXPECT_TRUE(net.sides[1].opened.empty());
}

using testing::server::AccountServer;
using testing::server::PeerRelay;

// A machine of the account on loopback: its device, with its rendezvous, and its peers endpoint.
struct Mac {
  Secret secret = Identity::random_secret();
  Key key = Identity::from_secret(secret)->key();
  AccountDevice device;
  std::unique_ptr<Peers> peers;

  explicit Mac(AccountServer& server) : device(server, key) {
    Options options;
    options.bind_ip = "127.0.0.1";
    options.rendezvous = device.rv;
    auto p = Peers::start(
        secret, [](const std::string&) { return std::optional<std::filesystem::path>(); },
        [](const Key&) { return false; }, 0, std::move(options));
    EXPECT_TRUE(p) << (p ? "" : p.error().display());
    if (p) peers = std::move(*p);
  }
};

TEST(PeersPunching, AConnectionThroughTheRendezvousBecomesDirect) {
  AccountServer server;
  std::map<std::string, Key> keys;
  PeerRelay relay(server, keys_by_device(keys));
  Mac a(server), b(server);
  ASSERT_TRUE(a.peers && b.peers);
  keys[a.device.device] = a.key;
  keys[b.device.device] = b.key;
  a.peers->allow({Peer{b.key, "B", {}}});
  b.peers->allow({Peer{a.key, "A", {}}});
  b.device.rv->want();  // as when A rings it

  testing::LogCapture logs;
  // No listed address: straight to the rendezvous, then the punched candidate.
  auto conn = a.peers->ready(b.key, {});
  ASSERT_TRUE(conn) << conn.error().display();
  EXPECT_TRUE(a.peers->has_direct(b.key));
  EXPECT_EQ(logs.matching("direct path through the routers").size(), 1u);
  EXPECT_EQ(logs.matching("kind=IPv4, public").empty(), false);
  EXPECT_GT(relay.relayed(), 0u);
  // The next call reuses it without any network work.
  auto again = a.peers->ready(b.key, {});
  ASSERT_TRUE(again);
  EXPECT_EQ(again->get(), conn->get());
}

}  // namespace
}  // namespace brisolt::peers::punch
