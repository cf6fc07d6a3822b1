#include "peers/internal/quic.h"

#include <fcntl.h>
#include <gnutls/gnutls.h>
#include <netinet/udp.h>
#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>
#include <poll.h>
#include <sodium.h>
#include <sys/eventfd.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <stop_token>
#include <thread>
#include <unordered_map>
#include <vector>

#include "base/thread.h"
#include "peers/select.h"
#include "peers/transport.h"

namespace brisolt::peers::quic {

namespace {

constexpr size_t kCidLen = 18;
constexpr size_t kMaxPacket = 1452;
// On a path whose route carries datagrams this large whole (loopback), packets this large: the
// cost of a packet (acknowledgement, encryption call, bookkeeping) is paid twenty times less
// often, and two of them fill one send with segmentation offload. Only once the other side has
// acknowledged one: older versions announce more than they read.
constexpr size_t kBigPacket = 32000;
constexpr int kBigProbes = 3;
constexpr int kMaxPacketsPerRound = 256;
// Bytes of one send with segmentation offload (below the 65,507 an IPv4 datagram can carry).
constexpr size_t kBatchBytes = 64000;
constexpr size_t kMaxSegments = 64;
// Send buffers: a stream queues its bytes in chunks of this capacity, and the endpoint keeps a
// few acknowledged ones to reuse rather than fault in fresh memory for every write.
constexpr size_t kChunk = size_t{256} << 10;
constexpr size_t kSpareChunks = 40;
// Received bytes wait for the reader in chunks of the same capacity (of less on a stream whose
// window is smaller). Read ones are kept for reuse: as many as a window's worth while the
// connections last, a few once one ends. Fresh memory costs a page fault per 4 KiB, dear on a
// virtual machine and dearer on a busy one; a reader that falls behind (a busy machine again)
// lets the queue grow, and every stream would fault its chunks in anew.
constexpr size_t kSpareRxChunks = 16;
constexpr size_t kRecvBatch = 64;
constexpr size_t kRecvSize = 2048;
// With receive offload the kernel hands over runs of same-sized datagrams as one message.
constexpr size_t kGroBatch = 16;
constexpr size_t kGroSize = 65535;
constexpr int kRecvRounds = 2;
constexpr ngtcp2_duration kRetryTokenLife = 10 * NGTCP2_SECONDS;
constexpr const char* kPriority =
    "NORMAL:-VERS-ALL:+VERS-TLS1.3:-CIPHER-ALL:+AES-128-GCM:+AES-256-GCM:+CHACHA20-POLY1305:-GROUP-ALL:"
    "+GROUP-X25519:+GROUP-SECP256R1:%DISABLE_TLS13_COMPAT_MODE";

// Memory for chunks of kChunk bytes: slabs of 2 MiB, which the kernel may back with huge pages,
// cut into chunks and reused. Fresh memory otherwise costs a page fault per 4 KiB, dear on a
// virtual machine and dearer on a busy one. A slab whose chunks are all free goes back to the
// system unless fewer than three slabs' worth of chunks stand free.
class ChunkPool {
 public:
  static constexpr size_t kSlab = size_t{2} << 20;
  static ChunkPool& get() {
    static ChunkPool* pool = new ChunkPool;  // never destroyed: chunks may outlive static teardown
    return *pool;
  }
  uint8_t* take() {
    std::lock_guard lock(mu_);
    if (free_.empty() && !grow()) return nullptr;
    uint8_t* p = free_.back();
    free_.pop_back();
    ++used_[base(p)];
    return p;
  }
  void give(uint8_t* p) {
    std::lock_guard lock(mu_);
    free_.push_back(p);
    const uintptr_t b = base(p);
    if (--used_[b] > 0 || free_.size() <= 3 * (kSlab / kChunk)) return;
    std::erase_if(free_, [&](uint8_t* q) { return base(q) == b; });
    used_.erase(b);
    ::munmap(reinterpret_cast<void*>(b), kSlab);
  }

 private:
  static uintptr_t base(const uint8_t* p) { return reinterpret_cast<uintptr_t>(p) & ~(kSlab - 1); }
  bool grow() {
    // Twice the size, then the unaligned ends given back: a slab aligned to its size.
    void* m = ::mmap(nullptr, 2 * kSlab, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (m == MAP_FAILED) return false;
    const uintptr_t start = reinterpret_cast<uintptr_t>(m);
    const uintptr_t aligned = (start + kSlab - 1) & ~(kSlab - 1);
    if (aligned > start) ::munmap(m, aligned - start);
    if (const uintptr_t end = start + 2 * kSlab; end > aligned + kSlab) {
      ::munmap(reinterpret_cast<void*>(aligned + kSlab), end - aligned - kSlab);
    }
    ::madvise(reinterpret_cast<void*>(aligned), kSlab, MADV_HUGEPAGE);
    for (size_t off = 0; off < kSlab; off += kChunk) free_.push_back(reinterpret_cast<uint8_t*>(aligned + off));
    used_[aligned] = 0;
    return true;
  }
  std::mutex mu_;
  std::vector<uint8_t*> free_;
  std::unordered_map<uintptr_t, size_t> used_;
};

// Chunks of exactly kChunk bytes come from the pool; bytes are left uninitialised on resize (a
// send chunk is filled at once, a receive chunk only grows by what arrives).
template <class T>
struct ChunkAlloc {
  using value_type = T;
  ChunkAlloc() = default;
  template <class U>
  ChunkAlloc(const ChunkAlloc<U>&) {}
  T* allocate(size_t n) {
    if (n * sizeof(T) != kChunk) return std::allocator<T>{}.allocate(n);
    uint8_t* p = ChunkPool::get().take();
    if (!p) throw std::bad_alloc();
    return reinterpret_cast<T*>(p);
  }
  void deallocate(T* p, size_t n) {
    if (n * sizeof(T) == kChunk) {
      ChunkPool::get().give(reinterpret_cast<uint8_t*>(p));
      return;
    }
    std::allocator<T>{}.deallocate(p, n);
  }
  template <class U>
  void construct(U* p) {
    ::new (static_cast<void*>(p)) U;
  }
  template <class U, class... Args>
  void construct(U* p, Args&&... args) {
    ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
  }
  template <class U>
  bool operator==(const ChunkAlloc<U>&) const {
    return true;
  }
};
using Chunk = std::vector<uint8_t, ChunkAlloc<uint8_t>>;

ngtcp2_tstamp timestamp() {
  return static_cast<ngtcp2_tstamp>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
          .count());
}

std::string cid_key(const uint8_t* data, size_t len) { return std::string(reinterpret_cast<const char*>(data), len); }
std::string_view cid_view(const uint8_t* data, size_t len) {
  return std::string_view(reinterpret_cast<const char*>(data), len);
}

// Looks connection IDs up without building a string for every packet.
struct CidHash {
  using is_transparent = void;
  size_t operator()(std::string_view v) const { return std::hash<std::string_view>{}(v); }
};

// The 8 key bytes a stand-in address carries.
std::string relay_tag(const Addr& addr) {
  const auto* in6 = reinterpret_cast<const sockaddr_in6*>(addr.sa());
  return std::string(reinterpret_cast<const char*>(in6->sin6_addr.s6_addr) + 8, 8);
}

Addr addr_of(const ngtcp2_addr& a) { return Addr::from(a.addr, a.addrlen); }

// Whether the route to `to` carries a datagram of kBigPacket whole (a socket connected there
// learns the route's MTU without sending anything).
bool route_takes_big(const Addr& to) {
  if (is_relay(to)) return false;
  const int fd = ::socket(to.family(), SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  int mtu = 0;
  socklen_t len = sizeof mtu;
  const bool v4 = to.family() == AF_INET;
  const bool known = ::connect(fd, to.sa(), to.len) == 0 &&
                     ::getsockopt(fd, v4 ? IPPROTO_IP : IPPROTO_IPV6, v4 ? IP_MTU : IPV6_MTU, &mtu, &len) == 0;
  ::close(fd);
  const size_t headers = v4 ? 28 : 48;
  return known && mtu > 0 && static_cast<size_t>(mtu) >= kBigPacket + headers;
}

std::optional<std::chrono::nanoseconds> rtt_of(ngtcp2_conn* conn) {
  ngtcp2_conn_stat cs;
  ngtcp2_conn_get_conn_stat(conn, &cs);
  if (cs.latest_rtt == 0) return std::nullopt;
  return std::chrono::nanoseconds(cs.smoothed_rtt);
}

}  // namespace

Addr relay_addr(const Key& key) {
  sockaddr_in6 in6{};
  in6.sin6_family = AF_INET6;
  in6.sin6_port = htons(kRendezvousId);
  in6.sin6_addr.s6_addr[0] = 0x01;
  std::copy(key.begin(), key.begin() + 8, in6.sin6_addr.s6_addr + 8);
  return Addr::from(reinterpret_cast<const sockaddr*>(&in6), sizeof in6);
}

bool is_relay(const Addr& addr) {
  if (addr.family() != AF_INET6) return false;
  const auto* in6 = reinterpret_cast<const sockaddr_in6*>(addr.sa());
  static constexpr uint8_t kPrefix[8] = {0x01, 0, 0, 0, 0, 0, 0, 0};
  return ntohs(in6->sin6_port) == kRendezvousId && std::memcmp(in6->sin6_addr.s6_addr, kPrefix, 8) == 0;
}

namespace {

// The bytes that name a source: an IPv4 address (also when mapped into IPv6) whole, an IPv6 one
// by its /64, the least a network is handed; a stand-in address of the rendezvous by the key it
// carries, since every one of them shares a /64.
std::string source_of(const Addr& a) {
  if (is_relay(a)) return "r" + relay_tag(a);
  if (a.family() == AF_INET) {
    const auto& in = reinterpret_cast<const sockaddr_in*>(a.sa())->sin_addr;
    return std::string(reinterpret_cast<const char*>(&in), 4);
  }
  const uint8_t* b = reinterpret_cast<const sockaddr_in6*>(a.sa())->sin6_addr.s6_addr;
  static constexpr uint8_t kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  if (std::memcmp(b, kMapped, 12) == 0) return std::string(reinterpret_cast<const char*>(b) + 12, 4);
  return std::string(1, '6') + std::string(reinterpret_cast<const char*>(b), 8);
}

}  // namespace

bool same_source(const Addr& a, const Addr& b) { return source_of(a) == source_of(b); }

PathAddr path_addr(const Addr& addr, const Key& key) {
  if (!is_relay(addr)) return addr;
  return CustomAddr{kRendezvousId, std::vector<uint8_t>(key.begin(), key.end())};
}

// The lock, the one condition, and waiters on an injected clock (woken through stop requests).
struct Core {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::stop_source*> timed;

  bool marked = false;

  void notify() {
    cv.notify_all();
    for (std::stop_source* s : timed) s->request_stop();
  }
  // From the loop thread's callbacks: one wake-up per round instead of one per packet.
  void mark() { marked = true; }
  // Under the lock: wakes the waiters on an injected clock, and says whether to notify the
  // condition, which the loop does once the lock is released (not waking them into it).
  bool flush_marks() {
    if (!marked) return false;
    marked = false;
    for (std::stop_source* s : timed) s->request_stop();
    return true;
  }

