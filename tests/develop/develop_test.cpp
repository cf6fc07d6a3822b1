/*
 * These tests render small images with known settings and compare the bytes with values computed
 * separately in double precision, or with properties that must hold for any picture. Neutral
 * settings must change nothing, and geometry alone must match a direct call to the geometry code.
 * After that come exposure, white balance, tone and colour strength, mostly one at a time, on grey
 * ramps, single pixels and noise. Empty images and the histogram close the set.
 */
#include "develop/develop.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>

#include "develop/geometry.h"
#include "develop/test_images.h"

namespace brisolt::develop {
namespace {

using testing::at;
using testing::noise;
using testing::uniform;

// The sRGB transfer in double precision, written independently of the library's tables.
double to_linear(int byte) {
  // Bytes up to 10 fall on the straight part of the curve, since 0.04045 x 255 = 10.3. Byte 128
  // becomes about 0.216.
  const double v = byte / 255.0;
  return v <= 0.04045 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4);
}

// Weights linear light, whereas the histogram tests further down expect the same weights on the
// encoded bytes. The two lumas are not interchangeable.
double linear_luma(const std::uint8_t* p) {
  return 0.2126 * to_linear(p[0]) + 0.7152 * to_linear(p[1]) + 0.0722 * to_linear(p[2]);
}

TEST(Render, NeutralSettingsReturnTheImageByteForByte) {
  const Image im = noise(37, 23, 1);
  EXPECT_EQ(render(im, Develop{}), im);
  // Negative zero equals zero but has a different bit pattern, so a neutral check that compared
  // raw bytes would miss it.
  Develop negative_zeros;
  negative_zeros.exposure = -0.0f;
  negative_zeros.contrast = -0.0f;
  negative_zeros.saturation = -0.0f;
  EXPECT_EQ(render(im, negative_zeros), im);
  EXPECT_EQ(render(Image(im), Develop{}), im);
}

TEST(Render, NeutralAdjustmentsReturnTheGeometryResult) {
  const Image im = noise(120, 80, 2);
  Develop d;
  d.angle = 3.5f;
  d.crop = {0.1f, 0.2f, 0.5f, 0.6f};
  // Exact equality: neutral adjustments may not cost even one rounding step after the resampling.
  EXPECT_EQ(render(im, d), geometry::apply(im, d.crop, d.angle));
}

TEST(Render, OutputSizeIsTheStraightenedCroppedSize) {
  const Image im = noise(400, 300, 3);
  Develop d;
  d.exposure = 0.3f;
  d.angle = -10.0f;
  const Image out = render(im, d);
  const auto size = geometry::straightened_size(400, 300, -10.0f);
  EXPECT_EQ(out.width, size.width);
  EXPECT_EQ(out.height, size.height);
  d.crop = {0.25f, 0.25f, 0.5f, 0.5f};
  const Image cropped = render(im, d);
  // The crop fractions refer to the straightened image, not to the 400 x 300 original, so
  // straightening has to come first.
  EXPECT_EQ(cropped.width, static_cast<std::uint32_t>(std::lround(size.width * 0.5)));
  EXPECT_EQ(cropped.height, static_cast<std::uint32_t>(std::lround(size.height * 0.5)));
}

TEST(Render, PlusOneStopOnMidGreyDoublesItsLinearValue) {
  Develop d;
  d.exposure = 1.0f;
  const Image out = render(uniform(5, 3, 128), d);
  // 2 x linear(128) = 0.43172, re-encoded through the 4096-step table: 176.
  for (std::size_t i = 0; i < out.pixels.size(); ++i) ASSERT_EQ(out.pixels[i], 176) << i;
  d.exposure = -1.0f;
  const Image darker = render(uniform(1, 1, 128), d);
  // The exact value is 92.37, so 92 is the only byte within 0.6.
  const double expected = 1.055 * std::pow(to_linear(128) / 2.0, 1.0 / 2.4) - 0.055;
  EXPECT_NEAR(darker.pixels[0], expected * 255.0, 0.6);
}

TEST(Render, ExposureAloneScalesEveryGreyLevel) {
  // Column i holds grey level i, so the byte at i x 3 in the output is the result for that level.
  Image ramp(256, 1);
  for (int i = 0; i < 256; ++i)
    ramp.pixels[i * 3] = ramp.pixels[i * 3 + 1] = ramp.pixels[i * 3 + 2] = static_cast<std::uint8_t>(i);
  for (float ev : {-2.0f, -0.5f, 0.7f, 1.0f}) {
    SCOPED_TRACE(ev);
    Develop d;
    d.exposure = ev;
    const Image out = render(ramp, d);
    for (int i = 0; i < 256; ++i) {
      // Levels pushed past white stop there: byte 200 is 0.578 linear, doubles to 1.156 at one
      // stop and comes out as 255.
      const double lin = std::min(to_linear(i) * std::exp2(ev), 1.0);
      const double e = lin <= 0.0031308 ? 12.92 * lin : 1.055 * std::pow(lin, 1.0 / 2.4) - 0.055;
      // The 4096-step encode table may land one byte off the continuous curve.
      ASSERT_NEAR(out.pixels[i * 3], e * 255.0, 1.0) << i;
      ASSERT_EQ(out.pixels[i * 3], out.pixels[i * 3 + 1]);
      ASSERT_EQ(out.pixels[i * 3], out.pixels[i * 3 + 2]);
    }
  }
}

TEST(Render, WhiteBalanceKeepsTheLuminanceOfGreyAndTiltsItsColour) {
  for (float temperature : {-100.0f, -40.0f, 0.0f, 25.0f, 100.0f}) {
    for (float tint : {-100.0f, -30.0f, 0.0f, 60.0f, 100.0f}) {
      for (int grey : {40, 96, 128, 180}) {
        SCOPED_TRACE(::testing::Message() << "temperature " << temperature << " tint " << tint << " grey " << grey);
        Develop d;
        d.temperature = temperature;
        d.tint = tint;
        const Image out = render(uniform(1, 1, static_cast<std::uint8_t>(grey)), d);
        const std::uint8_t* p = out.pixels.data();
        // The relative part alone would be too strict for dark greys: 1 % of byte 40 is about
        // 0.0002, less than one byte step, hence the fixed 0.002.
        EXPECT_NEAR(linear_luma(p), to_linear(grey), 0.01 * to_linear(grey) + 0.002);
        if (temperature > 0) {
          EXPECT_GT(p[0], p[2]);
        }
        if (temperature < 0) {
          EXPECT_LT(p[0], p[2]);
        }
        // Tint has to move red and blue by the same amount, so they stay equal for each tint in
        // the list. The tint checks below run only at temperature 0, because otherwise red is no
        // neutral reference for green.
        if (temperature == 0) {
          EXPECT_EQ(p[0], p[2]);
        }
        // Tint: positive lowers green (magenta), negative raises it.
        if (temperature == 0 && tint > 0) {
          EXPECT_LT(p[1], p[0]);
        }
        if (temperature == 0 && tint < 0) {
          EXPECT_GT(p[1], p[0]);
        }
      }
    }
  }
}

TEST(Render, GreyStaysGreyUnderToneAndExposure) {
  Image ramp(256, 1);
  for (int i = 0; i < 256; ++i)
    ramp.pixels[i * 3] = ramp.pixels[i * 3 + 1] = ramp.pixels[i * 3 + 2] = static_cast<std::uint8_t>(i);
  std::mt19937 rng(7);
  std::uniform_real_distribution<float> slider(-100.0f, 100.0f);
  for (int trial = 0; trial < 20; ++trial) {
    Develop d;
    // Brings the slider range down to -2.5 to 2.5 stops.
    d.exposure = slider(rng) / 40.0f;
    d.contrast = slider(rng);
    d.highlights = slider(rng);
    d.shadows = slider(rng);
    d.whites = slider(rng);
    d.blacks = slider(rng);
    SCOPED_TRACE(::testing::PrintToString(d));
    const Image out = render(ramp, d);
    for (int i = 0; i < 256; ++i) {
      // No tolerance here, since a difference of one byte would already be a tint.
      ASSERT_EQ(out.pixels[i * 3], out.pixels[i * 3 + 1]) << i;
      ASSERT_EQ(out.pixels[i * 3], out.pixels[i * 3 + 2]) << i;
    }
  }
}

TEST(Render, PureBlackLeavesTheToneStepAsAGrey) {
  Image im = uniform(2, 1, 0);
  Develop d;
  d.blacks = 60.0f;
  Image lifted = render(im, d);
  // Multiplying black by a gain leaves it black, so the lift has to come from writing a grey value
  // directly.
  EXPECT_GT(lifted.pixels[0], 0);
  EXPECT_EQ(lifted.pixels[0], lifted.pixels[1]);
  EXPECT_EQ(lifted.pixels[0], lifted.pixels[2]);
  d.blacks = 0.0f;
  d.contrast = 30.0f;
  EXPECT_EQ(render(im, d), im);
  // Contrast is still 30 here, so this covers both settings together; black cannot go any lower.
  d.blacks = -50.0f;
  EXPECT_EQ(render(im, d), im);
  // A nearly black colour with luma below 1e-6 becomes grey too, never tinted.
  Image dark_blue = uniform(1, 1, 0, 0, 1);  // linear luma 0.0722 * 0.0003 = 2.2e-5 > 1e-6: keeps its hue
  d = Develop{};
  d.blacks = 60.0f;
  // Exposure acts before the tone step. It divides the luma by 32, which is what takes it from
  // 2.2e-5 to below the 1e-6 limit.
  d.exposure = -5.0f;  // now 6.8e-7: the tone step takes over
  const Image out = render(dark_blue, d);
  EXPECT_EQ(out.pixels[0], out.pixels[1]);
  EXPECT_EQ(out.pixels[1], out.pixels[2]);
  EXPECT_GT(out.pixels[0], 0);
}

TEST(Render, ContrastPivotsAroundTheMiddleTone) {
  Image ramp(256, 1);
  for (int i = 0; i < 256; ++i)
    ramp.pixels[i * 3] = ramp.pixels[i * 3 + 1] = ramp.pixels[i * 3 + 2] = static_cast<std::uint8_t>(i);
  // The grey whose gamma-2.2 tone is the pivot 0.4594.
  int pivot = 0;
  double best = 1.0;
  // Picks the byte closest to the pivot, which is 118. The samples 30 to 90 therefore lie below it
  // and 160 to 235 above it. More contrast must push the two groups apart and less must draw them
  // together, while 0 and 255 stay fixed.
  for (int i = 0; i < 256; ++i) {
    const double t = std::pow(to_linear(i), 1.0 / 2.2);
    if (std::fabs(t - 0.4594) < best) best = std::fabs(t - 0.4594), pivot = i;
  }
  for (float contrast : {100.0f, -100.0f}) {
    SCOPED_TRACE(contrast);
    Develop d;
    d.contrast = contrast;
    const Image out = render(ramp, d);
    EXPECT_EQ(out.pixels[0], 0);
    EXPECT_EQ(out.pixels[255 * 3], 255);
    EXPECT_NEAR(out.pixels[pivot * 3], pivot, 1);
    for (int i : {30, 60, 90}) {
      if (contrast > 0) {
        EXPECT_LT(out.pixels[i * 3], i) << i;
      } else {
        EXPECT_GT(out.pixels[i * 3], i) << i;
      }
    }
    for (int i : {160, 200, 235}) {
      if (contrast > 0) {
        EXPECT_GT(out.pixels[i * 3], i) << i;
      } else {
        EXPECT_LT(out.pixels[i * 3], i) << i;
      }
    }
  }
}

TEST(Render, SaturationMinusHundredGivesGrey) {
  const Image im = noise(64, 64, 4);
  Develop d;
  d.saturation = -100.0f;
  const Image out = render(im, d);
  std::size_t exact = 0;
  for (std::size_t i = 0; i < out.pixels.size(); i += 3) {
    const int r = out.pixels[i], g = out.pixels[i + 1], b = out.pixels[i + 2];
    ASSERT_LE(std::abs(r - g), 1) << i;
    ASSERT_LE(std::abs(g - b), 1) << i;
    exact += (r == g && g == b);
  }
  // The OKLab round trip is exact up to single-precision noise.
  EXPECT_GE(exact * 100, out.pixels.size() / 3 * 95);
}

TEST(Render, VibranceActsOnGreyishColoursAndNotOnStrongOnes) {
  Image im(2, 1);
  const std::uint8_t muted[3] = {140, 128, 120}, strong[3] = {230, 30, 20};
  std::copy(muted, muted + 3, im.pixels.begin());
  std::copy(strong, strong + 3, im.pixels.begin() + 3);
  Develop d;
  d.vibrance = 100.0f;
  const Image out = render(im, d);
  // The gap between red and blue starts at 20 in the muted pixel and has to grow; the strong pixel
  // starts at 210 and may move by one byte at most.
  EXPECT_GT(out.pixels[0] - out.pixels[2], muted[0] - muted[2]);  // more colourful
  EXPECT_NEAR(out.pixels[3], strong[0], 1);
  EXPECT_NEAR(out.pixels[4], strong[1], 1);
  EXPECT_NEAR(out.pixels[5], strong[2], 1);
}

TEST(Render, BrightColoursAboveOneKeepHueAndLuma) {
  Image im = uniform(1, 1, 250, 120, 40);
  Develop d;
  d.exposure = 1.5f;  // red goes to about 2.7 linear
  const Image out = render(im, d);
  const std::uint8_t* p = out.pixels.data();
  EXPECT_EQ(p[0], 255);
  EXPECT_GT(p[0], p[1]);
  EXPECT_GT(p[1], p[2]);
  // Luma of the input scaled by 2^1.5, capped at 1, is what comes out.
  const double want = std::min(linear_luma(im.pixels.data()) * std::exp2(1.5), 1.0);
  // The input luma is 0.339 and 0.339 x 2.83 = 0.959. Cutting red from 2.7 to 1 and leaving the
  // other channels alone would give only about 0.60, so green and blue have to make up for the
  // light that red loses.
  EXPECT_NEAR(linear_luma(p), want, 0.01);
  // Plain clipping would have kept green at 255 too: the colour stays a colour.
  EXPECT_LT(p[2], 255);
}

TEST(Render, RvalueRenderMatchesTheCopyingOne) {
  const Image im = noise(50, 40, 5);
  Develop d;
  d.exposure = 0.4f;
  d.vibrance = 20.0f;
  // The temporary selects the overload that may reuse its buffer. It is compared once without
  // geometry and once with a rotation.
  EXPECT_EQ(render(Image(im), d), render(im, d));
  d.angle = 2.0f;
  EXPECT_EQ(render(Image(im), d), render(im, d));
}

TEST(Render, EmptyImage) {
  Develop d;
  d.exposure = 1.0f;
  EXPECT_TRUE(render(Image(), d).empty());
  d.crop = {0.5f, 0.5f, 0.2f, 0.2f};
  d.angle = 5.0f;
  // A width of 0 with a height of 10 also has to get through the crop and the rotation.
  EXPECT_TRUE(render(Image(0, 10), d).empty());
}

TEST(Histogram, OneRedPixel) {
  const Histogram h = histogram(uniform(1, 1, 255, 0, 0));
  EXPECT_EQ(h.red[255], 1u);
  EXPECT_EQ(h.green[0], 1u);
  EXPECT_EQ(h.blue[0], 1u);
  // 0.2126 x 255 = 54.2. The weights apply to the encoded bytes; a linear luma encoded afterwards
  // would land near 127 instead.
  EXPECT_EQ(h.luma[54], 1u);
  std::uint32_t total = 0;
  for (auto c : h.luma) total += c;
  EXPECT_EQ(total, 1u);
}

TEST(Histogram, CountsEveryPixelOncePerChannel) {
  const Image im = noise(33, 17, 6);
  const Histogram h = histogram(im);
  std::uint64_t r = 0, g = 0, b = 0, l = 0;
  // Each channel has to add up to 33 x 17 = 561, so no pixel is dropped or counted twice.
  for (int i = 0; i < 256; ++i) r += h.red[i], g += h.green[i], b += h.blue[i], l += h.luma[i];
  EXPECT_EQ(r, 33u * 17);
  EXPECT_EQ(g, r);
  EXPECT_EQ(b, r);
  EXPECT_EQ(l, r);
  EXPECT_EQ(histogram(uniform(3, 3, 255)).luma[255], 9u);
  EXPECT_EQ(histogram(uniform(1, 1, 0, 255, 0)).luma[182], 1u);  // 0.7152 * 255 = 182.4
  EXPECT_EQ(histogram(uniform(1, 1, 0, 0, 255)).luma[18], 1u);   // 0.0722 * 255 = 18.4
  EXPECT_EQ(histogram(Image()), Histogram{});
}

}  // namespace
}  // namespace brisolt::develop
