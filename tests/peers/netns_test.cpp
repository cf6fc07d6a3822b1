// The peers between real network namespaces that the tests make: hosts behind NAT routers
// (nftables masquerade) and a "public" network with the account server and a STUN responder.
// Only addresses of these namespaces are used.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <iostream>
#include <thread>

#include "peers/identity.h"
#include "peers/stun.h"
#include "support/manual_clock.h"
#include "support/netns.h"
#include "support/server/peer_relay.h"
#include "support/server/server.h"
#include "support/stun_responder.h"

namespace brisolt::peers {
namespace {

using testing::ManualClock;
using testing::StunResponder;
namespace netns = testing::netns;

// pub (198.18.1.254) -- r1 (198.18.1.1 | 10.1.0.1, NAT) -- h1 (10.1.0.2)
netns::Step<> one_nat(netns::Lab& lab, bool fully_random) {
  for (const char* ns : {"pub", "r1", "h1"})
    if (auto r = lab.add(ns); !r) return std::unexpected(r.error());
  if (auto r = lab.link("pub", "wan1", "198.18.1.254/24", "r1", "wan", "198.18.1.1/24"); !r) return r;
  if (auto r = lab.link("r1", "lan", "10.1.0.1/24", "h1", "eth0", "10.1.0.2/24"); !r) return r;
  if (auto r = lab.default_route("h1", "10.1.0.1"); !r) return r;
  if (auto r = lab.forwarding("r1"); !r) return r;
  return lab.masquerade("r1", "wan", fully_random);
}

TEST(NetnsStun, AHostBehindANatLearnsTheRoutersAddress) {
  struct Row {
    const char* name;
    bool fully_random;
    // When false the port is not compared at all, because a random pick may still land on the
    // source port by chance.
    bool keeps_port;
  } rows[] = {
      {"masquerade keeps the source port", false, true},
      {"masquerade fully-random", true, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // A new lab for each row, declared before the responder so that an early return from a failed
    // assertion destroys the responder first.
    netns::Lab lab;
    BRISOLT_NETNS_TRY(one_nat(lab, row.fully_random));
    std::unique_ptr<StunResponder> responder;
    // A socket belongs to the network namespace it is created in, so the responder has to be
    // constructed inside pub; its port number can then be read from anywhere.
    BRISOLT_NETNS_TRY(lab.inside("pub", [&] { responder = std::make_unique<StunResponder>("198.18.1.254"); }));
    std::optional<stun::Mapping> m;
    ManualClock clock;  // a reply ends each wait
    BRISOLT_NETNS_TRY(lab.inside("h1", [&] {
      stun::Options o;
      o.server = stun::Server{"198.18.1.254", responder->port()};
      o.clock = clock.steady();
      m = stun::probe(o);
    }));
    ASSERT_TRUE(m);
    ASSERT_TRUE(m->public_addr);
    EXPECT_EQ(m->public_addr->ip(), "198.18.1.1");
    if (row.keeps_port) {
      EXPECT_EQ(m->public_addr->port(), m->local_port);
    }
    // The far end's view must agree with the host's: exactly one source, with the same address and
    // port that the reply told h1.
    EXPECT_EQ(responder->sources(), std::vector<std::string>{m->public_addr->text()});
    BRISOLT_NETNS_TRY(lab.inside("pub", [&] { responder.reset(); }));
  }
}

TEST(NetnsStun, UdpDroppedAtTheRouterGivesThePortAlone) {
  netns::Lab lab;
  BRISOLT_NETNS_TRY(one_nat(lab, false));
  // The forward hook sees only packets that r1 passes on between its two links, so h1's requests
  // die there before they reach pub.
  BRISOLT_NETNS_TRY(lab.nft("r1",
                            "table ip filter {\n"
                            "  chain between {\n"
                            "    type filter hook forward priority 0; policy accept;\n"
                            "    meta l4proto udp drop\n"
                            "  }\n"
                            "}\n"));
  std::unique_ptr<StunResponder> responder;
  BRISOLT_NETNS_TRY(lab.inside("pub", [&] { responder = std::make_unique<StunResponder>("198.18.1.254"); }));
  std::optional<stun::Mapping> m;
  // No reply can end a wait in this test, so the probe's waits must end through the clock.
  ManualClock clock(ManualClock::Waits::Jump);
  BRISOLT_NETNS_TRY(lab.inside("h1", [&] {
    stun::Options o;
    o.server = stun::Server{"198.18.1.254", responder->port()};
    o.clock = clock.steady();
    m = stun::probe(o);
  }));
  // A probe without an answer still yields a mapping: the host program starts its endpoint on
  // local_port whether or not a public address was learned.
  ASSERT_TRUE(m);
  EXPECT_NE(m->local_port, 0);
  EXPECT_FALSE(m->public_addr);
  // Zero requests shows that the datagrams were lost on the way out, not that the replies were
  // lost on the way back.
  EXPECT_EQ(responder->requests(), 0u);
  BRISOLT_NETNS_TRY(lab.inside("pub", [&] { responder.reset(); }));
}

using testing::server::AccountServer;
using testing::server::PeerRelay;

// Two lowercase digits for each byte with the leading zero kept, so 0a ff gives "0aff"; the host
// program refuses a key whose text is not exactly twice its length.
std::string hex(std::span<const uint8_t> bytes) {
  std::string s;
  for (uint8_t b : bytes) s += fmt::format("{:02x}", b);
  return s;
}

// The host's next report line; its log lines go to this test's standard error.
std::optional<std::string> report(netns::Child& child) {
  for (;;) {
    auto line = child.line();
    if (!line) return std::nullopt;
    // rfind with position 0 matches at the start of the line only, and 6 is the length of the
    // prefix: "host: ready" gives "ready".
    if (line->rfind("host: ", 0) == 0) return line->substr(6);
    std::cerr << "[host " << child.pid() << "] " << *line << "\n";
  }
}

enum class Between { Masquerade, OneFullyRandom, UdpDropped };

// pub (198.18.1.254, 198.18.2.254: the account server and the STUN responder)
//   -- r1 (198.18.1.1 | 10.1.0.1, NAT) -- h1 (10.1.0.2)
//   -- r2 (198.18.2.1 | 10.2.0.1, NAT) -- h2 (10.2.0.2)
netns::Step<> two_nats(netns::Lab& lab, Between between) {
  for (const char* ns : {"pub", "r1", "r2", "h1", "h2"})
    if (auto r = lab.add(ns); !r) return std::unexpected(r.error());
  for (const char* i : {"1", "2"}) {
    const std::string r = std::string("r") + i, h = std::string("h") + i;
    if (auto s = lab.link("pub", std::string("wan") + i, fmt::format("198.18.{}.254/24", i), r, "wan",
                          fmt::format("198.18.{}.1/24", i));
        !s)
      return s;
    if (auto s = lab.link(r, "lan", fmt::format("10.{}.0.1/24", i), h, "eth0", fmt::format("10.{}.0.2/24", i)); !s)
      return s;
    if (auto s = lab.default_route(h, fmt::format("10.{}.0.1", i)); !s) return s;
    if (auto s = lab.default_route(r, fmt::format("198.18.{}.254", i)); !s) return s;
    if (auto s = lab.forwarding(r); !s) return s;
    // Only the dialler's router picks random ports. The port that STUN saw for h1 then says
    // nothing about the one used towards r2, so punches aimed at it miss.
    const bool random = between == Between::OneFullyRandom && r == "r1";
    if (auto s = lab.masquerade(r, "wan", random); !s) return s;
  }
  // Packets from one router to the other cross pub, so without forwarding here no direct path
  // could exist.
  if (auto s = lab.forwarding("pub"); !s) return s;
  if (between == Between::UdpDropped) {
    // Dropping in pub's forward hook stops UDP between the routers but not UDP addressed to pub
    // itself, so both hosts still get their STUN answers.
    return lab.nft("pub",
                   "table ip filter {\n"
                   "  chain between {\n"
                   "    type filter hook forward priority 0; policy accept;\n"
                   "    meta l4proto udp drop\n"
                   "  }\n"
                   "}\n");
  }
  return {};
}

// Two machines behind two routers: the dialler's connection goes through the account server's
// relay, both punch, and a direct connection is made where the other machine answered, unless
// the routers do not let the punches through.
TEST(NetnsPeers, PunchingThroughTwoRouters) {
  struct Row {
    const char* name;
    Between between;
    bool answerer;  // is the other machine there to answer through the relay
    // The two limits decide which error comes out: with 2000 and 8000 the wait for a direct path
    // runs out first, with 8000 and 2000 the attempt through the relay does.
    std::string want;
    // The hosts' wait for a direct path and limit through the relay in ms; 0: the defaults. A
    // run the routers or the missing answerer doom to fail gives up after a shorter wait.
    int direct_wait = 0, relay_limit = 0;
  } rows[] = {
      {"masquerade on both routers", Between::Masquerade, true, "direct IPv4, public"},
      {"one router with fully random ports", Between::OneFullyRandom, true, "error peer network: no direct path", 2000,
       8000},
      {"UDP dropped between the routers", Between::UdpDropped, true, "error peer network: no direct path", 2000, 8000},
      {"nobody answers through the relay", Between::Masquerade, false, "error peer network: timed out", 8000, 2000},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    netns::Lab lab;
    BRISOLT_NETNS_TRY(two_nats(lab, row.between));
    std::unique_ptr<AccountServer> server;
    std::unique_ptr<StunResponder> stun;
    // Declared before the relay, whose lookup holds a reference to this map, so the map outlives
    // it.
    std::map<std::string, Key> keys;
    std::unique_ptr<PeerRelay> relay;
    BRISOLT_NETNS_TRY(lab.inside("pub", [&] {
      testing::server::Options o;
      o.bind = "198.18.1.254";
      server = std::make_unique<AccountServer>(o);
      stun = std::make_unique<StunResponder>("198.18.1.254");
    }));
    relay =
        std::make_unique<PeerRelay>(*server, [&](const AccountServer::Caller& c) -> std::optional<PeerRelay::PeerKey> {
          // The lookup runs when a device calls, so the map may be filled after the relay is made,
          // as long as that happens before the hosts are spawned.
          auto it = keys.find(c.device_id);
          if (it == keys.end()) return std::nullopt;
          return it->second;
        });
    struct Host {
      Secret secret = Identity::random_secret();
      // Members are initialised in the order they are declared, so secret must stay above key.
      Key key = Identity::from_secret(secret)->key();
      std::string token, device;
      std::unique_ptr<netns::Child> child;
    } hosts[2];
    for (Host& h : hosts) {
      h.token = server->add_device("ana@example.com", "Mac");
      h.device = server->device_id(h.token);
      keys[h.device] = h.key;
    }
    for (int i : {1, 0}) {  // the one that answers first
      // The missing answerer is still registered and its key still goes to the dialler, which
      // therefore looks for a known device that never connects.
      if (i == 1 && !row.answerer) continue;
      Host& h = hosts[i];
      // The order is that of the host program's positional arguments.
      std::vector<std::string> args{BRISOLT_NETNS_HOST,
                                    i == 0 ? "dial" : "answer",
                                    hex(h.secret),
                                    hex(hosts[1 - i].key),
                                    server->url(),
                                    h.token,
                                    h.device,
                                    "198.18.1.254",
                                    std::to_string(stun->port())};
      // The host program takes both limits or neither, so a row that sets direct_wait must set
      // relay_limit too.
      if (row.direct_wait > 0) {
        args.push_back(std::to_string(row.direct_wait));
        args.push_back(std::to_string(row.relay_limit));
      }
      auto child = lab.spawn(i == 0 ? "h1" : "h2", args);
      BRISOLT_NETNS_TRY(child);
      h.child = std::move(*child);
      const auto seen = report(*h.child);
      ASSERT_TRUE(seen);
      // The port is left open, but the address must be that of the host's own router; "stun none"
      // fails here.
      EXPECT_EQ(seen->rfind(i == 0 ? "stun 198.18.1.1:" : "stun 198.18.2.1:", 0), 0u) << *seen;
      ASSERT_EQ(report(*h.child), "ready");
    }
    // Both rendezvous sockets are open before the dialler goes.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    const size_t sockets = row.answerer ? 2 : 1;
    while (relay->connected() < sockets && std::chrono::steady_clock::now() < until) std::this_thread::yield();
    // The loop also ends when its 20 s are over, so the count is checked again.
    ASSERT_EQ(relay->connected(), sockets);
    ASSERT_TRUE(hosts[0].child->write("go\n"));
    EXPECT_EQ(report(*hosts[0].child), row.want);
    // The dialler exits with 0 after reporting a failed connection too; the report line above is
    // what tells the outcomes apart.
    EXPECT_EQ(hosts[0].child->wait(), 0);
    if (hosts[1].child) {
      // End of input is the answerer's signal to exit, so it is given only after the dialler has
      // finished.
      hosts[1].child->close_input();
      EXPECT_EQ(hosts[1].child->wait(), 0);
    }
    BRISOLT_NETNS_TRY(lab.inside("pub", [&] {
      // The relay was built on a reference to the server, so it goes first.
      relay.reset();
      server.reset();
      stun.reset();
    }));
  }
}

}  // namespace
}  // namespace brisolt::peers
