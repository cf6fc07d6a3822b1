#include "peers/peers.h"

#include <atomic>
#include <condition_variable>
#include <deque>
#include <list>
#include <mutex>
#include <set>
#include <shared_mutex>
#include <thread>

#include "base/log.h"
#include "base/thread.h"
#include "peers/internal/quic.h"

namespace brisolt::peers {

namespace {

constexpr std::string_view kMoved = "moved to another network";

std::shared_ptr<spdlog::logger> log() {
  static auto l = base::logger("brisolt_peers");
  return l;
}

// Blocking work (vouching, locating, reading files, one connection's stream loop) runs on
// threads of its own so it never stalls the endpoint; all are joined when the peers stop.
class Tasks {
 public:
  void spawn(std::function<void()> f) {
    std::lock_guard lock(mu_);
    reap();
    if (stopped_) return;
    auto done = std::make_shared<std::atomic<bool>>(false);
    threads_.emplace_back(std::thread([f = std::move(f), done] {
                            base::set_thread_name("peers-task");
                            f();
                            done->store(true);
                          }),
                          done);
  }
  void join() {
    std::list<std::pair<std::thread, std::shared_ptr<std::atomic<bool>>>> all;
    {
      std::lock_guard lock(mu_);
      stopped_ = true;
      all.swap(threads_);
    }
    for (auto& [t, done] : all) t.join();
  }

 private:
  void reap() {
    for (auto it = threads_.begin(); it != threads_.end();) {
      if (it->second->load()) {
        it->first.join();
        it = threads_.erase(it);
      } else {
        ++it;
      }
    }
  }
  std::mutex mu_;
  bool stopped_ = false;
  std::list<std::pair<std::thread, std::shared_ptr<std::atomic<bool>>>> threads_;
};

std::optional<uint64_t> selected(const quic::Conn& c) { return c.selected_path(); }

bool open_and_direct(const quic::Conn& c) {
  if (c.close_reason()) return false;
  const auto sel = selected(c);
  if (!sel) return false;
  for (const PathInfo& p : c.paths())
    if (p.id == *sel) return is_direct(p.remote);
  return false;
}

std::string_view kind_of(const quic::Conn& c) {
  const auto paths = c.paths();
  return selected_kind(paths, selected(c));
}

}  // namespace

struct Peers::Impl {
  Identity identity;
  Options options;
  Locate locate;
  Vouch vouch;
  std::unique_ptr<quic::Endpoint> endpoint;

  mutable std::shared_mutex allowed_mu;
  std::set<Key> allowed;
  mutable std::mutex outgoing_mu;
  std::map<Key, std::shared_ptr<quic::Conn>> outgoing;
  mutable std::mutex incoming_mu;
  std::map<Key, std::shared_ptr<quic::Conn>> incoming;
  mutable std::mutex sent_mu;
  std::map<Key, std::pair<uint64_t, uint64_t>> sent;

  Tasks tasks;
  // The second "peers" thread: takes each new incoming connection to admission.
  std::mutex queue_mu;
  std::condition_variable queue_cv;
  std::deque<std::shared_ptr<quic::Conn>> queue;
  bool queue_stop = false;
  std::thread worker;

  bool is_allowed(const Key& key) const {
    std::shared_lock lock(allowed_mu);
    return allowed.contains(key);
  }

  void admit(const std::shared_ptr<quic::Conn>& conn) {
    const Key key = conn->remote_key();
    bool ok = is_allowed(key);
    if (!ok && vouch && vouch(key)) {
      std::unique_lock lock(allowed_mu);
      allowed.insert(key);
      ok = true;
    }
    if (!ok) {
      conn->close(1, kNotAccountDevice);
      return;
    }
    {
      std::lock_guard lock(incoming_mu);
      incoming[key] = conn;
    }
    log()->info("incoming connection: path opened peer={} kind={}", short_key(key), kind_of(*conn));
    if (conn->close_reason()) forget_incoming(conn);  // ended while being admitted
    serve_streams(conn);
  }

  void forget_incoming(const std::shared_ptr<quic::Conn>& conn) {
    std::lock_guard lock(incoming_mu);
    auto it = incoming.find(conn->remote_key());
    if (it != incoming.end() && it->second->same(*conn)) incoming.erase(it);
  }

