// Photo files for the import tests and benchmark: JPEGs made by TurboJPEG carrying a real EXIF
// block (make, model, capture time, orientation), small TIFF-structured "raw" files with EXIF,
// and file-time helpers.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace brisolt::testing {

struct CameraExif {
  std::optional<std::string> make;
  std::optional<std::string> model;
  std::optional<std::string> date_time_original;  // "YYYY:MM:DD HH:MM:SS"
  std::optional<int> orientation;
};

// The EXIF block (TIFF-structured, little-endian) holding the given fields.
std::vector<std::uint8_t> exif_block(const CameraExif& exif);

// A gradient JPEG of w × h (quality 90) with an APP1 EXIF segment right after SOI when any field
// is given. `seed` varies the picture so that files differ.
std::vector<std::uint8_t> camera_jpeg(const CameraExif& exif, std::uint32_t w, std::uint32_t h, std::uint32_t seed = 0,
                                      int quality = 90);

// A JPEG of the given RGB pixels with the EXIF segment (none when no field is given).
std::vector<std::uint8_t> jpeg_with_exif(const CameraExif& exif, const std::vector<std::uint8_t>& rgb, std::uint32_t w,
                                         std::uint32_t h, int quality = 90);

// A TIFF-structured file (as raw formats are) with the EXIF fields and no decodable image; the
// `filler` bytes make its contents unique.
std::vector<std::uint8_t> exif_only_raw(const CameraExif& exif, const std::string& filler);

void write_bytes(const std::filesystem::path& path, const std::vector<std::uint8_t>& bytes);
// Sets the modification time (seconds since 1970; negative is before it).
void set_mtime(const std::filesystem::path& path, std::int64_t seconds);

// The BLAKE3 hex of a file's bytes.
std::string file_b3(const std::filesystem::path& p);

// Every regular file under the folder, relative and sorted (empty when the folder is absent).
std::vector<std::string> tree(const std::filesystem::path& root);

}  // namespace brisolt::testing
