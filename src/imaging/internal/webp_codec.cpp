/*
 * Decodes a WebP picture to RGB in one pass, letting libwebp scale it while decoding when a
 * smaller edge is wanted. The header is read first, so size and alpha are known before the pixel
 * buffer is allocated. One config carries the header, the scaling options and the output
 * description between the library calls. Pictures with alpha are decoded to four channels and then
 * packed to three.
 */
#include <webp/decode.h>

#include <string>
#include <vector>

#include "imaging/internal/codecs.h"
#include "imaging/pixels.h"

namespace brisolt::imaging::internal {
namespace {

std::string status_text(VP8StatusCode s) {
  switch (s) {
    case VP8_STATUS_OK: return "ok";
    case VP8_STATUS_OUT_OF_MEMORY: return "WebP: out of memory";
    case VP8_STATUS_INVALID_PARAM: return "WebP: invalid parameter";
    case VP8_STATUS_BITSTREAM_ERROR: return "WebP: bitstream error";
    case VP8_STATUS_UNSUPPORTED_FEATURE: return "WebP: unsupported feature";
    case VP8_STATUS_SUSPENDED: return "WebP: decoding suspended";
    case VP8_STATUS_USER_ABORT: return "WebP: decoding aborted";
    case VP8_STATUS_NOT_ENOUGH_DATA: return "WebP: not enough data";
  }
  // Reached only for a code outside the cases above.
  return "WebP: unknown error";
}

// Runs on every return after the config is set up. It releases what libwebp holds for the output,
// not the caller's external pixel memory.
struct ConfigFree {
  WebPDecoderConfig* config;
  ~ConfigFree() { WebPFreeDecBuffer(&config->output); }
};

}  // namespace

std::expected<Rgb8, Error> decode_webp(std::span<const std::uint8_t> bytes, std::uint32_t want_edge,
                                       std::uint64_t max_pixels, Colour* colour) {
  WebPDecoderConfig config;
  if (!WebPInitDecoderConfig(&config)) return std::unexpected(Error::decode("WebP: decoder version mismatch"));
  ConfigFree guard{&config};
  VP8StatusCode st = WebPGetFeatures(bytes.data(), bytes.size(), &config.input);
  if (st != VP8_STATUS_OK) return std::unexpected(Error::decode(status_text(st)));
  const auto w = static_cast<std::uint32_t>(config.input.width), h = static_cast<std::uint32_t>(config.input.height);
  if (w == 0 || h == 0) return std::unexpected(Error::decode("WebP has no pixels"));
  // The limit applies to the source size, so asking for a small edge does not get round it.
  if (auto e = check_pixels(w, h, max_pixels)) return std::unexpected(*e);
  auto [ow, oh] = want_edge > 0 ? fit_size(w, h, want_edge) : std::pair{w, h};
  // Scaling stays off when the fitted size equals the source; the buffer below is sized for ow x
  // oh either way.
  if (ow != w || oh != h) {
    config.options.use_scaling = 1;
    config.options.scaled_width = static_cast<int>(ow);
    config.options.scaled_height = static_cast<int>(oh);
  }
  const bool alpha = config.input.has_alpha != 0;
  std::vector<std::uint8_t> buffer;
  try {
    buffer = pixel_buffer(std::size_t{ow} * oh * (alpha ? 4 : 3));
  } catch (const std::bad_alloc&) {
    return std::unexpected(Error::decode("out of memory for a WebP image"));
  }
  // Premultiplied output is the picture over black.
  config.output.colorspace = alpha ? MODE_rgbA : MODE_RGB;
  // Makes libwebp write into our vector instead of allocating, so the vector stays the sole owner
  // and can be moved out. It must not be resized before the decode.
  config.output.is_external_memory = 1;
  config.output.u.RGBA.rgba = buffer.data();
  config.output.u.RGBA.stride = static_cast<int>(ow * (alpha ? 4 : 3));
  config.output.u.RGBA.size = buffer.size();
  st = WebPDecode(bytes.data(), bytes.size(), &config);
  if (st != VP8_STATUS_OK) return std::unexpected(Error::decode(status_text(st)));
  // Set only after a successful decode, so a failure leaves the caller's colour untouched.
  if (colour) colour->icc = webp_icc(bytes);
  Rgb8 out;
  out.width = ow;
  out.height = oh;
  if (!alpha) {
    out.pixels = std::move(buffer);
  } else {
    // Alpha can simply be dropped because the colours are already scaled by it: 200 at alpha 128
    // arrives as about 100.
    out.pixels = pixel_buffer(std::size_t{ow} * oh * 3);
    const std::size_t n = std::size_t{ow} * oh;
    for (std::size_t i = 0; i < n; ++i) {
      out.pixels[i * 3 + 0] = buffer[i * 4 + 0];
      out.pixels[i * 3 + 1] = buffer[i * 4 + 1];
      out.pixels[i * 3 + 2] = buffer[i * 4 + 2];
    }
  }
  return out;
}

}  // namespace brisolt::imaging::internal
