/*
 * Turns a Lightroom error into text in two forms: a sentence for the interface and a quoted,
 * field-by-field form for diagnosis. Both switch on `kind` and read just the fields that belong to
 * it.
 */
#include "lightroom/error.h"

#include "base/text.h"

namespace brisolt::lightroom {

namespace {
// A native path need not be valid UTF-8, hence the lossy conversion.
std::string path_text(const std::filesystem::path& p) { return base::lossy_utf8(p.native()); }
}  // namespace

std::string Error::display() const {
  switch (kind) {
    case Kind::Io: return path_text(path) + ": " + io.message();
    case Kind::NoCatalog: return "no Lightroom catalog (Managed Catalog.mcat) under " + path_text(path);
    case Kind::Sqlite: return "Lightroom catalog: " + sqlite.message;
    case Kind::Format: return "Lightroom catalog format: " + text;
    case Kind::Catalog: return "catalog: " + catalog.display();
  }
  // Reached only if `kind` holds no listed value; a new kind needs a case in both switches.
  return {};
}

std::string Error::debug() const {
  switch (kind) {
    case Kind::Io:
      return "Io(" + catalog::debug_quote(path_text(path)) + ", " + catalog::debug_quote(io.message()) + ")";
    case Kind::NoCatalog: return "NoCatalog(" + catalog::debug_quote(path_text(path)) + ")";
    case Kind::Sqlite:
      return "Sqlite(" + std::to_string(sqlite.code) + ", " + catalog::debug_quote(sqlite.message) + ")";
    case Kind::Format: return "Format(" + catalog::debug_quote(text) + ")";
    case Kind::Catalog: return "Catalog(" + catalog.debug() + ")";
  }
  return {};
}

}  // namespace brisolt::lightroom
