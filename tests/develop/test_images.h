// Small in-memory images for the develop tests.
#pragma once

#include <cmath>
#include <cstdint>
#include <functional>
#include <random>

#include <tbb/parallel_for.h>

#include "develop/develop.h"

namespace brisolt::develop::testing {

inline Image uniform(std::uint32_t w, std::uint32_t h, std::uint8_t r, std::uint8_t g, std::uint8_t b) {
  Image im(w, h);
  for (std::size_t i = 0; i < std::size_t{w} * h; ++i) {
    im.pixels[i * 3] = r;
    im.pixels[i * 3 + 1] = g;
    im.pixels[i * 3 + 2] = b;
  }
  return im;
}

inline Image uniform(std::uint32_t w, std::uint32_t h, std::uint8_t v) { return uniform(w, h, v, v, v); }

inline Image noise(std::uint32_t w, std::uint32_t h, std::uint32_t seed) {
  Image im(w, h);
  std::mt19937 rng(seed);
  for (auto& b : im.pixels) b = static_cast<std::uint8_t>(rng() & 0xff);
  return im;
}

// Each pixel from a function of its centre, 4x4 supersampled so edges are anti-aliased. The
// function is called directly (not through std::function) and rows are painted side by side:
// sixteen calls a pixel made this the largest part of the tests that use it.
template <class Value>
Image painted(std::uint32_t w, std::uint32_t h, const Value& value) {
  Image im(w, h);
  tbb::parallel_for(std::uint32_t{0}, h, [&](std::uint32_t y) {
    for (std::uint32_t x = 0; x < w; ++x) {
      float sum = 0.0f;
      for (int sy = 0; sy < 4; ++sy)
        for (int sx = 0; sx < 4; ++sx)
          sum += value(static_cast<float>(x) + (sx + 0.5f) / 4.0f, static_cast<float>(y) + (sy + 0.5f) / 4.0f);
      const float v = std::round(sum / 16.0f);
      const auto byte = static_cast<std::uint8_t>(v < 0 ? 0 : (v > 255 ? 255 : v));
      std::uint8_t* p = im.row(y) + std::size_t{x} * 3;
      p[0] = p[1] = p[2] = byte;
    }
  });
  return im;
}

inline const std::uint8_t* at(const Image& im, std::uint32_t x, std::uint32_t y) {
  return im.row(y) + std::size_t{x} * 3;
}

}  // namespace brisolt::develop::testing
