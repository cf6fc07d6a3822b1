/*
 * Keeps connections to the account's other machines, fetches files over them and answers the
 * requests that arrive on them. Endpoint hooks drive the serving side: a new incoming connection
 * is queued for a worker that admits or refuses it, and each stream then waits for its full
 * request, queues behind its machine's others and is answered on a fixed pool in turns. The asking
 * side runs on the caller's thread through `ready`, which reuses a direct connection or dials the
 * listed addresses, then the rendezvous, and waits until the path is direct. Hooks and threads
 * hold a plain pointer to the shared `Impl`, so it has to outlive them.
 */
#include "peers/peers.h"

#include <ifaddrs.h>
#include <net/if.h>

#include <atomic>
#include <cmath>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <set>
#include <shared_mutex>
#include <thread>

#include "base/log.h"
#include "base/thread.h"
#include "peers/internal/quic.h"
#include "peers/punch.h"
#include "peers/transport.h"

namespace brisolt::peers {

namespace {

// Reason texts for closes with code 0, the ordinary endings; a machine that isn't allowed is
// closed with code 1 instead.
constexpr std::string_view kMoved = "moved to another network";
constexpr std::string_view kReleased = "no longer needed";

std::shared_ptr<spdlog::logger> peers_log() {
  static auto l = base::logger("brisolt_peers");
  return l;
}

// True on the pool's threads and on the admission worker, which run the caller's callbacks and
// which ~Peers joins. A caller can ask on_task_thread() before it drops its last reference there,
// because a thread cannot join itself.
thread_local bool task_thread = false;

// Blocking work (vouching, locating and sending files) runs on a fixed set of threads so it
// never stalls the endpoint and a burst of requests cannot start threads without bound; what
// finds every thread busy waits in the queue. Queued work is dropped when the peers stop.
class Pool {
 public:
  // Asking for 0 threads still gives one. When the system refuses a thread, the pool goes on with
  // those already started.
  explicit Pool(size_t threads) {
    for (size_t i = 0; i < std::max<size_t>(threads, 1); ++i) {
      try {
        threads_.emplace_back([this] { run(); });
      } catch (const std::system_error& e) {
        peers_log()->warn("couldn't start a peers task thread: {}", e.what());
        break;
      }
    }
  }
  ~Pool() { stop(); }
  void submit(std::function<void()> f) {
    std::lock_guard lock(mu_);
    // Work that arrives after stop() is dropped along with what it captured, so a submitted
    // function may not run at all.
    if (stopped_ || threads_.empty()) return;
    queue_.push_back(std::move(f));
    cv_.notify_one();
  }
  // Waits for the functions already running, then returns; the destructor calls it again
  // harmlessly, as no thread is joinable any more.
  void stop() {
    {
      std::lock_guard lock(mu_);
      stopped_ = true;
      queue_.clear();
      cv_.notify_all();
    }
    for (auto& t : threads_)
      if (t.joinable()) t.join();
  }

 private:
  void run() {
    base::set_thread_name("peers-task");
    task_thread = true;
    for (;;) {
      // Declared inside the loop so that what a finished job captured is released before the
      // thread waits for the next one.
      std::function<void()> f;
      {
        std::unique_lock lock(mu_);
        cv_.wait(lock, [&] { return stopped_ || !queue_.empty(); });
        if (stopped_) return;
        f = std::move(queue_.front());
        queue_.pop_front();
      }
      // Runs without the lock: a job may itself call submit(), as request_ended does through
      // answer_next, and would deadlock on `mu_`.
      f();
    }
  }
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> queue_;
  bool stopped_ = false;
  std::vector<std::thread> threads_;
};

// "12s" from the instant a path opened, rounded; empty when its opening was not seen.
std::string lasted_text(std::optional<base::SteadyTime> opened, base::SteadyTime now) {
  if (!opened) return "";
  const double seconds = std::chrono::duration<double>(now - *opened).count();
  // Halves round away from zero: 11.5 s gives "12s", and 0.4 s gives "0s".
  return fmt::format("{}s", static_cast<int64_t>(std::llround(seconds)));
}

// Whole milliseconds, cut rather than rounded: 1.9 ms gives "1". Empty when no round trip time is
// known.
std::string rtt_text(std::optional<std::chrono::nanoseconds> rtt) {
  if (!rtt) return "";
  return std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(*rtt).count());
}

std::optional<uint64_t> selected(const quic::Conn& c) { return c.selected_path(); }

// The test for a connection worth using. A closed connection, one with no selected path, or one
// whose selected id is not in its path list all count as not direct.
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

// Shared by the endpoint's hooks, the worker, the request thread, the pool and the callers. Each
// group of fields has its own mutex, and the functions below lock them one after another instead
// of nested; code that nests two would need a fixed order.
struct Peers::Impl {
  Identity identity;
  Options options;
  Locate locate;
  Vouch vouch;
  std::unique_ptr<quic::Endpoint> endpoint;

