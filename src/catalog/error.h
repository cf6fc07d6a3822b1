// The one error type of the catalog, with the display texts the interface shows.
#pragma once

#include <expected>
#include <ostream>
#include <string>
#include <string_view>

#include "catalog/sqlite.h"

namespace brisolt::catalog {

struct Error {
  enum class Kind { Sqlite, Json, Corrupt, Invalid };

  Kind kind = Kind::Invalid;
  std::string text;     // the SQLite or JSON message, or the corrupt/invalid text
  int sqlite_code = 0;  // extended result code for Kind::Sqlite

  static Error sqlite(SqliteError e) { return {Kind::Sqlite, std::move(e.message), e.code}; }
  static Error json(std::string text) { return {Kind::Json, std::move(text), 0}; }
  static Error corrupt(std::string text) { return {Kind::Corrupt, std::move(text), 0}; }
  static Error invalid(std::string text) { return {Kind::Invalid, std::move(text), 0}; }

  // SQLite found the file itself damaged: malformed, or not a database at all.
  bool damaged_file() const;

  // "sqlite: {}", "json: {}", "corrupt catalog: {}" or the invalid text alone.
  std::string display() const;
  // The variant name with its content in parentheses, e.g. Corrupt("bad id \"x\"").
  std::string debug() const;

  friend std::ostream& operator<<(std::ostream& os, const Error& e) { return os << e.display(); }
};

template <class T>
using Result = std::expected<T, Error>;

// Text in debug form: double quotes around it; quotes, backslashes and control characters escaped.
std::string debug_quote(std::string_view text);

// Converts a SQLite result into a catalog result.
template <class T>
Result<T> lift(SqlResult<T>&& r) {
  if (!r) return std::unexpected(Error::sqlite(std::move(r.error())));
  if constexpr (std::is_void_v<T>) return {};
  else return std::move(*r);
}

}  // namespace brisolt::catalog
