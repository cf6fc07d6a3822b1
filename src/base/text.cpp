/*
 * Checks, repairs, writes and trims UTF-8 text. The readers all step through it with utf8_at,
 * whose size is at least 1 even for bad bytes, so their loops move on at every turn.
 */
#include "base/text.h"

namespace brisolt::base {

bool valid_utf8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      ++i;
      continue;
    }
    const Utf8Sequence q = utf8_at(s, i);
    if (!q.valid) return false;
    i += q.size;
  }
  return true;
}

std::string lossy_utf8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  std::size_t i = 0;
  while (i < s.size()) {
    const Utf8Sequence q = utf8_at(s, i);
    if (q.valid) {
      out.append(s.substr(i, q.size));
    } else {
      // One U+FFFD per bad run: a cut-off E2 82 before "b" counts as one run of 2 bytes.
      out += "\xEF\xBF\xBD";
    }
    i += q.size;
  }
  return out;
}

// The lead byte carries the top bits and each later byte six more: U+20AC becomes E2 82 AC.
void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

namespace {

bool is_white(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

}  // namespace

// Returns a view into `text`, empty when everything is white space.
std::string_view trim_unicode(std::string_view text) {
  // Callers pass valid UTF-8 (lossy-decoded or validated), so sequences are well formed.
  std::size_t begin = 0;
  while (begin < text.size()) {
    const Utf8Sequence q = utf8_at(text, begin);
    if (!q.valid || !is_white(q.cp)) break;
    begin += q.size;
  }
  std::size_t end = text.size();
  while (end > begin) {
    std::size_t start = end - 1;
    while (start > begin && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80 && end - start < 4) --start;
    // The step back found a possible lead byte; the sequence must also end exactly at `end` to be
    // the last character. U+3000 (E3 80 80) is found two bytes back.
    const Utf8Sequence q = utf8_at(text.substr(0, end), start);
    if (!q.valid || q.size != end - start || !is_white(q.cp)) break;
    end = start;
  }
  return text.substr(begin, end - begin);
}

}  // namespace brisolt::base
