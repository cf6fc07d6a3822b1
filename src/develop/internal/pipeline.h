// The per-pixel develop pipeline: the derived parameters and the two kernels that run it (a scalar
// one on libm, and an AVX2 one with polynomial powers and roots that stays within one byte of it).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "develop/internal/numeric.h"
#include "model/develop.h"

namespace brisolt::develop::internal {

struct Pipeline {
  float gain_r = 1.0f, gain_g = 1.0f, gain_b = 1.0f;
  float black = 0.0f, white = 1.0f;
  float shadows = 0.0f, highlights = 0.0f;
  float k = 1.0f;
  float saturation = 0.0f, vibrance = 0.0f;
  bool tone = false;
  bool colour = false;
  DecodeTable decode;
  EncodeTable encode;
  // The encode table widened for vector gathers.
  alignas(32) std::array<std::int32_t, 4096> encode32{};
};

// From settings that are already clamped.
void make_pipeline(const model::Develop& clamped, Pipeline& out);

// Transforms n pixels (3 bytes each); in and out may be the same buffer.
void run_scalar(const Pipeline& p, const std::uint8_t* in, std::uint8_t* out, std::size_t n);
void run_avx2(const Pipeline& p, const std::uint8_t* in, std::uint8_t* out, std::size_t n);

// Whether this processor runs the AVX2 kernel (AVX2 and FMA).
bool cpu_has_avx2();

// The kernel render uses on this machine.
void run_best(const Pipeline& p, const std::uint8_t* in, std::uint8_t* out, std::size_t n);

}  // namespace brisolt::develop::internal
