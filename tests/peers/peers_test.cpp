#include "peers/peers.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <future>
#include <random>
#include <thread>

#include "eventually.h"
#include "peers/internal/quic.h"
#include "peers/select.h"
#include "support/log_capture.h"
#include "support/manual_clock.h"

namespace brisolt::peers {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

Addr loopback(uint16_t port = 0) { return *Addr::parse("127.0.0.1", port); }

std::string hash_of(char c) { return std::string(64, c); }

struct TempDir {
  fs::path path;
  TempDir() {
    path =
        fs::temp_directory_path() / ("brisolt-peers-" + std::to_string(::getpid()) + "-" + std::to_string(counter()++));
    fs::create_directories(path);
  }
  ~TempDir() { fs::remove_all(path); }
  static std::atomic<int>& counter() {
    static std::atomic<int> n{0};
    return n;
  }
};

std::string random_bytes(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  std::string s(n, '\0');
  for (auto& ch : s) ch = static_cast<char>(rng());
  return s;
}

// A machine: its peers endpoint serving the files of `files` (hash to path).
struct Machine {
  std::map<std::string, fs::path> files;
  std::function<bool(const Key&)> vouch = [](const Key&) { return false; };
  std::atomic<int> vouched{0};
  std::unique_ptr<Peers> peers;

