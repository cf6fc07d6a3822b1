// The account server's rendezvous WebSocket ("/v1/libraries/{lib}/peer") for tests: each binary
// frame of more than 32 bytes goes to the socket of the machine whose peer key leads it, with
// that key replaced by the sender's. Callers are known by their access token; `key_of` says
// which peer key a caller's machine has.
//
//   PeerRelay relay(server, [&](const AccountServer::Caller& c) { return keys[c.device_id]; });
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "support/server/server.h"

namespace brisolt::testing::server {

class PeerRelay {
 public:
  using PeerKey = std::array<uint8_t, 32>;
  using KeyOf = std::function<std::optional<PeerKey>(const AccountServer::Caller&)>;

  PeerRelay(AccountServer& server, KeyOf key_of);
  // Asks `key_of` nothing more: what it reads may go with this object, while the server's
  // threads still answer.
  ~PeerRelay();
  PeerRelay(const PeerRelay&) = delete;
  PeerRelay& operator=(const PeerRelay&) = delete;

  size_t connected() const;  // sockets open now
  uint64_t relayed() const;  // frames passed on

 private:
  struct State;
  std::shared_ptr<State> state_;  // shared with the route, which may outlive this object
};

}  // namespace brisolt::testing::server
