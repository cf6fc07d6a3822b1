// Hostile loopback peers and servers against one machine: devices that stall their requests,
// strangers, floods of Initial packets, replies that lie about their size, files swapped behind
// the catalog's back, a silent rendezvous server; connections released and IPv6.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <random>
#include <set>
#include <thread>

#include <fmt/format.h>

#include "eventually.h"
#include "peers/identity.h"
#include "peers/internal/quic.h"
#include "peers/peers.h"
#include "peers/transport.h"
#include "support/log_capture.h"
#include "support/manual_clock.h"

namespace brisolt::peers::hostile {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::ManualClock;

Addr v4(uint16_t port = 0) { return *Addr::parse("127.0.0.1", port); }
Addr v6(uint16_t port = 0) { return *Addr::parse("::1", port); }
std::string hash_of(char c) { return std::string(64, c); }
std::span<const uint8_t> bytes_of(const std::string& s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

struct Folder {
  fs::path path = fs::temp_directory_path() / fmt::format("brisolt-hostile-{}-{}", ::getpid(), next()++);
  Folder() { fs::create_directories(path); }
  ~Folder() { fs::remove_all(path); }
  static std::atomic<int>& next() {
    static std::atomic<int> n{0};
    return n;
  }
  fs::path write(const std::string& name, const std::string& content) const {
    std::ofstream(path / name, std::ios::binary).write(content.data(), static_cast<std::streamsize>(content.size()));
    return path / name;
  }
};

std::string random_bytes(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  std::string s(n, '\0');
  for (auto& ch : s) ch = static_cast<char>(rng());
  return s;
}

// A machine of the account on loopback serving `files`; `vouched` counts the admissions that
// asked about an unlisted key (its vouch says no).
struct Host {
  std::mutex mu;
  std::map<std::string, Located> files;
  std::atomic<int> vouched{0};
  std::unique_ptr<Peers> peers;

  explicit Host(Options options = {}) {
    if (options.bind_ip == "0.0.0.0") options.bind_ip = "127.0.0.1";
    auto p = Peers::start(
        Identity::random_secret(),
        [this](const std::string& hash) -> std::optional<Located> {
          std::lock_guard lock(mu);
          auto it = files.find(hash);
          if (it == files.end()) return std::nullopt;
          return it->second;
        },
        [this](const Key&) {
          ++vouched;
          return false;
        },
        0, std::move(options));
    EXPECT_TRUE(p.has_value()) << (p ? "" : p.error().display());
    peers = std::move(*p);
  }
  void serve(const std::string& hash, Located file) {
    std::lock_guard lock(mu);
    files.insert_or_assign(hash, std::move(file));
  }
  Peer as_peer() const { return Peer{peers->key(), "host", {v4(peers->local_addr().port())}}; }
};

struct Got {
  Result<std::optional<uint64_t>> result = std::nullopt;
  std::string bytes;
};

Got fetch(Peers& from, const Peer& peer, const std::string& hash, std::optional<uint64_t> expected = std::nullopt) {
  Got g;
  g.result = from.fetch(
      peer, hash,
      [&](std::span<const uint8_t> b) -> Result<void> {
        g.bytes.append(reinterpret_cast<const char*>(b.data()), b.size());
        return {};
      },
      [](uint64_t, uint64_t) {}, expected);
  return g;
}

// A bare endpoint driven by hand: an account device misbehaving, or a stranger.
struct Raw {
  Identity id = *Identity::from_secret(Identity::random_secret());
  std::unique_ptr<quic::Endpoint> ep;
  explicit Raw(quic::Settings settings = {}, quic::Hooks hooks = {}) {
    ep = std::move(*quic::Endpoint::bind(id, v4(), std::move(settings), std::move(hooks)));
  }
  Peer as_peer() const { return Peer{id.key(), "raw", {ep->local_addr()}}; }
};

// ---- one device's stalled requests --------------------------------------------------------------

TEST(HostilePeers, StalledRequestsStopNeitherServingNorAdmission) {
  struct Row {
    const char* name;
    bool whole_request;  // 64 bytes and the end of the request, whose reply is never read
    std::chrono::milliseconds limit;
    size_t waiting;  // on the serving clock
  };
  // Cut requests hold no thread: one waits for all their deadlines. Three whole ones are taken
  // (the pool keeps the rest for other devices) and wait on the serving clock; the other five wait
  // their turn.
  const Row rows[] = {{"requests cut after 10 of 64 bytes", false, 10s, 1}, {"replies never read", true, 15s, 3}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    testing::LogCapture logs;
    Folder dir;
    ManualClock clock;
    Options options;
    options.serve.clock = clock.steady();
    Host b(options);
    const std::string wanted = random_bytes(size_t{4} << 20, 2);
    b.serve(hash_of('b'), dir.write("big", random_bytes(size_t{16} << 20, 1)));
    b.serve(hash_of('c'), dir.write("wanted", wanted));
    quic::Settings takes_little;  // a device that grants little room for replies
    takes_little.stream_window = 64 << 10;
    takes_little.conn_window = 1 << 20;
    Raw device(takes_little);
    Host a;
    b.peers->allow({device.as_peer(), a.as_peer()});
    a.peers->allow({b.as_peer()});

    auto conn = device.ep->connect(v4(b.peers->local_addr().port()), b.peers->key(), 10s, base::Steady::system());
    ASSERT_TRUE(conn) << conn.error().display();
    std::vector<std::unique_ptr<quic::Stream>> stalled;
    const std::string request = hash_of('b');
    for (int i = 0; i < 8; ++i) {
      auto s = (*conn)->open_stream();
      ASSERT_TRUE(s) << s.error().display();
      ASSERT_TRUE((*s)->write(bytes_of(request).first(row.whole_request ? 64 : 10), row.whole_request));
      stalled.push_back(std::move(*s));
    }
    ASSERT_TRUE(eventually([&] { return clock.waiters() == row.waiting; }, 20s)) << clock.waiters();

    // Another device is served meanwhile, and strangers are still refused.
    Got got = fetch(*a.peers, b.as_peer(), hash_of('c'));
    ASSERT_TRUE(got.result) << got.result.error().display();
    EXPECT_TRUE(got.bytes == wanted);
    Raw stranger;
    std::vector<std::shared_ptr<quic::Conn>> strangers;
    for (int i = 0; i < 20; ++i) {
      auto c = stranger.ep->connect(v4(b.peers->local_addr().port()), b.peers->key(), 10s, base::Steady::system());
      if (c) strangers.push_back(*c);
    }
    EXPECT_TRUE(eventually([&] { return b.vouched.load() == 20; }, 20s)) << b.vouched.load();

    // The limit passes: the taken streams end, the waiting ones are taken and end too. (A
    // late acknowledgement of what the small window let through restarts a reply's wait, so the
    // limit passes as often as a request still waits.)
    const auto failed = [&] { return logs.matching("couldn't send an original").size(); };
    ASSERT_TRUE(eventually(
        [&] {
          EXPECT_LE(clock.waiters(), row.waiting);
          if (clock.waiters() > 0) clock.advance(row.limit);
          return failed() == 8;
        },
        20s))
        << failed();
    // The device sees each stream reset (after what its small window let through).
    const base::Steady real = base::Steady::system();
    for (auto& s : stalled) {
      std::vector<uint8_t> buf(1 << 16);
      Result<size_t> n = size_t{1};
      while (n && *n > 0) n = s->read(buf, real.now() + 20s, &real);
      ASSERT_FALSE(n);
      EXPECT_NE(n.error().text, "no answer");
    }
  }
}

// ---- several devices stalling --------------------------------------------------------------------

TEST(HostilePeers, AnHonestFetchIsAnsweredWhileOtherDevicesStall) {
  // Devices of the account, each within its own limit of requests, that send their requests slowly
  // (10 of 64 bytes, then nothing) or never read the replies; the serving clock never moves, so
  // whatever they hold they hold for good.
  struct Row {
    const char* name;
    int devices;
    int streams;
    bool never_read;
    std::vector<size_t> waiting;  // on the serving clock once the first, second... device stalls
  };
  // Slow requests hold no thread (one waits for their deadlines). Of the replies never read the
  // first device has three answered, and each further device one.
  const Row rows[] = {
      {"1 device, 8 slow requests", 1, 8, false, {1}},
      {"2 devices, 4 slow requests each", 2, 4, false, {1, 1}},
      {"4 devices, 4 replies never read each", 4, 4, true, {3, 4, 5, 6}},
  };
  const std::string wanted = random_bytes(size_t{64} << 20, 3);
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Folder dir;
    ManualClock clock;
    Options options;
    options.serve.clock = clock.steady();
    Host b(options);
    b.serve(hash_of('b'), dir.write("big", random_bytes(size_t{16} << 20, 1)));
    b.serve(hash_of('c'), dir.write("wanted", wanted));
    quic::Settings takes_little;  // devices that grant little room for replies
    takes_little.stream_window = 64 << 10;
    takes_little.conn_window = 1 << 20;
    std::vector<std::unique_ptr<Raw>> devices;
    std::vector<Peer> listed;
    for (int d = 0; d < row.devices; ++d) {
      devices.push_back(std::make_unique<Raw>(takes_little));
      listed.push_back(devices.back()->as_peer());
    }
    Options asker;
    asker.ask.answer = 10s;  // generous on a busy machine; the stalls would outlast any timer
    Host a(asker);
    listed.push_back(a.as_peer());
    b.peers->allow(listed);
    a.peers->allow({b.as_peer()});

    std::vector<std::shared_ptr<quic::Conn>> conns;
    std::vector<std::unique_ptr<quic::Stream>> stalled;
    const std::string request = hash_of('b');
    for (size_t d = 0; d < devices.size(); ++d) {
      auto& device = devices[d];
      auto conn = device->ep->connect(v4(b.peers->local_addr().port()), b.peers->key(), 10s, base::Steady::system());
      ASSERT_TRUE(conn) << conn.error().display();
      conns.push_back(*conn);
      for (int i = 0; i < row.streams; ++i) {
        auto s = (*conn)->open_stream();
        ASSERT_TRUE(s) << s.error().display();
        ASSERT_TRUE((*s)->write(bytes_of(request).first(row.never_read ? 64 : 10), row.never_read));
        stalled.push_back(std::move(*s));
      }
      EXPECT_TRUE(eventually([&] { return clock.waiters() == row.waiting[d]; }, 20s)) << clock.waiters();
    }

    Got got = fetch(*a.peers, b.as_peer(), hash_of('c'));
    ASSERT_TRUE(got.result) << got.result.error().display();
    EXPECT_TRUE(got.bytes == wanted);
  }
}

// ---- connections let go --------------------------------------------------------------------------

TEST(HostilePeers, ReleasedConnectionsAreClosed) {
  struct Row {
    const char* name;
    std::function<void(Host& a, Host& b)> release;
  };
  const Row rows[] = {
      {"forgotten", [](Host& a, Host& b) { a.peers->forget(b.peers->key()); }},
      {"no longer listed", [](Host& a, Host&) { a.peers->allow({}); }},
      {"a failed fetch",
       [](Host& a, Host& b) {
         EXPECT_FALSE(fetch(*a.peers, b.as_peer(), hash_of('d'), 4).result);  // 10 bytes announced
       }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Folder dir;
    Host a, b;
    b.serve(hash_of('d'), dir.write("s", "0123456789"));
    a.peers->allow({b.as_peer()});
    b.peers->allow({a.as_peer()});
    ASSERT_TRUE(a.peers->warm(b.as_peer()));
    ASSERT_TRUE(eventually([&] { return b.peers->incoming_count() == 1; }, 20s));
    row.release(a, b);
    // The other side sees the close (keep-alives would hold it open for good otherwise).
    EXPECT_TRUE(eventually([&] { return b.peers->incoming_count() == 0; }, 20s));
  }
}

// ---- the reply's size ----------------------------------------------------------------------------

// Answers every request on its streams with `header` as the size and `body`, then finishes.
struct LyingServer {
  std::mutex mu;
  std::vector<std::thread> threads;
  std::unique_ptr<Raw> raw;
  LyingServer(uint64_t header, std::string body) {
    quic::Hooks hooks;
    hooks.incoming = [this, header, body](std::shared_ptr<quic::Conn> conn) {
      std::lock_guard lock(mu);
      threads.emplace_back([conn, header, body] {
        while (auto s = conn->accept_stream()) {
          std::array<uint8_t, 64> req{};
          if (!s->read_exact(req)) continue;
          std::string all(8, '\0');
          for (int i = 0; i < 8; ++i) all[static_cast<size_t>(i)] = static_cast<char>(header >> (56 - 8 * i));
          all += body;
          if (!s->write(bytes_of(all), true)) continue;
        }
      });
    };
    raw = std::make_unique<Raw>(quic::Settings{}, hooks);
  }
  ~LyingServer() {
    raw->ep->close("done");
    for (auto& t : threads) t.join();
  }
};

TEST(HostilePeers, RepliesAreHeldToTheCatalogsSize) {
  struct Row {
    const char* name;
    uint64_t header;
    std::string body;
    std::optional<uint64_t> expected;
    std::string error;  // empty: delivered
    size_t at_most;     // bytes the sink may have taken
  };
  const Row rows[] = {
      {"announces 2^64-2 for 1,024 bytes", ~uint64_t{0} - 1, std::string(4096, 'x'), 1024,
       "announced 18446744073709551614 bytes where 1024 were expected", 0},
      {"announces 2,048 for 1,024 bytes", 2048, std::string(2048, 'x'), 1024,
       "announced 2048 bytes where 1024 were expected", 0},
      {"more bytes than announced in one read", 10, "123456789012", 10, "got 12 of 10 bytes", 10},
      {"the size expected", 10, "1234567890", 10, "", 10},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    LyingServer server(row.header, row.body);
    Host a;
    Got got = fetch(*a.peers, server.raw->as_peer(), hash_of('9'), row.expected);
    if (row.error.empty()) {
      ASSERT_TRUE(got.result) << got.result.error().display();
      EXPECT_EQ(got.bytes, row.body);
    } else {
      ASSERT_FALSE(got.result);
      EXPECT_EQ(got.result.error(), net(row.error));
    }
    EXPECT_LE(got.bytes.size(), row.at_most);
  }
}

// ---- what is served ------------------------------------------------------------------------------

TEST(HostilePeers, ServesOnlyRegularFilesOfTheCatalogsSize) {
  Folder dir;
  const fs::path file = dir.write("photo", "0123456789");
  fs::create_symlink(file, dir.path / "link");
  struct Row {
    const char* name;
    Located located;
    bool served;
  };
  const Row rows[] = {
      {"the catalog's size", Located{file, 10}, true},
      {"size not recorded", Located{file}, true},
      {"another size than the catalog's", Located{file, 9}, false},
      {"a symbolic link", Located{dir.path / "link", 10}, false},
  };
  Host a, b;
  a.peers->allow({b.as_peer()});
  b.peers->allow({a.as_peer()});
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    b.serve(hash_of('e'), row.located);
    Got got = fetch(*a.peers, b.as_peer(), hash_of('e'));
    ASSERT_TRUE(got.result) << got.result.error().display();
    EXPECT_EQ(got.result->has_value(), row.served);
    EXPECT_EQ(got.bytes, row.served ? "0123456789" : "");
  }
}

// ---- a flood of Initial packets -----------------------------------------------------------------

// `n` Initial packets of distinct connection attempts, caught by a plain UDP socket.
std::vector<std::string> initials(size_t n) {
  const int cap = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  const Addr at = v4();
  EXPECT_EQ(::bind(cap, at.sa(), at.len), 0);
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  ::getsockname(cap, reinterpret_cast<sockaddr*>(&ss), &len);
  const Addr cap_addr = Addr::from(reinterpret_cast<sockaddr*>(&ss), len);
  timeval tv{20, 0};
  ::setsockopt(cap, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  Raw raw;
  const Key nobody = Identity::from_secret(Identity::random_secret())->key();
  ManualClock clock;
  std::set<std::string> seen;
  std::vector<std::string> out;
  while (out.size() < n) {
    auto attempt = std::async(std::launch::async,
                              [&] { return raw.ep->connect(cap_addr, nobody, 1s, clock.steady()).has_value(); });
    for (;;) {
      char buf[2048];
      const ssize_t got = ::recv(cap, buf, sizeof buf, 0);
      if (got <= 0) {
        ADD_FAILURE() << "no Initial caught";
        clock.advance(1s);
        attempt.get();
        ::close(cap);
        return out;
      }
      const std::string packet(buf, static_cast<size_t>(got));
      const size_t dcid_len = static_cast<uint8_t>(packet[5]);
      if (!seen.insert(packet.substr(6, dcid_len)).second) continue;  // a resent one
      out.push_back(packet);
      break;
    }
    clock.advance(1s);
    EXPECT_FALSE(attempt.get());
  }
  ::close(cap);
  return out;
}

TEST(HostilePeers, FloodOfInitialsRefusesNoDevice) {
  Host b;
  const auto flood = initials(80);
  ASSERT_EQ(flood.size(), 80u);
  const int spoof = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  const Addr to = v4(b.peers->local_addr().port());
  for (const std::string& packet : flood) ::sendto(spoof, packet.data(), packet.size(), 0, to.sa(), to.len);
  Options patient;  // the host works through the flood's handshakes first; on a busy machine that takes a while
  patient.connect_limit = 30s;
  Host a(patient);
  a.peers->allow({b.as_peer()});
  b.peers->allow({a.as_peer()});
  auto warmed = a.peers->warm(b.as_peer());
  EXPECT_TRUE(warmed) << warmed.error().display();
  ::close(spoof);
}

TEST(HostilePeers, HalfOpenHandshakesCountIPv6SourcesByTheir64) {
  // One /64 is one network: counted address by address it would be 2^64 sources, each with its
  // own share of half-open handshakes.
  const Key k1 = Identity::from_secret(Identity::random_secret())->key();
  const Key k2 = Identity::from_secret(Identity::random_secret())->key();
  struct Row {
    const char* name;
    Addr a, b;
    bool same;
  };
  const Row rows[] = {
      {"IPv4, other ports", *Addr::parse("192.0.2.1", 1), *Addr::parse("192.0.2.1", 2), true},
      {"IPv4 neighbours", *Addr::parse("192.0.2.1", 1), *Addr::parse("192.0.2.2", 1), false},
      {"IPv6 in one /64", *Addr::parse("2001:db8:1:2::1", 1), *Addr::parse("2001:db8:1:2:ffff:ffff:ffff:ffff", 9),
       true},
      {"IPv6 in neighbouring /64s", *Addr::parse("2001:db8:1:2::1", 1), *Addr::parse("2001:db8:1:3::1", 1), false},
      {"IPv6 differing in the 64th bit", *Addr::parse("2001:db8:1:2::", 1), *Addr::parse("2001:db8:1:3::", 1), false},
      {"IPv4 mapped into IPv6 is IPv4", *Addr::parse("::ffff:192.0.2.1", 1), *Addr::parse("192.0.2.1", 2), true},
      {"mapped neighbours", *Addr::parse("::ffff:192.0.2.1", 1), *Addr::parse("::ffff:192.0.2.2", 1), false},
      {"IPv4 beside an IPv6 /64 of zeros", *Addr::parse("0.0.0.1", 1), *Addr::parse("::1", 1), false},
      {"loopbacks of both families", *Addr::parse("127.0.0.1", 1), *Addr::parse("::1", 1), false},
      {"rendezvous stand-ins of two keys", quic::relay_addr(k1), quic::relay_addr(k2), false},
      {"rendezvous stand-in of one key", quic::relay_addr(k1), quic::relay_addr(k1), true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(quic::same_source(row.a, row.b), row.same);
    EXPECT_EQ(quic::same_source(row.b, row.a), row.same);
  }
}

// ---- IPv6 ----------------------------------------------------------------------------------------

TEST(HostilePeers, ServesBothFamilies) {
  Folder dir;
  Host a, b;
  b.serve(hash_of('6'), dir.write("six", "over IPv6"));
  const auto six = b.peers->local_addr6();
  ASSERT_TRUE(six) << "no IPv6 socket beside " << b.peers->local_addr().text();
  struct Row {
    const char* name;
    std::vector<Addr> addrs;
    const char* kind;
  };
  const Row rows[] = {
      {"IPv6 alone", {v6(six->port())}, "IPv6"},
      {"IPv4 alone", {v4(b.peers->local_addr().port())}, "IPv4, public"},
  };
  b.peers->allow({a.as_peer()});
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const Peer peer{b.peers->key(), "host", row.addrs};
    a.peers->allow({peer});
    a.peers->forget(peer.key);
    {
      auto conn = a.peers->ready(peer.key, peer.addrs);
      ASSERT_TRUE(conn) << conn.error().display();
      EXPECT_EQ(selected_kind((*conn)->paths(), (*conn)->selected_path()), row.kind);
    }
    Got got = fetch(*a.peers, peer, hash_of('6'));
    ASSERT_TRUE(got.result) << got.result.error().display();
    EXPECT_EQ(got.bytes, "over IPv6");
    EXPECT_TRUE(a.peers->has_direct(peer.key));
  }
}

// ---- a silent rendezvous server -----------------------------------------------------------------

// Accepts TCP connections on 127.0.0.1 and never says a word.
struct SilentServer {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  uint16_t port = 0;
  std::atomic<int> accepted{0};
  std::mutex mu;
  std::vector<int> conns;
  std::thread thread;

  SilentServer() {
    const Addr at = v4();
    EXPECT_EQ(::bind(fd, at.sa(), at.len), 0);
    EXPECT_EQ(::listen(fd, 16), 0);
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len);
    port = Addr::from(reinterpret_cast<sockaddr*>(&ss), len).port();
    thread = std::thread([this] {
      for (;;) {
        const int c = ::accept(fd, nullptr, nullptr);
        if (c < 0) return;
        std::lock_guard lock(mu);
        conns.push_back(c);
        ++accepted;
      }
    });
  }
  void stop() {
    ::shutdown(fd, SHUT_RDWR);
    if (thread.joinable()) thread.join();
    std::lock_guard lock(mu);
    for (int c : conns) ::close(c);
    conns.clear();
  }
  ~SilentServer() {
    stop();
    ::close(fd);
  }
  RequestFn request() const {
    return [url = fmt::format("ws://127.0.0.1:{}/v1/libraries/x/peer", port)] {
      return std::optional<RendezvousRequest>(RendezvousRequest{url, {}});
    };
  }
};

TEST(HostileServer, RendezvousSocketGivesUpOnASilentServer) {
  testing::LogCapture logs;
  SilentServer server;
  RendezvousOptions options;
  options.open_limit = 300ms;
  options.retry_after = 10ms;
  Rendezvous rv(Identity::from_secret(Identity::random_secret())->key(), server.request(), options);
  rv.want();
  // It gave up on the first connection and tried again.
  EXPECT_TRUE(eventually([&] { return server.accepted.load() >= 2; }, 20s)) << server.accepted.load();
  EXPECT_FALSE(logs.matching("couldn't open the rendezvous socket: ").empty());
  EXPECT_FALSE(rv.open());
  server.stop();  // lets a socket that never gave up end
}

TEST(HostileServer, DroppingTheRendezvousWhileItOpensReturns) {
  SilentServer server;
  auto rv = std::make_unique<Rendezvous>(Identity::from_secret(Identity::random_secret())->key(), server.request());
  rv->want();
  ASSERT_TRUE(eventually([&] { return server.accepted.load() == 1; }, 20s));
  auto dropped = std::async(std::launch::async, [&] { rv.reset(); });
  // Well inside the 10 s the open may take: the drop stops the socket's work.
  const bool returned = dropped.wait_for(5s) == std::future_status::ready;
  EXPECT_TRUE(returned);
  server.stop();  // lets a drop that waits on the server end
  dropped.get();
}

}  // namespace
}  // namespace brisolt::peers::hostile