  explicit Machine(Options options = {}) {
    options.bind_ip = "127.0.0.1";
    auto p = Peers::start(
        Identity::random_secret(),
        [this](const std::string& hash) -> std::optional<fs::path> {
          auto it = files.find(hash);
          if (it == files.end()) return std::nullopt;
          return it->second;
        },
        [this](const Key& key) {
          ++vouched;
          return vouch(key);
        },
        0, std::move(options));
    EXPECT_TRUE(p.has_value()) << (p ? "" : p.error().display());
    peers = std::move(*p);
  }
  Peer as_peer() const { return Peer{peers->key(), "machine", {loopback(peers->local_addr().port())}}; }
};

struct Fetched {
  Result<std::optional<uint64_t>> result = std::nullopt;
  std::string bytes;
  std::vector<std::pair<uint64_t, uint64_t>> progress;
};

Fetched fetch(Peers& from, const Peer& peer, const std::string& hash) {
  Fetched f;
  f.result = from.fetch(
      peer, hash,
      [&](std::span<const uint8_t> b) -> Result<void> {
        f.bytes.append(reinterpret_cast<const char*>(b.data()), b.size());
        return {};
      },
      [&](uint64_t got, uint64_t size) { f.progress.emplace_back(got, size); });
  return f;
}

// A raw asking end: an endpoint of its own that dials others.
struct RawClient {
  Identity id = *Identity::from_secret(Identity::random_secret());
  std::unique_ptr<quic::Endpoint> ep;
  explicit RawClient(quic::Settings settings = {}, quic::Hooks hooks = {})
      : ep(std::move(*quic::Endpoint::bind(id, loopback(), std::move(settings), std::move(hooks)))) {}
  Result<std::shared_ptr<quic::Conn>> dial(const Addr& to, const Key& key, std::chrono::milliseconds limit = 10s) {
    return ep->connect(to, key, limit, base::Steady::system());
  }
};

// A stream asking with the one byte `what`, ended there.
std::unique_ptr<quic::Stream> ask(quic::Conn& conn, uint8_t what = 1) {
  auto s = conn.open_stream();
  if (!s) {
    ADD_FAILURE() << s.error().display();
    return nullptr;
  }
  EXPECT_TRUE((*s)->write(std::span(&what, 1), true));
  return std::move(*s);
}

// What the stream carries to its end, read into buffers of `buffer` bytes or (0) lent part after
// part; `largest` notes the largest part. The deadline only turns a stall into a failure; an
// honest run ends long before it.
Result<std::string> read_all(quic::Stream& s, size_t buffer, size_t* largest = nullptr) {
  const base::Steady clock = base::Steady::system();
  const auto deadline = clock.now() + 60s;
  std::string got;
  std::vector<uint8_t> buf(buffer);
  for (;;) {
    auto n = buffer == 0 ? s.read_with(
                               [&](std::span<const uint8_t> part) -> Result<void> {
                                 if (largest) *largest = std::max(*largest, part.size());
                                 got.append(reinterpret_cast<const char*>(part.data()), part.size());
                                 return {};
                               },
                               deadline, &clock)
                         : s.read(buf, deadline, &clock);
    if (!n) return std::unexpected(net(n.error().text + " after " + std::to_string(got.size()) + " bytes"));
    if (*n == 0) return got;
    if (buffer > 0) got.append(reinterpret_cast<const char*>(buf.data()), *n);
  }
}

// ---- vocabulary ---------------------------------------------------------------------------------

TEST(PeersVocabulary, SelectedKindLabels) {
  struct Row {
    const char* ip;
    const char* kind;
  };
  const Row rows[] = {
      {"10.1.2.3", "IPv4, same network"},
      {"192.168.0.7", "IPv4, same network"},
      {"172.16.0.1", "IPv4, same network"},
      {"172.31.255.254", "IPv4, same network"},
      {"169.254.3.4", "IPv4, same network"},
      {"172.15.0.1", "IPv4, public"},
      {"172.32.0.1", "IPv4, public"},
      {"203.0.113.5", "IPv4, public"},
      {"127.0.0.1", "IPv4, public"},
      {"100.64.0.1", "IPv4, Tailscale or carrier NAT"},
      {"100.127.255.254", "IPv4, Tailscale or carrier NAT"},
      {"100.63.0.1", "IPv4, public"},
      {"100.128.0.1", "IPv4, public"},
      {"2001:db8::1", "IPv6"},
      {"::ffff:10.0.0.1", "IPv6"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.ip);
    const std::vector<PathInfo> paths = {{7, *Addr::parse(row.ip, 4433)}};
    EXPECT_EQ(selected_kind(paths, 7), row.kind);
  }
  const std::vector<PathInfo> relay = {{1, RelayAddr{"https://relay"}},
                                       {2, CustomAddr{0x4252, std::vector<uint8_t>(32)}}};
  EXPECT_EQ(selected_kind(relay, 1), "relay");
  EXPECT_EQ(selected_kind(relay, 2), "via our server");
  EXPECT_EQ(selected_kind(relay, std::nullopt), "none");
  EXPECT_EQ(selected_kind(relay, 3), "none");
}

TEST(PeersVocabulary, ErrorTextsAndShortKeys) {
  EXPECT_EQ(net("no direct path").display(), "peer network: no direct path");
  EXPECT_EQ(Error::io(std::make_error_code(std::errc::no_such_file_or_directory)).display(),
            "No such file or directory");
  Key key{};
  for (size_t i = 0; i < key.size(); ++i) key[i] = static_cast<uint8_t>(0xa0 + i);
  EXPECT_EQ(short_key(key), "a0a1a2a3a4");
  EXPECT_FALSE(valid_key(Key{}));
  auto id = Identity::from_secret(Identity::random_secret());
  ASSERT_TRUE(id);
  EXPECT_TRUE(valid_key(id->key()));
}

TEST(PeersVocabulary, DirectFirstTable) {
  const auto v4 = [](const char* ip) { return PathAddr{*Addr::parse(ip, 1)}; };
  const PathAddr rv = CustomAddr{0x4252, std::vector<uint8_t>(32, 7)};
  const PathAddr a = v4("192.168.1.2"), b = v4("192.168.1.3"), six = PathAddr{*Addr::parse("2001:db8::2", 1)};
  struct Row {
    const char* name;
    std::vector<Candidate> candidates;
    std::optional<PathAddr> current;
    std::optional<size_t> expected;
  };
  const std::vector<Row> rows = {
      {"only the rendezvous path", {{rv, 20ms}}, std::nullopt, 0},
      {"direct beats a faster rendezvous at once", {{rv, 20ms}, {a, 80ms}}, rv, 1},
      {"4 ms better stays under the margin", {{a, 30ms}, {b, 26ms}}, a, std::nullopt},
      {"5 ms better switches", {{a, 30ms}, {b, 25ms}}, a, 1},
      {"IPv6 gets 3 ms of credit", {{a, 10ms}, {six, 12ms}}, std::nullopt, 1},
      {"exactly 3 ms: the first listed", {{a, 10ms}, {six, 13ms}}, std::nullopt, 0},
      {"1 ms IPv6 scores below zero", {{a, 0ms}, {six, 1ms}}, std::nullopt, 1},
      {"equal scores: the first listed", {{a, 10ms}, {b, 10ms}}, std::nullopt, 0},
      {"no round-trip time is never chosen", {{rv, 20ms}, {a, std::nullopt}}, std::nullopt, 0},
      {"nothing measured keeps the selection", {{a, std::nullopt}}, a, std::nullopt},
      {"current not scored: best without margin", {{a, std::nullopt}, {b, 30ms}}, a, 1},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(DirectFirst{}.select(row.candidates, row.current), row.expected);
  }
  EXPECT_EQ(DirectFirst::kDebug, "DirectFirst");
}

// ---- transfers ----------------------------------------------------------------------------------

TEST(PeersTransfer, MovesOriginalsByteExactWithCounters) {
  TempDir dir;
  Machine a, b;
  a.peers->allow({b.as_peer()});
  b.peers->allow({a.as_peer()});
  struct Row {
    const char* name;
    size_t size;
    char hash;
  };
  const Row rows[] = {{"empty", 0, 'a'}, {"small", 1234, 'b'}, {"50 MB", size_t{50} << 20, 'c'}};
  uint64_t total = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const std::string content = random_bytes(row.size, static_cast<uint32_t>(row.size));
    const fs::path file = dir.path / row.name;
    std::ofstream(file, std::ios::binary).write(content.data(), static_cast<std::streamsize>(content.size()));
    b.files[hash_of(row.hash)] = file;
    Fetched f = fetch(*a.peers, b.as_peer(), hash_of(row.hash));
    ASSERT_TRUE(f.result) << f.result.error().display();
    ASSERT_TRUE(f.result->has_value());
    EXPECT_EQ(**f.result, row.size);
    EXPECT_TRUE(f.bytes == content);
    ASSERT_FALSE(f.progress.empty());
    EXPECT_EQ(f.progress.front(), std::make_pair(uint64_t{0}, uint64_t{row.size}));
    EXPECT_EQ(f.progress.back(), std::make_pair(uint64_t{row.size}, uint64_t{row.size}));
    total += row.size;
  }
  // The counters rise once the serving side has finished its bookkeeping.
  EXPECT_TRUE(eventually([&] { return b.peers->sent()[a.peers->key()].first == 3; }));
  const auto sent = b.peers->sent();
  ASSERT_TRUE(sent.contains(a.peers->key()));
  EXPECT_EQ(sent.at(a.peers->key()), std::make_pair(uint64_t{3}, total));
  EXPECT_TRUE(a.peers->has_direct(b.peers->key()));
  EXPECT_FALSE(a.peers->closed(b.peers->key()));
}

