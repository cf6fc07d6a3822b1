// A loopback account server for tests, on Boost.Beast alone: the HTTP API (and, later, the
// WebSockets that must answer on the same host and port), with a request log to assert on and
// fault hooks per route. Written from the requests and replies the sync client sends and reads.
//
//   AccountServer server;                        // 127.0.0.1, a free port
//   auto token = server.add_device("a@b.c");     // a linked machine's device token
//   server.fault("POST", "/v1/auth/access", Fault::reply(503).header("retry-after", "5"));
//   ... requests against server.url() ...
//   server.requests("POST", "/v1/auth/access");  // what came in
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/websocket/stream_fwd.hpp>

#include "base/clock.h"
#include "base/json.h"

namespace brisolt::testing::server {

using Headers = std::vector<std::pair<std::string, std::string>>;

struct Request {
  std::string method;
  std::string path;   // the target before '?'
  std::string query;  // after '?', as sent
  Headers headers;    // names in lower case, in the order sent
  std::string body;
  std::string remote;                         // the peer's IP address
  std::map<std::string, std::string> params;  // the route's {name} segments
  uint16_t status = 0;                        // in the log: the status replied

  const std::string* header(std::string_view name) const;
  // The token after "Bearer " in the authorization header.
  std::optional<std::string> bearer() const;
};

struct Response {
  uint16_t status = 200;
  Headers headers;
  std::string body;

  static Response json(const json::Value& v, uint16_t status = 200);
  // {"error": message}
  static Response error(uint16_t status, std::string_view message);
  Response& header(std::string name, std::string value) {
    headers.emplace_back(std::move(name), std::move(value));
    return *this;
  }
};

using Handler = std::function<Response(const Request&)>;

// A request body read as it arrives, straight into the caller's buffer (not empty): the bytes
// read (0 only at the end), or none when the sender stopped partway.
using BodyReader = std::function<std::optional<size_t>(std::span<char> into)>;
// A route that takes its body piece by piece instead of whole in `Request::body`. It reads what
// it wants and returns the handler that answers once the whole request is in; that handler is
// dropped, never run, when the body ends early or a fault answers instead. Bodies up to
// `Options::logged_body_limit` are still kept in the log.
using StreamHandler = std::function<Handler(Request&, const BodyReader&)>;

// A WebSocket on the same host and port as the HTTP API; the connection ends when its handler
// returns (or the server is destroyed, which fails every blocked read).
using WebSocket = boost::beast::websocket::stream<boost::asio::ip::tcp::socket&>;
using WsHandler = std::function<void(const Request&, WebSocket&)>;
// Looks at an upgrade request first: a response refuses it with that status and body.
using WsGate = std::function<std::optional<Response>(const Request&)>;

// What a route does instead of (or to) its reply, for a number of requests or for all.
struct Fault {
  enum class Kind {
    Reply,       // answer `status`, `headers`, `body` instead of the route
    Truncate,    // the route's reply, but the connection closes after `keep` body bytes
    WrongBytes,  // the route's reply with every body byte changed
    Drop,        // the connection closes with no reply; the route never sees the request
    Stall,       // the route's head and `keep` body bytes, then nothing until release_stalls()
    Endless,     // `status` and `headers`, then `body` and filler with no end, up to `keep` bytes
    Trickle,     // `status`, `headers` and the length of `body`, then its bytes one a second (server clock)
  };
  Kind kind = Kind::Reply;
  uint16_t status = 500;
  Headers headers;
  std::string body;
  size_t keep = 0;
  std::optional<int> times;  // none: every request

  static Fault reply(uint16_t status, std::string body = {});
  static Fault truncate(size_t keep);
  static Fault wrong_bytes();
  static Fault drop();
  static Fault stall(size_t keep);
  // A hostile reply: `prefix`, then spaces for as long as the client reads, or `ceiling` bytes.
  static Fault endless(uint16_t status, std::string prefix, size_t ceiling);
  // A slow server: the head promises `body`, whose bytes follow one per second of the server's
  // clock until it ends, the client goes, or release_stalls().
  static Fault trickle(uint16_t status, std::string body);
  Fault& header(std::string name, std::string value) {
    headers.emplace_back(std::move(name), std::move(value));
    return *this;
  }
  Fault& count(int n) {
    times = n;
    return *this;
  }
  Fault& once() { return count(1); }
};

struct Options {
  std::string bind = "127.0.0.1";  // the namespace tests pass an address of their own
  uint16_t port = 0;               // 0: a free port
  size_t body_limit = size_t{128} << 20;
  size_t logged_body_limit = size_t{1} << 20;   // of streamed bodies; longer ones are logged empty
  base::Steady clock = base::Steady::system();  // token and link-code expiry
};

class AccountServer {
 public:
  explicit AccountServer(Options options = {});
  ~AccountServer();
  AccountServer(const AccountServer&) = delete;
  // Stops taking connections and waits for the requests under way: after it no handler runs, so
  // the stores its routes use can be saved and go. Called again, or by the destructor, it does nothing.
  void stop();
  AccountServer& operator=(const AccountServer&) = delete;

  // "http://127.0.0.1:PORT" (IPv6 hosts in brackets), no trailing slash.
  std::string url() const;
  uint16_t port() const { return port_; }

  // Adds or replaces the handler of `method` and `pattern` ("/v1/libraries/{lib}/ops").
  void route(std::string method, std::string pattern, Handler handler);
  void route_streamed(std::string method, std::string pattern, StreamHandler handler);
  // Adds or replaces the WebSocket at `pattern`; the upgrade request is logged as GET with
  // status 101, and a Reply fault on it refuses the upgrade with its status.
  void websocket(std::string pattern, WsHandler handler, WsGate gate = {});

