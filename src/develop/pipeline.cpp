/*
 * Turns the slider values into constants once, then maps interleaved RGB bytes through them: table
 * decode with gains, an optional tone curve on luma, an optional chroma step, a range step and
 * table encode. make_pipeline has to fill the Pipeline before a run function reads it. run_best
 * picks the AVX2 kernel or the scalar loop, and both must follow the same arithmetic, so a change
 * in pixel needs its match there.
 */
#include "develop/internal/pipeline.h"

#include <cmath>

namespace brisolt::develop::internal {

void make_pipeline(const model::Develop& d, Pipeline& p) {
  const float red = 1.0f + 0.25f * d.temperature / 100.0f;
  const float green = 1.0f - 0.15f * d.tint / 100.0f;
  const float blue = 1.0f - 0.25f * d.temperature / 100.0f;
  // Dividing by the luma of the three factors keeps a neutral grey at its brightness, so that only
  // exposure scales the light. Temperature 100 with tint 0 gives 1.25, 1 and 0.75 with luma 1.035,
  // hence gains of about 1.208, 0.966 and 0.725 at exposure 0.
  const float ywb = luma(red, green, blue);
  const float ev = std::exp2(d.exposure);
  p.gain_r = red / ywb * ev;
  p.gain_g = green / ywb * ev;
  p.gain_b = blue / ywb * ev;
  p.black = -0.15f * d.blacks / 100.0f;
  p.white = 1.0f - 0.15f * d.whites / 100.0f;
  p.shadows = d.shadows / 100.0f;
  p.highlights = d.highlights / 100.0f;
  p.k = 1.0f + 0.9f * d.contrast / 100.0f;
  p.saturation = d.saturation / 100.0f;
  p.vibrance = d.vibrance / 100.0f;
  p.tone = d.contrast != 0.0f || d.highlights != 0.0f || d.shadows != 0.0f || d.whites != 0.0f || d.blacks != 0.0f;
  p.colour = d.vibrance != 0.0f || d.saturation != 0.0f;
  // The AVX2 kernel gathers 32-bit entries, so the byte table is widened here; both tables must
  // hold the same values.
  for (std::size_t i = 0; i < p.encode32.size(); ++i) p.encode32[i] = p.encode.v[i];
}

namespace {

// The two pivots add up to 1, which makes both contrast branches give 0.4594 at the pivot and so
// join without a jump.
constexpr float kPivot = 0.4594f;
constexpr float kPivotHigh = 0.5406f;

inline std::uint8_t encode_channel(const Pipeline& p, float c) {
  return p.encode.v[static_cast<std::size_t>(round_nonneg(clampf(c, 0.0f, 1.0f) * 4095.0f))];
}

inline void pixel(const Pipeline& p, const std::uint8_t* in, std::uint8_t* out) {
  float r = p.decode[in[0]] * p.gain_r;
  float g = p.decode[in[1]] * p.gain_g;
  float b = p.decode[in[2]] * p.gain_b;

  if (p.tone) {
    const float y = luma(r, g, b);
    float c = std::pow(max0(y), 1.0f / 2.2f);
    c = (c - p.black) / (p.white - p.black);
    if (p.shadows > 0.0f) {
      // The mask is 1 up to 0.05, one half at 0.3 and 0 from 0.55 on, so brighter tones keep their
      // value.
      const float ms = 1.0f - smoothstep((c - 0.05f) / 0.5f);
      c += p.shadows * 0.35f * ms * std::sqrt(max0(c)) * max0(1.0f - c);
    } else if (p.shadows < 0.0f) {
      const float ms = 1.0f - smoothstep((c - 0.05f) / 0.5f);
      c += p.shadows * 0.35f * ms * max0(c);
    }
    if (p.highlights != 0.0f) {
      const float mh = smoothstep((fmin_(c, 1.25f) - 0.45f) / 0.55f);
      if (p.highlights < 0.0f) {
        c += p.highlights * 0.35f * mh * max0(c);
      } else {
        c += p.highlights * 0.3f * mh * max0(1.0f - c);
      }
    }
    if (p.k != 1.0f) {
      c = max0(c);
      if (c < kPivot) {
        // With k = 1.9, a tone at half the pivot, 0.2297, falls to about 0.123. Tones above 1
        // match neither branch and pass unchanged, since 1 - c would be a negative base.
        c = kPivot * std::pow(c / kPivot, p.k);
      } else if (c <= 1.0f) {
        c = 1.0f - kPivotHigh * std::pow((1.0f - c) / kPivotHigh, p.k);
      }
    }
    const float y2 = std::pow(max0(c), 2.2f);
    if (y > 0.000001f) {
      const float ratio = y2 / y;
      r *= ratio;
      g *= ratio;
      b *= ratio;
    } else {
      r = g = b = y2;
    }
  }

  if (p.colour) {
    r = max0(r);
    g = max0(g);
    b = max0(b);
    float l = (0.4122214708f * r + 0.5363325363f * g) + 0.0514459929f * b;
    float m = (0.2119034982f * r + 0.6806995451f * g) + 0.1073969566f * b;
    float s = (0.0883024619f * r + 0.2817188376f * g) + 0.6299787005f * b;
    float l_ = std::cbrt(l), m_ = std::cbrt(m), s_ = std::cbrt(s);
    const float lab_l = (0.2104542553f * l_ + 0.7936177850f * m_) - 0.0040720468f * s_;
    float lab_a = (1.9779984951f * l_ - 2.4285922050f * m_) + 0.4505937099f * s_;
    float lab_b = (0.0259040371f * l_ + 0.7827717662f * m_) - 0.8086757660f * s_;
    const float chroma = std::hypot(lab_a, lab_b);
    // Vibrance fades out as chroma nears 0.2: at chroma 0.05 its weight is 0.75, so vibrance 0.4
    // and saturation 0.5 give 1.3 * 1.5 = 1.95. The floor at 0 stops a factor below zero from
    // flipping hues to their opposites.
    const float f = max0(((1.0f - fmin_(chroma / 0.2f, 1.0f)) * p.vibrance + 1.0f) * (1.0f + p.saturation));
    lab_a *= f;
    lab_b *= f;
    l_ = (lab_l + 0.3963377774f * lab_a) + 0.2158037573f * lab_b;
    m_ = (lab_l - 0.1055613458f * lab_a) - 0.0638541728f * lab_b;
    s_ = (lab_l - 0.0894841775f * lab_a) - 1.2914855480f * lab_b;
    l = l_ * l_ * l_;
    m = m_ * m_ * m_;
    s = s_ * s_ * s_;
    r = (4.0767416621f * l - 3.3077115913f * m) + 0.2309699292f * s;
    g = (-1.2684380046f * l + 2.6097574011f * m) - 0.3413193965f * s;
    b = (-0.0041960863f * l - 0.7034186147f * m) + 1.7076147010f * s;
  }

  // Range: clip colours just above 1, pull the brighter ones toward their luma.
  r = std::isfinite(r) ? max0(r) : 0.0f;
  g = std::isfinite(g) ? max0(g) : 0.0f;
  b = std::isfinite(b) ? max0(b) : 0.0f;
  const float mx = std::max(r, std::max(g, b));
  if (mx > 1.0f) {
    const float lc = fmin_(luma(r, g, b), 1.0f);
    float cr = 1.0f, cg = 1.0f, cb = 1.0f;
    if (mx - lc > 0.000001f) {
      // Shrinks the distance to luma until the largest channel lands on 1. For 1.5, 0.5, 0.5 the
      // luma is 0.7126, and the result is 1, 0.635, 0.635.
      cr = clampf(lc + (r - lc) * (1.0f - lc) / (mx - lc), 0.0f, 1.0f);
      cg = clampf(lc + (g - lc) * (1.0f - lc) / (mx - lc), 0.0f, 1.0f);
      cb = clampf(lc + (b - lc) * (1.0f - lc) / (mx - lc), 0.0f, 1.0f);
    }
    const float w = smoothstep((mx - 1.0f) / (1.1f - 1.0f));
    r = (1.0f - w) * fmin_(r, 1.0f) + w * cr;
    g = (1.0f - w) * fmin_(g, 1.0f) + w * cg;
    b = (1.0f - w) * fmin_(b, 1.0f) + w * cb;
  }

  out[0] = encode_channel(p, r);
  out[1] = encode_channel(p, g);
  out[2] = encode_channel(p, b);
}

}  // namespace

void run_scalar(const Pipeline& p, const std::uint8_t* in, std::uint8_t* out, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) pixel(p, in + 3 * i, out + 3 * i);
}

bool cpu_has_avx2() {
  // Both features are needed because the kernel uses fused multiply-adds as well as AVX2. The
  // static keeps the answer after the first call.
  static const bool has = __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
  return has;
}

void run_best(const Pipeline& p, const std::uint8_t* in, std::uint8_t* out, std::size_t n) {
  if (cpu_has_avx2()) {
    run_avx2(p, in, out, n);
  } else {
    run_scalar(p, in, out, n);
  }
}

}  // namespace brisolt::develop::internal
