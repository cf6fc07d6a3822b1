/*
 * Turns an Error into text: display() gives the wording for each kind, and logged() builds on it
 * so the two cannot drift apart.
 */
#include "imaging/error.h"

namespace brisolt::imaging {

std::string Error::display() const {
  switch (kind) {
    case ErrorKind::NoData: return "no previewable image data";
    case ErrorKind::Decode: return "decode: " + detail;
    case ErrorKind::Io: return detail;
    case ErrorKind::BadKey: return "invalid preview cache key";
  }
  // Reached only when kind holds a value outside the enumerators.
  return "decode: unknown error";
}

std::string Error::logged() const {
  if (kind == ErrorKind::NoData && !detail.empty()) return display() + " (" + detail + ")";
  return display();
}

}  // namespace brisolt::imaging
