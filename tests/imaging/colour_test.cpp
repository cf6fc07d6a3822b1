// Colours in sRGB: pictures tagged with another colour space (an ICC profile in JPEG, PNG, TIFF,
// WebP or HEIF, or a HEIF/AVIF nclx description) come out as Little CMS's own command-line tool
// (transicc) converts the file's values, within two levels; untagged pictures are untouched.
#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "base/log.h"
#include "image_checks.h"
#include "imaging/decode.h"
#include "support/fixtures.h"
#include "support/imaging_fixtures.h"

namespace brisolt::imaging {
namespace {

namespace fs = std::filesystem;
using testing::Bytes;

std::span<const std::uint8_t> span(const Bytes& b) { return {b.data(), b.size()}; }

bool have(const char* tool) {
  return std::system((std::string("command -v ") + tool + " > /dev/null 2>&1").c_str()) == 0;
}

std::string run(const std::string& cmd) {
  FILE* pipe = ::popen(cmd.c_str(), "r");
  if (!pipe) return {};
  std::string out;
  char buf[4096];
  while (std::size_t n = std::fread(buf, 1, sizeof buf, pipe)) out.append(buf, n);
  ::pclose(pipe);
  return out;
}

std::string quoted(const fs::path& p) { return "'" + p.string() + "'"; }

// The file's embedded ICC profile as ExifTool extracts it.
bool extract_icc(const fs::path& file, const fs::path& icc) {
  return std::system(("exiftool -b -ICC_Profile " + quoted(file) + " > " + quoted(icc)).c_str()) == 0 &&
         fs::file_size(icc) > 128;
}

// transicc's conversion of RGB triples from `icc` to sRGB, clipped and rounded to 8 bits.
std::vector<int> transicc(const fs::path& dir, const fs::path& icc, const std::vector<int>& rgb) {
  const fs::path in = dir / "values.txt";
  {
    std::ofstream out(in);
    for (std::size_t i = 0; i + 2 < rgb.size(); i += 3) out << rgb[i] << ' ' << rgb[i + 1] << ' ' << rgb[i + 2] << '\n';
  }
  const std::string text = run("transicc -t0 -i " + quoted(icc) + " -o '*sRGB' < " + quoted(in) + " 2>/dev/null");
  std::vector<int> values;
  std::istringstream lines(text);
  std::string line;
  while (std::getline(lines, line)) {
    for (const char* key : {"R=", "G=", "B="}) {
      const auto at = line.find(key);
      if (at == std::string::npos) break;
      const double v = std::strtod(line.c_str() + at + 2, nullptr);
      values.push_back(static_cast<int>(std::lround(std::clamp(v, 0.0, 255.0))));
    }
  }
  return values;
}

// Up to `n` pixel positions spread over the image.
std::vector<std::size_t> positions(const Rgb8& img, std::size_t n) {
  const std::size_t count = std::size_t{img.width} * img.height;
  std::vector<std::size_t> out;
  const std::size_t step = std::max<std::size_t>(1, count / n);
  for (std::size_t i = step / 2; i < count && out.size() < n; i += step) out.push_back(i);
  return out;
}

// Decodes the file both ways and checks the converted pixels against transicc's conversion of
// the unconverted ones; returns the largest difference seen and how many samples moved.
void expect_like_transicc(const fs::path& dir, const Bytes& bytes, const fs::path& icc, std::size_t samples = 400,
                          int min_moved = 10) {
  DecodeOptions raw_values, options;
  raw_values.to_srgb = false;
  raw_values.max_edge = options.max_edge = 640;
  auto as_stored = decode(span(bytes), raw_values);
  auto converted = decode(span(bytes), options);
  ASSERT_TRUE(as_stored) << as_stored.error();
  ASSERT_TRUE(converted) << converted.error();
  ASSERT_EQ(dims(*as_stored), dims(*converted));
  const auto at = positions(*as_stored, samples);
  std::vector<int> in;
  for (std::size_t p : at)
    for (int c = 0; c < 3; ++c) in.push_back(as_stored->pixels[p * 3 + c]);
  const std::vector<int> want = transicc(dir, icc, in);
  ASSERT_EQ(want.size(), in.size());
  int worst = 0, moved = 0;
  for (std::size_t i = 0; i < at.size(); ++i) {
    bool differs = false;
    for (int c = 0; c < 3; ++c) {
      const int got = converted->pixels[at[i] * 3 + c];
      worst = std::max(worst, std::abs(got - want[i * 3 + c]));
      differs = differs || got != in[i * 3 + c];
    }
    moved += differs ? 1 : 0;
  }
  EXPECT_LE(worst, 2);
  EXPECT_GE(moved, min_moved) << "the conversion should change a tagged picture";
}

// A colourful picture with saturated corners, where Display P3 and sRGB differ most.
std::vector<std::uint8_t> colourful(std::uint32_t w, std::uint32_t h) {
  std::vector<std::uint8_t> rgb(std::size_t{w} * h * 3);
  for (std::uint32_t y = 0; y < h; ++y)
    for (std::uint32_t x = 0; x < w; ++x) {
      std::uint8_t* p = &rgb[(std::size_t{y} * w + x) * 3];
      p[0] = static_cast<std::uint8_t>(255 * x / (w - 1));
      p[1] = static_cast<std::uint8_t>(255 * y / (h - 1));
      p[2] = static_cast<std::uint8_t>(255 - 255 * x / (w - 1));
    }
  return rgb;
}

TEST(ColourToSrgb, RealPhoneFilesTaggedDisplayP3MatchTransicc) {
  const fs::path real = REAL_FIXTURES_OR_SKIP();
  if (!have("exiftool") || !have("transicc")) GTEST_SKIP() << "exiftool or transicc absent";
  testing::TempDir dir("imaging-colour");
  for (const char* name : {"heif/Apple_iPhone11ProMax_IMG_5195.HEIC", "heif/Apple_iPhone13Pro_IMG_8565.HEIC",
                           "jpeg/Apple_iPhone13Pro_IMG_8568.JPG", "tiff/tif-with-iptc-icc-xmp.tif"}) {
    SCOPED_TRACE(name);
    const fs::path icc = dir / "profile.icc";
    ASSERT_TRUE(extract_icc(real / name, icc));
    const auto bytes = testing::read_file(real / name);
    expect_like_transicc(dir.path(), bytes, icc, 400, std::string_view(name).ends_with(".tif") ? 10 : 40);
  }
}

TEST(ColourToSrgb, FilesTaggedByRealEncodersMatchTransicc) {
  const fs::path real = REAL_FIXTURES_OR_SKIP();
  if (!have("exiftool") || !have("transicc")) GTEST_SKIP() << "exiftool or transicc absent";
  testing::TempDir dir("imaging-colour");
  const fs::path p3 = dir / "p3.icc";
  ASSERT_TRUE(extract_icc(real / "jpeg/Apple_iPhone13Pro_IMG_8568.JPG", p3));
  const std::uint32_t w = 96, h = 64;
  const auto rgb = colourful(w, h);
  struct Case {
    std::string name;
    Bytes untagged;
  };
  const Case cases[] = {
      {"p3.jpg", testing::write_jpeg(rgb, w, h, 95)},
      {"p3.png", testing::write_png(testing::rgb_image(rgb, w, h))},
      {"p3.tif", testing::write_tiff(testing::rgb_image(rgb, w, h))},
      {"p3.webp", testing::write_webp_lossless(rgb, w, h, 3)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Untagged: exactly the stored values.
    DecodeOptions raw_values;
    raw_values.to_srgb = false;
    auto plain = decode(span(c.untagged));
    auto stored = decode(span(c.untagged), raw_values);
    ASSERT_TRUE(plain && stored);
    EXPECT_EQ(plain->pixels, stored->pixels);
    // Tagged by ExifTool with Apple's Display P3 profile.
    const fs::path file = dir / c.name;
    testing::write_file(file, std::string_view(reinterpret_cast<const char*>(c.untagged.data()), c.untagged.size()));
    ASSERT_EQ(
        std::system(("exiftool -q -overwrite_original '-ICC_Profile<=" + p3.string() + "' " + quoted(file)).c_str()),
        0);
    const auto tagged = testing::read_file(file);
    expect_like_transicc(dir.path(), tagged, p3, 2000, 500);
  }
}

// nclx descriptions carry no ICC profile; Display P3 is P3 primaries with the sRGB curve, so
// Apple's profile is the independent description to convert with.
TEST(ColourToSrgb, HeifAndAvifWithCodedDisplayP3MatchTransicc) {
  const fs::path real = REAL_FIXTURES_OR_SKIP();
  if (!have("exiftool") || !have("transicc")) GTEST_SKIP() << "exiftool or transicc absent";
  testing::TempDir dir("imaging-colour");
  const fs::path p3 = dir / "p3.icc";
  ASSERT_TRUE(extract_icc(real / "jpeg/Apple_iPhone13Pro_IMG_8568.JPG", p3));
  const std::uint32_t w = 96, h = 64;
  int tried = 0;
  for (bool avif : {false, true}) {
    SCOPED_TRACE(avif ? "avif" : "heic");
    auto tagged = testing::write_heif(colourful(w, h), w, h, avif, 12, 13);
    if (!tagged) continue;
    ++tried;
    expect_like_transicc(dir.path(), *tagged, p3, 2000, 500);
    // The same picture coded as sRGB is left alone.
    auto srgb = testing::write_heif(colourful(w, h), w, h, avif, 1, 13);
    ASSERT_TRUE(srgb);
    DecodeOptions raw_values;
    raw_values.to_srgb = false;
    auto a = decode(span(*srgb)), b = decode(span(*srgb), raw_values);
    ASSERT_TRUE(a && b);
    EXPECT_EQ(a->pixels, b->pixels);
  }
  if (tried == 0) GTEST_SKIP() << "libheif has no HEIC or AVIF encoder here";
}

// Coded primaries libheif does not know: it hands over the description with an error, which the
// reader frees (the leak check of the sanitizer build fails otherwise) and takes the values as
// they are.
TEST(ColourToSrgb, HeifWithUnknownCodedPrimariesIsTakenAsItIs) {
  const std::uint32_t w = 48, h = 32;
  int tried = 0;
  for (bool avif : {false, true}) {
    SCOPED_TRACE(avif ? "avif" : "heic");
    auto file = testing::write_heif(colourful(w, h), w, h, avif, 12, 13);
    if (!file) continue;
    ++tried;
    const std::string_view text(reinterpret_cast<const char*>(file->data()), file->size());
    const auto at = text.find("colrnclx");
    ASSERT_NE(at, std::string_view::npos);
    (*file)[at + 8] = 0;
    (*file)[at + 9] = 3;  // a reserved value
    DecodeOptions raw_values;
    raw_values.to_srgb = false;
    auto a = decode(span(*file)), b = decode(span(*file), raw_values);
    ASSERT_TRUE(a && b);
    EXPECT_EQ(a->pixels, b->pixels);
  }
  if (tried == 0) GTEST_SKIP() << "libheif has no HEIC or AVIF encoder here";
}

// A profile that cannot be read: the picture is taken as sRGB and the fault is logged once.
TEST(ColourToSrgb, ABrokenProfileIsLoggedOnceAndIgnored) {
  const std::uint32_t w = 48, h = 32;
  const Bytes plain = testing::write_jpeg(colourful(w, h), w, h, 90);
  Bytes broken(plain.begin(), plain.begin() + 2);
  std::string segment("\xFF\xE2\x01\x10ICC_PROFILE\0\x01\x01", 18);
  segment.append(256, 'x');
  broken.insert(broken.end(), segment.begin(), segment.end());
  broken.insert(broken.end(), plain.begin() + 2, plain.end());

  std::ostringstream captured;
  auto sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(captured);
  base::add_log_sink(sink);
  base::set_log_filter("warn");
  for (int i = 0; i < 3; ++i) {
    auto a = decode(span(broken)), b = decode(span(plain));
    ASSERT_TRUE(a && b);
    EXPECT_EQ(a->pixels, b->pixels);
  }
  base::remove_log_sink(sink);
  base::set_log_filter("");
  const std::string text = captured.str();
  const auto first = text.find("colour profile");
  ASSERT_NE(first, std::string::npos) << text;
  EXPECT_EQ(text.find("colour profile", first + 1), std::string::npos) << text;
}

}  // namespace
}  // namespace brisolt::imaging