  // A fault on requests whose method matches (empty: any) and whose path or route pattern is
  // `path`. Faults on one route apply in the order added.
  void fault(std::string method, std::string path, Fault fault);
  void clear_faults();
  // Ends every stalled reply (their connections close) and lets later stalls end at once.
  void release_stalls();
  // Replies stalled right now.
  size_t stalled() const;
  // Blocks until at least `n` replies are stalled at once.
  void await_stalled(size_t n);
  // Body bytes the Endless faults have written so far (what the clients took, plus what the
  // sockets' buffers held when they stopped reading).
  uint64_t endless_bytes() const { return endless_bytes_.load(); }
  // Body bytes the Trickle faults have written so far.
  uint64_t trickled_bytes() const { return trickled_bytes_.load(); }

  // Every request so far, in arrival order; or those of one method and path.
  std::vector<Request> requests() const;
  std::vector<Request> requests(std::string_view method, std::string_view path) const;
  void clear_log();

  // ---- accounts, devices, tokens, link codes, libraries ------------------------------------

  // A linked machine of the account `email` (made when new); its device token.
  std::string add_device(const std::string& email, const std::string& name = "Test Mac",
                         const std::string& device_id = {});
  // The device id the server knows for a device token (empty when unknown).
  std::string device_id(const std::string& device_token) const;
  void add_library(const std::string& email, const std::string& id, const std::string& name);
  std::vector<std::pair<std::string, std::string>> libraries(const std::string& email) const;
  void revoke(const std::string& device_token);
  // Approves a link code as the account's web page would; false for an unknown or lapsed code.
  bool approve(const std::string& code, const std::string& email);
  // Every code handed out from now on comes approved for `email` (empty: none), as if a person
  // approved it at once.
  void set_auto_approve(const std::string& email);
  // Codes handed out and neither approved nor lapsed, oldest first.
  std::vector<std::string> pending_codes() const;

  // What "/v1/auth/access" grants, and how link codes behave (seconds).
  void set_access_ttl(uint64_t seconds);
  void set_link_timing(uint64_t interval, uint64_t expires_in);
  // Access tokens issued so far and still honoured.
  size_t live_access_tokens() const;

  // For routes added by other test files: who the access token of a request belongs to.
  struct Caller {
    std::string email;
    std::string device_id;
    std::string device_token;
  };
  std::optional<Caller> caller(const Request& request) const;

  std::string random_token(size_t hex_chars = 32);
  const base::Steady& clock() const { return options_.clock; }

  // What a restart keeps: devices (their tokens, ids, names, keys), revocations and libraries.
  // Access tokens and link codes are not kept: a device asks for a fresh access token.
  json::Value save_state() const;
  // Adds what save_state gave; throws on a malformed state.
  void load_state(const json::Value& state);

 private:
  struct Route {
    std::string method;
    std::string pattern;
    Handler handler;
    StreamHandler streamed;
  };
  struct Conn;
  struct Device {
    std::string email;
    std::string id;
    std::string name;
    std::string key;
    std::vector<std::string> addrs;
    uint64_t seen = 0;
    bool announced = false;
  };
  struct Access {
    std::string device_token;
    base::SteadyTime expires;
  };
  struct Link {
    std::string code;
    std::string poll;
    std::string device;
    std::string name;
    base::SteadyTime expires;
    std::optional<std::string> approved_by;
  };

  void accept_loop();
  void serve(Conn* conn);
  // Takes the request's body (through the route's own reader when it streams), then finds the
  // fault and answers; none when the body ended early. The fault comes back too.
  // `scratch` takes the bytes that the route does not read itself.
  std::optional<Response> dispatch(Request& request, const BodyReader& body, std::span<char> scratch,
                                   std::optional<Fault>& fault);
  // The first fault for a request on a route pattern, used up by one; call with mu_ held.
  std::optional<Fault> take_fault(const Request& request, const std::string& pattern);
  void add_account_routes();

  Options options_;
  uint16_t port_ = 0;
  struct Net;
  std::unique_ptr<Net> net_;
  std::thread acceptor_;
  std::atomic<bool> stopping_{false};
  std::atomic<uint64_t> endless_bytes_{0};
  std::atomic<uint64_t> trickled_bytes_{0};
  std::stop_source trickles_end_;  // requested by release_stalls()

  mutable std::mutex mu_;  // everything below
  std::vector<Route> routes_;
  struct WsRoute {
    std::string pattern;
    WsHandler handler;
    WsGate gate;
  };
  std::vector<WsRoute> ws_routes_;
  std::vector<std::pair<std::pair<std::string, std::string>, Fault>> faults_;
  std::vector<Request> log_;
  std::condition_variable stall_cv_;
  bool stalls_released_ = false;
  size_t stalled_ = 0;
  std::vector<std::unique_ptr<Conn>> conns_;
  std::mt19937_64 rng_;
  std::map<std::string, Device> devices_;  // by device token
  std::map<std::string, bool> revoked_;
  std::map<std::string, Access> access_;                                               // by access token
  std::map<std::string, std::vector<std::pair<std::string, std::string>>> libraries_;  // by e-mail
  std::vector<Link> links_;
  uint64_t access_ttl_ = 3600;
  uint64_t link_interval_ = 5;
  uint64_t link_ttl_ = 600;
  std::string auto_approve_;
};

}  // namespace brisolt::testing::server
