// The smart-preview renderer: any bytes give an image or none; an image is whole (its pixel buffer
// matches its size), never empty, never longer than the edge asked for, and the same every time.
#include <span>

#include "check.h"
#include "metadata/dng.h"

namespace dng = brisolt::metadata::dng;

namespace {

void check(const std::optional<brisolt::imaging::Rgb8>& image, std::uint32_t target) {
  if (!image) return;
  FUZZ_CHECK(!image->empty());
  FUZZ_CHECK(image->pixels.size() == std::size_t{image->width} * image->height * 3);
  FUZZ_CHECK(image->long_edge() <= target);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> bytes(data, size);
  const auto large = dng::render_smart_preview(bytes, 256);
  check(large, 256);
  const auto small = dng::render_smart_preview(bytes, 5);
  check(small, 5);
  // A smaller edge only reduces further: what renders large renders small, and never larger.
  if (large) {
    FUZZ_CHECK(small.has_value());
    FUZZ_CHECK(small->long_edge() <= large->long_edge());
  }
  FUZZ_CHECK(dng::render_smart_preview(bytes, 5) == small);
  return 0;
}
