/*
 * Decodes pictures made in memory and compares the result with the pixels that went into them. The
 * writers in testing turn a known pattern into a file of one format, and some tests then change
 * bytes so that the header declares a size the data does not have. decode, platform::decode_scaled
 * or platform::decode_full reads the bytes through a span. Good files must come out with the right
 * size, colours and way up, and bad ones must give no picture. The final test also limits the
 * memory held meanwhile, through AllocWatch, which sees allocations in AddressSanitizer builds.
 */
#include "imaging/decode.h"

#include <gtest/gtest.h>

#include <zlib.h>

#include <cmath>
#include <vector>

#include "alloc_watch.h"
#include "image_checks.h"
#include "imaging/kind.h"
#include "imaging/pixels.h"
#include "imaging/platform.h"
#include "imaging/render.h"
#include "support/fixtures.h"
#include "support/imaging_fixtures.h"

namespace brisolt::imaging {
namespace {

using testing::Bytes;

// The span borrows the vector's memory, so the bytes must outlive the decode. Passing a temporary,
// as in decode(decode_span(testing::write_png(g))), works because the temporary lives to the end
// of the full expression.
std::span<const std::uint8_t> decode_span(const Bytes& b) { return {b.data(), b.size()}; }

// A PNG that declares the given size in its header and carries one empty data chunk.
Bytes png_declaring(std::uint32_t w, std::uint32_t h) {
  Bytes b = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
  // Writes one chunk as length, type, data and CRC, numbers with the high byte first. The length
  // counts the data alone, while the CRC runs over type and data, so body holds both. With a wrong
  // CRC the reader could refuse the file for that instead of for its size.
  auto chunk = [&](const char* type, const Bytes& data) {
    const std::uint32_t n = static_cast<std::uint32_t>(data.size());
    for (int s = 24; s >= 0; s -= 8) b.push_back(static_cast<unsigned char>(n >> s));
    Bytes body(type, type + 4);
    body.insert(body.end(), data.begin(), data.end());
    b.insert(b.end(), body.begin(), body.end());
    const auto crc = static_cast<std::uint32_t>(crc32(0, body.data(), static_cast<uInt>(body.size())));
    for (int s = 24; s >= 0; s -= 8) b.push_back(static_cast<unsigned char>(crc >> s));
  };
  Bytes ihdr;
  for (std::uint32_t v : {w, h})
    for (int s = 24; s >= 0; s -= 8) ihdr.push_back(static_cast<unsigned char>(v >> s));
  ihdr.insert(ihdr.end(), {8, 2, 0, 0, 0});
  chunk("IHDR", ihdr);
  chunk("IDAT", {0x78, 0x9C, 0x03, 0x00, 0x00, 0x00, 0x00, 0x01});
  chunk("IEND", {});
  return b;
}

// A JPEG whose frame header is rewritten to declare the given size.
Bytes jpeg_declaring(std::uint16_t w, std::uint16_t h) {
  Bytes b = testing::write_jpeg(testing::gradient_rgb(16, 16), 16, 16);
  // Looks for the marker FF C0, which opens a baseline frame header. Two length bytes and one of
  // precision follow, so height sits at i + 5 and width at i + 7, high byte first: 60000 is 0xEA60
  // and is written as EA 60. The bound on i keeps i + 8 inside the data, and a file with no such
  // marker comes back unchanged.
  for (std::size_t i = 2; i + 9 < b.size(); ++i)
    if (b[i] == 0xFF && b[i + 1] == 0xC0) {
      b[i + 5] = static_cast<unsigned char>(h >> 8);
      b[i + 6] = static_cast<unsigned char>(h & 0xFF);
      b[i + 7] = static_cast<unsigned char>(w >> 8);
      b[i + 8] = static_cast<unsigned char>(w & 0xFF);
      break;
    }
  return b;
}

TEST(Decode, EveryFormatGivesTheQuadrantsUpright) {
  const std::uint32_t w = 64, h = 48;
  const auto rgb = testing::quadrant_rgb(w, h);
  const auto img = testing::rgb_image(rgb, w, h);
  testing::TestImage img16 = img;
  img16.bits = 16;
  // Times 257 spreads 0..255 evenly over 0..65535 (128 becomes 32896, 255 becomes 65535), so going
  // back to 8 bits can give the exact source values.
  for (auto& s : img16.samples) s = static_cast<std::uint16_t>(s * 257);
  struct Case {
    std::string name;
    Bytes bytes;
    Format format;
    int tolerance;
  };
  // Lossy formats get a tolerance of 40 and lossless ones 0, except 16-bit TIFF, which may be off
  // by 1. A 0 also asks for the byte-for-byte comparison further down.
  std::vector<Case> cases = {
      {"jpeg", testing::write_jpeg(rgb, w, h), Format::Jpeg, 40},
      {"png 8-bit", testing::write_png(img), Format::Png, 0},
      {"png 16-bit", testing::write_png(img16), Format::Png, 0},
      {"tiff 8-bit", testing::write_tiff(img), Format::Tiff, 0},
      {"tiff 16-bit", testing::write_tiff(img16), Format::Tiff, 1},
      {"webp lossless", testing::write_webp_lossless(rgb, w, h, 3), Format::Webp, 0},
  };
  // write_heif gives nothing when libheif has no encoder for the kind asked for, so these rows
  // depend on the machine. HEIC and AVIF share Format::Heif.
  for (bool avif : {false, true})
    if (auto heif = testing::write_heif(rgb, w, h, avif))
      cases.push_back({avif ? "avif" : "heic", *heif, Format::Heif, 40});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(sniff(decode_span(c.bytes)), c.format);
    auto out = decode(decode_span(c.bytes));
    ASSERT_TRUE(out) << out.error();
    EXPECT_EQ(dims(*out), "64x48");
    EXPECT_TRUE(upright_quadrants(*out, c.tolerance));
    if (c.tolerance == 0) {
      EXPECT_EQ(out->pixels, rgb);
    }
  }
}

TEST(Decode, HeifEncodersOfThisLibheif) {
  // Report clearly when the fixtures above could not include HEIC or AVIF.
  if (!testing::have_heif_encoder(false) || !testing::have_heif_encoder(true))
    GTEST_SKIP() << "libheif lacks an encoder: HEIC " << testing::have_heif_encoder(false) << ", AVIF "
                 << testing::have_heif_encoder(true);
  SUCCEED();
}

TEST(Decode, GreyAndAlphaPng) {
  // Grey 8-bit and 16-bit expand to equal channels.
  testing::TestImage grey{3, 1, 1, 8, {0, 128, 255}};
  testing::TestImage grey16{3, 1, 1, 16, {0, 32896, 65535}};
  for (const auto& g : {grey, grey16}) {
    auto out = decode(decode_span(testing::write_png(g)));
    ASSERT_TRUE(out) << out.error();
    EXPECT_EQ(out->pixels, (std::vector<std::uint8_t>{0, 0, 0, 128, 128, 128, 255, 255, 255}));
  }
  // Transparent areas come out black; half-transparent ones darkened.
  testing::TestImage rgba{3, 1, 4, 8, {200, 100, 50, 255, 200, 100, 50, 0, 200, 100, 50, 128}};
  // Colour is multiplied by alpha over black: with alpha 128, 200 * 128 / 255 is 100.4, stored as
  // 100, and 50 becomes 25.1, stored as 25.
  auto out = decode(decode_span(testing::write_png(rgba)));
  ASSERT_TRUE(out) << out.error();
  EXPECT_EQ(out->pixels, (std::vector<std::uint8_t>{200, 100, 50, 0, 0, 0, 100, 50, 25}));
  testing::TestImage grey_alpha{2, 1, 2, 8, {90, 255, 90, 0}};
  out = decode(decode_span(testing::write_png(grey_alpha)));
  ASSERT_TRUE(out) << out.error();
  EXPECT_EQ(out->pixels, (std::vector<std::uint8_t>{90, 90, 90, 0, 0, 0}));
  // The same through WebP's and TIFF's alpha.
  const std::vector<std::uint8_t> rgba_bytes = {200, 100, 50, 255, 200, 100, 50, 0};
  out = decode(decode_span(testing::write_webp_lossless(rgba_bytes, 2, 1, 4)));
  ASSERT_TRUE(out) << out.error();
  EXPECT_EQ(out->pixels, (std::vector<std::uint8_t>{200, 100, 50, 0, 0, 0}));
  out = decode(decode_span(testing::write_tiff(testing::TestImage{2, 1, 4, 8, {200, 100, 50, 255, 200, 100, 50, 0}})));
  ASSERT_TRUE(out) << out.error();
  EXPECT_EQ(out->pixels, (std::vector<std::uint8_t>{200, 100, 50, 0, 0, 0}));
}

TEST(Decode, GreyJpeg) {
  std::vector<std::uint8_t> grey(32 * 32, 77);
  auto out = decode(decode_span(testing::write_jpeg_grey(grey, 32, 32)));
  ASSERT_TRUE(out) << out.error();
  EXPECT_TRUE(near_colour(*out, 10, 10, {77, 77, 77}, 2));
}

TEST(Decode, ScaledDecodeFitsAndNeverEnlarges) {
  const auto rgb = testing::quadrant_rgb(1200, 800);
  const auto jpeg = testing::write_jpeg(rgb, 1200, 800);
  const auto png = testing::write_png(testing::rgb_image(rgb, 1200, 800));
  const auto webp = testing::write_webp_lossless(rgb, 1200, 800, 3);
  for (const auto* bytes : {&jpeg, &png, &webp}) {
    // 320 / 1200 of 800 is 213.3, so the short edge becomes 213. The later limit of 16384 is
    // beyond the long edge, and the picture must keep its own size instead of growing to it.
    auto small = platform::decode_scaled(decode_span(*bytes), 320, std::nullopt, false);
    ASSERT_TRUE(small);
    EXPECT_EQ(dims(*small), "320x213");
    auto whole = platform::decode_scaled(decode_span(*bytes), 16384, std::nullopt, false);
    ASSERT_TRUE(whole);
    EXPECT_EQ(dims(*whole), "1200x800");
    EXPECT_TRUE(upright_quadrants(*small));
    EXPECT_TRUE(upright_quadrants(*whole));
  }
}

TEST(Decode, ScaledDecodeAppliesTheFilesOrientationOnlyWhenAsked) {
  const std::uint32_t w = 80, h = 60;
  const auto upright = testing::quadrant_rgb(w, h);
  for (int o = 1; o <= 8; ++o) {
    SCOPED_TRACE("orientation " + std::to_string(o));
    // stored_for_orientation fills these with the size of the stored pixels. Orientations 5 to 8
    // swap the axes, so the upright 80x60 picture is then stored as 60x80.
    std::uint32_t sw = 0, sh = 0;
    const auto stored = testing::stored_for_orientation(upright, w, h, o, sw, sh);
    const testing::TestImage stored_img = testing::rgb_image(stored, sw, sh);
    const std::pair<std::string, Bytes> files[] = {
        {"jpeg", testing::write_jpeg(stored, sw, sh, 95, o)},
        {"png", testing::write_png(stored_img, o)},
        {"tiff", testing::write_tiff(stored_img, o)},
        {"webp", testing::write_webp_lossless(stored, sw, sh, 3, o)},
    };
    for (const auto& [name, bytes] : files) {
      SCOPED_TRACE(name);
      EXPECT_EQ(embedded_orientation(decode_span(bytes)), o);
      // The limit of 1000 is above both edges, so no scaling mixes with the turning. With the last
      // argument true the pixels come back upright; with false they keep the stored size, and so
      // does decode_full, which has no such switch.
      auto turned = platform::decode_scaled(decode_span(bytes), 1000, std::nullopt, true);
      ASSERT_TRUE(turned);
      EXPECT_EQ(dims(*turned), "80x60");
      EXPECT_TRUE(upright_quadrants(*turned));
      auto as_stored = platform::decode_scaled(decode_span(bytes), 1000, std::nullopt, false);
      ASSERT_TRUE(as_stored);
      EXPECT_EQ(as_stored->width, sw);
      auto full = platform::decode_full(decode_span(bytes), std::nullopt);
      ASSERT_TRUE(full);
      EXPECT_EQ(full->width, sw);
      EXPECT_EQ(full->height, sh);
    }
  }
}

TEST(Decode, JpegWithARawHintIsStillDecoded) {
  const auto jpeg = testing::write_jpeg(testing::quadrant_rgb(64, 48), 64, 48);
  // The hint claims a raw file while the bytes are a JPEG; the content has to win, or a wrongly
  // labelled file would have no picture.
  auto out = platform::decode_full(decode_span(jpeg), "com.sony.arw-raw-image");
  ASSERT_TRUE(out);
  EXPECT_TRUE(upright_quadrants(*out));
}

TEST(Decode, SyntheticDngThroughLibRaw) {
  const std::uint32_t w = 96, h = 64;
  const auto upright = testing::quadrant_rgb(w, h);
  for (int o : {1, 3, 6, 8}) {
    SCOPED_TRACE("orientation " + std::to_string(o));
    std::uint32_t sw = 0, sh = 0;
    const auto stored = testing::stored_for_orientation(upright, w, h, o, sw, sh);
    const auto dng = testing::write_dng(stored, sw, sh, o);
    auto turned = platform::decode_scaled(decode_span(dng), 1000, "com.adobe.raw-image", true);
    ASSERT_TRUE(turned);
    EXPECT_EQ(dims(*turned), "96x64");
    EXPECT_TRUE(upright_quadrants(*turned, 60));
    auto full = platform::decode_full(decode_span(dng), "com.adobe.raw-image");
    ASSERT_TRUE(full);
    EXPECT_EQ(full->width, sw);
    EXPECT_EQ(full->height, sh);
    auto small = platform::decode_scaled(decode_span(dng), 40, "com.adobe.raw-image", true);
    ASSERT_TRUE(small);
    EXPECT_EQ(small->long_edge(), 40u);
  }
}

TEST(Decode, FailuresGiveNoImage) {
  const auto jpeg = testing::write_jpeg(testing::gradient_rgb(32, 32), 32, 32);
  const Bytes junk = {'n', 'o', 't', ' ', 'a', 'n', ' ', 'i', 'm', 'a', 'g', 'e'};
  struct Case {
    std::string name;
    Bytes bytes;
    std::uint32_t max;
  };
  const Case cases[] = {
      {"empty", {}, 320},
      {"max pixel size 0", jpeg, 0},
      {"unreadable", junk, 320},
      {"truncated header", Bytes(jpeg.begin(), jpeg.begin() + 20), 320},
      {"fake raw without previews", testing::fake_raw({}), 320},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(platform::decode_scaled(decode_span(c.bytes), c.max, std::nullopt, true));
    // decode_full takes no size limit, so it is not tried on the row whose only fault is a limit
    // of 0: that row holds a good JPEG.
    if (c.max != 0) {
      EXPECT_FALSE(platform::decode_full(decode_span(c.bytes), std::nullopt));
    }
  }
}

TEST(Decode, DeclaredSizesAboveTheCapFailBeforeAllocating) {
  struct Case {
    std::string name;
    Bytes bytes;
    std::string message;
  };
  testing::TestImage tiny{1, 1, 3, 8, {1, 2, 3}};
  Bytes huge_tiff = testing::write_tiff(tiny);
  // Rewrite ImageWidth and ImageLength (LONG or SHORT values in IFD0) to 65535.
  {
    // Bytes 4 to 7 hold the offset of the first directory. They are read low byte first, as is all
    // that follows, so this depends on write_tiff making little-endian files.
    const std::uint32_t ifd = huge_tiff[4] | (huge_tiff[5] << 8) | (huge_tiff[6] << 16) | (huge_tiff[7] << 24);
    const unsigned count = huge_tiff[ifd] | (huge_tiff[ifd + 1] << 8);
    for (unsigned i = 0; i < count; ++i) {
      // A directory is a 2-byte count followed by 12-byte entries: tag at 0, type at 2, count at
      // 4, value at 8. The third entry thus starts at ifd + 26.
      const std::size_t e = ifd + 2 + i * 12;
      const unsigned tag = huge_tiff[e] | (huge_tiff[e + 1] << 8);
      // The old value is 1, so the bytes above these two are zero and the field reads 65535
      // whether it is a SHORT or a LONG.
      if (tag == 256 || tag == 257) huge_tiff[e + 8] = 0xFF, huge_tiff[e + 9] = 0xFF;
    }
  }
  // 65535 squared is about 4295 million pixels and 60000 squared is 3600 million, both far above
  // 250 million. The messages must name the declared sizes, as the data behind them is for tiny
  // pictures.
  const Case cases[] = {
      {"png 65535x65535", png_declaring(65535, 65535),
       "decode: image of 65535x65535 pixels exceeds the limit of 250 megapixels"},
      {"jpeg 60000x60000", jpeg_declaring(60000, 60000),
       "decode: image of 60000x60000 pixels exceeds the limit of 250 megapixels"},
      {"tiff 65535x65535", huge_tiff, "decode: image of 65535x65535 pixels exceeds the limit of 250 megapixels"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto out = decode(decode_span(c.bytes));
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().kind, ErrorKind::Decode);
    EXPECT_EQ(out.error().display(), c.message);
    EXPECT_FALSE(platform::decode_full(decode_span(c.bytes), std::nullopt));
  }
  // The cap on both sides of a smaller limit.
  const auto jpeg = testing::write_jpeg(testing::gradient_rgb(100, 50), 100, 50);
  // 100 x 50 is 5000 pixels: a cap of 5000 lets it through and 4999 refuses it, so the limit
  // itself is allowed.
  DecodeOptions o;
  o.max_pixels = 5000;
  auto at_cap = decode(decode_span(jpeg), o);
  EXPECT_TRUE(at_cap) << at_cap.error();
  o.max_pixels = 4999;
  EXPECT_FALSE(decode(decode_span(jpeg), o));
  // 15812 x 15812 is just above 250 megapixels; 15811 x 15811 is below but is not decoded here.
  auto above = decode(decode_span(png_declaring(15812, 15812)));
  // 15812 squared is 250,019,344 and 15811 squared is 249,987,721, so this is the smallest square
  // over the cap.
  ASSERT_FALSE(above);
  EXPECT_NE(above.error().detail.find("exceeds"), std::string::npos);
}

// Where a JPEG's first scan data starts.
std::size_t scan_data_start(const Bytes& b) {
  // Starts behind the two-byte start marker and hops from segment to segment. A segment's length
  // counts its own two bytes but not the marker, so the next one is at pos + 2 + len: from 20 with
  // length 16 to 38. DA marks the scan header, and the data follows it. A result of 0 means that
  // no scan header was found.
  std::size_t pos = 2;
  while (pos + 4 <= b.size()) {
    const std::size_t len = (std::size_t{b[pos + 2]} << 8) | b[pos + 3];
    if (b[pos + 1] == 0xDA) return pos + 2 + len;
    pos += 2 + len;
  }
  return 0;
}

// Files of a few bytes that declare pictures below the pixel cap but far beyond what their data
// can hold fail before the picture's memory is taken (their peak memory and time are measured in
// bench/imaging_bench.cpp).
TEST(Decode, DeclaredSizesTheDataCannotBackFailBeforeAllocating) {
  const auto small_png = testing::write_png(testing::rgb_image(testing::gradient_rgb(8, 8), 8, 8));
  const auto small_jpeg = testing::write_jpeg(testing::gradient_rgb(16, 16), 16, 16);
  const auto small_tiff = testing::write_tiff(testing::rgb_image(testing::gradient_rgb(8, 8), 8, 8));
  // The JPEG limit on both sides: one bit of scan data per 8x8 block.
  const std::size_t scan = small_jpeg.size() - scan_data_start(small_jpeg);
  // A byte of scan data has 8 bits, each enough for one block, and 8 blocks side by side are 64
  // pixels wide at a height of 8. So 300 bytes would allow 19200x8. JPEG stores sizes in 16 bits,
  // so the small file must have at most 1023 scan bytes for at_limit + 8 to fit.
  const auto at_limit = static_cast<std::uint32_t>(scan * 64);
  struct Case {
    std::string name;
    Bytes bytes;
    std::string message;  // empty: decodes; else the error starts with this
  };
  // 15000x15000 is 225 megapixels, below the cap of 250, so the refusal must come from comparing
  // the declared size with the data. The 8x24 TIFF declares three times the rows it has, which
  // shows that small pictures are checked too. The two JPEG rows around at_limit differ by one
  // block, so they pin the limit from both sides.
  const Case cases[] = {
      {"png text chunk declaring 1.7 GB", testing::png_text_bomb(),
       "decode: PNG chunk tEXt of 1717986918 bytes runs past the end of the data"},
      {"png 15000x15000", testing::with_declared_size(small_png, 15000, 15000), "decode: PNG image data of "},
      {"tiff 15000x15000", testing::with_declared_size(small_tiff, 15000, 15000), "decode: TIFF image data of "},
      {"tiff 8x24 from 8x8 rows", testing::with_declared_size(small_tiff, 8, 24), "decode: TIFF image data of "},
      {"jpeg 15000x15000", testing::with_declared_size(small_jpeg, 15000, 15000),
       "decode: JPEG scan data of " + std::to_string(scan) + " bytes is too short for 15000x15000 pixels"},
      {"jpeg one block past its scan data", testing::with_declared_size(small_jpeg, at_limit + 8, 8),
       "decode: JPEG scan data of " + std::to_string(scan) + " bytes is too short for " + std::to_string(at_limit + 8) +
           "x8 pixels"},
      {"jpeg at the limit of its scan data", testing::with_declared_size(small_jpeg, at_limit, 8), ""},
      {"tiff as written", small_tiff, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto out = decode(decode_span(c.bytes));
    if (c.message.empty()) {
      EXPECT_TRUE(out) << out.error();
      continue;
    }
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().kind, ErrorKind::Decode);
    EXPECT_EQ(out.error().display().substr(0, c.message.size()), c.message) << out.error();
    EXPECT_FALSE(platform::decode_scaled(decode_span(c.bytes), 320, std::nullopt, false));
  }
}

TEST(Decode, AFailedJpegLeavesTheNextDecodeOnThisThreadWorking) {
  const auto good = testing::write_jpeg(testing::quadrant_rgb(64, 48), 64, 48);
  Bytes corrupt = good;
  corrupt.resize(300);
  // A picture over the cap, a file of five bytes and a good file cut to 300 bytes, so that
  // decoding can stop at different points.
  const Bytes failures[] = {jpeg_declaring(65535, 65535), Bytes{0xFF, 0xD8, 0xFF, 0xC0, 0x00}, corrupt};
  for (const auto& bad : failures) {
    EXPECT_FALSE(decode(decode_span(bad)));
    // The good file follows each failure on the same thread, so a decoder object or error state
    // left over from the failed run would show at once.
    auto out = decode(decode_span(good));
    ASSERT_TRUE(out) << out.error();
    EXPECT_TRUE(upright_quadrants(*out));
  }
}

TEST(Decode, DecodeFileTakesTheHintFromTheName) {
  testing::TempDir dir("imaging-decode");
  const auto jpeg = testing::write_jpeg(testing::quadrant_rgb(64, 48), 64, 48);
  testing::write_file(dir / "a.jpg", std::vector<unsigned char>(jpeg.begin(), jpeg.end()));
  auto out = decode_file(dir / "a.jpg");
  ASSERT_TRUE(out) << out.error() << " " << std::filesystem::file_size(dir / "a.jpg");
  EXPECT_TRUE(upright_quadrants(*out));
  auto missing = decode_file(dir / "missing.jpg");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, ErrorKind::Io);
}