  // Waits under `lock` until `pred`; false when `deadline` (on `clock`) came first.
  template <class Pred>
  bool wait(std::unique_lock<std::mutex>& lock, Pred pred, std::optional<base::SteadyTime> deadline,
            const base::Steady* clock) {
    if (!deadline || !clock) {
      cv.wait(lock, pred);
      return true;
    }
    while (!pred()) {
      if (clock->now() >= *deadline) return false;
      std::stop_source stop;
      timed.push_back(&stop);
      lock.unlock();
      clock->wait_until(*deadline, stop.get_token());
      lock.lock();
      timed.erase(std::find(timed.begin(), timed.end(), &stop));
    }
    return true;
  }
};

struct StreamImpl {
  int64_t id = -1;
  std::weak_ptr<ConnImpl> conn;
  std::shared_ptr<Core> core;
  // receiving: chunks filled in order, unread from `rx_off` in the first one; `rx_bytes` unread
  // in all
  std::deque<Chunk> rx;
  size_t rx_off = 0;
  size_t rx_bytes = 0;
  size_t rx_chunk = kChunk;
  bool rx_fin = false;
  bool rx_reset = false;
  // A reader waiting with its buffer: what arrives while nothing is queued before it goes
  // straight there, one copy fewer.
  uint8_t* post = nullptr;
  size_t post_cap = 0;
  size_t post_len = 0;
  bool lend_waiting = false;  // a reader waiting to be lent what arrives (Stream::read_with)
  // Bytes read since the loop last ran: credit the other side has not been told about.
  uint64_t unannounced = 0;
  uint64_t announce_at = 0;  // half the stream's receive window, as ngtcp2 announces
  // sending: chunks (of kChunk bytes' capacity, filled in order) from offset `tx_base`, handed to
  // ngtcp2 up to `tx_sent`, acknowledged up to `tx_acked`
  std::deque<Chunk> tx;
  uint64_t tx_base = 0;
  uint64_t tx_sent = 0;
  uint64_t tx_end = 0;
  uint64_t tx_acked = 0;
  bool fin_queued = false;
  bool fin_sent = false;
  bool blocked = false;
  bool closed = false;
  // A writer waiting for this much room (0: none); acknowledgements wake it only then.
  size_t want_room = 0;
  // Called once `ready_at` bytes have arrived or the receiving side has ended (Stream::notify_when).
  size_t ready_at = 0;
  std::function<void()> on_ready;

  bool has_pending() const { return !closed && !blocked && (tx_sent < tx_end || (fin_queued && !fin_sent)); }
};

struct ConnImpl : std::enable_shared_from_this<ConnImpl> {
  // The endpoint, kept alive by `ep_owner` until the connection ends (the endpoint's close ends
  // them all); from then on only the loop thread, while the endpoint lives, may use `ep`.
  EndpointImpl* ep = nullptr;
  std::shared_ptr<EndpointImpl> ep_owner;
  std::shared_ptr<Core> core;
  ngtcp2_conn* conn = nullptr;
  gnutls_session_t tls = nullptr;
  size_t max_packet = kMaxPacket;
  // Big packets on a route that carries them: a packet of about kBigPacket holding one DATAGRAM
  // frame of padding goes out as a probe, and its acknowledgement makes every packet that size;
  // a lost one leaves them small, after kBigProbes tries. ngtcp2 reports that very packet acked
  // or lost, which no guess from the sender's loss counters can match: a congestion controller
  // still starting up records no loss at all.
  int probes_left = 0;
  bool probe_out = false;
  size_t probe_size = 0;
  ngtcp2_crypto_conn_ref ref{};
  bool server = false;
  Key expected{};
  Key remote{};
  Addr local;
  Addr peer;  // the first path's remote end; ngtcp2 holds the current one
  enum class State { Handshaking, Ready, Closed } state = State::Handshaking;
  std::string close_text;
  std::string tls_failure;
  bool close_requested = false;  // by this side, with `ccerr` still to send
  ngtcp2_connection_close_error ccerr{};
  std::string close_reason_bytes;
  std::map<int64_t, std::shared_ptr<StreamImpl>> streams;
  std::deque<std::shared_ptr<StreamImpl>> accepted;
  std::vector<std::string> cids;
  bool announced = false;
  // Bytes read on all streams since the loop last ran, and half the connection's receive window.
  uint64_t unannounced = 0;
  uint64_t announce_at = 0;
  std::shared_ptr<Conn> handle;        // what hooks see; dropped once closed
  std::optional<uint64_t> close_code;  // an application close by the other side
  // Moving from the rendezvous to a direct path (client): addresses to try, the next one, and
  // whether a path validation is running.
  std::vector<Addr> candidates;
  size_t next_candidate = 0;
  bool validating = false;
  // Whether path events go to the hooks; the path last reported and its last round-trip time.
  bool watched = false;
  bool admitted = false;  // an incoming connection's windows opened
  std::optional<Addr> reported;
  std::optional<std::chrono::nanoseconds> last_rtt;

  Key key() const { return server ? remote : expected; }

  ~ConnImpl() {
    if (conn) ngtcp2_conn_del(conn);
    if (tls) gnutls_deinit(tls);
  }
};

struct EndpointImpl : std::enable_shared_from_this<EndpointImpl> {
  std::shared_ptr<Core> core = std::make_shared<Core>();
  Identity identity;
  Settings settings;
  Hooks hooks;
  // The UDP sockets: the first one's family, then IPv6 beside an IPv4 one when asked for. Each
  // keeps whether the kernel offers segmentation offload on it.
  struct Sock {
    int fd = -1;
    Addr local;
    bool gro = false;
    bool gso = true;
  };
  std::vector<Sock> socks;
  Sock* sock_for(int family) {
    for (auto& s : socks)
      if (s.local.family() == family) return &s;
    return nullptr;
  }
  int evfd = -1;
  // Keys Retry tokens; new for each endpoint.
  std::array<uint8_t, 32> retry_secret{};
  std::shared_ptr<Rendezvous> rendezvous;
  Addr relay_local;                       // this machine's stand-in address
  std::map<std::string, Key> relay_keys;  // stand-in's 8 key bytes to the whole key
  std::thread loop;
  std::atomic<bool> stopping{false};
  bool closed = false;
  std::vector<std::shared_ptr<ConnImpl>> conns;
  std::unordered_map<std::string, std::shared_ptr<ConnImpl>, CidHash, std::equal_to<>> by_cid;
  std::vector<Chunk> spare;                     // acknowledged send chunks, kept for reuse
  std::vector<std::function<void()>> deferred;  // hook calls made after the lock is released
  bool more = false;
  // Outgoing packets of one connection, sent together through segmentation offload when the
  // kernel has it.
  std::vector<uint8_t> batch = std::vector<uint8_t>(kBatchBytes);
  size_t batch_len = 0;
  size_t batch_seg = 0;
  size_t batch_count = 0;
  Addr batch_dest;
  std::vector<Chunk> rx_spare;  // read receive chunks, kept for reuse
  void recycle_rx(Chunk&& chunk) {
    if (chunk.capacity() == kChunk && rx_spare.size() < std::max<size_t>(settings.stream_window / kChunk, 1)) {
      chunk.clear();
      rx_spare.push_back(std::move(chunk));
    }
  }
  void queue_packet(const Addr& dest, const uint8_t* data, size_t len);
  void flush();

  ~EndpointImpl() {
    if (rendezvous) rendezvous->on_receive({});
    for (auto& s : socks) ::close(s.fd);
    if (evfd >= 0) ::close(evfd);
  }

  void wake() {
    const uint64_t one = 1;
    if (::write(evfd, &one, sizeof one) < 0) {
      // A full counter already means a wake-up is pending.
    }
  }

