/*
 * Adapts the general decoder to a full and a reduced decode. Each path refuses empty bytes, fills
 * in the options and sends the result through one size check, so an image handed out measures 1 to
 * 65535 on both sides. The optional-returning calls drop the error, while the checked call keeps
 * it.
 */
#include "imaging/platform.h"

#include "imaging/decode.h"

namespace brisolt::imaging::platform {
namespace {

std::expected<Rgb8, Error> checked(std::expected<Rgb8, Error> image) {
  if (!image) return image;
  if (image->width < 1 || image->width > 65535 || image->height < 1 || image->height > 65535)
    return std::unexpected(Error::no_data());  // decodable, only not by this operation
  return image;
}

std::optional<Rgb8> accept(std::expected<Rgb8, Error> image) {
  // A result of decode_scaled_checked has passed this test before; repeating it changes nothing.
  image = checked(std::move(image));
  if (!image) return std::nullopt;
  return std::move(*image);
}

}  // namespace

std::optional<Rgb8> decode_full(std::span<const std::uint8_t> bytes, std::optional<std::string_view> hint) {
  if (bytes.empty()) return std::nullopt;
  DecodeOptions o;
  // The edge limit and the orientation switch keep their default values here.
  o.hint = hint;
  return accept(decode(bytes, o));
}

std::optional<Rgb8> decode_scaled(std::span<const std::uint8_t> bytes, std::uint32_t max_pixel_size,
                                  std::optional<std::string_view> hint, bool apply_orientation) {
  return accept(decode_scaled_checked(bytes, max_pixel_size, hint, apply_orientation));
}

std::expected<Rgb8, Error> decode_scaled_checked(std::span<const std::uint8_t> bytes, std::uint32_t max_pixel_size,
                                                 std::optional<std::string_view> hint, bool apply_orientation) {
  if (bytes.empty()) return std::unexpected(Error::decode("empty data"));
  if (max_pixel_size == 0) return std::unexpected(Error::decode("no pixel size asked for"));
  DecodeOptions o;
  // A limit on the long edge, not a target size.
  o.max_edge = max_pixel_size;
  o.apply_orientation = apply_orientation;
  o.hint = hint;
  return checked(decode(bytes, o));
}

}  // namespace brisolt::imaging::platform
