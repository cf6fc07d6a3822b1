/*
 * Turns file bytes into an upright preview image, estimates the memory that takes, and encodes
 * images as JPEG. render_preview chooses a route by file kind: raw files weigh their embedded JPEG
 * against the platform decoder, ordinary images try a scaled decode before a whole one, and HEIF
 * relies on the platform alone. Decoding goes through a Platform value, so callers can supply
 * their own functions. Large pictures are encoded as parallel strips joined into one stream, with
 * a single-pass encode as the fallback.
 */
#include "imaging/render.h"

#include <tbb/parallel_for.h>
#include <tbb/task_arena.h>
#include <turbojpeg.h>

#include <algorithm>
#include <memory>

#include "imaging/decode.h"
#include "imaging/embedded.h"
#include "imaging/internal/codecs.h"
#include "imaging/internal/turbojpeg_handles.h"
#include "imaging/jpeg_segments.h"
#include "imaging/pixels.h"
#include "imaging/platform.h"

namespace brisolt::imaging::render {
namespace {

// The image library of the renderer: JPEG, PNG, TIFF and WebP recognised by content, whole.
std::expected<Rgb8, Error> decode_ordinary(std::span<const std::uint8_t> bytes) {
  // Filled in by the decoder and then used to convert the pixels to sRGB.
  internal::Colour colour;
  // This error stands for the formats that no case below decodes.
  std::expected<Rgb8, Error> image = std::unexpected(Error::decode("the image format could not be determined"));
  switch (sniff(bytes)) {
    case Format::Jpeg: image = internal::decode_jpeg(bytes, 0, kMaxPixels, &colour); break;
    case Format::Png: image = internal::decode_png(bytes, kMaxPixels, &colour); break;
    case Format::Tiff: image = internal::decode_tiff(bytes, kMaxPixels, &colour); break;
    case Format::Webp: image = internal::decode_webp(bytes, 0, kMaxPixels, &colour); break;
    case Format::Heif:
    case Format::Unknown: break;
  }
  if (image) internal::to_srgb(*image, colour);
  return image;
}

std::expected<Rendered, Error> render_raw(std::span<const std::uint8_t> bytes, std::optional<std::string_view> hint,
                                          std::optional<std::uint8_t> orientation, std::uint32_t edge,
                                          std::uint32_t threshold, const Platform& platform) {
  const auto jpeg = embedded::largest_jpeg(bytes);
  // 0 when there is no embedded JPEG, so for any threshold above 0 the platform decoder is tried.
  const std::uint32_t j = jpeg ? jpeg->long_edge() : 0;
  std::string refused;  // why the raw decoder gave nothing, for the caller's log
  // The embedded JPEG is used directly when it reaches the threshold. With edge 2000 the threshold
  // is 1800: a 1616 pixel preview leads to a scaled decode, which counts from 1800 up, and failing
  // that to a full decode, which merely has to be larger than 1616.
  if (j < threshold) {
    auto scaled = platform.decode_scaled(bytes, edge, hint, true);
    // Already turned by the decoder, since `true` was passed; calling orient here would turn it
    // twice.
    if (scaled && scaled->long_edge() >= threshold) return Rendered{std::move(*scaled), false};
    if (!scaled) refused = scaled.error().display();
    if (auto full = platform.decode_full(bytes, hint)) {
      // decode_full leaves the stored orientation alone, so it is applied here.
      Rgb8 upright = orient(std::move(*full), orientation);
      if (upright.long_edge() > j) return Rendered{std::move(upright), false};
    }
  }
  // The reason is empty when the scaled decode did succeed but came out too small.
  if (!jpeg) return std::unexpected(Error::no_data(std::move(refused)));
  internal::Colour colour;
  auto decoded = internal::decode_jpeg(jpeg->bytes(bytes), 0, kMaxPixels, &colour);
  if (!decoded) return std::unexpected(decoded.error());
  internal::to_srgb(*decoded, colour);
  return Rendered{orient(std::move(*decoded), orientation), false};
}

std::expected<Rendered, Error> render_image(std::span<const std::uint8_t> bytes, std::optional<std::string_view> hint,
                                            std::optional<std::uint8_t> orientation, std::uint32_t edge,
                                            const Platform& platform) {
  // Larger requests skip the scaled decode and go straight to the whole picture.
  if (edge <= 4096) {
    auto scaled = platform.decode_scaled(bytes, edge, hint, false);
    if (scaled) {
      // The scaled decode does not enlarge, so a result shorter than edge is the picture at its
      // own size: 3000 pixels for an edge of 4096 sets the flag, exactly 4096 does not.
      const bool full = scaled->long_edge() < edge;
      return Rendered{orient(std::move(*scaled), orientation), full};
    }
    const Format format = sniff(bytes);
    // A decode failure on a format that decode_ordinary also handles is final, so the same bytes
    // are not decoded a second time. Other failures, and HEIF or unknown content, go on to the
    // whole decode, whose error then replaces this one.
    if (scaled.error().kind == ErrorKind::Decode && format != Format::Heif && format != Format::Unknown)
      return std::unexpected(scaled.error());
  }
  auto whole = decode_ordinary(bytes);
  if (!whole) return std::unexpected(whole.error());
  // The picture is not reduced to edge here, so it can be longer than what was asked for.
  return Rendered{orient(std::move(*whole), orientation), true};
}

}  // namespace

const Platform& Platform::system() {
  // Built on the first call; initialisation of a local static is thread-safe, and the reference
  // stays valid afterwards.
  static const Platform p{
      [](std::span<const std::uint8_t> b, std::uint32_t max, std::optional<std::string_view> hint, bool apply) {
        return platform::decode_scaled_checked(b, max, hint, apply);
      },
      [](std::span<const std::uint8_t> b, std::optional<std::string_view> hint) {
        return platform::decode_full(b, hint);
      },
  };
  return p;
}

bool renders(FileKind kind) {
  switch (kind) {
    case FileKind::Raw:
    case FileKind::Image:
    case FileKind::Heif: return true;
    case FileKind::Video:
    case FileKind::Sidecar: return false;
  }
  return false;
}

std::expected<Rendered, Error> render_preview(FileKind kind, std::span<const std::uint8_t> bytes,
                                              std::optional<std::string_view> hint,
                                              std::optional<std::uint8_t> orientation, std::uint32_t edge,
                                              const Platform& platform) {
  // Nine tenths of edge, rounded down: 2048 gives 1843. The product is 64-bit so that a large edge
  // cannot overflow it.
  const std::uint32_t threshold = static_cast<std::uint32_t>((std::uint64_t{edge} * 9) / 10);
  switch (kind) {
    case FileKind::Raw: return render_raw(bytes, hint, orientation, edge, threshold, platform);
    case FileKind::Image: return render_image(bytes, hint, orientation, edge, platform);
    case FileKind::Heif:
      // The decoder applies the file's own orientation, so the orientation argument plays no part
      // for this kind.
      if (auto scaled = platform.decode_scaled(bytes, edge, hint, true)) return Rendered{std::move(*scaled), false};
      return std::unexpected(Error::no_data());
    case FileKind::Video:
    case FileKind::Sidecar: return std::unexpected(Error::no_data());
  }
  return std::unexpected(Error::no_data());
}

// Estimates in bytes what rendering a preview needs, from the start of the file alone. Kinds that
// are not rendered cost 0, and a picture whose size cannot be read counts as 64 MB.
std::uint64_t preview_memory(FileKind kind, std::span<const std::uint8_t> head, std::uint32_t edge) {
  constexpr std::uint64_t kMB = 1u << 20;
  switch (kind) {
    case FileKind::Video:
    case FileKind::Sidecar: return 0;
    case FileKind::Raw: return 64 * kMB;    // an embedded preview decoded at a reduced scale, or LibRaw at half size
    case FileKind::Heif: return 256 * kMB;  // libheif's whole picture, up to its limit
    case FileKind::Image: break;
  }
  const auto size = declared_size(head);
  if (!size) return 64 * kMB;
  // Caps the declared size at the decoders' pixel limit, so an absurd header cannot inflate the
  // estimate.
  const std::uint64_t pixels = std::min<std::uint64_t>(std::uint64_t{size->first} * size->second, kMaxPixels);
  const std::uint64_t long_edge = std::max(size->first, size->second);
  switch (sniff(head)) {
    case Format::Jpeg: {
      // The DCT scale keeps at least `edge` pixels on the long edge (at most 1/8), then a copy.
      const std::uint64_t scale = edge == 0 ? 1 : std::clamp<std::uint64_t>(long_edge / std::max(edge, 1u), 1, 8);
      return pixels / (scale * scale) * 3 * 2 + kMB;
    }
    case Format::Png:
    case Format::Tiff:
      // Whole: the decoder's four bytes a pixel and the RGB copy; larger: bands of rows.
      return (edge > 0 && pixels > kWholePixels) ? 48 * kMB : pixels * 7 + kMB;
    case Format::Webp: {
      // For edge 0 the largest 32-bit limit makes fit_size return the picture's own size.
      const auto [w, h] = fit_size(size->first, size->second, edge == 0 ? 0xFFFFFFFFu : edge);
      return std::uint64_t{w} * h * 4 + long_edge * 64 + kMB;
    }
    case Format::Heif:
    case Format::Unknown: break;
  }
  return 64 * kMB;
}

namespace {

// One strip's rows through TurboJPEG on this thread.
std::expected<std::vector<std::uint8_t>, Error> encode_rows(const std::uint8_t* rows, std::uint32_t width,
                                                            std::uint32_t height, int quality) {
  tjhandle h = internal::compressor();
  if (!h) return std::unexpected(Error::decode("cannot start the JPEG encoder"));
  // Starting from null with no flags lets TurboJPEG allocate the buffer, which therefore has to be
  // released with tjFree.
  unsigned char* out = nullptr;
  unsigned long size = 0;
  // The pitch of 0 tells TurboJPEG that rows are packed, width * 3 bytes apart.
  const int rc = tjCompress2(h, rows, static_cast<int>(width), 0, static_cast<int>(height), TJPF_RGB, &out, &size,
                             TJSAMP_420, std::clamp(quality, 1, 100), 0);
  std::unique_ptr<unsigned char, void (*)(unsigned char*)> owned{out, [](unsigned char* p) { tjFree(p); }};
  // The buffer already has an owner at this point, so it is freed on the error path too.
  if (rc != 0) {
    // The message is copied out before the handle it belongs to is discarded.
    Error e = Error::decode(tjGetErrorStr2(h));
    internal::discard_compressor();
    return std::unexpected(e);
  }
  return std::vector<std::uint8_t>(out, out + size);
}

// Where a stream's entropy-coded data starts (after its scan header) and ends (before EOI).
std::optional<std::pair<std::size_t, std::size_t>> scan_of(std::span<const std::uint8_t> b, std::size_t* sof,
                                                           std::size_t* sos) {
  JpegSegments segments(b);
  while (auto s = segments.next()) {
    if (!s->whole()) return std::nullopt;
    // Baseline frames alone are recorded; with another frame type *sof keeps the caller's 0, which
    // encode_striped treats as failure.
    if (s->marker == 0xC0 && sof) *sof = s->offset;
    if (s->marker == 0xDA) {
      if (sos) *sos = s->offset;
      // The stream must have room for an end marker after the scan header and must really end with
      // FF D9, since the last two bytes are cut off as that marker.
      if (b.size() < s->end() + 2 || b[b.size() - 2] != 0xFF || b[b.size() - 1] != 0xD9) return std::nullopt;
      return std::pair{s->end(), b.size() - 2};
    }
  }
  return std::nullopt;
}

// Pictures this large are encoded in strips on the shared pool.
constexpr std::uint64_t kStripedPixels = 4'000'000;

// Strips of whole 16-row MCU rows are encoded at once and joined into one baseline stream with a
// restart marker between strips: every strip's entropy data ends byte-aligned and starts with
// fresh DC predictions, which is what a restart means. The same tables and the same 4:2:0
// reduction (within MCU rows) make it the stream a single pass with that restart interval gives.
std::optional<std::vector<std::uint8_t>> encode_striped(const Rgb8& image, int quality) {
  // With 4:2:0 sampling an MCU covers 16x16 pixels; partial ones at the right and bottom count as
  // whole.
  const std::uint32_t across = (image.width + 15) / 16;
  const std::uint32_t mcu_rows = (image.height + 15) / 16;
  // Two strips per available thread, so that uneven strips still balance.
  const std::uint32_t want =
      std::max<std::uint32_t>(2, static_cast<std::uint32_t>(tbb::this_task_arena::max_concurrency()) * 2);
  // The restart interval is a 16-bit count of MCUs, which caps the rows per strip at 65535 /
  // across. For 6000x4000 on 8 threads: across 375, 250 MCU rows, 16 strips wanted, so 16 MCU rows
  // or 256 pixel rows each, and the last strip has 160.
  std::uint32_t per_strip = std::min((mcu_rows + want - 1) / want, 65535 / across);
  if (per_strip == 0) return std::nullopt;
  const std::uint32_t strip_rows = per_strip * 16;
  const std::uint32_t strips = (image.height + strip_rows - 1) / strip_rows;
  // A single strip gains nothing; returning none sends encode_jpeg to its single pass.
  if (strips < 2) return std::nullopt;
  // One slot per strip, sized beforehand, so tasks can store results without a lock and in picture
  // order.
  std::vector<std::expected<std::vector<std::uint8_t>, Error>> parts(strips, std::unexpected(Error::decode("")));
  tbb::parallel_for(std::uint32_t{0}, strips, [&](std::uint32_t k) {
    const std::uint32_t y = k * strip_rows;
    // Just the last strip may be shorter than strip_rows. Any other must end on an MCU boundary,
    // or padding would appear inside the picture.
    parts[k] = encode_rows(image.row(y), image.width, std::min(strip_rows, image.height - y), quality);
  });
  std::vector<std::uint8_t> out;
  std::size_t total = 64;
  for (const auto& p : parts) {
    // One failed strip drops the whole attempt, and the single pass then produces the result or
    // the error.
    if (!p) return std::nullopt;
    total += p->size() + 2;
  }
  out.reserve(total);
  std::size_t sof = 0, sos = 0;
  const auto first = scan_of(*parts[0], &sof, &sos);
  if (!first || sof == 0 || sos == 0) return std::nullopt;
  const auto& head = *parts[0];
  // Takes the first strip's headers up to its scan header, which leaves room for the restart
  // interval in front of the scan.
  out.insert(out.end(), head.begin(), head.begin() + static_cast<std::ptrdiff_t>(sos));
  // A frame segment holds two marker bytes, two length bytes and one precision byte, then the
  // height, high byte first. The copied header still states the height of the first strip.
  out[sof + 5] = static_cast<std::uint8_t>(image.height >> 8);  // the frame's height: the whole picture's
  out[sof + 6] = static_cast<std::uint8_t>(image.height);
  const std::uint32_t interval = across * per_strip;
  // The restart interval segment: marker, length 4, then the number of MCUs in one full strip.
  // Decoders must read it before the scan begins.
  out.insert(out.end(),
             {0xFF, 0xDD, 0x00, 0x04, static_cast<std::uint8_t>(interval >> 8), static_cast<std::uint8_t>(interval)});
  out.insert(out.end(), head.begin() + static_cast<std::ptrdiff_t>(sos),
             head.begin() + static_cast<std::ptrdiff_t>(first->second));
  for (std::uint32_t k = 1; k < strips; ++k) {
    const auto scan = scan_of(*parts[k], nullptr, nullptr);
    if (!scan) return std::nullopt;
    out.push_back(0xFF);
    // Restart markers cycle through D0 to D7: strip 1 is preceded by D0, strip 8 by D7 and strip 9
    // by D0 again.
    out.push_back(static_cast<std::uint8_t>(0xD0 + (k - 1) % 8));
    const auto& p = *parts[k];
    // Only the entropy data is copied; the strip's own headers would break the scan.
    out.insert(out.end(), p.begin() + static_cast<std::ptrdiff_t>(scan->first),
               p.begin() + static_cast<std::ptrdiff_t>(scan->second));
  }
  out.push_back(0xFF);
  out.push_back(0xD9);
  return out;
}

}  // namespace

std::expected<std::vector<std::uint8_t>, Error> encode_jpeg(const Rgb8& image, int quality) {
  if (image.empty()) return std::unexpected(Error::decode("cannot encode an empty image"));
  // JPEG stores width and height in 16 bits each.
  if (image.width > 65535 || image.height > 65535)
    return std::unexpected(Error::decode("image too large for JPEG (" + std::to_string(image.width) + "x" +
                                         std::to_string(image.height) + ")"));
  if (std::uint64_t{image.width} * image.height >= kStripedPixels) {
    // No striped result is not an error; the single pass below takes over.
    if (auto striped = encode_striped(image, quality)) return std::move(*striped);
  }
  return encode_rows(image.pixels.data(), image.width, image.height, quality);
}

std::expected<std::vector<std::uint8_t>, Error> render_jpeg(const Rgb8& image, std::uint32_t max_edge, int quality) {
  if (image.empty()) return std::unexpected(Error::decode("cannot encode an empty image"));
  // A max_edge of 0 keeps the size, and a smaller image is not enlarged, so shrink_box's
  // precondition holds.
  if (max_edge > 0 && image.long_edge() > max_edge) {
    auto [w, h] = fit_size(image.width, image.height, max_edge);
    return encode_jpeg(shrink_box(image, w, h), quality);
  }
  return encode_jpeg(image, quality);
}

}  // namespace brisolt::imaging::render
