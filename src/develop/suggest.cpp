/*
 * Measures the tones of a sampled image and turns them into starting settings, then builds named
 * variations of given settings. The median tone asks for an exposure change, the bright
 * percentiles cap how far it may brighten, and the refused part goes to the shadows instead.
 * Highlights, whites, blacks and contrast are judged on the tones as they stand after that
 * exposure.
 */
#include "develop/suggest.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <vector>

#include "develop/internal/numeric.h"
#include "develop/internal/stats.h"

namespace brisolt::develop {
namespace {

using internal::clampf;
using internal::round_half_away;

// Most pixels sampled: every pixel below twice this, otherwise every step-th.
constexpr std::size_t kSampleTarget = 200000;

float log2f_(float v) { return std::log2(v); }

}  // namespace

Develop auto_develop(const Image& image) {
  const std::size_t n = std::size_t{image.width} * image.height;
  if (n == 0) return Develop{};
  const std::size_t step = std::max<std::size_t>(n / kSampleTarget, 1);
  const internal::DecodeTable dec;

  // The tone is a monotone function of the linear luma and the peak of the largest byte, so the
  // order statistics are taken on those and the powers applied to the chosen values only.
  std::vector<float> lumas;
  lumas.reserve(n / step + 1);
  std::array<std::uint32_t, 256> peaks{};
  const std::uint8_t* px = image.pixels.data();
  for (std::size_t i = 0; i < n; i += step) {
    const std::uint8_t* p = px + i * 3;
    lumas.push_back(internal::max0(internal::luma(dec[p[0]], dec[p[1]], dec[p[2]])));
    ++peaks[std::max(p[0], std::max(p[1], p[2]))];
  }
  const std::size_t count = lumas.size();
  auto tone_at = [&](float fraction) {
    const float v = internal::select_percentile(lumas, fraction);
    return std::pow(v, 1.0f / 2.2f);
  };
  // Finds the byte that would stand at position idx if the peaks were sorted. With idx 2, two
  // samples at byte 10 and five at byte 20, the running count 2 does not pass idx but 7 does, so
  // byte 20 is chosen.
  auto peak_at = [&](float fraction) {
    const std::size_t idx = internal::percentile_index(count, fraction);
    std::size_t seen = 0;
    for (int b = 0; b < 256; ++b) {
      seen += peaks[b];
      if (seen > idx) return std::pow(dec[static_cast<std::uint8_t>(b)], 1.0f / 2.2f);
    }
    return std::pow(dec[255], 1.0f / 2.2f);
  };
  const float lo = tone_at(0.005f);
  const float med = tone_at(0.5f);
  const float h995 = peak_at(0.995f);
  const float h999 = peak_at(0.999f);

  // Tone is linear light to the power 1/2.2, so 2.2 * log2 of a tone ratio is a number of stops. A
  // median of 0.2 asks for 2.2 stops; one from 0.36 to 0.54 asks for none.
  float e = 0.0f;
  if (med < 0.36f) {
    e = 2.2f * log2f_(0.4f / std::max(med, 0.001f));
  } else if (med > 0.54f) {
    e = 2.2f * log2f_(0.5f / std::max(med, 0.001f));
  }
  const float cap =
      clampf(std::min(2.2f * log2f_(0.94f / std::max(h995, 0.001f)), 2.2f * log2f_(0.975f / std::max(h999, 0.001f))),
             0.0f, 1.5f);
  float x = e < 0.0f ? e : std::min(e, cap);
  x = std::max(x, -2.0f);
  // Stops of brightening that the cap refused: 2.2 wanted under a cap of 1.5 leaves 0.7, which
  // gives shadows of 19.6. Darkening leaves 0.
  const float left = std::max(e - x, 0.0f);
  const float gain = std::exp2(x / 2.2f);

  float highlights = 0.0f;
  if (h999 * gain >= 0.985f) highlights = -clampf((h999 * gain - 0.985f) * 600.0f + 35.0f, 0.0f, 70.0f);
  float whites = 0.0f;
  if (h995 * gain < 0.82f) whites = clampf((0.9f - h995 * gain) / 0.15f * 100.0f, 0.0f, 35.0f);
  float blacks = 0.0f;
  // Blacks are not deepened once a quarter stop or more was refused, since the shadows are being
  // lifted then.
  if (left < 0.25f && lo * gain > 0.08f) blacks = clampf((lo * gain - 0.04f) / -0.15f * 100.0f, -35.0f, 0.0f);
  float shadows = std::min(28.0f * left, 70.0f);
  const float contrast = (h995 - lo) * gain < 0.55f ? 12.0f : 0.0f;

  Develop d;
  d.exposure = round_half_away(20.0f * x) / 20.0f;
  d.highlights = round_half_away(10.0f * highlights) / 10.0f;
  d.whites = round_half_away(10.0f * whites) / 10.0f;
  d.blacks = round_half_away(10.0f * blacks) / 10.0f;
  d.shadows = round_half_away(10.0f * shadows) / 10.0f;
  d.contrast = contrast;
  d.vibrance = 8.0f;
  return d.clamped();
}

namespace suggest {

std::vector<Look> looks_from(const Develop& base, float angle) {
  // Each look changes its own copy of the base, so changes do not pile up from look to look.
  // Clamping comes last because an added amount can leave the range.
  auto look = [&](const char* name, auto change) {
    Develop d = base;
    d.angle = angle;
    change(d);
    return Look{name, d.clamped()};
  };
  std::vector<Look> out;
  out.reserve(6);
  out.push_back(look("Auto", [](Develop&) {}));
  out.push_back(look("Vivid", [](Develop& d) {
    d.contrast += 18.0f;
    d.vibrance += 35.0f;
    d.saturation += 6.0f;
  }));
  out.push_back(look("Soft", [](Develop& d) {
    d.contrast -= 22.0f;
    d.highlights -= 25.0f;
    d.shadows += 15.0f;
    d.saturation -= 12.0f;
  }));
  out.push_back(look("Warm", [](Develop& d) {
    d.temperature += 18.0f;
    d.vibrance += 10.0f;
  }));
  out.push_back(look("Cool", [](Develop& d) {
    d.temperature -= 15.0f;
    d.tint -= 3.0f;
  }));
  out.push_back(look("B&W", [](Develop& d) {
    d.contrast += 20.0f;
    d.temperature = 0.0f;
    d.tint = 0.0f;
    d.vibrance = 0.0f;
    d.saturation = -100.0f;
  }));
  return out;
}

}  // namespace suggest
}  // namespace brisolt::develop
