// Rendering a library photo from the files this machine holds, for the merge and the level scan.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <utility>

#include "catalog/query.h"
#include "imaging/error.h"
#include "imaging/image.h"
#include "imaging/kind.h"
#include "imaging/render.h"

namespace brisolt::jobs {

using Candidate = std::pair<std::filesystem::path, imaging::FileKind>;
using RenderFailed = std::function<void(const std::filesystem::path&, const imaging::Error&)>;

// The first candidate that renders: files of a kind the renderer never renders (videos) are
// skipped unread; each other file is read whole (an unreadable one is skipped silently) and rendered at `long_edge`; a
// render failure is handed to `failed` (may be empty) and the next candidate tried. The first success decides, with its
// index in `files`.
std::optional<std::pair<imaging::Rendered, std::size_t>> render_first(std::span<const Candidate> files,
                                                                      std::optional<std::uint8_t> orientation,
                                                                      std::uint32_t long_edge,
                                                                      const RenderFailed& failed = {});

// The first of the photo's local original, alternate and proxy files (in that order, the given
// order within a role) that renders, as 8-bit RGB with a flag that is true when it came from a
// proxy. Unreadable files are skipped silently, render failures logged at debug level; none when
// nothing renders. Reads files, writes nothing.
std::optional<std::pair<imaging::Rgb8, bool>> render_local(std::span<const catalog::query::FileRow> files,
                                                           std::optional<std::uint8_t> orientation,
                                                           std::uint32_t long_edge);

}  // namespace brisolt::jobs
