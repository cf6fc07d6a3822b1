// A minimal bounds-checked walk over the directories of TIFF-structured data, for the checks the
// decoders make before handing bytes to a codec library (the metadata library has the full reader,
// but it sits above this one).
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace brisolt::imaging::internal::tiffdir {

struct Field {
  std::uint16_t type = 0;
  std::uint32_t count = 0;
  std::uint64_t value_pos = 0;  // position of the 4-byte value field
};

class View {
 public:
  static std::optional<View> parse(std::span<const std::uint8_t> bytes);

  std::span<const std::uint8_t> bytes() const { return b_; }
  std::optional<std::uint32_t> u16(std::uint64_t pos) const;
  std::optional<std::uint32_t> u32(std::uint64_t pos) const;

  // IFD0's chain and the SubIFDs of each of its directories, each directory once, at most 64.
  std::vector<std::uint64_t> directories() const;
  std::optional<std::uint64_t> first() const;
  std::optional<Field> find(std::uint64_t dir, std::uint16_t tag) const;
  // Unsigned values of a BYTE, SHORT, LONG or IFD field, at most max_count of them; none when the
  // field is absent, of another type, or its values lie outside the data.
  std::optional<std::vector<std::uint64_t>> uints(std::uint64_t dir, std::uint16_t tag,
                                                  std::uint32_t max_count = 1u << 20) const;
  std::optional<std::uint64_t> uint(std::uint64_t dir, std::uint16_t tag) const;

 private:
  View(std::span<const std::uint8_t> b, bool le) : b_(b), le_(le) {}
  std::span<const std::uint8_t> b_;
  bool le_ = true;
};

}  // namespace brisolt::imaging::internal::tiffdir
