/*
 * Picks the directory that holds the lossy linear image and turns its JPEG tiles into one reduced
 * picture. render_smart_preview checks the tile lists, builds the per-plane tables and the colour
 * matrix, and adds each decoded pixel to the output cell it falls in. Only after the last tile are
 * the sums divided by their counts and sent through the tone curve, so averaging happens in linear
 * light. Colour tags come from IFD0 even when the pixels come from a sub-IFD. A step that cannot
 * go on returns none, so no partial picture is handed out.
 */
#include "metadata/dng.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <new>
#include <vector>

#include "imaging/decode.h"

namespace brisolt::metadata::dng {
namespace {

constexpr std::uint16_t kNewSubfileType = 254;
constexpr std::uint16_t kImageWidth = 256;
constexpr std::uint16_t kImageLength = 257;
constexpr std::uint16_t kCompression = 259;
constexpr std::uint16_t kPhotometric = 262;
constexpr std::uint16_t kSamplesPerPixel = 277;
constexpr std::uint16_t kSubIfds = 330;
constexpr std::uint16_t kTileWidth = 322;
constexpr std::uint16_t kTileLength = 323;
constexpr std::uint16_t kTileOffsets = 324;
constexpr std::uint16_t kTileByteCounts = 325;

// The product acts on a vector as b first and then a, so the chains below read from right to left.
Mat3 mul(const Mat3& a, const Mat3& b) {
  Mat3 r{};
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j) r[i][j] = a[i][0] * b[0][j] + a[i][1] * b[1][j] + a[i][2] * b[2][j];
  return r;
}

Vec3 mul(const Mat3& a, const Vec3& v) {
  return {a[0][0] * v[0] + a[0][1] * v[1] + a[0][2] * v[2], a[1][0] * v[0] + a[1][1] * v[1] + a[1][2] * v[2],
          a[2][0] * v[0] + a[2][1] * v[1] + a[2][2] * v[2]};
}

Mat3 diag(const Vec3& v) { return {{{v[0], 0, 0}, {0, v[1], 0}, {0, 0, v[2]}}}; }

// w is the share of a: 1 gives a, 0 gives b, 0.25 gives a quarter of a and three quarters of b.
Mat3 blend(const Mat3& a, const Mat3& b, double w) {
  Mat3 r{};
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j) r[i][j] = w * a[i][j] + (1 - w) * b[i][j];
  return r;
}

// The inverse, or the identity when the determinant's magnitude is below 1e-12.
Mat3 inverse(const Mat3& m) {
  const double c00 = m[1][1] * m[2][2] - m[1][2] * m[2][1];
  const double c01 = m[1][2] * m[2][0] - m[1][0] * m[2][2];
  const double c02 = m[1][0] * m[2][1] - m[1][1] * m[2][0];
  const double det = m[0][0] * c00 + m[0][1] * c01 + m[0][2] * c02;
  // Written as a negated >= so that a NaN determinant also yields the identity.
  if (!(std::fabs(det) >= 1e-12)) return kIdentity;
  const double k = 1.0 / det;
  return {{{c00 * k, (m[0][2] * m[2][1] - m[0][1] * m[2][2]) * k, (m[0][1] * m[1][2] - m[0][2] * m[1][1]) * k},
           {c01 * k, (m[0][0] * m[2][2] - m[0][2] * m[2][0]) * k, (m[0][2] * m[1][0] - m[0][0] * m[1][2]) * k},
           {c02 * k, (m[0][1] * m[2][0] - m[0][0] * m[2][1]) * k, (m[0][0] * m[1][1] - m[0][1] * m[1][0]) * k}}};
}

// Nine values in row order, so value 5 lands in m[1][2]; any other count gives none.
std::optional<Mat3> matrix(const tiff::Ifd& ifd, std::uint16_t tag) {
  const auto v = ifd.reals(tag);
  if (!v || v->size() != 9) return std::nullopt;
  Mat3 m{};
  for (int i = 0; i < 9; ++i) m[i / 3][i % 3] = (*v)[i];
  return m;
}

std::optional<Vec3> triple(const tiff::Ifd& ifd, std::uint16_t tag) {
  const auto v = ifd.reals(tag);
  if (!v || v->size() != 3) return std::nullopt;
  return Vec3{(*v)[0], (*v)[1], (*v)[2]};
}

