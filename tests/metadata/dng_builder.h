// Lightroom-style smart previews built for tests: lossy linear raw images in JPEG tiles
// (TurboJPEG) inside a DNG laid out by the TIFF writer, with colour tags and opcode lists.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

#include "support/metadata_tiff_writer.h"

namespace brisolt::metadata::testing {

using Bytes = std::vector<std::uint8_t>;

// One MapPolynomial opcode: planes [plane, plane + planes) get these coefficients.
struct MapPolynomial {
  MapPolynomial(std::uint32_t p, std::uint32_t n, std::vector<double> c, std::optional<std::uint32_t> d = std::nullopt,
                std::optional<std::uint32_t> bytes = std::nullopt)
      : plane(p), planes(n), coefficients(std::move(c)), degree(d), param_bytes(bytes) {}
  std::uint32_t plane = 0;
  std::uint32_t planes = 3;
  std::vector<double> coefficients;
  std::optional<std::uint32_t> degree;       // written degree, by default coefficients.size() - 1
  std::optional<std::uint32_t> param_bytes;  // written parameter byte count, by default exact
};
// The big-endian OpcodeList2 bytes: a count, then the opcodes (other ids as 4-byte no-ops).
Bytes opcode_list(const std::vector<MapPolynomial>& maps, std::uint32_t extra_opcode_id = 0);

struct DngSpec {
  bool little = true;
  std::uint32_t width = 64, height = 48;
  std::uint32_t tile_w = 32, tile_h = 32;
  bool in_subifd = false;         // IFD0 a thumbnail, the raw image in a SubIFD
  bool bad_subifd_first = false;  // SubIFDs lists an unreadable offset before the image
  // Camera-space sample of image position (x, y).
  std::function<std::array<std::uint8_t, 3>(std::uint32_t, std::uint32_t)> pixel = [](std::uint32_t, std::uint32_t) {
    return std::array<std::uint8_t, 3>{40, 80, 56};
  };
  int jpeg_quality = 100;
  std::optional<Bytes> opcodes_chosen;
  std::optional<Bytes> opcodes_ifd0;
  std::optional<std::uint32_t> white_level;
  // Colour tags of IFD0; by default a two-illuminant camera with as-shot neutral (0.5, 1, 0.7).
  std::function<void(brisolt::testing::TiffWriter&, int)> colour;
  // Changes to the image directory, applied after the standard tags (first entry wins on lookup,
  // so tests that must replace a tag use `before`).
  std::function<void(brisolt::testing::TiffWriter&, int)> before;
  std::function<void(brisolt::testing::TiffWriter&, int)> after;
  // Replaces the JPEG of tile t (by index) when it returns bytes.
  std::function<std::optional<Bytes>(std::size_t)> tile_override;
};

void default_colour(brisolt::testing::TiffWriter& w, int ifd0);
Bytes build_dng(const DngSpec& spec);

}  // namespace brisolt::metadata::testing
