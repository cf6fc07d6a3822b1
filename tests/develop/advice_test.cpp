/*
 * These tests paint small synthetic photos, run them through advise together with the settings
 * already in force, and compare the suggestions that come back. A suggestion carries a kind, a
 * title, a sentence, a score and a full set of settings, so the expected settings are built by
 * changing a few fields of the current ones. Flat patches and rectangles keep the measured shares
 * and lumas simple enough to work out by hand. The last tests check the reduced size at which a
 * photo is measured and that the size of the original does not alter the advice.
 */
#include "develop/advice.h"

#include <gtest/gtest.h>

#include "develop/internal/resample.h"
#include "develop/test_images.h"

namespace brisolt::develop::advice {
namespace {

using testing::uniform;

// The rectangle is half-open: x1 and y1 are the first column and row left unpainted, so 0 to 120
// covers exactly 120 columns. There is no clamping, so the caller must keep it inside the image.
// Pixels are three bytes each.
void fill_rect(Image& im, std::uint32_t x0, std::uint32_t y0, std::uint32_t x1, std::uint32_t y1, std::uint8_t r,
               std::uint8_t g, std::uint8_t b) {
  for (std::uint32_t y = y0; y < y1; ++y)
    for (std::uint32_t x = x0; x < x1; ++x) {
      std::uint8_t* p = im.row(y) + std::size_t{x} * 3;
      p[0] = r, p[1] = g, p[2] = b;
    }
}

// Keeps the order of the list, so comparing the result also checks which advice is ranked first.
std::vector<AdviceKind> kinds(const std::vector<Advice>& list) {
  std::vector<AdviceKind> out;
  for (const auto& a : list) out.push_back(a.kind);
  return out;
}

TEST(Advise, UniformGreyIsFlat) {
  const auto list = advise(uniform(64, 64, 128), Develop{});
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].kind, AdviceKind::Flat);
  EXPECT_EQ(list[0].title, "Flat, low contrast");
  EXPECT_EQ(list[0].text, "The tones sit close together, like haze or an overcast day.");
  EXPECT_FLOAT_EQ(list[0].score, 1.75f);
  Develop want;
  want.contrast = 35.0f;
  want.blacks = -12.0f;  // the darkest tones are far from black
  EXPECT_EQ(list[0].settings, want);
}

// Flat advice adds 35 to the contrast. With 35 or more already set it stays silent; with 20 it is
// still offered.
TEST(Advise, FlatIsNotRepeatedOnceInEffect) {
  for (float contrast : {35.0f, 60.0f}) {
    Develop current;
    current.contrast = contrast;
    EXPECT_TRUE(advise(uniform(64, 64, 128), current).empty()) << contrast;
  }
  Develop current;
  current.contrast = 20.0f;
  current.blacks = -30.0f;
  current.angle = 2.0f;
  current.crop = {0.1f, 0.1f, 0.5f, 0.5f};
  const auto list = advise(uniform(64, 64, 128), current);
  ASSERT_EQ(list.size(), 1u);
  // Starting from a copy of the current settings makes the comparison prove that the angle and the
  // crop pass through untouched.
  Develop want = current;
  want.contrast = 55.0f;  // adds to the current value; blacks already deeper than -12
  EXPECT_EQ(list[0].settings, want);
}

