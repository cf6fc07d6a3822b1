// The loopback account server's own behaviour that the sync tests do not reach: WebSockets on the
// HTTP port, refused upgrades, and shutting down with sockets still open.
#include "support/server/server.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include <boost/asio/connect.hpp>
#include <boost/asio/read.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

namespace brisolt::testing::server {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;

// A blocking WebSocket client. Its calls are all synchronous, so nothing has to run the
// io_context.
struct Client {
  asio::io_context io;
  beast::websocket::stream<tcp::socket> ws{io};

  boost::system::error_code open(const AccountServer& server, const std::string& target) {
    boost::system::error_code ec;
    ws.next_layer().connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), server.port()), ec);
    if (ec) return ec;
    // Adds the headers to the upgrade request itself, where the server can log them and the test
    // below can look for them.
    ws.set_option(beast::websocket::stream_base::decorator([](beast::websocket::request_type& req) {
      req.set(beast::http::field::authorization, "Bearer access-1");
      req.set("x-device", "device-1");
    }));
    // Any answer other than a switch to WebSocket comes back as an error, which is how the tests
    // see a refusal.
    ws.handshake("127.0.0.1:" + std::to_string(server.port()), target, ec);
    return ec;
  }
  // A failure is returned as text starting with "error: ", so a test can compare either outcome as
  // a string.
  std::string read() {
    beast::flat_buffer buf;
    boost::system::error_code ec;
    ws.read(buf, ec);
    return ec ? "error: " + ec.message() : beast::buffers_to_string(buf.data());
  }
};

TEST(AccountServer, WebSocketsOnTheHttpPort) {
  AccountServer server;
  // The handler greets first and then echoes one message, which shows that the path parameter
  // arrives and that both directions work.
  server.websocket("/v1/libraries/{lib}/live", [](const Request& r, WebSocket& ws) {
    boost::system::error_code ec;
    ws.write(asio::buffer("hello " + r.params.at("lib")), ec);
    beast::flat_buffer buf;
    ws.read(buf, ec);
    if (!ec) ws.write(buf.data(), ec);
  });

  Client c;
  ASSERT_FALSE(c.open(server, "/v1/libraries/L1/live"));
  EXPECT_EQ(c.read(), "hello L1");
  c.ws.write(asio::buffer(std::string("ping")));
  EXPECT_EQ(c.read(), "ping");
  const auto log = server.requests("GET", "/v1/libraries/L1/live");
  // The upgrade is logged as one ordinary request with status 101; the messages after it add no
  // entries.
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].status, 101);
  ASSERT_NE(log[0].header("authorization"), nullptr);
  EXPECT_EQ(*log[0].header("authorization"), "Bearer access-1");
  ASSERT_NE(log[0].header("x-device"), nullptr);

  struct Row {
    const char* name;
    std::string target;
    std::optional<Fault> fault;
    uint16_t want_status;
  };
  // The order matters. The first row uses up the one-time fault, so the third can open the same
  // target and get 101.
  const Row rows[] = {
      {"refused once", "/v1/libraries/L2/live", Fault::reply(401, R"({"error":"expired"})").once(), 401},
      {"no such socket", "/v1/elsewhere", std::nullopt, 404},
      {"after the refusal", "/v1/libraries/L2/live", std::nullopt, 101},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    if (r.fault) server.fault("GET", "/v1/libraries/{lib}/live", *r.fault);
    // Leaves only this row's request in the log, so the count below is exactly one.
    server.clear_log();
    // A fresh client for each row, since a stream that was refused or is open cannot serve the
    // next handshake.
    Client other;
    const auto ec = other.open(server, r.target);
    EXPECT_EQ(static_cast<bool>(ec), r.want_status != 101) << ec.message();
    const auto got = server.requests();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].status, r.want_status);
  }
}

// Leaves two connections idle in different states, a WebSocket blocked in its handler and an HTTP
// connection between requests. Destroying the server has to end both, or the test hangs at
// reset().
TEST(AccountServer, ShutsDownWithSocketsOpen) {
  auto server = std::make_unique<AccountServer>();
  server->websocket("/ws", [](const Request&, WebSocket& ws) {
    beast::flat_buffer buf;
    boost::system::error_code ec;
    ws.read(buf, ec);  // blocks until the client or the server goes
  });
  server->route("GET", "/v1/ok", [](const Request&) { return Response{200, {}, "ok"}; });
  Client idle;
  ASSERT_FALSE(idle.open(*server, "/ws"));
  // A kept-alive HTTP connection, idle too.
  tcp::socket http(idle.io);
  http.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), server->port()));
  // Version 11 is HTTP/1.1, which keeps the connection open after the reply unless told otherwise.
  beast::http::request<beast::http::empty_body> req{beast::http::verb::get, "/v1/ok", 11};
  req.set(beast::http::field::host, "127.0.0.1");
  beast::http::write(http, req);
  beast::flat_buffer buf;
  beast::http::response<beast::http::string_body> res;
  // Reading the whole reply makes sure the connection is idle, not in the middle of a request,
  // when the server goes.
  beast::http::read(http, buf, res);
  EXPECT_EQ(res.body(), "ok");

  server.reset();  // joins every connection thread
  // The handler never wrote anything, so the client's read can end only with the error from the
  // closed connection.
  EXPECT_TRUE(idle.read().starts_with("error: "));
}

// A stopped server has no handler left running: what its routes use can go right after.
TEST(AccountServer, StopWaitsForTheRequestsUnderWay) {
  AccountServer server;
  std::mutex mu;
  std::condition_variable cv;
  // All three flags are guarded by mu, as the handler, the stopping thread and the test each touch
  // them.
  bool entered = false, released = false, finished = false;
  server.route("GET", "/v1/slow", [&](const Request&) {
    std::unique_lock lock(mu);
    entered = true;
    cv.notify_all();
    cv.wait(lock, [&] { return released; });
    finished = true;
    return Response{200, {}, "done"};
  });
  const tcp::endpoint at(asio::ip::make_address("127.0.0.1"), server.port());
  asio::io_context io;
  tcp::socket http(io);
  http.connect(at);
  beast::http::request<beast::http::empty_body> req{beast::http::verb::get, "/v1/slow", 11};
  req.set(beast::http::field::host, "127.0.0.1");
  beast::http::write(http, req);
  {
    std::unique_lock lock(mu);
    // Without this wait, stop() could run before the request reached its handler and there would
    // be nothing to wait for.
    cv.wait(lock, [&] { return entered; });
  }
  bool finished_when_stopped = false;
  // Runs on its own thread because stop() blocks until the handler returns, and the handler waits
  // for this thread to set released. Calling it here would deadlock.
  std::thread stopping([&] {
    server.stop();
    std::lock_guard lock(mu);
    // Records what was true right after stop() returned. Checking finished later could miss a stop
    // that returned too early.
    finished_when_stopped = finished;
  });
  // The handler is let go only once the stop has closed the request's connection.
  char byte;
  boost::system::error_code closed;
  // Blocks until a byte or the end of the connection arrives. The handler is still held, so an
  // error here means the server closed the connection while the request was under way.
  asio::read(http, asio::buffer(&byte, 1), closed);
  EXPECT_TRUE(closed) << "a reply came before the handler was let go";
  {
    std::lock_guard lock(mu);
    released = true;
  }
  cv.notify_all();
  // Joined before the check, so that finished_when_stopped is written and can be read without the
  // lock.
  stopping.join();
  EXPECT_TRUE(finished_when_stopped);
  server.stop();  // a second stop, and the destructor after it, do nothing
}

}  // namespace
}  // namespace brisolt::testing::server