  // A shared mutex because each admission and each answered request reads the set, while it
  // changes just on allow() or a successful vouch.
  mutable std::shared_mutex allowed_mu;
  std::set<Key> allowed;
  mutable std::mutex outgoing_mu;
  // Holds the closing handles made in connect_one: erasing an entry closes the connection as soon
  // as no caller holds it either.
  std::map<Key, std::shared_ptr<quic::Conn>> outgoing;
  mutable std::mutex incoming_mu;
  std::map<Key, std::shared_ptr<quic::Conn>> incoming;
  mutable std::mutex sent_mu;
  // Per machine: how many originals were sent to it, and their bytes together.
  std::map<Key, std::pair<uint64_t, uint64_t>> sent;

  std::unique_ptr<Pool> pool;
  // Hole punching through the routers (with a rendezvous only), and the external addresses
  // offered with this machine's own; `punching` once the endpoint is there to send.
  std::unique_ptr<punch::Puncher> puncher;
  std::atomic<bool> punching{false};
  std::mutex externals_mu;
  std::vector<Addr> externals;
  // Connections whose streams are served (admitted incoming ones and this machine's own), until
  // they close.
  std::mutex serving_mu;
  std::set<std::shared_ptr<quic::Conn>> serving;
  // A request on its stream: waiting for its 64 bytes in `partial` (without a thread, until
  // `deadline`), then whole in its machine's queue, then answered on the pool.
  struct Request {
    uint64_t id = 0;
    std::shared_ptr<quic::Conn> conn;
    Key key{};
    std::unique_ptr<quic::Stream> stream;
    base::SteadyTime deadline{};
  };
  uint64_t next_request = 0;
  std::map<uint64_t, Request> partial;
  // No queue in here is left empty: answer_next takes front() without checking, so whoever removes
  // the last request also erases the machine's entry.
  std::map<Key, std::deque<Request>> whole;
  std::map<Key, size_t> in_flight;  // requests being answered, per machine
  size_t answering = 0;             // and over all machines
  std::optional<Key> last_turn;     // the machine whose request went last
  // The thread that ends requests whose 64 bytes do not come in time; woken through `wake_requests`.
  std::thread requests_thread;
  std::condition_variable requests_cv;
  // Points at a stop source on the request thread's stack, and is set just while that thread
  // sleeps towards a deadline with serving_mu released. Read and written under serving_mu.
  std::stop_source* requests_wait = nullptr;
  bool requests_stop = false;
  // Per connection: when each of its paths opened (by the address's text).
  std::mutex watch_mu;
  // Keyed by the bare pointer, so closed() must erase the entry: a later connection could be
  // allocated at the same address and inherit old times.
  std::map<quic::Conn*, std::map<std::string, base::SteadyTime>> opened;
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
    // Vouching may block, so it runs with no lock held and just for keys not yet in the set. A yes
    // is remembered until allow() replaces the set.
    if (!ok && vouch && vouch(key)) {
      std::unique_lock lock(allowed_mu);
      allowed.insert(key);
      ok = true;
    }
    if (!ok) {
      // Only admitted connections are kept: a refused one would hold its slot until a reset.
      conn->close(1, kNotAccountDevice);
      return;
    }
    conn->admit();
    {
      std::lock_guard lock(incoming_mu);
      incoming[key] = conn;
    }
    // Checked after the insertion on purpose. If the close came earlier, closed() found no entry
    // to remove and this line does it; if it comes later, closed() finds the entry.
    if (conn->close_reason()) forget_incoming(conn);  // ended while being admitted
    start_serving(conn);
  }

  void forget_incoming(const std::shared_ptr<quic::Conn>& conn) {
    std::lock_guard lock(incoming_mu);
    auto it = incoming.find(conn->remote_key());
    // A machine that reconnects replaces its entry, and the old connection may close afterwards;
    // comparing with same() keeps that late close from removing the new one.
    if (it != incoming.end() && it->second->same(*conn)) incoming.erase(it);
  }

  void start_serving(const std::shared_ptr<quic::Conn>& conn) {
    {
      std::lock_guard lock(serving_mu);
      // Read under the lock that closed() takes to erase: a connection that has already ended must
      // not be added, since nobody would come to remove it.
      if (conn->close_reason()) return;
      serving.insert(conn);
    }
    // Streams that came before the insertion were turned away by stream_arrived, so they are
    // collected now.
    take_streams(conn);
  }

  void stream_arrived(const std::shared_ptr<quic::Conn>& conn) {
    {
      std::lock_guard lock(serving_mu);
      if (!serving.contains(conn)) return;  // taken once admission has finished
    }
    take_streams(conn);
  }

  // Under serving_mu: the request thread looks at the deadlines again.
  void wake_requests() {
    if (requests_wait) requests_wait->request_stop();
    requests_cv.notify_all();
  }

