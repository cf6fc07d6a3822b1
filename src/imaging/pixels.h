// Pixel operations on 8-bit RGB images, spread over the shared oneTBB pool.
#pragma once

#include <cstdint>
#include <optional>
#include <utility>

#include "imaging/image.h"

namespace brisolt::imaging {

// The size that fits inside max_edge x max_edge keeping the aspect: the long edge becomes
// max_edge, the short edge is scaled by the same ratio, rounded half up and at least 1. An image
// already within the square keeps its size.
std::pair<std::uint32_t, std::uint32_t> fit_size(std::uint32_t width, std::uint32_t height, std::uint32_t max_edge);

// The size whose long edge is exactly `edge`, keeping the aspect (short edge rounded half up, at
// least 1): larger or smaller than the given size.
std::pair<std::uint32_t, std::uint32_t> edge_size(std::uint32_t width, std::uint32_t height, std::uint32_t edge);

// The image scaled so that its long edge is exactly `edge`: box reduction when shrinking, bilinear
// when enlarging.
Rgb8 scale_to_edge(const Rgb8& image, std::uint32_t edge);

// Turns the image upright for an EXIF orientation 1..8; none or any other value changes nothing.
Rgb8 orient(Rgb8 image, std::optional<std::uint8_t> orientation);

// Fast box reduction: every source pixel contributes to exactly one output pixel (the output
// pixel's integer box of source pixels is averaged). Only shrinks; sizes must not exceed the source.
Rgb8 shrink_box(const Rgb8& image, std::uint32_t width, std::uint32_t height);

// Area-weighted reduction (each output pixel averages the exact source area it covers).
// Only shrinks; sizes must not exceed the source.
Rgb8 resize_area(const Rgb8& image, std::uint32_t width, std::uint32_t height);

// Catmull-Rom (bicubic, B = 0, C = 1/2) resampling to any size; when shrinking, the kernel widens
// with the reduction so every source pixel counts. Weights past the borders are dropped and the
// rest renormalised.
Rgb8 resize_catmull_rom(const Rgb8& image, std::uint32_t width, std::uint32_t height);

}  // namespace brisolt::imaging
