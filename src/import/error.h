// The import library's one error type, with the display texts the interface shows.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <ostream>
#include <string>

#include "catalog/error.h"

namespace brisolt::import {

struct Error {
  enum class Kind { Io, Verify, Preview, Catalog, Merge, Busy };

  Kind kind = Kind::Io;
  std::filesystem::path path;             // Io, Verify, Preview
  std::string text;                       // Io: the system's message; Preview, Merge, Busy: the text
  int os_error = 0;                       // Io: errno of the failed call (0 for "no free file name")
  std::optional<catalog::Error> catalog;  // Catalog

  static Error io(std::filesystem::path path, int err);
  // An Io error whose message is not the system's text of an errno ("no free file name").
  static Error io_message(std::filesystem::path path, std::string message);
  static Error verify(std::filesystem::path path);
  static Error preview(std::filesystem::path path, std::string text);
  static Error from_catalog(catalog::Error e);
  static Error merge(std::string text);
  // "another import is running in this library"
  static Error busy();

  // "{path}: {message}", "{path}: copy verification failed (hash mismatch)",
  // "{path}: preview: {text}", "catalog: {catalog message}", or the merge or busy text alone.
  std::string display() const;
  // The variant name followed by its payloads, e.g. Verify("/x/a.jpg").
  std::string debug() const;
  // The underlying cause: the catalog's error for Catalog, none otherwise.
  const catalog::Error* source() const { return catalog ? &*catalog : nullptr; }

  friend std::ostream& operator<<(std::ostream& os, const Error& e) { return os << e.display(); }
};

template <class T>
using Result = std::expected<T, Error>;

// A path as text for messages: its bytes as UTF-8, invalid sequences replaced by U+FFFD.
std::string path_text(const std::filesystem::path& path);

}  // namespace brisolt::import
