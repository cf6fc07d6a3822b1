// Turning decoded pixels into sRGB from the colour description their file carries: an embedded
// ICC profile, or the coded primaries and transfer function of a HEIF/AVIF nclx box.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "imaging/image.h"

namespace brisolt::imaging::internal {

// Coded colour description (ITU-T H.273 code points).
struct Nclx {
  std::uint16_t primaries = 2;  // 2: unspecified
  std::uint16_t transfer = 2;
  // The primaries as chromaticities (red, green, blue, white: x then y each).
  float xy[8] = {};
};

// What a decoder found about the colours of its pixels; empty means sRGB.
struct Colour {
  std::vector<std::uint8_t> icc;
  std::optional<Nclx> nclx;
  bool empty() const { return icc.empty() && !nclx; }
};

// The ICC profile of JPEG data (APP2 "ICC_PROFILE" segments joined in sequence order) or of WebP
// data (its ICCP chunk); empty when there is none or the segments are incomplete.
std::vector<std::uint8_t> jpeg_icc(std::span<const std::uint8_t> bytes);
std::vector<std::uint8_t> webp_icc(std::span<const std::uint8_t> bytes);

// Converts the image in place to sRGB (perceptual intent). Untagged images and descriptions
// that amount to sRGB are left untouched at no cost; transforms are kept per profile. A profile
// that cannot be read is logged once and the image is taken as sRGB.
void to_srgb(Rgb8& image, const Colour& colour);

}  // namespace brisolt::imaging::internal
