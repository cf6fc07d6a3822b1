// Finding the complete JPEG streams that cameras embed in raw files.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace brisolt::imaging {

struct EmbeddedJpeg {
  std::uint64_t offset = 0;  // first byte (the start-of-image marker)
  std::uint64_t length = 0;  // through the end-of-image marker inclusive
  std::uint16_t width = 0;   // from the last frame header of the stream
  std::uint16_t height = 0;

  std::uint32_t long_edge() const { return width > height ? width : height; }
  // The stream's bytes inside the file it was found in.
  std::span<const std::uint8_t> bytes(std::span<const std::uint8_t> file) const;
  friend bool operator==(const EmbeddedJpeg&, const EmbeddedJpeg&) = default;
};

namespace embedded {

using EmbeddedJpeg = imaging::EmbeddedJpeg;

// Complete, structurally valid JPEG streams (at least 512 bytes, a Huffman frame with non-zero
// size and scan data) in file order; streams nested inside an accepted one are not reported.
std::vector<EmbeddedJpeg> find_jpegs(std::span<const std::uint8_t> bytes);

// The stream with the greatest area; ties go to the longer, then to the later stream.
std::optional<EmbeddedJpeg> largest_jpeg(std::span<const std::uint8_t> bytes);

}  // namespace embedded
}  // namespace brisolt::imaging
