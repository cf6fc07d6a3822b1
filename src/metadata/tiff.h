// A small bounds-checked reader of TIFF-structured data (EXIF blocks, TIFF-based raw files, DNG).
// Everything here reads bytes from anywhere: every offset and count is checked against the
// buffer in 64-bit arithmetic before a byte is touched. Views only: the caller keeps the bytes.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

namespace brisolt::metadata::tiff {

enum class ByteOrder : std::uint8_t { Little, Big };

// Field types 1..13.
namespace type {
inline constexpr std::uint16_t kByte = 1;
inline constexpr std::uint16_t kAscii = 2;
inline constexpr std::uint16_t kShort = 3;
inline constexpr std::uint16_t kLong = 4;
inline constexpr std::uint16_t kRational = 5;
inline constexpr std::uint16_t kSByte = 6;
inline constexpr std::uint16_t kUndefined = 7;
inline constexpr std::uint16_t kSShort = 8;
inline constexpr std::uint16_t kSLong = 9;
inline constexpr std::uint16_t kSRational = 10;
inline constexpr std::uint16_t kFloat = 11;
inline constexpr std::uint16_t kDouble = 12;
inline constexpr std::uint16_t kIfd = 13;
}  // namespace type

// Bytes per value of a field type; 0 for a type outside 1..13.
std::uint32_t type_size(std::uint16_t type);

// The most entries read from one directory; a directory declaring more yields this many.
inline constexpr std::uint32_t kMaxEntries = 1000;

// Byte-order-aware reads at absolute positions of a buffer; none when out of range.
struct Reader {
  std::span<const std::uint8_t> bytes;
  ByteOrder order = ByteOrder::Little;

  bool fits(std::uint64_t pos, std::uint64_t size) const { return pos <= bytes.size() && size <= bytes.size() - pos; }
  std::optional<std::uint16_t> u16(std::uint64_t pos) const;
  std::optional<std::uint32_t> u32(std::uint64_t pos) const;
  std::optional<std::uint64_t> u64(std::uint64_t pos) const;
};

// One directory entry: tag, field type, value count and the position of its 4-byte value field.
struct Entry {
  std::uint16_t tag = 0;
  std::uint16_t type = 0;
  std::uint32_t count = 0;
  std::uint64_t value_pos = 0;
};

// A rational value as stored; `den` may be 0.
struct Rational {
  std::int64_t num = 0;
  std::int64_t den = 0;
};

class Ifd;

// A TIFF-structured block: its bytes (the header at index 0) and byte order.
class Tiff {
 public:
  Tiff(std::span<const std::uint8_t> bytes, ByteOrder order) : r_{bytes, order} {}

  // "II" 2A 00 or "MM" 00 2A and at least 8 bytes; none otherwise.
  static std::optional<Tiff> parse(std::span<const std::uint8_t> bytes);

  std::span<const std::uint8_t> bytes() const { return r_.bytes; }
  ByteOrder order() const { return r_.order; }
  const Reader& reader() const { return r_; }

  // The offset at byte 4 (the first directory).
  std::uint32_t first_ifd_offset() const { return r_.u32(4).value_or(0); }

  // A directory whose entry count and every entry's first 8 bytes lie in the buffer; none otherwise.
  std::optional<Ifd> ifd(std::uint64_t offset) const;
  // The forgiving form: a directory cut short by the end of the buffer keeps the entries that fit
  // whole (all 12 bytes). None only when the count itself does not fit.
  std::optional<Ifd> ifd_lenient(std::uint64_t offset) const;

  // Per-plane coefficient lists of the MapPolynomial opcodes in a directory's OpcodeList2.
  std::optional<std::array<std::vector<double>, 3>> map_polynomials(const Ifd& dir) const;

 private:
  Reader r_;
};

// One image file directory: a view of its entries in file order.
class Ifd {
 public:
  Ifd(Reader reader, std::uint64_t offset, std::uint32_t count) : r_(reader), offset_(offset), count_(count) {}

  std::uint32_t size() const { return count_; }
  std::uint64_t offset() const { return offset_; }
  Entry entry(std::uint32_t index) const;  // index < size()
  // The first entry with the tag (linear search).
  std::optional<Entry> find(std::uint16_t tag) const;

  // The value bytes of an entry: count × type size bytes, from the value field itself when they
  // fit in 4 bytes, else from the offset it holds. None for an unknown type or data outside the buffer.
  std::optional<std::span<const std::uint8_t>> data(const Entry& e) const;

  // Element `i` of a field already known to hold at least i + 1 values of its type.
  std::uint64_t unsigned_at(std::span<const std::uint8_t> data, std::uint16_t type, std::uint32_t i) const;
  Rational rational_at(std::span<const std::uint8_t> data, std::uint16_t type, std::uint32_t i) const;
  double float_at(std::span<const std::uint8_t> data, std::uint16_t type, std::uint32_t i) const;

  // Unsigned reads accept BYTE, SHORT, LONG and IFD (read like LONG).
  std::optional<std::uint32_t> uint(std::uint16_t tag) const;
  std::optional<std::vector<std::uint32_t>> uints(std::uint16_t tag) const;
  // Real reads accept SHORT, LONG, RATIONAL (a zero denominator counts as 1), SRATIONAL (a zero
  // denominator gives 0) and FLOAT.
  std::optional<std::vector<double>> reals(std::uint16_t tag) const;
  std::optional<std::vector<double>> floats(std::uint16_t tag) const { return reals(tag); }
  // The ASCII field's strings split at NUL bytes (a final NUL ends the last string).
  std::optional<std::vector<std::span<const std::uint8_t>>> ascii_strings(std::uint16_t tag) const;
  // Raw bytes: `count` bytes located like a field of 1-byte values, whatever the type says.
  std::optional<std::span<const std::uint8_t>> raw(std::uint16_t tag) const;

  const Reader& reader() const { return r_; }

 private:
  Reader r_;
  std::uint64_t offset_ = 0;
  std::uint32_t count_ = 0;
};

// The pixel size of a TIFF-structured file's full-resolution image. Raw files keep a small
// preview in IFD0 and the sensor image in a SubIFD or a later directory: of the directories of
// IFD0's chain and their SubIFDs, the largest marked NewSubFileType 0, else the largest of any;
// none when no directory gives both sizes.
std::optional<std::pair<std::uint32_t, std::uint32_t>> full_image_size(const Tiff& tiff);

// The pixel size of an ordinary (not raw) TIFF's picture, the one decoders show: IFD0's, unless
// IFD0 is marked as a reduced image (NewSubFileType bit 0), then full_image_size's. Later pages
// of a multi-page file do not count.
std::optional<std::pair<std::uint32_t, std::uint32_t>> first_image_size(const Tiff& tiff);

}  // namespace brisolt::metadata::tiff
