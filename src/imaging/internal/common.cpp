/*
 * Small helpers with no format of their own: a debug logger for codec messages, a pixel-count
 * guard, alpha compositing onto black, and a bounds-checked walk through a TIFF directory for the
 * orientation. Apart from the logger, created on first use, they keep no state and work on the
 * caller's buffers.
 */
#include <string>

#include "imaging/internal/codecs.h"

#include "base/log.h"

namespace brisolt::imaging::internal {

void codec_warning(std::string_view codec, std::string_view message) {
  static const auto log = base::logger("brisolt_imaging::decode");
  log->debug("{} warning: {}", codec, message);
}

// The message rounds the limit down to whole megapixels: 250,000,000 prints as 250. A count
// exactly at the limit passes.
std::optional<Error> check_pixels(std::uint64_t width, std::uint64_t height, std::uint64_t max_pixels) {
  // Both factors fit in 32 bits for every format read here, so the product cannot overflow.
  if (width > 0xFFFFFFFFu || height > 0xFFFFFFFFu || width * height > max_pixels)
    return Error::decode("image of " + std::to_string(width) + "x" + std::to_string(height) +
                         " pixels exceeds the limit of " + std::to_string(max_pixels / 1'000'000) + " megapixels");
  return std::nullopt;
}

void rgba_to_rgb_over_black(const std::uint8_t* rgba, std::size_t pixels, std::uint8_t* rgb) {
  for (std::size_t i = 0; i < pixels; ++i) {
    const unsigned a = rgba[3];
    // Adding 127 before dividing rounds to the nearest level: 200 at alpha 128 gives (25600 + 127)
    // / 255 = 100, and alpha 255 leaves the value unchanged.
    rgb[0] = static_cast<std::uint8_t>((rgba[0] * a + 127) / 255);
    rgb[1] = static_cast<std::uint8_t>((rgba[1] * a + 127) / 255);
    rgb[2] = static_cast<std::uint8_t>((rgba[2] * a + 127) / 255);
    rgba += 4;
    rgb += 3;
  }
}

std::optional<std::uint8_t> tiff_orientation(std::span<const std::uint8_t> t) {
  if (t.size() < 8) return std::nullopt;
  bool le;
  if (t[0] == 'I' && t[1] == 'I') le = true;
  else if (t[0] == 'M' && t[1] == 'M') le = false;
  else return std::nullopt;
  // Neither reader checks bounds, so the size tests before each use must stay ahead of it.
  auto u16 = [&](std::size_t at) -> std::uint32_t {
    return le ? (t[at] | (t[at + 1] << 8)) : ((t[at] << 8) | t[at + 1]);
  };
  auto u32 = [&](std::size_t at) -> std::uint64_t {
    return le ? (std::uint64_t{t[at]} | (std::uint64_t{t[at + 1]} << 8) | (std::uint64_t{t[at + 2]} << 16) |
                 (std::uint64_t{t[at + 3]} << 24))
              : ((std::uint64_t{t[at]} << 24) | (std::uint64_t{t[at + 1]} << 16) | (std::uint64_t{t[at + 2]} << 8) |
                 std::uint64_t{t[at + 3]});
  };
  if (u16(2) != 42) return std::nullopt;
  const std::uint64_t ifd = u32(4);
  // The offset has 32 bits but is held in 64, so the addition cannot wrap.
  if (ifd + 2 > t.size()) return std::nullopt;
  const std::uint32_t count = u16(ifd);
  for (std::uint32_t i = 0; i < count; ++i) {
    // Entries of 12 bytes follow the two-byte count: with the directory at 8, entry 1 starts at 8
    // + 2 + 12 = 22.
    const std::uint64_t e = ifd + 2 + std::uint64_t{i} * 12;
    if (e + 12 > t.size()) return std::nullopt;
    if (u16(e) != 0x0112) continue;
    if (u16(e + 2) != 3 || u32(e + 4) < 1) return std::nullopt;  // SHORT, at least one value
    // A SHORT fills the first two bytes of the value field in both byte orders.
    const std::uint32_t v = u16(e + 8);
    if (v >= 1 && v <= 8) return static_cast<std::uint8_t>(v);
    return std::nullopt;
  }
  return std::nullopt;
}

}  // namespace brisolt::imaging::internal