  void serve_streams(const std::shared_ptr<quic::Conn>& conn) {
    const Key key = conn->remote_key();
    for (;;) {
      std::shared_ptr<quic::Stream> stream = conn->accept_stream();
      if (!stream) return;
      if (!is_allowed(key)) {
        conn->close(1, kNotAccountDevice);
        return;
      }
      tasks.spawn([this, stream, key] { serve_request(*stream, key); });
    }
  }

  void serve_request(quic::Stream& stream, const Key& key) {
    auto r = serve_one(stream, locate);
    if (!r) {
      log()->info("couldn't send an original: {} to={}", r.error().display(), short_key(key));
      return;
    }
    if (!*r) return;
    std::lock_guard lock(sent_mu);
    auto& [count, bytes] = sent[key];
    count += 1;
    bytes += **r;
    log()->info("sent an original to another device to={} bytes={}", short_key(key), **r);
  }

  void run_worker() {
    base::set_thread_name("peers");
    for (;;) {
      std::shared_ptr<quic::Conn> conn;
      {
        std::unique_lock lock(queue_mu);
        queue_cv.wait(lock, [&] { return queue_stop || !queue.empty(); });
        if (queue_stop) return;
        conn = std::move(queue.front());
        queue.pop_front();
      }
      tasks.spawn([this, conn] { admit(conn); });
    }
  }

