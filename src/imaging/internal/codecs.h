// The per-format decoders behind decode(). Each gives the image as stored (no orientation) unless
// said otherwise, composited over black, and checks the declared size against max_pixels before
// allocating pixels. The pixels are in the file's own colours; when `colour` is given it receives
// the file's colour description (see to_srgb).
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string_view>

#include "imaging/embedded.h"
#include "imaging/error.h"
#include "imaging/image.h"
#include "imaging/internal/colour.h"

namespace brisolt::imaging::internal {

// want_edge > 0: the image comes out fitted inside want_edge, decoded at a reduced DCT scale.
// strict: a warning of the decoder (data cut short, corrupt data) fails the decode.
std::expected<Rgb8, Error> decode_jpeg(std::span<const std::uint8_t> bytes, std::uint32_t want_edge,
                                       std::uint64_t max_pixels, Colour* colour = nullptr, bool strict = false);
// PNG and TIFF: with want_edge > 0, a picture of more than whole_pixels is never held whole: it is
// reduced to fit inside want_edge while its rows are decoded.
std::expected<Rgb8, Error> decode_png(std::span<const std::uint8_t> bytes, std::uint64_t max_pixels,
                                      Colour* colour = nullptr, std::uint32_t want_edge = 0,
                                      std::uint64_t whole_pixels = kWholePixels);
std::expected<Rgb8, Error> decode_tiff(std::span<const std::uint8_t> bytes, std::uint64_t max_pixels,
                                       Colour* colour = nullptr, std::uint32_t want_edge = 0,
                                       std::uint64_t whole_pixels = kWholePixels);
// Reduced decodes of WebP come out already fitted inside want_edge.
std::expected<Rgb8, Error> decode_webp(std::span<const std::uint8_t> bytes, std::uint32_t want_edge,
                                       std::uint64_t max_pixels, Colour* colour = nullptr);
// The container's transforms (rotation, mirror, clean aperture) are applied. With want_edge > 0
// the picture comes out fitted inside want_edge; a picture too large to decode whole gives its
// thumbnail when that is large enough, else fails.
std::expected<Rgb8, Error> decode_heif(std::span<const std::uint8_t> bytes, std::uint64_t max_pixels,
                                       Colour* colour = nullptr, std::uint32_t want_edge = 0);
bool looks_like_heif(std::span<const std::uint8_t> bytes);
// apply_flip: turn the image per the raw file's own orientation.
std::expected<Rgb8, Error> decode_raw(std::span<const std::uint8_t> bytes, std::uint32_t want_edge, bool apply_flip,
                                      std::uint64_t max_pixels);

// The largest complete JPEG stream, counting also streams nested inside accepted ones.
std::optional<EmbeddedJpeg> largest_jpeg_nested(std::span<const std::uint8_t> bytes);

// The Orientation tag (1..8) of IFD0 of TIFF-structured data (an EXIF block or a TIFF file).
std::optional<std::uint8_t> tiff_orientation(std::span<const std::uint8_t> tiff);

// Size check shared by the decoders: a Decode error when width x height exceeds max_pixels.
std::optional<Error> check_pixels(std::uint64_t width, std::uint64_t height, std::uint64_t max_pixels);

// A codec's warning or error text, to the log at debug level (the libraries print nothing).
void codec_warning(std::string_view codec, std::string_view message);

// Premultiplies interleaved RGBA (or grey+alpha expanded) rows into RGB: composites over black.
void rgba_to_rgb_over_black(const std::uint8_t* rgba, std::size_t pixels, std::uint8_t* rgb);

}  // namespace brisolt::imaging::internal
