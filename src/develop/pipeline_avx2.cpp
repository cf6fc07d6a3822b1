// The AVX2 twin of the scalar pipeline, eight pixels at a time. Additions, products, quotients
// and square roots are the scalar ones in the same order (so equal bit for bit); only the powers,
// cube roots and the hypotenuse use polynomial approximations, a few ulps from libm, which keeps
// every output byte within one of the scalar kernel (see the differential test).
#include "develop/internal/pipeline.h"

#include <immintrin.h>

#include <cstring>

// Enables the instructions per function, so the rest of the program need not be built for AVX2.
// Code marked this way must run only after the processor has been checked, as run_best does.
#define BRISOLT_AVX2 __attribute__((target("avx2,fma")))

namespace brisolt::develop::internal {
namespace {

// N independent groups of eight pixels go through every step side by side: one group alone is a
// single long dependency chain that leaves most of the core idle.
template <int N>
struct Vf {
  __m256 v[N];
};
template <int N>
struct Vi {
  __m256i v[N];
};

// GCC inlines a function only where the caller has the target features it needs, so the helpers
// carry the same attribute as the functions that use them.
#define BRISOLT_INLINE BRISOLT_AVX2 __attribute__((always_inline)) inline
// Runs expr once for each k below N, so N must be a constant in scope and expr must index with k.
// A block passed as expr may hold commas only inside parentheses, or the preprocessor would split
// it into several arguments.
#define EACH(expr)                                            \
  do {                                                        \
    _Pragma("GCC unroll 8") for (int k = 0; k < N; ++k) expr; \
  } while (0)

template <int N>
BRISOLT_INLINE Vf<N> set(float v) {
  Vf<N> r;
  EACH(r.v[k] = _mm256_set1_ps(v));
  return r;
}
#define BINARY(name, intrinsic)                 \
  template <int N>                              \
  BRISOLT_INLINE Vf<N> name(Vf<N> a, Vf<N> b) { \
    Vf<N> r;                                    \
    EACH(r.v[k] = intrinsic(a.v[k], b.v[k]));   \
    return r;                                   \
  }
BINARY(add, _mm256_add_ps)
BINARY(sub, _mm256_sub_ps)
BINARY(mul, _mm256_mul_ps)
BINARY(div, _mm256_div_ps)
// Second operand when the first is NaN: max0/min with a constant ignore NaN like the scalar code.
BINARY(vmax, _mm256_max_ps)
BINARY(vmin, _mm256_min_ps)
BINARY(vand, _mm256_and_ps)
BINARY(vor, _mm256_or_ps)
BINARY(vandnot, _mm256_andnot_ps)
#undef BINARY

template <int N>
BRISOLT_INLINE Vf<N> fma(Vf<N> a, Vf<N> b, Vf<N> c) {
  Vf<N> r;
  EACH(r.v[k] = _mm256_fmadd_ps(a.v[k], b.v[k], c.v[k]));
  return r;
}
// The predicate is a template argument because the intrinsic needs a compile-time constant. Each
// lane of the result is all ones or all zeros, ready for select and vand.
template <int Cmp, int N>
BRISOLT_INLINE Vf<N> cmp(Vf<N> a, Vf<N> b) {
  Vf<N> r;
  EACH(r.v[k] = _mm256_cmp_ps(a.v[k], b.v[k], Cmp));
  return r;
}
// The comparisons are ordered: a NaN lane gives false, as the scalar operators do, and so takes
// the "no" side of a select.
template <int N>
BRISOLT_INLINE Vf<N> gt(Vf<N> a, Vf<N> b) {
  return cmp<_CMP_GT_OQ>(a, b);
}
template <int N>
BRISOLT_INLINE Vf<N> lt(Vf<N> a, Vf<N> b) {
  return cmp<_CMP_LT_OQ>(a, b);
}
template <int N>
BRISOLT_INLINE Vf<N> le(Vf<N> a, Vf<N> b) {
  return cmp<_CMP_LE_OQ>(a, b);
}
template <int N>
BRISOLT_INLINE Vf<N> select(Vf<N> mask, Vf<N> yes, Vf<N> no) {
  Vf<N> r;
  // The intrinsic takes the value for a false mask first, hence the swapped order. Both sides have
  // already been computed for every lane, so a side may hold infinities or NaN where the mask
  // drops it.
  EACH(r.v[k] = _mm256_blendv_ps(no.v[k], yes.v[k], mask.v[k]));
  return r;
}
template <int N>
BRISOLT_INLINE Vf<N> sqrt(Vf<N> a) {
  Vf<N> r;
  EACH(r.v[k] = _mm256_sqrt_ps(a.v[k]));
  return r;
}
template <int N>
BRISOLT_INLINE Vf<N> max0(Vf<N> a) {
  return vmax(a, set<N>(0.0f));
}
template <int N>
BRISOLT_INLINE Vf<N> clamp01(Vf<N> a) {
  return vmin(vmax(a, set<N>(0.0f)), set<N>(1.0f));
}
// Collects the sign bits of all groups, so it is meant for comparison masks; a plain negative
// number would count as true too.
template <int N>
BRISOLT_INLINE bool any(Vf<N> mask) {
  int bits = 0;
  EACH(bits |= _mm256_movemask_ps(mask.v[k]));
  return bits != 0;
}

template <int N>
BRISOLT_INLINE Vf<N> smoothstep(Vf<N> t) {
  t = clamp01(t);
  return mul(mul(t, t), sub(set<N>(3.0f), mul(set<N>(2.0f), t)));
}

// The grouping of the sums repeats the scalar one. Regrouping them or fusing the products would
// change the rounding and break the bit-for-bit match.
template <int N>
BRISOLT_INLINE Vf<N> luma(Vf<N> r, Vf<N> g, Vf<N> b) {
  return add(add(mul(set<N>(0.2126f), r), mul(set<N>(0.7152f), g)), mul(set<N>(0.0722f), b));
}

// log2 of x > 0 (denormals included); about 1 ulp of ln on the mantissa.
template <int N>
BRISOLT_INLINE Vf<N> log2_pos(Vf<N> x) {
  // Denormals have no implicit leading bit, so the bit split below would misread them. Multiplying
  // by 2^24 makes them normal, and eadj takes the 24 off the exponent again.
  const Vf<N> den = lt(x, set<N>(1.17549435e-38f));
  x = select(den, mul(x, set<N>(16777216.0f)), x);
  const Vf<N> eadj = vand(den, set<N>(24.0f));
  Vf<N> e, m;
  // Reads x as m * 2^e with m from 1 up to 2: the shifted bits less the bias of 127 give e, and
  // forcing the exponent field to that of 1.0 leaves m. For 10 this gives e = 3 and m = 1.25.
  EACH({
    const __m256i xi = _mm256_castps_si256(x.v[k]);
    e.v[k] = _mm256_cvtepi32_ps(_mm256_sub_epi32(_mm256_srli_epi32(xi, 23), _mm256_set1_epi32(127)));
    m.v[k] = _mm256_castsi256_ps(
        _mm256_or_si256(_mm256_and_si256(xi, _mm256_set1_epi32(0x007fffff)), _mm256_set1_epi32(0x3f800000)));
  });
  // Halving mantissas above the square root of 2 keeps f between about -0.293 and 0.414, where the
  // polynomial holds. For x = 3, m goes from 1.5 to 0.75 and the exponent from 1 to 2, so the
  // result is 2 - 0.415 = 1.585.
  const Vf<N> big = gt(m, set<N>(1.41421356f));
  m = select(big, mul(m, set<N>(0.5f)), m);
  const Vf<N> ef = sub(add(e, vand(big, set<N>(1.0f))), eadj);
  const Vf<N> f = sub(m, set<N>(1.0f));
  const Vf<N> z = mul(f, f);
  Vf<N> y = set<N>(7.0376836292e-2f);
  y = fma(y, f, set<N>(-1.1514610310e-1f));
  y = fma(y, f, set<N>(1.1676998740e-1f));
  y = fma(y, f, set<N>(-1.2420140846e-1f));
  y = fma(y, f, set<N>(1.4249322787e-1f));
  y = fma(y, f, set<N>(-1.6668057665e-1f));
  y = fma(y, f, set<N>(2.0000714765e-1f));
  y = fma(y, f, set<N>(-2.4999993993e-1f));
  y = fma(y, f, set<N>(3.3333331174e-1f));
  // Builds ln(1 + f) as f - f^2/2 + f^3 * P(f). The small terms are summed first and f is added
  // last, which loses the least precision.
  y = mul(mul(y, f), z);
  y = fma(set<N>(-0.5f), z, y);
  const Vf<N> ln = add(f, y);
  return fma(ln, set<N>(1.44269504088896341f), ef);
}

template <int N>
BRISOLT_INLINE Vf<N> exp2_(Vf<N> x) {
  // Keeps n + 127 within 1..254, the exponent fields of normal floats. Smaller inputs therefore
  // give 2^-126 rather than 0, and a NaN becomes -126 because the constant is the second operand.
  x = vmin(vmax(x, set<N>(-126.0f)), set<N>(127.0f));
  Vf<N> n;
  // Rounding to nearest leaves f within -0.5..0.5 for the polynomial. For 2.7, n is 3 and f is
  // -0.3: about 0.812 times 2^3 gives 6.498.
  EACH(n.v[k] = _mm256_round_ps(x.v[k], _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC));
  const Vf<N> f = sub(x, n);
  Vf<N> p = set<N>(1.535336188319500e-4f);
  p = fma(p, f, set<N>(1.339887440266574e-3f));
  p = fma(p, f, set<N>(9.618437357674640e-3f));
  p = fma(p, f, set<N>(5.550332471162809e-2f));
  p = fma(p, f, set<N>(2.402264791363012e-1f));
  p = fma(p, f, set<N>(6.931472028550421e-1f));
  p = fma(p, f, set<N>(1.0f));
  Vf<N> scale;
  // Writes n + 127 straight into the exponent field, which makes the exact float 2^n.
  EACH(scale.v[k] = _mm256_castsi256_ps(
           _mm256_slli_epi32(_mm256_add_epi32(_mm256_cvtps_epi32(n.v[k]), _mm256_set1_epi32(127)), 23)));
  return mul(p, scale);
}

// x^y for x >= 0 and y > 0; 0 stays 0.
template <int N>
BRISOLT_INLINE Vf<N> pow_pos(Vf<N> x, Vf<N> y) {
  const Vf<N> zero = set<N>(0.0f);
  // Uses x^y = 2^(y * log2 x). The logarithm of a zero lane is meaningless, so the mask replaces
  // that lane with 0; negative and NaN lanes end as 0 too.
  return select(gt(x, zero), exp2_(mul(y, log2_pos(x))), zero);
}

// Cube root of x >= 0, refined by one Newton step.
template <int N>
BRISOLT_INLINE Vf<N> cbrt_pos(Vf<N> x) {
  const Vf<N> zero = set<N>(0.0f);
  Vf<N> y = exp2_(mul(log2_pos(x), set<N>(1.0f / 3.0f)));
  const Vf<N> y2 = mul(y, y);
  // One step of y - (y^3 - x) / (3 * y^2) removes most of the error of the first guess: for x = 8,
  // a guess of 2.001 becomes about 2.0000005. A zero lane still has a non-zero y here, because its
  // logarithm comes out finite.
  y = sub(y, div(sub(mul(y2, y), x), mul(set<N>(3.0f), y2)));
  return select(gt(x, zero), y, zero);
}

// Rounds x >= 0 half away from zero.
BRISOLT_INLINE __m256i round_index(__m256 x) {
  // Truncates and then tests the fraction. The built-in nearest mode would send 2.5 to 2, and
  // adding 0.5 first could lift a value just under one half to 1.
  const __m256 t = _mm256_round_ps(x, _MM_FROUND_TO_ZERO | _MM_FROUND_NO_EXC);
  const __m256 up = _mm256_cmp_ps(_mm256_sub_ps(x, t), _mm256_set1_ps(0.5f), _CMP_GE_OQ);
  return _mm256_cvttps_epi32(_mm256_add_ps(t, _mm256_and_ps(up, _mm256_set1_ps(1.0f))));
}

// Splits 24 interleaved bytes into three lanes of eight linear values.
BRISOLT_INLINE void load8(const Pipeline& p, const std::uint8_t* in, __m256& r, __m256& g, __m256& b) {
  // The two loads overlap and cover bytes 0..15 and 8..23, so nothing past the 24 input bytes is
  // read.
  const __m128i lo = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in));
  const __m128i hi = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + 8));
  // Red sits at bytes 0, 3, up to 21. The first six come from lo; bytes 18 and 21 are at 10 and 13
  // in hi. An index of -1 gives zero, so the two halves can be joined with an or.
  const __m128i rr =
      _mm_or_si128(_mm_shuffle_epi8(lo, _mm_setr_epi8(0, 3, 6, 9, 12, 15, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1)),
                   _mm_shuffle_epi8(hi, _mm_setr_epi8(-1, -1, -1, -1, -1, -1, 10, 13, -1, -1, -1, -1, -1, -1, -1, -1)));
  const __m128i gg =
      _mm_or_si128(_mm_shuffle_epi8(lo, _mm_setr_epi8(1, 4, 7, 10, 13, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1)),
                   _mm_shuffle_epi8(hi, _mm_setr_epi8(-1, -1, -1, -1, -1, 8, 11, 14, -1, -1, -1, -1, -1, -1, -1, -1)));
  const __m128i bb =
      _mm_or_si128(_mm_shuffle_epi8(lo, _mm_setr_epi8(2, 5, 8, 11, 14, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1)),
                   _mm_shuffle_epi8(hi, _mm_setr_epi8(-1, -1, -1, -1, -1, 9, 12, 15, -1, -1, -1, -1, -1, -1, -1, -1)));
  const float* dec = p.decode.v.data();
  r = _mm256_mul_ps(_mm256_i32gather_ps(dec, _mm256_cvtepu8_epi32(rr), 4), _mm256_set1_ps(p.gain_r));
  g = _mm256_mul_ps(_mm256_i32gather_ps(dec, _mm256_cvtepu8_epi32(gg), 4), _mm256_set1_ps(p.gain_g));
  b = _mm256_mul_ps(_mm256_i32gather_ps(dec, _mm256_cvtepu8_epi32(bb), 4), _mm256_set1_ps(p.gain_b));
}

