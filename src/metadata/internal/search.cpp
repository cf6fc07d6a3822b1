#include "metadata/internal/search.h"

#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace brisolt::metadata::internal {
namespace {

// The second byte to filter on: the last one that is neither 0 nor FF (both are common in
// image data), else the last byte.
std::size_t filter_index(std::string_view needle) {
  for (std::size_t i = needle.size() - 1; i > 0; --i) {
    const auto c = static_cast<unsigned char>(needle[i]);
    if (c != 0 && c != 0xFF) return i;
  }
  return needle.size() - 1;
}

}  // namespace

std::size_t find_bytes(std::span<const std::uint8_t> hay, std::string_view needle, std::size_t from) {
  const std::size_t n = needle.size();
  if (from > hay.size() || n > hay.size() - from) return kNotFound;
  if (n == 0) return from;
  const auto* h = hay.data();
  const auto* nd = reinterpret_cast<const std::uint8_t*>(needle.data());
  const std::size_t last_start = hay.size() - n;  // the last position a match may start at
  if (n == 1) {
    const void* p = std::memchr(h + from, nd[0], hay.size() - from);
    return p ? static_cast<std::size_t>(static_cast<const std::uint8_t*>(p) - h) : kNotFound;
  }
  const std::size_t k = filter_index(needle);
  std::size_t i = from;
#if defined(__SSE2__)
  const __m128i first = _mm_set1_epi8(static_cast<char>(nd[0]));
  const __m128i other = _mm_set1_epi8(static_cast<char>(nd[k]));
  // Blocks of 16 candidate starts whose filter bytes all lie in the buffer.
  while (i + 16 <= last_start + 1) {
    const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(h + i));
    const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(h + i + k));
    unsigned mask =
        static_cast<unsigned>(_mm_movemask_epi8(_mm_and_si128(_mm_cmpeq_epi8(a, first), _mm_cmpeq_epi8(b, other))));
    while (mask) {
      const std::size_t at = i + static_cast<std::size_t>(__builtin_ctz(mask));
      if (std::memcmp(h + at, nd, n) == 0) return at;
      mask &= mask - 1;
    }
    i += 16;
  }
#endif
  for (; i <= last_start; ++i) {
    if (h[i] == nd[0] && h[i + k] == nd[k] && std::memcmp(h + i, nd, n) == 0) return i;
  }
  return kNotFound;
}

}  // namespace brisolt::metadata::internal
