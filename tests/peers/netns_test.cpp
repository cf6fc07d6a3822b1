// The peers between real network namespaces that the tests make: hosts behind NAT routers
// (nftables masquerade) and a "public" network with the account server and a STUN responder.
// Only addresses of these namespaces are used.
#include <gtest/gtest.h>

#include "peers/stun.h"
#include "support/manual_clock.h"
#include "support/netns.h"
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
    bool keeps_port;
  } rows[] = {
      {"masquerade keeps the source port", false, true},
      {"masquerade fully-random", true, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    netns::Lab lab;
    BRISOLT_NETNS_TRY(one_nat(lab, row.fully_random));
    std::unique_ptr<StunResponder> responder;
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
    EXPECT_EQ(responder->sources(), std::vector<std::string>{m->public_addr->text()});
    BRISOLT_NETNS_TRY(lab.inside("pub", [&] { responder.reset(); }));
  }
}

TEST(NetnsStun, UdpDroppedAtTheRouterGivesThePortAlone) {
  netns::Lab lab;
  BRISOLT_NETNS_TRY(one_nat(lab, false));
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
  ManualClock clock(ManualClock::Waits::Jump);
  BRISOLT_NETNS_TRY(lab.inside("h1", [&] {
    stun::Options o;
    o.server = stun::Server{"198.18.1.254", responder->port()};
    o.clock = clock.steady();
    m = stun::probe(o);
  }));
  ASSERT_TRUE(m);
  EXPECT_NE(m->local_port, 0);
  EXPECT_FALSE(m->public_addr);
  EXPECT_EQ(responder->requests(), 0u);
  BRISOLT_NETNS_TRY(lab.inside("pub", [&] { responder.reset(); }));
}

}  // namespace
}  // namespace brisolt::peers
