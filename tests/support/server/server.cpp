/*
 * Runs an HTTP and WebSocket server inside the test process. One thread accepts connections and
 * starts a thread for each; that thread parses requests in serve() and passes plain HTTP ones to
 * dispatch(), which picks a route, takes in the body and chooses an answer. Faults replace the
 * answer in dispatch(), or in serve() bend how it goes out on the socket. Routes, faults, the log
 * and the connection list are shared under mu_, which is not held while route handlers run, so
 * these may call back into the server. Shutting down depends on order: stalls are released first,
 * then the acceptor is joined, then the connections.
 */
#include "support/server/server.h"

#include <sys/socket.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include <algorithm>
#include <cctype>
#include <charconv>

namespace brisolt::testing::server {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;

namespace {

std::string lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Splits at every slash and keeps empty pieces: "/a/b" gives "", "a", "b", and "/a/" gives "",
// "a", "", so a trailing slash makes a different path. The views point into `path`, which must
// outlive them.
std::vector<std::string_view> segments(std::string_view path) {
  std::vector<std::string_view> out;
  size_t start = 0;
  // `<=` rather than `<` yields the empty piece after a final slash, and one empty piece for an
  // empty path.
  while (start <= path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    out.push_back(path.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

// Compares segment by segment, so a {name} covers exactly one segment: "/v1/libraries/{lib}/ops"
// against "/v1/libraries/7/ops" gives lib = "7". Text is compared and captured as sent, with no
// percent-decoding. `params` changes only on success.
bool match(std::string_view pattern, std::string_view path, std::map<std::string, std::string>& params) {
  const auto want = segments(pattern);
  const auto got = segments(path);
  if (want.size() != got.size()) return false;
  std::map<std::string, std::string> found;
  for (size_t i = 0; i < want.size(); ++i) {
    const auto w = want[i];
    if (w.size() >= 2 && w.front() == '{' && w.back() == '}') {
      // A placeholder needs some text: "/v1/libraries//ops" does not match with an empty lib.
      if (got[i].empty()) return false;
      found.emplace(std::string(w.substr(1, w.size() - 2)), std::string(got[i]));
    } else if (w != got[i]) {
      return false;
    }
  }
  params = std::move(found);
  return true;
}

}  // namespace

// Lowers only the name asked for, because serve() stores names already in lower case. The first of
// repeated headers wins, and the pointer lasts only while `headers` is unchanged.
const std::string* Request::header(std::string_view name) const {
  const std::string want = lower(name);
  for (const auto& [k, v] : headers)
    if (k == want) return &v;
  return nullptr;
}

// The scheme is matched with its exact case and one space. "Bearer " with nothing after it gives
// an empty token, not none.
std::optional<std::string> Request::bearer() const {
  const std::string* h = header("authorization");
  if (!h || !h->starts_with("Bearer ")) return std::nullopt;
  return h->substr(7);
}

Response Response::json(const json::Value& v, uint16_t status) {
  Response r;
  r.status = status;
  r.headers.emplace_back("content-type", "application/json");
  r.body = json::to_string(v);
  return r;
}

Response Response::error(uint16_t status, std::string_view message) {
  json::Object o;
  o.push_back(json::Member{"error", json::Value(message)});
  return json(json::Value(std::move(o)), status);
}

Fault Fault::reply(uint16_t status, std::string body) {
  Fault f;
  f.kind = Kind::Reply;
  f.status = status;
  f.body = std::move(body);
  return f;
}

Fault Fault::truncate(size_t keep) {
  Fault f;
  f.kind = Kind::Truncate;
  f.keep = keep;
  return f;
}

Fault Fault::wrong_bytes() {
  Fault f;
  f.kind = Kind::WrongBytes;
  return f;
}

Fault Fault::drop() {
  Fault f;
  f.kind = Kind::Drop;
  return f;
}

Fault Fault::stall(size_t keep) {
  Fault f;
  f.kind = Kind::Stall;
  f.keep = keep;
  return f;
}

// `keep` holds the ceiling here, and it counts the prefix as well as the filler.
Fault Fault::endless(uint16_t status, std::string prefix, size_t ceiling) {
  Fault f;
  f.kind = Kind::Endless;
  f.status = status;
  f.body = std::move(prefix);
  f.keep = ceiling;
  return f;
}

Fault Fault::trickle(uint16_t status, std::string body) {
  Fault f;
  f.kind = Kind::Trickle;
  f.status = status;
  f.body = std::move(body);
  return f;
}

// `io` stands before `acceptor` because the acceptor is built on it and must be destroyed first.
struct AccountServer::Net {
  asio::io_context io;
  tcp::acceptor acceptor{io};
};

// One connection and its thread. It is held by unique_ptr so that its address stays fixed while
// conns_ grows, since serve() works through a raw pointer to it.
struct AccountServer::Conn {
  tcp::socket socket;
  std::thread thread;
  std::atomic<bool> done{false};
  explicit Conn(tcp::socket s) : socket(std::move(s)) {}
};

AccountServer::AccountServer(Options options)
    : options_(std::move(options)), net_(std::make_unique<Net>()), rng_(std::random_device{}()) {
  // The accept thread starts last, once the socket listens and the account routes are in place, so
  // the first client already finds them.
  const tcp::endpoint at(asio::ip::make_address(options_.bind), options_.port);
  net_->acceptor.open(at.protocol());
  net_->acceptor.set_option(tcp::acceptor::reuse_address(true));
  net_->acceptor.bind(at);
  net_->acceptor.listen();
  // Read back from the socket because a requested port of 0 lets the system choose one.
  port_ = net_->acceptor.local_endpoint().port();
  add_account_routes();
  acceptor_ = std::thread([this] { accept_loop(); });
}

AccountServer::~AccountServer() { stop(); }

void AccountServer::stop() {
  // The join below leaves acceptor_ unjoinable, which is what makes a second call return here.
  if (!acceptor_.joinable()) return;
  // Set before the socket is woken, so that accept_loop() sees it when accept() returns and leaves
  // instead of retrying.
  stopping_ = true;
  // A stalled reply waits on a condition variable that no socket shutdown can wake; without this
  // the joins below would hang.
  release_stalls();
  // Wakes the blocked accept() and every blocked read.
  ::shutdown(net_->acceptor.native_handle(), SHUT_RDWR);
  // With the acceptor gone no connection can be added, so the list taken next is complete.
  acceptor_.join();
  std::vector<std::unique_ptr<Conn>> conns;
  {
    std::lock_guard lock(mu_);
    // Moved out so that the joins run without mu_, which the connection threads may still need to
    // finish their requests.
    conns.swap(conns_);
  }
  for (auto& c : conns) ::shutdown(c->socket.native_handle(), SHUT_RDWR);
  for (auto& c : conns) c->thread.join();
}

// Uses the bound port, not the requested one. An IPv6 address is bracketed because its colons
// would otherwise run into the port.
std::string AccountServer::url() const {
  const auto addr = asio::ip::make_address(options_.bind);
  const std::string host = addr.is_v6() ? "[" + addr.to_string() + "]" : addr.to_string();
  return "http://" + host + ":" + std::to_string(port_);
}

void AccountServer::accept_loop() {
  for (;;) {
    boost::system::error_code ec;
    tcp::socket s = net_->acceptor.accept(ec);
    if (stopping_) return;
    if (ec) continue;
    std::lock_guard lock(mu_);
    // Reap finished connections so a long test does not pile up threads.
    std::erase_if(conns_, [](const std::unique_ptr<Conn>& c) {
      if (!c->done) return false;
      // Joining with mu_ held cannot deadlock, because serve() sets `done` as its last step, after
      // its last use of the lock.
      c->thread.join();
      return true;
    });
    auto conn = std::make_unique<Conn>(std::move(s));
    Conn* raw = conn.get();
    // The new thread may run before its Conn is in the list; it only needs `raw`, and it waits at
    // mu_ until this block ends.
    conn->thread = std::thread([this, raw] { serve(raw); });
    conns_.push_back(std::move(conn));
  }
}

// A replaced route keeps its place in the list, and dispatch() takes the first match. Only one of
// the two handlers is ever set. Requests already dispatched hold their own copy and finish with
// the old one.
void AccountServer::route(std::string method, std::string pattern, Handler handler) {
  std::lock_guard lock(mu_);
  for (auto& r : routes_)
    if (r.method == method && r.pattern == pattern) {
      r.handler = std::move(handler);
      r.streamed = nullptr;
      return;
    }
  routes_.push_back(Route{std::move(method), std::move(pattern), std::move(handler), nullptr});
}

void AccountServer::route_streamed(std::string method, std::string pattern, StreamHandler handler) {
  std::lock_guard lock(mu_);
  for (auto& r : routes_)
    if (r.method == method && r.pattern == pattern) {
      r.handler = nullptr;
      r.streamed = std::move(handler);
      return;
    }
  routes_.push_back(Route{std::move(method), std::move(pattern), nullptr, std::move(handler)});
}

void AccountServer::websocket(std::string pattern, WsHandler handler, WsGate gate) {
  std::lock_guard lock(mu_);
  for (auto& r : ws_routes_)
    if (r.pattern == pattern) {
      r.handler = std::move(handler);
      r.gate = std::move(gate);
      return;
    }
  ws_routes_.push_back(WsRoute{std::move(pattern), std::move(handler), std::move(gate)});
}

void AccountServer::fault(std::string method, std::string path, Fault fault) {
  std::lock_guard lock(mu_);
  faults_.emplace_back(std::make_pair(std::move(method), std::move(path)), std::move(fault));
}

void AccountServer::clear_faults() {
  std::lock_guard lock(mu_);
  faults_.clear();
}

// The flag is never lowered again here, and a requested stop cannot be withdrawn, so this also
// covers later stalls and trickles.
void AccountServer::release_stalls() {
  {
    std::lock_guard lock(mu_);
    // Set under mu_ so that a thread between testing the flag and going to sleep cannot miss the
    // wake-up.
    stalls_released_ = true;
  }
  stall_cv_.notify_all();
  trickles_end_.request_stop();
}

// Waits without a timeout on the same condition variable as the stalled replies, for serve() to
// raise the count.
void AccountServer::await_stalled(size_t n) {
  std::unique_lock lock(mu_);
  stall_cv_.wait(lock, [&] { return stalled_ >= n; });
}

size_t AccountServer::stalled() const {
  std::lock_guard lock(mu_);
  return stalled_;
}

std::vector<Request> AccountServer::requests() const {
  std::lock_guard lock(mu_);
  return log_;
}

std::vector<Request> AccountServer::requests(std::string_view method, std::string_view path) const {
  std::lock_guard lock(mu_);
  std::vector<Request> out;
  for (const auto& r : log_)
    if (r.method == method && r.path == path) out.push_back(r);
  return out;
}

void AccountServer::clear_log() {
  std::lock_guard lock(mu_);
  log_.clear();
}

// Takes mu_ for the shared generator, so it must not be called with that lock held. The low four
// bits of each draw pick one digit: 10 gives 'a'.
std::string AccountServer::random_token(size_t hex_chars) {
  static const char digits[] = "0123456789abcdef";
  std::lock_guard lock(mu_);
  std::string s(hex_chars, '0');
  for (auto& c : s) c = digits[rng_() & 15];
  return s;
}

// The first entry that fits wins, so faults on one route are used up in turn. `pattern` is empty
// when no route matched, yet a fault on the literal path still applies.
std::optional<Fault> AccountServer::take_fault(const Request& request, const std::string& pattern) {
  for (auto it = faults_.begin(); it != faults_.end(); ++it) {
    const auto& [method, path] = it->first;
    if (!method.empty() && method != request.method) continue;
    if (path != request.path && path != pattern) continue;
    Fault out = it->second;
    // The copy above is made first because erase() destroys the entry. With a count of 2, the
    // first match leaves 1 and the second reaches 0 and removes it; without a count the entry
    // stays.
    if (it->second.times && --*it->second.times <= 0) faults_.erase(it);
    return out;
  }
  return std::nullopt;
}

std::optional<Response> AccountServer::dispatch(Request& request, const BodyReader& body, std::span<char> scratch,
                                                std::optional<Fault>& fault) {
  Handler handler;
  StreamHandler streamed;
  std::string pattern;
  // Tells a known path with the wrong method (405) from an unknown path (404).
  bool path_known = false;
  {
    std::lock_guard lock(mu_);
    for (const auto& r : routes_) {
      std::map<std::string, std::string> params;
      if (!match(r.pattern, request.path, params)) continue;
      path_known = true;
      if (r.method != request.method) continue;
      // Copied out so that they can run after the lock is released, even if the route is replaced
      // meanwhile.
      handler = r.handler;
      streamed = r.streamed;
      pattern = r.pattern;
      request.params = std::move(params);
      break;
    }
  }
  if (streamed) {
    // The route's reader keeps a body small enough for the log.
    size_t seen = 0;
    // Refers to locals of this block, so a stream handler may use the reader only during its call
    // and not in the handler it returns.
    const BodyReader logged = [&](std::span<char> into) -> std::optional<size_t> {
      auto n = body(into);
      if (!n) return n;
      // The total keeps growing past the limit, so the log copy stays empty from then on. With a 1
      // MiB limit and two 600 KiB pieces, the first is kept and the second empties it; the swap
      // also frees the memory.
      seen += *n;
      if (seen <= options_.logged_body_limit) request.body.append(into.data(), *n);
      else std::string().swap(request.body);
      return n;
    };
    handler = streamed(request, logged);
  }
  if (!streamed)
    if (const std::string* length = request.header("content-length")) {
      size_t n = 0;
      if (std::from_chars(length->data(), length->data() + length->size(), n).ec == std::errc())
        request.body.reserve(std::min(n, options_.body_limit));
    }
  // Whatever the route left unread (all of it for a plain route) is read before the answer.
  for (;;) {
    // Leftover bytes would otherwise be parsed as the next request on a kept-alive connection.
    // `scratch` must not be empty, since a read of 0 means the end.
    auto n = body(scratch);
    if (!n) return std::nullopt;
    if (*n == 0) break;
    if (!streamed) request.body.append(scratch.data(), *n);
  }
  {
    std::lock_guard lock(mu_);
    // Chosen only once the body is complete, so a request cut off partway uses up no fault.
    fault = take_fault(request, pattern);
  }
  if (fault && fault->kind == Fault::Kind::Reply) {
    Response r;
    r.status = fault->status;
    r.headers = fault->headers;
    r.body = fault->body;
    return r;
  }
  // Status 0 is what the log shows for a dropped request; serve() closes without sending it.
  if (fault && fault->kind == Fault::Kind::Drop) return Response{0, {}, {}};
  if (!handler) return Response::error(path_known ? 405 : 404, path_known ? "method not allowed" : "no such route");
  // The other fault kinds still run the handler; serve() applies them to the result.
  return handler(request);
}

void AccountServer::serve(Conn* conn) {
  // Lives across requests because a header read may also pull in body bytes or the start of the
  // next request.
  boost::beast::flat_buffer buffer;
  boost::system::error_code ec;
  // Bodies a route does not read itself pass through this, a piece at a time, never whole.
  std::vector<char> chunk(size_t{1} << 20);
  auto too_large = [&] {
    http::response<http::string_body> res;
    res.result(http::status::payload_too_large);
    res.set(http::field::connection, "close");
    res.body() = R"({"error":"body too large"})";
    res.prepare_payload();
    http::write(conn->socket, res, ec);
  };
  for (;;) {
    // A fresh parser for each request. buffer_body makes it write into memory supplied by the
    // reader instead of storing the body.
    http::request_parser<http::buffer_body> parser;
    parser.body_limit(options_.body_limit);
    http::read_header(conn->socket, buffer, parser, ec);
    // A declared length over the limit fails here, before the body is read. A chunked body shows
    // its size only later, through over_limit.
    if (ec == http::error::body_limit) {
      too_large();
      break;
    }
    if (ec) break;
    auto& req = parser.get();

    Request request;
    request.method = std::string(req.method_string().data(), req.method_string().size());
    const std::string_view target(req.target().data(), req.target().size());
    const auto q = target.find('?');
    // Without a '?' `q` is npos and substr takes the whole target.
    request.path = std::string(target.substr(0, q));
    if (q != std::string_view::npos) request.query = std::string(target.substr(q + 1));
    for (const auto& field : req)
      request.headers.emplace_back(lower(std::string_view(field.name_string().data(), field.name_string().size())),
                                   std::string(field.value().data(), field.value().size()));
    // The peer may already be gone; the error is dropped so that the request is still handled.
    boost::system::error_code ignored;
    const auto peer = conn->socket.remote_endpoint(ignored);
    request.remote = peer.address().to_string();

    // Ends with 0; once failed, fails for good. A body of a declared length is read straight off
    // the socket into the reader's buffer in large pieces (Beast reads 64 KiB a call).
    bool failed = false;
    bool over_limit = false;
    // The sized path bypasses the parser, which then never reports the body as done; `left` marks
    // the end instead. With 10 bytes left and a 4-byte buffer the reads can give 4, 4, 2 and then
    // 0.
    const bool sized = !parser.is_done() && !parser.chunked() && parser.content_length();
    uint64_t left = sized ? *parser.content_length() : 0;
    const BodyReader body = [&](std::span<char> into) -> std::optional<size_t> {
      if (sized) {
        if (failed) return std::nullopt;
        if (left == 0) return 0;
        const size_t want = static_cast<size_t>(std::min<uint64_t>(left, into.size()));
        size_t n = 0;
        // Bytes that came in with the header go first. Taking at most `want` leaves those of a
        // following request in the buffer.
        if (buffer.size() > 0) {
          n = asio::buffer_copy(asio::buffer(into.data(), want), buffer.data());
          buffer.consume(n);
        } else {
          n = conn->socket.read_some(asio::buffer(into.data(), want), ec);
          if (ec) {
            failed = true;
            return std::nullopt;
          }
        }
        left -= n;
        return n;
      }
      while (!failed && !parser.is_done()) {
        req.body().data = into.data();
        req.body().size = into.size();
        http::read(conn->socket, buffer, parser, ec);
        // need_buffer only says that the caller's buffer is full, which is a normal piece and not
        // a failure.
        if (ec == http::error::need_buffer) ec = {};
        if (ec) {
          failed = true;
          over_limit = ec == http::error::body_limit;
          break;
        }
        // The parser lowers `size` to the room still free: 100 offered and 40 free means 60 read.
        // A pass that yields nothing loops again, because returning 0 would signal the end.
        const size_t n = into.size() - req.body().size;
        if (n > 0) return n;
      }
      if (failed) return std::nullopt;
      return 0;
    };

    if (boost::beast::websocket::is_upgrade(req)) {
      WsHandler handler;
      WsGate gate;
      std::optional<Fault> fault;
      {
        std::lock_guard lock(mu_);
        for (const auto& r : ws_routes_) {
          std::map<std::string, std::string> params;
          if (!match(r.pattern, request.path, params)) continue;
          handler = r.handler;
          gate = r.gate;
          request.params = std::move(params);
          fault = take_fault(request, r.pattern);
          break;
        }
      }
      // The gate asks the server's own state (callers, libraries), so it runs outside the lock.
      if (handler && gate && !(fault && fault->kind == Fault::Kind::Reply)) {
        if (auto refused = gate(request)) {
          // A refusal by the gate is recast as a Reply fault, so both kinds share the reply below.
          fault = Fault::reply(refused->status, refused->body);
          fault->headers = refused->headers;
        }
      }
      {
        std::lock_guard lock(mu_);
        request.status = !handler ? 404 : fault && fault->kind == Fault::Kind::Reply ? fault->status : 101;
        // Logged before the handshake is answered, so a client that has connected finds its
        // request in the log.
        log_.push_back(request);
      }
      if (request.status != 101) {
        http::response<http::string_body> res;
        res.version(req.version());
        res.result(request.status);
        if (fault)
          for (const auto& [k, v] : fault->headers) res.set(k, v);
        // `fault` can be set here only for a refusal; an unknown path never reaches take_fault()
        // and gets the 404 text.
        res.body() = fault ? fault->body : R"({"error":"no such route"})";
        res.keep_alive(false);
        res.prepare_payload();
        http::write(conn->socket, res, ec);
        break;
      }
      // The stream only borrows the socket. Conn still owns it, so stop() can shut it down and
      // fail a blocked read in the handler.
      WebSocket ws(conn->socket);
      ws.accept(req, ec);
      if (!ec) handler(request, ws);
      break;
    }

    std::optional<Fault> fault;
    auto answered = dispatch(request, body, chunk, fault);
    if (!answered) {
      // Only an oversized body gets an answer; otherwise the read failed and the connection just
      // ends. Neither is logged.
      if (over_limit) too_large();
      break;
    }
    Response& response = *answered;
    request.status = response.status;
    {
      std::lock_guard lock(mu_);
      // Logged before anything is written, so a test holding the reply, or waiting on a stall, can
      // already see the request.
      log_.push_back(request);
    }
    if (fault && fault->kind == Fault::Kind::Drop) break;

    if (fault && fault->kind == Fault::Kind::Endless) {
      // No length: the body ends only when the connection does.
      std::string head = "HTTP/1.1 " + std::to_string(fault->status) + " Hostile\r\nconnection: close\r\n";
      for (const auto& [k, v] : fault->headers) head += k + ": " + v + "\r\n";
      head += "\r\n";
      asio::write(conn->socket, asio::buffer(head), ec);
      std::string piece = fault->body;
      // The first piece is the prefix padded to at least 65536 bytes. With a 10-byte prefix and a
      // ceiling of 100000, the writes are 65536 and then 34464 bytes.
      piece.resize(std::max<size_t>(piece.size(), 1 << 16), ' ');
      size_t sent = 0;
      while (!ec && sent < fault->keep && !stopping_) {
        const size_t n = std::min(piece.size(), fault->keep - sent);
        const size_t wrote = asio::write(conn->socket, asio::buffer(piece.data(), n), ec);
        sent += wrote;
        endless_bytes_ += wrote;
        // True after the first write, when the prefix has gone out; from then on the piece is all
        // spaces.
        if (sent == wrote) piece.assign(piece.size(), ' ');
      }
      break;
    }
    if (fault && fault->kind == Fault::Kind::Trickle) {
      http::response<http::empty_body> head;
      head.version(req.version());
      head.result(fault->status);
      for (const auto& [k, v] : fault->headers) head.set(k, v);
      // Set after the fault's own headers, so the length of the real body wins over one given
      // there.
      head.content_length(fault->body.size());
      http::response_serializer<http::empty_body> sr{head};
      http::write_header(conn->socket, sr, ec);
      const std::stop_token end = trickles_end_.get_token();
      for (size_t i = 0; !ec && i < fault->body.size() && !stopping_; ++i) {
        asio::write(conn->socket, asio::buffer(fault->body.data() + i, 1), ec);
        if (ec) break;
        ++trickled_bytes_;
        // The pause follows each byte, the last included, before the connection closes. It runs on
        // the server's clock, so a test that supplies the clock sets the pace, and the stop token
        // can cut it short.
        if (!options_.clock.wait_until(options_.clock.now() + std::chrono::seconds(1), end)) break;
      }
      break;
    }
    if (fault && fault->kind == Fault::Kind::WrongBytes)
      for (auto& c : response.body) c = static_cast<char>(~static_cast<unsigned char>(c));

    http::response<http::string_body> res;
    res.version(req.version());
    res.result(response.status);
    for (const auto& [k, v] : response.headers) res.set(k, v);
    res.keep_alive(req.keep_alive());
    if (fault && (fault->kind == Fault::Kind::Truncate || fault->kind == Fault::Kind::Stall)) {
      // The head promises the whole body; the connection ends partway through it.
      http::response<http::empty_body> head;
      head.version(req.version());
      head.result(response.status);
      for (const auto& [k, v] : response.headers) head.set(k, v);
      head.content_length(response.body.size());
      http::response_serializer<http::empty_body> sr{head};
      http::write_header(conn->socket, sr, ec);
      if (!ec)
        asio::write(conn->socket, asio::buffer(response.body.data(), std::min(fault->keep, response.body.size())), ec);
      if (fault->kind == Fault::Kind::Stall) {
        std::unique_lock lock(mu_);
        ++stalled_;
        // Wakes await_stalled(). It must be notify_all, because other stalled replies wait on the
        // same condition variable and a single wake-up could go to one of them.
        stall_cv_.notify_all();
        // Gives up mu_ while waiting, so other connections carry on. If stalls were already
        // released it returns at once.
        stall_cv_.wait(lock, [&] { return stalls_released_; });
        --stalled_;
      }
      break;
    }
    res.body() = std::move(response.body);
    res.prepare_payload();
    http::write(conn->socket, res, ec);
    if (ec || !req.keep_alive()) break;
  }
  // Shut down but not closed: the descriptor stays open until the Conn is destroyed after its
  // join, so stop() can still use the handle.
  conn->socket.shutdown(tcp::socket::shutdown_both, ec);
  conn->done = true;
}

}  // namespace brisolt::testing::server
