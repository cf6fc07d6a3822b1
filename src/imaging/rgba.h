// 8-bit RGBA for what goes to the screen: the application's textures and the renders that feed them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "imaging/image.h"

namespace brisolt::imaging {

// 8-bit RGBA with straight alpha, rows from the top, no padding.
struct Rgba8 {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::uint8_t> pixels;  // width * height * 4 bytes

  Rgba8() = default;
  Rgba8(std::uint32_t w, std::uint32_t h) : width(w), height(h), pixels(std::size_t{w} * h * 4) {}
  friend bool operator==(const Rgba8&, const Rgba8&) = default;
};

// Opaque: alpha 255 everywhere.
Rgba8 to_rgba(const Rgb8& image);

}  // namespace brisolt::imaging