BRISOLT_INLINE __m256i encode_index(__m256 c) {
  // The gather in store8 does no bounds check, so this clamp is what keeps the index within
  // 0..4095. NaN turns into 0.
  const __m256 unit = _mm256_min_ps(_mm256_max_ps(c, _mm256_setzero_ps()), _mm256_set1_ps(1.0f));
  return round_index(_mm256_mul_ps(unit, _mm256_set1_ps(4095.0f)));
}

// Encodes eight pixels and interleaves them back to 24 bytes.
BRISOLT_INLINE void store8(const Pipeline& p, __m256 r, __m256 g, __m256 b, std::uint8_t* out) {
  const std::int32_t* enc = p.encode32.data();
  const __m256i er = _mm256_i32gather_epi32(enc, encode_index(r), 4);
  const __m256i eg = _mm256_i32gather_epi32(enc, encode_index(g), 4);
  const __m256i eb = _mm256_i32gather_epi32(enc, encode_index(b), 4);
  // Puts red, green and blue into the low three bytes of each 32-bit lane. This needs table
  // entries of at most 255, which holds as they are copied from bytes.
  const __m256i packed = _mm256_or_si256(er, _mm256_or_si256(_mm256_slli_epi32(eg, 8), _mm256_slli_epi32(eb, 16)));
  // The shuffle works within each 128-bit half, so it leaves twelve packed bytes at the start of
  // either half and four unused ones after them.
  const __m256i squeezed =
      _mm256_shuffle_epi8(packed, _mm256_setr_epi8(0, 1, 2, 4, 5, 6, 8, 9, 10, 12, 13, 14, -1, -1, -1, -1, 0, 1, 2, 4,
                                                   5, 6, 8, 9, 10, 12, 13, 14, -1, -1, -1, -1));
  alignas(32) std::uint8_t bytes[32];
  _mm256_store_si256(reinterpret_cast<__m256i*>(bytes), squeezed);
  // Two copies of twelve bytes write exactly 24. Storing the whole register would spill eight
  // bytes over what follows, past the end of the buffer for the last group.
  std::memcpy(out, bytes, 12);
  std::memcpy(out + 12, bytes + 16, 12);
}

