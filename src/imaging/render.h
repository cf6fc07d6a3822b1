// Preview rendering: which decoder serves which kind of file, when a raw file's embedded JPEG is
// good enough, who applies the orientation; and encoding previews as JPEG.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "imaging/error.h"
#include "imaging/image.h"
#include "imaging/kind.h"

namespace brisolt::imaging {

struct Rendered {
  Rgb8 image;              // upright
  bool full_size = false;  // the image has the original's full pixel size
};

namespace render {

// The decode operations render_preview asks of the platform decoder. The default is the
// platform module; tests wrap it to see which calls are made.
// A failed scaled decode carries its reason: for ordinary images the platform uses the image
// library's own decoders, so its failure is final and is not retried on the same bytes.
struct Platform {
  std::function<std::expected<Rgb8, Error>(std::span<const std::uint8_t>, std::uint32_t max_pixel_size,
                                           std::optional<std::string_view> hint, bool apply_orientation)>
      decode_scaled;
  std::function<std::optional<Rgb8>(std::span<const std::uint8_t>, std::optional<std::string_view> hint)> decode_full;
  static const Platform& system();
};

// True for the kinds render_preview can decode (Raw, Image, Heif): callers skip the others
// before reading any bytes.
bool renders(FileKind kind);

// Decodes a photo file for a preview of long edge `edge`. The result may be larger than `edge`
// (embedded JPEGs and whole decodes are not shrunk here). `orientation` is the photo's EXIF
// orientation as stored with it.
[[nodiscard]] std::expected<Rendered, Error> render_preview(FileKind kind, std::span<const std::uint8_t> bytes,
                                                            std::optional<std::string_view> hint,
                                                            std::optional<std::uint8_t> orientation, std::uint32_t edge,
                                                            const Platform& platform = Platform::system());

// Shrinks the image to fit max_edge (never enlarging) with the box reduction and encodes a
// baseline JPEG at `quality` (1..100).
[[nodiscard]] std::expected<std::vector<std::uint8_t>, Error> render_jpeg(const Rgb8& image, std::uint32_t max_edge,
                                                                          int quality);

// Encodes the image as it is: baseline JPEG, 4:2:0, quality 1..100.
[[nodiscard]] std::expected<std::vector<std::uint8_t>, Error> encode_jpeg(const Rgb8& image, int quality);

// The long edges and qualities of the two cached preview sizes and of full-size work.
inline constexpr std::uint32_t kThumbEdge = 320;

// About the most bytes render_preview at `edge` holds besides the file's own bytes, from the size
// the file's first bytes (`head`) declare; a fixed allowance when they declare none (raw files:
// their embedded previews; HEIF). For memory budgets of callers that render many files at once.
std::uint64_t preview_memory(FileKind kind, std::span<const std::uint8_t> head, std::uint32_t edge);
inline constexpr int kThumbQuality = 78;
inline constexpr std::uint32_t kLargeEdge = 2048;
inline constexpr int kLargeQuality = 85;
inline constexpr std::uint32_t kFullEdge = 16384;
inline constexpr int kExportQuality = 92;

}  // namespace render
}  // namespace brisolt::imaging
