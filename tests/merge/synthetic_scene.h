// A textured synthetic scene rendered as 8-bit RGB frames at any exposure, shift and rotation, for
// alignment, merge and benchmark runs. Header-only so that the benchmarks can use it too.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

#include <tbb/parallel_for.h>

#include "imaging/image.h"

namespace brisolt::merge::testing {

// Radiance in linear light (0.03 .. ~0.7) at any continuous position: value noise over several
// octaves plus hard-edged blocks, with a colour tint per block.
class Scene {
 public:
  explicit Scene(std::uint32_t seed) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> u(0.0f, 1.0f);
    for (auto& g : grids_) {
      for (float& v : g) v = u(rng);
    }
    for (int i = 0; i < kBlocks; ++i) {
      Block& b = blocks_[i];
      b.x = u(rng) * 2600.0f - 300.0f;
      b.y = u(rng) * 2000.0f - 300.0f;
      b.w = 12.0f + u(rng) * 160.0f;
      b.h = 12.0f + u(rng) * 160.0f;
      b.gain = 0.4f + u(rng) * 1.4f;
      b.tint[0] = 0.7f + u(rng) * 0.6f;
      b.tint[1] = 0.7f + u(rng) * 0.6f;
      b.tint[2] = 0.7f + u(rng) * 0.6f;
    }
    // Each cell of a coarse grid lists the blocks that touch it, in drawing order.
    for (int i = 0; i < kBlocks; ++i) {
      const Block& b = blocks_[i];
      for (int cy = cell_of(b.y); cy <= cell_of(b.y + b.h); ++cy) {
        for (int cx = cell_of(b.x); cx <= cell_of(b.x + b.w); ++cx) {
          if (cx >= 0 && cy >= 0 && cx < kCells && cy < kCells) cells_[cy * kCells + cx].push_back(i);
        }
      }
    }
  }

  // Linear radiance of channel c at (x, y).
  void radiance(float x, float y, float out[3]) const {
    float v = 0.0f;
    float amp = 0.45f;
    float cell = 80.0f;
    for (int o = 0; o < kOctaves; ++o) {
      v += amp * noise(o, x / cell, y / cell);
      amp *= 0.7f;
      cell *= 0.5f;
    }
    // A steep contrast curve turns the noise into patches with crisp but continuous borders.
    v = 0.5f + 0.5f * std::tanh(6.0f * (v / 1.15f - 0.5f));
    float gain = 1.0f;
    float tint[3] = {1.0f, 1.0f, 1.0f};
    // Blocks repeat every 2560 pixels, so frames of any size have them everywhere.
    const float bx = x - 2560.0f * std::floor(x / 2560.0f), by = y - 2560.0f * std::floor(y / 2560.0f);
    const int cx = cell_of(bx), cy = cell_of(by);
    static const std::vector<int> kNone;
    const std::vector<int>& near = cx >= 0 && cy >= 0 && cx < kCells && cy < kCells ? cells_[cy * kCells + cx] : kNone;
    for (int i : near) {
      const Block& b = blocks_[i];
      if (bx >= b.x && bx < b.x + b.w && by >= b.y && by < b.y + b.h) {
        gain = b.gain;
        std::copy(b.tint, b.tint + 3, tint);
      }
    }
    const float base = 0.02f + 0.3f * v * gain;
    for (int c = 0; c < 3; ++c) out[c] = base * tint[c];
  }

  // Renders a frame: pixel (X, Y) of the frame shows the scene where, after turning the frame by
  // `angle` degrees about its centre and moving it by (dx, dy), the reference pixel lies; that is,
  // the reference pixel (x, y) is seen at frame position R(angle)((x, y) + (dx, dy) - c) + c.
  imaging::Rgb8 render(std::uint32_t w, std::uint32_t h, float exposure, float dx = 0.0f, float dy = 0.0f,
                       float angle_deg = 0.0f) const {
    imaging::Rgb8 img(w, h);
    const double t = angle_deg * 3.14159265358979323846 / 180.0;
    const double c = std::cos(t), s = std::sin(t);
    const double cx = w * 0.5, cy = h * 0.5;
    tbb::parallel_for(std::uint32_t{0}, h, [&](std::uint32_t Y) {
      std::uint8_t* row = img.row(Y);
      for (std::uint32_t X = 0; X < w; ++X) {
        const double qx = X + 0.5 - cx, qy = Y + 0.5 - cy;
        // Inverse rotation of the frame position, then the shift.
        const double px = c * qx + s * qy + cx - dx;
        const double py = -s * qx + c * qy + cy - dy;
        float rad[3];
        radiance(static_cast<float>(px), static_cast<float>(py), rad);
        for (int ch = 0; ch < 3; ++ch) row[3 * X + ch] = encode(rad[ch] * exposure);
      }
    });
    return img;
  }

  static std::uint8_t encode(float linear) {
    const float v = std::clamp(linear, 0.0f, 1.0f);
    const float e = v <= 0.0031308f ? 12.92f * v : 1.055f * std::pow(v, 1.0f / 2.4f) - 0.055f;
    return static_cast<std::uint8_t>(std::lround(std::clamp(e, 0.0f, 1.0f) * 255.0f));
  }

 private:
  static constexpr int kOctaves = 5;
  static constexpr int kGrid = 256;
  static constexpr int kBlocks = 400;
  static constexpr int kCells = 48;
  static constexpr float kCellSize = 64.0f;
  static int cell_of(float v) { return static_cast<int>(std::floor((v + 320.0f) / kCellSize)); }
  struct Block {
    float x, y, w, h, gain;
    float tint[3];
  };

  float noise(int octave, float x, float y) const {
    const float fx = std::floor(x), fy = std::floor(y);
    const float tx = x - fx, ty = y - fy;
    const float sx = tx * tx * (3.0f - 2.0f * tx), sy = ty * ty * (3.0f - 2.0f * ty);
    // The grid repeats every kGrid cells, a power of two: wrapping (negative cells too) is a mask.
    // Twenty lookups a pixel made this most of the time of the tests that render scenes.
    static_assert((kGrid & (kGrid - 1)) == 0);
    const long ix = static_cast<long>(fx), iy = static_cast<long>(fy);
    const std::size_t x0 = static_cast<std::size_t>(ix & (kGrid - 1)),
                      x1 = static_cast<std::size_t>((ix + 1) & (kGrid - 1));
    const std::size_t y0 = static_cast<std::size_t>(iy & (kGrid - 1)) * kGrid;
    const std::size_t y1 = static_cast<std::size_t>((iy + 1) & (kGrid - 1)) * kGrid;
    const float* g = grids_[octave].data();
    const float a = g[y0 + x0] + (g[y0 + x1] - g[y0 + x0]) * sx;
    const float b = g[y1 + x0] + (g[y1 + x1] - g[y1 + x0]) * sx;
    return a + (b - a) * sy;
  }

  std::vector<float> grids_[kOctaves] = {std::vector<float>(kGrid * kGrid), std::vector<float>(kGrid* kGrid),
                                         std::vector<float>(kGrid* kGrid), std::vector<float>(kGrid* kGrid),
                                         std::vector<float>(kGrid* kGrid)};
  Block blocks_[kBlocks];
  std::vector<int> cells_[kCells * kCells];
};

}  // namespace brisolt::merge::testing
