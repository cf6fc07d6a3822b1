/*
 * Keeps track of the account's other machines, connects to them ahead of need and fetches
 * originals from them by hash. `Nearby::start` builds the parts in order, from secret to thread.
 * The thread then runs `refresh`, which replaces `known_` from the server's directory, and `warm`,
 * which opens direct paths. Fetches walk `up()`, that is `known_` without the recent marks in
 * `failed_`, and mark each machine they can't reach. Every shared table has its own mutex, and
 * these are released before the server is asked or a peer is contacted.
 */
#include "peers/nearby.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <thread>

#include <fmt/format.h>

#include "base/fd.h"
#include "base/hash.h"
#include "base/log.h"
#include "base/thread.h"
#include "catalog/catalog.h"

namespace brisolt::peers {

namespace {

std::shared_ptr<spdlog::logger> nearby_log() {
  static auto l = base::logger("brisolt_peers::nearby");
  return l;
}

// `err` is passed in by value, so the caller's errno is read before the formatting here can change
// it.
base::IoError io_error(std::string_view step, const std::filesystem::path& path, int err) {
  return base::IoError{fmt::format("{} {}: {}", step, path.string(), std::strerror(err)), err};
}

// -1 marks a character that is no hex digit; `decode_key` must test for it before shifting.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// IPv4 before IPv6, then by address bytes and port.
bool addr_less(const Addr& a, const Addr& b) {
  if (a.family() != b.family()) return a.family() == AF_INET;
  if (a.family() == AF_INET) {
    const auto* x = reinterpret_cast<const sockaddr_in*>(&a.storage);
    const auto* y = reinterpret_cast<const sockaddr_in*>(&b.storage);
    // Address bytes are in network order, highest first, so memcmp sorts them numerically on any
    // host. Equal addresses fall through to the port.
    if (const int c = std::memcmp(&x->sin_addr, &y->sin_addr, 4); c != 0) return c < 0;
  } else if (a.family() == AF_INET6) {
    const auto* x = reinterpret_cast<const sockaddr_in6*>(&a.storage);
    const auto* y = reinterpret_cast<const sockaddr_in6*>(&b.storage);
    if (const int c = std::memcmp(&x->sin6_addr, &y->sin6_addr, 16); c != 0) return c < 0;
  }
  return a.port() < b.port();
}

// Milliseconds since the epoch, the unit of the directory's `seen`: 2 s and 5,000,000 ns give
// 2005. A clock set before the epoch gives 0, and `refresh` then counts every entry as just seen.
uint64_t wall_millis() {
  const base::WallTime t = base::wall_now();
  if (t.seconds < 0) return 0;
  return static_cast<uint64_t>(t.seconds) * 1000 + t.nanos / 1'000'000;
}

// A header value may hold no control character but tab.
bool valid_header_value(std::string_view v) {
  return std::none_of(v.begin(), v.end(), [](char c) {
    // Plain char may be signed, and bytes from 0x80 up would then be negative and fall below 0x20.
    // The cast lets UTF-8 text pass.
    const auto u = static_cast<unsigned char>(c);
    return (u < 0x20 && u != '\t') || u == 0x7f;
  });
}

// For the log only: quotes and backslashes are escaped so that a name can't blur where the next
// one begins. No machines give "[]".
std::string names_text(const std::vector<Peer>& peers) {
  std::string out = "[";
  for (size_t i = 0; i < peers.size(); ++i) {
    if (i) out += ", ";
    out += '"';
    for (char c : peers[i].name) {
      if (c == '"' || c == '\\') out += '\\';
      out += c;
    }
    out += '"';
  }
  return out + "]";
}

// The answer to `vouch` before the Nearby exists and after it is gone is no.
struct VouchSlot {
  std::mutex mu;
  // Weak because the Nearby owns the endpoint and the endpoint is given a callback holding this
  // slot; a strong pointer could close a ring that is never freed.
  std::weak_ptr<Nearby> nearby;
};

}  // namespace

std::expected<Secret, base::IoError> load_or_make_secret(const std::filesystem::path& key_file,
                                                         const base::FileOps& ops) {
  // Stays empty when there is simply no key file yet, so a first start makes its key without a
  // warning.
  std::string why;
  {
    base::UniqueFd fd(::open(key_file.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd.get() < 0) {
      if (errno != ENOENT) why = io_error("open", key_file, errno).message;
    } else {
      // The mask 077 picks the group and other bits: mode 0644 leaves 044 and is narrowed, 0600
      // leaves 0 and is not touched.
      struct stat st{};
      if (::fstat(fd.get(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 077) != 0) {
        // A secret others can read is narrowed before it is used.
        if (::fchmod(fd.get(), 0600) == 0) {
          nearby_log()->warn("peer key: {} was open to other users; now readable by its owner only", key_file.string());
        } else {
          nearby_log()->warn("peer key: {} is open to other users and could not be narrowed: {}", key_file.string(),
                             std::strerror(errno));
        }
      }
      Secret secret{};
      size_t got = 0;
      uint8_t extra = 0;
      bool failed = false;
      for (;;) {
        // Once the secret is full, one more byte is asked for. A 32-byte file then reads 0 and
        // ends the loop with `got` at 32; a longer file brings `got` to 33 and is refused, not
        // silently cut to its first 32 bytes.
        uint8_t* at = got < secret.size() ? secret.data() + got : &extra;
        const size_t want = got < secret.size() ? secret.size() - got : 1;
        const ssize_t n = ::read(fd.get(), at, want);
        if (n < 0) {
          // A signal interrupted the read before any data came; nothing is lost, so it is tried
          // again.
          if (errno == EINTR) continue;
          why = io_error("read", key_file, errno).message;
          failed = true;
          break;
        }
        if (n == 0) break;
        got += static_cast<size_t>(n);
        if (got > secret.size()) break;
      }
      if (!failed && got == secret.size()) return secret;
      if (!failed)
        why = fmt::format("{} holds {} bytes, not 32", key_file.string(),
                          got > 32 ? "more than 32" : std::to_string(got));
    }
  }
  if (!why.empty()) nearby_log()->warn("peer key: {}; a new key replaces it", why);
  // Reached when the file is absent, unreadable or of the wrong length. The new secret gives this
  // machine a new public key, which the others learn from the directory after the next `refresh`
  // announces it.
  const Secret secret = Identity::random_secret();
  auto written = base::write_file_atomic_via(key_file, key_file.parent_path() / kKeyPartFile,
                                             std::as_bytes(std::span(secret)), 0600, ops);
  // A secret that couldn't be stored is not used, since the next start would make yet another one
  // and this machine would change identity each time.
  if (!written) return std::unexpected(std::move(written.error()));
  return secret;
}

std::filesystem::path key_file_of(const std::filesystem::path& catalog) { return catalog.parent_path() / kKeyFile; }

std::string rendezvous_url(std::string_view server, std::string_view library) {
  std::string url(server);
  while (!url.empty() && url.back() == '/') url.pop_back();
  if (const size_t at = url.find("http"); at != std::string::npos) url.replace(at, 4, "ws");
  return url + "/v1/libraries/" + std::string(library) + "/peer";
}

std::optional<Key> decode_key(std::string_view text) {
  // Checking the length first keeps the indexing below in range, up to `text[2 * i + 1]` for the
  // last byte.
  if (text.size() != 2 * Key{}.size()) return std::nullopt;
  Key key{};
  for (size_t i = 0; i < key.size(); ++i) {
    const int hi = hex_value(text[2 * i]);
    const int lo = hex_value(text[2 * i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    // The first digit is the high half: "2f" gives 2 * 16 + 15 = 47.
    key[i] = static_cast<uint8_t>(hi << 4 | lo);
  }
  return key;
}

std::optional<Addr> parse_socket_addr(std::string_view text) {
  // The last colon splits off the port, because an IPv6 address has colons of its own.
  const size_t colon = text.rfind(':');
  if (colon == std::string_view::npos || colon + 1 == text.size()) return std::nullopt;
  const std::string_view port_text = text.substr(colon + 1);
  // Wider than a port, so that "70000" is read as 70000 and refused below, where 16 bits could not
  // hold it. The end check refuses trailing characters such as "80x".
  uint32_t port = 0;
  const auto [end, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
  if (ec != std::errc() || end != port_text.data() + port_text.size() || port > 65535) return std::nullopt;
  std::string_view host = text.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
    uint32_t scope = 0;
    // A numeric scope may follow the address: "[v6%4]:7000" gives scope 4 and port 7000. It is cut
    // off before inet_pton, which takes the bare address, and put back into the parsed result. An
    // interface name in its place is refused.
    if (const size_t pct = host.find('%'); pct != std::string_view::npos) {
      const std::string_view s = host.substr(pct + 1);
      const auto [e, c] = std::from_chars(s.data(), s.data() + s.size(), scope);
      if (s.empty() || c != std::errc() || e != s.data() + s.size()) return std::nullopt;
      host = host.substr(0, pct);
    }
    in6_addr probe{};
    // `Addr::parse` takes either family, so this probe is what keeps an IPv4 address out of
    // brackets. The IPv4 probe further down likewise refuses IPv6 without them.
    if (inet_pton(AF_INET6, std::string(host).c_str(), &probe) != 1) return std::nullopt;
    auto a = Addr::parse(host, static_cast<uint16_t>(port));
    if (a) reinterpret_cast<sockaddr_in6*>(&a->storage)->sin6_scope_id = scope;
    return a;
  }
  in_addr v4{};
  if (inet_pton(AF_INET, std::string(host).c_str(), &v4) != 1) return std::nullopt;
  return Addr::parse(host, static_cast<uint16_t>(port));
}

// ---- start-up ----------------------------------------------------------------------------

void run_nearby_thread(std::weak_ptr<Nearby> weak, std::shared_ptr<std::atomic<bool>> stop, std::stop_token ending,
                       base::Steady clock, std::function<void()> ended) {
  base::set_thread_name("nearby");
  for (bool running = true; running;) {
    {
      // The strong reference lives only for this block. Held through the waits below, it would
      // keep the object alive after its last user dropped it, and the destructor that ends this
      // thread would not run.
      auto self = weak.lock();
      if (!self) break;
      // A failed refresh leaves the earlier list in place, so warming still goes ahead with it.
      if (auto r = self->refresh(); !r) nearby_log()->debug("other Macs: {}", r.error().display());
      self->warm();
    }
    const base::SteadyTime started = clock.now();
    // Both timers start after the work above, so a slow refresh pushes the next one back and the
    // two never overlap on this thread.
    const base::SteadyTime next_refresh = started + kRefreshEvery;
    base::SteadyTime next_warm = started + kWarmEvery;
    for (;;) {
      const base::SteadyTime now = clock.now();
      if (now >= next_refresh) break;
      if (stop->load(std::memory_order_relaxed) || ending.stop_requested()) {
        running = false;
        break;
      }
      // Between two refreshes 300 s apart this warms about once a minute; the pass right after a
      // refresh is made by the outer loop.
      if (now > next_warm) {
        next_warm = now + kWarmEvery;
        auto self = weak.lock();
        if (!self) {
          running = false;
          break;
        }
        self->warm();
      }
      // Waits in steps of 500 ms because `stop` is a plain flag that can't wake the thread. The
      // `ending` token can, so destroying the object is noticed without waiting out the step.
      clock.wait_until(clock.now() + kNearbyTick, ending);
    }
  }
  if (ended) ended();
}

std::shared_ptr<Nearby> Nearby::start(const std::filesystem::path& catalog_path, std::shared_ptr<sync::Session> session,
                                      std::shared_ptr<std::atomic<bool>> stop, NearbyOptions options) {
  // The secret comes first because both the rendezvous identity and the endpoint are derived from
  // it. Each early return below releases what has been built so far.
  auto secret = load_or_make_secret(key_file_of(catalog_path));
  if (!secret) {
    nearby_log()->warn("peer key: {}", secret.error().message);
    return nullptr;
  }
  auto opened = catalog::Catalog::open(catalog_path);
  if (!opened) return nullptr;
  const std::string library = opened->library.to_string();
  const std::string device = opened->device.to_string();

  // The serving side has a catalog of its own, and the mutex lets one lookup use it at a time. The
  // callback shares ownership, so both live as long as the callback does.
  struct Served {
    explicit Served(catalog::Catalog c) : catalog(std::move(c)) {}
    std::mutex mu;
    catalog::Catalog catalog;
  };
  auto served = std::make_shared<Served>(std::move(*opened));
  Locate locate = [served, gate = options.serving_gate](const std::string& hash) -> std::optional<Located> {
    // Asked before the lock is taken, so a gate that blocks holds back its own answer and not the
    // other lookups.
    if (gate && !gate(hash)) return std::nullopt;
    std::lock_guard lock(served->mu);
    auto file = served->catalog.local_file_of(hash);
    if (!file || !*file) return std::nullopt;
    const auto& [path, size] = **file;
    std::error_code ec;
    // The catalog may still list a file that was moved or deleted. Such a file, or one whose state
    // can't be read, is answered as not here. A negative recorded size is passed on as unknown.
    if (!std::filesystem::is_regular_file(path, ec)) return std::nullopt;
    return Located{std::filesystem::path(path), size >= 0 ? std::optional(static_cast<uint64_t>(size)) : std::nullopt};
  };

  auto slot = std::make_shared<VouchSlot>();
  Vouch vouch = [slot](const Key& key) {
    // Only the pointer is taken under the slot's lock. `Nearby::vouch` may refresh from the
    // server, and holding the lock for that long would stall every other vouch.
    std::shared_ptr<Nearby> nearby;
    {
      std::lock_guard lock(slot->mu);
      nearby = slot->nearby.lock();
    }
    return nearby && nearby->vouch(key);
  };

  // The endpoint is given the local port the probe went out from, so that the public address
  // learned belongs to its own socket. Without an answer the port stays 0 and `offer_public` falls
  // back on the address the server saw.
  std::optional<Addr> stun_addr;
  uint16_t port = 0;
  if (auto mapping = stun::probe(options.stun)) {
    stun_addr = mapping->public_addr;
    port = mapping->local_port;
  }

  std::shared_ptr<Rendezvous> rendezvous;
  if (options.use_rendezvous) {
    auto identity = Identity::from_secret(*secret);
    if (!identity) {
      nearby_log()->warn("peers: {}", identity.error().display());
      return nullptr;
    }
    // The URL is fixed here, but the token is asked of the session for every request, so a renewed
    // one is picked up. The lambda copies `session`, which is moved into the Nearby further down.
    RequestFn request = [url = rendezvous_url(session->credentials().url, library), session,
                         device]() -> std::optional<RendezvousRequest> {
      // `rendezvous_url` only turns "http" into "ws"; a server URL with some other scheme arrives
      // here unchanged and gives no request.
      if (url.rfind("ws://", 0) != 0 && url.rfind("wss://", 0) != 0) return std::nullopt;
      auto token = session->access_token();
      if (!token) return std::nullopt;
      std::string bearer = "Bearer " + *token;
      // A line break inside a value would end the header early and start another, so such a token
      // or device name gives no request at all.
      if (!valid_header_value(bearer) || !valid_header_value(device)) return std::nullopt;
      return RendezvousRequest{url, {{"authorization", std::move(bearer)}, {"x-device", device}}};
    };
    rendezvous = std::make_shared<Rendezvous>(identity->key(), std::move(request), options.rendezvous);
  }

  Options peer_options = options.peers;
  peer_options.rendezvous = rendezvous;
  auto peers = Peers::start(*secret, std::move(locate), std::move(vouch), port, std::move(peer_options));
  if (!peers) {
    nearby_log()->warn("peers: {}", peers.error().display());
    return nullptr;
  }

  auto nearby = std::make_shared<Nearby>(Private{}, std::move(*peers), std::move(rendezvous), stun_addr,
                                         std::move(session), std::move(options));
  {
    // The endpoint already runs and may have asked for a vouch; until this assignment it was told
    // no.
    std::lock_guard lock(slot->mu);
    slot->nearby = nearby;
  }
  // std::thread throws when the system can't start one. A Nearby without its thread would never
  // refresh by itself, so it is dropped and the caller gets null.
  try {
    std::thread(run_nearby_thread, std::weak_ptr<Nearby>(nearby), std::move(stop), nearby->ending_.get_token(),
                nearby->options_.clock, nearby->options_.thread_ended)
        .detach();
  } catch (const std::system_error&) {
    return nullptr;
  }
  return nearby;
}

Nearby::Nearby(Private, std::unique_ptr<Peers> peers, std::shared_ptr<Rendezvous> rendezvous, std::optional<Addr> stun,
               std::shared_ptr<sync::Session> session, NearbyOptions options)
    : peers_(std::move(peers)),
      rendezvous_(std::move(rendezvous)),
      stun_(std::move(stun)),
      session_(std::move(session)),
      options_(std::move(options)) {}

Nearby::~Nearby() {
  // Wakes the thread out of its wait; its next `weak.lock()` fails as well, so it ends without
  // touching this object. The token it holds shares the stop state and outlives `ending_`.
  ending_.request_stop();
  // The last reference may go on an endpoint task thread (a vouch that outlived its caller); the
  // endpoint joins those threads, so it is closed from a thread of its own instead.
  if (Peers::on_task_thread()) std::thread([peers = std::move(peers_)] {}).detach();
}

const Key& Nearby::key() const { return peers_->key(); }

// ---- state -------------------------------------------------------------------------------

std::vector<Peer> Nearby::up() const {
  const base::SteadyTime now = options_.clock.now();
  // Order matters: `failed_mu_` first, then `known_mu_`. Code that already holds `known_mu_` must
  // not take `failed_mu_` or call `up()`, or two threads could wait on each other.
  std::lock_guard failed_lock(failed_mu_);
  std::shared_lock known_lock(known_mu_);
  std::vector<Peer> out;
  for (const Peer& p : known_) {
    auto it = failed_.find(p.key);
    // An expired mark is passed over, not erased. At exactly 180 s the machine is still kept out.
    if (it == failed_.end() || now - it->second > kFailedFor) out.push_back(p);
  }
  return out;
}

bool Nearby::any() { return !up().empty(); }

std::vector<Peer> Nearby::known() const {
  std::shared_lock lock(known_mu_);
  return known_;
}

std::vector<NearbyMac> Nearby::macs() const {
  // Everything else is collected before `known_mu_` is taken below, since `up()` locks it too. The
  // snapshots are from slightly different moments; a key missing from the counters shows zeros.
  std::vector<Key> up_keys;
  for (const Peer& p : up()) up_keys.push_back(p.key);
  std::map<Key, std::pair<uint64_t, uint64_t>> received;
  {
    std::lock_guard lock(received_mu_);
    received = received_;
  }
  const auto sent = peers_->sent();
  std::shared_lock lock(known_mu_);
  std::vector<NearbyMac> out;
  for (const Peer& p : known_) {
    NearbyMac row;
    row.name = p.name;
    if (auto it = received.find(p.key); it != received.end()) row.received = it->second;
    if (auto it = sent.find(p.key); it != sent.end()) row.sent = it->second;
    row.reachable = std::find(up_keys.begin(), up_keys.end(), p.key) != up_keys.end();
    out.push_back(std::move(row));
  }
  return out;
}

// ---- refreshing and warming --------------------------------------------------------------

std::vector<Addr> Nearby::own_addrs_now() const { return peers_->own_addrs(); }

sync::Result<void> Nearby::refresh() {
  const std::vector<Addr> own = own_addrs_now();
  std::vector<std::string> texts;
  for (const Addr& a : own) texts.push_back(a.text());
  // Announcing also returns the address the server saw this machine come from, which
  // `offer_public` uses when STUN gave none.
  auto seen_public = session_->announce_peer(base::to_hex(key()), texts);
  if (!seen_public) return std::unexpected(std::move(seen_public.error()));
  offer_public(*seen_public);

  const uint64_t now_ms = wall_millis();
  auto directory = session_->peers();
  if (!directory) return std::unexpected(std::move(directory.error()));

  std::vector<Peer> next;
  for (const sync::PeerInfo& entry : *directory) {
    // A `seen` ahead of this clock counts as age 0; the unsigned subtraction would otherwise wrap
    // to a huge age and drop the machine. The limit of 1,200,000 ms is 20 minutes, and an entry
    // exactly that old is dropped.
    const uint64_t age = entry.seen > now_ms ? 0 : now_ms - entry.seen;
    if (age >= kSeenWithinMs) continue;
    auto key = decode_key(entry.key);
    if (!key) continue;
    Peer peer{*key, entry.name, {}};
    for (const std::string& text : entry.addrs)
      if (auto a = parse_socket_addr(text)) peer.addrs.push_back(*a);
    next.push_back(std::move(peer));
  }

  // The endpoint gets the new list before `known_` does, so a machine that `up()` newly returns is
  // already allowed.
  peers_->allow(next);

  std::vector<std::string> names_before;
  {
    std::shared_lock lock(known_mu_);
    for (const Peer& p : known_) names_before.push_back(p.name);
  }
  // Must run while `known_` still holds the old list, as that is what the new addresses are
  // compared with. For a moved machine the endpoint forgets what it held and the failure mark
  // goes, so the new address can be tried at once.
  for (const Peer& p : next) {
    bool moved = false;
    {
      std::shared_lock lock(known_mu_);
      auto it = std::find_if(known_.begin(), known_.end(), [&](const Peer& k) { return k.key == p.key; });
      moved = it != known_.end() && it->addrs != p.addrs;
    }
    if (!moved) continue;
    peers_->forget(p.key);
    std::lock_guard lock(failed_mu_);
    failed_.erase(p.key);
  }
  std::vector<std::string> names_after;
  for (const Peer& p : next) names_after.push_back(p.name);
  // Compares names in order, so the periodic refresh logs only when the list changed and not every
  // five minutes.
  if (names_after != names_before)
    nearby_log()->info("other Macs with Brisolt open macs={} addrs={}", names_text(next), own.size());

  std::unique_lock lock(known_mu_);
  known_ = std::move(next);
  return {};
}

void Nearby::offer_public(const std::optional<sync::IpAddr>& server_seen) {
  std::optional<Addr> candidate;
  std::string_view how;
  if (stun_) {
    candidate = stun_;
    how = "stun";
  } else if (server_seen && !server_seen->v6) {
    // The server saw only an IP, so it is joined with the endpoint's own local port. This is done
    // only when both are IPv4.
    const Addr local = peers_->local_addr();
    if (local.family() == AF_INET) {
      candidate = Addr::parse(server_seen->to_string(), local.port());
      how = "server";
    }
  }
  if (!candidate) return;
  std::lock_guard lock(public_mu_);
  // `refresh` comes here every time; an address already offered is not added again.
  if (public_ == candidate) return;
  nearby_log()->info("learned this computer's internet address how={}", how);
  peers_->add_external(*candidate);
  public_ = candidate;
}

void Nearby::warm() {
  std::vector<Addr> own = own_addrs_now();
  // The lists are compared element by element below, so without sorting a mere change of order
  // would look like a move.
  std::sort(own.begin(), own.end(), addr_less);
  bool moved = false;
  {
    std::lock_guard lock(own_addrs_mu_);
    // IPv6 privacy addresses come and go on their own; the IPv4 ones tell a move.
    const auto v4 = [](std::vector<Addr> all) {
      std::erase_if(all, [](const Addr& a) { return a.family() != AF_INET; });
      return all;
    };
    // The first pass has nothing to compare with and is no move. The lambda takes its list by
    // value, so the IPv6 entries stay in the lists themselves.
    moved = !own_addrs_.empty() && v4(own_addrs_) != v4(own);
    own_addrs_ = std::move(own);
  }
  if (moved) {
    nearby_log()->info("this computer is on another network: connecting afresh");
    // Failures and pauses were learned on the old network and say nothing about this one, so they
    // go along with the old connections and every known machine is tried afresh below.
    peers_->reset();
    {
      std::lock_guard lock(paused_mu_);
      paused_.clear();
    }
    std::lock_guard lock(failed_mu_);
    failed_.clear();
  }
  for (const Peer& peer : up()) {
    if (peers_->has_direct(peer.key)) continue;
    {
      std::lock_guard lock(paused_mu_);
      auto it = paused_.find(peer.key);
      // After a failed attempt, or after paths that kept dying, the machine is left alone for 30
      // minutes. Fetches don't look at `paused_` and may still use it.
      if (it != paused_.end() && options_.clock.now() - it->second < kPausedFor) continue;
    }
    auto r = peers_->warm(peer);
    const base::SteadyTime now = options_.clock.now();
    if (!r) {
      {
        std::lock_guard lock(paused_mu_);
        paused_[peer.key] = now;
      }
      nearby_log()->info("couldn't connect ahead of time: {} peer={}", r.error().display(), peer.name);
      continue;
    }
    {
      std::lock_guard lock(paused_mu_);
      paused_.erase(peer.key);
    }
    nearby_log()->info("connected ahead of time peer={}", peer.name);
    std::lock_guard lock(warmed_mu_);
    auto& times = warmed_[peer.key];
    // Machines with a direct path are skipped above, so each success recorded here means the
    // earlier path was gone. Successes at 0, 200 and 400 s: at 400 two remain, so this third one
    // starts a pause. At 0, 200 and 650 s the first is older than 600 s and falls out, and no
    // pause starts.
    std::erase_if(times, [&](base::SteadyTime t) { return now - t >= kWarmedWindow; });
    const bool dying = times.size() >= 2;
    times.push_back(now);
    if (dying) {
      nearby_log()->info("direct paths keep dying: not connecting ahead of time for a while peer={}", peer.name);
      times.clear();
      // Taken while `warmed_mu_` is held; code that needs both must keep this order. It also puts
      // back the pause entry erased just above.
      std::lock_guard paused_lock(paused_mu_);
      paused_[peer.key] = now;
    }
  }
}

void Nearby::ring(std::string_view key_text) {
  auto key = decode_key(key_text);
  if (!key) return;
  if (peers_->has_direct(*key)) return;
  if (!rendezvous_) return;
  nearby_log()->info("rung by another computer");
  rendezvous_->want();
}

bool Nearby::refresh_due() {
  {
    std::lock_guard lock(last_refresh_mu_);
    const base::SteadyTime now = options_.clock.now();
    if (last_refresh_ && now - *last_refresh_ < kRefreshSpacing) return false;
    // Recorded before the refresh runs, so callers arriving meanwhile return false and don't start
    // their own, and a failed refresh uses up the 10 s as well. Started at 100 s, the next may run
    // at 110 s. The lock is gone by the time the server is asked.
    last_refresh_ = now;
  }
  return refresh().has_value();
}

bool Nearby::vouch(const Key& key) {
  auto listed = [&] {
    std::shared_lock lock(known_mu_);
    return std::any_of(known_.begin(), known_.end(), [&](const Peer& p) { return p.key == key; });
  };
  if (listed()) return true;
  // A machine that just joined may be missing from the list, so one refresh is allowed before the
  // answer is no. The spacing in `refresh_due` keeps a run of unknown keys from causing a server
  // request each.
  return refresh_due() && listed();
}

// ---- fetching ----------------------------------------------------------------------------

sync::IoResult<sync::Found> Nearby::fetch(std::string_view blake3, const sync::Sink& sink,
                                          const std::function<void(uint64_t)>& progress,
                                          const std::function<void(std::string_view)>& name) {
  return fetch_from_up(blake3, std::nullopt, sink, progress, name);
}

sync::IoResult<sync::Found> Nearby::fetch(std::string_view blake3, uint64_t size, const sync::Sink& sink,
                                          const std::function<void(uint64_t)>& progress,
                                          const std::function<void(std::string_view)>& name) {
  return fetch_from_up(blake3, size, sink, progress, name);
}

sync::IoResult<sync::Found> Nearby::fetch_from_up(std::string_view blake3, std::optional<uint64_t> size,
                                                  const sync::Sink& sink, const std::function<void(uint64_t)>& progress,
                                                  const std::function<void(std::string_view)>& name) {
  // Returns a copy, so `known_mu_` is not held during the transfer.
  auto entry_of = [&](const Key& key) -> std::optional<Peer> {
    std::shared_lock lock(known_mu_);
    for (const Peer& p : known_)
      if (p.key == key) return p;
    return std::nullopt;
  };
  // Carries the caller's sink error over into the peer layer's own error type, so that a failed
  // write ends the transfer.
  const Sink to_caller = [&sink](std::span<const uint8_t> bytes) -> Result<void> {
    auto r = sink(bytes);
    if (!r) return std::unexpected(Error::io_text(r.error().message));
    return {};
  };

  bool answered = false;
  for (Peer mac : up()) {
    // A closed connection hints that the machine moved or restarted, so its entry is reloaded
    // before an old address is tried.
    if (peers_->closed(mac.key) && refresh_due()) {
      if (auto fresh = entry_of(mac.key)) mac = std::move(*fresh);
    }
    bool retried = false;
    for (;;) {
      // Counts the bytes of this attempt. `progress` wants increments while the peer layer reports
      // totals: 0, 40, 100 become 0, 40, 60. A value above 0 also tells that the caller has
      // already been given data.
      uint64_t last = 0;
      const Progress adapter = [&](uint64_t so_far, uint64_t /*size*/) {
        if (so_far == 0) name(mac.name);
        progress(so_far - last);
        last = so_far;
      };
      const base::SteadyTime began = options_.clock.now();
      auto got = peers_->fetch(mac, blake3, to_caller, adapter, size);
      if (got && *got) {
        const uint64_t n = **got;
        const double secs = std::chrono::duration<double>(options_.clock.now() - began).count();
        std::lock_guard lock(received_mu_);
        auto& [count, bytes] = received_[mac.key];
        count += 1;
        bytes += n;
        // The floor of 0.001 s avoids a division by zero for tiny originals; 5,000,000 bytes in 2
        // s log as 2.5.
        nearby_log()->info("original from another computer from={} bytes={} secs={:.2f} mb_s={:.1f}", mac.name, n, secs,
                           static_cast<double>(n) / 1e6 / std::max(secs, 0.001));
        return sync::Found::Delivered;
      }
      // The machine answered but doesn't have the original. It gets no failure mark, and the next
      // one is asked.
      if (got) {
        answered = true;
        break;
      }
      // Part of the original has reached the sink. Another attempt would start from the first byte
      // and repeat data, so the whole fetch fails here.
      if (last != 0)
        return std::unexpected(base::IoError{fmt::format("from {}: {}", mac.name, got.error().display()), 0});
      if (!retried && refresh_due()) {
        auto fresh = entry_of(mac.key);
        // Retried once per machine, and only when the refresh brought different addresses; the
        // same ones would just fail again.
        if (fresh && fresh->addrs != mac.addrs) {
          nearby_log()->info("moved; trying its new address peer={}", mac.name);
          mac = std::move(*fresh);
          retried = true;
          continue;
        }
      }
      nearby_log()->info("not reachable: {} peer={}", got.error().display(), mac.name);
      std::lock_guard lock(failed_mu_);
      failed_[mac.key] = options_.clock.now();
      break;
    }
  }
  // NotThere needs at least one machine that answered. With none up, or all of them failing, the
  // result is Unreachable, which says nothing about whether they hold the original.
  return answered ? sync::Found::NotThere : sync::Found::Unreachable;
}

}  // namespace brisolt::peers
