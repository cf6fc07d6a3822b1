// The merge on real camera brackets, decoded by the imaging library, and its TIFF read back by
// libtiff's own tools.
#include <gtest/gtest.h>
#include <tiffio.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "imaging/decode.h"
#include "merge/align.h"
#include "merge/merge.h"
#include "merge/tiff.h"
#include "support/fixtures.h"

namespace brisolt::merge {
namespace {

namespace fs = std::filesystem;

std::vector<imaging::Rgb8> decode_all(const fs::path& folder) {
  // Directory iteration has no defined order, so the paths are sorted. The tests rely on this when
  // they name a frame by index, such as reference 1.
  std::vector<fs::path> files;
  for (const auto& e : fs::directory_iterator(folder)) files.push_back(e.path());
  std::sort(files.begin(), files.end());
  std::vector<imaging::Rgb8> frames;
  for (const fs::path& p : files) {
    auto img = imaging::decode_file(p);
    // A file that fails to decode is reported and left out, so the later frames move down one
    // index. Most callers check the frame count before they use one.
    EXPECT_TRUE(img.has_value()) << p;
    if (img) frames.push_back(std::move(*img));
  }
  return frames;
}

std::vector<RgbView> bracket_views(const std::vector<imaging::Rgb8>& frames) {
  // The order is kept, so the reference and placement indices in a merge result also index the
  // decoded frames.
  std::vector<RgbView> v;
  for (const auto& f : frames) v.push_back(view(f));
  return v;
}

// Distinctness of every frame against the frame the merge takes as reference.
std::vector<float> distinctness_to_reference(const std::vector<RgbView>& frames, std::size_t reference) {
  const GrayImage ref = align::gray(frames[reference]);
  std::vector<float> out;
  for (std::size_t j = 0; j < frames.size(); ++j) {
    // The reference has no entry of its own, so five frames give four values, and those after the
    // reference sit one place lower than their frame index.
    if (j == reference) continue;
    const Fit fit = Fit::of(ref.view(), align::gray(frames[j]).view());
    EXPECT_TRUE(Fit::lines_up(fit, frames[reference].width, frames[reference].height)) << j;
    // The frames of these sets already sit on top of each other, so any shift found here is an
    // error of the fit.
    EXPECT_EQ(fit.dx, 0) << j;
    EXPECT_EQ(fit.dy, 0) << j;
    out.push_back(fit.distinctness);
  }
  return out;
}

std::string run(const std::string& command) {
  // A pipe that can't be opened gives an empty string and the exit status isn't looked at. A tool
  // that fails to run therefore shows up as expected text that is not found, and callers add 2>&1
  // so that its message is part of the output.
  std::string out;
  std::FILE* p = ::popen(command.c_str(), "r");
  if (!p) return out;
  char buf[4096];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  ::pclose(p);
  return out;
}

TEST(RealBrackets, SonySetLinesUpClearly) {
  const fs::path real = REAL_FIXTURES_OR_SKIP();
  const auto frames = decode_all(real / "brackets" / "sony_rx100m6_set1");
  ASSERT_EQ(frames.size(), 5u);
  const auto merged = merge(bracket_views(frames));
  ASSERT_TRUE(merged.has_value()) << merged.error().text();
  // Exposure compensations 0, -0.7, +0.7, -1.3, +1.3 EV: the 0 EV frame is the middle one.
  EXPECT_EQ(merged->reference, 0u);
  // Frames that need no shift lose no border, so the crop starts at the corner.
  EXPECT_EQ(merged->crop, (Crop{0, 0, 200, 113}));
  // A lower value means a clearer match: this set stays under 0.05, while the worst frame of the
  // Sea Rock set lies between 0.1 and 0.2.
  for (float d : distinctness_to_reference(bracket_views(frames), merged->reference)) EXPECT_LT(d, 0.05f);
}

TEST(RealBrackets, SeaRockLinesUpWithASmallMargin) {
  const fs::path real = REAL_FIXTURES_OR_SKIP();
  const auto frames = decode_all(real / "brackets" / "merianos_searock");
  ASSERT_EQ(frames.size(), 3u);
  const auto merged = merge(bracket_views(frames));
  ASSERT_TRUE(merged.has_value()) << merged.error().text();
  EXPECT_EQ(merged->reference, 1u);
  const std::vector<float> d = distinctness_to_reference(bracket_views(frames), 1);
  // Both frames other than the reference must be there before max_element is dereferenced, which
  // an empty vector would not allow.
  ASSERT_EQ(d.size(), 2u);
  EXPECT_LT(*std::max_element(d.begin(), d.end()), 0.2f);
  // The lower bound keeps this set as the narrow case: a change that makes the fit much clearer
  // fails here too, and the figures then need another look.
  EXPECT_GT(*std::max_element(d.begin(), d.end()), 0.1f) << "the margin is small on this set";
}

// What a camera moved by (dx, dy) and turned by `degrees` would have framed: a w x h window of
// the frame whose origin is (x0 - dx, y0 - dy), turned about the frame's centre, so that output
// (x + dx, y + dy) shows what the unmoved window shows at (x, y).
imaging::Rgb8 framed(const imaging::Rgb8& in, std::uint32_t x0, std::uint32_t y0, std::uint32_t w, std::uint32_t h,
                     int dx = 0, int dy = 0, float degrees = 0.0f) {
  imaging::Rgb8 out(w, h);
  const double t = degrees * 3.14159265358979 / 180.0, c = std::cos(t), s = std::sin(t);
  const double cx = in.width * 0.5, cy = in.height * 0.5;
  for (std::uint32_t y = 0; y < h; ++y)
    for (std::uint32_t x = 0; x < w; ++x) {
      // Works backwards from an output pixel centre to a point relative to the middle of the
      // source. With x0 = 40, dx = 3 and no turn, output x = 3 gives 40 - 3 + 3 + 0.5 = 40.5, so
      // it shows source column 40, the one the unmoved window has at x = 0.
      const double px = double(x0) - dx + x + 0.5 - cx, py = double(y0) - dy + y + 0.5 - cy;
      const double sx = px * c - py * s + cx, sy = py * c + px * s + cy;
      // Takes the one pixel that contains the point, without blending, so an unturned window is an
      // exact copy of source pixels. The clamp repeats the border pixel for points outside the
      // frame.
      const auto ix = std::clamp<long>(std::lround(std::floor(sx)), 0, in.width - 1);
      const auto iy = std::clamp<long>(std::lround(std::floor(sy)), 0, in.height - 1);
      std::copy_n(in.row(static_cast<std::uint32_t>(iy)) + ix * 3, 3, out.row(y) + x * 3);
    }
  return out;
}

// A hand-held bracket merges whatever the remainder of its offset at the reduced size: the set
// with both other frames moved by odd and even offsets, and turned a little, always lines up.
TEST(RealBrackets, MovedFramesOfOneSetAlwaysLineUp) {
  const fs::path real = REAL_FIXTURES_OR_SKIP();
  const auto frames = decode_all(real / "brackets" / "merianos_searock");
  ASSERT_EQ(frames.size(), 3u);
  struct Case {
    int dx, dy;
    float degrees;
  };
  const Case cases[] = {{-2, 2, 0},   {-4, 4, 0},   {-6, 2, 0}, {-12, 8, 0}, {-18, 0, 0},
                        {-24, 16, 0}, {-26, 17, 0}, {3, -5, 0}, {7, 1, 0},   {25, -18, -0.8f}};
  // The margin is wider than the largest offset, 26, so the moved windows show real picture
  // content and not repeated border pixels.
  const std::uint32_t margin = 40, w = frames[1].width - 2 * margin, h = frames[1].height - 2 * margin;
  // The middle frame stays put: the same window for every case.
  const imaging::Rgb8 unmoved = framed(frames[1], margin, margin, w, h);
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << "moved by (" << c.dx << ", " << c.dy << ") turned " << c.degrees);
    // Both outer frames get the same movement, so placements 0 and 2 are checked against the same
    // numbers while frame 1 has to stay the reference.
    const std::vector<imaging::Rgb8> set = {framed(frames[0], margin, margin, w, h, c.dx, c.dy, c.degrees), unmoved,
                                            framed(frames[2], margin, margin, w, h, c.dx, c.dy, c.degrees)};
    const auto merged = merge(bracket_views(set));
    if (!merged) {
      // A refused merge is recorded and the loop goes on, so one bad offset doesn't hide the
      // results of the others.
      ADD_FAILURE() << merged.error().text();
      continue;
    }
    EXPECT_EQ(merged->reference, 1u);
    // For the turned case it is enough that the merge succeeds with frame 1 as reference; the
    // exact offsets are compared for pure shifts.
    if (c.degrees == 0.0f) {
      for (std::size_t j : {0u, 2u}) {
        EXPECT_EQ(merged->placements[j].dx, c.dx) << j;
        EXPECT_EQ(merged->placements[j].dy, c.dy) << j;
      }
    }
  }
}

