// Shared albums on the account server: creating a share for an album, changing it, inviting
// people, the password link, listing and stopping shares, and publishing a share's manifest (the
// photos the shared album shows). Free functions, one blocking request each, no state kept.
//
// Share ids and invitation tokens come from the server; they are percent-encoded wherever they
// name a path segment. Passwords, password links and invitation URLs are never logged.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "sync/error.h"

namespace brisolt::sync {

class Session;

namespace shares {

struct Invite {
  std::string token;
  std::string email;
  std::string url;      // the invitee's personal link
  int64_t created = 0;  // Unix milliseconds
  std::optional<int64_t> opened;
  std::optional<int64_t> last_seen;

  friend bool operator==(const Invite&, const Invite&) = default;
};

struct Share {
  std::string id;
  std::string collection;  // the album id as hyphenated text
  std::string title;
  std::string from_name;
  std::optional<int64_t> expires;  // Unix milliseconds; none: until stopped
  bool expired = false;
  bool allow_originals = false;
  std::optional<std::string> link;           // the password link
  std::optional<std::string> manifest_hash;  // SHA-256 hex of the manifest the server holds
  std::vector<Invite> invites;

  friend bool operator==(const Share&, const Share&) = default;
};

// Object (unknown keys ignored, a repeated key refused; an optional key absent or null is none)
// or array of the field values in order. Integers are signed 64-bit: a fraction or a value out
// of range is refused.
[[nodiscard]] std::expected<Invite, json::Error> read_invite(const json::Value& v);
[[nodiscard]] std::expected<Share, json::Error> read_share(const json::Value& v);

// The new share's id.
[[nodiscard]] Result<std::string> create(Session& session, std::string_view library, std::string_view album,
                                         std::string_view title, std::string_view from_name,
                                         std::optional<int64_t> expires, bool allow_originals);
// Sends every setting; no end clears an end set before.
[[nodiscard]] Result<void> update(Session& session, std::string_view share, std::string_view title,
                                  std::string_view from_name, std::optional<int64_t> expires, bool allow_originals);
// The addresses the server reports as sent, in its order.
[[nodiscard]] Result<std::vector<std::string>> invite(Session& session, std::string_view share,
                                                      std::span<const std::string> emails, std::string_view note);
// The password link.
[[nodiscard]] Result<std::string> set_password(Session& session, std::string_view share, std::string_view password);
[[nodiscard]] Result<void> remove_invite(Session& session, std::string_view share, std::string_view token);
[[nodiscard]] Result<void> remove_password_link(Session& session, std::string_view share);
// The library's shares in the server's order; the whole list or an error, never part of it.
[[nodiscard]] Result<std::vector<Share>> list(Session& session, std::string_view library);
[[nodiscard]] Result<void> stop(Session& session, std::string_view share);
// Sends the manifest text as the body; a text that is not JSON is refused before any request.
[[nodiscard]] Result<void> publish(Session& session, std::string_view share, std::string_view manifest);

// One photo of a manifest.
struct Photo {
  std::string k;              // the preview cache key
  std::optional<uint32_t> w;  // of the cached preview that was measured
  std::optional<uint32_t> h;
  std::optional<std::string> t;  // capture date, "YYYY-MM-DD"
  std::optional<std::string> o;  // the original's BLAKE3 hex: its key in the archive
  std::optional<std::string> n;  // the original's file name

  friend bool operator==(const Photo&, const Photo&) = default;
};

// {"photos":[...],"v":1}: compact, keys in byte order at every level, photos in the given order.
std::string manifest_json(std::span<const Photo> photos);

}  // namespace shares
}  // namespace brisolt::sync