// An AVIF whose colour description libheif rejects while still handing over the profile it
// allocated (found by the decode fuzz harness; the leak checker of sanitizer builds fails the test).
TEST(Decode, HeifWithARejectedColourDescriptionLeaksNothing) {
  const Bytes avif = {
      0x00, 0x00, 0x00, 0x1c, 0x66, 0x74, 0x79, 0x70, 0x61, 0x76, 0x69, 0x66, 0x00, 0x00, 0x00, 0x00, 0x61, 0x76, 0x69,
      0x66, 0x6d, 0x69, 0x66, 0x31, 0x6d, 0x69, 0x61, 0x66, 0x00, 0x00, 0x00, 0xea, 0x6d, 0x65, 0x74, 0x61, 0x00, 0x00,
      0x00, 0x00, 0x00, 0x00, 0x00, 0x21, 0x68, 0x64, 0x6c, 0x72, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x70,
      0x69, 0x63, 0x74, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
      0x0e, 0x70, 0x69, 0x74, 0x6d, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x22, 0x69, 0x6c, 0x6f, 0x63,
      0x00, 0x00, 0x00, 0x00, 0x44, 0x40, 0x00, 0x01, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x01, 0x0e, 0x00, 0x01, 0x00,
      0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x57, 0x00, 0x00, 0x00, 0x23, 0x69, 0x69, 0x6e, 0x66, 0x00, 0x00, 0x00, 0x00,
      0x00, 0x01, 0x00, 0x00, 0x00, 0x15, 0x69, 0x6e, 0x66, 0x65, 0x02, 0x00, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x61,
      0x76, 0x30, 0x31, 0x00, 0x00, 0x00, 0x00, 0x6a, 0x69, 0x70, 0x72, 0x70, 0x00, 0x00, 0x00, 0x4b, 0x69, 0x70, 0x63,
      0x6f, 0x00, 0x00, 0x00, 0x13, 0x63, 0x6f, 0x6c, 0x72, 0x6e, 0x63, 0x6c, 0x78, 0x73, 0x02, 0x00, 0x02, 0x00, 0x06,
      0x80, 0x00, 0x00, 0x00, 0x0c, 0x61, 0x76, 0x31, 0x43, 0x81, 0x00, 0x0c, 0x00, 0x00, 0x00, 0x00, 0x14, 0x69, 0x73,
      0x70, 0x65, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x18, 0x00, 0x00, 0x00, 0x10, 0x00, 0x00, 0x00, 0x10, 0x70,
      0x69, 0x78, 0x69, 0x00, 0x00, 0x00, 0x00, 0x03, 0x08, 0x08, 0x08, 0x00, 0x00, 0x00, 0x17, 0x69, 0x70, 0x6d, 0x61,
      0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01, 0x00, 0x01, 0x04, 0x81, 0x82, 0x03, 0x84, 0x00, 0x00, 0x00, 0x5f,
      0x6d, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
      0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
      0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
      0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
      0x00, 0x00, 0x64, 0x61, 0x74, 0x12, 0x00, 0x0a, 0x09, 0x18, 0x10, 0xef, 0xec, 0x10, 0x20, 0x20, 0x68, 0x40, 0x32,
      0x48, 0x11, 0x80, 0x00, 0x00, 0x40, 0xc3, 0x6c, 0xdf, 0x1d, 0x54, 0x5c, 0x4e, 0x78, 0xcf, 0x65, 0xc3, 0xa0, 0x93,
      0x6b, 0xf9, 0xe3, 0xf9, 0x31, 0xd5, 0xb6, 0xef, 0x4d, 0x71, 0xc1, 0x43, 0xf7, 0x1f, 0xf2, 0x91, 0x1b, 0x23, 0x22,
      0xb9, 0xfe, 0x14, 0x42, 0x2a, 0x33, 0xff, 0x02, 0xbb, 0x9f, 0x8b, 0x66, 0x8b, 0x0a, 0xe2, 0xf8, 0x91, 0x6c, 0xa3,
      0x43, 0xb9, 0x1a, 0xe4, 0xe9, 0x71, 0x08, 0x80, 0x3d, 0x33, 0x50, 0x08, 0x31, 0xdf, 0xb0, 0x80,
  };
  DecodeOptions reduced;
  reduced.max_edge = 48;
  for (const auto& o : {DecodeOptions{}, reduced}) {
    auto out = decode(decode_span(avif), o);
    // Either outcome passes, whole or reduced, as what matters is that the run frees all it was
    // given; a decoder that does return a picture must not return an empty one.
    if (out) {
      EXPECT_FALSE(out->empty());
    }
  }
}

