/*
 * Carries keyed datagrams over a WebSocket that a thread of its own opens while somebody wants it.
 * The handles and the thread share one Inner: `send` fills the outbound queue, `want` sets how
 * long the socket is needed, and `receive` empties the inbound queue. The thread waits for a wish,
 * asks for a request, opens the socket step by step and lets a Session move both queues until the
 * wish runs out or the socket fails. Separate mutexes guard the wish, each queue and the running
 * I/O context. The last handle to go stops that context and joins the thread.
 */
#include "peers/transport.h"

#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include <fmt/format.h>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/steady_timer.hpp>

#include "base/log.h"
#include "base/thread.h"
#include "peers/ws_client.h"

namespace brisolt::peers {

namespace net_ = boost::asio;

namespace {

std::shared_ptr<spdlog::logger> log() {
  static auto l = base::logger("brisolt_peers::transport");
  return l;
}

}  // namespace

std::optional<WsUrl> parse_ws_url(const std::string& text) {
  WsUrl u;
  std::string rest;
  if (text.starts_with("ws://")) {
    rest = text.substr(5);
  } else if (text.starts_with("wss://")) {
    u.secure = true;
    rest = text.substr(6);
  } else {
    return std::nullopt;
  }
  const auto slash = rest.find('/');
  std::string authority = rest.substr(0, slash);
  u.target = slash == std::string::npos ? "/" : rest.substr(slash);
  // An IPv6 literal has colons of its own, so its port is looked for only behind the closing
  // bracket.
  if (authority.starts_with("[")) {
    const auto close = authority.find(']');
    if (close == std::string::npos) return std::nullopt;
    u.host = authority.substr(1, close - 1);
    if (close + 1 < authority.size() && authority[close + 1] == ':') u.port = authority.substr(close + 2);
  } else {
    const auto colon = authority.rfind(':');
    u.host = authority.substr(0, colon);
    if (colon != std::string::npos) u.port = authority.substr(colon + 1);
  }
  if (u.host.empty()) return std::nullopt;
  // Also covers an authority that ends in a bare colon, such as "host:".
  if (u.port.empty()) u.port = u.secure ? "443" : "80";
  return u;
}

// Names other than "localhost" are not looked up: whatever isn't an address literal counts as
// remote.
bool is_loopback_host(const std::string& host) {
  if (host == "localhost") return true;
  boost::system::error_code ec;
  const auto addr = net_::ip::make_address(host, ec);
  return !ec && addr.is_loopback();
}

struct Rendezvous::Inner {
  Key own{};
  RequestFn request;
  RendezvousOptions options;

  std::mutex want_mu;
  std::condition_variable want_cv;
  // Under `want_mu`. None or a time in the past means that the socket is not wanted.
  std::optional<std::chrono::steady_clock::time_point> wanted_until;
  // Counted apart from the shared_ptr, whose own count also includes the reference the thread
  // holds while it works.
  std::atomic<int> handles{1};

  mutable std::mutex out_mu;
  std::deque<std::pair<Key, std::vector<uint8_t>>> outbound;

  std::mutex in_mu;
  std::deque<std::pair<Key, std::vector<uint8_t>>> inbound;
  std::function<void()> wake;  // under in_mu

  // Messages written plus binary messages received with a datagram in them, including those
  // dropped because the inbound queue was full.
  std::atomic<uint64_t> packets{0};
  std::atomic<bool> open{false};
  std::thread thread;

  // The I/O context the thread runs right now, so that the last handle's drop can stop it
  // instead of waiting out a silent server.
  std::mutex ioc_mu;
  // This and `stopping` are under `ioc_mu`. The pointer is set only while `run_socket` has a
  // context alive; `stopping` never goes back to false.
  net_::io_context* ioc = nullptr;
  bool stopping = false;

  // The caller must hold `want_mu`.
  bool wanted_now() { return wanted_until && *wanted_until >= std::chrono::steady_clock::now(); }
};

namespace {

// One open socket: reads continuously, sends the queue every round, closes when no longer
// wanted or on any error. Timeouts never touch the stream: nothing here reads with a deadline.
class Session {
 public:
  Session(WsClient& ws, Rendezvous::Inner& inner, net_::io_context& ioc) : ws_(ws), inner_(inner), timer_(ioc) {}

  // Only starts the first read and the first round; the handlers run once the caller runs the
  // context. They capture `this`, so the session must stay until the context is drained.
  void start() {
    read();
    tick();
  }

