// The one error type of the Lightroom library, with the texts the interface shows.
#pragma once

#include <expected>
#include <filesystem>
#include <ostream>
#include <string>
#include <system_error>

#include "catalog/error.h"
#include "catalog/sqlite.h"

namespace brisolt::lightroom {

struct Error {
  enum class Kind { Io, NoCatalog, Sqlite, Format, Catalog };

  Kind kind = Kind::Format;
  std::filesystem::path path;   // Io, NoCatalog
  std::error_code io;           // Io
  catalog::SqliteError sqlite;  // Sqlite
  std::string text;             // Format
  catalog::Error catalog;       // Catalog

  static Error io_error(std::filesystem::path path, std::error_code ec) {
    Error e;
    e.kind = Kind::Io;
    e.path = std::move(path);
    e.io = ec;
    return e;
  }
  static Error no_catalog(std::filesystem::path path) {
    Error e;
    e.kind = Kind::NoCatalog;
    e.path = std::move(path);
    return e;
  }
  static Error sqlite_error(catalog::SqliteError err) {
    Error e;
    e.kind = Kind::Sqlite;
    e.sqlite = std::move(err);
    return e;
  }
  static Error format(std::string text) {
    Error e;
    e.kind = Kind::Format;
    e.text = std::move(text);
    return e;
  }
  static Error from_catalog(catalog::Error err) {
    Error e;
    e.kind = Kind::Catalog;
    e.catalog = std::move(err);
    return e;
  }

  // "{path}: {io error}", "no Lightroom catalog (Managed Catalog.mcat) under {}",
  // "Lightroom catalog: {}", "Lightroom catalog format: {}" or "catalog: {}".
  std::string display() const;
  // The variant name followed by its fields.
  std::string debug() const;

  friend std::ostream& operator<<(std::ostream& os, const Error& e) { return os << e.display(); }
};

template <class T>
using Result = std::expected<T, Error>;

}  // namespace brisolt::lightroom
