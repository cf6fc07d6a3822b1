// UTF-8 checks shared by the libraries: strict well-formedness (no overlong forms, surrogates,
// values past U+10FFFF or cut-off sequences) and lossy decoding.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace brisolt::base {

// The UTF-8 sequence that starts at some position of a text.
struct Utf8Sequence {
  // Byte length when well formed; otherwise the length of its maximal ill-formed subpart (the
  // longest start of a well-formed sequence that is there), at least 1.
  std::size_t size = 1;
  bool valid = false;
  char32_t cp = 0xFFFD;  // the code point when well formed
};

// The sequence at s[i]; i < s.size().
inline Utf8Sequence utf8_at(std::string_view s, std::size_t i) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data()) + i;
  const std::size_t left = s.size() - i;
  const unsigned char c = p[0];
  if (c < 0x80) return {1, true, c};
  std::size_t len;
  char32_t cp;
  // Bounds of the second byte; the lead-byte cases rule out overlong forms, surrogates and
  // values past U+10FFFF.
  unsigned char lo = 0x80, hi = 0xBF;
  if (c >= 0xC2 && c <= 0xDF) {
    len = 2;
    cp = c & 0x1F;
  } else if (c >= 0xE0 && c <= 0xEF) {
    len = 3;
    cp = c & 0x0F;
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    len = 4;
    cp = c & 0x07;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    return {};
  }
  for (std::size_t k = 1; k < len; ++k) {
    if (k >= left) return {k, false};
    const unsigned char b = p[k];
    if (k == 1 ? (b < lo || b > hi) : (b < 0x80 || b > 0xBF)) return {k, false};
    cp = (cp << 6) | (b & 0x3F);
  }
  return {len, true, cp};
}

bool valid_utf8(std::string_view s);

// Appends the UTF-8 form of a code point (no check that it is a scalar value).
void append_utf8(std::string& out, char32_t cp);

// The text with each maximal ill-formed subpart replaced by one U+FFFD, as Unicode recommends
// (and Rust's from_utf8_lossy does).
std::string lossy_utf8(std::string_view s);

// Trims characters with the Unicode White_Space property at both ends (of valid UTF-8).
std::string_view trim_unicode(std::string_view text);

}  // namespace brisolt::base