// Float to byte, saturating (NaN gives 0).
std::uint8_t to_byte(float v) {
  if (!(v > 0.0f)) return 0;
  if (v >= 255.0f) return 255;
  return static_cast<std::uint8_t>(v);
}

// Halves go up: 2.5 gives 3. The limits are settled before the cast, because converting an
// out-of-range double to an integer is undefined.
std::uint32_t round_half_away(double v) {
  const double r = std::round(v);
  if (!(r > 0)) return 0;
  if (r >= 4294967295.0) return 4294967295u;
  return static_cast<std::uint32_t>(r);
}

// A missing NewSubfileType counts as 0, the full-resolution image. The other three tags must be
// present, since an empty optional never equals a value.
bool qualifies(const tiff::Ifd& d) {
  const auto subfile = d.uint(kNewSubfileType);
  return (!subfile || *subfile == 0) && d.uint(kCompression) == kLossyJpeg && d.uint(kPhotometric) == kLinearRaw &&
         d.uint(kSamplesPerPixel) == 3u;
}

// Averages, compresses highlights, encodes to sRGB and adds contrast; the final 0.5 makes
// to_byte's truncation round. The compression reaches 1 at v = 2 (2 × 1.5 / 3), that is at an
// average of about 0.87. A count of 0 divides by 1 and gives black.
float tone(float sum, std::uint64_t count) {
  float v = sum / static_cast<float>(count == 0 ? 1 : count);
  // fmax returns the other operand when one is NaN, so a NaN average turns black, as do negative
  // averages.
  v = std::fmax(v, 0.0f) * 2.297397f;
  const float t = v * (1.0f + v / 4.0f) / (1.0f + v);
  float e = t <= 0.0031308f ? 12.92f * t : 1.055f * std::pow(std::fmin(t, 1.0f), 1.0f / 2.4f) - 0.055f;
  e = std::clamp(e, 0.0f, 1.0f);
  const float shaped = 0.8f * e * e * (3.0f - 2.0f * e) + 0.2f * e;
  return shaped * 255.0f + 0.5f;
}

}  // namespace

double illuminant_temperature(std::optional<std::uint32_t> code) {
  static constexpr double kKelvin[24] = {5000, 5500, 4200, 2856, 5500, 5000, 5000, 5000, 5000, 5500, 5000, 5000,
                                         4200, 4200, 4200, 4200, 5000, 2856, 4874, 6774, 5503, 6504, 7504, 5003};
  if (!code || *code < 1 || *code > 23) return 5000;
  return kKelvin[*code];
}

// Only the neutral is essential, because camera_to_srgb divides by values derived from it. Absent
// matrices stay none and absent calibrations become the identity.
std::optional<Colour> Colour::from(const tiff::Ifd& ifd0) {
  const auto neutral = triple(ifd0, kAsShotNeutral);
  if (!neutral || !((*neutral)[0] > 0 && (*neutral)[1] > 0 && (*neutral)[2] > 0)) return std::nullopt;
  Colour c;
  c.as_shot_neutral = *neutral;
  c.colour_matrix1 = matrix(ifd0, kColorMatrix1);
  c.colour_matrix2 = matrix(ifd0, kColorMatrix2);
  c.forward_matrix1 = matrix(ifd0, kForwardMatrix1);
  c.forward_matrix2 = matrix(ifd0, kForwardMatrix2);
  c.calibration1 = matrix(ifd0, kCameraCalibration1).value_or(kIdentity);
  c.calibration2 = matrix(ifd0, kCameraCalibration2).value_or(kIdentity);
  c.analog_balance = triple(ifd0, kAnalogBalance).value_or(Vec3{1, 1, 1});
  c.temperature1 = illuminant_temperature(ifd0.uint(kCalibrationIlluminant1));
  c.temperature2 = illuminant_temperature(ifd0.uint(kCalibrationIlluminant2));
  if (const auto b = ifd0.reals(kBaselineExposure); b && !b->empty()) c.baseline_exposure = b->front();
  return c;
}

