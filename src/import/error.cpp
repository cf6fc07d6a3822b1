/*
 * Builds the errors of an import run and turns them into text. Each factory sets the kind and just
 * the fields that kind uses; the rest keep their defaults, and the two formatters pick fields by
 * kind. Paths pass through one lossy conversion, so a file name that is not valid UTF-8 still
 * gives a usable message.
 */
#include "import/error.h"

#include <fmt/format.h>

#include <cstring>

#include "base/json.h"
#include "base/text.h"
#include "import/internal/text.h"

namespace brisolt::import {

// For messages only: once invalid bytes are replaced, the result may no longer name the file.
std::string path_text(const std::filesystem::path& path) { return base::lossy_utf8(path.native()); }

Error Error::io(std::filesystem::path path, int err) {
  Error e;
  e.kind = Kind::Io;
  e.path = std::move(path);
  e.text = std::strerror(err);
  e.os_error = err;
  return e;
}

// Leaves os_error at 0, which makes debug() drop the "(os error N)" part.
Error Error::io_message(std::filesystem::path path, std::string message) {
  Error e;
  e.kind = Kind::Io;
  e.path = std::move(path);
  e.text = std::move(message);
  return e;
}

Error Error::verify(std::filesystem::path path) {
  Error e;
  e.kind = Kind::Verify;
  e.path = std::move(path);
  return e;
}

Error Error::preview(std::filesystem::path path, std::string text) {
  Error e;
  e.kind = Kind::Preview;
  e.path = std::move(path);
  e.text = std::move(text);
  return e;
}

Error Error::from_catalog(catalog::Error c) {
  Error e;
  e.kind = Kind::Catalog;
  e.catalog = std::move(c);
  return e;
}

Error Error::busy() {
  Error e;
  e.kind = Kind::Busy;
  e.text = "another import is running in this library";
  return e;
}

Error Error::merge(std::string text) {
  Error e;
  e.kind = Kind::Merge;
  e.text = std::move(text);
  return e;
}

std::string Error::display() const {
  switch (kind) {
    case Kind::Io: return path_text(path) + ": " + text;
    case Kind::Verify: return path_text(path) + ": copy verification failed (hash mismatch)";
    case Kind::Preview: return path_text(path) + ": preview: " + text;
    // A Catalog error without its payload still prints, as the bare prefix.
    case Kind::Catalog: return "catalog: " + (catalog ? catalog->display() : std::string());
    case Kind::Merge: return text;
    case Kind::Busy: return text;
  }
  // Reached only if kind holds a value outside the enumerators.
  return text;
}

std::string Error::debug() const {
  auto q = [](std::string_view s) { return json::debug_quote(s); };
  switch (kind) {
    case Kind::Io:
      // With errno 2 the output ends in "(os error 2))"; with 0 it holds just the quoted path and
      // text.
      return os_error ? fmt::format("Io({}, {} (os error {}))", q(path_text(path)), q(text), os_error)
                      : fmt::format("Io({}, {})", q(path_text(path)), q(text));
    case Kind::Verify: return fmt::format("Verify({})", q(path_text(path)));
    case Kind::Preview: return fmt::format("Preview({}, {})", q(path_text(path)), q(text));
    case Kind::Catalog: return fmt::format("Catalog({})", catalog ? catalog->debug() : std::string());
    case Kind::Merge: return fmt::format("Merge({})", q(text));
    case Kind::Busy: return "Busy";
  }
  return text;
}

}  // namespace brisolt::import
