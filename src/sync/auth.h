// The account: linking a machine by code, the credentials it keeps, and the Session that holds
// the access token and talks to the account's endpoints.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "base/clock.h"
#include "base/json.h"
#include "model/ids.h"
#include "sync/error.h"
#include "sync/http.h"

namespace brisolt::sync {

// Printing one never shows the device token.
struct Credentials {
  std::string url;
  std::string email;
  std::string device_token;  // this machine's long-lived secret for the account

  friend bool operator==(const Credentials&, const Credentials&) = default;
  // Credentials { url: "...", email: "...", device_token: <redacted> }
  std::string redacted() const;
  friend std::ostream& operator<<(std::ostream& os, const Credentials& c) { return os << c.redacted(); }
};

struct LibraryInfo {
  model::LibraryId id;
  std::string name;
  friend bool operator==(const LibraryInfo&, const LibraryInfo&) = default;
};

struct LinkStart {
  std::string code;         // what the user approves
  std::string poll;         // what link_poll sends
  std::string url;          // the page where the code is approved
  uint64_t interval = 0;    // seconds between polls
  uint64_t expires_in = 0;  // seconds until the code lapses
  friend bool operator==(const LinkStart&, const LinkStart&) = default;
};

struct PeerInfo {
  std::string device;  // that machine's device id text
  std::string name;
  std::string key;  // its peer public key in hex
  std::vector<std::string> addrs;
  uint64_t seen = 0;  // milliseconds since the Unix epoch
  friend bool operator==(const PeerInfo&, const PeerInfo&) = default;
};

struct LinkPoll {
  struct Pending {};
  struct Linked {
    Credentials credentials;
  };
  struct Expired {};
  std::variant<Pending, Linked, Expired> outcome;
};

// An IPv4 or IPv6 address without a port.
struct IpAddr {
  bool v6 = false;
  std::array<uint8_t, 16> bytes{};  // the first 4 for IPv4

  static std::optional<IpAddr> parse(std::string_view text);
  std::string to_string() const;
  friend bool operator==(const IpAddr&, const IpAddr&) = default;
};

// Reads the records from a JSON object (keys in any order, extras ignored) or from an array of
// their values in order; the error text names the missing or mistyped key.
[[nodiscard]] std::expected<LibraryInfo, json::Error> read_library_info(const json::Value& v);
[[nodiscard]] std::expected<LinkStart, json::Error> read_link_start(const json::Value& v);
[[nodiscard]] std::expected<PeerInfo, json::Error> read_peer_info(const json::Value& v);

inline constexpr std::chrono::seconds kAccountTimeout{20};

// POST of a JSON body to the server URL (trailing slashes removed) plus `path`, with the bearer
// when given; the reply parsed as JSON. Never resent, not even after a 401.
[[nodiscard]] Result<json::Value> post(std::string_view server, std::string_view path,
                                       std::optional<std::string_view> bearer, const json::Value& body);

[[nodiscard]] Result<LinkStart> link_start(std::string_view server, const model::DeviceId& device,
                                           std::string_view name);
[[nodiscard]] Result<LinkPoll> link_poll(std::string_view server, std::string_view poll);

// The signed-in account, shared by every thread that talks to it. Only the cached access is
// mutable; its lock is never held across a request.
class Session {
 public:
  static constexpr uint64_t kRenewMargin = 300;        // renew when fewer seconds remain
  static constexpr uint64_t kDefaultExpiresIn = 3600;  // when the server names none
  static constexpr uint64_t kMaxExpiresIn = 86400;     // longer claims are renewed daily anyway

  explicit Session(Credentials credentials, base::Steady clock = base::Steady::system());

  const Credentials& credentials() const { return credentials_; }
  const base::Steady& clock() const { return clock_; }

  // A usable access token, renewed first when fewer than 300 seconds of it remain.
  [[nodiscard]] Result<std::string> access_token();
  // Fetches a new access token and library list; a failure leaves the cache as it was.
  [[nodiscard]] Result<void> renew();
  void forget_access();
  [[nodiscard]] Result<std::vector<LibraryInfo>> libraries();

  // Approves another machine's link code; that machine's name ("that Mac" when not told).
  [[nodiscard]] Result<std::string> approve_link(std::string_view code);
  [[nodiscard]] Result<void> register_library(const model::LibraryId& id, std::string_view name);
  [[nodiscard]] Result<std::vector<PeerInfo>> peers();
  // Tells the server this machine's peer key and addresses; the public address it saw, if any.
  [[nodiscard]] Result<std::optional<IpAddr>> announce_peer(std::string_view key, std::span<const std::string> addrs);
  // Any authorised JSON request under the server URL; a reply that is not JSON reads as null.
  [[nodiscard]] Result<json::Value> call(std::string_view method, std::string_view path,
                                         const json::Value* body = nullptr);
  [[nodiscard]] Result<void> sign_out();

 private:
  struct Access {
    std::string token;
    std::vector<LibraryInfo> libraries;
    base::SteadyTime expires;
  };

  // A due-or-fresh cached access; renews when due.
  [[nodiscard]] Result<void> ensure_access();
  // A fresh client, the request sent and checked; no resend.
  [[nodiscard]] Result<Reply> authorised(std::string method, std::string_view path, std::string_view token,
                                         const json::Value* body);

  Credentials credentials_;
  base::Steady clock_;
  mutable std::mutex mu_;
  std::optional<Access> access_;
};

}  // namespace brisolt::sync

template <>
struct fmt::formatter<brisolt::sync::Credentials> : fmt::formatter<std::string_view> {
  auto format(const brisolt::sync::Credentials& c, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(c.redacted(), ctx);
  }
};
