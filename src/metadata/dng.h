// Renders a Lightroom smart preview (a small DNG whose main image is demosaiced linear raw data
// in lossy 8-bit JPEG tiles) to an 8-bit sRGB image: DNG linearisation by MapPolynomial opcodes,
// the DNG colour model from camera space to sRGB, an area-averaging reduction and a fixed tone
// curve. Pure: bytes in, an image or none out; any unusable input gives none, without a message.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>

#include "imaging/image.h"
#include "metadata/tiff.h"

namespace brisolt::metadata::dng {

using Mat3 = std::array<std::array<double, 3>, 3>;
using Vec3 = std::array<double, 3>;

inline constexpr Mat3 kIdentity = {{{1, 0, 0}, {0, 1, 0}, {0, 0, 1}}};

// Tags.
inline constexpr std::uint16_t kColorMatrix1 = 50721;
inline constexpr std::uint16_t kColorMatrix2 = 50722;
inline constexpr std::uint16_t kCameraCalibration1 = 50723;
inline constexpr std::uint16_t kCameraCalibration2 = 50724;
inline constexpr std::uint16_t kAnalogBalance = 50727;
inline constexpr std::uint16_t kAsShotNeutral = 50728;
inline constexpr std::uint16_t kBaselineExposure = 50730;
inline constexpr std::uint16_t kWhiteLevel = 50717;
inline constexpr std::uint16_t kCalibrationIlluminant1 = 50778;
inline constexpr std::uint16_t kCalibrationIlluminant2 = 50779;
inline constexpr std::uint16_t kForwardMatrix1 = 50964;
inline constexpr std::uint16_t kForwardMatrix2 = 50965;
inline constexpr std::uint16_t kOpcodeList2 = 51009;
// Compression and photometric interpretation of lossy linear raw data.
inline constexpr std::uint32_t kLossyJpeg = 34892;
inline constexpr std::uint32_t kLinearRaw = 34892;

// Kelvin of an EXIF light-source code (1..23); 5000 for any other code or none.
double illuminant_temperature(std::optional<std::uint32_t> code);

// The colour description of IFD0.
struct Colour {
  std::optional<Mat3> colour_matrix1, colour_matrix2;
  std::optional<Mat3> forward_matrix1, forward_matrix2;
  Vec3 as_shot_neutral{};
  Mat3 calibration1 = kIdentity, calibration2 = kIdentity;
  Vec3 analog_balance{1, 1, 1};
  double temperature1 = 5000, temperature2 = 5000;
  double baseline_exposure = 0;

  // None when the as-shot neutral is missing, not three values or not all positive.
  static std::optional<Colour> from(const tiff::Ifd& ifd0);
  // The 3 × 3 matrix from camera space to linear sRGB.
  Mat3 camera_to_srgb() const;
};

// Per-plane tables of 256 linear values indexed by an 8-bit sample.
using Tables = std::array<std::array<float, 256>, 3>;
Tables linearisation_tables(const tiff::Tiff& tiff, const tiff::Ifd& chosen, const tiff::Ifd& ifd0);

// An image whose long edge is at most `target` and never larger than the stored image, or none.
[[nodiscard]] std::optional<imaging::Rgb8> render_smart_preview(std::span<const std::uint8_t> bytes,
                                                                std::uint32_t target);

}  // namespace brisolt::metadata::dng
