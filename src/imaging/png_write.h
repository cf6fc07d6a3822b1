// PNG encoding of 8-bit RGBA pixels (straight alpha), for window captures.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <vector>

namespace brisolt::imaging {

// Rows from the top, four bytes per pixel. The error is libpng's message.
[[nodiscard]] std::expected<std::vector<std::byte>, std::string> encode_png_rgba(std::uint32_t width,
                                                                                 std::uint32_t height,
                                                                                 std::span<const std::uint8_t> rgba);

}  // namespace brisolt::imaging
