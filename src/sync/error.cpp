/*
 * Builds sync errors through one local helper and turns them into display text. Each factory fills
 * just the fields its kind uses and leaves the rest at their defaults, so kind has to be read
 * before retry_after, status or catalog.
 */
#include "sync/error.h"

#include <fmt/format.h>

namespace brisolt::sync {

namespace {

Error make(Error::Kind kind, std::string message = {}) {
  Error e;
  e.kind = kind;
  e.message = std::move(message);
  return e;
}

}  // namespace

Error Error::from_catalog(catalog::Error e) {
  Error out = make(Kind::Catalog);
  out.catalog = std::move(e);
  return out;
}

Error Error::network(std::string text) { return make(Kind::Network, std::move(text)); }

Error Error::wait(std::string message, uint64_t retry_after) {
  Error e = make(Kind::Wait, std::move(message));
  e.retry_after = retry_after;
  return e;
}

Error Error::refused(uint16_t status, std::string message) {
  Error e = make(Kind::Refused, std::move(message));
  e.status = status;
  return e;
}

Error Error::bad_reply(std::string text) { return make(Kind::BadReply, std::move(text)); }

Error Error::too_old() { return make(Kind::TooOld); }

std::string Error::display() const {
  switch (kind) {
    // The catalog error is optional: a Catalog error put together without one prints just the
    // prefix.
    case Kind::Catalog: return "catalog: " + (catalog ? catalog->display() : std::string());
    case Kind::Network: return "network: " + message;
    case Kind::Wait: return fmt::format("server says wait {}s: {}", retry_after, message);
    case Kind::Refused: return fmt::format("server refused: {} {}", status, message);
    case Kind::BadReply: return "bad reply: " + message;
    case Kind::TooOld: return "this version of Brisolt is too old to sync; update it";
  }
  // Reached just for a value outside the enumeration. With no default label, a compiler can warn
  // when a new kind has no text.
  return {};
}

}  // namespace brisolt::sync
