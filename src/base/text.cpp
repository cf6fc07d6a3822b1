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
      out += "\xEF\xBF\xBD";
    }
    i += q.size;
  }
  return out;
}

}  // namespace brisolt::base
