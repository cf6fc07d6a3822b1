/*
 * Checks the automatic settings derived from an image's tones and the six looks built on top of a
 * base setting. Expected values are worked out here from tone_of, or written as literals, and
 * compared as whole Develop objects, so a field that is not named must still have its default.
 * Flat images isolate single limits, while the striped and windowed ones control exactly which
 * pixels are sampled or bright.
 */
#include "develop/suggest.h"

#include <gtest/gtest.h>

#include <cmath>

#include "develop/test_images.h"

namespace brisolt::develop {
namespace {

using testing::uniform;

// Undoes the sRGB curve to get linear light, then applies a plain 1 / 2.2 power. Byte 116 gives
// 0.452 and byte 30 about 0.139.
double tone_of(int byte) {
  const double v = byte / 255.0;
  const double lin = v <= 0.04045 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4);
  return std::pow(lin, 1.0 / 2.2);
}

Develop with(std::initializer_list<std::pair<float Develop::*, float>> fields) {
  Develop d;
  for (const auto& [field, value] : fields) d.*field = value;
  return d;
}

TEST(Auto, UniformGreyOfToneNearPointFourFive) {
  // Guards the premise: if this fails, the input is wrong and not auto_develop.
  ASSERT_NEAR(tone_of(116), 0.45, 0.005);
  const Develop want = with(
      {{&Develop::whites, 35.0f}, {&Develop::blacks, -35.0f}, {&Develop::contrast, 12.0f}, {&Develop::vibrance, 8.0f}});
  EXPECT_EQ(auto_develop(uniform(64, 48, 116)), want);
}

// Compared with the grey of byte 116, only the exposure changes; a flat image gets the same
// whites, blacks, contrast and vibrance.
TEST(Auto, AllWhiteIsHeldAtMinusTwoStops) {
  const Develop want = with({{&Develop::exposure, -2.0f},
                             {&Develop::whites, 35.0f},
                             {&Develop::blacks, -35.0f},
                             {&Develop::contrast, 12.0f},
                             {&Develop::vibrance, 8.0f}});
  EXPECT_EQ(auto_develop(uniform(50, 50, 255)), want);
}

TEST(Auto, EmptyImageGivesNeutralSettings) {
  EXPECT_EQ(auto_develop(Image()), Develop{});
  EXPECT_EQ(auto_develop(Image(0, 7)), Develop{});
}

TEST(Auto, DarkPhotoWithABrightWindowGivesTheWithheldBrighteningToShadows) {
  // 2 % of the pixels are a white window, the rest a dark room of byte 30.
  Image im = uniform(100, 100, 30);
  // Two full rows are 200 of 10000 pixels, which is the 2 %.
  for (std::uint32_t y = 0; y < 2; ++y)
    for (std::uint32_t x = 0; x < 100; ++x) std::fill_n(im.row(y) + x * 3, 3, 255);
  const Develop d = auto_develop(im);
  const double wanted = 2.2 * std::log2(0.4 / tone_of(30));  // about 3.36 stops
  EXPECT_EQ(d.exposure, 0.0f);                               // the window caps it at 0
  // 28 x 3.36 is about 94, so the limit of 70 decides here. The tolerance is half of the 0.1 step
  // plus a little for float error.
  EXPECT_NEAR(d.shadows, std::min(28.0 * wanted, 70.0), 0.051);
  EXPECT_EQ(d.blacks, 0.0f);
  // Works out to -(9 + 35) = -44.
  EXPECT_NEAR(d.highlights, -((1.0 - 0.985) * 600 + 35), 0.051);
  EXPECT_EQ(d.whites, 0.0f);
}

TEST(Auto, DarkPhotoIsBroughtUpByAtMostOneAndAHalfStops) {
  // The counterpart without a bright window: 28 x 1.15 is about 32, so the shadows stay below
  // their limit of 70.
  const Develop d = auto_develop(uniform(80, 60, 40));
  EXPECT_EQ(d.exposure, 1.5f);
  // 2.65 wanted, 1.5 given: 1.15 withheld goes to the shadows and keeps the blacks.
  EXPECT_NEAR(d.shadows, 28.0 * (2.2 * std::log2(0.4 / tone_of(40)) - 1.5), 0.051);
  EXPECT_EQ(d.blacks, 0.0f);
}

TEST(Auto, ValuesAreRoundedToTheirSteps) {
  for (int seed = 0; seed < 8; ++seed) {
    Image im = testing::noise(97, 61, seed);
    // Skew the brightness so the exposure differs between seeds.
    for (auto& b : im.pixels) b = static_cast<std::uint8_t>(b * (seed + 2) / 10);
    const Develop d = auto_develop(im);
    SCOPED_TRACE(::testing::PrintToString(d));
    // Exposure moves in steps of 0.05 and the others in steps of 0.1. Neither is exact in binary,
    // so the scaled value is only close to a whole number.
    EXPECT_NEAR(d.exposure * 20.0f, std::round(d.exposure * 20.0f), 1e-3f);
    for (float v : {d.highlights, d.whites, d.blacks, d.shadows}) EXPECT_NEAR(v * 10.0f, std::round(v * 10.0f), 1e-3f);
  }
}

TEST(Auto, SamplesEveryPixelBelow400000AndEverySecondFromThere) {
  // Even positions white, odd positions black: sampling every second pixel sees only white.
  auto striped = [](std::uint32_t w, std::uint32_t h) {
    Image im(w, h);
    // The stripes follow the running pixel position, not the column, so they also alternate across
    // row ends when the width is odd.
    for (std::size_t i = 0; i < std::size_t{w} * h; ++i) std::fill_n(im.pixels.begin() + i * 3, 3, i % 2 ? 0 : 255);
    return im;
  };
  // Exactly at the threshold, positions 0, 2, 4 and so on are read, and the result has to equal
  // that of a purely white image.
  const Develop every_second = auto_develop(striped(800, 500));  // 400000 pixels
  EXPECT_EQ(every_second, auto_develop(uniform(8, 8, 255)));
  // One pixel fewer switches to reading every position, so black is seen as well.
  const Develop every_one = auto_develop(striped(3, 133333));  // 399999 pixels
  EXPECT_NE(every_one, every_second);
  // Half black: the darkest tones are black, so the blacks are left alone.
  EXPECT_EQ(every_one.blacks, 0.0f);
  EXPECT_EQ(every_second.blacks, -35.0f);
}

TEST(Looks, FromNeutralSettings) {
  const auto looks = suggest::looks_from(Develop{}, 0.0f);
  ASSERT_EQ(looks.size(), 6u);
  const char* names[] = {"Auto", "Vivid", "Soft", "Warm", "Cool", "B&W"};
  for (int i = 0; i < 6; ++i) EXPECT_EQ(looks[i].name, names[i]);
  // The first look is the base itself, without changes.
  EXPECT_EQ(looks[0].develop, Develop{});
  EXPECT_EQ(looks[1].develop,
            with({{&Develop::contrast, 18.0f}, {&Develop::vibrance, 35.0f}, {&Develop::saturation, 6.0f}}));
  EXPECT_EQ(looks[2].develop, with({{&Develop::contrast, -22.0f},
                                    {&Develop::highlights, -25.0f},
                                    {&Develop::shadows, 15.0f},
                                    {&Develop::saturation, -12.0f}}));
  EXPECT_EQ(looks[3].develop, with({{&Develop::temperature, 18.0f}, {&Develop::vibrance, 10.0f}}));
  EXPECT_EQ(looks[4].develop, with({{&Develop::temperature, -15.0f}, {&Develop::tint, -3.0f}}));
  EXPECT_EQ(looks[5].develop, with({{&Develop::contrast, 20.0f}, {&Develop::saturation, -100.0f}}));
}

// Looks add their offsets to the base and are then clamped. The base angle of 12 is replaced by
// the second argument, not added to it.
TEST(Looks, KeepTheCropTakeTheAngleAndClamp) {
  Develop base = with({{&Develop::temperature, 95.0f},
                       {&Develop::tint, 7.0f},
                       {&Develop::vibrance, 70.0f},
                       {&Develop::contrast, 90.0f},
                       {&Develop::angle, 12.0f}});
  base.crop = {0.1f, 0.2f, 0.5f, 0.5f};
  const auto looks = suggest::looks_from(base, -3.0f);
  for (const auto& look : looks) {
    SCOPED_TRACE(look.name);
    EXPECT_EQ(look.develop.crop, base.crop);
    EXPECT_EQ(look.develop.angle, -3.0f);
  }
  EXPECT_EQ(looks[3].develop.temperature, 100.0f);  // 95 + 18, clamped
  // 90 + 18 = 108 and, for vibrance, 70 + 35 = 105; both end at 100.
  EXPECT_EQ(looks[1].develop.contrast, 100.0f);
  EXPECT_EQ(looks[1].develop.vibrance, 100.0f);
  // This look resets temperature, tint and vibrance instead of adding to them, which a neutral
  // base cannot show. Its contrast is still added: 90 + 20, clamped.
  EXPECT_EQ(looks[5].develop.temperature, 0.0f);
  EXPECT_EQ(looks[5].develop.tint, 0.0f);
  EXPECT_EQ(looks[5].develop.vibrance, 0.0f);
  EXPECT_EQ(looks[5].develop.contrast, 100.0f);
  EXPECT_EQ(looks[0].develop.temperature, 95.0f);
}

}  // namespace
}  // namespace brisolt::develop