// Two photos of different scenes at the same size are still told apart.
TEST(RealBrackets, UnrelatedPhotosAreRefused) {
  const fs::path real = REAL_FIXTURES_OR_SKIP();
  const auto frames = decode_all(real / "brackets" / "merianos_searock");
  imaging::DecodeOptions o;
  o.max_edge = 1080;
  auto other = imaging::decode_file(real / "jpeg" / "Canon_EOSRP_MG_0635.JPG", o);
  ASSERT_TRUE(other.has_value());
  ASSERT_EQ(other->width, 1080u);
  // Cuts rows off the bottom. The width, and with it the row length, stays the same, so shortening
  // the pixel buffer to match the new height is enough. The two must change together.
  other->height = std::min<std::uint32_t>(other->height, 720);
  other->pixels.resize(std::size_t{1080} * other->height * 3);
  ASSERT_EQ(other->height, 720u);
  // Two widths, 1080 and 1078, so the refusal doesn't hang on one particular size.
  for (const auto& second : {*other, framed(*other, 2, 0, 1078, 720)}) {
    // The bracket frame is cut to the size of the other photo, so the merge has to refuse because
    // of the content and not because the sizes differ.
    const std::vector<imaging::Rgb8> set = {framed(frames[1], 0, 0, second.width, 720), second};
    const auto merged = merge(bracket_views(set));
    ASSERT_FALSE(merged.has_value());
    EXPECT_EQ(merged.error().text(), "the frames don't line up; they look like separate shots");
  }
}