  void run();
  void read_packets(Sock& sock);
  void read_relayed();
  // A hole-punching datagram (first byte zero, not addressed to a connection) goes to the raw
  // hook; true when it was one.
  bool raw_datagram(const uint8_t* data, size_t len, const Addr& from, const std::optional<Key>& relayed_by);
  void handle_packet(const uint8_t* data, size_t len, const Addr& local, const Addr& from);
  std::shared_ptr<ConnImpl> accept(const ngtcp2_pkt_hd& hd, const Addr& local, const Addr& from,
                                   const ngtcp2_cid* retried_from);
  void send_retry(const ngtcp2_pkt_hd& hd, const Addr& from);
  void drive_probe(ConnImpl& c);
  void send_big_probe(ConnImpl& c, ngtcp2_path* path, ngtcp2_pkt_info* pi, ngtcp2_tstamp ts);
  void track_path(ConnImpl& c);
  void report(ConnImpl& c, PathEvent::Kind kind, const Addr& remote, std::optional<std::chrono::nanoseconds> rtt);
  bool setup(ConnImpl& c, bool server, const ngtcp2_cid& dcid, const ngtcp2_cid& scid, const ngtcp2_cid* odcid,
             uint32_t version, std::string& error, const ngtcp2_cid* retry_scid = nullptr,
             const ngtcp2_vec* token = nullptr);
  void write_conn(ConnImpl& c);
  void write_packets(ConnImpl& c);
  void send(const Addr& dest, const uint8_t* data, size_t len);
  void fail(ConnImpl& c, int rv);
  void finish(ConnImpl& c, std::string text);
  void send_close(ConnImpl& c);
  void reap();
  ngtcp2_path path(ConnImpl& c) {
    ngtcp2_path p{};
    p.local.addr = const_cast<sockaddr*>(c.local.sa());
    p.local.addrlen = c.local.len;
    p.remote.addr = const_cast<sockaddr*>(c.peer.sa());
    p.remote.addrlen = c.peer.len;
    return p;
  }
  void register_cid(ConnImpl& c, const uint8_t* data, size_t len) {
    auto key = cid_key(data, len);
    by_cid[key] = c.shared_from_this();
    c.cids.push_back(std::move(key));
  }
};

namespace {

ConnImpl* conn_of(void* user_data) { return static_cast<ConnImpl*>(user_data); }

ngtcp2_conn* get_conn(ngtcp2_crypto_conn_ref* ref) { return static_cast<ConnImpl*>(ref->user_data)->conn; }

StreamImpl* stream_of(ConnImpl& c, int64_t id) {
  auto it = c.streams.find(id);
  return it == c.streams.end() ? nullptr : it->second.get();
}

std::shared_ptr<StreamImpl> make_stream(ConnImpl& c, int64_t id) {
  auto s = std::make_shared<StreamImpl>();
  s->id = id;
  s->conn = c.weak_from_this();
  s->core = c.core;
  const Settings& st = c.ep->settings;
  const bool remote = ((id & 1) == 0) == c.server;
  const uint64_t window = remote ? std::min(st.request_window, st.stream_window) : st.stream_window;
  s->announce_at = std::max<uint64_t>(window / 2, 1);
  s->rx_chunk = static_cast<size_t>(std::clamp<uint64_t>(window, 1, kChunk));
  c.streams[id] = s;
  return s;
}

// Hands a stream's ready call to the hooks run once the lock is released, when it is due.
void check_ready(ConnImpl& c, StreamImpl& s) {
  if (!s.on_ready || !(s.rx_bytes + s.post_len >= s.ready_at || s.rx_fin || s.rx_reset || s.closed)) return;
  c.ep->deferred.push_back(std::move(s.on_ready));
  s.on_ready = nullptr;
}

int on_stream_open(ngtcp2_conn*, int64_t id, void* user_data) {
  ConnImpl& c = *conn_of(user_data);
  if (!ngtcp2_is_bidi_stream(id)) return 0;
  c.accepted.push_back(make_stream(c, id));
  c.core->mark();
  if (c.handle && c.ep->hooks.stream_arrived) {
    c.ep->deferred.push_back([h = c.ep->hooks.stream_arrived, conn = c.handle] { h(conn); });
  }
  return 0;
}

int on_recv_stream_data(ngtcp2_conn*, uint32_t flags, int64_t id, uint64_t, const uint8_t* data, size_t len,
                        void* user_data, void*) {
  ConnImpl& c = *conn_of(user_data);
  auto s = stream_of(c, id);
  if (!s) return 0;
  size_t took = 0;
  if (s->post && s->rx_bytes == 0) {
    took = std::min(len, s->post_cap - s->post_len);
    std::memcpy(s->post + s->post_len, data, took);
    s->post_len += took;
  }
  while (took < len) {
    // Appended to the last chunk while it has room; never a reallocation that moves them.
    if (s->rx.empty() || s->rx.back().size() == s->rx.back().capacity()) {
      Chunk chunk;
      auto& spare = c.ep->rx_spare;
      if (s->rx_chunk == kChunk && !spare.empty()) {
        chunk = std::move(spare.back());
        spare.pop_back();
      } else {
        chunk.reserve(s->rx_chunk);
      }
      s->rx.push_back(std::move(chunk));
    }
    auto& tail = s->rx.back();
    const size_t take = std::min(len - took, tail.capacity() - tail.size());
    tail.insert(tail.end(), data + took, data + took + take);
    took += take;
    s->rx_bytes += take;
  }
  if (flags & NGTCP2_STREAM_DATA_FLAG_FIN) s->rx_fin = true;
  if (s->post || s->lend_waiting) c.core->mark();  // only a waiting reader needs waking
  check_ready(c, *s);
  return 0;
}

int on_acked(ngtcp2_conn*, int64_t id, uint64_t offset, uint64_t len, void* user_data, void*) {
  ConnImpl& c = *conn_of(user_data);
  auto s = stream_of(c, id);
  if (!s) return 0;
  s->tx_acked = std::max(s->tx_acked, offset + len);
  while (!s->tx.empty() && s->tx_base + s->tx.front().size() <= s->tx_acked) {
    s->tx_base += s->tx.front().size();
    if (c.ep->spare.size() < kSpareChunks && s->tx.front().capacity() >= kChunk) {
      c.ep->spare.push_back(std::move(s->tx.front()));
    }
    s->tx.pop_front();
  }
  // A waiting writer is woken once the room it asked for is free, not by every acknowledgement.
  const uint64_t queued = s->tx_end - s->tx_acked;
  const uint64_t limit = c.ep->settings.stream_send_buffer;
  if (s->want_room && queued < limit && limit - queued >= s->want_room) c.core->mark();
  return 0;
}

int on_probe_acked(ngtcp2_conn*, uint64_t, void* user_data) {
  ConnImpl& c = *conn_of(user_data);
  c.probe_out = false;
  c.probes_left = 0;
  c.max_packet = std::max(c.max_packet, c.probe_size);
  return 0;
}

// May be spurious: an acknowledgement arriving later still counts.
int on_probe_lost(ngtcp2_conn*, uint64_t, void* user_data) {
  ConnImpl& c = *conn_of(user_data);
  c.probe_out = false;
  if (c.probes_left > 0) --c.probes_left;
  return 0;
}

int on_stream_close(ngtcp2_conn*, uint32_t, int64_t id, uint64_t, void* user_data, void*) {
  ConnImpl& c = *conn_of(user_data);
  auto s = stream_of(c, id);
  if (!s) return 0;
  s->closed = true;
  if (!s->rx_fin) s->rx_reset = true;
  check_ready(c, *s);
  c.streams.erase(id);
  // Streams the other side opened give their slot back to it.
  const bool remote = ((id & 1) == 0) == c.server;
  if (remote && ngtcp2_is_bidi_stream(id)) ngtcp2_conn_extend_max_streams_bidi(c.conn, 1);
  c.core->mark();
  return 0;
}

int on_stream_reset(ngtcp2_conn*, int64_t id, uint64_t, uint64_t, void* user_data, void*) {
  ConnImpl& c = *conn_of(user_data);
  if (auto s = stream_of(c, id)) {
    s->rx_reset = true;
    c.core->mark();
    check_ready(c, *s);
  }
  return 0;
}

int on_extend_stream_data(ngtcp2_conn*, int64_t id, uint64_t, void* user_data, void*) {
  ConnImpl& c = *conn_of(user_data);
  if (auto s = stream_of(c, id)) s->blocked = false;
  return 0;
}

int on_extend_streams(ngtcp2_conn*, uint64_t, void* user_data) {
  conn_of(user_data)->core->mark();
  return 0;
}

void on_rand(uint8_t* dest, size_t len, const ngtcp2_rand_ctx*) { randombytes_buf(dest, len); }

int on_new_cid(ngtcp2_conn*, ngtcp2_cid* cid, uint8_t* token, size_t cidlen, void* user_data) {
  ConnImpl& c = *conn_of(user_data);
  randombytes_buf(cid->data, cidlen);
  cid->datalen = cidlen;
  randombytes_buf(token, NGTCP2_STATELESS_RESET_TOKENLEN);
  c.ep->register_cid(c, cid->data, cid->datalen);
  return 0;
}

int on_remove_cid(ngtcp2_conn*, const ngtcp2_cid* cid, void* user_data) {
  ConnImpl& c = *conn_of(user_data);
  const auto key = cid_key(cid->data, cid->datalen);
  c.ep->by_cid.erase(key);
  std::erase(c.cids, key);
  return 0;
}

int on_handshake_completed(ngtcp2_conn*, void* user_data) {
  ConnImpl& c = *conn_of(user_data);
  gnutls_datum_t alpn{};
  const bool agreed = gnutls_alpn_get_selected_protocol(c.tls, &alpn) == 0 &&
                      std::string_view(reinterpret_cast<const char*>(alpn.data), alpn.size) == c.ep->settings.alpn;
  if (!agreed) {
    c.tls_failure = "no common application protocol";
    return NGTCP2_ERR_CALLBACK_FAILURE;
  }
  if (c.server) {
    // The client's certificate and its proof of the key came before its Finished.
    c.state = ConnImpl::State::Ready;
    c.core->mark();
  }
  return 0;
}

int on_handshake_confirmed(ngtcp2_conn*, void* user_data) {
  ConnImpl& c = *conn_of(user_data);
  // A client trusts the connection only now: in TLS 1.3 it completes before the server has
  // checked the client's certificate.
  if (!c.server && c.state == ConnImpl::State::Handshaking) {
    c.state = ConnImpl::State::Ready;
    c.core->mark();
  }
  return 0;
}

int on_path_validation(ngtcp2_conn*, uint32_t, const ngtcp2_path*, ngtcp2_path_validation_result, void* user_data) {
  ConnImpl& c = *conn_of(user_data);
  c.validating = false;
  c.core->mark();
  return 0;
}

int verify_peer(gnutls_session_t session) {
  auto* ref = static_cast<ngtcp2_crypto_conn_ref*>(gnutls_session_get_ptr(session));
  ConnImpl& c = *static_cast<ConnImpl*>(ref->user_data);
  unsigned n = 0;
  const gnutls_datum_t* certs = gnutls_certificate_get_peers(session, &n);
  if (!certs || n == 0) {
    c.tls_failure = "the other device showed no certificate";
    return -1;
  }
  auto key = key_of_certificate(certs[0].data, certs[0].size);
  if (!key) {
    c.tls_failure = key.error().text;
    return -1;
  }
  if (!c.server && *key != c.expected) {
    c.tls_failure = "the other device's key is not the one dialled";
    return -1;
  }
  c.remote = *key;
  return 0;
}

}  // namespace

bool EndpointImpl::setup(ConnImpl& c, bool server, const ngtcp2_cid& dcid, const ngtcp2_cid& scid,
                         const ngtcp2_cid* odcid, uint32_t version, std::string& error, const ngtcp2_cid* retry_scid,
                         const ngtcp2_vec* token) {
  c.ep = this;
  c.ep_owner = shared_from_this();
  c.core = core;
  c.server = server;
  c.announce_at = std::max<uint64_t>(
      (server ? std::min(settings.admission_window, settings.conn_window) : settings.conn_window) / 2, 1);
  c.ref.get_conn = get_conn;
  c.ref.user_data = &c;

  ngtcp2_callbacks cb{};
  cb.client_initial = server ? nullptr : ngtcp2_crypto_client_initial_cb;
  cb.recv_client_initial = server ? ngtcp2_crypto_recv_client_initial_cb : nullptr;
  cb.recv_crypto_data = ngtcp2_crypto_recv_crypto_data_cb;
  cb.encrypt = ngtcp2_crypto_encrypt_cb;
  cb.decrypt = ngtcp2_crypto_decrypt_cb;
  cb.hp_mask = ngtcp2_crypto_hp_mask_cb;
  cb.recv_retry = server ? nullptr : ngtcp2_crypto_recv_retry_cb;
  cb.update_key = ngtcp2_crypto_update_key_cb;
  cb.delete_crypto_aead_ctx = ngtcp2_crypto_delete_crypto_aead_ctx_cb;
  cb.delete_crypto_cipher_ctx = ngtcp2_crypto_delete_crypto_cipher_ctx_cb;
  cb.get_path_challenge_data = ngtcp2_crypto_get_path_challenge_data_cb;
  cb.version_negotiation = ngtcp2_crypto_version_negotiation_cb;
  cb.handshake_completed = on_handshake_completed;
  cb.handshake_confirmed = on_handshake_confirmed;
  cb.stream_open = on_stream_open;
  cb.recv_stream_data = on_recv_stream_data;
  cb.acked_stream_data_offset = on_acked;
  cb.stream_close = on_stream_close;
  cb.stream_reset = on_stream_reset;
  cb.extend_max_stream_data = on_extend_stream_data;
  cb.extend_max_local_streams_bidi = on_extend_streams;
  cb.rand = on_rand;
  cb.get_new_connection_id = on_new_cid;
  cb.remove_connection_id = on_remove_cid;
  cb.path_validation = on_path_validation;
  cb.ack_datagram = on_probe_acked;
  cb.lost_datagram = on_probe_lost;

  ngtcp2_settings st;
  ngtcp2_settings_default(&st);
  st.initial_ts = timestamp();
  st.max_tx_udp_payload_size = kMaxPacket;
  if (route_takes_big(c.peer)) {
    // ngtcp2's own path MTU discovery tops out near 1,450 bytes: this endpoint probes for big
    // packets itself and chooses each packet's size.
    c.probes_left = kBigProbes;
    st.max_tx_udp_payload_size = kBigPacket;
    st.no_tx_udp_payload_size_shaping = 1;
  }
  switch (settings.congestion) {
    case Settings::Congestion::Cubic: st.cc_algo = NGTCP2_CC_ALGO_CUBIC; break;
    case Settings::Congestion::Bbr2: st.cc_algo = NGTCP2_CC_ALGO_BBR2; break;
  }
  st.max_window = settings.conn_window;
  st.max_stream_window = settings.stream_window;
  st.ack_thresh = 8;  // fewer acknowledgements on a fast path; loss detection is unaffected
  st.handshake_timeout = static_cast<ngtcp2_duration>(settings.handshake_timeout.count()) * NGTCP2_MILLISECONDS;

  ngtcp2_transport_params params;
  ngtcp2_transport_params_default(&params);
  // An incoming connection gets little until it is admitted (Conn::admit).
  params.initial_max_streams_bidi =
      server ? std::min(settings.admission_streams, settings.max_streams_bidi) : settings.max_streams_bidi;
  params.initial_max_streams_uni = 0;
  params.initial_max_stream_data_bidi_local = settings.stream_window;
  params.initial_max_stream_data_bidi_remote = std::min(settings.request_window, settings.stream_window);
  params.initial_max_stream_data_uni = 0;
  params.initial_max_data = server ? std::min(settings.admission_window, settings.conn_window) : settings.conn_window;
  // What the receiving buffers hold: a socket without receive offload reads into small ones.
  const Sock* sock = sock_for(c.local.family());
  if (settings.announce_receive_size) params.max_udp_payload_size = sock && !sock->gro ? kRecvSize : kGroSize - 8;
  // DATAGRAM frames carry only the probes for big packets; the contents are never read.
  params.max_datagram_frame_size = kGroSize;
  params.max_idle_timeout = static_cast<ngtcp2_duration>(settings.idle_timeout.count()) * NGTCP2_MILLISECONDS;
  params.active_connection_id_limit = settings.active_connection_id_limit;
  if (odcid) params.original_dcid = *odcid;
  if (retry_scid) {
    params.retry_scid = *retry_scid;
    params.retry_scid_present = 1;
  }
  if (token) st.token = *token;

  ngtcp2_path p = path(c);
  int rv = server ? ngtcp2_conn_server_new(&c.conn, &dcid, &scid, &p, version, &cb, &st, &params, nullptr, &c)
                  : ngtcp2_conn_client_new(&c.conn, &dcid, &scid, &p, version, &cb, &st, &params, nullptr, &c);
  if (rv != 0) {
    c.conn = nullptr;
    error = ngtcp2_strerror(rv);
    return false;
  }
  ngtcp2_conn_set_keep_alive_timeout(c.conn,
                                     static_cast<ngtcp2_duration>(settings.keep_alive.count()) * NGTCP2_MILLISECONDS);

  rv = gnutls_init(&c.tls, (server ? GNUTLS_SERVER : GNUTLS_CLIENT) | GNUTLS_NO_END_OF_EARLY_DATA);
  if (rv < 0) {
    c.tls = nullptr;
    error = gnutls_strerror(rv);
    return false;
  }
  const int configured = server ? ngtcp2_crypto_gnutls_configure_server_session(c.tls)
                                : ngtcp2_crypto_gnutls_configure_client_session(c.tls);
  gnutls_datum_t alpn{reinterpret_cast<unsigned char*>(settings.alpn.data()),
                      static_cast<unsigned>(settings.alpn.size())};
  if (configured != 0 || (rv = gnutls_priority_set_direct(c.tls, kPriority, nullptr)) < 0 ||
      (rv = gnutls_credentials_set(c.tls, GNUTLS_CRD_CERTIFICATE, identity.credentials())) < 0 ||
      (rv = gnutls_alpn_set_protocols(c.tls, &alpn, 1, server ? GNUTLS_ALPN_MANDATORY : 0)) < 0) {
    error = configured != 0 ? "cannot configure TLS" : gnutls_strerror(rv);
    return false;
  }
  if (server) gnutls_certificate_server_set_request(c.tls, GNUTLS_CERT_REQUIRE);
  gnutls_session_set_verify_function(c.tls, verify_peer);
  gnutls_session_set_ptr(c.tls, &c.ref);
  ngtcp2_conn_set_tls_native_handle(c.conn, c.tls);
  register_cid(c, scid.data, scid.datalen);
  return true;
}

std::shared_ptr<ConnImpl> EndpointImpl::accept(const ngtcp2_pkt_hd& hd, const Addr& at, const Addr& from,
                                               const ngtcp2_cid* retried_from) {
  // Half-open handshakes are cheap to start and anyone can send them: the oldest one of the
  // same source, or of all, makes room rather than the new one being refused.
  std::vector<ConnImpl*> pending, of_source;
  for (const auto& c : conns) {
    if (!c->server || c->state != ConnImpl::State::Handshaking) continue;
    pending.push_back(c.get());
    if (same_source(c->peer, from)) of_source.push_back(c.get());
  }
  ConnImpl* evict = nullptr;
  if (!of_source.empty() && of_source.size() >= std::max<size_t>(settings.max_pending_per_source, 1)) {
    evict = of_source.front();
  } else if (!pending.empty() && pending.size() >= std::max<size_t>(settings.max_pending_handshakes, 1)) {
    evict = pending.front();
  }
  if (evict) finish(*evict, "too many handshakes");
  auto c = std::make_shared<ConnImpl>();
  c->local = at;
  c->peer = from;
  ngtcp2_cid scid;
  scid.datalen = kCidLen;
  randombytes_buf(scid.data, kCidLen);
  std::string error;
  const bool set = retried_from ? setup(*c, true, hd.scid, scid, retried_from, hd.version, error, &hd.dcid, &hd.token)
                                : setup(*c, true, hd.scid, scid, &hd.dcid, hd.version, error);
  if (!set) {
    for (const auto& k : c->cids) by_cid.erase(k);
    if (hooks.handshake_failed) deferred.push_back([h = hooks.handshake_failed, error] { h(error); });
    return nullptr;
  }
  register_cid(*c, hd.dcid.data, hd.dcid.datalen);  // the client resends Initials to this one
  conns.push_back(c);
  return c;
}

bool EndpointImpl::raw_datagram(const uint8_t* data, size_t len, const Addr& from,
                                const std::optional<Key>& relayed_by) {
  if (len == 0 || data[0] != 0x00) return false;
  // A short-header packet whose sender greases the fixed bit (RFC 9287, always offered by
  // ngtcp2) starts with a zero byte once in 32: its connection ID tells it apart.
  if (len > kCidLen && by_cid.contains(cid_view(data + 1, kCidLen))) return false;
  if (hooks.raw) {
    deferred.push_back([h = hooks.raw, from, relayed_by, bytes = std::vector<uint8_t>(data, data + len)] {
      h(from, relayed_by, bytes);
    });
  }
  return true;
}

void EndpointImpl::handle_packet(const uint8_t* data, size_t len, const Addr& at, const Addr& from) {
  if (!is_relay(from) && raw_datagram(data, len, from, std::nullopt)) return;
  ngtcp2_version_cid vc;
  if (ngtcp2_pkt_decode_version_cid(&vc, data, len, kCidLen) != 0) return;
  std::shared_ptr<ConnImpl> c;
  if (auto it = by_cid.find(cid_view(vc.dcid, vc.dcidlen)); it != by_cid.end()) c = it->second;
  if (!c) {
    if (closed) return;
    ngtcp2_pkt_hd hd;
    if (ngtcp2_accept(&hd, data, len) != 0) return;
    ngtcp2_cid odcid{};
    const bool token = hd.token.len > 0 && hd.token.base[0] == NGTCP2_CRYPTO_TOKEN_MAGIC_RETRY;
    if (token) {
      // A token of ours proves the source address; a forged or stale one is dropped.
      if (ngtcp2_crypto_verify_retry_token(&odcid, hd.token.base, hd.token.len, retry_secret.data(),
                                           retry_secret.size(), hd.version, from.sa(), from.len, &hd.dcid,
                                           kRetryTokenLife, timestamp()) != 0) {
        return;
      }
    } else {
      size_t pending = 0;
      for (const auto& p : conns) pending += p->server && p->state == ConnImpl::State::Handshaking;
      if (pending >= settings.retry_above) {
        send_retry(hd, from);
        return;
      }
    }
    c = accept(hd, at, from, token ? &odcid : nullptr);
    if (!c) return;
  }
  if (c->state == ConnImpl::State::Closed) return;
  // Any path: ngtcp2 validates a new one before it moves there.
  ngtcp2_path p{};
  p.local.addr = const_cast<sockaddr*>(at.sa());
  p.local.addrlen = at.len;
  p.remote.addr = const_cast<sockaddr*>(from.sa());
  p.remote.addrlen = from.len;
  ngtcp2_pkt_info pi{};
  const int rv = ngtcp2_conn_read_pkt(c->conn, &p, &pi, data, len, timestamp());
  if (rv != 0) fail(*c, rv);
}

void EndpointImpl::send_retry(const ngtcp2_pkt_hd& hd, const Addr& from) {
  ngtcp2_cid scid;
  scid.datalen = kCidLen;
  randombytes_buf(scid.data, kCidLen);
  uint8_t token[NGTCP2_CRYPTO_MAX_RETRY_TOKENLEN];
  const ngtcp2_ssize tokenlen = ngtcp2_crypto_generate_retry_token(
      token, retry_secret.data(), retry_secret.size(), hd.version, from.sa(), from.len, &scid, &hd.dcid, timestamp());
  if (tokenlen < 0) return;
  uint8_t buf[kMaxPacket];
  const ngtcp2_ssize n = ngtcp2_crypto_write_retry(buf, sizeof buf, hd.version, &hd.scid, &scid, &hd.dcid, token,
                                                   static_cast<size_t>(tokenlen));
  if (n > 0) send(from, buf, static_cast<size_t>(n));
}

void EndpointImpl::fail(ConnImpl& c, int rv) {
  if (c.state == ConnImpl::State::Closed) return;
  if (rv == NGTCP2_ERR_DROP_CONN) {
    finish(c, "connection dropped");
    return;
  }
  if (rv == NGTCP2_ERR_DRAINING) {
    ngtcp2_connection_close_error cc;
    ngtcp2_conn_get_connection_close_error(c.conn, &cc);
    std::string text = "the other device closed the connection";
    if (cc.type == NGTCP2_CONNECTION_CLOSE_ERROR_CODE_TYPE_APPLICATION) {
      c.close_code = cc.error_code;
      if (cc.reasonlen > 0) text = std::string(reinterpret_cast<const char*>(cc.reason), cc.reasonlen);
    }
    finish(c, std::move(text));
    return;
  }
  std::string text = !c.tls_failure.empty() ? c.tls_failure : ngtcp2_strerror(rv);
  if (rv == NGTCP2_ERR_IDLE_CLOSE) {
    finish(c, "timed out");
    return;
  }
  if (rv == NGTCP2_ERR_CRYPTO && c.tls_failure.empty()) {
    const uint8_t alert = ngtcp2_conn_get_tls_alert(c.conn);
    text = std::string("TLS handshake failed: ") +
           gnutls_alert_get_strname(static_cast<gnutls_alert_description_t>(alert));
    ngtcp2_connection_close_error_set_transport_error_tls_alert(&c.ccerr, alert, nullptr, 0);
  } else {
    ngtcp2_connection_close_error_set_transport_error_liberr(&c.ccerr, rv, nullptr, 0);
  }
  send_close(c);
  finish(c, text);
}

void EndpointImpl::send_close(ConnImpl& c) {
  if (ngtcp2_conn_is_in_closing_period(c.conn) || ngtcp2_conn_is_in_draining_period(c.conn)) return;
  uint8_t buf[kMaxPacket];
  ngtcp2_path_storage ps;
  ngtcp2_path_storage_zero(&ps);
  ngtcp2_pkt_info pi{};
  const ngtcp2_ssize n =
      ngtcp2_conn_write_connection_close(c.conn, &ps.path, &pi, buf, sizeof buf, &c.ccerr, timestamp());
  if (n > 0) {
    flush();
    send(addr_of(ps.path.remote), buf, static_cast<size_t>(n));
  }
}

void EndpointImpl::finish(ConnImpl& c, std::string text) {
  if (c.state == ConnImpl::State::Closed) return;
  const bool was_ready = c.state == ConnImpl::State::Ready;
  c.state = ConnImpl::State::Closed;
  c.close_text = std::move(text);
  for (auto& [id, s] : c.streams) {
    s->closed = true;
    if (!s->rx_fin) s->rx_reset = true;
  }
  if (c.reported && c.handle) report(c, PathEvent::Kind::Closed, *c.reported, c.last_rtt);
  if (c.server && !was_ready && hooks.handshake_failed) {
    deferred.push_back([h = hooks.handshake_failed, t = c.close_text] { h(t); });
  }
  if (c.handle && hooks.closed) deferred.push_back([h = hooks.closed, conn = c.handle] { h(conn); });
  c.handle.reset();
  // A handle kept past the endpoint's close must not keep its sockets open.
  c.ep_owner.reset();
  if (rx_spare.size() > kSpareRxChunks) rx_spare.resize(kSpareRxChunks);
  core->notify();
}

void EndpointImpl::send(const Addr& dest, const uint8_t* data, size_t len) {
  if (is_relay(dest)) {
    auto key = relay_keys.find(relay_tag(dest));
    if (!rendezvous || key == relay_keys.end()) return;
    const CustomAddr to{kRendezvousId, std::vector<uint8_t>(key->second.begin(), key->second.end())};
    // Lost like a UDP packet when the socket is not wanted; loss recovery resends.
    if (!rendezvous->send(to, std::span(data, len))) return;
    return;
  }
  if (settings.udp_filter && !settings.udp_filter(dest)) return;
  if (settings.udp_size_filter && !settings.udp_size_filter(len)) return;
  Sock* sock = sock_for(dest.family());
  if (!sock) return;
  for (;;) {
    const ssize_t n = ::sendto(sock->fd, data, len, 0, dest.sa(), dest.len);
    if (n >= 0 || errno != EINTR) break;
  }
  // A full socket buffer drops the packet; QUIC's loss recovery resends it.
}

void EndpointImpl::queue_packet(const Addr& dest, const uint8_t* data, size_t len) {
  if (batch_count > 0 && (len > batch_seg || !(dest == batch_dest))) {
    // A packet written in place at the batch's end moves to the front of the next one.
    const bool in_place = data == batch.data() + batch_len;
    const size_t at = batch_len;
    flush();
    if (in_place) {
      std::memmove(batch.data(), batch.data() + at, len);
      data = batch.data();
    }
  }
  // Under a test's filters each packet goes out alone, asked about once.
  if (is_relay(dest) || settings.udp_filter || settings.udp_size_filter) {
    send(dest, data, len);
    return;
  }
  batch_dest = dest;
  if (data != batch.data() + batch_len) std::memcpy(batch.data() + batch_len, data, len);
  batch_len += len;
  if (++batch_count == 1) batch_seg = len;
  if (len < batch_seg || batch_count == kMaxSegments || batch_len + batch_seg > kBatchBytes) flush();
}

void EndpointImpl::flush() {
  if (batch_count == 0) return;
  bool sent = false;
  Sock* sock = sock_for(batch_dest.family());
  if (sock && sock->gso && batch_count > 1) {
    iovec iov{batch.data(), batch_len};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(uint16_t))] = {};
    msghdr msg{};
    msg.msg_name = const_cast<sockaddr*>(batch_dest.sa());
    msg.msg_namelen = batch_dest.len;
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    cmsghdr* cm = CMSG_FIRSTHDR(&msg);
    cm->cmsg_level = SOL_UDP;
    cm->cmsg_type = UDP_SEGMENT;
    cm->cmsg_len = CMSG_LEN(sizeof(uint16_t));
    const uint16_t seg = static_cast<uint16_t>(batch_seg);
    std::memcpy(CMSG_DATA(cm), &seg, sizeof seg);
    ssize_t n;
    do {
      n = ::sendmsg(sock->fd, &msg, 0);
    } while (n < 0 && errno == EINTR);
    if (n >= 0 || errno == EAGAIN || errno == ENOBUFS) {
      sent = true;
    } else {
      sock->gso = false;  // no offload here: one packet at a time from now on
    }
  }
  if (!sent) {
    for (size_t off = 0; off < batch_len; off += batch_seg)
      send(batch_dest, batch.data() + off, std::min(batch_seg, batch_len - off));
  }
  batch_len = 0;
  batch_count = 0;
  batch_seg = 0;
}