// Finds the weight w between the two calibration illuminants, builds camera to XYZ at that weight
// and ends with the fixed XYZ to sRGB matrix.
Mat3 Colour::camera_to_srgb() const {
  auto colour_matrix = [&](double w) -> Mat3 {
    if (colour_matrix1 && colour_matrix2) return blend(*colour_matrix1, *colour_matrix2, w);
    if (colour_matrix1) return *colour_matrix1;
    if (colour_matrix2) return *colour_matrix2;
    return kIdentity;
  };
  auto calibration = [&](double w) { return blend(calibration1, calibration2, w); };

  double w = 0.5;
  // Near-equal temperatures would make the divisor of the weight formula vanish, so the first
  // illuminant takes all the weight.
  if (!colour_matrix2 || std::fabs(temperature1 - temperature2) < 1) {
    w = 1;
  } else {
    // The neutral's temperature depends on the blended matrix and the blend depends on the
    // temperature, so the weight is refined over up to four passes.
    for (int pass = 0; pass < 4; ++pass) {
      const Mat3 xyz_to_camera = mul(mul(diag(analog_balance), calibration(w)), colour_matrix(w));
      const Vec3 xyz = mul(inverse(xyz_to_camera), as_shot_neutral);
      const double sum = xyz[0] + xyz[1] + xyz[2];
      if (!(sum > 0)) break;
      const double x = xyz[0] / sum, y = xyz[1] / sum;
      // A cubic approximation of correlated colour temperature from chromaticity: x = 0.3127, y =
      // 0.3290 gives n = 0.135 and about 6505 K.
      const double n = (x - 0.332) / (0.1858 - y);
      double t = 449 * n * n * n + 3525 * n * n + 6823.3 * n + 5520.33;
      t = std::clamp(t, 2000.0, 12000.0);
      // NaN comes through the clamp, since both its comparisons are false; leaving here keeps the
      // weight of the pass before.
      if (std::isnan(t)) break;
      // Interpolates in reciprocal temperature: between 2856 K and 6504 K, a neutral at 4000 K
      // gives w = 0.49. Temperatures outside the pair take the nearer end.
      w = std::clamp((1 / t - 1 / temperature2) / (1 / temperature1 - 1 / temperature2), 0.0, 1.0);
    }
  }

  Mat3 camera_to_xyz;
  if (forward_matrix1 || forward_matrix2) {
    const Mat3 fm = forward_matrix1 && forward_matrix2 ? blend(*forward_matrix1, *forward_matrix2, w)
                    : forward_matrix1                  ? *forward_matrix1
                                                       : *forward_matrix2;
    const Mat3 balance_inverse = inverse(mul(diag(analog_balance), calibration(w)));
    // Dividing by r turns the as-shot neutral into (1, 1, 1) before the forward matrix is applied.
    const Vec3 r = mul(balance_inverse, as_shot_neutral);
    camera_to_xyz = mul(mul(fm, diag({1 / r[0], 1 / r[1], 1 / r[2]})), balance_inverse);
  } else {
    camera_to_xyz = inverse(mul(mul(diag(analog_balance), calibration(w)), colour_matrix(w)));
    // Each row is scaled so that the neutral lands on the D50 white, which the sRGB matrix below
    // turns into about (1, 1, 1).
    const Vec3 white = mul(camera_to_xyz, as_shot_neutral);
    const Vec3 d50{0.9642, 1.0, 0.8251};
    for (int i = 0; i < 3; ++i)
      for (int j = 0; j < 3; ++j) camera_to_xyz[i][j] *= d50[i] / white[i];
  }
  static constexpr Mat3 kXyzD50ToSrgb = {
      {{3.1338561, -1.6168667, -0.4906146}, {-0.9787684, 1.9161415, 0.0334540}, {0.0719453, -0.2289914, 1.4052427}}};
  return mul(kXyzD50ToSrgb, camera_to_xyz);
}