  // Takes the streams the other machine opened. None holds a thread while its request comes in;
  // once whole it waits its machine's turn. Never blocks (the endpoint's thread calls it).
  void take_streams(const std::shared_ptr<quic::Conn>& conn) {
    const Key key = conn->remote_key();
    while (auto stream = conn->try_accept_stream()) {
      uint64_t id = 0;
      bool ready = false;
      {
        // Held from the insertion until the notification is set, so that neither the deadline
        // thread nor closed() can destroy the stream in between.
        std::lock_guard lock(serving_mu);
        id = next_request++;
        // The stream is about to move into the map; the object itself stays where it is, so this
        // pointer remains good while the lock is held.
        quic::Stream* s = stream.get();
        partial.emplace(id,
                        Request{id, conn, key, std::move(stream), options.serve.clock.now() + options.serve.request});
        wake_requests();
        // The callback carries the id and no pointer. If the request has timed out or its
        // connection has closed by then, request_whole finds no entry and returns.
        ready = s->notify_when(kRequestSize, [this, id] { request_whole(id); });
      }
      // The bytes were already there. request_whole locks serving_mu itself, so it has to wait
      // until the block above has released it.
      if (ready) request_whole(id);
    }
  }

  void request_whole(uint64_t id) {
    {
      std::lock_guard lock(serving_mu);
      auto it = partial.find(id);
      if (it == partial.end()) return;  // ended meanwhile
      whole[it->second.key].push_back(std::move(it->second));
      partial.erase(it);
      // The request thread may be asleep until this very request's deadline, which no longer
      // counts.
      wake_requests();
    }
    answer_next();
  }

  // Whole requests go to the pool in turns, one machine after another. Fewer are answered at once
  // than the pool has threads, and a machine already being answered takes another place only while
  // most of them are free: the rest are kept for the first requests of machines not being
  // answered, so replies nobody reads may hold their threads, never every one of them.
  void answer_next() {
    // With 8 pool threads, places is 7 and kept is 4. A machine alone, with a per-machine limit of
    // at least 3, gets a third request at 2 being answered (7 - 2 > 4) but not a fourth at 3 (7 -
    // 3 = 4). The 4 places left go to the first requests of four other machines. A pool of one
    // thread still gives one place.
    const size_t places = std::max<size_t>(options.pool_threads, 2) - 1;
    const size_t kept = (places + 1) / 2;
    const size_t per_peer = std::max<size_t>(options.in_flight_per_peer, 1);
    // Chosen and counted under the lock, submitted after it, so the pool's own mutex is not taken
    // inside serving_mu.
    std::vector<Request> go;
    {
      std::lock_guard lock(serving_mu);
      while (answering < places && !whole.empty()) {
        // Starts at the first key after the last one served, which need not have a queue any more.
        // With queues for A and C and B served last, the search begins at C and then wraps to A.
        auto start = last_turn ? whole.upper_bound(*last_turn) : whole.begin();
        auto pick = whole.end();
        // One round at most over the waiting machines; the iterator wraps at the end of the map,
        // which is known not to be empty here.
        for (size_t i = 0; i < whole.size(); ++i, ++start) {
          if (start == whole.end()) start = whole.begin();
          // Looks before indexing, because operator[] would leave a zero entry for a machine with
          // nothing in flight.
          const size_t mine = in_flight.contains(start->first) ? in_flight[start->first] : 0;
          if (mine < per_peer && (mine == 0 || places - answering > kept)) {
            pick = start;
            break;
          }
        }
        // Requests wait, but none may go under the limits. The search is repeated when
        // request_ended frees a place.
        if (pick == whole.end()) break;
        go.push_back(std::move(pick->second.front()));
        pick->second.pop_front();
        ++in_flight[pick->first];
        ++answering;
        // Copies the key before the erase below can destroy the entry it is read from.
        last_turn = pick->first;
        if (pick->second.empty()) whole.erase(pick);
      }
    }
    for (Request& r : go) {
      // std::function needs a copyable callable, and a Request owns its stream through a
      // unique_ptr, so the lambda shares it instead.
      auto request = std::make_shared<Request>(std::move(r));
      pool->submit([this, request] {
        // Asked again at answering time, since allow() may have removed the machine after its
        // connection was admitted. A no closes the whole connection, not just this stream.
        if (is_allowed(request->key)) {
          serve_request(*request->stream, request->key);
        } else {
          request->conn->close(1, kNotAccountDevice);
        }
        // The job object outlives this call, so the stream is let go explicitly before the place
        // is handed to another request.
        request->stream.reset();
        request_ended(request->key);
      });
    }
  }

  // Must run exactly once for each request that answer_next counted. It gives the place back and
  // starts whatever could not go before.
  void request_ended(const Key& key) {
    {
      std::lock_guard lock(serving_mu);
      if (--in_flight[key] == 0) in_flight.erase(key);
      --answering;
    }
    answer_next();
  }