namespace bombs {

// libtiff's compression scheme numbers.
constexpr int kFax4 = 4, kLzw = 5, kJpeg = 7, kDeflate = 8;

// Rewrites the size of a lossless WebP in place. Offsets 21 to 24 hold for a file whose first
// chunk is VP8L: 12 bytes of container header, 8 of chunk header, 1 of signature. The top four
// bits of byte 24 are kept. A width of 16383 is stored as 16382, and 14 bits reach up to 16384.
// The container's lengths stay right because no byte is added.
Bytes webp_declaring(Bytes b, std::uint32_t w, std::uint32_t h) {
  // VP8L header after the signature byte: 14 bits width - 1, 14 bits height - 1, alpha, version.
  const std::uint32_t bits =
      ((w - 1) & 0x3FFF) | (((h - 1) & 0x3FFF) << 14) | (static_cast<std::uint32_t>(b[24] >> 4) << 28);
  for (int k = 0; k < 4; ++k) b[21 + k] = static_cast<unsigned char>(bits >> (8 * k));
  return b;
}

std::vector<std::uint8_t> noise_rgb(std::uint32_t w, std::uint32_t h) {
  std::vector<std::uint8_t> v(std::size_t{w} * h * 3);
  std::uint32_t x = 12345;
  // The arithmetic wraps at 32 bits, which the sequence relies on, and the top byte is taken
  // because the low bits of such a sequence repeat after short runs. The fixed start gives the
  // same picture on each run.
  for (auto& b : v) b = static_cast<std::uint8_t>((x = x * 1664525u + 1013904223u) >> 24);
  return v;
}

double mean_gap(const Rgb8& a, const Rgb8& b) {
  // Pictures of different size get a gap far beyond the limit the test sets, and the loop can then
  // index both with one i.
  if (a.width != b.width || a.height != b.height) return 1e9;
  double sum = 0;
  for (std::size_t i = 0; i < a.pixels.size(); ++i) sum += std::abs(int(a.pixels[i]) - int(b.pixels[i]));
  return sum / static_cast<double>(a.pixels.size());
}

}  // namespace bombs

