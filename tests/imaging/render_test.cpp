/*
 * Checks the preview renderer: which decoder handles raw, HEIF, ordinary, video and sidecar input,
 * what size and orientation come out, and which error is reported. Inputs are built in memory and
 * passed to render_preview as spans, so their buffers must outlive the call. Recorder sits between
 * the renderer and the real platform decoder, which lets a test also pin how often and with which
 * arguments the platform was asked. The later tests take the encoding side: shrinking to an edge,
 * equal results from many threads, and striped encoding that matches a single pass.
 */
#include "imaging/render.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>

#include "image_checks.h"
#include "imaging/decode.h"
#include "imaging/platform.h"
#include "support/imaging_fixtures.h"

namespace brisolt::imaging {
namespace {

using testing::Bytes;

// The view does not own the bytes. A temporary passed here, as in render_span(jpeg_of(64, 48)),
// lives until the end of the full expression, which covers the render_preview call but nothing
// after it.
std::span<const std::uint8_t> render_span(const Bytes& b) { return {b.data(), b.size()}; }

// The real platform decoder, with a record of the calls made.
struct Recorder {
  int scaled = 0;
  int full = 0;
  std::vector<std::uint32_t> scaled_sizes;
  std::vector<bool> scaled_oriented;
  // Both callbacks capture this, so the Recorder must stay in place and outlive the Platform it
  // returns. The real decoder's results pass through unchanged.
  render::Platform platform() {
    return render::Platform{
        [this](std::span<const std::uint8_t> b, std::uint32_t max, std::optional<std::string_view> hint, bool apply) {
          ++scaled;
          scaled_sizes.push_back(max);
          scaled_oriented.push_back(apply);
          return platform::decode_scaled_checked(b, max, hint, apply);
        },
        [this](std::span<const std::uint8_t> b, std::optional<std::string_view> hint) {
          ++full;
          return platform::decode_full(b, hint);
        }};
  }
};

Bytes jpeg_of(std::uint32_t w, std::uint32_t h) { return testing::write_jpeg(testing::quadrant_rgb(w, h), w, h, 85); }

// A JPEG whose frame header claims 9-bit samples: structurally whole, refused by the decoder.
Bytes corrupt_jpeg(std::uint32_t w, std::uint32_t h) {
  Bytes b = jpeg_of(w, h);
  for (std::size_t i = 2; i + 4 < b.size(); ++i)
    if (b[i] == 0xFF && b[i + 1] == 0xC0) {
      // A baseline frame segment is FF C0, two length bytes, then the sample precision, so the
      // precision sits four bytes after the FF. Only this byte changes, and the segment lengths
      // still line up.
      b[i + 4] = 9;
      break;
    }
  return b;
}

// The first frame marker of a JPEG stream (C0 baseline, C2 progressive ...), or 0.
int frame_marker(const std::vector<std::uint8_t>& b) {
  std::size_t pos = 2;
  // Steps from segment to segment rather than scanning, so an FF Cx pair inside a payload is not
  // mistaken for a marker. Marker and length need four bytes.
  while (pos + 4 <= b.size() && b[pos] == 0xFF) {
    const int m = b[pos + 1];
    // C4, C8 and CC lie in the frame range but do not start a frame: they are Huffman tables, a
    // reserved code and arithmetic coding conditions.
    if (m >= 0xC0 && m <= 0xCF && m != 0xC4 && m != 0xC8 && m != 0xCC) return m;
    // The stored length counts its own two bytes but not the marker. A segment at 2 with length 16
    // therefore puts the next marker at 2 + 2 + 16 = 20.
    pos += 2 + ((b[pos + 2] << 8) | b[pos + 3]);
  }
  return 0;
}

// One row: a label, the arguments of one render_preview call, then the expected outcome. hint only
// views its text, which must outlive the table.
struct TreeCase {
  std::string name;
  FileKind kind;
  Bytes bytes;
  std::optional<std::string_view> hint;
  std::optional<std::uint8_t> orientation;
  std::uint32_t edge;
  // Expected outcome.
  std::string dims;  // empty: an error is expected
  bool full_size;
  std::optional<ErrorKind> error;
  int scaled_calls;
  int full_calls;
};

TEST(Render, DecisionTreeTable) {
  const auto dng_hint = std::optional<std::string_view>("com.adobe.raw-image");
  // A raw that LibRaw develops (600x400), carrying an embedded JPEG of 160x120.
  const Bytes dng_small_preview =
      testing::write_dng(testing::quadrant_rgb(600, 400), 600, 400, std::nullopt, jpeg_of(160, 120));
  // For an edge of 320 the threshold is 320 * 0.9 = 288, so a 288 pixel preview costs no platform
  // call, while 287 is used only after a scaled and a full platform decode. For 2048 it is 1843.2,
  // which 1616 misses. Orientations 6 and 8 exchange the sides, so the 640x480 preview comes out
  // as 480x640 and the developed 600x400 as 400x600. full_size is expected only for ordinary
  // images whose long edge is below the target.
  const TreeCase cases[] = {
      // Raw files: the embedded JPEG is used when it reaches 90 percent of the edge.
      {"raw, preview 1616 for 320: embedded, no platform decode", FileKind::Raw,
       testing::fake_raw({jpeg_of(1616, 1080)}), std::nullopt, std::nullopt, 320, "1616x1080", false, std::nullopt, 0,
       0},
      {"raw, preview 288 for 320: exactly at the threshold", FileKind::Raw, testing::fake_raw({jpeg_of(288, 192)}),
       std::nullopt, std::nullopt, 320, "288x192", false, std::nullopt, 0, 0},
      {"raw, preview 287 for 320: platform tried first", FileKind::Raw, testing::fake_raw({jpeg_of(287, 192)}),
       std::nullopt, std::nullopt, 320, "287x192", false, std::nullopt, 1, 1},
      {"raw, preview 1616 for 2048: platform tried first, then embedded", FileKind::Raw,
       testing::fake_raw({jpeg_of(1616, 1080)}), std::nullopt, std::nullopt, 2048, "1616x1080", false, std::nullopt, 1,
       1},
      {"raw, the largest of two previews, turned by the caller", FileKind::Raw,
       testing::fake_raw({jpeg_of(160, 120), jpeg_of(640, 480)}), std::nullopt, 6, 320, "480x640", false, std::nullopt,
       0, 0},
      {"raw, chosen preview corrupt: decode error, no platform decode", FileKind::Raw,
       testing::fake_raw({corrupt_jpeg(640, 480)}), std::nullopt, std::nullopt, 320, "", false, ErrorKind::Decode, 0,
       0},
      {"raw, no preview, unreadable: no data", FileKind::Raw, testing::fake_raw({}), std::nullopt, std::nullopt, 320,
       "", false, ErrorKind::NoData, 1, 1},
      {"raw, preview under 512 bytes is not a preview", FileKind::Raw, testing::fake_raw({Bytes(100, 0xAB)}),
       std::nullopt, std::nullopt, 320, "", false, ErrorKind::NoData, 1, 1},
      {"raw developed by the platform, scaled decode big enough", FileKind::Raw, dng_small_preview, dng_hint,
       std::nullopt, 320, "320x213", false, std::nullopt, 1, 0},
      {"raw developed: scaled too small, full decode larger than the preview", FileKind::Raw, dng_small_preview,
       dng_hint, 8, 2048, "400x600", false, std::nullopt, 1, 1},
      // Ordinary images: scaled platform decode up to 4096, the whole file above.
      {"image 300x200 for 320: full size", FileKind::Image, jpeg_of(300, 200), std::nullopt, std::nullopt, 320,
       "300x200", true, std::nullopt, 1, 0},
      {"image 320x200 for 320: long edge equals the target, not full size", FileKind::Image, jpeg_of(320, 200),
       std::nullopt, std::nullopt, 320, "320x200", false, std::nullopt, 1, 0},
      {"image 640x480 for 320: reduced", FileKind::Image, jpeg_of(640, 480), std::nullopt, std::nullopt, 320, "320x240",
       false, std::nullopt, 1, 0},
      {"image for 4096 takes the scaled decode", FileKind::Image, jpeg_of(640, 480), std::nullopt, std::nullopt, 4096,
       "640x480", true, std::nullopt, 1, 0},
      {"image for 4097 is decoded whole", FileKind::Image, jpeg_of(640, 480), std::nullopt, std::nullopt, 4097,
       "640x480", true, std::nullopt, 0, 0},
      {"image turned by the caller's orientation", FileKind::Image, jpeg_of(400, 300), std::nullopt, 6, 320, "240x320",
       false, std::nullopt, 1, 0},
      {"image with orientation 0 unchanged", FileKind::Image, jpeg_of(400, 300), std::nullopt, 0, 4097, "400x300", true,
       std::nullopt, 0, 0},
      {"image with orientation 9 unchanged", FileKind::Image, jpeg_of(400, 300), std::nullopt, 9, 4097, "400x300", true,
       std::nullopt, 0, 0},
      {"unreadable image: decode error after the platform failed", FileKind::Image, Bytes{'j', 'u', 'n', 'k'},
       std::nullopt, std::nullopt, 320, "", false, ErrorKind::Decode, 1, 0},
      {"unreadable image above 4096: decode error at once", FileKind::Image, Bytes{'j', 'u', 'n', 'k'}, std::nullopt,
       std::nullopt, 5000, "", false, ErrorKind::Decode, 0, 0},
      // HEIF: the platform alone; failure is no data.
      {"heif unreadable: no data", FileKind::Heif, Bytes{'j', 'u', 'n', 'k'}, "public.heic", std::nullopt, 320, "",
       false, ErrorKind::NoData, 1, 0},
      // Video and sidecars never decode.
      {"video", FileKind::Video, jpeg_of(64, 48), std::nullopt, std::nullopt, 320, "", false, ErrorKind::NoData, 0, 0},
      {"sidecar", FileKind::Sidecar, jpeg_of(64, 48), std::nullopt, std::nullopt, 320, "", false, ErrorKind::NoData, 0,
       0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Recorder rec;
    auto out = render::render_preview(c.kind, render_span(c.bytes), c.hint, c.orientation, c.edge, rec.platform());
    if (c.error) {
      ASSERT_FALSE(out) << dims(out->image);
      EXPECT_EQ(out.error().kind, *c.error);
    } else {
      ASSERT_TRUE(out) << out.error();
      EXPECT_EQ(dims(out->image), c.dims);
      EXPECT_EQ(out->full_size, c.full_size);
    }
    // Checked for errors as well as pictures: a corrupt embedded preview must fail with both
    // counts at 0, which shows that the platform was not tried as a fallback.
    EXPECT_EQ(rec.scaled, c.scaled_calls);
    EXPECT_EQ(rec.full, c.full_calls);
    // The scaled decoder gets the asked edge itself, even if the source is smaller: the 640x480
    // image for 4096 is requested with 4096.
    for (std::uint32_t size : rec.scaled_sizes) EXPECT_EQ(size, c.edge);
  }
}

// The platform decodes ordinary images with the image library's own decoders: after its scaled
// decode failed on the bytes, the same decoder is not run on them again. A platform that cannot
// give the image at all (no data) still leaves the whole decode to the image library.
TEST(Render, AFailedScaledDecodeOfAnOrdinaryImageIsFinal) {
  const Bytes png = testing::write_png(testing::rgb_image(testing::quadrant_rgb(64, 48), 64, 48));
  struct Case {
    std::string name;
    Bytes bytes;
    Error platform_failure;
    std::string result;  // the display text of the error, or the rendered size
  };
  // The first two rows hold valid files, so the refusal can only come from the fake platform and
  // must be passed on word for word. The third holds the same PNG but reports no data, so the
  // image library decodes it, and 64 is already below 320.
  const Case cases[] = {
      {"png refused by the platform's decoder", png, Error::decode("refused"), "decode: refused"},
      {"jpeg refused by the platform's decoder", jpeg_of(64, 48), Error::decode("refused"), "decode: refused"},
      {"png the platform gives no image of", png, Error::no_data(), "64x48"},
      {"png text chunk of 1.7 GB", testing::png_text_bomb(), Error::no_data(),
       "decode: PNG chunk tEXt of 1717986918 bytes runs past the end of the data"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    int scaled = 0;
    const render::Platform failing{[&](std::span<const std::uint8_t>, std::uint32_t, std::optional<std::string_view>,
                                       bool) -> std::expected<Rgb8, Error> {
                                     ++scaled;
                                     return std::unexpected(c.platform_failure);
                                   },
                                   [](std::span<const std::uint8_t>,
                                      std::optional<std::string_view>) -> std::optional<Rgb8> { return std::nullopt; }};
    auto out = render::render_preview(FileKind::Image, render_span(c.bytes), std::nullopt, std::nullopt, 320, failing);
    EXPECT_EQ(scaled, 1);
    EXPECT_EQ(out ? dims(out->image) : out.error().display(), c.result);
  }
  // The real platform on the bomb: one decode, the decoder's own reason.
  Recorder rec;
  const Bytes bomb = testing::png_text_bomb();
  auto out =
      render::render_preview(FileKind::Image, render_span(bomb), std::nullopt, std::nullopt, 320, rec.platform());
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().display(), "decode: PNG chunk tEXt of 1717986918 bytes runs past the end of the data");
  EXPECT_EQ(rec.scaled, 1);
}

TEST(Render, WhoAppliesTheOrientation) {
  // Raw and HEIF ask the platform to turn the picture; ordinary images turn it with the caller's value.
  Recorder raw_rec, image_rec, heif_rec;
  const auto dng = testing::write_dng(testing::quadrant_rgb(64, 48), 64, 48);
  ASSERT_TRUE(
      render::render_preview(FileKind::Raw, render_span(dng), "com.adobe.raw-image", 1, 32, raw_rec.platform()));
  ASSERT_TRUE(
      render::render_preview(FileKind::Image, render_span(jpeg_of(64, 48)), std::nullopt, 1, 32, image_rec.platform()));
  (void)!render::render_preview(FileKind::Heif, render_span(jpeg_of(64, 48)), "public.heic", 1, 32,
                                heif_rec.platform());
  // Comparing whole vectors pins the number of scaled calls to one as well as the flag. The HEIF
  // render is fed JPEG bytes and its result discarded, because only the flag matters.
  EXPECT_EQ(raw_rec.scaled_oriented, std::vector<bool>{true});
  EXPECT_EQ(image_rec.scaled_oriented, std::vector<bool>{false});
  EXPECT_EQ(heif_rec.scaled_oriented, std::vector<bool>{true});
}

TEST(Render, JpegInEveryOrientationRendersUpright) {
  const std::uint32_t w = 120, h = 80;
  const auto upright = testing::quadrant_rgb(w, h);
  for (int o = 1; o <= 8; ++o) {
    SCOPED_TRACE("orientation " + std::to_string(o));
    std::uint32_t sw = 0, sh = 0;
    // sw and sh are filled in by the call. Orientations 5 to 8 exchange the sides, so an upright
    // 120x80 picture is stored as 80x120 there.
    const auto stored = testing::stored_for_orientation(upright, w, h, o, sw, sh);
    const auto jpeg = testing::write_jpeg(stored, sw, sh, 92, o);
    // The tag has to read back as o first, so that the value given to the renderer agrees with the
    // one in the file.
    ASSERT_EQ(embedded_orientation(render_span(jpeg)), o);
    // The edges cover a real reduction, a target larger than the picture, and one above 4096,
    // where the whole file is decoded.
    for (std::uint32_t edge : {64u, 320u, 5000u}) {
      SCOPED_TRACE("edge " + std::to_string(edge));
      auto out =
          render::render_preview(FileKind::Image, render_span(jpeg), std::nullopt, static_cast<std::uint8_t>(o), edge);
      ASSERT_TRUE(out) << out.error();
      // 80 * 64 / 120 is 42.67, rounded to 43. The other two edges exceed 120, so the picture
      // keeps its size.
      EXPECT_EQ(dims(out->image), edge == 64 ? "64x43" : "120x80");
      EXPECT_TRUE(upright_quadrants(out->image));
    }
  }
}

TEST(Render, HeifAndAvifRenderThroughThePlatform) {
  for (bool avif : {false, true}) {
    SCOPED_TRACE(avif ? "avif" : "heic");
    auto file = testing::write_heif(testing::quadrant_rgb(128, 96), 128, 96, avif);
    // GTEST_SKIP returns from the test, so without an HEVC encoder the AVIF round is not reached
    // either.
    if (!file) GTEST_SKIP() << "libheif has no " << (avif ? "AV1" : "HEVC") << " encoder";
    // Orientation 6 acts as a probe: had it been applied, the result would be 48x64 with its
    // quadrants turned.
    auto out = render::render_preview(FileKind::Heif, render_span(*file), avif ? "public.avif" : "public.heic", 6, 64);
    ASSERT_TRUE(out) << out.error();
    EXPECT_EQ(dims(out->image), "64x48");  // the caller's orientation is not used for HEIF
    EXPECT_FALSE(out->full_size);
    EXPECT_TRUE(upright_quadrants(out->image));
  }
}

TEST(Render, RenderJpegShrinksButNeverEnlarges) {
  struct Case {
    std::uint32_t w, h, edge;
    std::string dims;
  };
  // 4000 * 320 / 6000 = 213.3 gives 213, and 200 * 100 / 300 = 66.7 gives 67. For 5000x2 the short
  // side would be 0.13, so it is held at 1 instead of vanishing.
  const Case cases[] = {
      {6000, 4000, 320, "320x213"}, {300, 200, 320, "300x200"}, {320, 200, 320, "320x200"},
      {200, 300, 100, "67x100"},    {1, 1, 320, "1x1"},         {5000, 2, 320, "320x1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.w) + "x" + std::to_string(c.h) + " in " + std::to_string(c.edge));
    Rgb8 img(c.w, c.h);
    for (std::size_t i = 0; i < img.pixels.size(); ++i) img.pixels[i] = static_cast<std::uint8_t>(i * 31);
    auto jpeg = render::render_jpeg(img, c.edge, 78);
    ASSERT_TRUE(jpeg) << jpeg.error();
    auto back = decode(*jpeg);
    ASSERT_TRUE(back) << back.error();
    EXPECT_EQ(dims(*back), c.dims);
    EXPECT_EQ(frame_marker(*jpeg), 0xC0);  // baseline
  }
}

TEST(Render, RenderJpegKeepsThePicture) {
  Rgb8 img(640, 480);
  img.pixels = testing::quadrant_rgb(640, 480);
  for (int q : {78, 85, 92}) {
    auto jpeg = render::render_jpeg(img, 320, q);
    ASSERT_TRUE(jpeg);
    auto back = decode(*jpeg);
    ASSERT_TRUE(back);
    EXPECT_TRUE(upright_quadrants(*back, 12));
  }
  EXPECT_FALSE(render::render_jpeg(Rgb8{}, 320, 78));
}

TEST(Render, ManyThreadsRenderAtOnceWithEqualResults) {
  std::vector<std::pair<FileKind, Bytes>> files = {
      {FileKind::Image, jpeg_of(400, 300)},
      {FileKind::Image, testing::write_png(testing::rgb_image(testing::quadrant_rgb(200, 100), 200, 100))},
      {FileKind::Raw, testing::write_dng(testing::quadrant_rgb(120, 80), 120, 80)},
      {FileKind::Raw, testing::fake_raw({jpeg_of(400, 300)})},
  };
  if (auto heic = testing::write_heif(testing::quadrant_rgb(128, 96), 128, 96, false))
    files.push_back({FileKind::Heif, *heic});
  std::vector<Rgb8> expected;
  for (const auto& [kind, bytes] : files) {
    auto hint = kind == FileKind::Raw    ? std::optional<std::string_view>("com.adobe.raw-image")
                : kind == FileKind::Heif ? std::optional<std::string_view>("public.heic")
                                         : std::nullopt;
    auto out = render::render_preview(kind, render_span(bytes), hint, 1, 64);
    ASSERT_TRUE(out) << out.error();
    expected.push_back(out->image);
  }
  std::atomic<int> mismatches{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&, t] {
      for (int round = 0; round < 3; ++round)
        for (std::size_t i = 0; i < files.size(); ++i) {
          // The start is shifted by the thread's number, so different files are rendered side by
          // side. With five files, thread 7 begins at 7 % 5 = 2.
          const std::size_t k = (i + t) % files.size();
          const auto& [kind, bytes] = files[k];
          auto hint = kind == FileKind::Raw    ? std::optional<std::string_view>("com.adobe.raw-image")
                      : kind == FileKind::Heif ? std::optional<std::string_view>("public.heic")
                                               : std::nullopt;
          auto out = render::render_preview(kind, render_span(bytes), hint, 1, 64);
          if (!out || out->image != expected[k]) mismatches.fetch_add(1);
          if (out && !render::render_jpeg(out->image, 32, 78)) mismatches.fetch_add(1);
        }
    });
  // The threads hold references to files, expected and mismatches, so they must have ended before
  // the count is read and those go out of scope.
  for (auto& th : threads) th.join();
  EXPECT_EQ(mismatches.load(), 0);
}

// Large pictures are encoded in strips on the pool and joined with restart markers; the stream
// decodes to exactly the pixels of a single-pass encode at the same quality.
TEST(Render, StripedEncodeDecodesLikeASinglePass) {
  struct Case {
    std::uint32_t w, h;
  };
  // Each size has more than four million pixels, 1999x2002 just so with 4,001,998, and no height
  // is a multiple of 8, so the last block row is only partly filled.
  const Case cases[] = {{2600, 1700}, {2001, 2003}, {4000, 1001}, {1999, 2002}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.w) + "x" + std::to_string(c.h));
    Rgb8 image(c.w, c.h);
    image.pixels = testing::gradient_rgb(c.w, c.h, c.w);
    auto striped = render::encode_jpeg(image, 92);
    ASSERT_TRUE(striped) << striped.error();
    bool restarts = false;
    // FF DD is the marker that defines a restart interval. Inside the compressed scan an FF is
    // followed by 00 or a restart marker, so scan data cannot give a false hit.
    for (std::size_t i = 0; i + 1 < striped->size() && !restarts; ++i)
      restarts = (*striped)[i] == 0xFF && (*striped)[i + 1] == 0xDD;
    EXPECT_TRUE(restarts) << "no restart interval: not encoded in strips";
    const auto single = testing::write_jpeg(image.pixels, c.w, c.h, 92);
    auto a = decode(*striped);
    auto b = decode(std::span<const std::uint8_t>(single.data(), single.size()));
    ASSERT_TRUE(a) << a.error();
    ASSERT_TRUE(b) << b.error();
    EXPECT_EQ(dims(*a), dims(*b));
    // Equality is exact although JPEG is lossy: both streams are made from the same pixels at the
    // same quality, so a seam at a strip border would show as a difference.
    EXPECT_TRUE(a->pixels == b->pixels);
  }
}

TEST(Render, ErrorDisplayTexts) {
  EXPECT_EQ(Error::no_data().display(), "no previewable image data");
  EXPECT_EQ(Error::decode("Not a JPEG file").display(), "decode: Not a JPEG file");
  auto out = render::render_preview(FileKind::Raw, render_span(testing::fake_raw({corrupt_jpeg(640, 480)})),
                                    std::nullopt, std::nullopt, 320);
  ASSERT_FALSE(out);
  // rfind with position 0 can match only at the start, so this is a prefix test; the wording after
  // it is left open.
  EXPECT_EQ(out.error().display().rfind("decode: ", 0), 0u) << out.error();
}

}  // namespace
}  // namespace brisolt::imaging