  // Ends the requests whose 64 bytes did not all come within the serving limit.
  void run_requests() {
    base::set_thread_name("peers-requests");
    const base::Steady& clock = options.serve.clock;
    std::unique_lock lock(serving_mu);
    while (!requests_stop) {
      std::vector<Request> late;
      std::optional<base::SteadyTime> next;
      const auto now = clock.now();
      for (auto it = partial.begin(); it != partial.end();) {
        if (it->second.deadline <= now) {
          late.push_back(std::move(it->second));
          it = partial.erase(it);
        } else {
          if (!next || it->second.deadline < *next) next = it->second.deadline;
          ++it;
        }
      }
      // Destroying streams and logging happen without the lock. `partial` may change meanwhile, so
      // the loop starts over instead of trusting the `next` it has just worked out.
      if (!late.empty()) {
        lock.unlock();
        for (Request& r : late)
          peers_log()->info("couldn't send an original: {} to={}", net("no answer").display(), short_key(r.key));
        late.clear();  // the streams are reset
        lock.lock();
        continue;
      }
      if (!next) {
        // Nothing has a deadline, so it sleeps until notified. No predicate is needed: after any
        // wake-up the loop reads the stop flag and the deadlines afresh.
        requests_cv.wait(lock);
        continue;
      }
      // A stop source cannot be reset once triggered, so each sleep gets its own. It is published
      // before the unlock, and a wake-up that comes before the sleep begins stays recorded in the
      // token.
      std::stop_source wake;
      requests_wait = &wake;
      lock.unlock();
      // Sleeps through the same clock that set the deadlines, not through the condition variable,
      // which is why wake_requests has to signal both.
      clock.wait_until(*next, wake.get_token());
      lock.lock();
      // Cleared under the lock before `wake` goes out of scope; otherwise wake_requests would
      // reach into a dead stack object.
      requests_wait = nullptr;
    }
  }

  void serve_request(quic::Stream& stream, const Key& key) {
    auto r = serve_one(stream, locate, options.serve);
    if (!r) {
      peers_log()->info("couldn't send an original: {} to={}", r.error().display(), short_key(key));
      return;
    }
    // The exchange ended without an error but with nothing sent, so it is neither counted nor
    // logged.
    if (!*r) return;
    std::lock_guard lock(sent_mu);
    // A machine's first entry starts as 0 and 0, because the map value-initialises the pair.
    auto& [count, bytes] = sent[key];
    count += 1;
    bytes += **r;
    peers_log()->info("sent an original to another device to={} bytes={}", short_key(key), **r);
  }

  // watch_paths for this machine's connections; the path logger for incoming ones.
  void path_event(const std::shared_ptr<quic::Conn>& conn, const quic::PathEvent& e) {
    const std::string peer = short_key(conn->remote_key());
    const std::string_view kind = path_kind(e.remote);
    if (conn->is_server()) {
      // For incoming connections just the opening and closing of paths are logged, and no opening
      // times are kept.
      if (e.kind == quic::PathEvent::Kind::Selected) return;
      peers_log()->info("incoming connection: path {} peer={} kind={}",
                        e.kind == quic::PathEvent::Kind::Opened ? "opened" : "closed", peer, kind);
      return;
    }
    // This text is also the key under which the opening time is stored, so a path must give the
    // same text when it opens and when it closes.
    const std::string addr = std::visit(
        [](const auto& a) -> std::string {
          using T = std::decay_t<decltype(a)>;
          if constexpr (std::is_same_v<T, Addr>) {
            return a.text();
          } else if constexpr (std::is_same_v<T, RelayAddr>) {
            return a.url;
          } else {
            // Id 42 with bytes 1 and 2 gives "custom 2a 1,2".
            return fmt::format("custom {:x} {}", a.id, fmt::join(a.bytes, ","));
          }
        },
        e.remote);
    switch (e.kind) {
      case quic::PathEvent::Kind::Opened: {
        std::lock_guard lock(watch_mu);
        opened[conn.get()][addr] = options.clock.now();
        peers_log()->info("path opened peer={} kind={}", peer, kind);
        return;
      }
      case quic::PathEvent::Kind::Selected: peers_log()->info("path selected peer={} kind={}", peer, kind); return;
      case quic::PathEvent::Kind::Closed: {
        std::optional<base::SteadyTime> since;
        {
          std::lock_guard lock(watch_mu);
          auto& paths = opened[conn.get()];
          if (auto it = paths.find(addr); it != paths.end()) {
            since = it->second;
            // Removed once used, so that the same address opening again is timed from its new
            // start.
            paths.erase(it);
          }
        }
        peers_log()->info("path closed peer={} kind={} lasted={} rtt_ms={}", peer, kind,
                          lasted_text(since, options.clock.now()), rtt_text(e.rtt));
        return;
      }
    }
  }

