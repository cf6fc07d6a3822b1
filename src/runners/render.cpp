/*
 * Renders a photo by handing its files to the local renderer at a chosen edge length, then applies
 * the develop settings when they change anything. The preview path shrinks the image before
 * developing and ends in JPEG bytes; the full path develops what the renderer gave and ends in
 * RGBA. A step that yields nothing ends the call with nothing, and errors on single files go to
 * the debug log.
 */
#include "runners/render.h"

#include <utility>

#include "base/log.h"
#include "develop/develop.h"
#include "imaging/pixels.h"
#include "imaging/render.h"
#include "import/error.h"
#include "jobs/render_local.h"

namespace brisolt::desktop::previews {

namespace {

constexpr std::string_view kRenderTarget = "brisolt_desktop::previews";

std::optional<imaging::Rgb8> first_image(const Source& source, std::uint32_t edge, const char* event) {
  auto got = jobs::render_first(
      source.files, source.orientation, edge, [event](const std::filesystem::path& path, const imaging::Error& e) {
        base::logger(kRenderTarget)->debug("{} path={} error={}", event, import::path_text(path), e.logged());
      });
  if (!got) return std::nullopt;
  return std::move(got->first.image);
}

// Both callers dereference source.develop once this returns true, so the presence test must stay;
// identity settings skip a needless pass over the pixels.
bool develops(const Source& source) { return source.develop && !source.develop->is_identity(); }

}  // namespace

std::optional<std::vector<std::uint8_t>> render_from_source(const Source& source, imaging::PreviewSize size) {
  const bool thumb = size == imaging::PreviewSize::Thumb;
  const std::uint32_t edge = thumb ? imaging::render::kThumbEdge : imaging::render::kLargeEdge;
  const int quality = thumb ? imaging::render::kThumbQuality : imaging::render::kLargeQuality;
  auto image = first_image(source, edge, "preview render failed");
  if (!image) return std::nullopt;
  // Developing at the preview's size keeps the cost proportional to it.
  if (develops(source)) image = develop::render(imaging::scale_to_edge(*image, edge), *source.develop);
  // The edge is passed again because an undeveloped image has not been through scale_to_edge here.
  auto jpeg = imaging::render::render_jpeg(*image, edge, quality);
  if (!jpeg) return std::nullopt;
  return std::move(*jpeg);
}

std::optional<Rgba8> render_full(const Source& source) {
  auto image = first_image(source, imaging::render::kFullEdge, "full render failed");
  if (!image) return std::nullopt;
  if (develops(source)) image = develop::render(std::move(*image), *source.develop);
  return to_rgba(*image);
}

}  // namespace brisolt::desktop::previews
