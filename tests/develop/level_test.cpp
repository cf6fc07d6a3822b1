#include "develop/level.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>

#include "develop/test_images.h"
#include "imaging/decode.h"
#include "support/fixtures.h"

namespace brisolt::develop::level {
namespace {

constexpr float kPi = 3.14159265f;

// Small deterministic texture, +-5 grey levels, so the picture is not perfectly clean.
float texture(float x, float y) {
  const auto h = static_cast<std::uint32_t>(x * 7.0f) * 73856093u ^ static_cast<std::uint32_t>(y * 7.0f) * 19349663u;
  return static_cast<float>(h % 11) - 5.0f;
}

// A bright sky over a darker sea, the boundary through (w * cx, h * at) descending to the right by
// `tilt` degrees, the sea spanning the columns from..to (fractions of the width).
Image seascape(std::uint32_t w, std::uint32_t h, float tilt, float at = 0.5f, float from = 0.0f, float to = 1.0f) {
  const float slope = std::tan(tilt * kPi / 180.0f);
  return testing::painted(w, h, [=](float x, float y) {
    const float line = h * at + slope * (x - w / 2.0f);
    const bool sea = y > line && x >= from * w && x <= to * w;
    return sea ? 70.0f + texture(x, y) : 205.0f - 25.0f * y / h + texture(x, y);
  });
}

// Upright bars turned clockwise by `tilt` degrees.
Image bars(std::uint32_t w, std::uint32_t h, float tilt, float period, int count = 1000) {
  const float t = std::tan(tilt * kPi / 180.0f);
  return testing::painted(w, h, [=](float x, float y) {
    const float u = x + t * (y - h / 2.0f);
    const int band = static_cast<int>(std::floor(u / period));
    const bool dark = band >= 1 && band <= 2 * count && band % 2 == 1;
    return dark ? 60.0f : 190.0f;
  });
}

// Dark on the left, bright on the right, the boundary turned clockwise by `tilt` degrees.
Image step(std::uint32_t w, std::uint32_t h, float tilt) {
  const float t = std::tan(tilt * kPi / 180.0f);
  return testing::painted(w, h, [=](float x, float y) { return x + t * (y - h / 2.0f) < w / 2.0f ? 60.0f : 190.0f; });
}

TEST(FindLevel, HorizonTiltedTwoDegrees) {
  const auto level = find_level(seascape(1200, 800, 2.0f));
  ASSERT_TRUE(level.has_value());
  EXPECT_EQ(level->kind, LevelKind::Horizon);
  EXPECT_NEAR(level->angle, -2.0f, 0.1f);
  // Full-width line: base 1; steadiness 1 below 2.5 degrees.
  EXPECT_NEAR(level->confidence, 1.0f, 0.01f);
  EXPECT_LT(level->x0, 0.05f);
  EXPECT_GT(level->x1, 0.95f);
  EXPECT_NEAR((level->y0 + level->y1) / 2.0f, 0.5f, 0.01f);
  EXPECT_GT(level->y1, level->y0);  // descends to the right
}

TEST(FindLevel, HorizonTiltedFourDegreesIsTrustedLess) {
  const auto level = find_level(seascape(1200, 800, 4.0f));
  ASSERT_TRUE(level.has_value());
  EXPECT_EQ(level->kind, LevelKind::Horizon);
  EXPECT_NEAR(level->angle, -4.0f, 0.1f);
  EXPECT_NEAR(level->confidence, 0.7f, 0.01f);  // steadiness 1 - 0.6 x 0.5
}

TEST(FindLevel, HorizonRisingToTheRightGivesAPositiveAngle) {
  const auto level = find_level(seascape(1000, 700, -1.5f, 0.4f));
  ASSERT_TRUE(level.has_value());
  EXPECT_EQ(level->kind, LevelKind::Horizon);
  EXPECT_NEAR(level->angle, 1.5f, 0.1f);
}

TEST(FindLevel, RejectedHorizonsLeaveItToTheVerticals) {
  struct Row {
    const char* name;
    Image image;
  };
  Row rows[] = {
      {"horizon in the top 8 %", seascape(1000, 700, 2.0f, 0.08f)},
      {"horizon covering half the width", seascape(1000, 700, 2.0f, 0.5f, 0.0f, 0.5f)},
      {"plain grey", testing::uniform(800, 600, 128)},
      {"plain noise", testing::noise(300, 200, 5)},
      {"a single vertical line is not enough", step(1000, 700, 2.0f)},
      // Its two-pixel-wide edge votes past the skipped window; the second sighting is the same line.
      {"a single vertical line seen twice is still one", step(1000, 700, 0.7f)},
      {"empty", Image()},
      {"tiny", testing::uniform(2, 2, 9)},
  };
  for (Row& r : rows) {
    SCOPED_TRACE(r.name);
    const auto level = find_level(r.image);
    EXPECT_FALSE(level.has_value()) << level->angle << " " << int(level->kind);
  }
}

TEST(FindLevel, LeaningVerticals) {
  for (float tilt : {3.0f, -2.0f}) {
    SCOPED_TRACE(tilt);
    const auto level = find_level(bars(1000, 700, tilt, 60.0f));
    ASSERT_TRUE(level.has_value());
    EXPECT_EQ(level->kind, LevelKind::Verticals);
    EXPECT_NEAR(level->angle, -tilt, 0.15f);
    EXPECT_NEAR(level->confidence, 0.8f, 0.05f);
    // The segment runs top to bottom.
    EXPECT_LT(std::min(level->y0, level->y1), 0.05f);
    EXPECT_GT(std::max(level->y0, level->y1), 0.95f);
  }
}

TEST(FindLevel, StraighteningByTheFoundAngleLevelsTheHorizon) {
  const Image tilted = seascape(1200, 800, 3.0f);
  const auto found = find_level(tilted);
  ASSERT_TRUE(found.has_value());
  Develop d;
  d.angle = found->angle;
  const auto again = find_level(render(tilted, d));
  ASSERT_TRUE(again.has_value());
  EXPECT_NEAR(again->angle, 0.0f, 0.15f);
}

TEST(Edges, LargeImagesAreAnalysedAtAThousandPixels) {
  const Edges e = edges(testing::uniform(4000, 3000, 90));
  EXPECT_EQ(e.width, 1000u);
  EXPECT_EQ(e.height, 750u);
  EXPECT_EQ(e.grey.size(), 750000u);
  EXPECT_NEAR(e.grey[12345], 90.0f / 255.0f, 1e-6f);
  EXPECT_TRUE(e.points.empty());
  const Edges small = edges(testing::uniform(2, 1, 90));
  EXPECT_EQ(small.width, 3u);
  EXPECT_EQ(small.height, 3u);
}

TEST(Edges, PointsCarryTheEdgeDirection) {
  // Bright above, dark below along a line descending to the right at 10 degrees.
  const Edges e = edges(seascape(400, 300, 10.0f));
  ASSERT_FALSE(e.points.empty());
  std::size_t near_ten = 0;
  for (const EdgePoint& p : e.points) {
    ASSERT_GT(p.angle, -90.0f);
    ASSERT_LE(p.angle, 90.0f);
    near_ten += std::fabs(p.angle - 10.0f) < 3.0f;
  }
  EXPECT_GT(near_ten * 2, e.points.size());
}

TEST(Lines, FindsAndFitsAStraightRun) {
  std::vector<EdgePoint> points;
  const float slope = 0.05f, angle = std::atan(slope) * 57.29578f;
  for (int x = 0; x < 800; ++x) points.push_back({float(x), std::round(100.0f + slope * x), angle});
  const auto found = lines(points, 1000, 500, 5);
  ASSERT_EQ(found.size(), 1u);
  EXPECT_NEAR(found[0].angle, angle, 0.05f);
  EXPECT_EQ(found[0].x0, 0.0f);
  EXPECT_EQ(found[0].x1, 799.0f);
  EXPECT_NEAR(found[0].y0, 100.0f, 0.6f);
  EXPECT_NEAR(found[0].strength, 0.8f, 1e-6f);
  // Too few votes for a peak: fewer than 0.15 x width points.
  points.resize(140);
  EXPECT_TRUE(lines(points, 1000, 500, 5).empty());
  // Steep points do not vote.
  for (auto& p : points) p.angle = 40.0f;
  EXPECT_TRUE(lines(points, 100, 500, 5).empty());
}

TEST(Lines, StrongestFirstAndAtMostN) {
  std::vector<EdgePoint> points;
  for (int x = 0; x < 300; ++x) points.push_back({float(x), 100.0f, 0.0f});
  for (int x = 0; x < 900; ++x) points.push_back({float(x), 400.0f, 0.0f});
  const auto both = lines(points, 1000, 600, 5);
  ASSERT_EQ(both.size(), 2u);
  EXPECT_NEAR(both[0].strength, 0.9f, 1e-6f);
  EXPECT_NEAR(both[1].strength, 0.3f, 1e-6f);
  EXPECT_EQ(lines(points, 1000, 600, 1).size(), 1u);
}

TEST(Boundary, ConsistencyAndContrastOfAStep) {
  const Edges e = edges(seascape(600, 400, 0.0f));
  const Segment across{10, 200, 590, 200, 0, 1};
  const auto [consistency, contrast] = boundary(e, across);
  EXPECT_FLOAT_EQ(consistency, 1.0f);
  // Sky about 192 at mid height over a sea of 70: d is negative, its size about 0.48.
  EXPECT_NEAR(contrast, (192.5f - 70.0f) / 255.0f, 0.02f);
  const Segment in_the_sky{10, 60, 590, 60, 0, 1};
  EXPECT_LT(boundary(e, in_the_sky).first, 0.5f);
  const Segment off_the_image{10, -50, 590, -50, 0, 1};
  EXPECT_EQ(boundary(e, off_the_image), std::make_pair(0.0f, 0.0f));
}

TEST(FindLevel, RealPhotoGivesOneAnswerUnderEveryOrientation) {
  const auto real = REAL_FIXTURES_OR_SKIP();
  std::optional<Level> first;
  Image upright;
  for (int o = 1; o <= 8; ++o) {
    SCOPED_TRACE(::testing::Message() << "landscape_" << o);
    imaging::DecodeOptions options;
    options.apply_orientation = true;
    const auto image =
        imaging::decode_file(real / "jpeg" / "orientation" / ("landscape_" + std::to_string(o) + ".jpg"), options);
    ASSERT_TRUE(image.has_value()) << image.error();
    ASSERT_EQ(image->width, 600u);
    ASSERT_EQ(image->height, 450u);
    const auto level = find_level(*image);
    if (o == 1) {
      first = level;
      upright = *image;
      continue;
    }
    // The same scene (the files differ by about 14 levels on average; a wrong turn or mirror by 50).
    double diff = 0;
    for (std::size_t i = 0; i < upright.pixels.size(); ++i)
      diff += std::abs(int(upright.pixels[i]) - int(image->pixels[i]));
    ASSERT_LT(diff / static_cast<double>(upright.pixels.size()), 25.0);
    ASSERT_EQ(level.has_value(), first.has_value());
    if (!level) continue;
    EXPECT_EQ(level->kind, first->kind);
    EXPECT_NEAR(level->angle, first->angle, 0.2f);
  }
}

}  // namespace
}  // namespace brisolt::develop::level
