// The two decode operations the preview renderer asks of the platform decoder: the first image
// whole, or a reduced image made from the full image. Every failure is silent: no image.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string_view>

#include "imaging/error.h"
#include "imaging/image.h"

namespace brisolt::imaging::platform {

// The first image at its full size, as stored (the file's orientation is not applied).
std::optional<Rgb8> decode_full(std::span<const std::uint8_t> bytes, std::optional<std::string_view> hint);

// An image whose long edge is at most max_pixel_size (never enlarged), turned upright by the
// file's orientation when apply_orientation is set. max_pixel_size 0 gives no image.
std::optional<Rgb8> decode_scaled(std::span<const std::uint8_t> bytes, std::uint32_t max_pixel_size,
                                  std::optional<std::string_view> hint, bool apply_orientation);

// decode_scaled with the reason of a failure, for the renderer, which must not hand the same
// bytes to the same decoder again after it failed.
[[nodiscard]] std::expected<Rgb8, Error> decode_scaled_checked(std::span<const std::uint8_t> bytes,
                                                               std::uint32_t max_pixel_size,
                                                               std::optional<std::string_view> hint,
                                                               bool apply_orientation);

}  // namespace brisolt::imaging::platform
