// A small blocking STUN client (Binding method only): at which IPv4 address and port does the
// STUN server see a fresh UDP socket. The socket is closed before the probe returns, so the
// endpoint can bind the same local port and inherit the router's mapping.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "peers/peer.h"

namespace brisolt::peers::stun {

inline constexpr std::string_view kDefaultHost = "stun.cloudflare.com";
inline constexpr uint16_t kDefaultPort = 3478;
inline constexpr std::array<uint8_t, 4> kCookie = {0x21, 0x12, 0xA4, 0x42};

struct Server {
  std::string host;  // a name or an IP literal; only IPv4 answers are used
  uint16_t port = kDefaultPort;
};

struct Options {
  // None: no server is asked, and the result has no public address.
  std::optional<Server> server = Server{std::string(kDefaultHost), kDefaultPort};
  std::string bind_ip = "0.0.0.0";  // the probe socket's address (port 0 always)
  std::chrono::milliseconds reply_wait{700};
  int attempts = 2;
  base::Steady clock = base::Steady::system();
};

// The probe socket's local port, and the public address the server saw, when it answered.
struct Mapping {
  uint16_t local_port = 0;
  std::optional<Addr> public_addr;
};

using TxId = std::array<uint8_t, 12>;

// 12 bytes from the system's random source: a guessable id would let a forged reply plant a
// wrong public address.
TxId random_id();
std::array<uint8_t, 20> binding_request(const TxId& id);
// The IPv4 mapped address of a Binding success response to `id`: the first XOR-MAPPED-ADDRESS,
// else the last MAPPED-ADDRESS; none when the bytes are not such a response.
std::optional<Addr> parse_response(std::span<const uint8_t> bytes, const TxId& id);

// None when no UDP socket could be bound; otherwise its local port, with the public address
// when the server answered in time. Every failure is silent.
std::optional<Mapping> probe(const Options& options = {});

}  // namespace brisolt::peers::stun
