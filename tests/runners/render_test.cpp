/*
 * Renders previews and full images from JPEG files in a temporary directory, then checks their
 * dimensions, their average brightness and the log lines left by undecodable files. source_of
 * packs candidate files, develop settings and an orientation into the Source that
 * render_from_source and render_full both take. Previews come back as encoded JPEG bytes, so
 * decoded turns them into pixels before they are measured; full images already arrive as pixels of
 * four bytes each. A log capture has to exist before the render whose lines it counts, so the
 * table tests create one per row.
 */
#include "runners/render.h"

#include <gtest/gtest.h>

#include "imaging/decode.h"
#include "support/fixtures.h"
#include "support/library/library.h"
#include "support/log_capture.h"

namespace brisolt::desktop::previews {
namespace {

namespace fs = std::filesystem;
using imaging::FileKind;
using imaging::PreviewSize;

// Averages the colour samples. With four channels every fourth byte is skipped, so that opaque
// alpha does not pull the result towards white: {10, 20, 30, 255} gives 20, not 78.75. An empty
// vector gives 0/0, a NaN, which fails the greater-than checks made on it.
double mean(const std::vector<std::uint8_t>& px, int channels) {
  double s = 0;
  std::size_t n = 0;
  for (std::size_t i = 0; i < px.size(); ++i) {
    if (channels == 4 && i % 4 == 3) continue;
    s += px[i];
    ++n;
  }
  return s / static_cast<double>(n);
}

// ASSERT_TRUE cannot be used in a function that returns a value, so a failed decode is recorded
// and an empty image goes back; the caller's size checks then fail too instead of reading a
// missing value.
imaging::Rgb8 decoded(const std::vector<std::uint8_t>& jpeg) {
  auto image = imaging::decode(jpeg);
  EXPECT_TRUE(image.has_value());
  return image ? std::move(*image) : imaging::Rgb8{};
}

// The order of files is the order in which they are tried. Leaving out develop or orientation
// keeps the optional empty, which is a different input from a default Develop.
Source source_of(std::vector<std::pair<fs::path, FileKind>> files, std::optional<model::Develop> develop = {},
                 std::optional<std::uint8_t> orientation = {}) {
  Source s;
  s.files = std::move(files);
  s.develop = std::move(develop);
  s.orientation = orientation;
  return s;
}

// Exposure is the one setting changed, so a difference from the plain render comes from it alone.
model::Develop brighter() {
  model::Develop d;
  d.exposure = 1.0f;
  return d;
}

class Files : public ::testing::Test {
 protected:
  void SetUp() override {
    dark = dir / "dark.jpg";
    bright = dir / "bright.jpg";
    broken = dir / "broken.jpg";
    small = dir / "small.jpg";
    // dark and bright have the same dimensions and differ in brightness, so only the pixel mean
    // can tell which of the two was rendered.
    brisolt::testing::write_file(dark, brisolt::testing::jpeg_of(brisolt::testing::scene(600, 400, 1, 0.3f)));
    brisolt::testing::write_file(bright, brisolt::testing::jpeg_of(brisolt::testing::scene(600, 400, 2, 1.2f)));
    // Begins with the JPEG start bytes but holds no picture: the file exists and can be read, and
    // the failure comes in decoding.
    brisolt::testing::write_file(broken, std::string_view("\xff\xd8\xff\xe0 not really a jpeg"));
    // Smaller than the 320 pixel thumb edge, which makes any enlargement show in the dimensions.
    brisolt::testing::write_file(small, brisolt::testing::jpeg_of(brisolt::testing::scene(200, 100, 3, 0.6f)));
  }
  brisolt::testing::TempDir dir;
  fs::path dark, bright, broken, small;
};

TEST_F(Files, PreviewFromTheFirstFileThatRenders) {
  struct Row {
    const char* name;
    Source source;
    PreviewSize size;
    std::optional<std::pair<std::uint32_t, std::uint32_t>> dims;  // none: no preview
    bool from_bright = false;
    // Counts files that exist but fail to decode. A missing file is passed over silently, so
    // broken plus gone.jpg still gives 1.
    int failures_logged = 0;
  };
  // Sizes follow from the long edge: 600x400 as a thumb is 320 wide and 400 * 320 / 600 = 213
  // high. Developing 200x100 scales it by 1.6 to 320x160, or by 10.24 to 2048x1024 for the large
  // size. Orientation 6 is a quarter turn, so width and height swap.
  const std::vector<Row> rows = {
      {"no files", source_of({}), PreviewSize::Thumb, std::nullopt},
      {"first file gone, second renders", source_of({{dir / "gone.jpg", FileKind::Image}, {bright, FileKind::Image}}),
       PreviewSize::Thumb, std::pair{320u, 213u}, true},
      {"first file undecodable: logged, second renders",
       source_of({{broken, FileKind::Image}, {bright, FileKind::Image}}), PreviewSize::Thumb, std::pair{320u, 213u},
       true, 1},
      {"the first that renders decides", source_of({{dark, FileKind::Image}, {bright, FileKind::Image}}),
       PreviewSize::Large, std::pair{600u, 400u}},
      {"nothing renders", source_of({{broken, FileKind::Image}, {dir / "gone.jpg", FileKind::Image}}),
       PreviewSize::Large, std::nullopt, false, 1},
      {"small image as a thumb is not enlarged", source_of({{small, FileKind::Image}}), PreviewSize::Thumb,
       std::pair{200u, 100u}},
      {"developed small image is enlarged to the thumb edge first", source_of({{small, FileKind::Image}}, brighter()),
       PreviewSize::Thumb, std::pair{320u, 160u}},
      {"developed small image as a large preview", source_of({{small, FileKind::Image}}, brighter()),
       PreviewSize::Large, std::pair{2048u, 1024u}},
      {"orientation turns the picture", source_of({{small, FileKind::Image}}, std::nullopt, 6), PreviewSize::Thumb,
       std::pair{100u, 200u}},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    brisolt::testing::LogCapture log("warn,brisolt_desktop::previews=debug");
    auto jpeg = render_from_source(r.source, r.size);
    EXPECT_EQ(log.matching("preview render failed").size(), static_cast<std::size_t>(r.failures_logged));
    if (r.failures_logged) {
      EXPECT_NE(log.matching("preview render failed")[0].find(broken.string()), std::string::npos);
    } else {
      EXPECT_TRUE(log.lines().empty());
    }
    // Once both sides agree, the skip below also covers rows without dims, and r.dims can be
    // dereferenced after it.
    ASSERT_EQ(jpeg.has_value(), r.dims.has_value());
    if (!jpeg) continue;
    const auto image = decoded(*jpeg);
    EXPECT_EQ(image.width, r.dims->first);
    EXPECT_EQ(image.height, r.dims->second);
    if (r.from_bright) {
      EXPECT_GT(mean(image.pixels, 3), 100);
    }
  }
}

// A small picture makes this strict: with real develop settings its thumb grows to 320x160, so a
// default Develop taken for an edit would change the size as well as the bytes.
TEST_F(Files, NeutralDevelopRendersAsNone) {
  for (const auto size : {PreviewSize::Thumb, PreviewSize::Large}) {
    SCOPED_TRACE(imaging::to_string(size));
    const auto plain = render_from_source(source_of({{small, FileKind::Image}}), size);
    const auto neutral = render_from_source(source_of({{small, FileKind::Image}}, model::Develop{}), size);
    ASSERT_TRUE(plain && neutral);
    EXPECT_EQ(*plain, *neutral);
  }
  const auto plain = render_full(source_of({{small, FileKind::Image}}));
  const auto neutral = render_full(source_of({{small, FileKind::Image}}, model::Develop{}));
  ASSERT_TRUE(plain && neutral);
  EXPECT_EQ(*plain, *neutral);
}

TEST_F(Files, DevelopBrightensPreviewsAndFullImages) {
  const auto plain = render_from_source(source_of({{dark, FileKind::Image}}), PreviewSize::Thumb);
  const auto lifted = render_from_source(source_of({{dark, FileKind::Image}}, brighter()), PreviewSize::Thumb);
  ASSERT_TRUE(plain && lifted);
  // The margin of 15 levels out of 255 asks for a clear lift, more than rounding or JPEG loss
  // would give.
  EXPECT_GT(mean(decoded(*lifted).pixels, 3), mean(decoded(*plain).pixels, 3) + 15);

  const auto full_plain = render_full(source_of({{dark, FileKind::Image}}));
  const auto full_lifted = render_full(source_of({{dark, FileKind::Image}}, brighter()));
  ASSERT_TRUE(full_plain && full_lifted);
  // Developing must not resize a full image, unlike the preview of a small one.
  EXPECT_EQ(full_lifted->width, 600u);
  EXPECT_EQ(full_lifted->height, 400u);
  EXPECT_GT(mean(full_lifted->pixels, 4), mean(full_plain->pixels, 4) + 15);
}

TEST_F(Files, FullImageFromTheFirstFileThatRenders) {
  struct Row {
    const char* name;
    Source source;
    std::optional<std::pair<std::uint32_t, std::uint32_t>> dims;
    int failures_logged = 0;
  };
  // In the second row the search passes a missing file, logs one failure for the broken one and
  // ends at small. Orientation 8 is also a quarter turn, so 600x400 becomes 400x600.
  const std::vector<Row> rows = {
      {"no files", source_of({}), std::nullopt},
      {"gone, then undecodable, then a picture",
       source_of({{dir / "gone.jpg", FileKind::Image}, {broken, FileKind::Image}, {small, FileKind::Image}}),
       std::pair{200u, 100u}, 1},
      {"orientation applies", source_of({{dark, FileKind::Image}}, std::nullopt, 8), std::pair{400u, 600u}},
      {"nothing renders", source_of({{broken, FileKind::Image}}), std::nullopt, 1},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    brisolt::testing::LogCapture log("warn,brisolt_desktop::previews=debug");
    auto image = render_full(r.source);
    EXPECT_EQ(log.matching("full render failed").size(), static_cast<std::size_t>(r.failures_logged));
    if (!r.failures_logged) {
      EXPECT_TRUE(log.lines().empty());
    }
    ASSERT_EQ(image.has_value(), r.dims.has_value());
    if (!image) continue;
    EXPECT_EQ(image->width, r.dims->first);
    EXPECT_EQ(image->height, r.dims->second);
    // Rows are packed without padding: 200x100 needs 80,000 bytes. Widening the first factor keeps
    // the product out of 32-bit arithmetic.
    ASSERT_EQ(image->pixels.size(), std::size_t{image->width} * image->height * 4);
    // Alpha is the last byte of each pixel, hence the start at 3, and it must be fully opaque.
    for (std::size_t i = 3; i < image->pixels.size(); i += 4) ASSERT_EQ(image->pixels[i], 255);
  }
}

// A camera-sized photo: the large preview follows the long-edge rule, the full image keeps every
// pixel.
TEST(RenderSizes, LargePreviewAndFullImageOfABigPhoto) {
  brisolt::testing::TempDir dir;
  const fs::path big = dir / "big.jpg";
  brisolt::testing::write_file(big, brisolt::testing::jpeg_of(brisolt::testing::scene(6000, 4000, 4)));
  const Source source = source_of({{big, FileKind::Image}});

  const auto large = render_from_source(source, PreviewSize::Large);
  ASSERT_TRUE(large);
  const auto image = decoded(*large);
  EXPECT_EQ(image.width, 2048u);
  // 4000 * 2048 / 6000 is 1365.33, and the fraction is dropped.
  EXPECT_EQ(image.height, 1365u);

  const auto full = render_full(source);
  ASSERT_TRUE(full);
  EXPECT_EQ(full->width, 6000u);
  EXPECT_EQ(full->height, 4000u);
}

}  // namespace
}  // namespace brisolt::desktop::previews