TEST(RealBrackets, SeaRockMergesIntoATiffThatLibtiffReads) {
  const fs::path real = REAL_FIXTURES_OR_SKIP();
  const auto frames = decode_all(real / "brackets" / "merianos_searock");
  const auto merged = merge(bracket_views(frames));
  ASSERT_TRUE(merged.has_value()) << merged.error().text();
  // The strip sizes and row numbers below are worked out for exactly this size.
  ASSERT_EQ(merged->crop, (Crop{0, 0, 1080, 720}));

  brisolt::testing::TempDir dir("merge-real");
  // The space in the name is why the commands below put the path in quotes.
  const fs::path out = dir / "SeaRock2 HDR.tif";
  Provenance prov;
  // 21 characters and a NUL make the count of 22 in the dump. Make, model and date stay unset, and
  // their tags must then be missing.
  prov.description = "HDR merge of 3 photos";
  const auto saved = save_tiff16(out, merged->image, prov);
  ASSERT_TRUE(saved.has_value()) << saved.error();

  // 1080 columns: ceil(1,000,000 / 6480) = 155 rows per strip, so four full strips and 100 rows.
  const std::string dump = run("tiffdump '" + out.string() + "' 2>&1");
  SCOPED_TRACE(dump);
  // A full strip is 155 * 6480 = 1,004,400 bytes and the last one 100 * 6480 = 648,000.
  for (const char* line :
       {"ImageWidth (256) LONG (4) 1<1080>", "ImageLength (257) LONG (4) 1<720>",
        "BitsPerSample (258) SHORT (3) 3<16 16 16>", "Compression (259) SHORT (3) 1<1>",
        "Photometric (262) SHORT (3) 1<2>", "ImageDescription (270) ASCII (2) 22<HDR merge of 3 photos\\0>",
        "SamplesPerPixel (277) SHORT (3) 1<3>", "RowsPerStrip (278) LONG (4) 1<155>",
        "StripByteCounts (279) LONG (4) 5<1004400 1004400 1004400 1004400 648000>",
        "XResolution (282) RATIONAL (5) 1<1>", "YResolution (283) RATIONAL (5) 1<1>",
        "ResolutionUnit (296) SHORT (3) 1<1>", "Software (305) ASCII (2) 8<Brisolt\\0>",
        "Predictor (317) SHORT (3) 1<1>", "SampleFormat (339) SHORT (3) 3<1 1 1>"}) {
    EXPECT_NE(dump.find(line), std::string::npos) << line;
  }
  // Where the strips lie is left open; only their number, five, is fixed.
  EXPECT_NE(dump.find("StripOffsets (273) LONG (4) 5<"), std::string::npos);
  for (const char* absent : {"Make (271)", "Model (272)", "DateTime (306)", "PlanarConfig", "Orientation"}) {
    EXPECT_EQ(dump.find(absent), std::string::npos) << absent;
  }
  const std::string info = run("tiffinfo '" + out.string() + "' 2>&1");
  EXPECT_NE(info.find("Image Width: 1080 Image Length: 720"), std::string::npos) << info;
  EXPECT_NE(info.find("Bits/Sample: 16"), std::string::npos) << info;
  EXPECT_NE(info.find("Rows/Strip: 155"), std::string::npos) << info;

  // The pixels read back are the merged image.
  TIFF* t = TIFFOpen(out.c_str(), "rc");
  ASSERT_NE(t, nullptr);
  ASSERT_EQ(TIFFNumberOfStrips(t), 5u);
  std::vector<std::uint16_t> strip(155u * 1080 * 3);
  // Strip 4 is the short last one. The buffer has room for a full strip, but the call must return
  // just the bytes of 100 rows.
  ASSERT_EQ(TIFFReadEncodedStrip(t, 4, strip.data(), static_cast<tmsize_t>(strip.size() * 2)), 100 * 1080 * 6);
  // Four strips of 155 rows come before it, so it starts at row 620.
  const std::size_t first = std::size_t{620} * 1080 * 3;
  // The step is not a multiple of 3, so the samples checked move through all three channels.
  for (std::size_t i = 0; i < std::size_t{100} * 1080 * 3; i += 997) {
    const float v = merged->image.samples[first + i];
    ASSERT_NEAR(strip[i], v * 65535.0f, 0.5f) << i;
  }
  TIFFClose(t);
}

}  // namespace
}  // namespace brisolt::merge
