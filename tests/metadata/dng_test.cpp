/*
 * Checks the smart preview renderer and the steps beneath it: linearisation tables, illuminant
 * temperatures and the camera-to-sRGB matrix. Most inputs are a default DngSpec with one change,
 * built into a file in memory and then rendered or parsed. The default sample is proportional to
 * the default as-shot neutral, so a correct render is grey, and many tests use that instead of
 * stored reference images. Damaged input is expected to give an empty result, and several tests
 * repeat their cases in both byte orders.
 */
#include "metadata/dng.h"

#include <chrono>
#include <cmath>

#include <gtest/gtest.h>

#include "metadata/containers.h"
#include "metadata/dng_builder.h"

namespace brisolt::metadata {
namespace {

using brisolt::testing::TiffWriter;
using testing::Bytes;
using testing::DngSpec;
using testing::MapPolynomial;

// Pixels are three bytes each, counted from the start of the row. No bounds are checked, so
// callers must keep x and y inside the image.
std::array<std::uint8_t, 3> pixel_at(const imaging::Rgb8& img, std::uint32_t x, std::uint32_t y) {
  const auto* p = img.row(y) + std::size_t{x} * 3;
  return {p[0], p[1], p[2]};
}

// Green is the reference, so red and blue may each be off by the tolerance. A failed ASSERT
// returns from this helper alone; the calling test goes on, but is marked as failed.
void expect_grey(const imaging::Rgb8& img, int tolerance = 1) {
  for (std::uint32_t y = 0; y < img.height; ++y) {
    for (std::uint32_t x = 0; x < img.width; ++x) {
      const auto p = pixel_at(img, x, y);
      ASSERT_NEAR(p[0], p[1], tolerance) << "at " << x << "," << y;
      ASSERT_NEAR(p[2], p[1], tolerance) << "at " << x << "," << y;
    }
  }
}

// The default sample (40, 80, 56) is 80 times the neutral (0.5, 1, 0.7), so white balance should
// make the three channels equal. Both directory layouts are tried, with the raw image in IFD0 and
// in a SubIFD.
TEST(SmartPreview, NeutralPatchStaysGreyInBothByteOrders) {
  for (bool in_subifd : {false, true}) {
    DngSpec spec;
    spec.in_subifd = in_subifd;
    spec.little = true;
    // The target of 2048 is far above the 64 × 48 source, so the size checks below also show that
    // small images are not enlarged.
    const auto le = dng::render_smart_preview(testing::build_dng(spec), 2048);
    spec.little = false;
    const auto be = dng::render_smart_preview(testing::build_dng(spec), 2048);
    SCOPED_TRACE(in_subifd ? "SubIFD" : "IFD0");
    ASSERT_TRUE(le.has_value());
    ASSERT_TRUE(be.has_value());
    EXPECT_EQ(le->width, 64u);
    EXPECT_EQ(le->height, 48u);
    // Byte order affects how the tags are stored, not the picture, so the two renders must match
    // pixel for pixel.
    EXPECT_EQ(*le, *be);
    expect_grey(*le);
    // A mid grey: neither black nor clipped.
    const auto p = pixel_at(*le, 10, 10);
    EXPECT_GT(p[1], 100);
    EXPECT_LT(p[1], 250);
  }
}

TEST(SmartPreview, ForwardMatricesKeepGreyAndMapPolynomialApplies) {
  DngSpec plain;
  plain.colour = [](TiffWriter& w, int ifd0) {
    testing::default_colour(w, ifd0);
    // The rows sum to 0.96, 1.0 and 0.82, close to the D50 white point, so a balanced neutral
    // stays neutral after the matrix. The same matrix is used for both illuminants, so the result
    // does not hinge on how they are weighted.
    const double fm[9] = {0.7, 0.15, 0.11, 0.28, 0.8, -0.08, 0.02, -0.25, 1.05};
    std::vector<std::pair<std::int32_t, std::int32_t>> m;
    for (double v : fm) m.emplace_back(static_cast<std::int32_t>(std::lround(v * 10000)), 10000);
    w.srationals(ifd0, 50964, m);
    w.srationals(ifd0, 50965, m);
    w.rationals(ifd0, 50727, {{1, 1}, {1, 1}, {1, 1}});
  };
  DngSpec brighter = plain;
  // The polynomial is 0 + 1.5x on all three planes. Green 80 goes from 80/255 = 0.31 to 0.47, and
  // equal scaling of the planes keeps the patch grey.
  brighter.opcodes_chosen = testing::opcode_list({{0, 3, {0.0, 1.5}}});
  for (bool little : {true, false}) {
    SCOPED_TRACE(little ? "II" : "MM");
    plain.little = brighter.little = little;
    const auto a = dng::render_smart_preview(testing::build_dng(plain), 100);
    const auto b = dng::render_smart_preview(testing::build_dng(brighter), 100);
    ASSERT_TRUE(a && b);
    expect_grey(*a);
    expect_grey(*b);
    // The margin of 5 levels is well above the grey tolerance, so rounding alone cannot pass for
    // the opcode taking effect.
    EXPECT_GT(pixel_at(*b, 5, 5)[1], pixel_at(*a, 5, 5)[1] + 5);
  }
}

TEST(SmartPreview, BaselineExposureBrightens) {
  DngSpec plain;
  DngSpec plus_one;
  plus_one.colour = [](TiffWriter& w, int ifd0) {
    // 100/100 is one stop. It has to be written before default_colour, which adds its own 0/100
    // entry for the same tag; the first entry wins.
    w.srationals(ifd0, 50730, {{100, 100}});
    testing::default_colour(w, ifd0);
  };
  const auto a = dng::render_smart_preview(testing::build_dng(plain), 64);
  const auto b = dng::render_smart_preview(testing::build_dng(plus_one), 64);
  ASSERT_TRUE(a && b);
  expect_grey(*b);
  EXPECT_GT(pixel_at(*b, 3, 3)[1], pixel_at(*a, 3, 3)[1] + 10);
}

TEST(SmartPreview, OutputSizes) {
  DngSpec spec;
  // These sizes need 10 × 7 = 70 tiles, the bottom row being partly outside the image. The file is
  // built once and shared by all rows.
  spec.width = 2560, spec.height = 1707, spec.tile_w = 256, spec.tile_h = 256;
  spec.jpeg_quality = 50;
  const Bytes file = testing::build_dng(spec);
  struct Row {
    std::uint32_t target, width, height;
  };
  // The target bounds the longer side and the other is rounded: 1707 * 2048 / 2560 = 1365.6 gives
  // 1366, and 66.7 gives 67. Targets above 2560 leave the size alone. Target 0 acts like 1, and
  // neither side drops below one pixel.
  const Row rows[] = {{2048, 2048, 1366}, {4000, 2560, 1707}, {2560, 2560, 1707}, {100, 100, 67}, {1, 1, 1}, {0, 1, 1}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.target);
    const auto img = dng::render_smart_preview(file, row.target);
    ASSERT_TRUE(img.has_value());
    EXPECT_EQ(img->width, row.width);
    EXPECT_EQ(img->height, row.height);
  }
}

TEST(SmartPreview, ManySamplesPerOutputPixelDoNotWrap) {
  // 512 × 512 source pixels averaged into one: a 16-bit count would wrap at 65536 samples.
  DngSpec spec;
  // 512 × 512 is 262144 samples, exactly four times 65536, so a wrapped 16-bit count would end at
  // 0.
  spec.width = spec.height = 512;
  spec.tile_w = spec.tile_h = 256;
  const Bytes file = testing::build_dng(spec);
  const auto full = dng::render_smart_preview(file, 512);
  const auto one = dng::render_smart_preview(file, 1);
  ASSERT_TRUE(full && one);
  ASSERT_EQ(one->width, 1u);
  // The source is one flat colour, so the average of all pixels should equal any single pixel of
  // the full-size render, give or take rounding.
  const auto a = pixel_at(*full, 100, 100), b = pixel_at(*one, 0, 0);
  for (int k = 0; k < 3; ++k) EXPECT_NEAR(a[k], b[k], 1);
}

TEST(SmartPreview, UncoveredPixelsStayBlack) {
  // The second tile decodes smaller than its tile: the rest of its area receives no samples.
  DngSpec spec;
  // Tile 1 covers x 32 to 63 and y 0 to 31, but its 16 × 16 JPEG fills just x 32 to 47 and y 0 to
  // 15.
  spec.tile_override = [](std::size_t t) -> std::optional<Bytes> {
    if (t != 1) return std::nullopt;
    std::vector<std::uint8_t> rgb(16 * 16 * 3, 150);
    return testing::encode_jpeg(rgb, 16, 16, 100);
  };
  // Target 64 equals the image width, so output positions are source positions and the points
  // below can be read directly.
  const auto img = dng::render_smart_preview(testing::build_dng(spec), 64);
  ASSERT_TRUE(img);
  // (40, 20) lies below the small JPEG, (33, 1) inside it, and (5, 5) in the untouched tile 0.
  EXPECT_EQ(pixel_at(*img, 40, 20), (std::array<std::uint8_t, 3>{0, 0, 0}));
  EXPECT_NE(pixel_at(*img, 33, 1), (std::array<std::uint8_t, 3>{0, 0, 0}));
  EXPECT_NE(pixel_at(*img, 5, 5), (std::array<std::uint8_t, 3>{0, 0, 0}));
}

// A JPEG whose frame header claims another size.
Bytes with_declared_size(Bytes jpeg, std::uint16_t w, std::uint16_t h) {
  // Starts after the two SOI bytes. The bound i + 9 < size keeps the last write, at i + 8, inside
  // the buffer.
  for (std::size_t i = 2; i + 9 < jpeg.size(); ++i) {
    if (jpeg[i] == 0xFF && jpeg[i + 1] == 0xC0) {
      // After the marker come two length bytes and one precision byte, so height is at offset 5
      // and width at offset 7, high byte first. The compressed data is left as it was, so the
      // header and the data disagree.
      jpeg[i + 5] = h >> 8, jpeg[i + 6] = h & 0xFF;
      jpeg[i + 7] = w >> 8, jpeg[i + 8] = w & 0xFF;
      return jpeg;
    }
  }
  // The test is marked as failed here, because an unpatched JPEG would no longer exercise the case
  // it was made for.
  ADD_FAILURE() << "no SOF0";
  return jpeg;
}

// Each row starts from a spec that renders and changes something the renderer has to reject. Tag
// changes go in through `before`, or ahead of default_colour, so that they take precedence over
// the valid entries written later.
TEST(SmartPreview, FailuresGiveNone) {
  struct Row {
    const char* name;
    DngSpec spec;
  };
  // Generic so that each row can pass its own lambda; it returns a fresh default spec with that
  // change applied.
  auto with = [](auto change) {
    DngSpec s;
    change(s);
    return s;
  };
  const std::vector<Row> rows = {
      {"TileOffsets one entry too few",
       with([](DngSpec& s) { s.before = [](TiffWriter& w, int d) { w.longs(d, 324, {8, 8, 8, 8, 8}); }; })},
      {"TileByteCounts one entry too many",
       with([](DngSpec& s) { s.before = [](TiffWriter& w, int d) { w.longs(d, 325, {1, 1, 1, 1, 1, 1, 1}); }; })},
      {"width 0", with([](DngSpec& s) { s.before = [](TiffWriter& w, int d) { w.longs(d, 256, {0}); }; })},
      {"tile width 0", with([](DngSpec& s) { s.before = [](TiffWriter& w, int d) { w.longs(d, 322, {0}); }; })},
      {"tile length missing (wrong type)",
       with([](DngSpec& s) { s.before = [](TiffWriter& w, int d) { w.rationals(d, 323, {{32, 1}}); }; })},
      {"huge sizes whose tile count would wrap 32 bits", with([](DngSpec& s) {
         // The tile count would be (2^32 - 1) squared, which is 1 modulo 2^32, so a 32-bit product
         // would look like a harmless single tile. Just the tags are huge; the builder still
         // encodes tiles for the 64 × 48 of the spec.
         s.before = [](TiffWriter& w, int d) {
           w.longs(d, 256, {0xFFFFFFFF});
           w.longs(d, 257, {0xFFFFFFFF});
           w.longs(d, 322, {1});
           w.longs(d, 323, {1});
         };
       })},
      {"tile bytes ending past the end of the file",
       with([](DngSpec& s) { s.before = [](TiffWriter& w, int d) { w.longs(d, 325, {1, 1, 1, 0x7FFFFFFF, 1, 1}); }; })},
      {"tile offset past the end",
       with([](DngSpec& s) { s.before = [](TiffWriter& w, int d) { w.longs(d, 324, {0xFFFFFFF0, 8, 8, 8, 8, 8}); }; })},
      {"a tile that is not a JPEG", with([](DngSpec& s) {
         // The other tiles stay valid, so one bad tile must be enough to reject the whole image
         // rather than leave a hole.
         s.tile_override = [](std::size_t t) -> std::optional<Bytes> {
           if (t == 2) return testing::bytes_of("not a jpeg at all");
           return std::nullopt;
         };
       })},
      {"a tile that is a PNG", with([](DngSpec& s) {
         // An intact image, but in a format other than the one the tiles must have.
         s.tile_override = [](std::size_t t) -> std::optional<Bytes> {
           if (t == 0) return testing::png_plain();
           return std::nullopt;
         };
       })},
      {"a truncated tile JPEG header", with([](DngSpec& s) {
         // SOI and a frame marker, then the data ends in the middle of the segment length.
         s.tile_override = [](std::size_t t) -> std::optional<Bytes> {
           if (t == 0) return Bytes{0xFF, 0xD8, 0xFF, 0xC0, 0x00};
           return std::nullopt;
         };
       })},
      {"a tile declaring 65535 × 65535", with([](DngSpec& s) {
         s.tile_override = [](std::size_t t) -> std::optional<Bytes> {
           // The data is a real 32 × 32 JPEG and just the header lies. Believing it would call for
           // about 12.9 GB of RGB (65535 × 65535 × 3 bytes).
           if (t == 0) return with_declared_size(testing::encode_jpeg(testing::gradient(32, 32), 32, 32), 65535, 65535);
           return std::nullopt;
         };
       })},
      {"a tile larger than its tile area", with([](DngSpec& s) {
         s.tile_override = [](std::size_t t) -> std::optional<Bytes> {
           // 64 × 33 exceeds the 32 × 32 tile both ways. A JPEG smaller than its tile is accepted,
           // as UncoveredPixelsStayBlack shows.
           if (t == 0) return testing::encode_jpeg(testing::gradient(64, 33), 64, 33);
           return std::nullopt;
         };
       })},
      {"no as-shot neutral",
       with([](DngSpec& s) { s.colour = [](TiffWriter& w, int d) { w.shorts(d, 50778, {17}); }; })},
      {"as-shot neutral with a zero", with([](DngSpec& s) {
         s.colour = [](TiffWriter& w, int d) {
           // The green value is 0/1, and white balance needs to divide by each component.
           // default_colour follows, so the other colour tags are present and valid.
           w.rationals(d, 50728, {{1, 2}, {0, 1}, {1, 1}});
           testing::default_colour(w, d);
         };
       })},
      {"as-shot neutral of two values", with([](DngSpec& s) {
         s.colour = [](TiffWriter& w, int d) {
           w.rationals(d, 50728, {{1, 2}, {1, 1}});
           testing::default_colour(w, d);
         };
       })},
      {"as-shot neutral of negative signed values", with([](DngSpec& s) {
         s.colour = [](TiffWriter& w, int d) {
           // Uses the signed rational type, which can hold the -1/2 that the unsigned type cannot
           // express.
           w.srationals(d, 50728, {{-1, 2}, {1, 1}, {1, 1}});
           testing::default_colour(w, d);
         };
       })},
      {"ordinary compression",
       with([](DngSpec& s) { s.before = [](TiffWriter& w, int d) { w.shorts(d, 259, {7}); }; })},
      {"one sample per pixel",
       with([](DngSpec& s) { s.before = [](TiffWriter& w, int d) { w.shorts(d, 277, {1}); }; })},
      {"a reduced-resolution image",
       with([](DngSpec& s) { s.before = [](TiffWriter& w, int d) { w.longs(d, 254, {1}); }; })},
      {"the only SubIFD does not qualify", with([](DngSpec& s) {
         // IFD0 is then the thumbnail, marked as reduced resolution, and `before` gives the SubIFD
         // compression 7, so neither directory is left to choose.
         s.in_subifd = true;
         s.before = [](TiffWriter& w, int d) { w.longs(d, 259, {7}); };
       })},
  };
  for (bool little : {true, false}) {
    for (const auto& row : rows) {
      SCOPED_TRACE(std::string(row.name) + (little ? " (II)" : " (MM)"));
      // A copy, because the rows are const and shared by both byte orders.
      DngSpec spec = row.spec;
      spec.little = little;
      const auto started = std::chrono::steady_clock::now();
      EXPECT_FALSE(dng::render_smart_preview(testing::build_dng(spec), 256).has_value());
      // Guards against a renderer that gives the right answer only after looping over a huge
      // declared tile count. The time includes building the file.
      EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
    }
  }
  // Not a TIFF at all, an empty buffer, a bare header.
  EXPECT_FALSE(dng::render_smart_preview(testing::bytes_of("MM\0*\0\0\0\x08"), 256).has_value());
  EXPECT_FALSE(dng::render_smart_preview({}, 256).has_value());
  // A well-formed file of another format, whose signature is not a TIFF byte-order mark.
  EXPECT_FALSE(dng::render_smart_preview(testing::png_plain(), 256).has_value());
}

TEST(SmartPreview, UnreadableSubIfdIsSkipped) {
  // SubIFDs lists an offset past the end first, then the real image.
  for (bool little : {true, false}) {
    DngSpec spec;
    spec.little = little;
    spec.in_subifd = true;
    // IFD0 holds just the thumbnail here, so a picture can come from nowhere but the second listed
    // offset. Stopping at the first would give none.
    spec.bad_subifd_first = true;
    const auto img = dng::render_smart_preview(testing::build_dng(spec), 64);
    ASSERT_TRUE(img.has_value());
    expect_grey(*img);
  }
}

// Checks the table that maps each 8-bit sample j of a plane to a linear value. Without a usable
// opcode list it is j / white level; with one it is the polynomial at x = j / 255. Entries 128 and
// 255 are compared: the latter has x = 1, where a polynomial equals the sum of its coefficients.
TEST(LinearisationTables, Table) {
  constexpr double kF = 128.0 / 255.0;
  // The value of 0.1 + 2x + x² at x = 128/255, about 1.356. At x = 1 the same polynomial gives
  // 3.1, so results above 1 are not clamped.
  const float kPoly128 = static_cast<float>(0.1 + 2.0 * kF + kF * kF);
  auto tables_of = [](const DngSpec& spec) {
    const Bytes file = testing::build_dng(spec);
    const auto tiff = tiff::Tiff::parse(file);
    const auto ifd0 = tiff->ifd(tiff->first_ifd_offset());
    auto chosen = *ifd0;
    // Takes the first listed SubIFD without checking it, so rows here must not set
    // bad_subifd_first.
    if (spec.in_subifd) chosen = *tiff->ifd(ifd0->uints(330)->front());
    return dng::linearisation_tables(*tiff, chosen, *ifd0);
  };
  struct Row {
    const char* name;
    DngSpec spec;
    std::array<float, 3> at_128;  // table[p][128]
    std::array<float, 3> at_255;
  };
  // Same helper as in FailuresGiveNone: a default spec with one change.
  auto with = [](auto change) {
    DngSpec s;
    change(s);
    return s;
  };
  const std::vector<Row> rows = {
      {"no opcodes, no white level: j / 255", {}, {128 / 255.f, 128 / 255.f, 128 / 255.f}, {1, 1, 1}},
      {"no opcodes, white level 200",
       with([](DngSpec& s) { s.white_level = 200; }),
       {128 / 200.f, 128 / 200.f, 128 / 200.f},
       {255 / 200.f, 255 / 200.f, 255 / 200.f}},
      {"white level 0 counts as 1", with([](DngSpec& s) { s.white_level = 0; }), {128, 128, 128}, {255, 255, 255}},
      {"one polynomial for all planes",
       with([](DngSpec& s) { s.opcodes_chosen = testing::opcode_list({{0, 3, {0.1, 2.0, 1.0}}}); }),
       {kPoly128, kPoly128, kPoly128},
       {3.1f, 3.1f, 3.1f}},
      {"per-plane polynomials, a later opcode wins",
       with([](DngSpec& s) {
         // Opcode 5 comes first and has to be skipped. Then all planes get 1, plane 1 is
         // overwritten with 2, and the range starting at plane 2 with 5 planes is cut to the one
         // that exists, which gets 3. Constant polynomials make both entries equal.
         s.opcodes_chosen = testing::opcode_list({{0, 3, {1.0}}, {1, 1, {2.0}}, {2, 5, {3.0}}}, 5);
       }),
       {1, 2, 3},
       {1, 2, 3}},
      {"plane 0 only gives none: falls back to IFD0's list",
       with([](DngSpec& s) {
         // A SubIFD is needed to keep the two lists in separate directories. The chosen list
         // leaves planes 1 and 2 without a table, so it is dropped as a whole: 7.0 must not
         // survive even for plane 0.
         s.in_subifd = true;
         s.opcodes_chosen = testing::opcode_list({{0, 1, {7.0}}});
         s.opcodes_ifd0 = testing::opcode_list({{0, 3, {0.5}}});
       }),
       {0.5f, 0.5f, 0.5f},
       {0.5f, 0.5f, 0.5f}},
      {"plane 0 only in both: j / W",
       with([](DngSpec& s) { s.opcodes_chosen = testing::opcode_list({{0, 1, {7.0}}}); }),
       {128 / 255.f, 128 / 255.f, 128 / 255.f},
       {1, 1, 1}},
      {"a coefficient past the parameter bytes is left out",
       with([](DngSpec& s) {
         // The fixed fields take 36 bytes, so 44 leaves 8 for a single coefficient although the
         // degree of 1 promises two. The x term is dropped and the table is constant at 0.25.
         s.opcodes_chosen = testing::opcode_list({{0, 3, {0.25, 1.0}, 1, 44}});  // room for one
       }),
       {0.25f, 0.25f, 0.25f},
       {0.25f, 0.25f, 0.25f}},
      {"a degree far beyond the bytes",
       with([](DngSpec& s) { s.opcodes_chosen = testing::opcode_list({{0, 3, {0.75}, 0xFFFFFFFF}}); }),
       {0.75f, 0.75f, 0.75f},
       {0.75f, 0.75f, 0.75f}},
      {"an opcode running past the list gives none",
       with([](DngSpec& s) { s.opcodes_chosen = testing::opcode_list({{0, 3, {0.75}, std::nullopt, 1000}}); }),
       {128 / 255.f, 128 / 255.f, 128 / 255.f},
       {1, 1, 1}},
      {"a count of zero leaves planes empty: none",
       with([](DngSpec& s) { s.opcodes_chosen = Bytes{0, 0, 0, 0}; }),
       {128 / 255.f, 128 / 255.f, 128 / 255.f},
       {1, 1, 1}},
      {"a list shorter than 4 bytes",
       with([](DngSpec& s) { s.opcodes_chosen = Bytes{0, 0, 1}; }),
       {128 / 255.f, 128 / 255.f, 128 / 255.f},
       {1, 1, 1}},
      {"planes whose end overflows 32 bits",
       with([](DngSpec& s) { s.opcodes_chosen = testing::opcode_list({{0, 0xFFFFFFFF, {0.5}}}); }),
       {0.5f, 0.5f, 0.5f},
       {0.5f, 0.5f, 0.5f}},
  };
  for (bool little : {true, false}) {
    for (const auto& row : rows) {
      SCOPED_TRACE(std::string(row.name) + (little ? " (II)" : " (MM)"));
      DngSpec spec = row.spec;
      spec.little = little;
      const auto t = tables_of(spec);
      for (int p = 0; p < 3; ++p) {
        // Compares within a few float steps, since the expected values may be rounded differently
        // from the computed ones.
        EXPECT_FLOAT_EQ(t[p][128], row.at_128[p]) << "plane " << p;
        EXPECT_FLOAT_EQ(t[p][255], row.at_255[p]) << "plane " << p;
      }
    }
  }
}

// Maps illuminant codes to kelvin. Code 0 and a missing code both fall back to 5000.
TEST(Colour, IlluminantTemperatures) {
  struct Row {
    std::optional<std::uint32_t> code;
    double kelvin;
  };
  const Row rows[] = {{17, 2856}, {21, 6504}, {24, 5000}, {0, 5000}, {std::nullopt, 5000}, {1, 5500}, {3, 2856},
                      {19, 6774}, {23, 5003}, {22, 7504}, {18, 4874}};
  for (const auto& row : rows) {
    // 9999 is just a label for the row without a code; the call below still receives the empty
    // optional.
    SCOPED_TRACE(row.code.value_or(9999));
    EXPECT_EQ(dng::illuminant_temperature(row.code), row.kelvin);
  }
}

// Matrix times column vector, with m indexed by row first.
dng::Vec3 times(const dng::Mat3& m, const dng::Vec3& v) {
  return {m[0][0] * v[0] + m[0][1] * v[1] + m[0][2] * v[2], m[1][0] * v[0] + m[1][1] * v[1] + m[1][2] * v[2],
          m[2][0] * v[0] + m[2][1] * v[1] + m[2][2] * v[2]};
}

// The matrix is applied to the as-shot neutral itself, which must come out as sRGB white (1, 1,
// 1). First the colour matrices are used alone, then a forward matrix and an analog balance are
// added.
TEST(Colour, NeutralMapsToWhite) {
  dng::Colour c;
  c.as_shot_neutral = {0.45, 1.0, 0.62};
  c.colour_matrix1 = dng::Mat3{{{0.6461, -0.0907, -0.0882}, {-0.4300, 1.2184, 0.2378}, {-0.0819, 0.1944, 0.5931}}};
  c.colour_matrix2 = dng::Mat3{{{0.6722, -0.0635, -0.0963}, {-0.4287, 1.2460, 0.2028}, {-0.0908, 0.2162, 0.5668}}};
  c.temperature1 = 2856, c.temperature2 = 6504;
  const auto white = times(c.camera_to_srgb(), c.as_shot_neutral);
  for (double v : white) EXPECT_NEAR(v, 1.0, 2e-3);

  c.forward_matrix1 = dng::Mat3{{{0.7, 0.15, 0.11}, {0.28, 0.8, -0.08}, {0.02, -0.25, 1.05}}};
  c.analog_balance = {1.1, 1.0, 0.9};
  const auto white_fm = times(c.camera_to_srgb(), c.as_shot_neutral);
  // The forward matrix maps the neutral to its own white; this one's rows sum to D50.
  EXPECT_NEAR(white_fm[0], white_fm[1], 0.05);
  EXPECT_NEAR(white_fm[2], white_fm[1], 0.05);
}

TEST(Colour, SecondMatrixAbsentUsesTheFirstAlone) {
  dng::Colour a;
  a.as_shot_neutral = {0.5, 1.0, 0.7};
  a.colour_matrix1 = dng::Mat3{{{0.6461, -0.0907, -0.0882}, {-0.4300, 1.2184, 0.2378}, {-0.0819, 0.1944, 0.5931}}};
  // Two different temperatures are set although matrix 2 is missing, so the weight cannot come
  // from the temperatures alone.
  a.temperature1 = 2856, a.temperature2 = 6504;
  dng::Colour b = a;
  // Calibration 2 must play no part when colour matrix 2 is absent (weight 1).
  b.calibration2 = dng::Mat3{{{3, 0, 0}, {0, 0.2, 0}, {0, 0, 5}}};
  // Exact equality is intended: with weight 1 the strongly unbalanced second calibration must
  // leave no trace, not even a small one.
  EXPECT_EQ(a.camera_to_srgb(), b.camera_to_srgb());
  // Equal temperatures also give weight 1.
  dng::Colour c = a;
  // The identity is far from matrix 1, so any share of it would show in the result.
  c.colour_matrix2 = dng::Mat3{{{1, 0, 0}, {0, 1, 0}, {0, 0, 1}}};
  // With equal temperatures there is no range to interpolate over, and a weight computed from
  // their difference would divide by zero.
  c.temperature2 = c.temperature1;
  EXPECT_EQ(a.camera_to_srgb(), c.camera_to_srgb());
}

// Reads the colour tags back from a big-endian file holding one directory. Tags with the wrong
// number of values are treated as absent and get their defaults.
TEST(Colour, FromDirectory) {
  TiffWriter w(false);
  testing::default_colour(w, 0);
  w.rationals(0, 50723, {{1, 1}, {0, 1}, {0, 1}, {0, 1}, {1, 1}});  // 5 values: absent
  w.shorts(0, 50727, {1, 1});                                       // 2 values: absent
  const Bytes file = w.build();
  const auto tiff = tiff::Tiff::parse(file);
  // Offset 8 relies on the writer placing the first directory right after the 8-byte TIFF header.
  const auto c = dng::Colour::from(*tiff->ifd(8));
  ASSERT_TRUE(c);
  // Exact comparison works because each value is one division, such as 7000 / 10000, which rounds
  // to the same double as the literal 0.7.
  EXPECT_EQ(c->as_shot_neutral, (dng::Vec3{0.5, 1.0, 0.7}));
  EXPECT_EQ(c->temperature1, 2856);
  EXPECT_EQ(c->temperature2, 6504);
  // The five-value calibration is dropped whole, giving the identity, and the two-value analog
  // balance likewise becomes all ones.
  EXPECT_EQ(c->calibration1, dng::kIdentity);
  EXPECT_EQ(c->analog_balance, (dng::Vec3{1, 1, 1}));
  ASSERT_TRUE(c->colour_matrix1 && c->colour_matrix2);
  // Element [1][0] is the fourth value written, so this checks both the row-by-row order and the
  // sign of -4300 / 10000.
  EXPECT_NEAR((*c->colour_matrix1)[1][0], -0.43, 1e-12);
  EXPECT_FALSE(c->forward_matrix1);
}

}  // namespace
}  // namespace brisolt::metadata