// 8 * N pixels.
template <int N, bool Tone, bool Colour>
BRISOLT_AVX2 inline void group(const Pipeline& p, const std::uint8_t* in, std::uint8_t* out) {
  Vf<N> r, g, b;
  // All input is loaded before store8 writes anything, so in and out may be the same buffer; run
  // depends on this for its tail.
  EACH(load8(p, in + 24 * k, r.v[k], g.v[k], b.v[k]));
  const Vf<N> zero = set<N>(0.0f);
  const Vf<N> one = set<N>(1.0f);

  if constexpr (Tone) {
    const Vf<N> y = luma(r, g, b);
    Vf<N> c = pow_pos(max0(y), set<N>(1.0f / 2.2f));
    c = div(sub(c, set<N>(p.black)), set<N>(p.white - p.black));
    // The slider tests are ordinary branches because they are the same for every pixel; only
    // conditions on pixel values need masks.
    if (p.shadows > 0.0f) {
      const Vf<N> ms = sub(one, smoothstep(div(sub(c, set<N>(0.05f)), set<N>(0.5f))));
      c = add(c, mul(mul(mul(set<N>(p.shadows * 0.35f), ms), sqrt(max0(c))), max0(sub(one, c))));
    } else if (p.shadows < 0.0f) {
      const Vf<N> ms = sub(one, smoothstep(div(sub(c, set<N>(0.05f)), set<N>(0.5f))));
      c = add(c, mul(mul(set<N>(p.shadows * 0.35f), ms), max0(c)));
    }
    if (p.highlights != 0.0f) {
      const Vf<N> mh = smoothstep(div(sub(vmin(c, set<N>(1.25f)), set<N>(0.45f)), set<N>(0.55f)));
      if (p.highlights < 0.0f) {
        c = add(c, mul(mul(set<N>(p.highlights * 0.35f), mh), max0(c)));
      } else {
        c = add(c, mul(mul(set<N>(p.highlights * 0.3f), mh), max0(sub(one, c))));
      }
    }
    if (p.k != 1.0f) {
      c = max0(c);
      const Vf<N> pivot = set<N>(0.4594f);
      const Vf<N> high = set<N>(0.5406f);
      const Vf<N> below = lt(c, pivot);
      // Choosing the base first lets both halves of the curve share one costly power. Lanes above
      // 1 get a negative base and a power of 0, and the inner select below then keeps their c.
      const Vf<N> base = select(below, div(c, pivot), div(sub(one, c), high));
      const Vf<N> pw = pow_pos(base, set<N>(p.k));
      c = select(below, mul(pivot, pw), select(le(c, one), sub(one, mul(high, pw)), c));
    }
    const Vf<N> y2 = pow_pos(max0(c), set<N>(2.2f));
    // Lanes with y at or near 0 may divide to infinity or NaN; the bright mask discards them and
    // uses the grey y2 instead.
    const Vf<N> ratio = div(y2, y);
    const Vf<N> bright = gt(y, set<N>(0.000001f));
    r = select(bright, mul(r, ratio), y2);
    g = select(bright, mul(g, ratio), y2);
    b = select(bright, mul(b, ratio), y2);
  }

  if constexpr (Colour) {
    r = max0(r);
    g = max0(g);
    b = max0(b);
    Vf<N> l = add(add(mul(set<N>(0.4122214708f), r), mul(set<N>(0.5363325363f), g)), mul(set<N>(0.0514459929f), b));
    Vf<N> m = add(add(mul(set<N>(0.2119034982f), r), mul(set<N>(0.6806995451f), g)), mul(set<N>(0.1073969566f), b));
    Vf<N> s = add(add(mul(set<N>(0.0883024619f), r), mul(set<N>(0.2817188376f), g)), mul(set<N>(0.6299787005f), b));
    Vf<N> l_ = cbrt_pos(l), m_ = cbrt_pos(m), s_ = cbrt_pos(s);
    // These sums follow the scalar Oklab conversion term by term; keep the order of additions and
    // subtractions when editing either one.
    const Vf<N> lab_l =
        sub(add(mul(set<N>(0.2104542553f), l_), mul(set<N>(0.7936177850f), m_)), mul(set<N>(0.0040720468f), s_));
    Vf<N> lab_a =
        add(sub(mul(set<N>(1.9779984951f), l_), mul(set<N>(2.4285922050f), m_)), mul(set<N>(0.4505937099f), s_));
    Vf<N> lab_b =
        sub(add(mul(set<N>(0.0259040371f), l_), mul(set<N>(0.7827717662f), m_)), mul(set<N>(0.8086757660f), s_));
    const Vf<N> chroma = sqrt(add(mul(lab_a, lab_a), mul(lab_b, lab_b)));
    const Vf<N> f = max0(mul(add(mul(sub(one, vmin(div(chroma, set<N>(0.2f)), one)), set<N>(p.vibrance)), one),
                             set<N>(1.0f + p.saturation)));
    lab_a = mul(lab_a, f);
    lab_b = mul(lab_b, f);
    l_ = add(add(lab_l, mul(set<N>(0.3963377774f), lab_a)), mul(set<N>(0.2158037573f), lab_b));
    m_ = sub(sub(lab_l, mul(set<N>(0.1055613458f), lab_a)), mul(set<N>(0.0638541728f), lab_b));
    s_ = sub(sub(lab_l, mul(set<N>(0.0894841775f), lab_a)), mul(set<N>(1.2914855480f), lab_b));
    l = mul(mul(l_, l_), l_);
    m = mul(mul(m_, m_), m_);
    s = mul(mul(s_, s_), s_);
    r = add(sub(mul(set<N>(4.0767416621f), l), mul(set<N>(3.3077115913f), m)), mul(set<N>(0.2309699292f), s));
    g = sub(add(mul(set<N>(-1.2684380046f), l), mul(set<N>(2.6097574011f), m)), mul(set<N>(0.3413193965f), s));
    b = add(sub(mul(set<N>(-0.0041960863f), l), mul(set<N>(0.7034186147f), m)), mul(set<N>(1.7076147010f), s));
  }

  // Range. Non-finite (and NaN) channels become 0, then negatives.
  const Vf<N> inf = set<N>(__builtin_inff());
  // Negative zero has just the sign bit set, so vandnot yields the absolute value. Infinity and
  // NaN both fail the test against infinity and select 0.
  const Vf<N> sign = set<N>(-0.0f);
  r = select(lt(vandnot(sign, r), inf), max0(r), zero);
  g = select(lt(vandnot(sign, g), inf), max0(g), zero);
  b = select(lt(vandnot(sign, b), inf), max0(b), zero);
  const Vf<N> mx = vmax(r, vmax(g, b));
  const Vf<N> over = gt(mx, one);
  // Skips the divisions when no lane exceeds 1. Otherwise every lane is computed, and the final
  // selects leave those at or below 1 untouched.
  if (any(over)) {
    const Vf<N> lc = vmin(luma(r, g, b), one);
    const Vf<N> spread = sub(mx, lc);
    const Vf<N> colourful = gt(spread, set<N>(0.000001f));
    const Vf<N> k1 = sub(one, lc);
    // A bright grey has no spread to divide by, so it becomes 1 in all three channels.
    const Vf<N> cr = select(colourful, clamp01(add(lc, div(mul(sub(r, lc), k1), spread))), one);
    const Vf<N> cg = select(colourful, clamp01(add(lc, div(mul(sub(g, lc), k1), spread))), one);
    const Vf<N> cb = select(colourful, clamp01(add(lc, div(mul(sub(b, lc), k1), spread))), one);
    const Vf<N> w = smoothstep(div(sub(mx, one), set<N>(1.1f - 1.0f)));
    const Vf<N> iw = sub(one, w);
    r = select(over, add(mul(iw, vmin(r, one)), mul(w, cr)), r);
    g = select(over, add(mul(iw, vmin(g, one)), mul(w, cg)), g);
    b = select(over, add(mul(iw, vmin(b, one)), mul(w, cb)), b);
  }
  EACH(store8(p, r.v[k], g.v[k], b.v[k], out + 24 * k));
}