void EndpointImpl::write_conn(ConnImpl& c) {
  drive_probe(c);
  write_packets(c);
  flush();
  track_path(c);
}

void EndpointImpl::send_big_probe(ConnImpl& c, ngtcp2_path* path, ngtcp2_pkt_info* pi, ngtcp2_tstamp ts) {
  // Only on the way to sending data, and only to a side that takes DATAGRAM frames (older
  // versions do not: they keep small packets).
  const ngtcp2_transport_params* remote = ngtcp2_conn_get_remote_transport_params(c.conn);
  if (!remote || remote->max_datagram_frame_size < kBigPacket) {
    c.probes_left = 0;
    return;
  }
  // Room for the short header, an acknowledgement, the frame's own bytes and the AEAD tag.
  static const std::vector<uint8_t> padding(kBigPacket);
  const ngtcp2_vec v{const_cast<uint8_t*>(padding.data()), kBigPacket - 128};
  if (batch_len + kBigPacket > batch.size()) flush();
  uint8_t* buf = batch.data() + batch_len;
  int accepted = 0;
  const ngtcp2_ssize n = ngtcp2_conn_writev_datagram(c.conn, path, pi, buf, kBigPacket, &accepted,
                                                     NGTCP2_WRITE_DATAGRAM_FLAG_NONE, 0, &v, 1, ts);
  if (n == NGTCP2_ERR_INVALID_STATE || n == NGTCP2_ERR_INVALID_ARGUMENT) {
    c.probes_left = 0;  // the other side's limits
    return;
  }
  if (n < 0) {
    ngtcp2_connection_close_error_set_transport_error_liberr(&c.ccerr, static_cast<int>(n), nullptr, 0);
    send_close(c);
    finish(c, ngtcp2_strerror(static_cast<int>(n)));
    return;
  }
  if (n == 0) return;  // the window is full: later
  if (accepted) {
    c.probe_out = true;
    c.probe_size = static_cast<size_t>(n);
  } else {
    --c.probes_left;  // the packet went out without it
  }
  queue_packet(addr_of(path->remote), buf, static_cast<size_t>(n));
}