TEST(PeersTransfer, NotHereAndBadRequests) {
  TempDir dir;
  Machine a, b;
  a.peers->allow({b.as_peer()});
  b.peers->allow({a.as_peer()});
  b.files[hash_of('d')] = dir.path / "removed";
  struct Row {
    const char* name;
    std::string hash;
  };
  const Row rows[] = {{"unknown hash", hash_of('e')}, {"located but cannot be opened", hash_of('d')}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Fetched f = fetch(*a.peers, b.as_peer(), row.hash);
    ASSERT_TRUE(f.result) << f.result.error().display();
    EXPECT_FALSE(f.result->has_value());
    EXPECT_TRUE(f.progress.empty());
  }
  // Refused before any connection is tried.
  const Peer peer = b.as_peer();
  for (const std::string& bad : {hash_of('a').substr(1), hash_of('a') + "a", std::string(63, 'a') + "g"}) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(fetch(*a.peers, peer, bad).result.error(), net("not a blake3"));
  }
  EXPECT_TRUE(fetch(*a.peers, peer, std::string(64, 'A')).result.has_value());
  EXPECT_EQ(fetch(*a.peers, Peer{a.peers->key(), "me", peer.addrs}, hash_of('a')).result.error(),
            net("not another device"));
  EXPECT_EQ(fetch(*a.peers, Peer{peer.key, "no addrs", {}}, hash_of('a')).result.error(), net("not another device"));
  EXPECT_EQ(fetch(*a.peers, Peer{Key{}, "bad key", peer.addrs}, hash_of('a')).result.error(),
            net(std::string(kBadKey)));
  EXPECT_EQ(a.peers->warm(Peer{a.peers->key(), "me", peer.addrs}).error(), net("this device"));
  EXPECT_TRUE(b.peers->sent().empty());
}

// ---- admission and identities -------------------------------------------------------------------

TEST(PeersAdmission, UnlistedKeyRefusedOrVouched) {
  TempDir dir;
  const fs::path file = dir.path / "x";
  std::ofstream(file) << "hello";
  Machine a, b;
  b.files[hash_of('1')] = file;
  a.peers->allow({b.as_peer()});  // b lists nobody; its vouch says no
  // The close reaches the dialler during the handshake, while it waits for its path, or at its
  // request: the text is the close's reason, or the wait's.
  Fetched refused = fetch(*a.peers, b.as_peer(), hash_of('1'));
  ASSERT_FALSE(refused.result);
  EXPECT_TRUE(refused.result.error() == net(std::string(kNotAccountDevice)) ||
              refused.result.error() == net("no direct path"))
      << refused.result.error().display();
  EXPECT_EQ(b.vouched.load(), 1);
  EXPECT_EQ(b.peers->incoming_count(), 0u);  // refused connections are not kept

  // The dialler reads the close frame: code 1 and its reason.
  RawClient client;
  // A close sent while the dialler still lacks the keys to read it is lost (the dialler then waits
  // for its idle limit), so a few attempts are allowed; one must read the code and reason.
  int attempts = 0;
  bool read = false;
  while (!read && attempts < 3) {
    ++attempts;
    auto conn = client.dial(loopback(b.peers->local_addr().port()), b.peers->key(), 4s);
    if (conn) {  // else the close overtook the end of the handshake, with the same text
      if (!eventually([&] { return (*conn)->close_reason().has_value(); })) continue;
      EXPECT_EQ((*conn)->close_reason(), std::string(kNotAccountDevice));
      EXPECT_EQ((*conn)->close_code(), std::optional<uint64_t>(1));
    } else {
      EXPECT_EQ(conn.error(), net(std::string(kNotAccountDevice)));
    }
    read = true;
  }
  EXPECT_TRUE(read);
  EXPECT_EQ(b.vouched.load(), 1 + attempts);

  b.vouch = [](const Key&) { return true; };
  Fetched admitted = fetch(*a.peers, b.as_peer(), hash_of('1'));
  ASSERT_TRUE(admitted.result) << admitted.result.error().display();
  EXPECT_EQ(admitted.bytes, "hello");
  EXPECT_EQ(b.vouched.load(), 2 + attempts);
  EXPECT_EQ(b.peers->incoming_count(), 1u);
  // Once vouched, the key is allowed without asking again.
  a.peers->forget(b.peers->key());
  ASSERT_TRUE(fetch(*a.peers, b.as_peer(), hash_of('1')).result);
  EXPECT_EQ(b.vouched.load(), 2 + attempts);
}

