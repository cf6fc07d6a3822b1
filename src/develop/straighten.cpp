/*
 * Rotates an image about its centre and renders a rectangle of the result with bilinear sampling.
 * straighten_rect works out the column terms once, stores them with the source layout in a
 * Sampler, and hands out rows in parallel to the AVX2 or the scalar row function. The AVX2 one
 * passes groups near the end of the buffer and leftover pixels to the scalar one, so both must
 * give the same bytes or seams would show within a row. The Sampler only points at the source and
 * the column vectors, which have to outlive the loop.
 */
#include "develop/internal/straighten.h"

#include <immintrin.h>
#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

#include "develop/internal/numeric.h"

#define BRISOLT_AVX2 __attribute__((target("avx2,fma")))

namespace brisolt::develop::internal {

void sample_row_scalar(const Sampler& s, float sdy, float cdy, std::uint32_t first, std::uint32_t count,
                       std::uint8_t* o) {
  for (std::uint32_t i = first; i < first + count; ++i, o += 3) {
    const float sx = s.col_x[i] + sdy;
    const float sy = s.col_y[i] + cdy;
    // Positions count from the image edge. Up to half a pixel outside still repeats the border
    // pixel and anything farther is black: for a width of 100, sx from -0.5 to 100.5 is sampled.
    if (sx > s.max_x || sy > s.max_y || sx < -0.5f || sy < -0.5f) {
      o[0] = o[1] = o[2] = 0;
      continue;
    }
    // fx, fy >= 0, so truncation is the floor.
    const float fx = clampf(sx - 0.5f, 0.0f, s.last_x);
    const float fy = clampf(sy - 0.5f, 0.0f, s.last_y);
    const auto x0 = static_cast<std::uint32_t>(fx), y0 = static_cast<std::uint32_t>(fy);
    // On the last column or row the neighbour is the pixel itself, so nothing outside the image is
    // read.
    const std::size_t x1 = std::min(x0 + 1, s.wmax), y1 = std::min(y0 + 1, s.hmax);
    const float tx = fx - static_cast<float>(x0), ty = fy - static_cast<float>(y0);
    const std::uint8_t* p00 = s.pixels + y0 * s.stride + std::size_t{x0} * 3;
    const std::uint8_t* p10 = s.pixels + y0 * s.stride + x1 * 3;
    const std::uint8_t* p01 = s.pixels + y1 * s.stride + std::size_t{x0} * 3;
    const std::uint8_t* p11 = s.pixels + y1 * s.stride + x1 * 3;
    for (int c = 0; c < 3; ++c) {
      const float a = p00[c], b = p10[c], d = p01[c], e = p11[c];
      // Blends along x in both rows, then along y. With 10 and 20 above 30 and 40, tx 0.25 and ty
      // 0.5 give 12.5, 32.5 and finally 22.5 before rounding.
      const float top = a + (b - a) * tx;
      const float bottom = d + (e - d) * tx;
      // Bytes interpolate to 0..255: no clamp is needed, and rounding is exact without libm.
      o[c] = static_cast<std::uint8_t>(round_nonneg(top + (bottom - top) * ty));
    }
  }
}

namespace {

// A separate product and sum in the scalar order; a fused multiply-add rounds once and could
// differ in the last bit.
BRISOLT_AVX2 inline __m256 lerp(__m256 a, __m256 b, __m256 t) {
  return _mm256_add_ps(a, _mm256_mul_ps(_mm256_sub_ps(b, a), t));
}

// A gather fetches four bytes per pixel. Shifts of 0, 8 and 16 pick the three channels, and the
// fourth byte, which belongs to whatever follows, is never used.
BRISOLT_AVX2 inline __m256 channel(__m256i v, int shift) {
  return _mm256_cvtepi32_ps(_mm256_and_si256(_mm256_srli_epi32(v, shift), _mm256_set1_epi32(0xff)));
}

BRISOLT_AVX2 inline __m256i round_nonneg8(__m256 v) {
  const __m256i t = _mm256_cvttps_epi32(v);
  const __m256 up = _mm256_cmp_ps(_mm256_sub_ps(v, _mm256_cvtepi32_ps(t)), _mm256_set1_ps(0.5f), _CMP_GE_OQ);
  return _mm256_sub_epi32(t, _mm256_castps_si256(up));  // a true mask is -1
}

}  // namespace

BRISOLT_AVX2 void sample_row_avx2(const Sampler& s, float sdy, float cdy, std::uint32_t first, std::uint32_t count,
                                  std::uint8_t* o) {
  // The gathers use a scale of 1, so their offsets are plain byte offsets from here, despite the
  // int pointer type.
  const auto* base = reinterpret_cast<const int*>(s.pixels);
  const __m256 vsdy = _mm256_set1_ps(sdy), vcdy = _mm256_set1_ps(cdy);
  const __m256 max_x = _mm256_set1_ps(s.max_x), max_y = _mm256_set1_ps(s.max_y);
  const __m256 low = _mm256_set1_ps(-0.5f), half = _mm256_set1_ps(0.5f), zero = _mm256_setzero_ps();
  const __m256 last_x = _mm256_set1_ps(s.last_x), last_y = _mm256_set1_ps(s.last_y);
  const __m256i wmax = _mm256_set1_epi32(static_cast<int>(s.wmax)), hmax = _mm256_set1_epi32(static_cast<int>(s.hmax));
  const __m256i one = _mm256_set1_epi32(1), three = _mm256_set1_epi32(3);
  const __m256i stride = _mm256_set1_epi32(static_cast<int>(s.stride));
  // A four-byte gather may not start on the last pixel of the buffer.
  const __m256i last_start = _mm256_set1_epi32(static_cast<int>(s.bytes - 4));
  std::uint32_t i = first;
  const std::uint32_t end = first + count;
  for (; i + 8 <= end; i += 8, o += 24) {
    const __m256 sx = _mm256_add_ps(_mm256_loadu_ps(s.col_x + i), vsdy);
    const __m256 sy = _mm256_add_ps(_mm256_loadu_ps(s.col_y + i), vcdy);
    const __m256 black =
        _mm256_or_ps(_mm256_or_ps(_mm256_cmp_ps(sx, max_x, _CMP_GT_OQ), _mm256_cmp_ps(sy, max_y, _CMP_GT_OQ)),
                     _mm256_or_ps(_mm256_cmp_ps(sx, low, _CMP_LT_OQ), _mm256_cmp_ps(sy, low, _CMP_LT_OQ)));
    const __m256 fx = _mm256_max_ps(_mm256_min_ps(_mm256_sub_ps(sx, half), last_x), zero);
    const __m256 fy = _mm256_max_ps(_mm256_min_ps(_mm256_sub_ps(sy, half), last_y), zero);
    // Black lanes may hold any position: point them at the first pixel.
    const __m256i x0 = _mm256_andnot_si256(_mm256_castps_si256(black), _mm256_cvttps_epi32(fx));
    const __m256i y0 = _mm256_andnot_si256(_mm256_castps_si256(black), _mm256_cvttps_epi32(fy));
    const __m256i x1 = _mm256_min_epi32(_mm256_add_epi32(x0, one), wmax);
    const __m256i y1 = _mm256_min_epi32(_mm256_add_epi32(y0, one), hmax);
    // tx and ty mean nothing in black lanes, whose x0 and y0 were set to 0; those lanes are
    // cleared before the store.
    const __m256 tx = _mm256_sub_ps(fx, _mm256_cvtepi32_ps(x0));
    const __m256 ty = _mm256_sub_ps(fy, _mm256_cvtepi32_ps(y0));
    const __m256i row0 = _mm256_mullo_epi32(y0, stride), row1 = _mm256_mullo_epi32(y1, stride);
    const __m256i c0 = _mm256_mullo_epi32(x0, three), c1 = _mm256_mullo_epi32(x1, three);
    const __m256i o11 = _mm256_add_epi32(row1, c1);
    // o11 is the largest of the four offsets, as row1 >= row0 and c1 >= c0, so one test covers all
    // four gathers. In a packed 100 by 100 image of 30000 bytes the last pixel starts at 29997,
    // but a gather may start no later than 29996. One such lane sends the whole group to the
    // scalar code.
    if (_mm256_movemask_epi8(_mm256_cmpgt_epi32(o11, last_start)) != 0) {
      sample_row_scalar(s, sdy, cdy, i, 8, o);
      continue;
    }
    const __m256i v00 = _mm256_i32gather_epi32(base, _mm256_add_epi32(row0, c0), 1);
    const __m256i v10 = _mm256_i32gather_epi32(base, _mm256_add_epi32(row0, c1), 1);
    const __m256i v01 = _mm256_i32gather_epi32(base, _mm256_add_epi32(row1, c0), 1);
    const __m256i v11 = _mm256_i32gather_epi32(base, o11, 1);
    __m256i packed = _mm256_setzero_si256();
    for (int c = 0; c < 3; ++c) {
      const int shift = 8 * c;
      const __m256 top = lerp(channel(v00, shift), channel(v10, shift), tx);
      const __m256 bottom = lerp(channel(v01, shift), channel(v11, shift), tx);
      const __m256i byte = round_nonneg8(lerp(top, bottom, ty));
      packed = _mm256_or_si256(packed, _mm256_slli_epi32(byte, shift));
    }
    // Sets the black lanes to 0, matching the scalar early exit.
    packed = _mm256_andnot_si256(_mm256_castps_si256(black), packed);
    const __m256i squeezed =
        _mm256_shuffle_epi8(packed, _mm256_setr_epi8(0, 1, 2, 4, 5, 6, 8, 9, 10, 12, 13, 14, -1, -1, -1, -1, 0, 1, 2, 4,
                                                     5, 6, 8, 9, 10, 12, 13, 14, -1, -1, -1, -1));
    alignas(32) std::uint8_t bytes[32];
    _mm256_store_si256(reinterpret_cast<__m256i*>(bytes), squeezed);
    // Exactly 24 bytes are written, so a row handled by another thread is not touched.
    std::memcpy(o, bytes, 12);
    std::memcpy(o + 12, bytes + 16, 12);
  }
  if (i < end) sample_row_scalar(s, sdy, cdy, i, end - i, o);
}

// rect is a part of the full output, and positions are measured from the centre of full, so
// separately rendered rectangles line up. Passing vector as true is the caller's promise that the
// processor has AVX2 and FMA; it is not checked again here.
Image straighten_rect(const Image& src, float angle, geometry::Size full, const Rect& rect, bool vector) {
  Image out(rect.width, rect.height);
  if (rect.width == 0 || rect.height == 0 || src.empty()) return out;
  const float r = angle * kDegToRad;
  const float cs = std::cos(r);
  const float sn = std::sin(r);
  const float w = static_cast<float>(src.width);
  const float h = static_cast<float>(src.height);
  const float half_ow = static_cast<float>(full.width) / 2.0f;
  const float half_oh = static_cast<float>(full.height) / 2.0f;

  // The column terms of sx and sy, exactly as the per-pixel formula groups them.
  std::vector<float> col_x(rect.width), col_y(rect.width);
  for (std::uint32_t i = 0; i < rect.width; ++i) {
    // Takes the middle of the output pixel relative to the centre. At angle 0, with source and
    // output both 200 wide, column 150 gives dx = 50.5 and sx = 150.5, which falls exactly on
    // source pixel 150.
    const float dx = (static_cast<float>(rect.left + i) + 0.5f) - half_ow;
    col_x[i] = w / 2.0f + cs * dx;
    col_y[i] = h / 2.0f - sn * dx;
  }
  Sampler s;
  s.pixels = src.pixels.data();
  s.bytes = src.pixels.size();
  s.stride = src.stride();
  s.wmax = src.width - 1;
  s.hmax = src.height - 1;
  // The extra half pixel is the border band that sample_row_scalar still fills from the edge
  // pixels.
  s.max_x = w + 0.5f;
  s.max_y = h + 0.5f;
  s.last_x = w - 1.0f;
  s.last_y = h - 1.0f;
  s.col_x = col_x.data();
  s.col_y = col_y.data();
  // Gather offsets are 32-bit: larger sources take the scalar kernel.
  const bool avx2 = vector && s.bytes >= 4 && s.bytes < (std::size_t{1} << 31);

  // Each task writes only its own rows and just reads the shared Sampler, so no locking is needed.
  // The call returns after all rows are done, which keeps the local vectors alive long enough.
  tbb::parallel_for(tbb::blocked_range<std::uint32_t>(0, rect.height, 16), [&](const auto& rows) {
    for (std::uint32_t j = rows.begin(); j != rows.end(); ++j) {
      // Only dy changes from row to row; its sine and cosine products complete the column terms
      // into a full rotation.
      const float dy = (static_cast<float>(rect.top + j) + 0.5f) - half_oh;
      if (avx2) {
        sample_row_avx2(s, sn * dy, cs * dy, 0, rect.width, out.row(j));
      } else {
        sample_row_scalar(s, sn * dy, cs * dy, 0, rect.width, out.row(j));
      }
    }
  });
  return out;
}

}  // namespace brisolt::develop::internal
