// Hole punching between two machines behind routers. The dialler sends a call through the
// rendezvous relay carrying its candidate addresses (its own and the externals others saw); the
// other machine answers through the relay with its own, and from then on both send small punch
// datagrams from their endpoint's UDP socket to each other's candidates (the answering machine's
// with a low hop limit, only to open its own router), each punch acknowledged to where it came
// from. The first candidate of the other machine that answered is where the
// dialler makes a direct QUIC connection.
//
// The datagrams start with a zero byte, which no QUIC v1 packet does (its fixed bit is set), so
// the endpoint tells them from QUIC on the same socket.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <stop_token>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "peers/peer.h"

namespace brisolt::peers::punch {

enum class Kind : uint8_t { Call = 1, Answer = 2, Punch = 3, Ack = 4 };
using Nonce = std::array<uint8_t, 16>;
inline constexpr size_t kMaxCandidates = 8;

struct Message {
  Kind kind = Kind::Punch;
  Nonce nonce{};
  Key from{};
  std::vector<Addr> candidates;  // calls and answers only; at most kMaxCandidates
  bool operator==(const Message&) const = default;
};

// Whether a datagram may be one of these. A QUIC packet with a greased fixed bit can start
// the same way: the endpoint first checks it is addressed to none of its connections.
inline bool ours(std::span<const uint8_t> datagram) { return !datagram.empty() && datagram[0] == 0x00; }
std::vector<uint8_t> encode(const Message& m);
// Strict: the exact length for its kind and count, IPv4 or IPv6 candidates with a port.
std::optional<Message> parse(std::span<const uint8_t> datagram);
Nonce random_nonce();

struct Config {
  Key own{};
  // This machine's candidates, asked for each call and answer.
  std::function<std::vector<Addr>()> candidates;
  // Whether a machine may call this one (the allow list).
  std::function<bool(const Key&)> allowed;
  // A datagram from the endpoint's UDP socket (with `ttl`, the hop limit it leaves with); one
  // through the rendezvous relay.
  std::function<void(const Addr& to, std::span<const uint8_t>, std::optional<int> ttl)> send;
  std::function<void(const Key& to, std::span<const uint8_t>)> relay;
  base::Steady clock = base::Steady::system();
  std::chrono::milliseconds every{200};      // between rounds of punches (and repeated calls)
  std::chrono::milliseconds lasting{8'000};  // how long one attempt punches
  // The answering machine's punches leave with this hop limit: enough to pass its own router
  // (which then lets the dialler's punches in), too few to reach the dialler's router before
  // the dialler has sent through it. A router that saw an unasked datagram first would map the
  // dialler's later punches to another port (Linux connection tracking does).
  int answer_ttl = 2;
};

// One "peers-punch" thread sends every attempt's punches; calls, answers and acknowledgements
// are handled as their datagrams arrive.
class Puncher {
 public:
  explicit Puncher(Config config);
  ~Puncher();
  Puncher(const Puncher&) = delete;
  Puncher& operator=(const Puncher&) = delete;

  // Calls `peer` through the relay (again each round until it answers).
  Nonce call(const Key& peer);
  // The first of the peer's candidates that answered a punch of this call; none yet.
  std::optional<Addr> answered(const Nonce& nonce) const;
  // Whether the peer's answer came through the relay.
  bool heard(const Nonce& nonce) const;
  void end(const Nonce& nonce);

  // A datagram of ours from `from`; `relayed_by` is the key the relay named as its sender,
  // none for one that came over UDP.
  void received(const Addr& from, const std::optional<Key>& relayed_by, std::span<const uint8_t> datagram);

 private:
  struct Attempt {
    Key peer{};
    bool dialler = false;
    bool heard = false;
    std::vector<Addr> theirs;
    std::optional<Addr> answered;
    base::SteadyTime until;
  };
  struct Out {
    std::optional<Addr> to;  // none: through the relay to `key`
    Key key{};
    std::optional<int> ttl;
    Message message;  // a call or answer gets this machine's candidates when sent
  };
  void run();
  void round(std::vector<Out>& out);
  void flush(std::vector<Out>& out);
  void wake();  // call with mu_ held
  std::vector<Addr> own_candidates() const;

  Config config_;
  mutable std::mutex mu_;
  std::map<Nonce, Attempt> attempts_;
  std::stop_source wake_;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace brisolt::peers::punch