TEST(PeersAdmission, DroppedFromAllowListClosedAtNextRequest) {
  Machine a, b;
  a.peers->allow({b.as_peer()});
  b.peers->allow({a.as_peer()});
  ASSERT_TRUE(fetch(*a.peers, b.as_peer(), hash_of('f')).result);
  b.peers->allow({});
  EXPECT_EQ(fetch(*a.peers, b.as_peer(), hash_of('f')).result.error(), net(std::string(kNotAccountDevice)));
}

TEST(PeersAdmission, WrongServerKeyAndWrongAlpnFailTheHandshake) {
  testing::LogCapture logs("warn,brisolt_peers=debug");
  Machine a, b;
  b.vouch = [](const Key&) { return true; };
  Peer wrong = b.as_peer();
  wrong.key = Machine().peers->key();
  a.peers->allow({wrong});
  auto r = a.peers->warm(wrong);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, Error::Kind::Net);
  EXPECT_NE(r.error().text.find("key is not the one dialled"), std::string::npos) << r.error().text;

  Options other;
  other.alpn = "brisolt/other/1";
  Machine c(other);
  auto r2 = c.peers->warm(b.as_peer());
  ASSERT_FALSE(r2);
  EXPECT_EQ(r2.error().kind, Error::Kind::Net);
  EXPECT_EQ(b.peers->incoming_count(), 0u);
  EXPECT_EQ(b.vouched.load(), 0);
  EXPECT_TRUE(eventually([&] { return logs.matching("peer connection: peer network: ").size() == 2; }));
}

TEST(PeersAdmission, ResetClosesEverything) {
  Machine a, b;
  a.peers->allow({b.as_peer()});
  b.peers->allow({a.as_peer()});
  ASSERT_TRUE(a.peers->warm(b.as_peer()));
  a.peers->reset();
  EXPECT_FALSE(a.peers->has_direct(b.peers->key()));
  EXPECT_FALSE(a.peers->closed(b.peers->key()));  // the entry is gone
  ASSERT_TRUE(a.peers->warm(b.as_peer()));
  EXPECT_TRUE(a.peers->has_direct(b.peers->key()));
}

// ---- the protocol against raw ends ---------------------------------------------------------------

// A raw serving end: answers every stream with `reply` after reading `read` bytes.
struct RawServer {
  Identity id = *Identity::from_secret(Identity::random_secret());
  std::unique_ptr<quic::Endpoint> ep;
  std::vector<std::thread> threads;
  std::mutex mu;
  std::vector<std::shared_ptr<quic::Conn>> conns;

  explicit RawServer(std::function<void(quic::Stream&)> answer, quic::Settings settings = {}) {
    quic::Hooks hooks;
    hooks.incoming = [this, answer](std::shared_ptr<quic::Conn> conn) {
      std::lock_guard lock(mu);
      conns.push_back(conn);
      threads.emplace_back([conn, answer] {
        while (auto s = conn->accept_stream()) answer(*s);
      });
    };
    ep = std::move(*quic::Endpoint::bind(id, loopback(), std::move(settings), hooks));
  }
  ~RawServer() {
    ep->close("done");
    for (auto& t : threads) t.join();
  }
  Peer peer() const { return Peer{id.key(), "raw", {ep->local_addr()}}; }
};

// The answer of most raw cases: a byte asks, the whole of `body` comes back and the stream ends.
std::function<void(quic::Stream&)> sends(const std::string& body) {
  return [&body](quic::Stream& s) {
    std::array<uint8_t, 1> ask{};
    ASSERT_TRUE(s.read_exact(ask));
    ASSERT_TRUE(s.write(std::span(reinterpret_cast<const uint8_t*>(body.data()), body.size()), true));
  };
}

void reply(quic::Stream& s, uint64_t size, const std::string& body, bool finish = true) {
  std::array<uint8_t, 64> req{};
  ASSERT_TRUE(s.read_exact(req));
  std::array<uint8_t, 8> header{};
  for (int i = 0; i < 8; ++i) header[static_cast<size_t>(i)] = static_cast<uint8_t>(size >> (56 - 8 * i));
  std::string all(reinterpret_cast<const char*>(header.data()), 8);
  all += body;
  ASSERT_TRUE(s.write(std::span(reinterpret_cast<const uint8_t*>(all.data()), all.size()), finish));
}

