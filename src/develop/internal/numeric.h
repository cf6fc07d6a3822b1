// The numeric rules every develop computation shares: rounding half away from zero, saturating
// float-to-integer conversion, NaN-ignoring min/max, smoothstep and the sRGB tables.
#pragma once

#include <array>
#include <cmath>
#include <cstdint>
#include <limits>

namespace brisolt::develop::internal {

// Truncates toward zero and saturates; NaN gives 0. The one float-to-integer conversion.
template <class Int>
inline Int saturate(float v) {
  using L = std::numeric_limits<Int>;
  if (std::isnan(v)) return 0;
  if (v <= static_cast<float>(L::min())) return L::min();
  // float(max) rounds up to a power of two for the wide types, so >= catches everything above.
  if (v >= static_cast<float>(L::max())) return L::max();
  return static_cast<Int>(v);
}

inline float round_half_away(float v) { return std::round(v); }

// The same for 0 <= v < 2^31 without a libm call (baseline x86-64 has no round instruction):
// truncation is floor there, and v - trunc(v) is exact.
inline std::int32_t round_nonneg(float v) {
  const auto t = static_cast<std::int32_t>(v);
  return t + ((v - static_cast<float>(t)) >= 0.5f ? 1 : 0);
}

template <class Int>
inline Int round_to(float v) {
  return saturate<Int>(round_half_away(v));
}

// max/min that ignore a NaN operand, as the pixel rules expect ("a NaN channel becomes 0").
inline float fmax_(float a, float b) { return std::isnan(a) ? b : (std::isnan(b) ? a : (a > b ? a : b)); }
inline float fmin_(float a, float b) { return std::isnan(a) ? b : (std::isnan(b) ? a : (a < b ? a : b)); }
inline float max0(float v) { return v > 0.0f ? v : 0.0f; }

// Never fails: when lo > hi the lower bound wins.
inline float clampf(float v, float lo, float hi) {
  if (v > hi) v = hi;
  if (v < lo) v = lo;
  return v;
}

inline float smoothstep(float t) {
  t = t < 0.0f ? 0.0f : (t > 1.0f ? 1.0f : t);
  return t * t * (3.0f - 2.0f * t);
}

// Deg to rad in single precision.
inline constexpr float kDegToRad = 0.0174532924f;
inline constexpr float kRadToDeg = 57.29578f;

inline float luma(float r, float g, float b) { return (0.2126f * r + 0.7152f * g) + 0.0722f * b; }

// sRGB byte to linear.
struct DecodeTable {
  std::array<float, 256> v;
  DecodeTable() {
    for (int i = 0; i < 256; ++i) {
      float x = static_cast<float>(i) / 255.0f;
      v[i] = x <= 0.04045f ? x / 12.92f : std::pow((x + 0.055f) / 1.055f, 2.4f);
    }
  }
  float operator[](std::uint8_t i) const { return v[i]; }
};

// Linear 0..1 in 4096 steps to an sRGB byte.
struct EncodeTable {
  std::array<std::uint8_t, 4096> v;
  EncodeTable() {
    for (int i = 0; i < 4096; ++i) {
      float x = static_cast<float>(i) / 4095.0f;
      float e = x <= 0.0031308f ? 12.92f * x : 1.055f * std::pow(x, 1.0f / 2.4f) - 0.055f;
      float byte = round_half_away(e * 255.0f);
      v[i] = static_cast<std::uint8_t>(clampf(byte, 0.0f, 255.0f));
    }
  }
};

}  // namespace brisolt::develop::internal
