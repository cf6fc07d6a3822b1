// Capture metadata from a photo file's EXIF block: when, with what, where, at what size and
// orientation. Pure functions of the file's bytes; nothing is reported: a file without usable
// EXIF yields no metadata, and a missing or malformed field is left empty.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "metadata/tiff.h"
#include "model/meta.h"

namespace brisolt::metadata::exif {

// Directory tags of the primary image.
inline constexpr std::uint16_t kExifIfdPointer = 34665;
inline constexpr std::uint16_t kGpsIfdPointer = 34853;

// The capture metadata of a file (JPEG, TIFF-based raw, HEIF/AVIF, PNG, WebP, or any file holding
// a little- or big-endian TIFF header with its first directory at 8 within its first MiB); none
// when no EXIF block can be found or parsed.
[[nodiscard]] std::optional<model::AssetMeta> read_exif(std::span<const std::uint8_t> bytes);

// The text of an ASCII field: the first string, UTF-8 with invalid sequences replaced, trimmed of
// white space and trailing NULs; none when absent, of another type or empty.
[[nodiscard]] std::optional<std::string> ascii(const tiff::Ifd& dir, std::uint16_t tag);

// One GPS coordinate from an unsigned-rational value tag (degrees, minutes, seconds) and a
// reference tag whose text starting with `negative` ('S' or 'W') negates it.
[[nodiscard]] std::optional<double> gps(const tiff::Ifd& dir, std::uint16_t value_tag, std::uint16_t ref_tag,
                                        char negative);

// An EXIF block located inside a container: the TIFF-structured bytes, owned when the container
// had to copy them out (HEIF items, inflated PNG text chunks).
struct Block {
  std::vector<std::uint8_t> owned;
  std::span<const std::uint8_t> tiff;
};

// The EXIF block of a JPEG (APP1 "Exif"), TIFF, HEIF/AVIF (libheif's Exif item), PNG (eXIf, else
// an ImageMagick "Raw profile type exif" text chunk) or WebP (EXIF chunk); none when the bytes are
// none of these or hold no block. The fallback scan of read_exif is not applied here.
[[nodiscard]] std::optional<Block> find_container_block(std::span<const std::uint8_t> bytes);

// EXIF date-time text "YYYY:MM:DD HH:MM:SS" (later characters ignored), to the second; none when
// it does not name a real calendar date with hour < 24 and minute and second < 60.
[[nodiscard]] std::optional<model::CaptureTime> parse_datetime(std::span<const std::uint8_t> text);

// An offset text "+HH:MM" / "-HH:MM" in minutes; none when malformed.
[[nodiscard]] std::optional<std::int16_t> parse_offset(std::string_view text);

// Exposure time in seconds as display text: "1/250", "2.5", "30".
[[nodiscard]] std::string exposure_text(double seconds);

}  // namespace brisolt::metadata::exif
