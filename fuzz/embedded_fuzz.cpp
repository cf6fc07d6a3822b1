// The embedded-JPEG search: every stream reported lies inside the bytes, starts with a start-of-
// image and ends with an end-of-image marker, is at least 512 bytes with a non-zero frame size,
// streams come in file order without overlapping, and the largest is the one the rule picks.
#include <span>

#include "check.h"
#include "imaging/embedded.h"

namespace embedded = brisolt::imaging::embedded;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> bytes(data, size);
  const auto found = embedded::find_jpegs(bytes);
  std::uint64_t end = 0;
  std::optional<embedded::EmbeddedJpeg> best;
  for (const auto& j : found) {
    FUZZ_CHECK(j.offset >= end);
    FUZZ_CHECK(j.length >= 512);
    FUZZ_CHECK(j.offset + j.length <= size);
    FUZZ_CHECK(j.width > 0 && j.height > 0);
    const auto s = j.bytes(bytes);
    FUZZ_CHECK(s.size() == j.length);
    FUZZ_CHECK(s[0] == 0xFF && s[1] == 0xD8);
    FUZZ_CHECK(s[s.size() - 2] == 0xFF && s[s.size() - 1] == 0xD9);
    end = j.offset + j.length;
    const auto area = [](const embedded::EmbeddedJpeg& e) { return std::uint64_t{e.width} * e.height; };
    if (!best || area(j) > area(*best) || (area(j) == area(*best) && j.length >= best->length)) best = j;
  }
  FUZZ_CHECK(embedded::largest_jpeg(bytes) == best);
  return 0;
}
