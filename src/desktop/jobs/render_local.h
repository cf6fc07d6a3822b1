// Rendering a library photo from the files this machine holds, for the merge and the level scan.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <utility>

#include "catalog/query.h"
#include "imaging/image.h"

namespace brisolt::jobs {

// The first of the photo's local original, alternate and proxy files (in that order, the given
// order within a role) that renders, as 8-bit RGB with a flag that is true when it came from a
// proxy. Unreadable files are skipped silently, render failures logged at debug level; none when
// nothing renders. Reads files, writes nothing.
std::optional<std::pair<imaging::Rgb8, bool>> render_local(std::span<const catalog::query::FileRow> files,
                                                           std::optional<std::uint8_t> orientation,
                                                           std::uint32_t long_edge);

}  // namespace brisolt::jobs
