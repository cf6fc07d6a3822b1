// A small QUIC endpoint on ngtcp2 and GnuTLS over one UDP socket: outgoing and incoming
// connections authenticated by Ed25519 certificates, bidirectional streams with blocking reads
// and writes. One "peers" thread drives the socket and every connection's timers; callers block
// on their own threads. Every ngtcp2 call happens under the endpoint's one mutex.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "base/clock.h"
#include "peers/error.h"
#include "peers/identity.h"
#include "peers/peer.h"

namespace brisolt::peers {
class Rendezvous;
}

namespace brisolt::peers::quic {

inline constexpr std::string_view kAlpn = "brisolt/originals/1";

// ngtcp2 takes only IP socket addresses for a path, so a path through the rendezvous transport
// carries a stand-in: an address of the discard-only prefix 100::/64 holding the first 8 bytes
// of the machine's key, port 0x4252. No real peer has one.
Addr relay_addr(const Key& key);
bool is_relay(const Addr& addr);

// What one end of a path is, for labels: a rendezvous path becomes the custom address of the
// machine's key.
PathAddr path_addr(const Addr& addr, const Key& key);

struct PathEvent {
  enum class Kind { Opened, Selected, Closed };
  Kind kind = Kind::Opened;
  PathAddr remote;
  std::optional<std::chrono::nanoseconds> rtt;  // Closed: the path's last smoothed round-trip time
};

// Transport parameters, set explicitly: ngtcp2's defaults grant no stream credit.
struct Settings {
  uint64_t max_streams_bidi = 100;
  uint64_t stream_window = uint64_t{16} << 20;
  uint64_t conn_window = uint64_t{32} << 20;
  std::chrono::milliseconds idle_timeout{30'000};
  std::chrono::milliseconds keep_alive{10'000};
  std::chrono::milliseconds handshake_timeout{10'000};
  uint64_t active_connection_id_limit = 4;
  // Streams the other side opens carry 64-byte requests, never more.
  uint64_t request_window = uint64_t{64} << 10;
  // What an incoming connection may send, and the streams it may open, until it is admitted.
  uint64_t admission_window = uint64_t{64} << 10;
  uint64_t admission_streams = 8;
  // Half-open incoming handshakes: past `retry_above` a new one must first prove its address
  // with a Retry token; one source address holds at most `max_pending_per_source`, and the
  // oldest half-open one (of that source, or of all) makes room for a new one.
  size_t max_pending_handshakes = 64;
  size_t max_pending_per_source = 8;
  size_t retry_above = 16;
  // An IPv6 socket beside the first one (an IPv4 one), serving that family.
  std::optional<Addr> bind6;
  size_t stream_send_buffer = size_t{8} << 20;  // unacknowledged bytes before a writer waits
  // How the sender sizes its window. Cubic (as Reno) in ngtcp2 0.12 stops growing it at 2.89
  // times the highest delivery rate times the smallest round trip ever measured: on loopback
  // that round trip is the handshake's tens of microseconds, so the window stays between a few
  // hundred KiB and a few MiB, and once a busy machine stretches the round trip to milliseconds
  // the transfer slows. BBRv2 sizes it from the bandwidth and from acknowledgements that arrive
  // in bursts.
  enum class Congestion { Cubic, Bbr2 };
  Congestion congestion = Congestion::Bbr2;
  std::string alpn = std::string(kAlpn);  // tests offer another to see it refused
  // The custom transport for rendezvous paths; none: only the UDP socket.
  std::shared_ptr<Rendezvous> rendezvous;
  // Test seams standing in for other receivers: without `receive_offload` datagrams are read one
  // by one into buffers of 2,048 bytes (a larger one is lost); without `announce_receive_size`
  // the transport parameters announce ngtcp2's default size whatever is read, as older versions
  // did.
  bool receive_offload = true;
  bool announce_receive_size = true;
  // Test seam standing in for routers: false drops a UDP datagram to or from `remote`.
  std::function<bool(const Addr& remote)> udp_filter;
  // Test seam standing in for a route narrower than its interface: false drops a UDP datagram of
  // that many bytes before it leaves.
  std::function<bool(size_t size)> udp_size_filter;
};

// Whether two addresses count as one source for the half-open handshake limit: IPv4 addresses
// (also mapped into IPv6) alike, IPv6 ones in one /64.
bool same_source(const Addr& a, const Addr& b);

struct Core;
struct ConnImpl;
struct StreamImpl;
struct EndpointImpl;

class Stream {
 public:
  explicit Stream(std::shared_ptr<StreamImpl> impl) : impl_(std::move(impl)) {}
  ~Stream();
  Stream(const Stream&) = delete;
  Stream& operator=(const Stream&) = delete;

  // Queues all of `data` (waiting while the send buffer is full); `fin` ends the sending side.
  // With `progress` (on `clock`), a wait in which the other side acknowledges nothing for that
  // long resets the stream and fails.
  [[nodiscard]] Result<void> write(std::span<const uint8_t> data, bool fin = false,
                                   std::optional<std::chrono::nanoseconds> progress = std::nullopt,
                                   const base::Steady* clock = nullptr);
  // As write, with `fill` putting the `len` bytes straight into the send buffer, part after part
  // in order (called without the endpoint's lock); its error ends the write.
  using Fill = std::function<Result<void>(std::span<uint8_t>)>;
  [[nodiscard]] Result<void> write_with(size_t len, const Fill& fill, bool fin = false,
                                        std::optional<std::chrono::nanoseconds> progress = std::nullopt,
                                        const base::Steady* clock = nullptr);
  // Up to `buf.size()` bytes; 0 at the end of the stream. Without data until `deadline` (on
  // `clock`), "no answer".
  [[nodiscard]] Result<size_t> read(std::span<uint8_t> buf, std::optional<base::SteadyTime> deadline = std::nullopt,
                                    const base::Steady* clock = nullptr);
  // What has arrived, lent to `lend` part after part without a copy (called without the endpoint's
  // lock); the count lent, 0 at the end of the stream. `lend`'s error ends the read (the bytes
  // count as read). Without data until `deadline` (on `clock`), "no answer".
  using Lend = std::function<Result<void>(std::span<const uint8_t>)>;
  [[nodiscard]] Result<size_t> read_with(const Lend& lend, std::optional<base::SteadyTime> deadline = std::nullopt,
                                         const base::Steady* clock = nullptr);
  // True when `bytes` have arrived unread or the receiving side has ended (finished, reset, or the
  // connection closed); otherwise false, and `ready` is called once, on the endpoint's thread
  // without its lock, when that comes (the connection's own end excepted: its closed hook says so).
  [[nodiscard]] bool notify_when(size_t bytes, std::function<void()> ready);
  // Exactly `buf.size()` bytes, else an error ("unexpected end of stream" when it ends first).
  [[nodiscard]] Result<void> read_exact(std::span<uint8_t> buf, std::optional<base::SteadyTime> deadline = std::nullopt,
                                        const base::Steady* clock = nullptr);

 private:
  std::shared_ptr<StreamImpl> impl_;
};

class Conn {
 public:
  explicit Conn(std::shared_ptr<ConnImpl> impl) : impl_(std::move(impl)) {}

  const Key& remote_key() const;
  // The remote end of the current path (a stand-in address for a rendezvous path).
  Addr remote_addr() const;
  // None while open; the reason once closed, by either side or by a timeout. A close by the
  // other side's application carries its reason text, and its code in `close_code`.
  std::optional<std::string> close_reason() const;
  std::optional<uint64_t> close_code() const;
  // Direct addresses to move to while the connection runs through the rendezvous (a client
  // only: the server follows). Tried one after another, again and again, until one answers.
  void probe(std::vector<Addr> candidates);
  // Starts the path events of a connection this side dialled (an accepted one has them from
  // its admission on), so that its owner can log the connection first.
  void watch();
  bool is_server() const;
  // Opens an incoming connection's flow-control windows and stream limit to the full settings.
  void admit();
  void close(uint64_t code, std::string_view reason);
  // Opens a bidirectional stream, waiting for stream credit until `deadline`.
  [[nodiscard]] Result<std::unique_ptr<Stream>> open_stream(std::optional<base::SteadyTime> deadline = std::nullopt,
                                                            const base::Steady* clock = nullptr);
  // The next stream the other side opened; none once the connection has ended.
  std::unique_ptr<Stream> accept_stream();
  // The same without waiting: none when no stream is waiting.
  std::unique_ptr<Stream> try_accept_stream();
  // The connection's one path and the round-trip time measured on it.
  std::vector<PathInfo> paths() const;
  std::optional<uint64_t> selected_path() const;
  bool same(const Conn& other) const { return impl_ == other.impl_; }

 private:
  std::shared_ptr<ConnImpl> impl_;
};

struct Hooks {
  // An incoming connection whose handshake completed (the peer's key is proven). Called on the
  // loop thread with the lock released; must not block.
  std::function<void(std::shared_ptr<Conn>)> incoming;
  // An incoming handshake that failed, with its text.
  std::function<void(const std::string&)> handshake_failed;
  // A connection that ended (either kind).
  std::function<void(std::shared_ptr<Conn>)> closed;
  // The other side opened a stream on a trusted connection (take it with try_accept_stream).
  std::function<void(std::shared_ptr<Conn>)> stream_arrived;
  // Paths of a trusted connection: opened, selected, closed (the last one when it ends). Called
  // on the loop thread with the lock released; must not block.
  std::function<void(std::shared_ptr<Conn>, PathEvent)> path_event;
  // A datagram whose first byte is zero (never QUIC: hole-punching messages), from a UDP address
  // or through the rendezvous (then `relayed_by` names the sender's key). Called on the loop
  // thread with the lock released; must not block.
  std::function<void(const Addr& from, const std::optional<Key>& relayed_by, std::span<const uint8_t>)> raw;
};

class Endpoint {
 public:
  [[nodiscard]] static Result<std::unique_ptr<Endpoint>> bind(const Identity& identity, const Addr& bind,
                                                              Settings settings, Hooks hooks);
  ~Endpoint();
  Endpoint(const Endpoint&) = delete;
  Endpoint& operator=(const Endpoint&) = delete;

  Addr local_addr() const;
  std::optional<Addr> local_addr6() const;
  const Key& key() const;
  // Dials `addr` (a UDP address, or `relay_addr` of the key through the rendezvous), expecting
  // the server to show `expected`; returns once the handshake is confirmed. "timed out" when
  // `limit` passes first. `probe` as in Conn::probe, from the handshake's end.
  [[nodiscard]] Result<std::shared_ptr<Conn>> connect(const Addr& addr, const Key& expected,
                                                      std::chrono::milliseconds limit, const base::Steady& clock,
                                                      std::vector<Addr> probe = {});
  // One datagram from the endpoint's UDP socket, outside any connection (hole punching), with
  // the hop limit `ttl` when given.
  void send_raw(const Addr& to, std::span<const uint8_t> datagram, std::optional<int> ttl = std::nullopt);
  // Closes every connection (code 0, `reason`), waits briefly for the close packets to go out,
  // and stops the loop thread. Idempotent.
  void close(std::string_view reason);

 private:
  explicit Endpoint(std::shared_ptr<EndpointImpl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<EndpointImpl> impl_;
};

}  // namespace brisolt::peers::quic