  void closed(const std::shared_ptr<quic::Conn>& conn) {
    std::vector<Request> dropped;  // released once the lock is
    {
      // Requests already handed to the pool are in neither map; they run to their end there and
      // give their place back through request_ended.
      std::lock_guard lock(serving_mu);
      serving.erase(conn);
      for (auto it = partial.begin(); it != partial.end();) {
        if (it->second.conn == conn) {
          dropped.push_back(std::move(it->second));
          it = partial.erase(it);
        } else {
          ++it;
        }
      }
      for (auto it = whole.begin(); it != whole.end();) {
        auto& q = it->second;
        for (auto r = q.begin(); r != q.end();) {
          if (r->conn == conn) {
            dropped.push_back(std::move(*r));
            r = q.erase(r);
          } else {
            ++r;
          }
        }
        // Erases a queue that has become empty, as answer_next relies on.
        it = q.empty() ? whole.erase(it) : std::next(it);
      }
      wake_requests();
    }
    {
      std::lock_guard lock(watch_mu);
      opened.erase(conn.get());
    }
    if (conn->is_server()) {
      forget_incoming(conn);
    } else {
      // The entry in `outgoing` stays: Peers::closed() reports the ended connection from it, and
      // ready() passes over it and dials again.
      peers_log()->info("connection closed peer={}", short_key(conn->remote_key()));
    }
  }

  // The flags are set under the mutexes their waiters use, so a thread about to sleep cannot miss
  // them. Both joins check first, because start() also calls this when one of the threads could
  // not be created.
  void stop_threads() {
    {
      std::lock_guard lock(queue_mu);
      queue_stop = true;
      queue_cv.notify_all();
    }
    {
      std::lock_guard lock(serving_mu);
      requests_stop = true;
      wake_requests();
    }
    if (worker.joinable()) worker.join();
    if (requests_thread.joinable()) requests_thread.join();
  }

  void run_worker() {
    base::set_thread_name("peers");
    task_thread = true;  // vouching runs here: its caller's last reference may go here too
    for (;;) {
      std::shared_ptr<quic::Conn> conn;
      {
        std::unique_lock lock(queue_mu);
        queue_cv.wait(lock, [&] { return queue_stop || !queue.empty(); });
        // Stopping comes before the queue: connections still waiting are not admitted.
        if (queue_stop) return;
        conn = std::move(queue.front());
        queue.pop_front();
      }
      // Here, never behind requests on the pool: a busy machine still refuses strangers.
      admit(conn);
    }
  }

  // One connect attempt to `addr` within `limit`, then the bookkeeping of a new connection.
  Result<std::shared_ptr<quic::Conn>> connect_one(const Key& key, const Addr& addr, std::chrono::milliseconds limit,
                                                  std::vector<Addr> probe) {
    // Returns once the handshake has succeeded or failed; `probe` goes to the endpoint as further
    // addresses for this connection.
    auto conn = endpoint->connect(addr, key, limit, options.clock, std::move(probe));
    if (!conn) return std::unexpected(conn.error());
    // The table and the callers hold this handle; when the last of them lets go (the entry left
    // the table, the fetch ended), the connection is closed instead of kept alive for nothing.
    const std::shared_ptr<quic::Conn> endpoint_handle = *conn;
    // A second owner for the same object: its deleter closes the connection and frees nothing,
    // while the captured endpoint handle keeps the object alive until then.
    std::shared_ptr<quic::Conn> held(endpoint_handle.get(),
                                     [endpoint_handle](quic::Conn*) { endpoint_handle->close(0, kReleased); });
    std::shared_ptr<quic::Conn> replaced;
    {
      std::lock_guard lock(outgoing_mu);
      auto& entry = outgoing[key];
      replaced = std::move(entry);
      entry = held;
    }
    replaced.reset();  // outside the lock: it may close
    peers_log()->info("connected to={} kind={}", short_key(key), kind_of(*held));
    held->watch();
    // Serves through the endpoint's handle, not `held`: the serving set keeps its entries until
    // the close, so a closing handle in there would never be the last to go.
    start_serving(endpoint_handle);
    return held;
  }

