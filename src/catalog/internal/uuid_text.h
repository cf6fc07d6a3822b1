// The 36-character hyphenated identifier text, read without the general parser: listings read
// one or more of these per row, and nearly every stored id has exactly this form.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

#include "model/ids.h"

namespace brisolt::catalog::internal {

// 0..15 for a lower-case hex digit, 0x10 | value for an upper-case one, 0x80 for anything else.
inline constexpr std::array<uint8_t, 256> kHexDigit = [] {
  std::array<uint8_t, 256> t{};
  for (auto& v : t) v = 0x80;
  for (int c = '0'; c <= '9'; ++c) t[c] = static_cast<uint8_t>(c - '0');
  for (int c = 'a'; c <= 'f'; ++c) t[c] = static_cast<uint8_t>(c - 'a' + 10);
  for (int c = 'A'; c <= 'F'; ++c) t[c] = static_cast<uint8_t>(0x10 | (c - 'A' + 10));
  return t;
}();

enum class HexCase : uint8_t { any, lower };

// The bytes of "xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx"; false for any other text (the caller then
// asks the general parser, which also knows the other forms). With HexCase::lower only the text
// the catalog writes for an id is taken.
inline bool parse_uuid36(std::string_view s, model::UuidBytes& out, HexCase hex_case = HexCase::any) {
  if (s.size() != 36 || s[8] != '-' || s[13] != '-' || s[18] != '-' || s[23] != '-') return false;
  static constexpr uint8_t kStart[16] = {0, 2, 4, 6, 9, 11, 14, 16, 19, 21, 24, 26, 28, 30, 32, 34};
  uint8_t seen = 0;
  for (int i = 0; i < 16; ++i) {
    uint8_t hi = kHexDigit[static_cast<unsigned char>(s[kStart[i]])];
    uint8_t lo = kHexDigit[static_cast<unsigned char>(s[kStart[i] + 1])];
    seen |= hi | lo;
    out[i] = static_cast<uint8_t>((hi & 0xf) << 4 | (lo & 0xf));
  }
  if (seen & 0x80) return false;
  return hex_case == HexCase::any || !(seen & 0x10);
}

// The 36-character text of an id in a buffer of its own, for binding: the commit path binds
// several per operation, and a std::string each would be an allocation each.
class UuidText {
 public:
  explicit UuidText(const model::UuidBytes& bytes) { model::format_uuid(text_, bytes); }
  template <class Tag>
  explicit UuidText(const model::Id<Tag>& id) : UuidText(id.bytes()) {}
  std::string_view view() const { return {text_, sizeof text_}; }
  operator std::string_view() const { return view(); }

 private:
  char text_[36];
};

}  // namespace brisolt::catalog::internal
