#include <turbojpeg.h>

#include <algorithm>
#include <memory>
#include <string>

#include "imaging/internal/codecs.h"
#include "imaging/internal/turbojpeg_handles.h"
#include "imaging/jpeg_segments.h"
#include "imaging/pixels.h"

namespace brisolt::imaging::internal {
namespace {

// The DCT scale rounds sizes up; the final size comes from the original's, so the aspect holds.
Rgb8 fitted(Rgb8 image, int width, int height, std::uint32_t want_edge) {
  if (want_edge == 0) return image;
  auto [w, h] = fit_size(static_cast<std::uint32_t>(width), static_cast<std::uint32_t>(height), want_edge);
  w = std::min(w, image.width);
  h = std::min(h, image.height);
  if (w == image.width && h == image.height) return image;
  return resize_area(image, w, h);
}

// Where the first scan's entropy-coded data starts; 0 when the stream has no scan header.
std::size_t scan_start(std::span<const std::uint8_t> b) {
  JpegSegments segments(b);
  while (auto s = segments.next()) {
    if (!s->whole()) return 0;
    if (s->marker == 0xDA) return s->end();
  }
  return 0;
}

// Every 8x8 block of the first component costs at least one bit of scan data (its DC code), so
// data shorter than that cannot hold the declared picture; the decoder would fill it with grey.
std::optional<Error> check_backed(std::span<const std::uint8_t> b, int width, int height) {
  const std::size_t start = scan_start(b);
  const std::uint64_t present = start == 0 ? 0 : b.size() - start;
  const std::uint64_t blocks = ((std::uint64_t(width) + 7) / 8) * ((std::uint64_t(height) + 7) / 8);
  if (present * 8 < blocks)
    return Error::decode("JPEG scan data of " + std::to_string(present) + " bytes is too short for " +
                         std::to_string(width) + "x" + std::to_string(height) + " pixels");
  return std::nullopt;
}

// The most bytes of DCT coefficients a decode may hold: progressive data is decoded into a buffer
// of every block's coefficients (128 bytes a block), whatever the output scale, and one bit of
// scan data per block is enough to declare them.
constexpr std::uint64_t kCoefficientBytes = std::uint64_t{192} << 20;

std::optional<Error> check_coefficients(std::span<const std::uint8_t> b, int width, int height) {
  JpegSegments segments(b);
  while (auto s = segments.next()) {
    if (s->marker == 0xDA) return std::nullopt;
    if (s->marker != 0xC2 || !s->whole() || s->data.size() < 6) continue;
    const unsigned n = s->data[5];
    if (s->data.size() < 6 + 3 * std::size_t{n}) return std::nullopt;
    unsigned hmax = 1, vmax = 1;
    for (unsigned c = 0; c < n; ++c) {
      hmax = std::max(hmax, unsigned(s->data[7 + 3 * c] >> 4));
      vmax = std::max(vmax, unsigned(s->data[7 + 3 * c] & 15));
    }
    std::uint64_t blocks = 0;
    for (unsigned c = 0; c < n; ++c) {
      const unsigned h = std::max(1u, unsigned(s->data[7 + 3 * c] >> 4)),
                     v = std::max(1u, unsigned(s->data[7 + 3 * c] & 15));
      const std::uint64_t cw = (std::uint64_t(width) * h + hmax - 1) / hmax,
                          ch = (std::uint64_t(height) * v + vmax - 1) / vmax;
      blocks += ((cw + 7) / 8) * ((ch + 7) / 8);
    }
    if (blocks * 128 > kCoefficientBytes)
      return Error::decode("progressive JPEG of " + std::to_string(width) + "x" + std::to_string(height) +
                           " pixels needs " + std::to_string(blocks * 128 >> 20) + " MB of coefficients to decode");
    return std::nullopt;
  }
  return std::nullopt;
}

}  // namespace

std::expected<Rgb8, Error> decode_jpeg(std::span<const std::uint8_t> bytes, std::uint32_t want_edge,
                                       std::uint64_t max_pixels, Colour* colour, bool strict) {
  if (bytes.empty()) return std::unexpected(Error::decode("empty JPEG data"));
  tjhandle h = decompressor();
  if (!h) return std::unexpected(Error::decode("cannot start the JPEG decoder"));
  if (bytes.size() > 0xFFFFFFFFu) return std::unexpected(Error::decode("JPEG data too large"));
  const auto size = static_cast<unsigned long>(bytes.size());
  int width = 0, height = 0, subsamp = 0, colorspace = 0;
  if (tjDecompressHeader3(h, bytes.data(), size, &width, &height, &subsamp, &colorspace) != 0) {
    Error e = Error::decode(tjGetErrorStr2(h));
    discard_decompressor();
    return std::unexpected(e);
  }
  if (width <= 0 || height <= 0) return std::unexpected(Error::decode("JPEG has no pixels"));
  if (auto e = check_pixels(static_cast<std::uint64_t>(width), static_cast<std::uint64_t>(height), max_pixels))
    return std::unexpected(*e);
  if (auto e = check_backed(bytes, width, height)) return std::unexpected(*e);
  if (auto e = check_coefficients(bytes, width, height)) return std::unexpected(*e);

  // The smallest DCT scale that still gives at least want_edge on the long edge.
  tjscalingfactor chosen{1, 1};
  if (want_edge > 0) {
    int count = 0;
    const tjscalingfactor* factors = tjGetScalingFactors(&count);
    const int long_edge = std::max(width, height);
    int best = long_edge;
    for (int i = 0; factors && i < count; ++i) {
      const auto& f = factors[i];
      if (f.num > f.denom) continue;
      const int scaled = TJSCALED(long_edge, f);
      if (scaled >= static_cast<std::int64_t>(want_edge) && scaled < best) {
        best = scaled;
        chosen = f;
      }
    }
  }
  const int sw = TJSCALED(width, chosen), sh = TJSCALED(height, chosen);
  const bool cmyk = colorspace == TJCS_CMYK || colorspace == TJCS_YCCK;
  const int pf = cmyk ? TJPF_CMYK : TJPF_RGB;
  const std::size_t bpp = cmyk ? 4 : 3;

  Rgb8 out;
  std::vector<std::uint8_t> buffer;
  try {
    buffer = pixel_buffer(static_cast<std::size_t>(sw) * static_cast<std::size_t>(sh) * bpp);
  } catch (const std::bad_alloc&) {
    return std::unexpected(
        Error::decode("out of memory for a " + std::to_string(width) + "x" + std::to_string(height) + " JPEG"));
  }
  if (tjDecompress2(h, bytes.data(), size, buffer.data(), sw, 0, sh, pf, 0) != 0) {
    // A warning (such as data ending early) still leaves a usable picture, unless the caller
    // wants only whole ones.
    if (tjGetErrorCode(h) == TJERR_WARNING && !strict) codec_warning("jpeg", tjGetErrorStr2(h));
    if (tjGetErrorCode(h) != TJERR_WARNING || strict) {
      Error e = Error::decode(tjGetErrorStr2(h));
      discard_decompressor();
      return std::unexpected(e);
    }
  }
  out.width = static_cast<std::uint32_t>(sw);
  out.height = static_cast<std::uint32_t>(sh);
  if (!cmyk) {
    if (colour) colour->icc = jpeg_icc(bytes);
    out.pixels = std::move(buffer);
    return fitted(std::move(out), width, height, want_edge);
  }
  // Adobe writes CMYK JPEGs inverted, which is what nearly every CMYK JPEG in the wild is.
  out.pixels = pixel_buffer(std::size_t{out.width} * out.height * 3);
  const std::size_t n = std::size_t{out.width} * out.height;
  for (std::size_t i = 0; i < n; ++i) {
    const std::uint8_t* s = &buffer[i * 4];
    const unsigned k = s[3];
    out.pixels[i * 3 + 0] = static_cast<std::uint8_t>((s[0] * k + 127) / 255);
    out.pixels[i * 3 + 1] = static_cast<std::uint8_t>((s[1] * k + 127) / 255);
    out.pixels[i * 3 + 2] = static_cast<std::uint8_t>((s[2] * k + 127) / 255);
  }
  return fitted(std::move(out), width, height, want_edge);
}

}  // namespace brisolt::imaging::internal