TEST(PeersProtocol, ShortAndLongRepliesFail) {
  struct Row {
    const char* name;
    uint64_t size;
    std::string body;
    std::string error;
  };
  const Row rows[] = {
      {"5 of 10", 10, "12345", "got 5 of 10 bytes"},
      {"12 of 10 in one read", 10, "123456789012", "got 12 of 10 bytes"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    RawServer server([&](quic::Stream& s) { reply(s, row.size, row.body); });
    Machine a;
    Fetched f = fetch(*a.peers, server.peer(), hash_of('9'));
    ASSERT_FALSE(f.result);
    EXPECT_EQ(f.result.error(), net(row.error));
    EXPECT_FALSE(a.peers->closed(server.id.key()));  // forgotten after the failure
  }
}

TEST(PeersProtocol, SilentServerGivesNoAnswer) {
  struct Row {
    const char* name;
    bool header;  // the header came, then silence
    std::chrono::milliseconds advance;
  };
  const Row rows[] = {{"before the header", false, 3s}, {"after the header", true, 30s}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    std::promise<void> done;
    auto released = done.get_future().share();
    std::promise<void> asked;
    RawServer server([&](quic::Stream& s) {
      if (row.header) reply(s, 10, "12345", false);
      asked.set_value();
      released.wait();
    });
    testing::ManualClock clock;
    Options options;
    options.ask.clock = clock.steady();
    Machine a(options);
    std::optional<Fetched> f;
    std::thread asker([&] { f = fetch(*a.peers, server.peer(), hash_of('9')); });
    // The asker waits with the deadline of its phase: the header's, or the content's silence. The
    // connection's own wait on the clock comes first and may have the same deadline: look only
    // once the request has arrived.
    const auto due = clock.now() + row.advance;
    asked.get_future().wait();
    while (clock.waiters() == 0 || clock.deadlines().empty() || clock.deadlines().back() != due) {
      clock.await_waiters(1);
      std::this_thread::yield();
    }
    clock.advance(row.advance - 1ms);
    EXPECT_EQ(clock.waiters(), 1u);  // not yet
    clock.advance(1ms);
    asker.join();
    done.set_value();
    ASSERT_TRUE(f);
    ASSERT_FALSE(f->result);
    EXPECT_EQ(f->result.error(), net("no answer"));
  }
}

// Half of ngtcp2's connections clear the fixed bit of every packet they send, and one such
// packet in 32 then starts with a zero byte like a hole-punching message. Twelve connections
// with 200 packets each: every byte arrives and the raw hooks see none of them (before, ~3% of
// the packets of a greasing connection went to the raw hook and were lost to the transfer).
TEST(PeersProtocol, GreasedPacketsStayWithTheirConnection) {
  const std::string body = random_bytes(256 << 10, 11);
  std::atomic<int> raw_seen{0};
  auto count_raw = [&](const Addr&, const std::optional<Key>&, std::span<const uint8_t>) { ++raw_seen; };
  RawServer server(sends(body));
  quic::Hooks hooks;
  hooks.raw = count_raw;
  RawClient client({}, hooks);
  for (int i = 0; i < 12; ++i) {
    SCOPED_TRACE(i);
    auto conn = client.dial(server.ep->local_addr(), server.id.key());
    ASSERT_TRUE(conn) << conn.error().display();
    auto s = ask(**conn);
    ASSERT_TRUE(s);
    auto got = read_all(*s, 64 << 10);
    ASSERT_TRUE(got) << got.error().display();
    EXPECT_TRUE(*got == body) << got->size() << " bytes";
    (*conn)->close(0, "done");
  }
  EXPECT_EQ(raw_seen.load(), 0);
}

// A server with `settings` sends `body` on one connection; every byte arrives, in order.
void expect_carried_whole(const std::string& body, const quic::Settings& settings) {
  RawServer server(sends(body), settings);
  RawClient client;
  auto conn = client.dial(server.ep->local_addr(), server.id.key());
  ASSERT_TRUE(conn) << conn.error().display();
  auto s = ask(**conn);
  ASSERT_TRUE(s);
  auto got = read_all(*s, 0);
  ASSERT_TRUE(got) << got.error().display();
  EXPECT_TRUE(*got == body) << got->size() << " bytes";
  (*conn)->close(0, "done");
}

// A sender whose datagrams (and the acknowledgements coming back) are lost, as when a busy
// receiver's socket overflows: with either rule for the sending window, every byte still arrives
// in order, through steady loss, heavy loss and an outage. The handshake's datagrams pass.
TEST(PeersProtocol, LossyPathsDeliverEveryByteWithEitherWindowRule) {
  const std::string body = random_bytes(4 << 20, 16);
  using Congestion = quic::Settings::Congestion;
  struct Row {
    const char* name;
    Congestion congestion;
    std::function<bool(uint64_t n)> drop;  // the n-th datagram through the sender's filter
  };
  auto every = [](uint64_t k) { return [k](uint64_t n) { return n % k == 0; }; };
  // Short enough in retries that the backed-off probe timer never outlasts the idle limit.
  auto outage = [](uint64_t n) { return n >= 150 && n < 166; };
  const Row rows[] = {
      {"cubic, one in 11", Congestion::Cubic, every(11)},    {"bbr2, one in 11", Congestion::Bbr2, every(11)},
      {"cubic, one in 4", Congestion::Cubic, every(4)},      {"bbr2, one in 4", Congestion::Bbr2, every(4)},
      {"cubic, an outage of 16", Congestion::Cubic, outage}, {"bbr2, an outage of 16", Congestion::Bbr2, outage},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto seen = std::make_shared<std::atomic<uint64_t>>(0);
    auto dropped = std::make_shared<std::atomic<uint64_t>>(0);
    quic::Settings settings;
    settings.congestion = row.congestion;
    settings.udp_filter = [seen, dropped, drop = row.drop](const Addr&) {
      const uint64_t n = (*seen)++;
      if (n < 20 || !drop(n)) return true;
      ++*dropped;
      return false;
    };
    expect_carried_whole(body, settings);
    EXPECT_GT(dropped->load(), 0u);
  }
}

// Loopback reports a route that carries 64 KiB datagrams, and the sender probes for packets of
// 32,000 bytes. On a route that loses them (a tunnel narrower than its interface says) every
// byte still arrives in small packets, whichever rule sizes the window; on one that carries them
// the sender moves to big packets. Before, the probe was judged by the sender's loss counters,
// which BBRv2 leaves untouched while it starts up: the lost probe passed for a carried one, every
// packet after it was too big for the route, and the transfer died at the idle limit.
TEST(PeersProtocol, AProbeForBigPacketsLostOnTheRouteLeavesThemSmall) {
  const std::string body = random_bytes(4 << 20, 17);
  using Congestion = quic::Settings::Congestion;
  constexpr size_t kSmall = 1452;
  struct Row {
    const char* name;
    Congestion congestion;
    bool route_carries_big;
  };
  const Row rows[] = {
      {"cubic, a narrow route", Congestion::Cubic, false},
      {"bbr2, a narrow route", Congestion::Bbr2, false},
      {"cubic, a wide route", Congestion::Cubic, true},
      {"bbr2, a wide route", Congestion::Bbr2, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto big_sent = std::make_shared<std::atomic<uint64_t>>(0);
    quic::Settings settings;
    settings.congestion = row.congestion;
    settings.udp_size_filter = [big_sent, carries = row.route_carries_big](size_t size) {
      if (size <= kSmall) return true;
      ++*big_sent;
      return carries;
    };
    expect_carried_whole(body, settings);
    if (row.route_carries_big) {
      EXPECT_GT(big_sent->load(), 40u);  // most of the 4 MiB in packets of 32,000 bytes
    } else {
      EXPECT_GE(big_sent->load(), 1u);  // probed
      EXPECT_LE(big_sent->load(), 3u);  // and gave up
    }
  }
}

// The reader tells the loop about the credit it frees only now and then, not on every read. With
// windows of 64 KiB and reads of 1,000 bytes (or whatever has arrived, lent in place) the sender
// keeps running into them: a reader that never woke the loop would leave it waiting for its
// keep-alive timer (10 s) at every window.
TEST(PeersProtocol, SmallReadsThroughSmallWindowsKeepTheSenderGoing) {
  const std::string body = random_bytes(4 << 20, 12);
  RawServer server(sends(body));
  struct Row {
    const char* name;
    bool lent;
    uint64_t stream_window;
  };
  const Row rows[] = {
      {"reads of 1,000 bytes", false, 64 << 10},
      {"lent as it comes", true, 64 << 10},
      {"lent, a window smaller than a packet", true, 4 << 10},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    quic::Settings settings;
    settings.stream_window = row.stream_window;
    settings.conn_window = 2 * row.stream_window;
    RawClient client(settings);
    auto conn = client.dial(server.ep->local_addr(), server.id.key());
    ASSERT_TRUE(conn) << conn.error().display();
    auto s = ask(**conn);
    ASSERT_TRUE(s);
    size_t largest = 0;
    auto got = read_all(*s, row.lent ? 0 : 1000, &largest);
    ASSERT_TRUE(got) << got.error().display();
    EXPECT_TRUE(*got == body) << got->size() << " bytes";
    // Never more at once than the window lets the sender put on its way.
    EXPECT_LE(largest, row.stream_window);
  }
}

// A reply that has wholly arrived (its stream closed in the endpoint) before its reader takes it
// still gives the connection its credit back once read, or unread when the stream is dropped.
// Before, those bytes were never credited: each such reply shrank the connection's window for
// good until the other side could send nothing more and every read ended in "no answer".
TEST(PeersProtocol, RepliesReadAfterTheyArrivedWholeGiveTheirCreditBack) {
  const std::string body = random_bytes(48 << 10, 14);
  RawServer server([&](quic::Stream& s) {
    std::array<uint8_t, 1> ask{};
    ASSERT_TRUE(s.read_exact(ask));
    // 'b': the body; anything else: one byte, which arrives after a body asked for before it.
    if (ask[0] == 'b') {
      ASSERT_TRUE(s.write(std::span(reinterpret_cast<const uint8_t*>(body.data()), body.size()), true));
    } else {
      ASSERT_TRUE(s.write(std::span(ask.data(), 1), true));
    }
  });
  quic::Settings settings;
  settings.stream_window = 64 << 10;
  settings.conn_window = 128 << 10;
  RawClient client(settings);
  auto conn = client.dial(server.ep->local_addr(), server.id.key());
  ASSERT_TRUE(conn) << conn.error().display();
  // Twelve bodies of 48 KiB through a connection window of 128 KiB, each read (or, every third,
  // dropped unread) only once a later reply shows it has arrived whole.
  for (int i = 0; i < 12; ++i) {
    SCOPED_TRACE(i);
    auto reply = ask(**conn, 'b');
    auto later = ask(**conn, 'p');
    ASSERT_TRUE(reply && later);
    auto p = read_all(*later, 0);
    ASSERT_TRUE(p) << p.error().display();
    EXPECT_EQ(*p, "p");
    if (i % 3 == 2) continue;
    auto got = read_all(*reply, 0);
    ASSERT_TRUE(got) << got.error().display();
    EXPECT_TRUE(*got == body) << got->size() << " bytes";
  }
}

// A UDP relay on loopback between one client and a server, noting the largest datagram it
// carried and how many were larger than 2,048 bytes.
struct Relay {
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  Addr server;
  std::atomic<size_t> largest{0};
  std::atomic<size_t> over_2k{0};
  std::thread thread;
  explicit Relay(Addr to) : server(std::move(to)) {
    const Addr at = loopback();
    EXPECT_EQ(::bind(fd, at.sa(), at.len), 0);
    thread = std::thread([this] {
      std::vector<uint8_t> buf(1 << 16);
      std::optional<Addr> client;
      for (;;) {
        sockaddr_storage from{};
        socklen_t len = sizeof from;
        const ssize_t n = ::recvfrom(fd, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from), &len);
        if (n <= 0) return;  // shut down
        largest = std::max(largest.load(), static_cast<size_t>(n));
        if (n > 2048) ++over_2k;
        const Addr sender = Addr::from(reinterpret_cast<sockaddr*>(&from), len);
        const bool upstream = !(sender == server);
        if (upstream) client = sender;
        const Addr& to = upstream ? server : *client;
        ::sendto(fd, buf.data(), static_cast<size_t>(n), 0, to.sa(), to.len);
      }
    });
  }
  Addr addr() const {
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len);
    return Addr::from(reinterpret_cast<sockaddr*>(&ss), len);
  }
  ~Relay() {
    ::shutdown(fd, SHUT_RDWR);
    thread.join();
    ::close(fd);
  }
};