  // The direct attempt: the listed addresses in turn, within `limit` together.
  Result<std::shared_ptr<quic::Conn>> connect(const Key& key, const std::vector<Addr>& addrs,
                                              std::chrono::milliseconds limit) {
    if (addrs.empty()) return std::unexpected(net("no addresses"));
    // One deadline for the whole list: with a limit of 3 s, a first address that takes 2 s to fail
    // leaves 1 s for the rest. If all fail in time, the last one's error is returned.
    const auto deadline = options.clock.now() + limit;
    Error last = net("timed out");
    for (const Addr& addr : addrs) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - options.clock.now());
      if (left <= std::chrono::milliseconds(0)) return std::unexpected(net("timed out"));
      auto conn = connect_one(key, addr, left, {});
      if (conn) return conn;
      last = conn.error();
    }
    return std::unexpected(last);
  }

  std::vector<Addr> own() const {
    // A supplied announce function replaces the interface list completely; nothing is added to its
    // answer or filtered from it.
    if (options.announce) return options.announce();
    std::vector<Addr> all = interface_addrs(endpoint->local_addr());
    if (auto six = endpoint->local_addr6()) {
      for (const Addr& a : interface_addrs(*six))
        if (!is_link_local(a)) all.push_back(a);
    }
    return all;
  }

  // fe80::/10 needs its interface to be dialled, which an address text does not carry.
  static bool is_link_local(const Addr& a) {
    if (a.family() != AF_INET6) return false;
    const auto* b = reinterpret_cast<const sockaddr_in6*>(a.sa())->sin6_addr.s6_addr;
    // Ten bits are compared: the whole first byte and the top two of the second. fe80 and febf
    // match, while fec0 does not, as 0xc0 & 0xc0 is 0xc0.
    return b[0] == 0xfe && (b[1] & 0xc0) == 0x80;
  }

  // This machine's candidates: its own addresses at the endpoint's port, then the externals.
  std::vector<Addr> candidates() {
    // Own addresses are gathered before the lock is taken, because that may run the caller's
    // announce function or list the interfaces.
    std::vector<Addr> all = own();
    std::lock_guard lock(externals_mu);
    for (const Addr& a : externals)
      if (std::find(all.begin(), all.end(), a) == all.end()) all.push_back(a);
    return all;
  }

  static std::vector<Addr> interface_addrs(const Addr& local) {
    const bool wildcard = local.ip() == "0.0.0.0" || local.ip() == "::";
    // An endpoint bound to one address can be reached just there. Only a wildcard bind is expanded
    // into the interfaces' addresses.
    if (!wildcard) return {local};
    std::vector<Addr> out;
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0) return out;
    for (const ifaddrs* i = list; i; i = i->ifa_next) {
      // ifa_addr is null for an interface without an address, so that test has to come first.
      if (!i->ifa_addr || i->ifa_addr->sa_family != local.family() || !(i->ifa_flags & IFF_UP) ||
          (i->ifa_flags & IFF_LOOPBACK))
        continue;
      Addr a = Addr::from(i->ifa_addr, local.family() == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6));
      // Interface addresses carry no port of their own, so the text is parsed again with the
      // endpoint's port. An address that appears twice is listed once.
      auto at = Addr::parse(a.ip(), local.port());
      if (at && std::find(out.begin(), out.end(), *at) == out.end()) out.push_back(*at);
    }
    ::freeifaddrs(list);
    return out;
  }

  // Waits on the caller's thread for the connection's path to become direct; with a punching
  // `call`, a new direct connection goes to the first of the other machine's candidates that
  // answered.
  Result<std::shared_ptr<quic::Conn>> await_direct(const Key& key, std::shared_ptr<quic::Conn> conn,
                                                   std::optional<punch::Nonce> call = std::nullopt) {
    // Ends the punching call on whichever return is taken, including the early one for a
    // connection that is already direct.
    struct End {
      punch::Puncher* p;
      std::optional<punch::Nonce> call;
      ~End() {
        if (p && call) p->end(*call);
      }
    } end{puncher.get(), call};
    if (open_and_direct(*conn)) return conn;
    const auto deadline = options.clock.now() + options.direct_wait;
    // wait_until wants a token; this source is never triggered, so the sleeps below end by time
    // alone.
    std::stop_source never;
    bool dialled = false;
    for (;;) {
      if (open_and_direct(*conn)) {
        peers_log()->info("direct path through the routers to={} kind={}", short_key(key), kind_of(*conn));
        return conn;
      }
      // ready() makes a call just when there is a puncher, so the pointer is good here. `dialled`
      // limits each wait to one punched candidate.
      if (auto to = call && !dialled ? puncher->answered(*call) : std::nullopt) {
        dialled = true;
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - options.clock.now());
        // Asks for at least 1 ms, since the deadline may have passed while the loop came round.
        auto direct = connect_one(key, *to, std::max(left, std::chrono::milliseconds(1)), {});
        if (direct && open_and_direct(**direct)) {
          // connect_one has already put the new connection in the table, so the one it replaces
          // can be closed.
          conn->close(0, "no direct path");
          peers_log()->info("direct path through the routers to={} kind={}", short_key(key), kind_of(**direct));
          return direct;
        }
        if (!direct) peers_log()->debug("punched candidate {} did not connect: {}", to->text(), direct.error().text);
      }
      const auto now = options.clock.now();
      // Tested after the path, so a path that became direct during the last sleep is still
      // accepted.
      if (now >= deadline || conn->close_reason()) return std::unexpected(net("no direct path"));
      // Sleeps one poll step but not beyond the deadline: with 80 ms left and a step of 100 ms, it
      // sleeps 80 ms.
      options.clock.wait_until(std::min(deadline, now + options.direct_poll), never.get_token());
    }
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
  settings.rendezvous = options.rendezvous;
  settings.udp_filter = options.udp_filter;
  settings.idle_timeout = options.idle_timeout;
  settings.keep_alive = options.keep_alive;
  settings.max_pending_handshakes = options.max_pending_handshakes;
  // An explicit IPv6 address wins. Otherwise an IPv4 wildcard or loopback bind is paired with its
  // IPv6 counterpart on the same port.
  std::string six = options.bind_ip6.value_or(options.bind_ip == "0.0.0.0"     ? "::"
                                              : options.bind_ip == "127.0.0.1" ? "::1"
                                                                               : "");
  // A second socket address is set just beside an IPv4 one; when bind_ip is itself IPv6, this
  // setting is ignored.
  if (!six.empty() && at->family() == AF_INET) {
    auto six_at = Addr::parse(six, port);
    if (!six_at) return std::unexpected(net("not an IP address: " + six));
    settings.bind6 = *six_at;
  }
  if (!options.alpn.empty()) settings.alpn = options.alpn;
  // Reads the thread count before the next line moves `options` away; from there on the settings
  // must be read through `raw->options`.
  impl->pool = std::make_unique<Pool>(options.pool_threads);
  impl->options = std::move(options);
  // The hooks and threads keep this pointer. Moving the unique_ptr into Peers does not move the
  // Impl, so it stays valid until ~Peers is done.
  Impl* raw = impl.get();
  quic::Hooks hooks;
  // Only queues the connection, because vouching may block and this hook is called by the
  // endpoint.
  hooks.incoming = [raw](std::shared_ptr<quic::Conn> conn) {
    std::lock_guard lock(raw->queue_mu);
    raw->queue.push_back(std::move(conn));
    raw->queue_cv.notify_one();
  };
  hooks.closed = [raw](std::shared_ptr<quic::Conn> conn) { raw->closed(conn); };
  hooks.path_event = [raw](std::shared_ptr<quic::Conn> conn, quic::PathEvent e) { raw->path_event(conn, e); };
  hooks.stream_arrived = [raw](std::shared_ptr<quic::Conn> conn) { raw->stream_arrived(conn); };
  hooks.handshake_failed = [](const std::string& text) {
    peers_log()->debug("peer connection: {}", net(text).display());
  };
  if (raw->options.rendezvous && raw->options.punch) {
    punch::Config pc;
    pc.own = raw->identity.key();
    pc.candidates = [raw] { return raw->candidates(); };
    pc.allowed = [raw](const Key& k) { return raw->is_allowed(k); };
    pc.send = [raw](const Addr& to, std::span<const uint8_t> d, std::optional<int> ttl) {
      raw->endpoint->send_raw(to, d, ttl);
    };
    pc.relay = [raw](const Key& to, std::span<const uint8_t> d) {
      // The rendezvous addresses a machine by the 32 bytes of its key. A failed send is just
      // logged; the punching call itself is not ended by it.
      auto sent =
          raw->options.rendezvous->send(CustomAddr{kRendezvousId, std::vector<uint8_t>(to.begin(), to.end())}, d);
      if (!sent) peers_log()->debug("punching call not relayed: {}", sent.error().display());
    };
    pc.clock = raw->options.clock;
    pc.every = raw->options.punch_every;
    pc.lasting = raw->options.direct_wait;
    raw->puncher = std::make_unique<punch::Puncher>(std::move(pc));
  }
  hooks.raw = [raw](const Addr& from, const std::optional<Key>& relayed_by, std::span<const uint8_t> d) {
    // Datagrams may arrive while bind() is still running. The puncher's send goes through
    // `raw->endpoint`, which is null until the bind has returned and been stored.
    if (raw->punching.load() && raw->puncher) raw->puncher->received(from, relayed_by, d);
  };
  auto endpoint = quic::Endpoint::bind(impl->identity, *at, settings, std::move(hooks));
  if (!endpoint) return std::unexpected(endpoint.error());
  impl->endpoint = std::move(*endpoint);
  impl->punching = true;
  try {
    impl->worker = std::thread([raw] { raw->run_worker(); });
    impl->requests_thread = std::thread([raw] { raw->run_requests(); });
  } catch (const std::system_error& e) {
    // If the second thread fails to start, the first is already running and must be joined:
    // destroying a joinable std::thread ends the process.
    raw->stop_threads();
    return std::unexpected(Error::io(e.code()));
  }
  return std::unique_ptr<Peers>(new Peers(std::move(impl)));
}

