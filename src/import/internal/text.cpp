/*
 * Lower-cases text in two ways: code point by code point with glibc's case tables, or ASCII
 * letters alone.
 */
#include "import/internal/text.h"

#include <locale.h>
#include <wctype.h>

#include <cstdint>

#include "base/text.h"

namespace brisolt::import::internal {
namespace {

locale_t utf8_locale() {
  // C.UTF-8 is built into glibc; its tables give the Unicode simple case mapping.
  static locale_t loc = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
  return loc;
}

}  // namespace

std::string to_lower(std::string_view utf8) {
  std::string out;
  out.reserve(utf8.size());
  locale_t loc = utf8_locale();
  size_t i = 0;
  while (i < utf8.size()) {
    const auto seq = base::utf8_at(utf8, i);
    if (!seq.valid) {
      // An invalid byte is kept as it is and the scan moves on by one, so names that are not UTF-8
      // still pass through.
      out.push_back(utf8[i]);
      ++i;
      continue;
    }
    const char32_t cp = seq.cp;
    const size_t n = seq.size;
    if (cp < 0x80) {
      out.push_back(static_cast<char>(cp >= 'A' && cp <= 'Z' ? cp + 32 : cp));
    } else {
      // Without the locale the code point stays unchanged. The result can differ in length: the
      // Kelvin sign takes 3 bytes and becomes the 1-byte k.
      char32_t lower = loc ? static_cast<char32_t>(towlower_l(static_cast<wint_t>(cp), loc)) : cp;
      base::append_utf8(out, lower);
    }
    i += n;
  }
  return out;
}

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (auto& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  return out;
}

}  // namespace brisolt::import::internal
