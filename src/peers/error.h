// The peers' one error type: an I/O error shown as its own text, or a network failure shown
// as "peer network: {}".
#pragma once

#include <expected>
#include <ostream>
#include <string>
#include <system_error>

namespace brisolt::peers {

struct Error {
  enum class Kind { Io, Net };

  Kind kind = Kind::Net;
  std::string text;  // Io: the I/O error's text; Net: what failed

  static Error io(const std::error_code& ec) { return Error{Kind::Io, ec.message()}; }
  static Error io_text(std::string text) { return Error{Kind::Io, std::move(text)}; }

  std::string display() const;
  bool operator==(const Error&) const = default;

  friend std::ostream& operator<<(std::ostream& os, const Error& e) { return os << e.display(); }
};

template <class T>
using Result = std::expected<T, Error>;

// Any lower library's failure, kept as its display text.
inline Error net(std::string text) { return Error{Error::Kind::Net, std::move(text)}; }

}  // namespace brisolt::peers