TEST(Advise, BrightSkyWithPureWhite) {
  // 400 x 300: the top 105 rows hold 30 % bright (luma 0.9) and 20 % pure white.
  Image im = uniform(400, 300, 100);
  // Of the 42000 pixels in the top 105 rows, 120 x 105 = 12600 are bright and 80 x 105 = 8400 are
  // pure white. The score below uses only the 30 % share, so the white pixels do not count towards
  // it.
  fill_rect(im, 0, 0, 120, 105, 230, 230, 230);
  fill_rect(im, 120, 0, 200, 105, 255, 255, 255);
  const auto list = advise(im, Develop{});
  ASSERT_EQ(kinds(list), std::vector<AdviceKind>{AdviceKind::BrightSky});
  EXPECT_EQ(list[0].title, "Bright sky");
  EXPECT_EQ(list[0].text, "The sky is close to white; some of it is pure white in this file and won't come back.");
  EXPECT_EQ(list[0].settings.highlights, -53.0f);
  EXPECT_NEAR(list[0].score, 1.6f * 0.3f, 1e-5f);
  // Without the pure white: the other sentence (and the tones are now flat too, a little less so).
  fill_rect(im, 120, 0, 200, 105, 100, 100, 100);
  const auto soft = advise(im, Develop{});
  ASSERT_EQ(kinds(soft), (std::vector<AdviceKind>{AdviceKind::BrightSky, AdviceKind::Flat}));
  EXPECT_EQ(soft[0].text, "The sky is close to white; pulling the highlights brings its detail back.");
  // Highlights already lower than the change: no sky advice.
  Develop pulled;
  // Equality is enough to silence the advice: the suggested value is also -53.
  pulled.highlights = -53.0f;
  EXPECT_EQ(kinds(advise(im, pulled)), std::vector<AdviceKind>{AdviceKind::Flat});
}

TEST(Advise, BacklitSubject) {
  Image im = uniform(400, 300, 190);             // surround luma 0.745
  fill_rect(im, 100, 90, 300, 270, 26, 26, 26);  // the centre region, luma 0.102
  const auto list = advise(im, Develop{});
  ASSERT_EQ(kinds(list), std::vector<AdviceKind>{AdviceKind::Backlit});
  EXPECT_EQ(list[0].title, "Dark against the light");
  EXPECT_EQ(list[0].text, "The middle of the photo is much darker than the light around it.");
  EXPECT_EQ(list[0].settings.shadows, 57.0f);  // (0.42 - 0.102) x 180
  EXPECT_EQ(list[0].settings.highlights, -25.0f);
  EXPECT_FLOAT_EQ(list[0].score, 1.5f);
  // Shadows already at the suggested 57 silence the advice although the highlights are still at 0.
  Develop lifted;
  lifted.shadows = 57.0f;
  EXPECT_TRUE(advise(im, lifted).empty());
}

// Black covers 120 of 400 columns. That share gives the percentage in the text, and the black
// pixels also mean that the flat advice leaves blacks at 0, unlike on a uniform grey.
TEST(Advise, DarkShadowsThenFlatByScore) {
  Image im = uniform(400, 300, 150);
  fill_rect(im, 0, 0, 120, 300, 0, 0, 0);  // 30 % black
  const auto list = advise(im, Develop{});
  ASSERT_EQ(kinds(list), (std::vector<AdviceKind>{AdviceKind::DarkShadows, AdviceKind::Flat}));
  EXPECT_EQ(list[0].text, "About 30% of the photo is close to black.");
  EXPECT_EQ(list[0].settings.shadows, 56.0f);
  EXPECT_NEAR(list[0].score, 0.6f, 1e-5f);
  EXPECT_EQ(list[1].settings.contrast, 15.0f);
  EXPECT_EQ(list[1].settings.blacks, 0.0f);  // the darkest tones are black already
}

