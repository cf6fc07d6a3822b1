// Real container files around test-built EXIF blocks, made by the real encoders: a JPEG
// (TurboJPEG) with an APP1 segment, a PNG (libpng) with an eXIf chunk, a WebP (libwebp, libwebpmux)
// with an EXIF chunk.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

namespace brisolt::metadata::testing {

using Bytes = std::vector<std::uint8_t>;

// A width × height RGB picture of a smooth gradient.
Bytes gradient(int width, int height);

Bytes encode_jpeg(std::span<const std::uint8_t> rgb, int width, int height, int quality = 90);
// The JPEG with an APP1 segment "Exif\0\0" + tiff right after SOI.
Bytes jpeg_with_exif(std::span<const std::uint8_t> tiff);
// The JPEG with an APP1 segment holding `payload` as it stands (for other prefixes).
Bytes jpeg_with_app1(std::span<const std::uint8_t> payload);
Bytes png_with_exif(std::span<const std::uint8_t> tiff);
Bytes png_plain();
Bytes webp_with_exif(std::span<const std::uint8_t> tiff);
Bytes webp_plain();

Bytes bytes_of(std::string_view text);

}  // namespace brisolt::metadata::testing
