/*
 * Learns which IPv4 address and port a STUN server sees for a new UDP socket. The probe binds the
 * socket, notes its local port, sends one request under a random id and passes what the server
 * sends back to the parser. The same id goes out on each attempt, so a late answer to the first is
 * still accepted during the second. Once the local port is known, a failure costs only the public
 * address.
 */
#include "peers/stun.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <poll.h>
#include <sodium.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stop_token>
#include <thread>

#include "base/fd.h"

namespace brisolt::peers::stun {

namespace {

// A longer datagram is cut to this size by recvfrom; parse_response then refuses it when the
// length in its header runs past the bytes held.
constexpr size_t kReplyBuffer = 512;
constexpr uint16_t kMappedAddress = 0x0001;
constexpr uint16_t kXorMappedAddress = 0x0020;

uint16_t be16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }

// `addr` is already in network order and copied as is, while `port` is in host order and needs
// htons.
Addr ipv4(const uint8_t* addr, uint16_t port) {
  sockaddr_in v4{};
  v4.sin_family = AF_INET;
  v4.sin_port = htons(port);
  std::memcpy(&v4.sin_addr, addr, 4);
  return Addr::from(reinterpret_cast<const sockaddr*>(&v4), sizeof v4);
}

using Fd = base::UniqueFd;

// Waits on the injected clock until `deadline`, cut short when a datagram arrives: a watcher
// thread polls the socket and stops the clock's wait, so tests govern the timeout by hand.
bool readable_by(int fd, base::SteadyTime deadline, const base::Steady& clock) {
  // A datagram already queued is reported without starting a thread.
  pollfd now{fd, POLLIN, 0};
  if (::poll(&now, 1, 0) > 0) return true;
  // The watcher polls without a timeout, so this descriptor is what ends it when the deadline
  // passes with nothing received.
  Fd cancel(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (cancel.get() < 0) return false;
  std::stop_source arrived;
  std::thread watcher([&] {
    pollfd fds[2] = {{fd, POLLIN, 0}, {cancel.get(), POLLIN, 0}};
    for (;;) {
      const int n = ::poll(fds, 2, -1);
      if (n < 0 && errno == EINTR) continue;
      if (n > 0 && (fds[0].revents & POLLIN)) arrived.request_stop();
      return;
    }
  });
  clock.wait_until(deadline, arrived.get_token());
  const uint64_t one = 1;
  if (::write(cancel.get(), &one, sizeof one) < 0) {
    // An eventfd write fails only on overflow, which one write cannot reach.
  }
  // The watcher refers to `cancel` and `arrived` on this frame, so it must end before they go.
  watcher.join();
  // Asks the socket again rather than the clock: a datagram may arrive just as the deadline
  // passes.
  return ::poll(&now, 1, 0) > 0;
}

// Blocks for as long as the system resolver takes; the reply deadlines in `probe` start only
// afterwards.
std::optional<Addr> resolve_ipv4(const Server& server) {
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* found = nullptr;
  const std::string port = std::to_string(server.port);
  if (::getaddrinfo(server.host.c_str(), port.c_str(), &hints, &found) != 0) return std::nullopt;
  std::optional<Addr> first;
  for (const addrinfo* a = found; a; a = a->ai_next) {
    if (a->ai_family == AF_INET) {
      first = Addr::from(a->ai_addr, a->ai_addrlen);
      break;
    }
  }
  ::freeaddrinfo(found);
  return first;
}

}  // namespace

TxId random_id() {
  static const int ready = sodium_init();
  (void)ready;  // randombytes_buf works (from the kernel's source) even before sodium_init succeeds
  TxId id;
  randombytes_buf(id.data(), id.size());
  return id;
}

std::array<uint8_t, 20> binding_request(const TxId& id) {
  // Type 0x0001 and length 0, since no attributes follow; the cookie fills bytes 4 to 7 and the id
  // bytes 8 to 19.
  std::array<uint8_t, 20> req{0x00, 0x01, 0x00, 0x00};
  std::copy(kCookie.begin(), kCookie.end(), req.begin() + 4);
  std::copy(id.begin(), id.end(), req.begin() + 8);
  return req;
}

std::optional<Addr> parse_response(std::span<const uint8_t> bytes, const TxId& id) {
  if (bytes.size() < 20) return std::nullopt;
  const uint8_t* p = bytes.data();
  if (be16(p) != 0x0101) return std::nullopt;
  const size_t length = be16(p + 2);
  // The length excludes the 20-byte header: one IPv4 attribute gives 12, so 32 bytes must be
  // there. Bytes beyond that are ignored.
  if (length < 4 || 20 + length > bytes.size()) return std::nullopt;
  if (!std::equal(kCookie.begin(), kCookie.end(), p + 4)) return std::nullopt;
  if (!std::equal(id.begin(), id.end(), p + 8)) return std::nullopt;
  const uint8_t* attrs = p + 20;
  std::optional<Addr> mapped;
  for (size_t off = 0; off + 4 <= length;) {
    const uint16_t type = be16(attrs + off);
    const size_t len = be16(attrs + off + 2);
    // A value running past the body refuses the whole message, even if an address was already
    // found.
    if (off + 4 + len > length) return std::nullopt;
    const uint8_t* v = attrs + off + 4;
    const bool address = type == kMappedAddress || type == kXorMappedAddress;
    if (address && len >= 8 && v[1] == 0x01) {
      if (type == kXorMappedAddress) {
        // The address is XORed with the cookie: 0xE1 0xBA on the wire gives 0xC0 0xA8, that is
        // 192.168.
        const uint8_t a[4] = {static_cast<uint8_t>(v[4] ^ kCookie[0]), static_cast<uint8_t>(v[5] ^ kCookie[1]),
                              static_cast<uint8_t>(v[6] ^ kCookie[2]), static_cast<uint8_t>(v[7] ^ kCookie[3])};
        return ipv4(a, static_cast<uint16_t>(be16(v + 2) ^ 0x2112));
      }
      // Kept rather than returned, because an XOR-mapped address may still follow and takes
      // precedence.
      mapped = ipv4(v + 4, be16(v + 2));
    }
    // Values are padded to four bytes: a length of 5 advances by 4 + 8 = 12.
    off += 4 + (len + 3) / 4 * 4;
  }
  return mapped;
}

std::optional<Mapping> probe(const Options& options) {
  const auto at = Addr::parse(options.bind_ip, 0);
  if (!at || at->family() != AF_INET) return std::nullopt;
  Fd sock(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (sock.get() < 0 || ::bind(sock.get(), at->sa(), at->len) != 0) return std::nullopt;
  sockaddr_storage local{};
  socklen_t local_len = sizeof local;
  if (::getsockname(sock.get(), reinterpret_cast<sockaddr*>(&local), &local_len) != 0) return std::nullopt;
  Mapping result{Addr::from(reinterpret_cast<sockaddr*>(&local), local_len).port(), std::nullopt};

  if (!options.server) return result;
  const auto server = resolve_ipv4(*options.server);
  if (!server) return result;
  const auto wait_ms = options.reply_wait.count();
  const timeval tv{static_cast<time_t>(wait_ms / 1000), static_cast<suseconds_t>(wait_ms % 1000 * 1000)};
  if (::setsockopt(sock.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) != 0) return result;

  const TxId id = random_id();
  const auto request = binding_request(id);
  for (int attempt = 0; attempt < options.attempts; ++attempt) {
    if (::sendto(sock.get(), request.data(), request.size(), 0, server->sa(), server->len) !=
        static_cast<ssize_t>(request.size()))
      return result;
    // Each attempt has its own deadline, so the defaults wait at most about 2 x 700 ms.
    const auto deadline = options.clock.now() + options.reply_wait;
    // Datagrams from anywhere but the server are not its answer: anyone can send them, so they
    // cost no attempt and the wait for the answer goes on.
    for (;;) {
      if (!readable_by(sock.get(), deadline, options.clock)) break;
      uint8_t buf[kReplyBuffer];
      sockaddr_storage from{};
      socklen_t from_len = sizeof from;
      // MSG_DONTWAIT because a datagram that poll reported can still be gone by now, and a
      // blocking read would ignore the injected clock.
      const ssize_t n =
          ::recvfrom(sock.get(), buf, sizeof buf, MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&from), &from_len);
      const int err = errno;
      if (n < 0 && err != EAGAIN && err != EWOULDBLOCK && err != EINTR) break;
      // The sign of `n` is tested first, since `from` is filled only by a successful read.
      if (n < 0 || !(Addr::from(reinterpret_cast<sockaddr*>(&from), from_len) == *server)) {
        if (options.clock.now() >= deadline) break;  // a flood of strays still ends the wait
        continue;
      }
      if (auto answer = parse_response({buf, static_cast<size_t>(n)}, id)) {
        result.public_addr = answer;
        return result;
      }
      // Bytes from the server that don't parse end this attempt early, and the next request, if
      // one is left, goes out at once.
      break;
    }
  }
  return result;
}

}  // namespace brisolt::peers::stun
