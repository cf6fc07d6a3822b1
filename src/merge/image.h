// The pixel containers the merge code takes and returns.
#pragma once

#include <cassert>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "base/memory.h"
#include "imaging/image.h"

namespace brisolt::merge {

// A borrowed 8-bit RGB image: rows from the top, three bytes per pixel, sRGB-encoded.
struct RgbView {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::span<const std::uint8_t> pixels;  // 3 * width * height bytes

  std::size_t pixel_count() const { return std::size_t{width} * height; }
  const std::uint8_t* row(std::uint32_t y) const { return pixels.data() + std::size_t{y} * width * 3; }
};

// The owned 8-bit RGB image is the imaging library's.
using RgbImage = imaging::Rgb8;

inline RgbView view(const RgbImage& image) { return {image.width, image.height, image.pixels}; }

// A borrowed 8-bit grey image, one byte per pixel.
struct GrayView {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::span<const std::uint8_t> pixels;  // width * height bytes

  std::size_t pixel_count() const { return std::size_t{width} * height; }
  const std::uint8_t* row(std::uint32_t y) const { return pixels.data() + std::size_t{y} * width; }
};

struct GrayImage {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::uint8_t> pixels;

  GrayImage() = default;
  GrayImage(std::uint32_t w, std::uint32_t h) : width(w), height(h), pixels(std::size_t{w} * h) {}
  GrayView view() const { return {width, height, pixels}; }
  std::uint8_t* row(std::uint32_t y) { return pixels.data() + std::size_t{y} * width; }
};

// RGB in 32-bit floats, samples interleaved R, G, B; normally each in 0..1. A resize leaves the
// new samples unset (the fusion writes each once).
struct RgbF32 {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  base::UninitVector<float> samples;
};

// Where one frame sits relative to the reference: the frame pixel at (x + dx, y + dy) shows what
// the reference shows at (x, y), after turning the frame by `angle` degrees about its centre.
struct Placement {
  std::int32_t dx = 0;
  std::int32_t dy = 0;
  float angle = 0.0f;

  friend bool operator==(const Placement&, const Placement&) = default;
};

}  // namespace brisolt::merge