void EndpointImpl::drive_probe(ConnImpl& c) {
  if (c.server || c.state != ConnImpl::State::Ready || c.close_requested || c.candidates.empty() || c.validating) {
    return;
  }
  const Addr current = addr_of(ngtcp2_conn_get_path(c.conn)->remote);
  // Only a move the direct-first order asks for: a direct path beats the rendezvous whatever
  // its round-trip time; between direct paths 0.12 cannot move (the local address must change).
  const auto rtt = c.last_rtt.value_or(std::chrono::nanoseconds(0));
  const Candidate now_on{path_addr(current, c.key()), rtt};
  for (size_t tries = 0; tries < c.candidates.size(); ++tries) {
    const Addr cand = c.candidates[c.next_candidate++ % c.candidates.size()];
    const Sock* sock = sock_for(cand.family());
    if (!sock || cand == current) continue;
    const Candidate both[] = {now_on, {cand, rtt}};
    if (DirectFirst{}.select(both, now_on.addr) != 1) return;
    ngtcp2_path p{};
    p.local.addr = const_cast<sockaddr*>(sock->local.sa());
    p.local.addrlen = sock->local.len;
    p.remote.addr = const_cast<sockaddr*>(cand.sa());
    p.remote.addrlen = cand.len;
    const int rv = ngtcp2_conn_initiate_migration(c.conn, &p, timestamp());
    if (rv == 0) {
      c.validating = true;
      return;
    }
    if (rv == NGTCP2_ERR_CONN_ID_BLOCKED) {
      --c.next_candidate;  // the same one once the other side has issued another ID
      return;
    }
    c.candidates.clear();  // migration refused for this connection
    return;
  }
}

void EndpointImpl::report(ConnImpl& c, PathEvent::Kind kind, const Addr& remote,
                          std::optional<std::chrono::nanoseconds> rtt) {
  if (!hooks.path_event || !c.handle) return;
  deferred.push_back(
      [h = hooks.path_event, conn = c.handle, e = PathEvent{kind, path_addr(remote, c.key()), rtt}] { h(conn, e); });
}

void EndpointImpl::track_path(ConnImpl& c) {
  if (c.state != ConnImpl::State::Ready || !c.handle || !(c.watched || c.server)) return;
  const Addr current = addr_of(ngtcp2_conn_get_path(c.conn)->remote);
  if (!c.reported || !(*c.reported == current)) {
    if (c.reported) report(c, PathEvent::Kind::Closed, *c.reported, c.last_rtt);
    c.reported = current;
    c.last_rtt.reset();
    report(c, PathEvent::Kind::Opened, current, std::nullopt);
    report(c, PathEvent::Kind::Selected, current, std::nullopt);
  }
  if (auto rtt = rtt_of(c.conn)) c.last_rtt = rtt;
}

