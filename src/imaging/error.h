// The imaging library's one error type.
#pragma once

#include <ostream>
#include <string>

namespace brisolt::imaging {

enum class ErrorKind {
  NoData,  // "no previewable image data"
  Decode,  // "decode: " + the decoder's or encoder's message
  Io,      // a file system step of the preview cache: "{step} {path}: {reason}"
  BadKey,  // a preview cache key that is not of the catalog's forms
};

struct Error {
  ErrorKind kind = ErrorKind::NoData;
  std::string detail;  // the library's message (Decode), the step with its path (Io), why nothing decoded (NoData)
  int os_error = 0;    // errno of the failed call (Io)

  static Error no_data(std::string reason = {}) { return {ErrorKind::NoData, std::move(reason), 0}; }
  static Error decode(std::string message) { return {ErrorKind::Decode, std::move(message), 0}; }
  static Error io(std::string message, int err) { return {ErrorKind::Io, std::move(message), err}; }
  static Error bad_key() { return {ErrorKind::BadKey, {}, 0}; }

  // The display text the interface shows.
  std::string display() const;
  // The display text with the decoder's reason for a NoData that has one: for logs.
  std::string logged() const;
  friend bool operator==(const Error&, const Error&) = default;
  friend std::ostream& operator<<(std::ostream& os, const Error& e) { return os << e.display(); }
};

// The name the preview renderer's callers use for it.
using RenderError = Error;

}  // namespace brisolt::imaging
