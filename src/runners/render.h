// Rendering a photo from its own files on this machine: a preview as JPEG bytes (preview workers,
// share uploads) and a full-size image for the loupe. Both block, keep no state and never touch
// the catalog; they run on worker threads only.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "imaging/cache.h"
#include "imaging/rgba.h"
#include "jobs/source.h"

namespace brisolt::desktop {
using imaging::Rgba8;
}  // namespace brisolt::desktop

namespace brisolt::desktop::previews {

using Source = jobs::Source;

// The preview of the given size with the photo's develop settings applied, as JPEG; none when no
// file renders.
std::optional<std::vector<std::uint8_t>> render_from_source(const Source& source, imaging::PreviewSize size);

// The photo at the size the renderer gives (never reduced here), developed, as opaque RGBA; none
// when no file renders.
std::optional<Rgba8> render_full(const Source& source);

}  // namespace brisolt::desktop::previews