// On loopback, whose route carries large datagrams whole, packets are far larger than the
// 1,452 bytes of other paths once the receiver has shown it takes them: a reply crosses intact
// in datagrams of more than 16 KiB. A receiver without receive offload reads datagrams of at most
// 2,048 bytes and says so; older versions said more than they read (ngtcp2's default). Before,
// every packet to such a one was 32,000 bytes and lost, and the transfer stalled until the idle
// limit closed the connection.
TEST(PeersProtocol, LoopbackCarriesLargePacketsToReceiversThatTakeThem) {
  const std::string body = random_bytes(4 << 20, 15);
  RawServer server(sends(body));
  struct Row {
    const char* name;
    bool offload;
    bool announced;
    bool large;  // packets of more than 16 KiB carried the reply
  };
  const Row rows[] = {
      {"receive offload", true, true, true},
      {"no offload, its size announced", false, true, false},
      {"no offload, more announced than read", false, false, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Relay relay(server.ep->local_addr());
    quic::Settings settings;
    settings.receive_offload = row.offload;
    settings.announce_receive_size = row.announced;
    RawClient client(settings);
    auto conn = client.dial(relay.addr(), server.id.key());
    ASSERT_TRUE(conn) << conn.error().display();
    auto s = ask(**conn);
    ASSERT_TRUE(s);
    auto got = read_all(*s, 64 << 10);
    ASSERT_TRUE(got) << got.error().display();
    EXPECT_TRUE(*got == body) << got->size() << " bytes";
    if (row.large) {
      EXPECT_GT(relay.largest.load(), size_t{16} << 10);
    } else {
      // At most the few probes that found the receiver does not take them.
      EXPECT_LE(relay.over_2k.load(), 3u);
    }
    (*conn)->close(0, "done");
  }
}

// A connection handle kept after its endpoint has closed holds nothing of the endpoint: its port
// can be bound again at once, and the handle still answers. Before, the handle kept the whole
// endpoint, sockets and all, until it was let go.
TEST(PeersProtocol, AConnectionKeptPastItsEndpointHoldsNoSocket) {
  RawServer server([](quic::Stream&) {});
  std::shared_ptr<quic::Conn> conn;
  uint16_t port = 0;
  {
    RawClient client;
    auto dialled = client.dial(server.ep->local_addr(), server.id.key());
    ASSERT_TRUE(dialled) << dialled.error().display();
    conn = *dialled;
    port = client.ep->local_addr().port();
  }
  EXPECT_EQ(conn->close_reason(), std::optional<std::string>("endpoint closed"));
  RawClient other;
  auto again = quic::Endpoint::bind(other.id, loopback(port), {}, {});
  ASSERT_TRUE(again) << again.error().display();
  auto s = conn->open_stream();
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error(), net("endpoint closed"));
  conn->watch();
  conn->probe({loopback(1)});
  conn->close(0, "done");
  EXPECT_FALSE(conn->selected_path());
}