 private:
  void read() {
    ws_.async_read([this](boost::system::error_code ec) {
      if (ec) return stop();
      const auto data = ws_.data();
      // A message of 32 bytes or fewer has no datagram behind the key and is skipped.
      if (ws_.got_binary() && data.size() > 32) {
        inner_.packets.fetch_add(1);
        Key from;
        std::copy(data.begin(), data.begin() + 32, from.begin());
        std::vector<uint8_t> datagram(data.begin() + 32, data.end());
        std::lock_guard lock(inner_.in_mu);
        // A full queue drops the datagram that just came, whereas `send` drops the oldest one.
        if (inner_.inbound.size() < kRendezvousQueue) {
          inner_.inbound.emplace_back(from, std::move(datagram));
          // Runs with `in_mu` held, so the callback must not call `receive` or `on_receive`, which
          // take the same mutex.
          if (inner_.wake) inner_.wake();
        }
      }
      // Without this the next message would be appended behind the present one and read as part of
      // it.
      ws_.consume();
      read();
    });
  }

  void tick() {
    if (stopped_) return;
    {
      std::lock_guard lock(inner_.want_mu);
      if (!inner_.wanted_now()) return stop();
    }
    // While a write is under way the entries stay in `outbound`, where `send` can still discard
    // the oldest.
    if (!writing_) {
      std::lock_guard lock(inner_.out_mu);
      while (!inner_.outbound.empty()) {
        auto& [key, datagram] = inner_.outbound.front();
        // The receiver's key goes in front: a datagram of 1200 bytes becomes a frame of 1232.
        std::vector<uint8_t> frame(key.begin(), key.end());
        frame.insert(frame.end(), datagram.begin(), datagram.end());
        pending_.push_back(std::move(frame));
        inner_.outbound.pop_front();
      }
      if (!pending_.empty()) write();
    }
    timer_.expires_after(inner_.options.round);
    timer_.async_wait([this](boost::system::error_code ec) {
      if (!ec) tick();
    });
  }

  // Sends `pending_` one frame at a time, as Beast allows one write at once. The front frame is
  // popped only in the handler because the write reads from its memory until then.
  void write() {
    writing_ = true;
    ws_.async_write(pending_.front(), false, [this](boost::system::error_code ec) {
      writing_ = false;
      if (ec) return stop();
      inner_.packets.fetch_add(1);
      pending_.pop_front();
      if (!pending_.empty() && !stopped_) write();
    });
  }

  // Closing the socket ends the pending read and write with an error, and their handlers come back
  // here; the flag makes those later calls do nothing.
  void stop() {
    if (stopped_) return;
    stopped_ = true;
    timer_.cancel();
    ws_.shutdown_and_close();
  }

