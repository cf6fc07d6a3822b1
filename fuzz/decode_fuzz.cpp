// The decode layer over every codec: an image that comes back is whole, within the pixel limit and
// the edge asked for; bytes declaring more pixels than allowed fail instead of allocating.
#include <span>

#include "check.h"
#include "imaging/decode.h"

namespace imaging = brisolt::imaging;

namespace {

// Small enough that a bomb is refused quickly, large enough for every seed.
constexpr std::uint64_t kLimit = std::uint64_t{1} << 22;

void check(const std::expected<imaging::Rgb8, imaging::Error>& image, std::uint32_t max_edge) {
  if (!image) return;
  FUZZ_CHECK(!image->empty());
  FUZZ_CHECK(image->pixels.size() == std::size_t{image->width} * image->height * 3);
  FUZZ_CHECK(std::uint64_t{image->width} * image->height <= kLimit);
  if (max_edge) FUZZ_CHECK(image->long_edge() <= max_edge);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> bytes(data, size);

  imaging::DecodeOptions whole;
  whole.max_pixels = kLimit;
  const auto full = imaging::decode(bytes, whole);
  check(full, 0);

  imaging::DecodeOptions reduced = whole;
  reduced.max_edge = 48;
  reduced.apply_orientation = true;
  const auto small = imaging::decode(bytes, reduced);
  check(small, 48);

  // The paths that never hold a large picture whole (rows, bands, strips), for pictures this small.
  imaging::DecodeOptions by_rows = reduced;
  by_rows.whole_pixels = 64;
  check(imaging::decode(bytes, by_rows), 48);
  imaging::DecodeOptions whole_by_rows = whole;
  whole_by_rows.whole_pixels = 64;
  check(imaging::decode(bytes, whole_by_rows), 0);

  if (const auto o = imaging::embedded_orientation(bytes)) FUZZ_CHECK(*o >= 1 && *o <= 8);
  // What reads whole reads reduced too.
  if (full) {
    FUZZ_CHECK(small.has_value());
  }
  return 0;
}

// libheif's dav1d decoder plugin leaks a few small objects on some malformed AV1 data (reported
// upstream as strukturag/libheif#1753); the leak is theirs, not a finding of this harness.
extern "C" const char* __lsan_default_suppressions() { return "leak:libdav1d.so\n"; }
