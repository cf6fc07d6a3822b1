/*
 * Each connection runs its own read loop, registers itself under its peer key and looks up the
 * addressed socket for every frame it reads. The map and the counter sit in a state shared with
 * the route. The map's lock covers only lookups and changes, so a slow write holds up senders to
 * that one socket, not the whole relay.
 */
#include "support/server/peer_relay.h"

#include <atomic>
#include <map>
#include <mutex>

#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>

namespace brisolt::testing::server {

struct PeerRelay::State {
  struct Socket {
    WebSocket* ws = nullptr;
    std::mutex write_mu;  // writers are other sockets' threads
  };
  std::mutex key_mu;  // held while key_of runs; key_of is emptied when the relay goes
  KeyOf key_of;
  mutable std::mutex mu;
  std::map<PeerKey, std::shared_ptr<Socket>> sockets;
  std::atomic<uint64_t> relayed{0};
};

PeerRelay::PeerRelay(AccountServer& server, KeyOf key_of) : state_(std::make_shared<State>()) {
  state_->key_of = std::move(key_of);
  server.websocket("/v1/libraries/{lib}/peer", [state = state_, &server](const Request& request, WebSocket& ws) {
    const auto who = server.caller(request);
    const std::string* device = request.header("x-device");
    if (!who || !device || *device != who->device_id) return;
    std::optional<PeerKey> key;
    {
      std::lock_guard lock(state->key_mu);
      if (!state->key_of) return;
      key = state->key_of(*who);
    }
    if (!key) return;
    auto me = std::make_shared<State::Socket>();
    me->ws = &ws;
    {
      std::lock_guard lock(state->mu);
      // A later connection with the same key takes over the entry; the earlier one can still send
      // but is no longer found as a destination.
      state->sockets[*key] = me;
    }
    boost::beast::flat_buffer buf;
    for (;;) {
      boost::beast::error_code ec;
      ws.read(buf, ec);
      if (ec) break;
      if (ws.got_binary() && buf.size() > 32) {
        const auto* data = static_cast<const uint8_t*>(buf.cdata().data());
        PeerKey to;
        std::copy(data, data + 32, to.begin());
        std::shared_ptr<State::Socket> dest;
        {
          std::lock_guard lock(state->mu);
          if (auto it = state->sockets.find(to); it != state->sockets.end()) dest = it->second;
        }
        if (dest) {
          // A 40-byte frame leaves as 40 bytes: the sender's 32-byte key, then the 8 bytes of
          // payload.
          std::string frame(key->begin(), key->end());
          frame.append(reinterpret_cast<const char*>(data) + 32, buf.size() - 32);
          std::lock_guard lock(dest->write_mu);
          if (dest->ws) {
            dest->ws->binary(true);
            dest->ws->write(boost::asio::buffer(frame), ec);
            if (!ec) state->relayed.fetch_add(1);
          }
        }
      }
      // Reads append to the buffer, so without this the next frame's key would be taken from the
      // old one.
      buf.consume(buf.size());
    }
    {
      std::lock_guard lock(state->mu);
      // The entry may by now belong to a newer connection with this key, which must stay.
      if (auto it = state->sockets.find(*key); it != state->sockets.end() && it->second == me) state->sockets.erase(it);
    }
    // Waits out a write in progress; senders still holding this socket then find null, not a dead
    // reference.
    std::lock_guard lock(me->write_mu);
    me->ws = nullptr;
  });
}

PeerRelay::~PeerRelay() {
  std::lock_guard lock(state_->key_mu);
  state_->key_of = nullptr;
}

size_t PeerRelay::connected() const {
  std::lock_guard lock(state_->mu);
  return state_->sockets.size();
}

uint64_t PeerRelay::relayed() const { return state_->relayed.load(); }

}  // namespace brisolt::testing::server
