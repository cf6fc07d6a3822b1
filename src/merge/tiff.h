// The merged image as a 16-bit RGB TIFF file (baseline TIFF 6.0, little-endian, uncompressed).
#pragma once

#include <cstdio>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "merge/image.h"

namespace brisolt::merge {

// Descriptive texts of the merged file; absent ones leave their tags out.
struct Provenance {
  std::optional<std::string> make;
  std::optional<std::string> model;
  std::optional<std::string> date_time;
  std::optional<std::string> description;
};

struct FileCloser {
  void operator()(std::FILE* f) const {
    if (f) std::fclose(f);
  }
};
using UniqueFile = std::unique_ptr<std::FILE, FileCloser>;

// Rows per strip for an image width: about one megabyte per strip.
std::uint32_t tiff_rows_per_strip(std::uint32_t width);

// Writes the image to an open, empty, seekable file, which it takes over and closes. On failure
// returns the encoder's message; a partly written file is the caller's to remove.
[[nodiscard]] std::expected<void, std::string> write_tiff16(const RgbF32& image, UniqueFile file,
                                                            const Provenance& provenance);

// Writes the image to `path` so that it appears whole or not at all: a temporary file in the same
// folder, flushed to disk and renamed into place; the temporary file is removed on failure.
[[nodiscard]] std::expected<void, std::string> save_tiff16(const std::filesystem::path& path, const RgbF32& image,
                                                           const Provenance& provenance);

}  // namespace brisolt::merge
