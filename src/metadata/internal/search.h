// Finding a byte string inside a large buffer (whole photo files): a two-byte SIMD filter
// followed by a full compare, several times faster than a first-byte scan on image data.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace brisolt::metadata::internal {

inline constexpr std::size_t kNotFound = static_cast<std::size_t>(-1);

// The position of the first occurrence of `needle` in `hay` at or after `from`, or kNotFound.
std::size_t find_bytes(std::span<const std::uint8_t> hay, std::string_view needle, std::size_t from = 0);

// The same over text.
inline std::size_t find_text(std::string_view hay, std::string_view needle, std::size_t from = 0) {
  return find_bytes({reinterpret_cast<const std::uint8_t*>(hay.data()), hay.size()}, needle, from);
}

}  // namespace brisolt::metadata::internal