// The chosen directory's polynomials win over IFD0's; with neither, the table is a plain ramp of
// sample / white. Results are not clamped to 0..1.
Tables linearisation_tables(const tiff::Tiff& tiff, const tiff::Ifd& chosen, const tiff::Ifd& ifd0) {
  auto polynomials = tiff.map_polynomials(chosen);
  if (!polynomials) polynomials = tiff.map_polynomials(ifd0);
  double white = 255;
  if (const auto w = chosen.floats(kWhiteLevel); w && !w->empty()) white = std::max(w->front(), 1.0);
  Tables tables{};
  for (int p = 0; p < 3; ++p) {
    for (int j = 0; j < 256; ++j) {
      const double f = j / white;
      if (!polynomials) {
        tables[p][j] = static_cast<float>(f);
        continue;
      }
      // Sums a0 + a1·f + a2·f² and so on: coefficients 0, 0.5, 0.5 with sample 51 and white 255
      // give f = 0.2 and 0.1 + 0.02 = 0.12.
      double v = 0, power = 1;
      for (const double a : (*polynomials)[p]) {
        v += a * power;
        power *= f;
      }
      tables[p][j] = static_cast<float>(v);
    }
  }
  return tables;
}

std::optional<imaging::Rgb8> render_smart_preview(std::span<const std::uint8_t> bytes, std::uint32_t target) {
  const auto tiff = tiff::Tiff::parse(bytes);
  if (!tiff) return std::nullopt;
  const auto ifd0 = tiff->ifd(tiff->first_ifd_offset());
  if (!ifd0) return std::nullopt;

  std::optional<tiff::Ifd> chosen;
  if (qualifies(*ifd0)) chosen = ifd0;
  if (!chosen) {
    if (const auto subs = ifd0->uints(kSubIfds)) {
      for (const std::uint32_t at : *subs) {
        const auto sub = tiff->ifd(at);
        if (sub && qualifies(*sub)) {
          chosen = sub;
          break;
        }
      }
    }
  }
  if (!chosen) return std::nullopt;

  const auto width = chosen->uint(kImageWidth), height = chosen->uint(kImageLength);
  const auto tile_w = chosen->uint(kTileWidth), tile_h = chosen->uint(kTileLength);
  if (!width || !height || !tile_w || !tile_h || *width == 0 || *height == 0 || *tile_w == 0 || *tile_h == 0) {
    return std::nullopt;
  }
  const auto offsets = chosen->uints(kTileOffsets);
  const auto counts = chosen->uints(kTileByteCounts);
  if (!offsets || !counts) return std::nullopt;
  // Tile counts in 64 bits: across × down of 32-bit sizes must not wrap.
  const std::uint64_t across = (std::uint64_t{*width} + *tile_w - 1) / *tile_w;
  const std::uint64_t down = (std::uint64_t{*height} + *tile_h - 1) / *tile_h;
  // Both lists need one entry per tile, in row order, since the index t alone gives a tile's
  // position. A width of 1000 with 256-wide tiles gives across = 4.
  if (offsets->size() != across * down || counts->size() != across * down) return std::nullopt;

  const Tables tables = linearisation_tables(*tiff, *chosen, *ifd0);
  const auto colour = Colour::from(*ifd0);
  if (!colour) return std::nullopt;
  const Mat3 c64 = colour->camera_to_srgb();
  float c[3][3];
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j) c[i][j] = static_cast<float>(c64[i][j]);
  const float gain = static_cast<float>(std::pow(2.0, colour->baseline_exposure));

  // One scale for both edges, at most 1 so that nothing is enlarged: 5000 × 3000 with target 2560
  // gives 0.512 and 2560 × 1536.
  const double s = std::min(static_cast<double>(target) / std::max(*width, *height), 1.0);
  const std::uint32_t out_w = std::max<std::uint32_t>(1, round_half_away(*width * s));
  const std::uint32_t out_h = std::max<std::uint32_t>(1, round_half_away(*height * s));
  const std::uint64_t out_pixels = std::uint64_t{out_w} * out_h;
  if (out_pixels > imaging::kMaxPixels) return std::nullopt;

  // Per output pixel three sums and a sample count wide enough never to wrap, however many
  // source pixels (from however many tiles) land on it.
  std::vector<float> sums;
  std::vector<std::uint64_t> samples;
  try {
    sums.assign(out_pixels * 3, 0.0f);
    samples.assign(out_pixels, 0);
  } catch (const std::bad_alloc&) {
    return std::nullopt;
  }

  // A legitimate tile is exactly tile width × tile length; the decoder layer's cap bounds what a
  // forged header can make us allocate.
  imaging::DecodeOptions decode_options;
  decode_options.max_pixels = std::min<std::uint64_t>(imaging::kMaxPixels, std::uint64_t{*tile_w} * *tile_h);

  std::vector<std::uint32_t> column_of;
  for (std::size_t t = 0; t < offsets->size(); ++t) {
    const std::uint64_t offset = (*offsets)[t], count = (*counts)[t];
    // The offset is tested first, so the subtraction cannot wrap.
    if (offset > bytes.size() || count > bytes.size() - offset) return std::nullopt;
    const auto tile_bytes = bytes.subspan(offset, count);
    if (tile_bytes.size() < 2 || tile_bytes[0] != 0xFF || tile_bytes[1] != 0xD8) return std::nullopt;
    const auto tile = imaging::decode(tile_bytes, decode_options);
    if (!tile) return std::nullopt;

    const std::uint64_t x0 = (t % across) * std::uint64_t{*tile_w};
    const std::uint64_t y0 = (t / across) * std::uint64_t{*tile_h};
    if (x0 >= *width || y0 >= *height) continue;
    // Edge tiles may carry padding: with 256-wide tiles, the one at x0 = 768 of a 1000-wide image
    // yields 232 columns.
    const std::uint32_t cols = static_cast<std::uint32_t>(std::min<std::uint64_t>(tile->width, *width - x0));
    const std::uint32_t rows = static_cast<std::uint32_t>(std::min<std::uint64_t>(tile->height, *height - y0));
    column_of.resize(cols);
    // Mapped once per tile and reused for each row. The clamp matters when the size was rounded
    // down: width 34 at scale 0.1 gives 3 columns, yet x = 33 maps to 3 and must become 2.
    for (std::uint32_t x = 0; x < cols; ++x) {
      column_of[x] = std::min<std::uint32_t>(static_cast<std::uint32_t>(std::floor((x0 + x) * s)), out_w - 1);
    }
    for (std::uint32_t y = 0; y < rows; ++y) {
      const std::uint32_t oy = std::min<std::uint32_t>(static_cast<std::uint32_t>(std::floor((y0 + y) * s)), out_h - 1);
      const std::uint8_t* px = tile->row(y);
      const std::size_t base = std::size_t{oy} * out_w;
      for (std::uint32_t x = 0; x < cols; ++x, px += 3) {
        const float r = tables[0][px[0]], g = tables[1][px[1]], b = tables[2][px[2]];
        const std::size_t o = base + column_of[x];
        float* sum = &sums[o * 3];
        // Not clipped here: the matrix can make a channel negative, and that still counts in the
        // average; tone clips afterwards.
        sum[0] += (c[0][0] * r + c[0][1] * g + c[0][2] * b) * gain;
        sum[1] += (c[1][0] * r + c[1][1] * g + c[1][2] * b) * gain;
        sum[2] += (c[2][0] * r + c[2][1] * g + c[2][2] * b) * gain;
        ++samples[o];
      }
    }
  }

  imaging::Rgb8 out;
  try {
    out = imaging::Rgb8(out_w, out_h);
  } catch (const std::bad_alloc&) {
    return std::nullopt;
  }
  // Flat areas give runs of equal sums: each channel's tone (three powf) is worked out once per run.
  struct Last {
    // Compared as bits, so a NaN with the same bits counts as a repeat, which == would not allow.
    std::uint32_t sum_bits = 0;
    std::uint64_t count = 0;
    std::uint8_t byte = 0;
    bool set = false;
  } last[3];
  for (std::size_t i = 0; i < out_pixels; ++i) {
    for (int k = 0; k < 3; ++k) {
      const float sum = sums[i * 3 + k];
      Last& l = last[k];
      if (!l.set || l.sum_bits != std::bit_cast<std::uint32_t>(sum) || l.count != samples[i]) {
        l = {std::bit_cast<std::uint32_t>(sum), samples[i], to_byte(tone(sum, samples[i])), true};
      }
      out.pixels[i * 3 + k] = l.byte;
    }
  }
  return out;
}

}  // namespace brisolt::metadata::dng
