// The stored pixel size read from an image file's own header, for thumbnails that were not
// rendered at full size.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <utility>

namespace brisolt::import::internal {

// (width, height) from the header of JPEG, PNG, TIFF (the full-resolution directory, not a raw
// file's preview in IFD0), WebP or HEIF (ispe) data recognised by content; none when unreadable.
std::optional<std::pair<uint32_t, uint32_t>> header_size(std::span<const uint8_t> bytes);

}  // namespace brisolt::import::internal