Peers::~Peers() {
  // Sources before consumers: the endpoint, then the worker and the request thread, then the pool,
  // which waits for answers in progress. Running this on a task thread would make that thread join
  // itself.
  impl_->endpoint->close("peers stopped");
  impl_->stop_threads();
  impl_->pool->stop();
}

const Key& Peers::key() const { return impl_->identity.key(); }
Addr Peers::local_addr() const { return impl_->endpoint->local_addr(); }
std::optional<Addr> Peers::local_addr6() const { return impl_->endpoint->local_addr6(); }
std::vector<Addr> Peers::own_addrs() const { return impl_->own(); }
bool Peers::on_task_thread() { return task_thread; }

void Peers::allow(const std::vector<Peer>& peers) {
  std::set<Key> next;
  for (const Peer& p : peers)
    if (valid_key(p.key)) next.insert(p.key);
  {
    std::lock_guard lock(impl_->outgoing_mu);
    // Drops the table's handles to machines no longer listed. Their incoming connections are not
    // touched here; the check before each answer closes them at their next request.
    std::erase_if(impl_->outgoing, [&](const auto& kv) { return !next.contains(kv.first); });
  }
  std::unique_lock lock(impl_->allowed_mu);
  // Replaces the set whole, including keys that vouching had added; those are vouched for again
  // when they next connect.
  impl_->allowed = std::move(next);
}

