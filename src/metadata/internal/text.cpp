/*
 * Strips white space from both ends of UTF-8 text, one decoded character at a time, and returns a
 * view into the caller's text.
 */
#include "metadata/internal/text.h"

#include "base/text.h"

namespace brisolt::metadata::internal {
namespace {

bool is_white(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

}  // namespace

std::string_view trim_unicode(std::string_view text) {
  // Callers pass valid UTF-8 (lossy-decoded or validated), so sequences are well formed.
  std::size_t begin = 0;
  // Text that is all white space leaves begin at the end, so the backward loop is skipped and the
  // result is empty.
  while (begin < text.size()) {
    const base::Utf8Sequence q = base::utf8_at(text, begin);
    if (!q.valid || !is_white(q.cp)) break;
    begin += q.size;
  }
  std::size_t end = text.size();
  while (end > begin) {
    // Backs up over at most three continuation bytes to the lead byte: for E3 80 80 (U+3000) start
    // moves back two.
    std::size_t start = end - 1;
    while (start > begin && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80 && end - start < 4) --start;
    const base::Utf8Sequence q = base::utf8_at(text.substr(0, end), start);
    if (!q.valid || q.size != end - start || !is_white(q.cp)) break;
    end = start;
  }
  return text.substr(begin, end - begin);
}

}  // namespace brisolt::metadata::internal
