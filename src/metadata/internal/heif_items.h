// The Exif item of a HEIF/AVIF file, found by reading the ISO base media boxes directly (meta,
// pitm, iinf, iref, iloc, idat), every size and offset checked against the buffer.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace brisolt::metadata::internal {

struct HeifExif {
  enum class Outcome : std::uint8_t {
    Found,       // `data` holds the item's bytes
    NoExif,      // the boxes were read and list no Exif item
    Unreadable,  // the layout is not one this reader follows; another reader may try
  };
  Outcome outcome = Outcome::Unreadable;
  std::span<const std::uint8_t> data;  // into the file, or into `owned`
  std::vector<std::uint8_t> owned;     // when the item has several extents
};

// The Exif item linked to the primary image ('cdsc'), else the first Exif item.
HeifExif find_heif_exif(std::span<const std::uint8_t> file);

}  // namespace brisolt::metadata::internal
