// The rendezvous transport: QUIC datagrams carried through the account server's WebSocket, each
// in one binary message behind a 32-byte peer key (the receiver's on the way out, the sender's
// on the way in). The socket is open only while wanted (20 s after each `want`) and is driven by
// a "rendezvous" thread running Boost.Beast asynchronously on its own io_context.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "peers/error.h"
#include "peers/peer.h"

namespace brisolt::peers {

// A ws:// or wss:// URL taken apart; the port defaults to 80 or 443, the target to "/".
struct WsUrl {
  bool secure = false;
  std::string host;  // without brackets
  std::string port;
  std::string target;
};
std::optional<WsUrl> parse_ws_url(const std::string& text);
// "localhost" or a loopback address: where plain ws:// may go.
bool is_loopback_host(const std::string& host);

struct RendezvousRequest {
  std::string url;  // ws://… or wss://…
  std::vector<std::pair<std::string, std::string>> headers;
};
using RequestFn = std::function<std::optional<RendezvousRequest>()>;

struct RendezvousOptions {
  // Plain ws:// is allowed only to this machine (loopback hosts); tests in a namespace of their
  // own may allow it anywhere.
  bool allow_plain_anywhere = false;
  std::chrono::milliseconds wanted_for{20'000};
  std::chrono::milliseconds idle_wait{5'000};
  std::chrono::milliseconds retry_after{2'000};
  std::chrono::milliseconds round{15};
  // Each of connecting, the TLS handshake and the upgrade; none once the socket is open.
  std::chrono::milliseconds open_limit{10'000};
};

inline constexpr uint16_t kRendezvousId = 0x4252;
inline constexpr size_t kRendezvousQueue = 256;

class Rendezvous {
 public:
  Rendezvous(const Key& own, RequestFn request, RendezvousOptions options = {});
  Rendezvous(const Rendezvous& other);
  Rendezvous& operator=(const Rendezvous&) = delete;
  ~Rendezvous();

  // Keeps the socket wanted for the next 20 seconds and wakes the thread.
  void want();

  static bool is_valid_send_address(const CustomAddr& addr) {
    return addr.id == kRendezvousId && addr.bytes.size() == 32;
  }
  CustomAddr local_address() const;

  // Queues `contents` cut into segments of `segment` bytes (0 counts as 1; none: whole) for the
  // machine `to`. Never waits; discards everything while the socket is not wanted; the oldest
  // entries go when the queue holds 256.
  [[nodiscard]] Result<void> send(const CustomAddr& to, std::span<const uint8_t> contents,
                                  std::optional<size_t> segment = std::nullopt);
  // Up to `max` received datagrams with their senders' keys, without waiting.
  std::vector<std::pair<Key, std::vector<uint8_t>>> receive(size_t max);
  // Called on the "rendezvous" thread after each datagram queued for `receive` (must not block);
  // empty removes it. Once this returns, the previous callback is no longer running.
  void on_receive(std::function<void()> wake);

  bool open() const;
  uint64_t packets() const;
  size_t queued() const;  // outbound entries waiting
  std::string debug() const;

  struct Inner;  // the state the handles and the "rendezvous" thread share

 private:
  std::shared_ptr<Inner> inner_;
};

}  // namespace brisolt::peers
