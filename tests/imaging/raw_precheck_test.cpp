// Raw data that LibRaw decodes through its own JPEG set-up is decoded here first: whole data develops,
// cut or damaged data is refused, and the refusal keeps the decoder's reason for the log.
#include <gtest/gtest.h>

#include <string>

#include "imaging/decode.h"
#include "imaging/kind.h"
#include "imaging/render.h"
#include "metadata/dng_builder.h"
#include "support/imaging_fixtures.h"
#include "support/metadata_tiff_writer.h"

namespace brisolt::imaging {
namespace {

using testing::Bytes;

std::string size_text(const Rgb8& image) { return std::to_string(image.width) + "x" + std::to_string(image.height); }

Bytes cut(Bytes b, double fraction) {
  b.resize(static_cast<std::size_t>(static_cast<double>(b.size()) * fraction));
  return b;
}

// Cut 100 bytes after the first start of a JPEG stream.
Bytes cut_inside_first_jpeg(Bytes b) {
  for (std::size_t i = 0; i + 3 < b.size(); ++i)
    if (b[i] == 0xFF && b[i + 1] == 0xD8 && b[i + 2] == 0xFF) {
      b.resize(i + 100);
      break;
    }
  return b;
}

// The JPEG stream of a one-strip file, its bytes overwritten from the middle on (the length stays).
Bytes garbled_after(Bytes b, std::size_t from) {
  for (std::size_t i = from; i < b.size(); ++i) b[i] = static_cast<unsigned char>(i * 7919);
  return b;
}

TEST(RawPrecheck, EachJpegLoaderDevelopsWholeDataAndRefusesCutOrDamagedData) {
  const auto picture = testing::gradient_rgb(848, 488);
  const Bytes kodak = testing::kodak_dc120_raw(picture);
  // A lossy DNG as a camera raw decoder reads it: with its version, sample size and camera. Six tiles: LibRaw
  // takes a DNG of four tiles for a Sinar four-shot file.
  metadata::testing::DngSpec spec;
  spec.width = 96;
  spec.height = 64;
  spec.after = [](brisolt::testing::TiffWriter& w, int image) {
    w.u8s(0, 50706, {1, 4, 0, 0});
    w.shorts(image, 258, {8, 8, 8});
    w.ascii(0, 271, "Brisolt");
    w.ascii(0, 272, "Test");
    w.ascii(0, 50708, "Brisolt Test");
  };
  const Bytes lossy_dng = metadata::testing::build_dng(spec);
  metadata::testing::DngSpec damaged_spec = spec;
  // Every tile damaged: a whole tile would be found as an embedded picture.
  damaged_spec.tile_override = [](std::size_t) -> std::optional<metadata::testing::Bytes> {
    metadata::testing::Bytes junk = {0xFF, 0xD8, 0xFF, 0xDB, 0x00, 0x43};
    junk.resize(300, 0x5A);
    return junk;
  };
  const Bytes lossy_damaged = metadata::testing::build_dng(damaged_spec);
  struct Case {
    std::string name;
    Bytes bytes;
    std::string hint_name;
    std::string result;  // the decoded size, or the start of the decoder's refusal
  };
  const Case cases[] = {
      // Kodak's JPEG raws store the stream with each pair of bytes swapped (it starts D8 FF).
      {"kodak jpeg raw whole", kodak, "a.kdc", "1301x976"},
      {"kodak jpeg raw cut to half", cut(kodak, 0.5), "a.kdc", "decode: raw image data ends before"},
      {"kodak jpeg raw with its stream garbled", garbled_after(kodak, kodak.size() / 2), "a.kdc",
       "decode: raw image JPEG data is corrupt"},
      {"lossy dng whole", lossy_dng, "a.dng", "96x64"},
      {"lossy dng cut inside its first tile", cut_inside_first_jpeg(lossy_dng), "a.dng",
       "decode: raw image data ends before"},
      {"lossy dng with a damaged tile", lossy_damaged, "a.dng", "decode: raw image JPEG data is corrupt"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DecodeOptions options;
    options.hint = kind::type_hint(c.hint_name);
    auto out = decode(c.bytes, options);
    const std::string got = out ? size_text(*out) : out.error().display();
    EXPECT_TRUE(got.starts_with(c.result)) << got;
  }
}

// A raw that gives no picture is NoData to the interface, and its log line says why the decoder refused it.
TEST(RawPrecheck, NoDataKeepsTheDecodersReasonForTheLog) {
  const Bytes kodak = testing::kodak_dc120_raw(testing::gradient_rgb(848, 488));
  auto out = render::render_preview(FileKind::Raw, cut(kodak, 0.5), kind::type_hint("a.kdc"), 1, 320);
  ASSERT_FALSE(out) << size_text(out->image);
  EXPECT_EQ(out.error().display(), "no previewable image data");
  EXPECT_TRUE(out.error().logged().starts_with("no previewable image data (decode: raw image data ends before"))
      << out.error().logged();
}

}  // namespace
}  // namespace brisolt::imaging
