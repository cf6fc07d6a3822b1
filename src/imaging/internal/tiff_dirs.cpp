/*
 * Fixes the byte order once from the header, then answers lookups by position in the caller's
 * bytes, which must outlive the view. Integer reads check their bounds and return nothing past the
 * end. Entry lookup, value arrays and the directory walk build on them, so damaged data gives
 * missing values. Nothing is cached: a lookup scans its directory again from the first entry.
 */
#include "imaging/internal/tiff_dirs.h"

#include <algorithm>

namespace brisolt::imaging::internal::tiffdir {

std::optional<View> View::parse(std::span<const std::uint8_t> b) {
  if (b.size() < 8) return std::nullopt;
  if (b[0] == 'I' && b[1] == 'I' && b[2] == 42 && b[3] == 0) return View(b, true);
  if (b[0] == 'M' && b[1] == 'M' && b[2] == 0 && b[3] == 42) return View(b, false);
  return std::nullopt;
}

std::optional<std::uint32_t> View::u16(std::uint64_t pos) const {
  // Testing pos first keeps the unsigned subtraction from wrapping; pos + 2 could overflow for a
  // huge pos.
  if (pos > b_.size() || b_.size() - pos < 2) return std::nullopt;
  return le_ ? (b_[pos] | (b_[pos + 1] << 8)) : ((b_[pos] << 8) | b_[pos + 1]);
}

std::optional<std::uint32_t> View::u32(std::uint64_t pos) const {
  if (pos > b_.size() || b_.size() - pos < 4) return std::nullopt;
  const std::uint32_t a = b_[pos], c = b_[pos + 1], d = b_[pos + 2], e = b_[pos + 3];
  return le_ ? (a | (c << 8) | (d << 16) | (e << 24)) : ((a << 24) | (c << 16) | (d << 8) | e);
}

std::optional<std::uint64_t> View::first() const { return u32(4); }

std::optional<Field> View::find(std::uint64_t dir, std::uint16_t tag) const {
  const auto count = u16(dir);
  if (!count) return std::nullopt;
  for (std::uint32_t i = 0; i < *count; ++i) {
    const std::uint64_t e = dir + 2 + std::uint64_t{i} * 12;
    const auto t = u16(e), type = u16(e + 2), n = u32(e + 4);
    // A truncated entry ends the search, but a match before it still counts. Of duplicate tags the
    // first wins.
    if (!t || !type || !n || e + 12 > b_.size()) return std::nullopt;
    if (*t == tag) return Field{static_cast<std::uint16_t>(*type), *n, e + 8};
  }
  return std::nullopt;
}

std::optional<std::vector<std::uint64_t>> View::uints(std::uint64_t dir, std::uint16_t tag,
                                                      std::uint32_t max_count) const {
  const auto f = find(dir, tag);
  if (!f) return std::nullopt;
  const std::uint32_t size = f->type == 1 ? 1 : f->type == 3 ? 2 : (f->type == 4 || f->type == 13) ? 4 : 0;
  if (size == 0) return std::nullopt;
  const std::uint32_t n = std::min(f->count, max_count);
  std::uint64_t at = f->value_pos;
  // The declared count decides this, not the capped n: three SHORTs take 6 bytes and live at an
  // offset even if one is wanted, while two fit in the field itself.
  if (std::uint64_t{f->count} * size > 4) {
    const auto off = u32(f->value_pos);
    if (!off) return std::nullopt;
    at = *off;
  }
  // Dividing avoids overflow, and passing this test makes the unchecked dereferences in the loop
  // valid.
  if (at > b_.size() || (b_.size() - at) / size < n) return std::nullopt;
  std::vector<std::uint64_t> out;
  out.reserve(n);
  for (std::uint32_t i = 0; i < n; ++i) {
    const std::uint64_t p = at + std::uint64_t{i} * size;
    out.push_back(size == 1 ? b_[p] : size == 2 ? *u16(p) : *u32(p));
  }
  return out;
}

std::optional<std::uint64_t> View::uint(std::uint64_t dir, std::uint16_t tag) const {
  auto v = uints(dir, tag, 1);
  if (!v || v->empty()) return std::nullopt;
  return v->front();
}

std::vector<std::uint64_t> View::directories() const {
  std::vector<std::uint64_t> seen;
  // Refusing offsets already seen ends cyclic chains. The readable count is what lets the walk
  // dereference u16(dir) below.
  auto usable = [&](std::uint64_t at) {
    return at >= 8 && at < b_.size() && std::find(seen.begin(), seen.end(), at) == seen.end() && u16(at);
  };
  std::uint64_t next = first().value_or(0);
  while (seen.size() < 64 && usable(next)) {
    const std::uint64_t dir = next;
    seen.push_back(dir);
    if (const auto subs = uints(dir, 330, 16)) {
      for (std::uint64_t s : *subs)
        if (seen.size() < 64 && usable(s)) seen.push_back(s);
    }
    // The link follows the entries: a directory at 8 with 10 entries has it at 8 + 2 + 120 = 130.
    // An unreadable link becomes 0, which usable() refuses.
    next = u32(dir + 2 + 12ull * *u16(dir)).value_or(0);
  }
  return seen;
}

}  // namespace brisolt::imaging::internal::tiffdir