void EndpointImpl::write_packets(ConnImpl& c) {
  if (c.state == ConnImpl::State::Closed) return;
  if (c.close_requested) {
    c.close_requested = false;
    send_close(c);
    finish(c, "closed by this device");
    return;
  }
  ngtcp2_path_storage ps;
  ngtcp2_path_storage_zero(&ps);
  ngtcp2_pkt_info pi{};
  std::vector<StreamImpl*> ready;
  for (auto& [id, s] : c.streams)
    if (s->has_pending()) ready.push_back(s.get());
  size_t next = 0;
  // One timestamp for the whole burst: a packet continued with WRITE_MORE needs the same one.
  const ngtcp2_tstamp ts = timestamp();
  // A probe costs a big packet of the window: only for a stream with more than that to send.
  const auto bulk = [](const StreamImpl* s) { return s->tx_end - s->tx_sent >= kBigPacket; };
  if (c.probes_left > 0 && !c.probe_out && c.state == ConnImpl::State::Ready && std::ranges::any_of(ready, bulk)) {
    send_big_probe(c, &ps.path, &pi, ts);
    if (c.state == ConnImpl::State::Closed) return;
  }
  for (int packets = 0; packets < kMaxPacketsPerRound;) {
    while (next < ready.size() && !ready[next]->has_pending()) ++next;
    StreamImpl* s = next < ready.size() ? ready[next] : nullptr;
    ngtcp2_vec vec[16];
    size_t nvec = 0;
    uint32_t flags = NGTCP2_WRITE_STREAM_FLAG_MORE;
    int64_t sid = -1;
    if (s) {
      sid = s->id;
      uint64_t off = s->tx_base;
      bool all = true;
      for (auto& chunk : s->tx) {
        const uint64_t end = off + chunk.size();
        if (end > s->tx_sent && nvec == 16) {
          all = false;
          break;
        }
        if (end > s->tx_sent) {
          const uint64_t from = std::max(off, s->tx_sent) - off;
          vec[nvec].base = chunk.data() + from;
          vec[nvec].len = chunk.size() - from;
          ++nvec;
        }
        off = end;
      }
      if (s->fin_queued && all) flags |= NGTCP2_WRITE_STREAM_FLAG_FIN;
    }
    const size_t size = c.max_packet;
    // Straight into the batch's free end.
    if (batch_len + size > batch.size()) flush();
    uint8_t* buf = batch.data() + batch_len;
    ngtcp2_ssize written = -1;
    const ngtcp2_ssize n =
        ngtcp2_conn_writev_stream(c.conn, &ps.path, &pi, buf, size, &written, flags, sid, vec, nvec, ts);
    if (n < 0) {
      if (n == NGTCP2_ERR_STREAM_DATA_BLOCKED || n == NGTCP2_ERR_STREAM_SHUT_WR || n == NGTCP2_ERR_STREAM_NOT_FOUND) {
        if (s) s->blocked = n == NGTCP2_ERR_STREAM_DATA_BLOCKED;
        if (s && n != NGTCP2_ERR_STREAM_DATA_BLOCKED) s->closed = true;
        ++next;
        continue;
      }
      if (n == NGTCP2_ERR_WRITE_MORE) {
        if (s && written >= 0) {
          s->tx_sent += static_cast<uint64_t>(written);
          if ((flags & NGTCP2_WRITE_STREAM_FLAG_FIN) && s->tx_sent == s->tx_end) s->fin_sent = true;
        }
        continue;
      }
      ngtcp2_connection_close_error_set_transport_error_liberr(&c.ccerr, static_cast<int>(n), nullptr, 0);
      send_close(c);
      finish(c, ngtcp2_strerror(static_cast<int>(n)));
      return;
    }
    if (s && written >= 0) {
      s->tx_sent += static_cast<uint64_t>(written);
      if ((flags & NGTCP2_WRITE_STREAM_FLAG_FIN) && s->tx_sent == s->tx_end) s->fin_sent = true;
    }
    if (n == 0) return;
    queue_packet(addr_of(ps.path.remote), buf, static_cast<size_t>(n));
    ++packets;
  }
  more = true;
}

void EndpointImpl::read_packets(Sock& sock) {
  const bool gro = sock.gro;
  const size_t count = gro ? kGroBatch : kRecvBatch;
  const size_t size = gro ? kGroSize : kRecvSize;
  static thread_local std::vector<uint8_t> bufs;
  bufs.resize(count * size);
  mmsghdr msgs[kRecvBatch];
  iovec iovs[kRecvBatch];
  sockaddr_storage froms[kRecvBatch];
  struct alignas(cmsghdr) Control {
    char bytes[CMSG_SPACE(sizeof(int))];
  };
  Control controls[kRecvBatch];
  // A few batches at a time, then the loop acknowledges and hands what came to the readers.
  for (int round = 0; round < kRecvRounds; ++round) {
    for (size_t i = 0; i < count; ++i) {
      iovs[i] = {bufs.data() + i * size, size};
      msgs[i] = {};
      msgs[i].msg_hdr.msg_name = &froms[i];
      msgs[i].msg_hdr.msg_namelen = sizeof froms[i];
      msgs[i].msg_hdr.msg_iov = &iovs[i];
      msgs[i].msg_hdr.msg_iovlen = 1;
      if (gro) {
        msgs[i].msg_hdr.msg_control = controls[i].bytes;
        msgs[i].msg_hdr.msg_controllen = sizeof controls[i].bytes;
      }
    }
    const int n = ::recvmmsg(sock.fd, msgs, static_cast<unsigned>(count), 0, nullptr);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    for (int i = 0; i < n; ++i) {
      if (msgs[i].msg_hdr.msg_flags & MSG_TRUNC) continue;  // larger than any packet we accept
      const Addr from = Addr::from(reinterpret_cast<sockaddr*>(&froms[i]), msgs[i].msg_hdr.msg_namelen);
      if (is_relay(from) || (settings.udp_filter && !settings.udp_filter(from))) continue;
      size_t seg = msgs[i].msg_len;
      for (cmsghdr* cm = gro ? CMSG_FIRSTHDR(&msgs[i].msg_hdr) : nullptr; cm; cm = CMSG_NXTHDR(&msgs[i].msg_hdr, cm)) {
        if (cm->cmsg_level != SOL_UDP || cm->cmsg_type != UDP_GRO) continue;
        int v = 0;
        std::memcpy(&v, CMSG_DATA(cm), std::min<size_t>(sizeof v, cm->cmsg_len - CMSG_LEN(0)));
        if (v > 0) seg = static_cast<size_t>(v);
      }
      const uint8_t* data = bufs.data() + static_cast<size_t>(i) * size;
      for (size_t off = 0; off < msgs[i].msg_len; off += seg)
        handle_packet(data + off, std::min<size_t>(seg, msgs[i].msg_len - off), sock.local, from);
    }
    if (static_cast<size_t>(n) < count) return;
  }
  more = true;
}

void EndpointImpl::read_relayed() {
  if (!rendezvous) return;
  auto got = rendezvous->receive(kRecvBatch);
  for (auto& [key, datagram] : got) {
    const Addr from = relay_addr(key);
    auto [it, fresh] = relay_keys.try_emplace(relay_tag(from), key);
    if (!fresh && it->second != key) continue;  // another key with the same 8 bytes: not served
    if (raw_datagram(datagram.data(), datagram.size(), from, key)) continue;
    handle_packet(datagram.data(), datagram.size(), relay_local, from);
  }
  if (got.size() == kRecvBatch) more = true;
}

void EndpointImpl::reap() {
  std::vector<std::shared_ptr<ConnImpl>> keep;
  for (auto& c : conns) {
    if (c->state == ConnImpl::State::Closed) {
      for (const auto& k : c->cids) by_cid.erase(k);
      c->cids.clear();
      continue;
    }
    if (c->server && c->state == ConnImpl::State::Ready && !c->announced) {
      c->announced = true;
      c->handle = std::make_shared<Conn>(c);
      if (hooks.incoming) deferred.push_back([h = hooks.incoming, conn = c->handle] { h(conn); });
    }
    keep.push_back(c);
  }
  conns = std::move(keep);
}

