// Pictures shared by the imaging benchmarks.
#pragma once

#include <cstdint>
#include <vector>

// A 6000 x 4000 photo-like picture (smooth shading, texture and noise) as a quality-92 JPEG.
const std::vector<std::uint8_t>& jpeg_24mp();
