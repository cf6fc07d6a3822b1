/*
 * Picks a reader by what the bytes are, not by the file's name: declared_size for JPEG, PNG and
 * WebP, the directories of a TIFF, or libheif. The caller's kind matters only for TIFF data, where
 * it decides between the full image and the first page. Unreadable input gives none.
 */
#include "import/internal/header_size.h"

#include <libheif/heif.h>

#include <cstring>
#include <memory>

#include "imaging/decode.h"
#include "metadata/tiff.h"

namespace brisolt::import::internal {
namespace {

using Size = std::pair<uint32_t, uint32_t>;

// Raw files keep a preview in IFD0 and the full image's directory gives the photo's size; an
// ordinary TIFF shows its first page.
std::optional<Size> tiff_size(std::span<const uint8_t> b, bool raw) {
  auto t = metadata::tiff::Tiff::parse(b);
  if (!t) return std::nullopt;
  return raw ? metadata::tiff::full_image_size(*t) : metadata::tiff::first_image_size(*t);
}

struct HeifCtx {
  void operator()(heif_context* c) const { heif_context_free(c); }
};
struct HeifHandle {
  void operator()(heif_image_handle* h) const { heif_image_handle_release(h); }
};

std::optional<Size> heif_size(std::span<const uint8_t> b) {
  // The context reads straight from b without copying, so b must stay in place while the context
  // lives. The handle is declared later and is therefore released first.
  std::unique_ptr<heif_context, HeifCtx> ctx(heif_context_alloc());
  if (!ctx || heif_context_read_from_memory_without_copy(ctx.get(), b.data(), b.size(), nullptr).code != heif_error_Ok)
    return std::nullopt;
  heif_image_handle* raw = nullptr;
  if (heif_context_get_primary_image_handle(ctx.get(), &raw).code != heif_error_Ok) return std::nullopt;
  std::unique_ptr<heif_image_handle, HeifHandle> handle(raw);
  // The ispe size is the one stored before rotation or cropping is applied.
  const int w = heif_image_handle_get_ispe_width(handle.get());
  const int h = heif_image_handle_get_ispe_height(handle.get());
  // The sizes are signed; rejecting zero and less keeps the casts from turning -1 into 4294967295.
  if (w <= 0 || h <= 0) return std::nullopt;
  return Size{static_cast<uint32_t>(w), static_cast<uint32_t>(h)};
}

}  // namespace

std::optional<std::pair<uint32_t, uint32_t>> header_size(std::span<const uint8_t> bytes, imaging::FileKind kind) {
  switch (imaging::sniff(bytes)) {
    case imaging::Format::Jpeg:
    case imaging::Format::Png:
    case imaging::Format::Webp: return imaging::declared_size(bytes);
    case imaging::Format::Tiff: return tiff_size(bytes, kind == imaging::FileKind::Raw);
    case imaging::Format::Heif: return heif_size(bytes);
    case imaging::Format::Unknown: return std::nullopt;
  }
  return std::nullopt;
}

}  // namespace brisolt::import::internal