// Sets the main step to 32 pixels, four independent chains at once.
constexpr int kGroups = 4;

template <bool Tone, bool Colour>
BRISOLT_AVX2 void run(const Pipeline& p, const std::uint8_t* in, std::uint8_t* out, std::size_t n) {
  std::size_t i = 0;
  // For 77 pixels this loop takes 64, the next takes 8, and the padded tail handles the last 5.
  for (; i + 8 * kGroups <= n; i += 8 * kGroups) group<kGroups, Tone, Colour>(p, in + 3 * i, out + 3 * i);
  for (; i + 8 <= n; i += 8) group<1, Tone, Colour>(p, in + 3 * i, out + 3 * i);
  if (i < n) {
    // The last few pixels go through the same lanes from a padded copy.
    alignas(32) std::uint8_t tail[24] = {};
    const std::size_t bytes = (n - i) * 3;
    std::memcpy(tail, in + 3 * i, bytes);
    group<1, Tone, Colour>(p, tail, tail);
    std::memcpy(out + 3 * i, tail, bytes);
  }
}

#undef EACH
#undef BRISOLT_INLINE

}  // namespace

// Turns the two flags into template arguments, so that steps which are off cost nothing inside the
// loop. The caller must have made sure of AVX2 and FMA.
BRISOLT_AVX2 void run_avx2(const Pipeline& p, const std::uint8_t* in, std::uint8_t* out, std::size_t n) {
  if (p.tone && p.colour) {
    run<true, true>(p, in, out, n);
  } else if (p.tone) {
    run<true, false>(p, in, out, n);
  } else if (p.colour) {
    run<false, true>(p, in, out, n);
  } else {
    run<false, false>(p, in, out, n);
  }
}

}  // namespace brisolt::develop::internal