  Result<std::shared_ptr<quic::Conn>> connect(const Key& key, const std::vector<Addr>& addrs) {
    if (addrs.empty()) return std::unexpected(net("no addresses"));
    Error last = net("no addresses");
    for (const Addr& addr : addrs) {
      auto conn = endpoint->connect(addr, key, options.connect_limit, base::Steady::system());
      if (!conn) {
        last = conn.error();
        continue;
      }
      {
        std::lock_guard lock(outgoing_mu);
        outgoing[key] = *conn;
      }
      log()->info("connected to={} kind={}", short_key(key), kind_of(**conn));
      tasks.spawn([this, c = *conn] { serve_streams(c); });
      return *conn;
    }
    return std::unexpected(last);
  }
};

Peers::Peers(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Result<std::unique_ptr<Peers>> Peers::start(const Secret& secret, Locate locate, Vouch vouch, uint16_t port,
                                            Options options) {
  auto identity = Identity::from_secret(secret);
  if (!identity) return std::unexpected(identity.error());
  const auto at = Addr::parse(options.bind_ip, port);
  if (!at) return std::unexpected(net("not an IP address: " + options.bind_ip));
  auto impl = std::make_unique<Impl>();
  impl->identity = *identity;
  impl->locate = std::move(locate);
  impl->vouch = std::move(vouch);
  quic::Settings settings;
  settings.idle_timeout = options.idle_timeout;
  settings.keep_alive = options.keep_alive;
  settings.max_pending_handshakes = options.max_pending_handshakes;
  if (!options.alpn.empty()) settings.alpn = options.alpn;
  impl->options = std::move(options);
  Impl* raw = impl.get();
  quic::Hooks hooks;
  hooks.incoming = [raw](std::shared_ptr<quic::Conn> conn) {
    std::lock_guard lock(raw->queue_mu);
    raw->queue.push_back(std::move(conn));
    raw->queue_cv.notify_one();
  };
  hooks.closed = [raw](std::shared_ptr<quic::Conn> conn) {
    const std::string peer = short_key(conn->remote_key());
    if (conn->is_server()) {
      raw->forget_incoming(conn);
      log()->info("incoming connection: path closed peer={} kind={}", peer, path_kind(conn->remote_addr()));
    } else {
      log()->info("connection closed peer={}", peer);
    }
  };
  hooks.handshake_failed = [](const std::string& text) { log()->debug("peer connection: {}", net(text).display()); };
  auto endpoint = quic::Endpoint::bind(impl->identity, *at, settings, std::move(hooks));
  if (!endpoint) return std::unexpected(endpoint.error());
  impl->endpoint = std::move(*endpoint);
  try {
    impl->worker = std::thread([raw] { raw->run_worker(); });
  } catch (const std::system_error& e) {
    return std::unexpected(Error::io(e.code()));
  }
  return std::unique_ptr<Peers>(new Peers(std::move(impl)));
}

Peers::~Peers() {
  impl_->endpoint->close("peers stopped");
  {
    std::lock_guard lock(impl_->queue_mu);
    impl_->queue_stop = true;
    impl_->queue_cv.notify_all();
  }
  if (impl_->worker.joinable()) impl_->worker.join();
  impl_->tasks.join();
}

const Key& Peers::key() const { return impl_->identity.key(); }
Addr Peers::local_addr() const { return impl_->endpoint->local_addr(); }

void Peers::allow(const std::vector<Peer>& peers) {
  std::set<Key> next;
  for (const Peer& p : peers)
    if (valid_key(p.key)) next.insert(p.key);
  {
    std::lock_guard lock(impl_->outgoing_mu);
    std::erase_if(impl_->outgoing, [&](const auto& kv) { return !next.contains(kv.first); });
  }
  std::unique_lock lock(impl_->allowed_mu);
  impl_->allowed = std::move(next);
}

void Peers::forget(const Key& key) {
  if (!valid_key(key)) return;
  std::lock_guard lock(impl_->outgoing_mu);
  impl_->outgoing.erase(key);
}

void Peers::reset() {
  {
    std::lock_guard lock(impl_->outgoing_mu);
    for (auto& [k, c] : impl_->outgoing) c->close(0, kMoved);
    impl_->outgoing.clear();
  }
  std::lock_guard lock(impl_->incoming_mu);
  for (auto& [k, c] : impl_->incoming) c->close(0, kMoved);
  impl_->incoming.clear();
}

bool Peers::closed(const Key& key) const {
  if (!valid_key(key)) return false;
  std::shared_ptr<quic::Conn> c;
  {
    std::lock_guard lock(impl_->outgoing_mu);
    auto it = impl_->outgoing.find(key);
    if (it == impl_->outgoing.end()) return false;
    c = it->second;
  }
  return c->close_reason().has_value();
}

bool Peers::has_direct(const Key& key) const {
  if (!valid_key(key)) return false;
  std::shared_ptr<quic::Conn> out, in;
  {
    std::lock_guard lock(impl_->outgoing_mu);
    if (auto it = impl_->outgoing.find(key); it != impl_->outgoing.end()) out = it->second;
  }
  {
    std::lock_guard lock(impl_->incoming_mu);
    if (auto it = impl_->incoming.find(key); it != impl_->incoming.end()) in = it->second;
  }
  return (out && open_and_direct(*out)) || (in && open_and_direct(*in));
}

std::map<Key, std::pair<uint64_t, uint64_t>> Peers::sent() const {
  std::lock_guard lock(impl_->sent_mu);
  return impl_->sent;
}

size_t Peers::incoming_count() const {
  std::lock_guard lock(impl_->incoming_mu);
  return impl_->incoming.size();
}

Result<std::shared_ptr<quic::Conn>> Peers::ready(const Key& key, const std::vector<Addr>& addrs) {
  std::shared_ptr<quic::Conn> reuse;
  {
    std::lock_guard lock(impl_->outgoing_mu);
    if (auto it = impl_->outgoing.find(key); it != impl_->outgoing.end() && !it->second->close_reason())
      reuse = it->second;
  }
  if (reuse) {
    if (open_and_direct(*reuse)) return reuse;
    reuse->close(0, "no direct path");
    std::lock_guard lock(impl_->outgoing_mu);
    impl_->outgoing.erase(key);
  }
  {
    std::lock_guard lock(impl_->incoming_mu);
    if (auto it = impl_->incoming.find(key); it != impl_->incoming.end() && open_and_direct(*it->second)) {
      reuse = it->second;
    }
  }
  if (reuse) return reuse;
  return impl_->connect(key, addrs);
}

Result<void> Peers::warm(const Peer& peer) {
  if (!valid_key(peer.key)) return std::unexpected(net(std::string(kBadKey)));
  if (peer.key == key()) return std::unexpected(net("this device"));
  auto conn = ready(peer.key, peer.addrs);
  if (!conn) return std::unexpected(net(conn.error().text));
  return {};
}

Result<std::optional<uint64_t>> Peers::fetch(const Peer& peer, std::string_view hash, const Sink& sink,
                                             const Progress& progress) {
  if (!is_hex_hash(hash)) return std::unexpected(net("not a blake3"));
  if (!valid_key(peer.key)) return std::unexpected(net(std::string(kBadKey)));
  if (peer.key == key() || peer.addrs.empty()) return std::unexpected(net("not another device"));
  auto conn = ready(peer.key, peer.addrs);
  if (!conn) return std::unexpected(net(conn.error().text));
  auto r = ask(**conn, hash, sink, progress, impl_->options.ask);
  if (!r) {
    std::lock_guard lock(impl_->outgoing_mu);
    impl_->outgoing.erase(peer.key);
  }
  return r;
}

}  // namespace brisolt::peers
