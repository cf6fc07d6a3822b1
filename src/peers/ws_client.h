// One WebSocket client over plain TCP or TLS, shared by the live socket and the rendezvous
// transport. Beast's stream templates are instantiated once, in ws_client.cpp, behind
// type-erased handlers: they were the slowest part of the whole build.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/system/error_code.hpp>

namespace boost::asio {
class io_context;
}

namespace brisolt::peers {

struct WsUrl;

// Every handler runs on the io_context given at construction; the client must outlive the
// operations it started (close the socket and drain the context before it goes).
class WsClient {
 public:
  using Done = std::function<void(boost::system::error_code)>;
  // `status` is the HTTP status when the server declined the upgrade, 0 otherwise.
  using HandshakeDone = std::function<void(boost::system::error_code, unsigned status)>;
  using Headers = std::vector<std::pair<std::string, std::string>>;

  // A wss:// URL gets TLS verifying the peer against the default paths and the URL's host name.
  WsClient(boost::asio::io_context& ioc, const WsUrl& url);
  WsClient(const WsClient&) = delete;
  WsClient& operator=(const WsClient&) = delete;
  ~WsClient();

  bool secure() const;

  // Looks the host up (synchronously); the endpoints found are for `async_connect`.
  boost::system::error_code resolve();
  void async_connect(Done done);
  // Server name indication and host-name verification, then the TLS handshake; at once without
  // TLS.
  void async_tls_handshake(Done done);
  // The upgrade request with `headers` added. Redirects are not followed: the headers (a bearer)
  // never go anywhere but the host asked.
  void async_handshake(const Headers& headers, HandshakeDone done);

  // One whole message into the buffer, which keeps it until `consume`.
  void async_read(Done done);
  bool got_text() const;
  bool got_binary() const;
  std::span<const uint8_t> data() const;
  std::string_view text() const;
  void consume();

  // One message; `bytes` must stay alive until `done`.
  void async_write(std::span<const uint8_t> bytes, bool text, Done done);
  void async_close(Done done);

  // A deadline for the operations on the socket (connect, TLS and upgrade).
  void expires_after(std::chrono::steady_clock::duration d);
  void expires_never();

  bool socket_open() const;
  // Shuts the socket down both ways and closes it, ignoring errors: pending operations end with
  // an error.
  void shutdown_and_close();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace brisolt::peers
