/*
 * Checks peer keys, holds IPv4 and IPv6 socket addresses in one type, and names the kind of path a
 * connection uses. `Addr` keeps the raw socket structure and its length; the other methods choose
 * by family how to read those bytes. `selected_kind` finds the chosen path by id and leaves the
 * wording to `path_kind`.
 */
#include "peers/peer.h"

#include <arpa/inet.h>
#include <sodium.h>

#include <cstring>

#include <fmt/format.h>

namespace brisolt::peers {

bool valid_key(const Key& key) {
  static const int ready = sodium_init();
  (void)ready;  // -1 only when the library cannot start; the check below then fails closed
  return crypto_core_ed25519_is_valid_point(key.data()) == 1;
}

// Five bytes as ten hex digits, with leading zeros kept. Enough to tell keys apart by eye, but not
// a unique id.
std::string short_key(const Key& key) {
  return fmt::format("{:02x}{:02x}{:02x}{:02x}{:02x}", key[0], key[1], key[2], key[3], key[4]);
}

std::optional<Addr> Addr::parse(std::string_view ip, uint16_t port) {
  Addr a;
  // inet_pton needs a terminated string, which a string_view doesn't promise.
  const std::string text(ip);
  sockaddr_in v4{};
  if (inet_pton(AF_INET, text.c_str(), &v4.sin_addr) == 1) {
    v4.sin_family = AF_INET;
    v4.sin_port = htons(port);
    std::memcpy(&a.storage, &v4, sizeof v4);
    a.len = sizeof v4;
    return a;
  }
  sockaddr_in6 v6{};
  if (inet_pton(AF_INET6, text.c_str(), &v6.sin6_addr) == 1) {
    v6.sin6_family = AF_INET6;
    v6.sin6_port = htons(port);
    std::memcpy(&a.storage, &v6, sizeof v6);
    a.len = sizeof v6;
    return a;
  }
  return std::nullopt;
}

Addr Addr::from(const sockaddr* sa, socklen_t len) {
  Addr a;
  // Clamped so that a length larger than the storage can't make the copy run past it.
  a.len = std::min<socklen_t>(len, sizeof a.storage);
  std::memcpy(&a.storage, sa, a.len);
  return a;
}

uint16_t Addr::port() const {
  if (family() == AF_INET) return ntohs(reinterpret_cast<const sockaddr_in*>(&storage)->sin_port);
  if (family() == AF_INET6) return ntohs(reinterpret_cast<const sockaddr_in6*>(&storage)->sin6_port);
  return 0;
}

std::string Addr::ip() const {
  // Zeroed, so another address family gives an empty string.
  char buf[INET6_ADDRSTRLEN] = {};
  if (family() == AF_INET) {
    inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(&storage)->sin_addr, buf, sizeof buf);
  } else if (family() == AF_INET6) {
    inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(&storage)->sin6_addr, buf, sizeof buf);
  }
  return buf;
}

std::string Addr::text() const {
  // The brackets set the port apart from the address's own colons; `parse_socket_addr` expects
  // this form.
  if (family() == AF_INET6) return fmt::format("[{}]:{}", ip(), port());
  return fmt::format("{}:{}", ip(), port());
}

bool Addr::operator==(const Addr& other) const {
  if (family() != other.family()) return false;
  if (family() == AF_INET) {
    auto* a = reinterpret_cast<const sockaddr_in*>(&storage);
    auto* b = reinterpret_cast<const sockaddr_in*>(&other.storage);
    // Compares fields, not raw bytes, because sockaddr_in has padding that may differ between
    // equal addresses. `refresh` relies on this to tell whether a machine moved.
    return a->sin_port == b->sin_port && a->sin_addr.s_addr == b->sin_addr.s_addr;
  }
  if (family() == AF_INET6) {
    auto* a = reinterpret_cast<const sockaddr_in6*>(&storage);
    auto* b = reinterpret_cast<const sockaddr_in6*>(&other.storage);
    return a->sin6_port == b->sin6_port && std::memcmp(&a->sin6_addr, &b->sin6_addr, 16) == 0 &&
           a->sin6_flowinfo == b->sin6_flowinfo && a->sin6_scope_id == b->sin6_scope_id;
  }
  return len == other.len && std::memcmp(&storage, &other.storage, len) == 0;
}

bool is_direct(const PathAddr& addr) { return std::holds_alternative<Addr>(addr); }

std::string_view path_kind(const PathAddr& addr) {
  if (std::holds_alternative<RelayAddr>(addr)) return "relay";
  if (std::holds_alternative<CustomAddr>(addr)) return "via our server";
  // The two checks above must come first: std::get throws when the variant holds something else.
  const Addr& ip = std::get<Addr>(addr);
  if (ip.family() == AF_INET6) return "IPv6";
  if (ip.family() != AF_INET) return "via our server";
  const auto* v4 = reinterpret_cast<const sockaddr_in*>(&ip.storage);
  // In host order the top byte is the first number of the address: 0xAC140001 gives a = 172 and b
  // = 20, the same network, while 172 and 32 would be public.
  const uint32_t host = ntohl(v4->sin_addr.s_addr);
  const unsigned a = host >> 24;
  const unsigned b = (host >> 16) & 0xff;
  if (a == 10 || (a == 192 && b == 168) || (a == 172 && b >= 16 && b <= 31) || (a == 169 && b == 254)) {
    return "IPv4, same network";
  }
  if (a == 100 && b >= 64 && b <= 127) return "IPv4, Tailscale or carrier NAT";
  return "IPv4, public";
}

std::string_view selected_kind(std::span<const PathInfo> paths, std::optional<uint64_t> selected) {
  if (!selected) return "none";
  for (const PathInfo& p : paths) {
    if (p.id == *selected) return path_kind(p.remote);
  }
  // The selected path may already be gone from the list.
  return "none";
}

}  // namespace brisolt::peers
