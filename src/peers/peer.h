// The vocabulary of the peers: keys, another machine of the account, socket addresses and the
// labels that say what kind of path a connection runs on.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace brisolt::peers {

// A 32-byte Ed25519 public key, the identity of one machine.
using Key = std::array<uint8_t, 32>;

// Whether 32 bytes decode as a usable Ed25519 public key (a point of the main subgroup).
bool valid_key(const Key& key);
// The key-parsing failure for bytes that are not a valid key (carried as Error::Net).
inline constexpr std::string_view kBadKey = "invalid Ed25519 public key";
// The first five bytes in lower-case hex: the form log fields use.
std::string short_key(const Key& key);

// An IPv4 or IPv6 socket address with its port.
struct Addr {
  sockaddr_storage storage{};
  socklen_t len = 0;

  static std::optional<Addr> parse(std::string_view ip, uint16_t port);
  static Addr from(const sockaddr* sa, socklen_t len);
  const sockaddr* sa() const { return reinterpret_cast<const sockaddr*>(&storage); }
  int family() const { return storage.ss_family; }
  uint16_t port() const;
  std::string ip() const;
  std::string text() const;  // "1.2.3.4:5" or "[::1]:5"
  bool operator==(const Addr& other) const;
};

// One of the account's other machines.
struct Peer {
  Key key{};
  std::string name;
  std::vector<Addr> addrs;
};

// What a path's remote end is: a relay server, an IP socket address, or an address of a custom
// transport (the rendezvous through the account server).
struct RelayAddr {
  std::string url;
  bool operator==(const RelayAddr&) const = default;
};
struct CustomAddr {
  uint16_t id = 0;
  std::vector<uint8_t> bytes;
  bool operator==(const CustomAddr&) const = default;
};
using PathAddr = std::variant<RelayAddr, Addr, CustomAddr>;

// "relay", "IPv6", "IPv4, same network", "IPv4, Tailscale or carrier NAT", "IPv4, public" or
// "via our server".
std::string_view path_kind(const PathAddr& addr);

// A connection's paths with the one selected: "none" when nothing is selected.
struct PathInfo {
  uint64_t id = 0;
  PathAddr remote;
};
std::string_view selected_kind(std::span<const PathInfo> paths, std::optional<uint64_t> selected);

bool is_direct(const PathAddr& addr);

}  // namespace brisolt::peers
