/*
 * Tells file damage from other catalog errors and renders an error as display text or in a debug
 * notation with its text quoted.
 */
#include "catalog/error.h"

#include <fmt/format.h>
#include <sqlite3.h>

#include "base/json.h"

namespace brisolt::catalog {

bool Error::damaged_file() const {
  // The low byte of an extended code is its primary code: SQLITE_CORRUPT_INDEX, 779, masks to 11,
  // SQLITE_CORRUPT. Comparing the full code would miss such variants.
  const int primary = sqlite_code & 0xff;
  return kind == Kind::Sqlite && (primary == SQLITE_CORRUPT || primary == SQLITE_NOTADB);
}

std::string Error::display() const {
  switch (kind) {
    case Kind::Sqlite: return "sqlite: " + text;
    case Kind::Json: return "json: " + text;
    case Kind::Corrupt: return "corrupt catalog: " + text;
    case Kind::Invalid: return text;
  }
  return text;
}

std::string Error::debug() const {
  switch (kind) {
    case Kind::Sqlite: return fmt::format("Sqlite({} (code {}))", debug_quote(text), sqlite_code);
    case Kind::Json: return fmt::format("Json({})", debug_quote(text));
    case Kind::Corrupt: return fmt::format("Corrupt({})", debug_quote(text));
    case Kind::Invalid: return fmt::format("Invalid({})", debug_quote(text));
  }
  return text;
}

std::string debug_quote(std::string_view text) { return json::debug_quote(text); }

}  // namespace brisolt::catalog