void EndpointImpl::run() {
  base::set_thread_name("peers");
  std::vector<pollfd> fds;
  for (auto& s : socks) fds.push_back({s.fd, POLLIN, 0});
  fds.push_back({evfd, POLLIN, 0});
  for (;;) {
    // To the nanosecond: a timer rounded up to whole milliseconds stalls every paced or
    // acknowledgement-driven wait of a fast transfer by up to a millisecond.
    std::optional<uint64_t> wait_ns;
    {
      std::lock_guard lock(core->mu);
      if (stopping && conns.empty()) return;
      const ngtcp2_tstamp now = timestamp();
      for (auto& c : conns) {
        const ngtcp2_tstamp exp = ngtcp2_conn_get_expiry(c->conn);
        if (exp == UINT64_MAX) continue;
        const uint64_t ns = exp <= now ? 0 : std::min<uint64_t>(exp - now, uint64_t{60'000} * 1'000'000);
        wait_ns = wait_ns ? std::min(*wait_ns, ns) : ns;
      }
      if (more) wait_ns = 0;
      if (stopping) wait_ns = std::min<uint64_t>(wait_ns.value_or(UINT64_MAX), uint64_t{50} * 1'000'000);
      more = false;
    }
    for (auto& f : fds) f.revents = 0;
    timespec ts{};
    if (wait_ns) {
      ts.tv_sec = static_cast<time_t>(*wait_ns / 1'000'000'000);
      ts.tv_nsec = static_cast<long>(*wait_ns % 1'000'000'000);
    }
    ::ppoll(fds.data(), fds.size(), wait_ns ? &ts : nullptr, nullptr);
    std::vector<std::function<void()>> calls;
    bool notify = false;
    {
      std::lock_guard lock(core->mu);
      if (fds.back().revents & POLLIN) {
        uint64_t v;
        if (::read(evfd, &v, sizeof v) < 0) {
          // Nothing to drain.
        }
      }
      for (size_t i = 0; i < socks.size(); ++i)
        if (fds[i].revents & POLLIN) read_packets(socks[i]);
      read_relayed();
      const ngtcp2_tstamp now = timestamp();
      for (auto& c : std::vector(conns)) {
        if (c->state == ConnImpl::State::Closed) continue;
        if (ngtcp2_conn_get_expiry(c->conn) <= now) {
          const int rv = ngtcp2_conn_handle_expiry(c->conn, now);
          if (rv != 0) {
            fail(*c, rv);
            continue;
          }
        }
        write_conn(*c);
      }
      reap();
      if (stopping) {
        // Closing: connections are gone once their close packet went out.
        for (auto& c : conns) {
          if (c->state != ConnImpl::State::Closed) {
            ngtcp2_connection_close_error_set_application_error(&c->ccerr, 0, nullptr, 0);
            send_close(*c);
            finish(*c, "endpoint closed");
          }
        }
        reap();
      }
      notify = core->flush_marks();
      calls.swap(deferred);
    }
    if (notify) core->cv.notify_all();
    for (auto& f : calls) f();
  }
}

// ---- Stream -----------------------------------------------------------------------------------

Stream::~Stream() {
  auto c = impl_->conn.lock();
  if (!c) return;
  std::lock_guard lock(impl_->core->mu);
  if (c->state == ConnImpl::State::Closed || !c->conn) return;
  // Bytes that arrived and were never read give the connection its credit back.
  if (impl_->rx_bytes > 0) {
    ngtcp2_conn_extend_max_offset(c->conn, impl_->rx_bytes);
    impl_->rx_bytes = 0;
    c->ep->wake();
  }
  if (impl_->closed) return;
  // Releasing an unfinished stream tells the other side; a finished one drains as sent.
  if (!impl_->fin_queued) {
    ngtcp2_conn_shutdown_stream(c->conn, impl_->id, 0);
    c->ep->wake();
  } else if (!impl_->rx_fin) {
    ngtcp2_conn_shutdown_stream_read(c->conn, impl_->id, 0);
    c->ep->wake();
  }
}

namespace {

// Chunks for `len` bytes, spare ones first (taken under the lock).
std::vector<Chunk> take_chunks(EndpointImpl& ep, size_t len) {
  std::vector<Chunk> chunks((len + kChunk - 1) / kChunk);
  for (auto& chunk : chunks) {
    if (ep.spare.empty()) break;
    chunk = std::move(ep.spare.back());
    ep.spare.pop_back();
  }
  return chunks;
}

// Has `fill` put the next `len` bytes into `chunks` (outside the lock: the loop keeps sending
// meanwhile). Resizing a chunk writes nothing: `fill` writes every byte.
Result<void> fill_chunks(std::vector<Chunk>& chunks, size_t len, const Stream::Fill& fill) {
  for (auto& chunk : chunks) {
    const size_t take = std::min(kChunk, len);
    chunk.reserve(kChunk);
    chunk.resize(take);
    if (auto r = fill(std::span(chunk.data(), take)); !r) return r;
    len -= take;
  }
  return {};
}

}  // namespace

Result<void> Stream::write(std::span<const uint8_t> data, bool fin, std::optional<std::chrono::nanoseconds> progress,
                           const base::Steady* clock) {
  size_t at = 0;
  return write_with(
      data.size(),
      [&](std::span<uint8_t> into) -> Result<void> {
        std::memcpy(into.data(), data.data() + at, into.size());
        at += into.size();
        return {};
      },
      fin, progress, clock);
}

Result<void> Stream::write_with(size_t len, const Fill& fill, bool fin,
                                std::optional<std::chrono::nanoseconds> progress, const base::Steady* clock) {
  auto c = impl_->conn.lock();
  if (!c) return std::unexpected(net("connection closed"));
  auto& core = *impl_->core;
  std::unique_lock lock(core.mu);
  if (c->state == ConnImpl::State::Closed) return std::unexpected(net(c->close_text));
  size_t done = 0;
  const size_t limit = std::max<size_t>(c->ep->settings.stream_send_buffer, 1);
  const bool timed = progress && clock;
  uint64_t acked = impl_->tx_acked;
  std::optional<base::SteadyTime> deadline;
  if (timed) deadline = clock->now() + *progress;
  auto room = [&] {
    const uint64_t queued = impl_->tx_end - impl_->tx_acked;
    return queued < limit ? static_cast<size_t>(limit - queued) : size_t{0};
  };
  while (done < len || (fin && !impl_->fin_queued)) {
    // A full buffer is topped up in quarters: one wake-up each way per quarter, not per packet.
    const size_t want = std::min(std::max<size_t>(limit / 4, 1), std::max<size_t>(len - done, 1));
    impl_->want_room = want;
    const bool in_time = core.wait(
        lock, [&] { return c->state == ConnImpl::State::Closed || impl_->closed || room() >= want; }, deadline, clock);
    impl_->want_room = 0;
    if (!in_time && impl_->tx_acked != acked) {
      // Acknowledged, just not the room asked for: the other side is still taking.
      acked = impl_->tx_acked;
      deadline = clock->now() + *progress;
      continue;
    }
    if (!in_time) {
      // The other side takes nothing: what is queued for it is given up with the stream.
      if (c->state != ConnImpl::State::Closed && !impl_->closed && c->conn) {
        ngtcp2_conn_shutdown_stream(c->conn, impl_->id, 0);
        impl_->closed = true;
        c->ep->wake();
      }
      return std::unexpected(net("the other device stopped taking the reply"));
    }
    if (timed && impl_->tx_acked != acked) {
      acked = impl_->tx_acked;
      deadline = clock->now() + *progress;
    }
    if (c->state == ConnImpl::State::Closed) return std::unexpected(net(c->close_text));
    if (impl_->closed) return std::unexpected(net("stream closed"));
    const size_t take = std::min(room(), len - done);
    if (take > 0) {
      // Only this writer moves tx_end, so the room stays while the lock is released.
      auto chunks = take_chunks(*c->ep, take);
      lock.unlock();
      auto filled = fill_chunks(chunks, take, fill);
      lock.lock();
      if (!filled) return filled;
      if (c->state == ConnImpl::State::Closed) return std::unexpected(net(c->close_text));
      if (impl_->closed) return std::unexpected(net("stream closed"));
      for (auto& chunk : chunks) impl_->tx.push_back(std::move(chunk));
      impl_->tx_end += take;
      done += take;
    }
    if (fin && done == len) impl_->fin_queued = true;
    c->ep->wake();
  }
  return {};
}

namespace {

// Credit for `n` bytes the reader took.
void credit(ConnImpl& c, StreamImpl& s, size_t n) {
  if (n == 0 || c.state == ConnImpl::State::Closed) return;
  // While data flows the loop announces the credit with its acknowledgements; it is woken for it
  // only once ngtcp2 would announce it (half a window, each counted on its own), so a stalled
  // sender never waits on a reader that has emptied its buffer.
  bool wake = false;
  // The connection's share comes back even when the stream has closed meanwhile (all of it had
  // arrived): kept back, every such tail would shrink the connection's window for good.
  ngtcp2_conn_extend_max_offset(c.conn, n);
  c.unannounced += n;
  if (c.unannounced >= c.announce_at) {
    c.unannounced = 0;
    wake = true;
  }
  if (!s.closed) {
    ngtcp2_conn_extend_max_stream_offset(c.conn, s.id, n);
    s.unannounced += n;
    if (s.unannounced >= s.announce_at) {
      s.unannounced = 0;
      wake = true;
    }
  }
  if (wake) c.ep->wake();
}

// A read chunk goes back to the endpoint for reuse while the connection (and so the endpoint)
// lives.
void recycle(ConnImpl& c, Chunk&& chunk) {
  if (c.state != ConnImpl::State::Closed) c.ep->recycle_rx(std::move(chunk));
}

// The opening of a read: the connection, locked, once bytes have arrived or the stream has ended.
// A reader waiting with `post` has what arrives meanwhile put straight there, else it is lent.
struct Reading {
  std::shared_ptr<ConnImpl> c;
  std::unique_lock<std::mutex> lock;
};
Result<Reading> begin_read(StreamImpl& s, std::span<uint8_t> post, std::optional<base::SteadyTime> deadline,
                           const base::Steady* clock) {
  auto c = s.conn.lock();
  if (!c) return std::unexpected(net("connection closed"));
  std::unique_lock lock(s.core->mu);
  auto ready = [&] {
    return s.post_len > 0 || s.rx_bytes > 0 || s.rx_fin || s.rx_reset || c->state == ConnImpl::State::Closed;
  };
  if (!ready()) {
    if (post.empty()) {
      s.lend_waiting = true;
    } else {
      s.post = post.data();
      s.post_cap = post.size();
      s.post_len = 0;
    }
    const bool in_time = s.core->wait(lock, ready, deadline, clock);
    s.lend_waiting = false;
    s.post = nullptr;
    s.post_cap = 0;
    if (!in_time) return std::unexpected(net("no answer"));
  }
  return Reading{std::move(c), std::move(lock)};
}

Result<size_t> ended(ConnImpl& c, StreamImpl& s) {
  if (s.rx_fin) return size_t{0};
  if (c.state == ConnImpl::State::Closed) return std::unexpected(net(c.close_text));
  return std::unexpected(net("stream reset by the other device"));
}

}  // namespace

Result<size_t> Stream::read(std::span<uint8_t> buf, std::optional<base::SteadyTime> deadline,
                            const base::Steady* clock) {
  auto& s = *impl_;
  auto reading = begin_read(s, buf, deadline, clock);
  if (!reading) return std::unexpected(reading.error());
  auto& c = reading->c;
  // What came straight into `buf` is first; what was queued behind it follows.
  size_t n = std::exchange(s.post_len, 0);
  while (n < buf.size() && s.rx_bytes > 0) {
    auto& front = s.rx.front();
    const size_t more = std::min(front.size() - s.rx_off, buf.size() - n);
    std::memcpy(buf.data() + n, front.data() + s.rx_off, more);
    n += more;
    s.rx_off += more;
    s.rx_bytes -= more;
    if (s.rx_off == front.size()) {
      recycle(*c, std::move(front));
      s.rx.pop_front();
      s.rx_off = 0;
    }
  }
  if (n > 0) {
    credit(*c, s, n);
    return n;
  }
  return ended(*c, s);
}

Result<size_t> Stream::read_with(const Lend& lend, std::optional<base::SteadyTime> deadline,
                                 const base::Steady* clock) {
  auto& s = *impl_;
  auto reading = begin_read(s, {}, deadline, clock);
  if (!reading) return std::unexpected(reading.error());
  auto& [c, lock] = *reading;
  if (s.rx_bytes == 0) return ended(*c, s);
  // Everything queued changes hands: the loop starts new chunks meanwhile.
  auto chunks = std::exchange(s.rx, {});
  const size_t off = std::exchange(s.rx_off, 0);
  const size_t n = std::exchange(s.rx_bytes, 0);
  lock.unlock();
  Result<void> lent;
  for (size_t i = 0; i < chunks.size() && lent; ++i) {
    const size_t from = i == 0 ? off : 0;
    lent = lend(std::span<const uint8_t>(chunks[i].data() + from, chunks[i].size() - from));
  }
  lock.lock();
  for (auto& chunk : chunks) recycle(*c, std::move(chunk));
  credit(*c, s, n);
  if (!lent) return std::unexpected(lent.error());
  return n;
}

bool Stream::notify_when(size_t bytes, std::function<void()> ready) {
  auto c = impl_->conn.lock();
  if (!c) return true;
  std::lock_guard lock(impl_->core->mu);
  auto& s = *impl_;
  if (c->state == ConnImpl::State::Closed || s.rx_bytes + s.post_len >= bytes || s.rx_fin || s.rx_reset || s.closed)
    return true;
  s.ready_at = bytes;
  s.on_ready = std::move(ready);
  return false;
}

Result<void> Stream::read_exact(std::span<uint8_t> buf, std::optional<base::SteadyTime> deadline,
                                const base::Steady* clock) {
  size_t got = 0;
  while (got < buf.size()) {
    auto n = read(buf.subspan(got), deadline, clock);
    if (!n) return std::unexpected(n.error());
    if (*n == 0) return std::unexpected(net("unexpected end of stream"));
    got += *n;
  }
  return {};
}

// ---- Conn -------------------------------------------------------------------------------------

const Key& Conn::remote_key() const { return impl_->remote; }
Addr Conn::remote_addr() const {
  std::lock_guard lock(impl_->core->mu);
  return addr_of(ngtcp2_conn_get_path(impl_->conn)->remote);
}

std::optional<uint64_t> Conn::close_code() const {
  std::lock_guard lock(impl_->core->mu);
  return impl_->close_code;
}

void Conn::watch() {
  std::lock_guard lock(impl_->core->mu);
  if (impl_->state == ConnImpl::State::Closed) return;
  impl_->watched = true;
  impl_->ep->wake();
}

void Conn::probe(std::vector<Addr> candidates) {
  std::lock_guard lock(impl_->core->mu);
  if (impl_->server || impl_->state == ConnImpl::State::Closed) return;
  impl_->candidates = std::move(candidates);
  impl_->next_candidate = 0;
  impl_->ep->wake();
}
bool Conn::is_server() const { return impl_->server; }

void Conn::admit() {
  std::lock_guard lock(impl_->core->mu);
  auto& c = *impl_;
  if (!c.server || c.admitted || c.state == ConnImpl::State::Closed || !c.conn) return;
  c.admitted = true;
  const Settings& st = c.ep->settings;
  const uint64_t window = std::min(st.admission_window, st.conn_window);
  if (st.conn_window > window) ngtcp2_conn_extend_max_offset(c.conn, st.conn_window - window);
  const uint64_t streams = std::min(st.admission_streams, st.max_streams_bidi);
  if (st.max_streams_bidi > streams) ngtcp2_conn_extend_max_streams_bidi(c.conn, st.max_streams_bidi - streams);
  c.ep->wake();
}

std::optional<std::string> Conn::close_reason() const {
  std::lock_guard lock(impl_->core->mu);
  if (impl_->state != ConnImpl::State::Closed && !impl_->close_requested) return std::nullopt;
  return impl_->close_requested ? std::string("closed by this device") : impl_->close_text;
}

void Conn::close(uint64_t code, std::string_view reason) {
  std::lock_guard lock(impl_->core->mu);
  if (impl_->state == ConnImpl::State::Closed || impl_->close_requested) return;
  impl_->close_reason_bytes = std::string(reason);
  ngtcp2_connection_close_error_set_application_error(
      &impl_->ccerr, code, reinterpret_cast<const uint8_t*>(impl_->close_reason_bytes.data()),
      impl_->close_reason_bytes.size());
  impl_->close_requested = true;
  impl_->ep->wake();
}

Result<std::unique_ptr<Stream>> Conn::open_stream(std::optional<base::SteadyTime> deadline, const base::Steady* clock) {
  auto& core = *impl_->core;
  std::unique_lock lock(core.mu);
  for (;;) {
    if (impl_->state == ConnImpl::State::Closed) return std::unexpected(net(impl_->close_text));
    if (impl_->close_requested) return std::unexpected(net("closed by this device"));
    int64_t id = -1;
    const int rv = ngtcp2_conn_open_bidi_stream(impl_->conn, &id, nullptr);
    if (rv == 0) {
      auto s = make_stream(*impl_, id);
      return std::make_unique<Stream>(std::move(s));
    }
    if (rv != NGTCP2_ERR_STREAM_ID_BLOCKED) return std::unexpected(net(ngtcp2_strerror(rv)));
    const uint64_t left = ngtcp2_conn_get_streams_bidi_left(impl_->conn);
    if (!core.wait(
            lock,
            [&] {
              return impl_->state == ConnImpl::State::Closed || ngtcp2_conn_get_streams_bidi_left(impl_->conn) > left;
            },
            deadline, clock)) {
      return std::unexpected(net("no answer"));
    }
  }
}

std::unique_ptr<Stream> Conn::accept_stream() {
  auto& core = *impl_->core;
  std::unique_lock lock(core.mu);
  core.cv.wait(lock, [&] { return !impl_->accepted.empty() || impl_->state == ConnImpl::State::Closed; });
  if (impl_->accepted.empty() || impl_->state == ConnImpl::State::Closed) return nullptr;
  auto s = std::move(impl_->accepted.front());
  impl_->accepted.pop_front();
  return std::make_unique<Stream>(std::move(s));
}

std::unique_ptr<Stream> Conn::try_accept_stream() {
  std::lock_guard lock(impl_->core->mu);
  if (impl_->accepted.empty() || impl_->state == ConnImpl::State::Closed) return nullptr;
  auto s = std::move(impl_->accepted.front());
  impl_->accepted.pop_front();
  return std::make_unique<Stream>(std::move(s));
}

std::vector<PathInfo> Conn::paths() const {
  std::lock_guard lock(impl_->core->mu);
  return {PathInfo{0, path_addr(addr_of(ngtcp2_conn_get_path(impl_->conn)->remote), impl_->key())}};
}

std::optional<uint64_t> Conn::selected_path() const {
  std::lock_guard lock(impl_->core->mu);
  if (impl_->state == ConnImpl::State::Closed) return std::nullopt;
  return 0;
}

// ---- Endpoint ---------------------------------------------------------------------------------

Result<std::unique_ptr<Endpoint>> Endpoint::bind(const Identity& identity, const Addr& at, Settings settings,
                                                 Hooks hooks) {
  auto impl = std::make_shared<EndpointImpl>();
  impl->identity = identity;
  impl->settings = std::move(settings);
  impl->hooks = std::move(hooks);
  randombytes_buf(impl->retry_secret.data(), impl->retry_secret.size());
  auto open_socket = [&](const Addr& addr) -> Result<void> {
    EndpointImpl::Sock sock;
    sock.fd = ::socket(addr.family(), SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (sock.fd < 0) return std::unexpected(net(std::strerror(errno)));
    impl->socks.push_back(sock);  // closed with the endpoint from here on
    const int fd = sock.fd;
    // Room for a burst that arrives while a busy machine keeps the loop from reading: the
    // FORCE forms pass the system's cap where the process may (as root), otherwise the cap holds.
    const int size = 16 << 20;
    if (::setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof size) != 0) {
      ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    }
    if (::setsockopt(fd, SOL_SOCKET, SO_SNDBUFFORCE, &size, sizeof size) != 0) {
      ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
    }
    const int on = 1;
    if (addr.family() == AF_INET6) ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on);
    if (::bind(fd, addr.sa(), addr.len) != 0) {
      const std::string text = std::strerror(errno);
      ::close(fd);
      impl->socks.pop_back();
      return std::unexpected(net(text));
    }
    impl->socks.back().gro = impl->settings.receive_offload && ::setsockopt(fd, SOL_UDP, UDP_GRO, &on, sizeof on) == 0;
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len);
    impl->socks.back().local = Addr::from(reinterpret_cast<sockaddr*>(&ss), len);
    return {};
  };
  if (auto first = open_socket(at); !first) return std::unexpected(first.error());
  if (const auto& six = impl->settings.bind6; six && six->family() == AF_INET6 && at.family() == AF_INET) {
    // The same port when it is free there too, so one port serves both families.
    auto same = *six;
    reinterpret_cast<sockaddr_in6*>(&same.storage)->sin6_port = htons(impl->socks.front().local.port());
    if (!open_socket(same) && !open_socket(*six)) {
      // No IPv6 here: the endpoint serves IPv4 alone.
    }
  }
  impl->evfd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (impl->evfd < 0) return std::unexpected(net(std::strerror(errno)));
  impl->relay_local = relay_addr(identity.key());
  impl->rendezvous = impl->settings.rendezvous;
  if (impl->rendezvous) impl->rendezvous->on_receive([raw = impl.get()] { raw->wake(); });
  try {
    impl->loop = std::thread([raw = impl.get()] { raw->run(); });
  } catch (const std::system_error& e) {
    return std::unexpected(Error::io(e.code()));
  }
  return std::unique_ptr<Endpoint>(new Endpoint(std::move(impl)));
}

Endpoint::~Endpoint() { close("endpoint closed"); }

Addr Endpoint::local_addr() const { return impl_->socks.front().local; }
std::optional<Addr> Endpoint::local_addr6() const {
  for (const auto& s : impl_->socks)
    if (s.local.family() == AF_INET6) return s.local;
  return std::nullopt;
}

void Endpoint::send_raw(const Addr& to, std::span<const uint8_t> datagram, std::optional<int> ttl) {
  std::lock_guard lock(impl_->core->mu);
  auto* sock = impl_->sock_for(to.family());
  if (impl_->closed || is_relay(to) || !sock) return;
  const int fd = sock->fd;
  // Every send holds the lock, so the socket's hop limit is changed for this one datagram only.
  const bool v4 = to.family() == AF_INET;
  const int level = v4 ? IPPROTO_IP : IPPROTO_IPV6, name = v4 ? IP_TTL : IPV6_UNICAST_HOPS;
  int before = 0;
  socklen_t len = sizeof before;
  const bool set = ttl && ::getsockopt(fd, level, name, &before, &len) == 0 &&
                   ::setsockopt(fd, level, name, &*ttl, sizeof *ttl) == 0;
  impl_->send(to, datagram.data(), datagram.size());
  if (set) ::setsockopt(fd, level, name, &before, sizeof before);
}
const Key& Endpoint::key() const { return impl_->identity.key(); }

void Endpoint::close(std::string_view) {
  {
    std::lock_guard lock(impl_->core->mu);
    if (impl_->closed) return;
    impl_->closed = true;
    impl_->stopping = true;
    impl_->wake();
  }
  if (impl_->loop.joinable()) impl_->loop.join();
  if (impl_->rendezvous) impl_->rendezvous->on_receive({});
  std::lock_guard lock(impl_->core->mu);
  impl_->by_cid.clear();
  impl_->conns.clear();
  impl_->core->notify();
}

Result<std::shared_ptr<Conn>> Endpoint::connect(const Addr& addr, const Key& expected, std::chrono::milliseconds limit,
                                                const base::Steady& clock, std::vector<Addr> probe) {
  const auto deadline = clock.now() + limit;
  auto c = std::make_shared<ConnImpl>();
  std::unique_lock lock(impl_->core->mu);
  if (impl_->closed) return std::unexpected(net("endpoint closed"));
  const bool relayed = is_relay(addr);
  if (relayed && !impl_->rendezvous) return std::unexpected(net("no rendezvous"));
  if (relayed) {
    const auto [it, fresh] = impl_->relay_keys.try_emplace(relay_tag(addr), expected);
    if (!fresh && it->second != expected) return std::unexpected(net("another device has the same rendezvous tag"));
  } else if (!impl_->sock_for(addr.family())) {
    return std::unexpected(net("address family not served: " + addr.text()));
  }
  c->local = relayed ? impl_->relay_local : impl_->sock_for(addr.family())->local;
  c->peer = addr;
  c->expected = expected;
  c->candidates = std::move(probe);
  ngtcp2_cid dcid, scid;
  dcid.datalen = kCidLen;
  scid.datalen = kCidLen;
  randombytes_buf(dcid.data, kCidLen);
  randombytes_buf(scid.data, kCidLen);
  std::string error;
  if (!impl_->setup(*c, false, dcid, scid, nullptr, NGTCP2_PROTO_VER_V1, error)) {
    for (const auto& k : c->cids) impl_->by_cid.erase(k);
    return std::unexpected(net(error));
  }
  impl_->conns.push_back(c);
  impl_->wake();
  const bool in_time =
      impl_->core->wait(lock, [&] { return c->state != ConnImpl::State::Handshaking; }, deadline, &clock);
  if (!in_time) {
    c->close_requested = false;
    impl_->finish(*c, "timed out");
    impl_->wake();
    return std::unexpected(net("timed out"));
  }
  if (c->state == ConnImpl::State::Closed) return std::unexpected(net(c->close_text));
  c->handle = std::make_shared<Conn>(c);
  return c->handle;
}

}  // namespace brisolt::peers::quic
