/*
 * Widens packed 8-bit RGB to RGBA in one pass, three bytes read and four written per pixel, with
 * alpha fixed at 255.
 */
#include "imaging/rgba.h"

namespace brisolt::imaging {

Rgba8 to_rgba(const Rgb8& image) {
  Rgba8 out(image.width, image.height);
  const std::size_t n = std::size_t{image.width} * image.height;
  const std::uint8_t* s = image.pixels.data();
  std::uint8_t* d = out.pixels.data();
  for (std::size_t i = 0; i < n; ++i, s += 3, d += 4) {
    d[0] = s[0];
    d[1] = s[1];
    d[2] = s[2];
    d[3] = 255;
  }
  return out;
}

}  // namespace brisolt::imaging