void Peers::forget(const Key& key) {
  if (!valid_key(key)) return;
  std::lock_guard lock(impl_->outgoing_mu);
  // Releases just the table's handle, so a fetch still using the connection can finish before it
  // closes.
  impl_->outgoing.erase(key);
}

void Peers::reset() {
  {
    std::lock_guard lock(impl_->outgoing_mu);
    // Closed outright, because dropping the handles would leave connections open for as long as a
    // caller holds them.
    for (auto& [k, c] : impl_->outgoing) c->close(0, kMoved);
    impl_->outgoing.clear();
  }
  std::lock_guard lock(impl_->incoming_mu);
  for (auto& [k, c] : impl_->incoming) c->close(0, kMoved);
  impl_->incoming.clear();
}

// True just for an outgoing connection that is still in the table and has ended; a machine with no
// entry gives false.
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
  // Copies of the handles, so the path checks run with neither table locked.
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

// Tries, in order: the outgoing connection, the machine's incoming one, the listed addresses, then
// the rendezvous. What it returns had a direct path when checked.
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
    // The lock was released meanwhile, and another thread may have stored a newer connection; only
    // the one just closed is removed.
    if (auto it = impl_->outgoing.find(key); it != impl_->outgoing.end() && it->second->same(*reuse))
      impl_->outgoing.erase(it);
    reuse.reset();
  }
  {
    std::lock_guard lock(impl_->incoming_mu);
    // Either side of a connection can open streams, so one the other machine made serves for
    // asking it too.
    if (auto it = impl_->incoming.find(key); it != impl_->incoming.end()) reuse = it->second;
  }
  if (reuse && open_and_direct(*reuse)) return reuse;

  const auto& rendezvous = impl_->options.rendezvous;
  // With a rendezvous to fall back on, the listed addresses get direct_limit; without one they are
  // the whole attempt and get connect_limit.
  auto conn = impl_->connect(key, addrs, rendezvous ? impl_->options.direct_limit : impl_->options.connect_limit);
  if (!conn && !rendezvous) return std::unexpected(conn.error());
  std::optional<punch::Nonce> call;
  if (!conn) {
    // Through the account server, moving to a listed address as soon as one answers; meanwhile
    // both machines punch towards each other's candidates.
    rendezvous->want();
    if (impl_->puncher) call = impl_->puncher->call(key);
    conn = impl_->connect_one(key, quic::relay_addr(key), impl_->options.rendezvous_limit, addrs);
    if (!conn) {
      // await_direct, which otherwise ends the call, is not reached on this return.
      if (call) impl_->puncher->end(*call);
      return std::unexpected(conn.error());
    }
  }
  return impl_->await_direct(key, *conn, call);
}

void Peers::add_external(const Addr& addr) {
  std::lock_guard lock(impl_->externals_mu);
  // Adding an address twice has no effect. candidates() reads the list anew each time, so an
  // addition counts from its next call.
  if (std::find(impl_->externals.begin(), impl_->externals.end(), addr) == impl_->externals.end())
    impl_->externals.push_back(addr);
}

// Makes the connection ahead of time and leaves it in the table, where a later fetch finds it
// through ready().
Result<void> Peers::warm(const Peer& peer) {
  if (!valid_key(peer.key)) return std::unexpected(net(std::string(kBadKey)));
  if (peer.key == key()) return std::unexpected(net("this device"));
  auto conn = ready(peer.key, peer.addrs);
  if (!conn) return std::unexpected(net(conn.error().text));
  return {};
}

Result<std::optional<uint64_t>> Peers::fetch(const Peer& peer, std::string_view hash, const Sink& sink,
                                             const Progress& progress, std::optional<uint64_t> expected) {
  if (!is_hex_hash(hash)) return std::unexpected(net("not a blake3"));
  if (!valid_key(peer.key)) return std::unexpected(net(std::string(kBadKey)));
  // A machine without listed addresses can still be reached through the rendezvous, so an empty
  // list is an error just when there is none.
  if (peer.key == key() || (peer.addrs.empty() && !impl_->options.rendezvous))
    return std::unexpected(net("not another device"));
  // Holds the handle until the fetch returns, so forget() or allow() on another thread cannot
  // close the connection under it.
  auto conn = ready(peer.key, peer.addrs);
  if (!conn) return std::unexpected(net(conn.error().text));
  auto r = ask(**conn, hash, sink, progress, impl_->options.ask, expected);
  if (!r) {
    std::lock_guard lock(impl_->outgoing_mu);
    // After a failed request the outgoing connection is not kept for reuse; the next fetch starts
    // with a new one.
    impl_->outgoing.erase(peer.key);
  }
  return r;
}

}  // namespace brisolt::peers