// A reader lent the arriving bytes that fails gets its own error back after the first part; what
// that read took counts as read, so the sender is granted room for it and the rest still arrives.
TEST(PeersProtocol, AFailedLendEndsThatReadOnly) {
  const std::string body = random_bytes(2 << 20, 13);
  RawServer server(sends(body));
  quic::Settings settings;
  settings.stream_window = 256 << 10;
  settings.conn_window = 512 << 10;
  RawClient client(settings);
  auto conn = client.dial(server.ep->local_addr(), server.id.key());
  ASSERT_TRUE(conn) << conn.error().display();
  auto s = ask(**conn);
  ASSERT_TRUE(s);
  const base::Steady clock = base::Steady::system();
  const auto deadline = clock.now() + 60s;
  size_t lent = 0;
  auto failed = s->read_with(
      [&](std::span<const uint8_t> part) -> Result<void> {
        EXPECT_EQ(lent, 0u) << "lent again after failing";
        lent += part.size();
        return std::unexpected(net("the disk is full"));
      },
      deadline, &clock);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), net("the disk is full"));
  ASSERT_GT(lent, 0u);
  auto all = read_all(*s, 0);
  ASSERT_TRUE(all) << all.error().display();
  const std::string& rest = *all;
  EXPECT_LE(lent + rest.size(), body.size());
  EXPECT_FALSE(rest.empty());
  EXPECT_TRUE(body.ends_with(rest)) << lent << " + " << rest.size() << " bytes";
}

