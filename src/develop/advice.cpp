/*
 * Finds tone and colour problems in a rendered photo and proposes settings for each. `advise`
 * measures a reduced copy once through `stats`, then runs six independent checks on those numbers,
 * each adding at most one entry. An entry is a full copy of the current settings with its own
 * change added on top, because the image already shows the current ones; entries are alternatives
 * and don't contain one another's changes. A last pass clamps the settings, drops entries that
 * change nothing and sorts by score.
 */
#include "develop/advice.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>

#include "develop/internal/numeric.h"
#include "develop/internal/resample.h"
#include "develop/internal/stats.h"
#include "imaging/pixels.h"

namespace brisolt::develop::advice {
namespace {

using internal::clampf;
using internal::round_half_away;
using internal::select_percentile;

// A change d to a setting at v is already in effect when v already goes at least as far.
bool in_effect(float d, float v) { return (d > 0.0f && v >= d) || (d <= 0.0f && v <= d); }

std::uint32_t trunc_frac(float f, std::uint32_t n) {
  return internal::saturate<std::uint32_t>(f * static_cast<float>(n));
}

Image working_image(const Image& image) {
  const internal::WorkingSize size = internal::advice_working_size(image.width, image.height);
  if (size.width == image.width && size.height == image.height) return image;
  return imaging::shrink_box(image, size.width, size.height);
}

}  // namespace

Stats stats(const Image& image) {
  Stats s;
  s.width = image.width;
  s.height = image.height;
  // Widened before multiplying, so a large image can't overflow 32 bits.
  const std::size_t n = std::size_t{image.width} * image.height;
  s.colours.resize(n * 3);
  s.lumas.resize(n);
  for (std::size_t i = 0; i < n; ++i) {
    const float r = static_cast<float>(image.pixels[i * 3]) / 255.0f;
    const float g = static_cast<float>(image.pixels[i * 3 + 1]) / 255.0f;
    const float b = static_cast<float>(image.pixels[i * 3 + 2]) / 255.0f;
    s.colours[i * 3] = r;
    s.colours[i * 3 + 1] = g;
    s.colours[i * 3 + 2] = b;
    s.lumas[i] = internal::luma(r, g, b);
  }
  return s;
}

std::vector<Advice> advise(const Image& image, const Develop& current) {
  std::vector<Advice> out;
  // `small` stays alive beside `st` because the colour cast check reads its bytes by the same
  // pixel index.
  const Image small = working_image(image);
  const Stats st = stats(small);
  const std::size_t n = st.lumas.size();
  if (n == 0) return out;
  const std::uint32_t w = st.width, h = st.height;

  // Percentiles work on a copy: the subject and sky checks need `st.lumas` in pixel order.
  std::vector<float> scratch = st.lumas;
  const float p2 = select_percentile(scratch, 0.02f);
  const float median = select_percentile(scratch, 0.5f);
  const float p98 = select_percentile(scratch, 0.98f);

  auto add = [&](AdviceKind kind, const char* title, std::string text, Develop settings, float score) {
    out.push_back(Advice{title, std::move(text), settings, score, kind});
  };

  // 1. A subject in the middle much darker than its surroundings.
  {
    // The subject is assumed to fill the middle half of the width and the rows from 30% to 90% of
    // the height. At 400 by 300 that is columns 100 to 299 and rows 90 to 269.
    const std::uint32_t r0 = trunc_frac(0.3f, h), r1 = std::min(trunc_frac(0.9f, h), h);
    const std::uint32_t c0 = trunc_frac(0.25f, w), c1 = std::min(trunc_frac(0.75f, w), w);
    std::vector<float> subject, surround;
    for (std::uint32_t y = 0; y < h; ++y) {
      for (std::uint32_t x = 0; x < w; ++x) {
        const float l = st.lumas[std::size_t{y} * w + x];
        if (y >= r0 && y < r1 && x >= c0 && x < c1) {
          subject.push_back(l);
        } else {
          surround.push_back(l);
        }
      }
    }
    if (!surround.empty()) {
      const float subject_median = select_percentile(subject, 0.5f);
      const float level = select_percentile(surround, 0.6f);
      // The floor of 0.02 keeps the ratio finite for a black subject.
      const float ratio = level / std::max(subject_median, 0.02f);
      if (subject_median < 0.3f && level > 0.55f && ratio > 2.2f) {
        // A subject median of 0.15 against a level of 0.6 gives a ratio of 4 and 0.27 * 180 =
        // 48.6, so shadows rise by 49.
        const float s = round_half_away(clampf((0.42f - subject_median) * 180.0f, 25.0f, 60.0f));
        if (!in_effect(s, current.shadows)) {
          Develop d = current;
          d.shadows = current.shadows + s;
          if (current.highlights > -25.0f) d.highlights = current.highlights - 25.0f;
          add(AdviceKind::Backlit, "Dark against the light",
              "The middle of the photo is much darker than the light around it.", d, std::min(ratio / 3.0f, 1.5f));
        }
      }
    }
  }

  // 2. A sky close to white.
  {
    // The sky is taken to be the top 35% of the rows, which are the first `count` entries of the
    // row-ordered measurements.
    const std::uint32_t rows = std::min(trunc_frac(0.35f, h), h);
    const std::size_t count = std::size_t{rows} * w;
    if (count > 0) {
      std::size_t bright_n = 0, clipped_n = 0;
      for (std::size_t i = 0; i < count; ++i) {
        const float l = st.lumas[i];
        // Bright pixels stop short of white, so they still hold detail to recover; clipped ones
        // have all three channels at the top. Advice needs more bright pixels than clipped ones,
        // since lowering highlights can't restore the latter.
        if (l >= 0.8f && l < 0.985f) ++bright_n;
        if (st.colours[i * 3] >= 0.985f && st.colours[i * 3 + 1] >= 0.985f && st.colours[i * 3 + 2] >= 0.985f) {
          ++clipped_n;
        }
      }
      const float bright = static_cast<float>(bright_n) / static_cast<float>(count);
      const float clipped = static_cast<float>(clipped_n) / static_cast<float>(count);
      if (bright >= 0.22f && bright > clipped) {
        // With 30% bright pixels this is -(18 + 35) = -53; the limit of -75 is reached at two
        // thirds.
        const float hl = round_half_away(std::max(-(60.0f * bright + 35.0f), -75.0f));
        if (hl < current.highlights) {
          Develop d = current;
          d.highlights = current.highlights + hl;
          add(AdviceKind::BrightSky, "Bright sky",
              clipped >= 0.15f ? "The sky is close to white; some of it is pure white in this file and won't come back."
                               : "The sky is close to white; pulling the highlights brings its detail back.",
              d, 1.6f * bright);
        }
      }
    }
  }

  // 3. Large dark areas in a normally lit photo.
  {
    const std::size_t dark_n =
        static_cast<std::size_t>(std::count_if(st.lumas.begin(), st.lumas.end(), [](float l) { return l < 0.08f; }));
    const float dark = static_cast<float>(dark_n) / static_cast<float>(n);
    // The median condition leaves out photos that are dark overall, such as night scenes.
    if (median > 0.18f && dark >= 0.18f) {
      // A dark share of 0.2 gives 24 + 20 = 44, and from one third upward the result stays at 60.
      const float s = round_half_away(clampf(120.0f * dark + 20.0f, 25.0f, 60.0f));
      if (!in_effect(s, current.shadows)) {
        Develop d = current;
        d.shadows = current.shadows + s;
        add(AdviceKind::DarkShadows, "Dark shadows",
            fmt::format("About {:.0f}% of the photo is close to black.", 100.0f * dark), d, 2.0f * dark);
      }
    }
  }

  // 4. Flat tones.
  {
    const float spread = p98 - p2;
    if (spread < 0.6f && median >= 0.2f && median < 0.8f) {
      // The narrower the spread, the stronger the change: a spread of 0.5 gives 0.25 * 90 = 22.5,
      // rounded to 23. Blacks go down as well only if even the darkest tones sit above 0.08.
      const float c = round_half_away(clampf((0.75f - spread) * 90.0f, 15.0f, 35.0f));
      if (!in_effect(c, current.contrast)) {
        Develop d = current;
        d.contrast = current.contrast + c;
        if (p2 > 0.08f && current.blacks > -12.0f) d.blacks = current.blacks - 12.0f;
        add(AdviceKind::Flat, "Flat, low contrast", "The tones sit close together, like haze or an overcast day.", d,
            (0.7f - spread) * 2.5f);
      }
    }
  }

  // 5. A consistent colour cast on things that should be grey.
  {
    const internal::DecodeTable dec;
    std::vector<float> rgs, bgs;
    for (std::size_t i = 0; i < n; ++i) {
      const float r = st.colours[i * 3], g = st.colours[i * 3 + 1], b = st.colours[i * 3 + 2];
      const float hi = std::max(r, std::max(g, b)), lo = std::min(r, std::min(g, b));
      const float l = st.lumas[i];
      // Keeps only nearly grey pixels of middling brightness, whose channels differ by less than
      // 8% of the largest. For example 200, 190, 188 passes with 12 / 200 = 0.06. Testing `hi`
      // first avoids dividing by zero on black.
      if (!(hi > 0.0f) || l < 0.3f || l >= 0.9f || (hi - lo) / hi >= 0.08f) continue;
      const float lr = dec[small.pixels[i * 3]];
      const float lg = std::max(dec[small.pixels[i * 3 + 1]], 0.0001f);
      const float lb = dec[small.pixels[i * 3 + 2]];
      rgs.push_back(lr / lg);
      bgs.push_back(lb / lg);
    }
    // Fewer than 5% near-grey pixels are too few to judge a cast by.
    if (!rgs.empty() && static_cast<float>(rgs.size()) >= 0.05f * static_cast<float>(n)) {
      const float rg = select_percentile(rgs, 0.5f);
      const float bg = select_percentile(bgs, 0.5f);
      const float iqr_rg = select_percentile(rgs, 0.75f) - select_percentile(rgs, 0.25f);
      const float iqr_bg = select_percentile(bgs, 0.75f) - select_percentile(bgs, 0.25f);
      const float spread = std::max(iqr_rg, iqr_bg);
      // A cast shifts all greys alike, so their ratios lie close together; a wide middle half
      // points to objects of different colours instead.
      if (spread < 0.06f) {
        // `t` solves (1 + 0.25t) * rg = (1 - 0.25t) * bg, making red and blue equal. `u` then
        // measures how far their balanced average still is from green, in units of 0.15. With rg
        // 0.96 and bg 1.04, t is 0.08 / 0.5 = 0.16 and both sides become 0.9984, so `dt` is 16 and
        // `du` only 1.
        const float t = (bg - rg) / std::max(0.25f * (rg + bg), 0.0001f);
        const float u = (1.0f - 0.5f * ((1.0f + 0.25f * t) * rg + (1.0f - 0.25f * t) * bg)) / 0.15f;
        const float dt = round_half_away(clampf(100.0f * t, -30.0f, 30.0f));
        const float du = round_half_away(clampf(100.0f * u, -20.0f, 20.0f));
        // Warming is offered from +10 but cooling only from -16, so a yellow cast must be stronger
        // than a blue one to be reported.
        const bool temp = dt >= 10.0f || dt <= -16.0f;
        const bool tint = std::fabs(du) >= 10.0f;
        if (temp || tint) {
          Develop d = current;
          if (temp) d.temperature = current.temperature + dt;
          if (tint) d.tint = current.tint + du;
          // When both settings change, the sentence names only the temperature cast.
          const char* colour = temp ? (dt > 0.0f ? "blue" : "yellow") : (du > 0.0f ? "green" : "magenta");
          add(AdviceKind::ColourCast, "Colour cast", fmt::format("Things that should be grey lean {}.", colour), d,
              std::min(std::max(std::fabs(dt), std::fabs(du)) / 30.0f, 1.2f));
        }
      }
    }
  }

  // 6. Underexposure, sized by the automatic exposure of the given image.
  {
    // Automatic exposure gets the full image, while the median and p98 beside it come from the
    // reduced copy. The median test leaves out very dark photos, and p98 below 0.9 means there is
    // still room at the bright end.
    const float a = auto_develop(image).exposure;
    if (median >= 0.12f && p98 < 0.9f && a >= 0.45f) {
      Develop d = current;
      d.exposure = current.exposure + a;
      add(AdviceKind::Underexposed, "Underexposed",
          fmt::format("The photo is about {:.1f} stops darker than it could be.", a), d, a);
    }
  }

  // Clamping must come before the comparison: a setting already at its limit falls back to its
  // current value, and an entry with no other change is then removed. The stable sort keeps the
  // order of the checks for equal scores.
  for (Advice& a : out) a.settings = a.settings.clamped();
  std::erase_if(out, [&](const Advice& a) { return a.settings == current; });
  std::stable_sort(out.begin(), out.end(), [](const Advice& x, const Advice& y) { return x.score > y.score; });
  return out;
}

}  // namespace brisolt::develop::advice
