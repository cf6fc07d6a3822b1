// The sync client's one error type, with the display texts the desktop shows.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <ostream>
#include <string>

#include "catalog/error.h"

namespace brisolt::sync {

struct Error {
  enum class Kind { Catalog, Network, Wait, Refused, BadReply, TooOld };

  Kind kind = Kind::Network;
  // Network: the HTTP library's text; Wait and Refused: the server's message; BadReply: the text.
  std::string message;
  uint64_t retry_after = 0;               // Wait: whole seconds, unbounded (callers cap it)
  uint16_t status = 0;                    // Refused
  std::optional<catalog::Error> catalog;  // Catalog

  static Error from_catalog(catalog::Error e);
  static Error network(std::string text);
  static Error wait(std::string message, uint64_t retry_after);
  static Error refused(uint16_t status, std::string message);
  static Error bad_reply(std::string text);
  static Error too_old();

  // "catalog: {}", "network: {}", "server says wait {n}s: {}", "server refused: {status} {}",
  // "bad reply: {}", or "this version of Brisolt is too old to sync; update it".
  std::string display() const;

  bool is_refused(uint16_t code) const { return kind == Kind::Refused && status == code; }

  friend std::ostream& operator<<(std::ostream& os, const Error& e) { return os << e.display(); }
};

template <class T>
using Result = std::expected<T, Error>;

}  // namespace brisolt::sync
