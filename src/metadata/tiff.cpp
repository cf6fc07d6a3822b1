/*
 * Decodes TIFF directories from a byte buffer in either byte order, and derives image sizes and
 * per-plane polynomials from them. Parsing settles the byte order; opening a directory then checks
 * its entry table once, so that later lookups can read entries without further checks. A value is
 * located and bounded separately, before its elements are decoded, and those element readers rely
 * on that. Offsets count from the start of the parsed buffer. The tag getters return nothing when
 * a tag is absent, of a type they do not accept or out of range.
 */
#include "metadata/tiff.h"

#include <algorithm>
#include <bit>
#include <cstring>

namespace brisolt::metadata::tiff {
namespace {

// The load functions check no bounds; callers must have done so. Bytes 01 02 give 0x0201 in
// little-endian order and 0x0102 in big-endian.
std::uint16_t load16(const std::uint8_t* p, ByteOrder o) {
  return o == ByteOrder::Little ? std::uint16_t(p[0] | p[1] << 8) : std::uint16_t(p[0] << 8 | p[1]);
}

std::uint32_t load32(const std::uint8_t* p, ByteOrder o) {
  // Each byte is widened to unsigned before the shift, since a byte of 0x80 or more shifted by 24
  // would not fit a signed int.
  return o == ByteOrder::Little
             ? std::uint32_t(p[0]) | std::uint32_t(p[1]) << 8 | std::uint32_t(p[2]) << 16 | std::uint32_t(p[3]) << 24
             : std::uint32_t(p[0]) << 24 | std::uint32_t(p[1]) << 16 | std::uint32_t(p[2]) << 8 | std::uint32_t(p[3]);
}

std::uint64_t load64(const std::uint8_t* p, ByteOrder o) {
  const std::uint64_t a = load32(p, o), b = load32(p + 4, o);
  return o == ByteOrder::Little ? (b << 32 | a) : (a << 32 | b);
}

}  // namespace

// Bytes per element. The 0 for an unknown type makes data() refuse the entry, as its length cannot
// be known.
std::uint32_t type_size(std::uint16_t t) {
  switch (t) {
    case type::kByte:
    case type::kAscii:
    case type::kSByte:
    case type::kUndefined: return 1;
    case type::kShort:
    case type::kSShort: return 2;
    case type::kLong:
    case type::kSLong:
    case type::kFloat:
    case type::kIfd: return 4;
    case type::kRational:
    case type::kSRational:
    case type::kDouble: return 8;
    default: return 0;
  }
}

std::optional<std::uint16_t> Reader::u16(std::uint64_t pos) const {
  if (!fits(pos, 2)) return std::nullopt;
  return load16(bytes.data() + pos, order);
}

std::optional<std::uint32_t> Reader::u32(std::uint64_t pos) const {
  if (!fits(pos, 4)) return std::nullopt;
  return load32(bytes.data() + pos, order);
}

std::optional<std::uint64_t> Reader::u64(std::uint64_t pos) const {
  if (!fits(pos, 8)) return std::nullopt;
  return load64(bytes.data() + pos, order);
}

std::optional<Tiff> Tiff::parse(std::span<const std::uint8_t> bytes) {
  if (bytes.size() < 8) return std::nullopt;
  if (bytes[0] == 'I' && bytes[1] == 'I' && bytes[2] == 0x2A && bytes[3] == 0) return Tiff(bytes, ByteOrder::Little);
  if (bytes[0] == 'M' && bytes[1] == 'M' && bytes[2] == 0 && bytes[3] == 0x2A) return Tiff(bytes, ByteOrder::Big);
  return std::nullopt;
}

// The strict form refuses a directory whose table is cut off. Only the tag, type and count of the
// last entry must fit; its value field is left for data() to check.
std::optional<Ifd> Tiff::ifd(std::uint64_t offset) const {
  const auto n = r_.u16(offset);
  if (!n) return std::nullopt;
  const std::uint32_t count = *n < kMaxEntries ? *n : kMaxEntries;
  // Entry i's first 8 bytes must lie in the buffer; checking the last one covers them all.
  if (count > 0 && !r_.fits(offset + 2 + 12ull * (count - 1), 8)) return std::nullopt;
  return Ifd(r_, offset, count);
}

// Keeps the whole entries that fit instead of refusing: with 30 bytes left after the count field,
// two 12-byte entries remain.
std::optional<Ifd> Tiff::ifd_lenient(std::uint64_t offset) const {
  const auto n = r_.u16(offset);
  if (!n) return std::nullopt;
  std::uint64_t count = *n < kMaxEntries ? *n : kMaxEntries;
  // Cannot wrap: the successful read of the count proves that offset + 2 lies within the buffer.
  const std::uint64_t room = r_.bytes.size() - (offset + 2);
  if (room / 12 < count) count = room / 12;
  return Ifd(r_, offset, static_cast<std::uint32_t>(count));
}

// The index must be below the directory's entry count, as nothing is checked here. The stored
// position is that of the 4-byte value field, which may hold either the value or an offset to it.
Entry Ifd::entry(std::uint32_t index) const {
  const std::uint64_t pos = offset_ + 2 + 12ull * index;
  const std::uint8_t* p = r_.bytes.data() + pos;
  return Entry{load16(p, r_.order), load16(p + 2, r_.order), load32(p + 4, r_.order), pos + 8};
}

// A linear scan that does not rely on sorted tags; the first of several equal tags wins.
std::optional<Entry> Ifd::find(std::uint16_t tag) const {
  const std::uint8_t* base = r_.bytes.data() + offset_ + 2;
  for (std::uint32_t i = 0; i < count_; ++i) {
    if (load16(base + 12ull * i, r_.order) == tag) return entry(i);
  }
  return std::nullopt;
}

std::optional<std::span<const std::uint8_t>> Ifd::data(const Entry& e) const {
  const std::uint32_t unit = type_size(e.type);
  if (unit == 0) return std::nullopt;
  // Widened to 64 bits before multiplying, so a large count cannot wrap to a small size and pass
  // the checks.
  const std::uint64_t size = std::uint64_t{e.count} * unit;
  // Values of up to 4 bytes sit in the field itself, larger ones at the offset it holds: two
  // shorts are inline, three shorts (6 bytes) are not.
  if (size <= 4) {
    if (!r_.fits(e.value_pos, size)) return std::nullopt;
    return r_.bytes.subspan(e.value_pos, size);
  }
  const auto at = r_.u32(e.value_pos);
  if (!at || !r_.fits(*at, size)) return std::nullopt;
  return r_.bytes.subspan(*at, size);
}

// Needs a span from data() for the same type, and an index below the entry's count. Signed and
// floating types come back as raw bits.
std::uint64_t Ifd::unsigned_at(std::span<const std::uint8_t> d, std::uint16_t t, std::uint32_t i) const {
  switch (type_size(t)) {
    case 1: return d[i];
    case 2: return load16(d.data() + 2ull * i, r_.order);
    case 4: return load32(d.data() + 4ull * i, r_.order);
    default: return load64(d.data() + 8ull * i, r_.order);
  }
}

// The type decides only the sign: a word of FFFFFFFF is -1 in a signed rational and 4294967295 in
// an unsigned one.
Rational Ifd::rational_at(std::span<const std::uint8_t> d, std::uint16_t t, std::uint32_t i) const {
  const std::uint32_t n = load32(d.data() + 8ull * i, r_.order);
  const std::uint32_t m = load32(d.data() + 8ull * i + 4, r_.order);
  if (t == type::kSRational) {
    return Rational{static_cast<std::int32_t>(n), static_cast<std::int32_t>(m)};
  }
  return Rational{n, m};
}

double Ifd::float_at(std::span<const std::uint8_t> d, std::uint16_t t, std::uint32_t i) const {
  switch (t) {
    case type::kByte: return d[i];
    case type::kSByte: return static_cast<std::int8_t>(d[i]);
    case type::kShort: return load16(d.data() + 2ull * i, r_.order);
    case type::kSShort: return static_cast<std::int16_t>(load16(d.data() + 2ull * i, r_.order));
    case type::kLong:
    case type::kIfd: return load32(d.data() + 4ull * i, r_.order);
    case type::kSLong: return static_cast<std::int32_t>(load32(d.data() + 4ull * i, r_.order));
    case type::kRational: {
      const Rational r = rational_at(d, t, i);
      // A zero denominator counts as 1 here, so 5/0 reads as 5; the signed case below gives 0
      // instead. Neither yields infinity or NaN.
      return static_cast<double>(r.num) / static_cast<double>(r.den == 0 ? 1 : r.den);
    }
    case type::kSRational: {
      const Rational r = rational_at(d, t, i);
      return r.den == 0 ? 0.0 : static_cast<double>(r.num) / static_cast<double>(r.den);
    }
    case type::kFloat: return std::bit_cast<float>(load32(d.data() + 4ull * i, r_.order));
    case type::kDouble: return std::bit_cast<double>(load64(d.data() + 8ull * i, r_.order));
    default: return 0.0;
  }
}

namespace {
// These types take at most 4 bytes, so the casts to 32 bits in uint() and uints() lose nothing.
bool unsigned_type(std::uint16_t t) {
  return t == type::kByte || t == type::kShort || t == type::kLong || t == type::kIfd;
}
bool real_type(std::uint16_t t) {
  return t == type::kShort || t == type::kLong || t == type::kRational || t == type::kSRational || t == type::kFloat;
}
}  // namespace

// Gives the first element of a longer array. A count of 0 is refused because data() would return
// an empty span with nothing to read.
std::optional<std::uint32_t> Ifd::uint(std::uint16_t tag) const {
  const auto e = find(tag);
  if (!e || !unsigned_type(e->type) || e->count == 0) return std::nullopt;
  const auto d = data(*e);
  if (!d) return std::nullopt;
  return static_cast<std::uint32_t>(unsigned_at(*d, e->type, 0));
}

std::optional<std::vector<std::uint32_t>> Ifd::uints(std::uint16_t tag) const {
  const auto e = find(tag);
  if (!e || !unsigned_type(e->type)) return std::nullopt;
  const auto d = data(*e);
  if (!d) return std::nullopt;
  // Allocated only after data() has shown that the buffer holds that many elements, so a false
  // count cannot force a huge vector.
  std::vector<std::uint32_t> out(e->count);
  for (std::uint32_t i = 0; i < e->count; ++i) out[i] = static_cast<std::uint32_t>(unsigned_at(*d, e->type, i));
  return out;
}

std::optional<std::vector<double>> Ifd::reals(std::uint16_t tag) const {
  const auto e = find(tag);
  if (!e || !real_type(e->type)) return std::nullopt;
  const auto d = data(*e);
  if (!d) return std::nullopt;
  std::vector<double> out(e->count);
  for (std::uint32_t i = 0; i < e->count; ++i) out[i] = float_at(*d, e->type, i);
  return out;
}

// Splits at NULs without copying: "ab", NUL, "cd" gives two strings, the last needing no
// terminator. Adjacent NULs give empty strings, and a count of 0 gives an empty list rather than
// none.
std::optional<std::vector<std::span<const std::uint8_t>>> Ifd::ascii_strings(std::uint16_t tag) const {
  const auto e = find(tag);
  if (!e || e->type != type::kAscii) return std::nullopt;
  const auto d = data(*e);
  if (!d) return std::nullopt;
  std::vector<std::span<const std::uint8_t>> out;
  std::size_t start = 0;
  for (std::size_t i = 0; i < d->size(); ++i) {
    if ((*d)[i] == 0) {
      out.push_back(d->subspan(start, i - start));
      start = i + 1;
    }
  }
  if (start < d->size()) out.push_back(d->subspan(start));
  return out;
}

std::optional<std::span<const std::uint8_t>> Ifd::raw(std::uint16_t tag) const {
  const auto e = find(tag);
  if (!e) return std::nullopt;
  // Replacing the type makes the count a number of bytes whatever type the entry declares, so
  // unknown types can be read too.
  return data(Entry{e->tag, type::kUndefined, e->count, e->value_pos});
}

std::optional<std::array<std::vector<double>, 3>> Tiff::map_polynomials(const Ifd& dir) const {
  constexpr std::uint16_t kOpcodeList2 = 51009;
  const auto list = dir.raw(kOpcodeList2);
  if (!list || list->size() < 4) return std::nullopt;
  // Opcode lists are big-endian whatever the file's order.
  const Reader big{*list, ByteOrder::Big};
  const std::uint32_t opcodes = *big.u32(0);
  std::array<std::vector<double>, 3> planes;
  std::uint64_t pos = 4;
  for (std::uint32_t k = 0; k < opcodes; ++k) {
    // An opcode header is 16 bytes, with the id at 0 and the length of its parameters at 12. This
    // check also ends the loop when the claimed opcode count exceeds the data.
    if (!big.fits(pos, 16)) return std::nullopt;
    const std::uint32_t id = *big.u32(pos);
    const std::uint32_t n = *big.u32(pos + 12);
    const std::uint64_t params = pos + 16;
    if (!big.fits(params, n)) return std::nullopt;
    constexpr std::uint32_t kMapPolynomial = 8;
    // The fixed parameters take 36 bytes and the coefficients follow, so this test covers the
    // reads at 16, 20 and 32.
    if (id == kMapPolynomial && n >= 36) {
      const std::uint64_t plane = *big.u32(params + 16);
      const std::uint64_t count = *big.u32(params + 20);
      const std::uint64_t degree = *big.u32(params + 32);
      // Coefficients that would run past the parameter bytes are left out.
      const std::uint64_t room = (n - 36) / 8;
      // With n = 68 there is room for (68 - 36) / 8 = 4 coefficients: degree 3 uses all four, and
      // degree 5 is cut to four.
      const std::uint64_t take = degree + 1 < room ? degree + 1 : room;
      std::vector<double> coefficients(take);
      for (std::uint64_t c = 0; c < take; ++c) {
        coefficients[c] = std::bit_cast<double>(*big.u64(params + 36 + 8 * c));
      }
      // Limits the range to the three planes: plane 2 with count 5 fills only plane 2, and a plane
      // of 3 or more fills none. A later opcode replaces what an earlier one set.
      const std::uint64_t end = plane + count < 3 ? plane + count : 3;
      for (std::uint64_t p = plane; p < end; ++p) planes[p] = coefficients;
    }
    // Moves on by the stated length for any opcode, which is how those with other ids are skipped.
    pos = params + n;
  }
  // All three planes need coefficients; a partial set gives no result.
  for (const auto& p : planes) {
    if (p.empty()) return std::nullopt;
  }
  return planes;
}

// Finds the largest image by area among the directories marked full resolution, or among all of
// them when none is so marked.
std::optional<std::pair<std::uint32_t, std::uint32_t>> full_image_size(const Tiff& tiff) {
  using Size = std::pair<std::uint32_t, std::uint32_t>;
  std::optional<Size> full, any;
  // The product is taken in 64 bits, as two 32-bit sides can overflow 32.
  auto area = [](const Size& s) { return std::uint64_t{s.first} * s.second; };
  auto consider = [&](const Ifd& dir) {
    const auto w = dir.uint(256), h = dir.uint(257);
    if (!w || !h || *w == 0 || *h == 0) return;
    const Size size{*w, *h};
    if (!any || area(size) > area(*any)) any = size;
    // Tag 254 is the subfile type, where 0 means a full-resolution image. A directory without it
    // counts as unmarked and competes only for the fallback. On equal areas the earlier directory
    // stays.
    if (dir.uint(254).value_or(1) == 0 && (!full || area(size) > area(*full))) full = size;
  };
  // Bounded walk: directories may point at each other in a loop.
  std::vector<std::uint64_t> seen;
  std::uint64_t next = tiff.first_ifd_offset();
  for (int chain = 0; chain < 16 && next != 0; ++chain) {
    if (std::find(seen.begin(), seen.end(), next) != seen.end()) break;
    seen.push_back(next);
    const auto dir = tiff.ifd_lenient(next);
    if (!dir) break;
    consider(*dir);
    // Tag 330 lists sub-directories, where raw files often keep the main image. Only one level is
    // followed, and the list of visited offsets is shared with the main chain.
    if (const auto subs = dir->uints(330)) {
      for (std::size_t i = 0; i < subs->size() && i < 16; ++i) {
        const std::uint64_t at = (*subs)[i];
        if (std::find(seen.begin(), seen.end(), at) != seen.end()) continue;
        seen.push_back(at);
        if (const auto sub = tiff.ifd_lenient(at)) consider(*sub);
      }
    }
    // The next directory's offset follows the last entry: for ten entries it is at offset + 2 +
    // 120. If it cannot be read it becomes 0, which ends the walk.
    next = tiff.reader().u32(dir->offset() + 2 + 12ull * dir->size()).value_or(0);
  }
  return full ? full : any;
}

std::optional<std::pair<std::uint32_t, std::uint32_t>> first_image_size(const Tiff& tiff) {
  const auto dir = tiff.ifd_lenient(tiff.first_ifd_offset());
  if (!dir) return std::nullopt;
  // Bit 0 of tag 254 marks a reduced-resolution image such as a thumbnail, so the whole file is
  // searched instead. Here a missing tag reads as 0, and the first directory's own size is used.
  if ((dir->uint(254).value_or(0) & 1) != 0) return full_image_size(tiff);
  const auto w = dir->uint(256), h = dir->uint(257);
  if (!w || !h || *w == 0 || *h == 0) return std::nullopt;
  return std::pair{*w, *h};
}

}  // namespace brisolt::metadata::tiff
