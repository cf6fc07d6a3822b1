// One linked machine of a test account on the loopback server, with a rendezvous handle whose
// every connection attempt carries a fresh access token and the machine's device id.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>

#include "peers/peer.h"
#include "peers/transport.h"
#include "support/server/peer_relay.h"
#include "support/server/server.h"
#include "sync/auth.h"

namespace brisolt::peers {

inline const std::string kTestLibrary = "0190a0b0-0000-7000-8000-000000000001";

inline std::string peer_url(const testing::server::AccountServer& server) {
  return "ws" + server.url().substr(4) + "/v1/libraries/" + kTestLibrary + "/peer";
}

struct AccountDevice {
  std::string device_token;
  std::string device;
  std::shared_ptr<sync::Session> session;
  std::shared_ptr<Rendezvous> rv;

  AccountDevice(testing::server::AccountServer& server, const Key& key, RendezvousOptions options = {}) {
    device_token = server.add_device("ana@example.com", "Mac");
    device = server.device_id(device_token);
    session = std::make_shared<sync::Session>(sync::Credentials{server.url(), "ana@example.com", device_token},
                                              base::Steady::system());
    rv = std::make_shared<Rendezvous>(
        key,
        [s = session, url = peer_url(server), d = device]() -> std::optional<RendezvousRequest> {
          auto token = s->access_token();
          if (!token) return std::nullopt;
          return RendezvousRequest{url, {{"authorization", "Bearer " + *token}, {"x-device", d}}};
        },
        options);
  }
};

// The relay knows each caller's peer key by its device id.
inline testing::server::PeerRelay::KeyOf keys_by_device(const std::map<std::string, Key>& keys) {
  return [&keys](const testing::server::AccountServer::Caller& c) -> std::optional<Key> {
    auto it = keys.find(c.device_id);
    if (it == keys.end()) return std::nullopt;
    return it->second;
  };
}

}  // namespace brisolt::peers
