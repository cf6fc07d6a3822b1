// The stored pixel size read from an image file's own header, for thumbnails that were not
// rendered at full size.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <utility>

#include "imaging/kind.h"

namespace brisolt::import::internal {

// (width, height) from the header of JPEG, PNG, TIFF, WebP or HEIF (ispe) data recognised by
// content; none when unreadable. TIFF-structured raw files (kind Raw) give their full-resolution
// directory's size, not the preview's in IFD0; other TIFFs their first page's, unless it is
// marked as a reduced image.
std::optional<std::pair<uint32_t, uint32_t>> header_size(std::span<const uint8_t> bytes, imaging::FileKind kind);

}  // namespace brisolt::import::internal
