// Real camera and phone files: every picture renders upright with the right aspect, and the
// files without a picture give no data.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <string>

#include "image_checks.h"
#include "imaging/decode.h"
#include "imaging/kind.h"
#include "imaging/pixels.h"
#include "imaging/render.h"
#include "support/fixtures.h"
#include "support/imaging_fixtures.h"
#include "support/metadata_tiff_writer.h"

namespace brisolt::imaging {
namespace {

namespace fs = std::filesystem;

// One file, the size of its main picture as stored, and the orientation handed to the renderer. An
// empty orientation means none is passed, so the picture is expected in its stored position.
struct RealCase {
  const char* path;
  std::uint32_t stored_w, stored_h;  // as exiftool reports the main picture
  std::optional<std::uint8_t> orientation;
};

// Reads a file and renders its preview. A read failure is passed on as the error, so callers check
// one result for both steps. Without a hint from the caller, the hint comes from the file name,
// and it may stay empty, as it does for videos. A .gpr name yields no hint either, which is why
// the GPR case below passes its own.
std::expected<Rendered, Error> render_file(const fs::path& path, FileKind kind, std::optional<std::uint8_t> o,
                                           std::uint32_t edge, std::optional<std::string_view> hint = std::nullopt) {
  auto bytes = read_file(path);
  if (!bytes) return std::unexpected(bytes.error());
  if (!hint) hint = kind::type_hint(path);
  return render::render_preview(kind, *bytes, hint, o, edge);
}

TEST(RealFiles, OrdinaryImagesRenderUprightWithTheirAspect) {
  const fs::path real = REAL_FIXTURES_OR_SKIP();
  const RealCase cases[] = {
      {"brackets/merianos_searock/SeaRock1.jpg", 1080, 720, {}},
      {"brackets/sony_rx100m6_set1/DSC08196.JPG", 200, 113, 1},
      {"heif/Apple_iPhone11ProMax_IMG_5195.HEIC", 2566, 3313, {}},
      {"heif/Apple_iPhone13Pro_IMG_8565.HEIC", 4032, 3024, 6},
      {"heif/Stonehenge.heic", 300, 200, 1},
      {"heif/avif_exif_xmp.avif", 120, 120, {}},
      {"heif/example.avif", 800, 533, {}},
      {"heif/mountains.avif", 1920, 1080, 1},
      {"heif/rainbow-451x461.heic", 451, 461, 1},
      {"heif/spring_1440x960.heic", 1440, 960, {}},
      {"jpeg/Apple_iPhone13Pro_IMG_8568.JPG", 4032, 3024, 6},
      {"jpeg/Apple_iPhone7_exiftool.jpg", 8, 8, 1},
      {"jpeg/Canon_40D.jpg", 100, 68, 1},
      {"jpeg/Canon_5DMkIII_K6A7945.JPG", 1920, 1280, 8},
      {"jpeg/Canon_5DMkIII_K6A7946.JPG", 720, 480, 6},
      {"jpeg/Canon_EOSRP_MG_0635.JPG", 3120, 2080, 1},
      {"jpeg/DSCN0010.jpg", 640, 480, 1},
      {"jpeg/Epson_PhotoPC3100Z_EPSN0011.JPG", 640, 480, 1},
      {"jpeg/Fujifilm_FinePix_E500.jpg", 59, 100, 1},
      {"jpeg/FurnaceCreekInn.jpg", 400, 300, 1},
      {"jpeg/Google_Pixel8Pro_exiftool.jpg", 8, 8, 1},
      {"jpeg/HP_PhotosmartM627_HPIM3424.JPG", 640, 480, 1},
      {"jpeg/Kodak_CX7530.jpg", 100, 78, 1},
      {"jpeg/Kodak_DC280_DCP_4385.JPG", 896, 592, 1},
      {"jpeg/Konica_Minolta_DiMAGE_Z3.jpg", 70, 100, 1},
      {"jpeg/MWG_exiftool.jpg", 8, 8, 6},
      {"jpeg/Nikon_D3100_DSC_0008.JPG", 4608, 3072, 8},
      {"jpeg/Nikon_D70.jpg", 100, 66, 1},
      {"jpeg/Nokia_8.3_5G.jpg", 4608, 1976, 1},
      {"jpeg/Olympus_C8080WZ.jpg", 100, 72, 1},
      {"jpeg/Panasonic_DMC-FZ30.jpg", 100, 75, 1},
      {"jpeg/Pentax_K10D.jpg", 100, 72, 1},
      {"jpeg/Polaroid_PDC640M_POL_0136.JPG", 640, 480, 1},
      {"jpeg/Ricoh_Caplio_RR330.jpg", 100, 75, {}},
      {"jpeg/Samsung_Digimax_i50_MP3.jpg", 100, 75, 1},
      {"jpeg/Sony_HDR-HC3.jpg", 100, 64, 1},
      {"jpeg/iptc-staff-photographer-example.jpg", 516, 350, 1},
      {"png/ReaganSmallPng.png", 200, 130, 1},
      {"png/photoshop-8x12-rgb24-all-metadata.png", 8, 12, {}},
      {"png/png_with_exif_and_gps.png", 1, 1, 1},
      {"tiff/Reagan.tiff", 200, 130, 1},
      {"tiff/exiv2-bug922.tif", 40, 470, 6},
      {"tiff/sony_dsc-s600.tiff", 282, 212, 1},
      {"tiff/tif-with-iptc-icc-xmp.tif", 35, 23, 1},
      {"video/IMG_3589.HEIC", 4032, 3024, 1},
      {"video/P1000244.JPG", 1280, 960, {}},
      {"webp/Alpha_Lossy_2.webp", 386, 395, {}},
      {"webp/HTC_Desire.webp", 776, 909, 1},
      {"webp/Photo_2.webp", 1024, 752, {}},
      {"webp/iPhoneX_Issue473.webp", 320, 240, 6},
      {"xmp/IMG_5910.jpg", 1394, 930, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    const fs::path path = real / c.path;
    const auto kind = kind::classify(path);
    ASSERT_TRUE(kind);
    // Orientations 5 to 8 lie on their side, so the upright picture has width and height
    // exchanged. A 4032x3024 file with orientation 6 is shown as 3024x4032, which fits an edge of
    // 320 as 240x320.
    const bool swap = c.orientation && *c.orientation >= 5 && *c.orientation <= 8;
    const std::uint32_t dw = swap ? c.stored_h : c.stored_w, dh = swap ? c.stored_w : c.stored_h;
    auto out = render_file(path, *kind, c.orientation, render::kThumbEdge);
    ASSERT_TRUE(out) << out.error();
    auto [ew, eh] = fit_size(dw, dh, render::kThumbEdge);
    EXPECT_NEAR(out->image.width, ew, 1) << dims(out->image);
    EXPECT_NEAR(out->image.height, eh, 1) << dims(out->image);
    // The picture is not blank (the 8x8 and 1x1 stubs are flat).
    if (out->image.long_edge() >= 16) {
      int lo = 255, hi = 0;
      for (std::uint8_t v : out->image.pixels) lo = std::min<int>(lo, v), hi = std::max<int>(hi, v);
      EXPECT_GT(hi - lo, 20);
    }
    // And it makes a thumbnail.
    auto jpeg = render::render_jpeg(out->image, render::kThumbEdge, render::kThumbQuality);
    ASSERT_TRUE(jpeg) << jpeg.error();
  }
}

// Average absolute difference per colour byte, from 0 for equal images to 255. Images of different
// size cannot be compared byte by byte and give 1e9, which exceeds every real score and so counts
// as the worst match.
double mean_difference(const Rgb8& a, const Rgb8& b) {
  if (a.width != b.width || a.height != b.height) return 1e9;
  double diff = 0;
  for (std::size_t i = 0; i < a.pixels.size(); ++i) diff += std::abs(int(a.pixels[i]) - int(b.pixels[i]));
  return diff / a.pixels.size();
}

// The same scene stored in all eight orientations: of the eight ways to turn each file, the one
// its orientation names matches the upright file best, by a wide margin.
TEST(RealFiles, EightOrientationsOfOneSceneLookAlike) {
  const fs::path real = REAL_FIXTURES_OR_SKIP();
  auto reference = render_file(real / "jpeg/orientation/landscape_1.jpg", FileKind::Image, 1, 320);
  ASSERT_TRUE(reference) << reference.error();
  for (int o = 1; o <= 8; ++o) {
    SCOPED_TRACE("landscape_" + std::to_string(o));
    const fs::path path = real / ("jpeg/orientation/landscape_" + std::to_string(o) + ".jpg");
    auto bytes = read_file(path);
    ASSERT_TRUE(bytes);
    // Confirms that the file carries the orientation its name promises before that number is used
    // to turn it.
    EXPECT_EQ(embedded_orientation(*bytes), o);
    auto out = render_file(path, FileKind::Image, static_cast<std::uint8_t>(o), 320);
    ASSERT_TRUE(out) << out.error();
    ASSERT_EQ(dims(out->image), dims(reference->image));
    const double right = mean_difference(out->image, reference->image);
    // With no orientation the pixels stay as stored, so the loop can turn them in each of the
    // wrong ways itself.
    auto stored = render_file(path, FileKind::Image, std::nullopt, 320);
    ASSERT_TRUE(stored);
    for (int other = 1; other <= 8; ++other) {
      if (other == o) continue;
      // A wrong turn that leaves another size scores 1e9 and passes at once; the turns that keep
      // the size are told apart by their pixels.
      const double wrong = mean_difference(orient(stored->image, static_cast<std::uint8_t>(other)), reference->image);
      // The correct turn must win by a clear factor: with a score of 4, each other turn has to
      // score above 6.
      EXPECT_LT(right * 1.5, wrong) << "turned as " << other;
    }
  }
}

TEST(RealFiles, RawFilesByTheirEmbeddedPreviewsOrRawData) {
  const fs::path real = REAL_FIXTURES_OR_SKIP();
  struct Case {
    const char* path;
    std::optional<std::string_view> hint;  // none: from the name
    std::uint32_t edge;
    std::string dims;  // empty: no data expected
  };
  // The edge does not cap an embedded preview: at 320 the CRW still gives its whole 640x480
  // picture. Developed raw data is reduced to the edge instead, so 2312x1720 at 2048 gives 1720 *
  // 2048 / 2312 = 1523.6, kept as 1524. Two files return a preview smaller than the 2048 asked
  // for, so a caller cannot count on reaching the edge.
  const Case cases[] = {
      {"raw/CRW_0113.CRW", {}, 320, "640x480"},           // its 640x480 JpgFromRaw
      {"raw/CRW_0113.CRW", {}, 2048, "2048x1524"},        // raw data developed (2312x1720)
      {"raw/Canon-R6-pruned.CR3", {}, 320, "1620x1080"},  // its preview
      {"raw/Canon-R6-pruned.CR3", {}, 2048, "1620x1080"},
      {"raw/DC0010S.KDC", {}, 320, "320x213"},           // raw data, no preview
      {"raw/FujiFilm.raf", {}, 320, "160x120"},          // the thumbnail inside its 8x8 preview
      {"dng/nikon_z9_cropped.dng", {}, 320, "640x424"},  // the PreviewIFD JPEG
      {"dng/nikon_z9_cropped.dng", {}, 2048, "640x424"},
      {"dng/GOPR8513.GPR", "com.adobe.raw-image", 320, ""},  // VC-5, no preview
      {"dng/IMG_1361_iPhone12Pro.dng", {}, 320, ""},         // truncated
      {"raw/CanonRaw.cr2", {}, 320, ""},                     // metadata stubs
      {"raw/Nikon.nef", {}, 320, ""},
      {"raw/sony_alpha_a7iii_raw_image.ARW", {}, 320, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.path) + " at " + std::to_string(c.edge));
    auto out = render_file(real / c.path, FileKind::Raw, 1, c.edge, c.hint);
    if (c.dims.empty()) {
      // The assertion must come first, as error() may only be called when there is no picture.
      ASSERT_FALSE(out) << dims(out->image);
      EXPECT_EQ(out.error().kind, ErrorKind::NoData);
      EXPECT_EQ(out.error().display(), "no previewable image data");
    } else {
      ASSERT_TRUE(out) << out.error();
      EXPECT_EQ(dims(out->image), c.dims);
      EXPECT_FALSE(out->full_size);
    }
  }
}

// A raw file whose raw data is absent or ends before the size it declares is never developed
// into black or garbled pixels: its embedded preview is used, else there is no data.
TEST(RealFiles, StubAndTruncatedRawsGiveTheirPreviewOrNoData) {
  const fs::path real = REAL_FIXTURES_OR_SKIP();
  // Returns the first part of a fixture file; 1.0 keeps it whole, so the same helper serves the
  // cases that must succeed. The product is rounded down to whole bytes.
  auto cut = [&](const char* rel, double fraction) {
    auto bytes = testing::read_file(real / rel);
    bytes.resize(static_cast<std::size_t>(bytes.size() * fraction));
    return bytes;
  };
  const std::uint32_t w = 600, h = 400;
  const auto dng = testing::write_dng(testing::gradient_rgb(w, h), w, h);
  // Where the raw data begins, at 6 bytes a pixel: 600 * 400 * 6 = 1440000 bytes counted back from
  // the end. This holds only while write_dng puts the raw data last in the file.
  const std::size_t data_at = dng.size() - std::size_t{w} * h * 6;
  struct Case {
    std::string name;
    testing::Bytes bytes;
    std::optional<std::string_view> hint;
    std::string dims;  // empty: no data
  };
  // Each cut file stands beside the same file whole, so a refusal cannot come from an unsupported
  // format. The case with a tenth keeps everything before data_at plus 144000 of the 1440000 data
  // bytes.
  const Case cases[] = {
      {"dng as written develops", dng, "com.adobe.raw-image", "600x400"},
      {"dng holding metadata only", testing::Bytes(dng.begin(), dng.begin() + data_at), "com.adobe.raw-image", ""},
      {"dng with a tenth of its raw data",
       testing::Bytes(dng.begin(), dng.begin() + data_at + (dng.size() - data_at) / 10), "com.adobe.raw-image", ""},
      {"dng cut to half", testing::Bytes(dng.begin(), dng.begin() + dng.size() / 2), "com.adobe.raw-image", ""},
      {"kdc cut to half", cut("raw/DC0010S.KDC", 0.5), kind::type_hint("DC0010S.KDC"), ""},
      {"kdc whole develops", cut("raw/DC0010S.KDC", 1.0), kind::type_hint("DC0010S.KDC"), "768x512"},
      {"crw cut to half (its preview sits near the end)", cut("raw/CRW_0113.CRW", 0.5), kind::type_hint("CRW_0113.CRW"),
       ""},
      {"crw whole develops", cut("raw/CRW_0113.CRW", 1.0), kind::type_hint("CRW_0113.CRW"), "2048x1524"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The 2048 edge asks for more than the 640x480 preview of the CRW, so the whole file has to be
    // developed from its raw data. Smaller pictures are not enlarged: the 600x400 DNG stays
    // 600x400.
    auto out = render::render_preview(FileKind::Raw, c.bytes, c.hint, 1, 2048);
    if (c.dims.empty()) {
      ASSERT_FALSE(out) << dims(out->image);
      EXPECT_EQ(out.error().kind, ErrorKind::NoData);
    } else {
      ASSERT_TRUE(out) << out.error();
      EXPECT_EQ(dims(out->image), c.dims);
    }
  }
}

// A DNG whose raw directory lists `listed` lossless-JPEG tiles of 22 bytes for a 3516 x 2328
// picture that needs 14 x 10 of them.
testing::Bytes dng_stub(std::uint32_t listed) {
  testing::TiffWriter w(true);
  w.longs(0, 254, {0});
  w.longs(0, 256, {3516});
  w.longs(0, 257, {2328});
  w.shorts(0, 258, {16});
  w.shorts(0, 259, {7});
  w.shorts(0, 262, {32803});
  w.ascii(0, 271, "Canon");
  w.ascii(0, 272, "Canon EOS 5D Mark III");
  w.shorts(0, 277, {1});
  w.shorts(0, 284, {1});
  // Tiles of 256 x 256: 3516 / 256 = 13.7 needs 14 across and 2328 / 256 = 9.1 needs 10 down, so
  // 140 in all.
  w.longs(0, 322, {256});
  w.longs(0, 323, {256});
  // Collects what add_blob returns for each tile. The offset and size lists are both built from
  // this one vector, which keeps entry i of each on the same tile.
  std::vector<int> tiles;
  for (std::uint32_t i = 0; i < listed; ++i)
    tiles.push_back(
        w.add_blob({0xFF, 0xD8, 0xFF, 0xC3, 0, 11, 16, 1, 0, 1, 0, 1, 1, 0x11, 0, 0xFF, 0xD9, 0, 0, 0, 0, 0}));
  w.blob_offsets(0, 324, tiles);
  w.blob_sizes(0, 325, tiles);
  w.shorts(0, 33421, {2, 2});
  w.u8s(0, 33422, {0, 1, 1, 2});
  w.u8s(0, 50706, {1, 4, 0, 0});
  w.srationals(0, 50721,
               {{6722, 10000},
                {-635, 10000},
                {-963, 10000},
                {-4287, 10000},
                {12460, 10000},
                {2028, 10000},
                {-908, 10000},
                {2162, 10000},
                {5668, 10000}});
  return w.build();
}

// LibRaw leaves its raw buffer uncleared and fills only the tiles it could decode: after a real
// raw was developed in this process, a stub must still give no picture, every time.
TEST(RealFiles, DngStubAfterARealRawGivesNoPicture) {
  const fs::path real = REAL_FIXTURES_OR_SKIP();
  const auto hint = kind::type_hint("stub.dng");
  // The two ends of an incomplete list: a single tile, and one short of the 140 needed.
  for (std::uint32_t listed : {1u, 139u}) {
    SCOPED_TRACE(std::to_string(listed) + " of 140 tiles listed");
    const auto stub = dng_stub(listed);
    // Developed again for each stub, so that LibRaw has just handled real pixels. The size check
    // proves that the raw data was used, as the embedded preview would be 640x480.
    auto before = render_file(real / "raw/CRW_0113.CRW", FileKind::Raw, 1, 2048);
    ASSERT_TRUE(before) << before.error();
    EXPECT_EQ(dims(before->image), "2048x1524");
    // The second round follows a refusal rather than a developed raw, and must end the same way.
    for (int round = 0; round < 2; ++round) {
      SCOPED_TRACE("round " + std::to_string(round));
      auto out = render::render_preview(FileKind::Raw, stub, hint, 1, 320);
      ASSERT_FALSE(out) << dims(out->image);
      EXPECT_EQ(out.error().kind, ErrorKind::NoData);
      // The NoData kind does not tell why, so decode() is called directly and its detail must name
      // the missing tiles. A refusal for some other reason would fail here.
      DecodeOptions options;
      options.max_edge = 320;
      options.hint = hint;
      auto decoded = decode(stub, options);
      ASSERT_FALSE(decoded) << dims(*decoded);
      EXPECT_NE(decoded.error().detail.find("tiles its size needs"), std::string::npos) << decoded.error();
    }
  }
}

TEST(RealFiles, PanasonicStubDoesNotCrash) {
  const fs::path real = REAL_FIXTURES_OR_SKIP();
  // Either outcome is accepted at both edges; getting through the calls is the point. A returned
  // picture must at least hold pixels.
  for (std::uint32_t edge : {320u, 2048u}) {
    auto out = render_file(real / "raw/Panasonic.rw2", FileKind::Raw, 1, edge);
    if (out) {
      EXPECT_FALSE(out->image.empty());
    }
  }
}

TEST(RealFiles, VideoAndSidecarsHaveNoPreview) {
  const fs::path real = REAL_FIXTURES_OR_SKIP();
  for (const char* p : {"video/small_video.mp4", "video/P1000244.MOV", "xmp/IMG_5910.xmp"}) {
    SCOPED_TRACE(p);
    // Classified from the name alone, before the file is read. These kinds have no type hint, so
    // render_preview gets an empty one and no orientation.
    auto kind = kind::classify(p);
    ASSERT_TRUE(kind);
    auto out = render_file(real / p, *kind, std::nullopt, 320);
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().kind, ErrorKind::NoData);
  }
}

}  // namespace
}  // namespace brisolt::imaging