// The limits differ by direction: a red to blue gap of 4 is left alone when warm but reported when
// cool.
TEST(Advise, ColourCastTable) {
  struct Row {
    const char* name;
    std::uint8_t r, g, b;
    bool reported;
    const char* text;
    float temperature;
  };
  const Row rows[] = {
      {"strong warm light", 180, 176, 172, true, "Things that should be grey lean yellow.", -20.0f},
      {"mild warm light is left alone", 140, 138, 136, false, "", 0.0f},
      {"mild cool light is reported", 136, 138, 140, true, "Things that should be grey lean blue.", 13.0f},
      {"neutral grey", 176, 176, 176, false, "", 0.0f},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    const auto list = advise(uniform(120, 90, r.r, r.g, r.b), Develop{});
    // A uniform patch can bring flat advice as well, so the cast is searched for by kind instead
    // of being expected at a fixed index.
    const Advice* cast = nullptr;
    for (const auto& a : list)
      if (a.kind == AdviceKind::ColourCast) cast = &a;
    ASSERT_EQ(cast != nullptr, r.reported);
    if (!cast) continue;
    EXPECT_EQ(cast->title, "Colour cast");
    EXPECT_EQ(cast->text, r.text);
    EXPECT_EQ(cast->settings.temperature, r.temperature);
    EXPECT_EQ(cast->settings.tint, 0.0f);
    EXPECT_NEAR(cast->score, std::fabs(r.temperature) / 30.0f, 1e-5f);
  }
}

TEST(Advise, Underexposed) {
  const auto list = advise(uniform(200, 150, 40), Develop{});
  ASSERT_EQ(kinds(list), std::vector<AdviceKind>{AdviceKind::Underexposed});
  EXPECT_EQ(list[0].title, "Underexposed");
  EXPECT_EQ(list[0].text, "The photo is about 1.5 stops darker than it could be.");
  EXPECT_EQ(list[0].settings.exposure, 1.5f);
  EXPECT_FLOAT_EQ(list[0].score, 1.5f);
  Develop current;
  current.exposure = 4.0f;
  const auto clamped = advise(uniform(200, 150, 40), current);
  ASSERT_EQ(clamped.size(), 1u);
  EXPECT_EQ(clamped[0].settings.exposure, 5.0f);  // 4 + 1.5, clamped
}

TEST(Advise, NothingForAnEmptyImage) {
  EXPECT_TRUE(advise(Image(), Develop{}).empty());
  EXPECT_TRUE(advise(Image(0, 30), Develop{}).empty());
}

TEST(Advise, WorkingSizeTable) {
  struct Row {
    std::uint32_t w, h, want_w, want_h;
  };
  // The longer side is capped at 400 and the other one is cut down to a whole number, not rounded:
  // 4000 x 400 / 6000 = 266.67 gives 266. It never reaches 0, as 100000 x 10 shows.
  const Row rows[] = {{400, 300, 400, 300}, {401, 300, 400, 299}, {6000, 4000, 400, 266},
                      {300, 400, 300, 400}, {100000, 10, 400, 1}, {1, 1, 1, 1}};
  for (const Row& r : rows) {
    SCOPED_TRACE(::testing::Message() << r.w << "x" << r.h);
    const auto s = internal::advice_working_size(r.w, r.h);
    EXPECT_EQ(s.width, r.want_w);
    EXPECT_EQ(s.height, r.want_h);
  }
  const Stats st = stats(uniform(3, 2, 255, 0, 0));
  EXPECT_EQ(st.width, 3u);
  ASSERT_EQ(st.lumas.size(), 6u);
  EXPECT_FLOAT_EQ(st.lumas[0], 0.2126f);
  EXPECT_EQ(st.colours[0], 1.0f);
}

TEST(Advise, LargeImagesAreMeasuredOnASmallCopy) {
  // The same picture at two sizes gives the same advice.
  Image big = uniform(1600, 1200, 150);
  fill_rect(big, 0, 0, 480, 1200, 0, 0, 0);
  Image small = uniform(400, 300, 150);
  fill_rect(small, 0, 0, 120, 300, 0, 0, 0);
  const auto a = advise(big, Develop{}), b = advise(small, Develop{});
  // Must stop the test on a mismatch, since the loop indexes both lists by the length of the
  // first.
  ASSERT_EQ(kinds(a), kinds(b));
  for (std::size_t i = 0; i < a.size(); ++i) EXPECT_EQ(a[i].settings, b[i].settings);
}

}  // namespace
}  // namespace brisolt::develop::advice
