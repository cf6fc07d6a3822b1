// This machine's peer endpoint: one QUIC endpoint named by its Ed25519 key, speaking only the
// originals protocol, with the allow list, the connections to and from the account's other
// machines and the counters of originals sent. Every operation blocks its caller.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "peers/error.h"
#include "peers/identity.h"
#include "peers/peer.h"
#include "peers/protocol.h"

namespace brisolt::peers {

namespace quic {
class Conn;
}
class Rendezvous;

// Does the machine with this key belong to the account (asked for unlisted keys only).
using Vouch = std::function<bool(const Key& key)>;

struct Options {
  std::string bind_ip = "0.0.0.0";  // the endpoint's socket; tests use 127.0.0.1
  // The IPv6 socket beside it, on the same port when free. None: "::" beside 0.0.0.0, "::1"
  // beside 127.0.0.1, else none; empty: none.
  std::optional<std::string> bind_ip6;
  AskTimers ask;
  ServeTimers serve;
  // Requests of one machine answered at once; its further streams wait their turn. Over all
  // machines fewer are answered at once than `pool_threads`, in turns, and a machine already
  // being answered leaves the last places to the others.
  size_t in_flight_per_peer = 4;
  // The relay transport through the account server; with it, `ready` tries it after a short
  // direct attempt and moves the connection to a direct path once one answers.
  std::shared_ptr<Rendezvous> rendezvous;
  std::chrono::milliseconds connect_limit{4'000};     // direct attempt without a rendezvous
  std::chrono::milliseconds direct_limit{1'500};      // direct attempt with one
  std::chrono::milliseconds rendezvous_limit{8'000};  // the attempt through it
  std::chrono::milliseconds direct_wait{8'000};       // then, for the path to become direct
  std::chrono::milliseconds direct_poll{100};
  base::Steady clock = base::Steady::system();         // the limits and waits above, and `lasted`
  std::function<bool(const Addr& remote)> udp_filter;  // test seam: routers that drop datagrams
  size_t pool_threads = 8;                             // blocking work: vouching, serving
  // This machine's own candidate addresses for hole punching (externals are added to them);
  // empty: the interfaces' addresses at the endpoint's port.
  std::function<std::vector<Addr>()> announce;
  std::chrono::milliseconds punch_every{200};
  // Punch through the routers beside the rendezvous; off, only the listed addresses are tried
  // (tests of the move to a listed address alone).
  bool punch = true;
  std::chrono::milliseconds idle_timeout{30'000};
  std::chrono::milliseconds keep_alive{10'000};
  size_t max_pending_handshakes = 64;
  std::string alpn;  // empty: "brisolt/originals/1"; tests offer another
};

class Peers {
 public:
  // Binds the endpoint on `port` (0: any) and starts accepting.
  [[nodiscard]] static Result<std::unique_ptr<Peers>> start(const Secret& secret, Locate locate, Vouch vouch,
                                                            uint16_t port, Options options = {});
  ~Peers();
  Peers(const Peers&) = delete;
  Peers& operator=(const Peers&) = delete;

  const Key& key() const;
  Addr local_addr() const;
  // The IPv6 socket's address, when there is one beside the IPv4 one.
  std::optional<Addr> local_addr6() const;
  // This machine's IP socket addresses (the `announce` seam, else the interfaces' at the
  // endpoint's port), without the external ones.
  std::vector<Addr> own_addrs() const;
  // Whether the calling thread is one of the endpoint's task threads (which must not destroy it).
  static bool on_task_thread();

  // Replaces the allow list; drops outgoing connections to machines no longer listed.
  void allow(const std::vector<Peer>& peers);
  void forget(const Key& key);
  // Closes every connection with code 0, "moved to another network".
  void reset();
  bool closed(const Key& key) const;
  bool has_direct(const Key& key) const;
  std::map<Key, std::pair<uint64_t, uint64_t>> sent() const;  // count, bytes
  // Admitted incoming connections right now (for tests and status).
  size_t incoming_count() const;

  // A connection to `key` on a direct path, reused when one is open.
  [[nodiscard]] Result<std::shared_ptr<quic::Conn>> ready(const Key& key, const std::vector<Addr>& addrs);
  [[nodiscard]] Result<void> warm(const Peer& peer);
  // An address at which others see this machine, offered with its own ones when punching.
  void add_external(const Addr& addr);
  // Asks `peer` for the original with `hash`: its size, none when not there, or an error.
  // With `expected` (the catalog's size), a reply announcing another size is refused.
  [[nodiscard]] Result<std::optional<uint64_t>> fetch(const Peer& peer, std::string_view hash, const Sink& sink,
                                                      const Progress& progress,
                                                      std::optional<uint64_t> expected = std::nullopt);

 private:
  struct Impl;
  explicit Peers(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace brisolt::peers
