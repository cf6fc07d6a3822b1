// Decoding any supported photo file to 8-bit sRGB RGB: JPEG (TurboJPEG, DCT-scaled when reducing),
// PNG, TIFF, WebP, HEIF/AVIF (libheif) and camera raw (LibRaw). This is the layer that stands in
// for the platform image decoder; other libraries call it directly.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string_view>
#include <utility>

#include "imaging/error.h"
#include "imaging/image.h"

namespace brisolt::imaging {

// What the bytes are, by their content.
enum class Format : std::uint8_t { Jpeg, Png, Tiff, Webp, Heif, Unknown };

Format sniff(std::span<const std::uint8_t> bytes);

struct DecodeOptions {
  // 0: the whole image at its own size. Otherwise the image is reduced (never enlarged) so that
  // its long edge is at most max_edge, decoding at a reduced scale where the codec can.
  std::uint32_t max_edge = 0;
  // Turn the image upright by the file's own orientation (EXIF in JPEG/PNG/WebP/TIFF, the raw
  // file's flip). HEIF's container transforms (rotation, mirror, crop) are always applied.
  bool apply_orientation = false;
  // A type hint of kind::type_hint. A raw hint sends TIFF-structured data to the raw decoder;
  // data recognised as JPEG, PNG, WebP or HEIF is decoded as such whatever the hint says.
  std::optional<std::string_view> hint;
  // Colours are converted to sRGB from the file's embedded profile or coded description. Off:
  // the file's own values, for comparing with another tool's conversion.
  bool to_srgb = true;
  // Files declaring more pixels than this fail with a Decode error before any pixel is allocated.
  std::uint64_t max_pixels = kMaxPixels;
  // Data the decoder only warns about (cut short, corrupt entropy data) fails too: for files of our
  // own, such as cached previews, which are whole or damaged.
  bool strict = false;
  // With max_edge > 0, pictures of more pixels than this are reduced while they are decoded and
  // are never held whole.
  std::uint64_t whole_pixels = kWholePixels;
};

// Transparent areas come out black (the image is composited over black); colours come out in
// sRGB. Errors are
// ErrorKind::Decode with the codec's message; nothing is logged.
[[nodiscard]] std::expected<Rgb8, Error> decode(std::span<const std::uint8_t> bytes, const DecodeOptions& options = {});

// Reads the file and decodes it; without a hint in `options` the hint comes from the extension.
// A file that cannot be read gives ErrorKind::Io.
[[nodiscard]] std::expected<Rgb8, Error> decode_file(const std::filesystem::path& path, DecodeOptions options = {});

// Reads a whole file into memory; ErrorKind::Io with the path on failure.
[[nodiscard]] std::expected<std::vector<std::uint8_t>, Error> read_file(const std::filesystem::path& path);

// (width, height) that JPEG, PNG, WebP or TIFF (IFD0) data declares in its header; none when the
// header is not among the bytes given or a side is 0. The first few kilobytes of most files suffice.
std::optional<std::pair<std::uint32_t, std::uint32_t>> declared_size(std::span<const std::uint8_t> bytes);

// The file's own orientation tag (1..8) for JPEG/PNG/WebP/TIFF data; none when absent or invalid.
std::optional<std::uint8_t> embedded_orientation(std::span<const std::uint8_t> bytes);

}  // namespace brisolt::imaging
