// The 8-bit RGB image every imaging, develop, merge and similar function takes and returns.
#pragma once

#include <sys/mman.h>

#include <cstddef>
#include <cstdint>
#include <vector>

namespace brisolt::imaging {

// A zero-filled buffer of `bytes` bytes. Large ones are backed by huge pages where the system
// offers them: a fresh 72 MB picture then costs a few dozen page faults instead of eighteen thousand,
// which dominate decoding, developing and encoding a large photo on some machines.
// Inline: libraries that take pictures without linking the imaging library use it too.
inline std::vector<std::uint8_t> pixel_buffer(std::size_t bytes) {
  constexpr std::size_t kHuge = std::size_t{2} << 20;
  std::vector<std::uint8_t> v;
  if (bytes >= 4 * kHuge) {
    v.reserve(bytes);  // not yet touched: the advice applies before the first page fault
    const auto start = reinterpret_cast<std::uintptr_t>(v.data());
    const std::uintptr_t first = (start + kHuge - 1) & ~(kHuge - 1);
    const std::uintptr_t last = (start + bytes) & ~(kHuge - 1);
    if (last > first) ::madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE);
  }
  v.resize(bytes);
  return v;
}

// Rows from the top, three bytes per pixel (red, green, blue), sRGB-encoded, no padding.
struct Rgb8 {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::uint8_t> pixels;  // width * height * 3 bytes

  Rgb8() = default;
  Rgb8(std::uint32_t w, std::uint32_t h) : width(w), height(h), pixels(pixel_buffer(std::size_t{w} * h * 3)) {}

  bool empty() const { return width == 0 || height == 0; }
  std::uint32_t long_edge() const { return width > height ? width : height; }
  std::size_t stride() const { return std::size_t{width} * 3; }
  std::uint8_t* row(std::uint32_t y) { return pixels.data() + std::size_t{y} * stride(); }
  const std::uint8_t* row(std::uint32_t y) const { return pixels.data() + std::size_t{y} * stride(); }
  friend bool operator==(const Rgb8&, const Rgb8&) = default;
};

// The most pixels any decoder here will read (above the 240 MP of pixel-shift cameras): a file that
// declares more fails before any pixel is allocated. It also bounds the time one decode can take.
inline constexpr std::uint64_t kMaxPixels = 250'000'000;

// Reduced decodes (previews) of pictures above this many pixels never hold the whole picture:
// they are decoded at a reduced scale, or by rows, strips or tiles into the reduced picture.
inline constexpr std::uint64_t kWholePixels = 16'000'000;

}  // namespace brisolt::imaging
