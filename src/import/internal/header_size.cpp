#include "import/internal/header_size.h"

#include <libheif/heif.h>

#include <cstring>
#include <memory>

#include "imaging/decode.h"
#include "imaging/jpeg_segments.h"
#include "metadata/tiff.h"

namespace brisolt::import::internal {
namespace {

using Size = std::pair<uint32_t, uint32_t>;

uint32_t be32(const uint8_t* p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}
uint32_t le16(const uint8_t* p) { return uint32_t{p[0]} | (uint32_t{p[1]} << 8); }
uint32_t le24(const uint8_t* p) { return uint32_t{p[0]} | (uint32_t{p[1]} << 8) | (uint32_t{p[2]} << 16); }

std::optional<Size> nonzero(uint32_t w, uint32_t h) {
  if (w == 0 || h == 0) return std::nullopt;
  return Size{w, h};
}

std::optional<Size> jpeg_size(std::span<const uint8_t> b) { return imaging::jpeg_frame_size(b); }

std::optional<Size> png_size(std::span<const uint8_t> b) {
  if (b.size() < 24 || std::memcmp(&b[12], "IHDR", 4) != 0) return std::nullopt;
  return nonzero(be32(&b[16]), be32(&b[20]));
}

std::optional<Size> webp_size(std::span<const uint8_t> b) {
  if (b.size() < 30 || std::memcmp(&b[0], "RIFF", 4) != 0 || std::memcmp(&b[8], "WEBP", 4) != 0) return std::nullopt;
  const uint8_t* c = &b[12];
  if (std::memcmp(c, "VP8X", 4) == 0) return nonzero(le24(c + 12) + 1, le24(c + 15) + 1);
  if (std::memcmp(c, "VP8L", 4) == 0) {
    if (c[8] != 0x2F) return std::nullopt;
    const uint32_t bits = uint32_t{c[9]} | (uint32_t{c[10]} << 8) | (uint32_t{c[11]} << 16) | (uint32_t{c[12]} << 24);
    return nonzero((bits & 0x3FFF) + 1, ((bits >> 14) & 0x3FFF) + 1);
  }
  if (std::memcmp(c, "VP8 ", 4) == 0) {
    if (c[11] != 0x9D || c[12] != 0x01 || c[13] != 0x2A) return std::nullopt;
    return nonzero(le16(c + 14) & 0x3FFF, le16(c + 16) & 0x3FFF);
  }
  return std::nullopt;
}

// Raw files keep a preview in IFD0; the full image's directory gives the photo's size.
std::optional<Size> tiff_size(std::span<const uint8_t> b) {
  auto t = metadata::tiff::Tiff::parse(b);
  if (!t) return std::nullopt;
  return metadata::tiff::full_image_size(*t);
}

struct HeifCtx {
  void operator()(heif_context* c) const { heif_context_free(c); }
};
struct HeifHandle {
  void operator()(heif_image_handle* h) const { heif_image_handle_release(h); }
};

std::optional<Size> heif_size(std::span<const uint8_t> b) {
  std::unique_ptr<heif_context, HeifCtx> ctx(heif_context_alloc());
  if (!ctx || heif_context_read_from_memory_without_copy(ctx.get(), b.data(), b.size(), nullptr).code != heif_error_Ok)
    return std::nullopt;
  heif_image_handle* raw = nullptr;
  if (heif_context_get_primary_image_handle(ctx.get(), &raw).code != heif_error_Ok) return std::nullopt;
  std::unique_ptr<heif_image_handle, HeifHandle> handle(raw);
  const int w = heif_image_handle_get_ispe_width(handle.get());
  const int h = heif_image_handle_get_ispe_height(handle.get());
  if (w <= 0 || h <= 0) return std::nullopt;
  return Size{static_cast<uint32_t>(w), static_cast<uint32_t>(h)};
}

}  // namespace

std::optional<std::pair<uint32_t, uint32_t>> header_size(std::span<const uint8_t> bytes) {
  switch (imaging::sniff(bytes)) {
    case imaging::Format::Jpeg: return jpeg_size(bytes);
    case imaging::Format::Png: return png_size(bytes);
    case imaging::Format::Tiff: return tiff_size(bytes);
    case imaging::Format::Webp: return webp_size(bytes);
    case imaging::Format::Heif: return heif_size(bytes);
    case imaging::Format::Unknown: return std::nullopt;
  }
  return std::nullopt;
}

}  // namespace brisolt::import::internal
