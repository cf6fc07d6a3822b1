// Image files made by real encoders for tests: JPEG (TurboJPEG) with an optional EXIF orientation,
// PNG (libpng), TIFF (libtiff), lossless WebP (libwebp), HEIC/AVIF (libheif, when its encoders are
// built in), a synthetic linear DNG that LibRaw reads, and fake raw files carrying JPEGs.
// Independent of brisolt_imaging so every library's tests can use them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace brisolt::testing {

using Bytes = std::vector<unsigned char>;

// Interleaved samples, `channels` per pixel (1 grey, 2 grey+alpha, 3 RGB, 4 RGBA), each 0..255
// for 8 bits or 0..65535 for 16 bits, rows from the top.
struct TestImage {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  int channels = 3;
  int bits = 8;
  std::vector<std::uint16_t> samples;
};

// The four quadrant colours of quadrant_rgb, upright: top-left, top-right, bottom-left, bottom-right.
struct Rgb {
  int r, g, b;
};
inline constexpr Rgb kTopLeft{220, 30, 30};        // red
inline constexpr Rgb kTopRight{30, 200, 30};       // green
inline constexpr Rgb kBottomLeft{30, 30, 220};     // blue
inline constexpr Rgb kBottomRight{230, 230, 230};  // white

// w x h RGB bytes in four flat quadrants, so any turn or mirror is told apart.
std::vector<std::uint8_t> quadrant_rgb(std::uint32_t w, std::uint32_t h);
// w x h RGB bytes of smooth gradients (a photo-like picture that compresses realistically).
std::vector<std::uint8_t> gradient_rgb(std::uint32_t w, std::uint32_t h, std::uint32_t seed = 0);

// The stored pixels that, turned upright per EXIF `orientation` (1..8), show `upright` (w x h RGB).
// The stored size is written to stored_w/stored_h (swapped for 5..8).
std::vector<std::uint8_t> stored_for_orientation(const std::vector<std::uint8_t>& upright, std::uint32_t w,
                                                 std::uint32_t h, int orientation, std::uint32_t& stored_w,
                                                 std::uint32_t& stored_h);

// A little-endian TIFF block holding only IFD0 with the Orientation tag (the EXIF payload).
Bytes exif_tiff_orientation(int orientation);

// Baseline JPEG of RGB pixels (4:2:0) with, when given, an APP1 EXIF block carrying the orientation.
Bytes write_jpeg(const std::vector<std::uint8_t>& rgb, std::uint32_t w, std::uint32_t h, int quality = 92,
                 std::optional<int> exif_orientation = std::nullopt);
// Progressive JPEG of RGB pixels (4:2:0).
Bytes write_jpeg_progressive(const std::vector<std::uint8_t>& rgb, std::uint32_t w, std::uint32_t h, int quality = 92);
// Greyscale JPEG of one byte per pixel.
Bytes write_jpeg_grey(const std::vector<std::uint8_t>& grey, std::uint32_t w, std::uint32_t h, int quality = 92);
// PNG of the image's channels and bit depth, with an eXIf orientation when given.
Bytes write_png(const TestImage& image, std::optional<int> exif_orientation = std::nullopt);
// TIFF (uncompressed, contiguous) of the image's channels and bit depth, with the Orientation tag when given.
Bytes write_tiff(const TestImage& image, std::optional<int> orientation = std::nullopt);
// Lossless WebP of RGB (channels 3) or RGBA (channels 4) bytes, with an EXIF orientation when given.
Bytes write_webp_lossless(const std::vector<std::uint8_t>& pixels, std::uint32_t w, std::uint32_t h, int channels,
                          std::optional<int> exif_orientation = std::nullopt);
// HEIC (HEVC) or AVIF (AV1) through libheif's encoders; none when libheif has no such encoder.
// With nclx_primaries, the image is tagged with those coded primaries and transfer (H.273).
std::optional<Bytes> write_heif(const std::vector<std::uint8_t>& rgb, std::uint32_t w, std::uint32_t h, bool avif,
                                int nclx_primaries = 0, int nclx_transfer = 0);
bool have_heif_encoder(bool avif);

// A DNG of linear RGB (16-bit, uncompressed, sRGB primaries, D65) that LibRaw develops back into
// roughly the given sRGB picture. `trailer` bytes are appended after the image data (for example
// an embedded JPEG).
Bytes write_dng(const std::vector<std::uint8_t>& rgb, std::uint32_t w, std::uint32_t h,
                std::optional<int> orientation = std::nullopt, const Bytes& trailer = {});

// A Kodak DC120 raw as LibRaw reads it (its JPEG loader): a TIFF whose one strip is a 848 x 488 JPEG of the
// given picture (3 x 8 bits, 848 x 488) with each pair of bytes swapped, as that camera writes it.
Bytes kodak_dc120_raw(const std::vector<std::uint8_t>& rgb);

// A made-up raw file no decoder recognises: a header and filler with the given JPEGs inside.
Bytes fake_raw(const std::vector<Bytes>& jpegs);

// Files of a few bytes that declare a huge picture (made from real encoder output, then edited):
// a PNG whose text chunk declares 1.7 GB, and a PNG, TIFF or JPEG whose header is rewritten to
// declare w x h while keeping the small file's data.
Bytes png_text_bomb();
Bytes with_declared_size(Bytes file, std::uint32_t w, std::uint32_t h);

// Pictures whose few bytes really decode to many pixels (the payload of a decompression bomb), made
// by the real encoders. Dark strokes on white: `stroke(x, y)` is true where a pixel is dark.
bool stroke(std::uint32_t x, std::uint32_t y);
// TIFF through libtiff with a COMPRESSION_* scheme: 1-bit min-is-white for the fax schemes, else
// 8-bit RGB (YCbCr for JPEG). rows_per_strip 0: the whole picture in one strip; tile > 0: tiles of
// that edge instead of strips.
Bytes write_tiff_coded(std::uint32_t w, std::uint32_t h, int compression, std::uint32_t rows_per_strip = 0,
                       std::uint32_t tile = 0);
// 1-bit grey PNG through libpng, Adam7-interlaced when asked.
Bytes write_png_1bit(std::uint32_t w, std::uint32_t h, bool interlaced = false);
// The stroke picture as w x h RGB bytes.
std::vector<std::uint8_t> stroke_rgb(std::uint32_t w, std::uint32_t h);
// A HEIF file with every 'ispe' (image spatial extent) box rewritten to declare w x h.
Bytes with_heif_extent(Bytes heif, std::uint32_t w, std::uint32_t h);

// TestImage helpers.
TestImage rgb_image(const std::vector<std::uint8_t>& rgb, std::uint32_t w, std::uint32_t h);

}  // namespace brisolt::testing