  WsClient& ws_;
  Rendezvous::Inner& inner_;
  net_::steady_timer timer_;
  std::deque<std::vector<uint8_t>> pending_;
  bool writing_ = false;
  bool stopped_ = false;
};

// Runs the context until it has no work left; false without running it when the drop has
// asked the thread to stop (or once it stops it meanwhile).
bool run_unless_stopping(Rendezvous::Inner& inner, net_::io_context& ioc) {
  {
    // The check and the restart share the lock with the destructor's stop. Otherwise a stop
    // falling between them would be undone by the restart, and the run would go on. A stop after
    // the restart makes the run return at once.
    std::lock_guard lock(inner.ioc_mu);
    if (inner.stopping) return false;
    ioc.restart();
  }
  ioc.run();
  return true;
}

// Runs the context until the one operation `start` begins has finished. A stop leaves it
// unfinished: the socket is closed and the operation drained, so nothing refers to this frame.
boost::system::error_code step(Rendezvous::Inner& inner, WsClient& ws, net_::io_context& ioc,
                               const std::function<void(WsClient::Done)>& start) {
  boost::system::error_code ec;
  bool finished = false;
  start([&](boost::system::error_code e) {
    ec = e;
    finished = true;
  });
  run_unless_stopping(inner, ioc);
  // An operation that finished reports its own result, even if a stop came in the meantime.
  if (finished) return ec;
  ws.shutdown_and_close();
  ioc.restart();
  ioc.run();
  return net_::error::operation_aborted;
}

Result<void> open_and_run(WsClient& ws, net_::io_context& ioc, const RendezvousRequest& req, Rendezvous::Inner& inner) {
  if (auto ec = ws.resolve(); ec) return std::unexpected(net(ec.message()));
  // Each step of the opening has its deadline, so a server that accepts and stays silent
  // neither holds the thread nor the drop that waits for it.
  ws.expires_after(inner.options.open_limit);
  if (auto ec = step(inner, ws, ioc, [&](WsClient::Done d) { ws.async_connect(std::move(d)); }); ec) {
    return std::unexpected(net(ec.message()));
  }
  if (ws.secure()) {
    ws.expires_after(inner.options.open_limit);
    if (auto ec = step(inner, ws, ioc, [&](WsClient::Done d) { ws.async_tls_handshake(std::move(d)); }); ec) {
      return std::unexpected(net(ec.message()));
    }
  }
  ws.expires_after(inner.options.open_limit);
  unsigned status = 0;
  const auto ec = step(inner, ws, ioc, [&](WsClient::Done d) {
    ws.async_handshake(req.headers, [&status, d = std::move(d)](boost::system::error_code e, unsigned s) {
      status = s;
      d(e);
    });
  });
  if (ec) {
    // The status is set only when the server declined the upgrade, and it tells more than the
    // error: a 401 gives "the server answered 401".
    if (status != 0) return std::unexpected(net(fmt::format("the server answered {}", status)));
    return std::unexpected(net(ec.message()));
  }
  ws.expires_never();
  inner.open = true;
  log()->debug("rendezvous socket open");
  Session session(ws, inner, ioc);
  session.start();
  // Returns when the session has closed and no work is left, or when the last handle stops the
  // context.
  run_unless_stopping(inner, ioc);
  // A stop leaves the session's operations pending: they end here, before the session goes.
  ws.shutdown_and_close();
  // A stopped context would return from run at once, without calling the handlers still due.
  ioc.restart();
  ioc.run();
  // Success means that the socket was open, however it ended; only a failed opening is an error,
  // which `socket_loop` answers with a pause.
  return {};
}

Result<void> run_socket(Rendezvous::Inner& inner, const RendezvousRequest& req) {
  const auto url = parse_ws_url(req.url);
  if (!url) return std::unexpected(net("not a WebSocket URL: " + req.url));
  // Checked before anything connects, so the request's headers don't cross a network in plain
  // text.
  if (!url->secure && !is_loopback_host(url->host) && !inner.options.allow_plain_anywhere) {
    return std::unexpected(net("plain ws:// is only for this machine: " + url->host));
  }
  // Declared before the client, which refers to it and so must be destroyed first.
  net_::io_context ioc;
  WsClient ws(ioc, *url);
  {
    std::lock_guard lock(inner.ioc_mu);
    inner.ioc = &ioc;
  }
  auto r = open_and_run(ws, ioc, req, inner);
  std::lock_guard lock(inner.ioc_mu);
  // Cleared under the lock before the context is destroyed, so the destructor can't stop one that
  // is gone.
  inner.ioc = nullptr;
  return r;
}

// Takes a weak pointer and locks it anew each time round, so the thread doesn't keep the state
// alive between rounds.
void socket_loop(std::weak_ptr<Rendezvous::Inner> weak) {
  base::set_thread_name("rendezvous");
  for (;;) {
    auto inner = weak.lock();
    if (!inner) return;
    {
      std::unique_lock lock(inner->want_mu);
      while (!inner->wanted_now()) {
        inner->wanted_until.reset();
        if (inner->handles.load() == 0) return;
        // The predicate is tested under `want_mu`, so a wish made just before the wait isn't
        // missed.
        inner->want_cv.wait_for(lock, inner->options.idle_wait,
                                [&] { return inner->handles.load() == 0 || inner->wanted_now(); });
        if (inner->handles.load() == 0) return;
      }
    }
    if (inner->handles.load() == 0) return;
    // Called without a lock before each opening, so every connection gets a fresh URL and headers.
    // None leads to the same pause as a failure.
    auto req = inner->request ? inner->request() : std::nullopt;
    if (req) {
      auto r = run_socket(*inner, *req);
      if (!r) {
        log()->info("couldn't open the rendezvous socket: {}", r.error().text);
      } else {
        inner->open = false;
        log()->debug("rendezvous socket closed packets={}", inner->packets.load());
        continue;  // reconnects at once while still wanted
      }
    }
    std::unique_lock lock(inner->want_mu);
    // A new wish doesn't shorten this pause; only the last handle's going does.
    inner->want_cv.wait_for(lock, inner->options.retry_after, [&] { return inner->handles.load() == 0; });
  }
}

}  // namespace

Rendezvous::Rendezvous(const Key& own, RequestFn request, RendezvousOptions options)
    : inner_(std::make_shared<Inner>()) {
  inner_->own = own;
  inner_->request = std::move(request);
  inner_->options = options;
  // Without the thread nothing travels through the server; sends are then discarded as if
  // never wanted, and the failure is logged.
  try {
    inner_->thread = std::thread(socket_loop, std::weak_ptr<Inner>(inner_));
  } catch (const std::system_error& e) {
    log()->warn("couldn't start the rendezvous thread: {}", e.what());
  }
}

Rendezvous::Rendezvous(const Rendezvous& other) : inner_(other.inner_) { inner_->handles.fetch_add(1); }

Rendezvous::~Rendezvous() {
  // fetch_sub gives the value before the subtraction, so 1 means this was the last handle.
  if (inner_->handles.fetch_sub(1) != 1) return;
  {
    // The count is already zero here. Taking the mutex before notifying means the thread either
    // sees the zero or is already waiting, so the wake-up can't be lost.
    std::lock_guard lock(inner_->want_mu);
    inner_->wanted_until.reset();
    inner_->want_cv.notify_all();
  }
  {
    std::lock_guard lock(inner_->ioc_mu);
    inner_->stopping = true;
    if (inner_->ioc) inner_->ioc->stop();
  }
  // The thread sees the last handle go at its next wait or round (15 ms while open).
  if (inner_->thread.joinable()) {
    // The last handle may go on the thread itself, for instance inside a callback, and a thread
    // can't join itself.
    if (inner_->thread.get_id() == std::this_thread::get_id()) {
      inner_->thread.detach();
    } else {
      inner_->thread.join();
    }
  }
}

void Rendezvous::want() {
  std::lock_guard lock(inner_->want_mu);
  inner_->wanted_until = std::chrono::steady_clock::now() + inner_->options.wanted_for;
  inner_->want_cv.notify_all();
}

CustomAddr Rendezvous::local_address() const {
  return CustomAddr{kRendezvousId, std::vector<uint8_t>(inner_->own.begin(), inner_->own.end())};
}

Result<void> Rendezvous::send(const CustomAddr& to, std::span<const uint8_t> contents, std::optional<size_t> segment) {
  if (!is_valid_send_address(to)) return std::unexpected(Error::io_text("not a rendezvous address"));
  {
    std::lock_guard lock(inner_->want_mu);
    if (!inner_->wanted_now()) return {};
  }
  Key key;
  std::copy(to.bytes.begin(), to.bytes.end(), key.begin());
  // 3000 bytes with a segment of 1200 make entries of 1200, 1200 and 600. The minimum of 1 keeps
  // the loop advancing; empty contents queue nothing.
  const size_t step = segment ? std::max<size_t>(*segment, 1) : std::max<size_t>(contents.size(), 1);
  std::lock_guard lock(inner_->out_mu);
  for (size_t off = 0; off < contents.size(); off += step) {
    if (inner_->outbound.size() >= kRendezvousQueue) inner_->outbound.pop_front();
    const auto part = contents.subspan(off, std::min(step, contents.size() - off));
    inner_->outbound.emplace_back(key, std::vector<uint8_t>(part.begin(), part.end()));
  }
  return {};
}

std::vector<std::pair<Key, std::vector<uint8_t>>> Rendezvous::receive(size_t max) {
  std::vector<std::pair<Key, std::vector<uint8_t>>> out;
  std::lock_guard lock(inner_->in_mu);
  while (out.size() < max && !inner_->inbound.empty()) {
    out.push_back(std::move(inner_->inbound.front()));
    inner_->inbound.pop_front();
  }
  return out;
}

void Rendezvous::on_receive(std::function<void()> wake) {
  // The thread holds this mutex during the callback, so taking it waits for a running one to
  // return.
  std::lock_guard lock(inner_->in_mu);
  inner_->wake = std::move(wake);
}

bool Rendezvous::open() const { return inner_->open.load(); }
uint64_t Rendezvous::packets() const { return inner_->packets.load(); }
// Frames a session has already taken over for writing are not counted.
size_t Rendezvous::queued() const {
  std::lock_guard lock(inner_->out_mu);
  return inner_->outbound.size();
}

std::string Rendezvous::debug() const {
  return fmt::format("Rendezvous {{ inner: Rendezvous {{ open: {} }} }}", inner_->open.load());
}

}  // namespace brisolt::peers
