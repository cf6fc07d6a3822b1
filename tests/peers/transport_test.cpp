/*
 * Checks the rendezvous transport, which carries datagrams between machines over a WebSocket to a
 * server, each addressed by the receiver's key and delivered with the sender's. A machine must
 * call want() before it connects or queues anything; after that, connecting and receiving go on in
 * the background, so results are polled with eventually(). The first tests run against a loopback
 * server, with a relay between two machines or a hand-written route that sends chosen frames. The
 * others use a Rendezvous that never gets a connection, to look at its queue and at the URLs it
 * refuses.
 */
#include "peers/transport.h"

#include <gtest/gtest.h>

#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>
#include <chrono>
#include <thread>

#include "account_device.h"
#include "eventually.h"
#include "peers/identity.h"
#include "support/log_capture.h"

namespace brisolt::peers {
namespace {

using testing::server::AccountServer;
using testing::server::PeerRelay;

// One machine of the account: its peer key and its linked device with the rendezvous handle.
struct RvMac {
  // Declared before device, whose construction takes the key.
  Key key = Identity::from_secret(Identity::random_secret())->key();
  AccountDevice device;
  // A shorthand bound to the device's own member. A copied RvMac would still refer to the
  // original's, so keep these objects in place.
  std::shared_ptr<Rendezvous>& rv = device.rv;

  explicit RvMac(AccountServer& server) : device(server, key) {}
};

TEST(Rendezvous, FramesThroughTheServerCarryTheSendersKey) {
  AccountServer server;
  std::map<std::string, Key> keys;
  // The map is still empty here and is filled once the device ids exist, before want() starts any
  // connection. It is declared before the relay so that it outlives it.
  PeerRelay relay(server, keys_by_device(keys));
  RvMac a(server), b(server);
  keys[a.device.device] = a.key;
  keys[b.device.device] = b.key;
  a.rv->want();
  b.rv->want();
  // Waits for the relay's view as well as both clients', so the sends below go over sockets that
  // are open at both ends.
  ASSERT_TRUE(eventually([&] { return relay.connected() == 2 && a.rv->open() && b.rv->open(); }));

  const std::vector<uint8_t> one = {'x'};
  ASSERT_TRUE(a.rv->send(b.rv->local_address(), one));
  std::vector<uint8_t> big(3000, 7);
  // The third argument cuts the buffer into datagrams of at most 1200 bytes: 3000 becomes 1200,
  // 1200 and 600. With the single byte sent before, four arrive.
  ASSERT_TRUE(a.rv->send(b.rv->local_address(), big, 1200));
  std::vector<std::pair<Key, std::vector<uint8_t>>> got;
  ASSERT_TRUE(eventually([&] {
    // One call may return only part of what was sent, so the datagrams are gathered over several
    // polls.
    for (auto& d : b.rv->receive(16)) got.push_back(std::move(d));
    return got.size() == 4;
  }));
  const size_t sizes[] = {1, 1200, 1200, 600};
  for (size_t i = 0; i < 4; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(got[i].first, a.key);  // the sender's key, not the one it was sent to
    EXPECT_EQ(got[i].second.size(), sizes[i]);
  }
  EXPECT_EQ(got[0].second, one);
  // Counts datagrams, not calls: two sends make 1 + 3 = 4 on either side.
  EXPECT_EQ(a.rv->packets(), 4u);
  EXPECT_EQ(b.rv->packets(), 4u);
  // The relay counts a frame after passing it on, so the last count may trail its arrival.
  EXPECT_TRUE(eventually([&] { return relay.relayed() == 4u; })) << relay.relayed();
  EXPECT_EQ(a.rv->debug(), "Rendezvous { inner: Rendezvous { open: true } }");
}

TEST(Rendezvous, IgnoresFramesOf32BytesOrFewer) {
  AccountServer server;
  const Key from = Identity::from_secret(Identity::random_secret())->key();
  server.websocket("/v1/libraries/{lib}/peer", [&](const testing::server::Request&, testing::server::WebSocket& ws) {
    boost::beast::error_code ec;
    ws.binary(true);
    // A frame is the sender's 32-byte key followed by the datagram. This one is the key alone and
    // so has nothing to deliver.
    std::string frame32(from.begin(), from.end());
    ws.write(boost::asio::buffer(frame32), ec);
    ws.text(true);
    // Long enough at 40 bytes, so it is passed over for being text and not for its size.
    ws.write(boost::asio::buffer(std::string(40, 't')), ec);
    ws.binary(true);
    // 33 bytes, the shortest frame that counts. Being sent last, its arrival shows that the two
    // before it were already handled.
    ws.write(boost::asio::buffer(frame32 + "!"), ec);
    boost::beast::flat_buffer buf;
    ws.read(buf, ec);  // until the client goes
  });
  RvMac a(server);
  a.rv->want();
  std::vector<std::pair<Key, std::vector<uint8_t>>> got;
  ASSERT_TRUE(eventually([&] {
    for (auto& d : a.rv->receive(16)) got.push_back(std::move(d));
    return !got.empty();
  }));
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].first, from);
  EXPECT_EQ(got[0].second, std::vector<uint8_t>{'!'});
  EXPECT_EQ(a.rv->packets(), 1u);
}