// Files whose few bytes declare, or really hold, pictures of hundreds of megapixels, made by the
// real encoders: each is refused before its pixels are allocated, or is reduced while it is
// decoded and never held whole. Their times and peak memory in Release are in imaging_bench.
TEST(Decode, PayloadBombsAreRefusedOrReducedWithinBoundedMemory) {
  using namespace bombs;
  constexpr std::uint32_t kEdge = 320;
  const std::string cap = "decode: image of ";
  const std::string short_tiff = "decode: TIFF image data of ";
  struct Case {
    std::string name;
    Bytes bytes;
    FileKind kind = FileKind::Image;
    std::string refusal;         // empty: decodes reduced; else the error starts with this
    std::uint32_t w = 0, h = 0;  // the picture that decodes
    bool bilevel = false;        // black and white, else the RGB strokes
  };
  // 30000x30000 is 900 megapixels and 16383x16383 is 268, both above the cap of 250; 15000x15000
  // is 225 and gets past it, so those rows depend on the data. The progressive JPEG is made from
  // noise, which compresses badly, so its scan is long and the refusal is about memory for
  // coefficients. The rows with an empty refusal vary strips, tiles and interlacing, since the
  // order in which pixels arrive differs between them.
  std::vector<Case> cases = {
      // The sizes of the files found in the wild: above the pixel cap.
      {"tiff fax g4 declaring 30000x30000",
       testing::with_declared_size(testing::write_tiff_coded(30000, 64, kFax4), 30000, 30000), FileKind::Image, cap},
      {"tiff jpeg declaring 30000x30000",
       testing::with_declared_size(testing::write_tiff_coded(512, 512, kJpeg), 30000, 30000), FileKind::Image, cap},
      {"tiff lzw declaring 30000x30000",
       testing::with_declared_size(testing::write_tiff_coded(2048, 512, kLzw), 30000, 30000), FileKind::Image, cap},
      {"png 1-bit declaring 30000x30000",
       testing::with_declared_size(testing::write_png_1bit(2048, 2048), 30000, 30000), FileKind::Image, cap},
      {"webp lossless declaring 16383x16383",
       webp_declaring(testing::write_webp_lossless(testing::stroke_rgb(512, 512), 512, 512, 3), 16383, 16383),
       FileKind::Image, cap},
      // Below the cap, but the bytes cannot hold the picture.
      {"tiff fax g4 of 64 rows declaring 15000x15000",
       testing::with_declared_size(testing::write_tiff_coded(15000, 64, kFax4), 15000, 15000), FileKind::Image,
       "decode: TIFF image data ends early: "},
      {"tiff fax g4 of 16 rows declaring 15000x15000",
       testing::with_declared_size(testing::write_tiff_coded(15000, 16, kFax4), 15000, 15000), FileKind::Image,
       short_tiff},
      {"tiff jpeg declaring 15000x15000",
       testing::with_declared_size(testing::write_tiff_coded(512, 512, kJpeg), 15000, 15000), FileKind::Image,
       short_tiff},
      {"tiff lzw of 512 rows declaring 15000x15000",
       testing::with_declared_size(testing::write_tiff_coded(15000, 512, kLzw), 15000, 15000), FileKind::Image,
       "decode: "},
      {"png 1-bit of 2048 rows declaring 15000x15000",
       testing::with_declared_size(testing::write_png_1bit(15000, 2048), 15000, 15000), FileKind::Image, "decode: "},
      // Progressive data is decoded into every block's coefficients, whatever the output scale.
      {"progressive jpeg declaring 9000x9000",
       testing::with_declared_size(testing::write_jpeg_progressive(noise_rgb(1024, 1024), 1024, 1024, 98), 9000, 9000),
       FileKind::Image, "decode: progressive JPEG of 9000x9000 pixels needs "},
      // Real payloads above the size decoded whole for a preview: reduced while decoded.
      {"tiff fax g4 5000x4000 in one strip", testing::write_tiff_coded(5000, 4000, kFax4), FileKind::Image, "", 5000,
       4000, true},
      {"tiff lzw 5000x4000 in strips of 64 rows", testing::write_tiff_coded(5000, 4000, kLzw, 64), FileKind::Image, "",
       5000, 4000},
      {"tiff lzw 5000x4000 in one strip", testing::write_tiff_coded(5000, 4000, kLzw), FileKind::Image, "", 5000, 4000},
      {"tiff deflate 5000x4000 in tiles of 256", testing::write_tiff_coded(5000, 4000, kDeflate, 0, 256),
       FileKind::Image, "", 5000, 4000},
      {"tiff jpeg 5000x4000 in strips of 16 rows", testing::write_tiff_coded(5000, 4000, kJpeg, 16), FileKind::Image,
       "", 5000, 4000},
      {"png 1-bit 5000x4000", testing::write_png_1bit(5000, 4000), FileKind::Image, "", 5000, 4000, true},
      {"png 1-bit interlaced 5000x4000", testing::write_png_1bit(5000, 4000, true), FileKind::Image, "", 5000, 4000,
       true},
      {"progressive jpeg 1600x1200", testing::write_jpeg_progressive(testing::stroke_rgb(1600, 1200), 1600, 1200),
       FileKind::Image, "", 1600, 1200},
      {"webp lossless 5000x4000", testing::write_webp_lossless(testing::stroke_rgb(5000, 4000), 5000, 4000, 3),
       FileKind::Image, "", 5000, 4000},
  };
  // Both rows need a HEIC encoder in libheif and drop out without it. 9000x6000 is 54 megapixels,
  // under the cap, so the second row must meet the limit for whole decoding instead.
  if (auto heic = testing::write_heif(testing::stroke_rgb(512, 512), 512, 512, false)) {
    cases.push_back(
        {"heic declaring 30000x30000", testing::with_heif_extent(*heic, 30000, 30000), FileKind::Heif, cap});
    // libheif decodes only whole pictures; without a thumbnail a large one has no preview.
    cases.push_back({"heic declaring 9000x6000", testing::with_heif_extent(*heic, 9000, 6000), FileKind::Heif,
                     "decode: HEIF image of 9000x6000 pixels is too large to decode whole"});
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name + " (" + std::to_string(c.bytes.size()) + " bytes)");
    // The reference is built, and whole is freed, before the watch opens. Inside the watch its 60
    // MB would count as held, and freeing a block made earlier would be subtracted from a count
    // that had not included it.
    std::optional<Rgb8> want;
    if (c.refusal.empty()) {
      auto [w, h] = fit_size(c.w, c.h, kEdge);
      Rgb8 whole(c.w, c.h);
      whole.pixels = testing::stroke_rgb(c.w, c.h);
      if (c.bilevel)
        for (std::uint32_t y = 0; y < c.h; ++y)
          for (std::uint32_t x = 0; x < c.w; ++x) std::fill_n(whole.row(y) + x * 3, 3, testing::stroke(x, y) ? 0 : 255);
      want = resize_area(whole, w, h);
    }
    testing_alloc::AllocWatch watch;
    DecodeOptions reduced;
    reduced.max_edge = kEdge;
    auto out = decode(decode_span(c.bytes), reduced);
    // Read at once, before the checks allocate on their own and before whole_watch clears the
    // shared counters. Empty in builds without AddressSanitizer, where the memory limits below are
    // not checked.
    const auto peak = watch.peak();
    if (!c.refusal.empty()) {
      ASSERT_FALSE(out) << dims(*out);
      EXPECT_EQ(out.error().display().substr(0, c.refusal.size()), c.refusal) << out.error();
      if (peak) {
        // This is 16 MiB, while even the smallest refused picture, 9000x6000, would take 162 MB in
        // RGB, so a decoder that took the picture's memory first could not pass.
        EXPECT_LT(*peak, 16u << 20) << "bytes held at once";
      }
      // Decoded whole (a full-size view, an export), it is refused as soon, holding as little.
      testing_alloc::AllocWatch whole_watch;
      auto whole = decode(decode_span(c.bytes));
      ASSERT_FALSE(whole) << dims(*whole);
      EXPECT_EQ(whole.error().display().substr(0, c.refusal.size()), c.refusal) << whole.error();
      if (const auto whole_peak = whole_watch.peak()) {
        EXPECT_LT(*whole_peak, 16u << 20) << "bytes held at once, whole";
      }
    } else {
      ASSERT_TRUE(out) << out.error();
      EXPECT_EQ(dims(*out), dims(*want));
      // A mean on the scale of 0 to 255 leaves room for lossy coding and for another way of
      // reducing, both of which move single samples.
      EXPECT_LT(mean_gap(*out, *want), 12.0);
      // The whole picture is 60 MB of RGB.
      if (peak) {
        // 320x256 pixels in RGB are 245,760 bytes and 320x240 are 230,400, so a working watch must
        // report more than 200,000. Without this check, hooks that counted nothing would pass the
        // upper limit.
        EXPECT_GT(*peak, 200'000u) << "the watch sees the reduced picture";
        // 40 MiB is 41,943,040 bytes, below the 60,000,000 of a whole 5000x4000 picture, so one
        // full copy is enough to fail.
        EXPECT_LT(*peak, 40u << 20) << "bytes held at once";
      }
    }
    // The preview renderer has to reach the same verdict as decode, or a refused file could still
    // get a preview by another way.
    auto rendered = render::render_preview(c.kind, c.bytes, std::nullopt, std::nullopt, kEdge);
    EXPECT_EQ(rendered.has_value(), c.refusal.empty());
  }
}

}  // namespace
}  // namespace brisolt::imaging