// A writer that fills the send buffer itself (a file read straight into it) and fails part-way:
// the write returns that error and the other side sees the stream reset, never a clean end.
TEST(PeersProtocol, AFailedFillEndsTheWriteAndResetsTheStream) {
  std::atomic<int> fills{0};
  std::promise<std::optional<Error>> failure;
  RawServer server([&](quic::Stream& s) {
    std::array<uint8_t, 1> ask{};
    ASSERT_TRUE(s.read_exact(ask));
    auto w = s.write_with(
        3 << 20,
        [&](std::span<uint8_t> into) -> Result<void> {
          if (++fills == 3) return std::unexpected(net("the disk went away"));
          std::fill(into.begin(), into.end(), uint8_t{'x'});
          return {};
        },
        true);
    failure.set_value(w ? std::nullopt : std::optional(w.error()));
  });
  RawClient client;
  auto conn = client.dial(server.ep->local_addr(), server.id.key());
  ASSERT_TRUE(conn) << conn.error().display();
  auto s = ask(**conn);
  ASSERT_TRUE(s);
  std::string got;
  std::array<uint8_t, 64 << 10> buf{};
  Result<size_t> n = size_t{0};
  while ((n = s->read(buf)) && *n > 0) got.append(reinterpret_cast<const char*>(buf.data()), *n);
  ASSERT_FALSE(n) << "a clean end after " << got.size() << " bytes";
  EXPECT_EQ(n.error(), net("stream reset by the other device"));
  EXPECT_LT(got.size(), size_t{3} << 20);
  EXPECT_EQ(got.find_first_not_of('x'), std::string::npos);
  const auto failed = failure.get_future().get();
  ASSERT_TRUE(failed.has_value());
  EXPECT_EQ(*failed, net("the disk went away"));
}

// A raw asking end sending odd requests to a real machine.
TEST(PeersProtocol, RequestsOf63And70Bytes) {
  TempDir dir;
  const fs::path file = dir.path / "x";
  std::ofstream(file) << "0123456789";
  testing::LogCapture logs;
  Machine b;
  b.files[hash_of('7')] = file;
  RawClient client;
  b.peers->allow({Peer{client.id.key(), "raw", {}}});
  auto conn = client.dial(loopback(b.peers->local_addr().port()), b.peers->key(), 4s);
  ASSERT_TRUE(conn) << conn.error().display();

  auto s70 = std::move(*(*conn)->open_stream());
  const std::string seventy = hash_of('7') + "abcdef";
  ASSERT_TRUE(s70->write(std::span(reinterpret_cast<const uint8_t*>(seventy.data()), seventy.size()), true));
  std::array<uint8_t, 18> answer{};
  ASSERT_TRUE(s70->read_exact(answer));
  EXPECT_EQ(answer[7], 10);
  EXPECT_EQ(std::string(answer.begin() + 8, answer.end()), "0123456789");

  auto s63 = std::move(*(*conn)->open_stream());
  const std::string short_request(63, '7');
  ASSERT_TRUE(s63->write(std::span(reinterpret_cast<const uint8_t*>(short_request.data()), 63), true));
  std::array<uint8_t, 1> none{};
  auto n = s63->read(none);
  EXPECT_TRUE(!n || *n == 0);

  auto bad = std::move(*(*conn)->open_stream());
  std::string not_hex(64, 'z');
  ASSERT_TRUE(bad->write(std::span(reinterpret_cast<const uint8_t*>(not_hex.data()), 64), true));
  std::array<uint8_t, 8> header{};
  ASSERT_TRUE(bad->read_exact(header));
  EXPECT_EQ(header, (std::array<uint8_t, 8>{255, 255, 255, 255, 255, 255, 255, 255}));
  EXPECT_TRUE(eventually([&] { return logs.matching("couldn't send an original").size() == 1; }));
}

}  // namespace
}  // namespace brisolt::peers