TEST(Rendezvous, SendRulesAndQueueLimit) {
  const Key own = Identity::from_secret(Identity::random_secret())->key();
  Rendezvous rv(own, [] { return std::nullopt; });  // never connects: everything stays queued
  const std::vector<uint8_t> datagram(10, 1);
  struct Row {
    const char* name;
    CustomAddr to;
    bool valid;
  };
  // Both parts of an address are checked: 32 bytes under another transport's id are refused just
  // as 31 or 33 bytes under the right one.
  const Row rows[] = {
      {"31 bytes", {kRendezvousId, std::vector<uint8_t>(31)}, false},
      {"33 bytes", {kRendezvousId, std::vector<uint8_t>(33)}, false},
      {"another transport", {0x4253, std::vector<uint8_t>(32)}, false},
      {"a peer key", {kRendezvousId, std::vector<uint8_t>(32, 9)}, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(Rendezvous::is_valid_send_address(row.to), row.valid);
    auto r = rv.send(row.to, datagram);
    EXPECT_EQ(r.has_value(), row.valid);
    if (!r) {
      EXPECT_EQ(r.error().display(), "not a rendezvous address");
    }
  }
  // The valid row's send reported success although its datagram was dropped. Success means the
  // address was acceptable, not that anything will be delivered.
  EXPECT_EQ(rv.queued(), 0u);  // not wanted: discarded
  rv.want();
  const CustomAddr to{kRendezvousId, std::vector<uint8_t>(32, 9)};
  // Sends beyond the limit succeed as well; the queue just stops growing at kRendezvousQueue.
  for (int i = 0; i < 300; ++i) ASSERT_TRUE(rv.send(to, datagram));
  EXPECT_EQ(rv.queued(), kRendezvousQueue);
  ASSERT_TRUE(rv.send(to, {}));
  EXPECT_EQ(rv.queued(), kRendezvousQueue);
  EXPECT_EQ(rv.local_address().bytes, std::vector<uint8_t>(own.begin(), own.end()));
  EXPECT_EQ(rv.debug(), "Rendezvous { inner: Rendezvous { open: false } }");
}

TEST(Rendezvous, PlainWebSocketOnlyToThisMachine) {
  testing::LogCapture logs;
  const Key own = Identity::from_secret(Identity::random_secret())->key();
  Rendezvous rv(own, [] {
    return RendezvousRequest{"ws://192.0.2.1/v1/libraries/x/peer", {{"authorization", "Bearer secret"}}};
  });
  rv.want();
  // Opening happens in the background after want(), so the refusal shows up in the log and not as
  // a return value.
  ASSERT_TRUE(eventually([&] { return !logs.matching("couldn't open the rendezvous socket").empty(); }));
  EXPECT_NE(logs.matching("couldn't open the rendezvous socket")[0].find("plain ws:// is only for this machine"),
            std::string::npos);
  EXPECT_FALSE(rv.open());
}

}  // namespace
}  // namespace brisolt::peers
