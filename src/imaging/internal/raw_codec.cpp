#include <libraw/libraw.h>
#include <turbojpeg.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "imaging/embedded.h"
#include "imaging/internal/codecs.h"
#include "imaging/internal/tiff_dirs.h"
#include "imaging/internal/turbojpeg_handles.h"

namespace brisolt::imaging::internal {
namespace {

struct ImageFree {
  void operator()(libraw_processed_image_t* p) const { LibRaw::dcraw_clear_mem(p); }
};

Error raw_failure(int code) { return Error::decode(libraw_strerror(code)); }

// LibRaw reports reads past the end and corrupt data here and carries on with zeros; such a
// result is not a picture.
void on_data_error(void* data, const char*, const int) { *static_cast<int*>(data) += 1; }

std::expected<Rgb8, Error> develop(std::span<const std::uint8_t> bytes, std::uint32_t want_edge, bool apply_flip,
                                   std::uint64_t max_pixels);

// DNG's raw directory: LibRaw decodes as many tiles or strips as its directory lists and leaves
// the rest of its buffer as it found it (uncleared), so a stub listing one tile for a picture that
// needs hundreds gives garbage. Every piece the size needs must be listed and lie inside the file.
using Pieces = std::vector<std::pair<std::uint64_t, std::uint64_t>>;  // offset, byte count

std::optional<Error> check_dng_pieces(std::span<const std::uint8_t> bytes, std::uint32_t raw_w, std::uint32_t raw_h,
                                      Pieces& pieces) {
  const auto view = tiffdir::View::parse(bytes);
  if (!view) return std::nullopt;
  const auto dirs = view->directories();
  if (dirs.empty() || !view->find(dirs.front(), 0xC612)) return std::nullopt;  // not a DNG
  // The full-resolution raw image: NewSubFileType 0, of LibRaw's raw size, else the largest.
  std::optional<std::uint64_t> chosen;
  std::uint64_t chosen_area = 0;
  for (std::uint64_t d : dirs) {
    if (view->uint(d, 254).value_or(0) != 0) continue;
    const auto w = view->uint(d, 256), h = view->uint(d, 257);
    if (!w || !h) continue;
    const std::uint64_t area = *w * *h;
    if (*w == raw_w && *h == raw_h) {
      chosen = d;
      break;
    }
    if (area > chosen_area) chosen = d, chosen_area = area;
  }
  if (!chosen) return Error::decode("DNG without a raw image directory");
  const std::uint64_t dir = *chosen;
  const std::uint64_t w = view->uint(dir, 256).value_or(0), h = view->uint(dir, 257).value_or(0);
  const std::uint64_t planes = view->uint(dir, 284).value_or(1) == 2 ? view->uint(dir, 277).value_or(1) : 1;
  const bool tiled = view->find(dir, 324).has_value();
  std::uint64_t needed = 0;
  if (tiled) {
    const std::uint64_t tw = view->uint(dir, 322).value_or(0), tl = view->uint(dir, 323).value_or(0);
    if (tw == 0 || tl == 0) return Error::decode("DNG raw image without a tile size");
    needed = ((w + tw - 1) / tw) * ((h + tl - 1) / tl) * planes;
  } else {
    const std::uint64_t rows = std::min<std::uint64_t>(std::max<std::uint64_t>(view->uint(dir, 278).value_or(h), 1), h);
    needed = ((h + rows - 1) / rows) * planes;
  }
  const auto cap = static_cast<std::uint32_t>(std::min<std::uint64_t>(needed, 1u << 20));
  const auto offsets = view->uints(dir, tiled ? 324 : 273, cap);
  const auto counts = view->uints(dir, tiled ? 325 : 279, cap);
  if (needed == 0 || needed > cap || !offsets || !counts || offsets->size() < needed || counts->size() < needed)
    return Error::decode("raw image lists " + std::to_string(offsets ? offsets->size() : 0) + " of the " +
                         std::to_string(needed) + (tiled ? " tiles" : " strips") + " its size needs");
  for (std::uint64_t i = 0; i < needed; ++i) {
    const std::uint64_t at = (*offsets)[i], n = (*counts)[i];
    if (n == 0 || at >= bytes.size() || n > bytes.size() - at)
      return Error::decode("raw image data lies outside the file");
    pieces.emplace_back(at, n);
  }
  return std::nullopt;
}

// LibRaw decodes Kodak's JPEG raws and lossy DNG tiles with its own libjpeg set-up, which prints
// libjpeg's warnings to standard error and leaks its decoder when it gives up on corrupt data:
// such data is decoded here first (reduced, stopping at the first warning) and refused if flawed.
std::optional<Error> check_jpeg_data(std::span<const std::uint8_t> data) {
  tjhandle h = decompressor();
  if (!h) return Error::decode("cannot start the JPEG decoder");
  int w = 0, hh = 0, subsamp = 0, colorspace = 0;
  const auto size = static_cast<unsigned long>(data.size());
  bool ok = data.size() <= 0xFFFFFFFFu &&
            tjDecompressHeader3(h, data.data(), size, &w, &hh, &subsamp, &colorspace) == 0 && w > 0 && hh > 0;
  if (ok) {
    const tjscalingfactor eighth{1, 8};
    const int sw = TJSCALED(w, eighth), sh = TJSCALED(hh, eighth);
    const bool cmyk = colorspace == TJCS_CMYK || colorspace == TJCS_YCCK;
    std::vector<std::uint8_t> pixels(static_cast<std::size_t>(sw) * static_cast<std::size_t>(sh) * (cmyk ? 4 : 3));
    ok = tjDecompress2(h, data.data(), size, pixels.data(), sw, 0, sh, cmyk ? TJPF_CMYK : TJPF_RGB,
                       TJFLAG_STOPONWARNING) == 0;
  }
  if (ok) return std::nullopt;
  Error e = Error::decode(std::string("raw image JPEG data is corrupt: ") + tjGetErrorStr2(h));
  discard_decompressor();
  return e;
}

// An interrupted copy keeps the raw data's start: the data must reach the length its directory
// declares, and uncompressed data at least rows x columns x bits. LibRaw would read zeros or
// garbage past the end and develop them.
std::optional<Error> check_length(LibRaw& raw, std::uint64_t file_size) {
  const auto& u = raw.get_internal_data_pointer()->unpacker_data;
  const auto offset = static_cast<std::uint64_t>(u.data_offset);
  if (u.data_size > 0 && offset + u.data_size > file_size)
    return Error::decode("raw image data ends before the " + std::to_string(u.data_size) + " bytes it declares");
  const char* loader = raw.unpack_function_name();
  const std::string_view name = loader ? loader : "";
  if (name.starts_with("unpacked_load_raw") || name.starts_with("packed_load_raw")) {
    const auto& s = raw.imgdata.sizes;
    const std::uint64_t samples = u.tiff_samples > 0 ? u.tiff_samples : 1;
    const std::uint64_t bits = std::uint64_t{s.raw_width} * s.raw_height * samples * u.tiff_bps;
    if (offset + bits / 8 > file_size)
      return Error::decode("raw image data ends before its " + std::to_string(s.raw_width) + "x" +
                           std::to_string(s.raw_height) + " pixels");
  }
  return std::nullopt;
}

}  // namespace

std::expected<Rgb8, Error> decode_raw(std::span<const std::uint8_t> bytes, std::uint32_t want_edge, bool apply_flip,
                                      std::uint64_t max_pixels) {
  if (bytes.empty()) return std::unexpected(Error::decode("empty raw data"));
  auto developed = develop(bytes, want_edge, apply_flip, max_pixels);
  if (developed) return developed;
  // Raw data this decoder cannot develop: the largest preview the file embeds, as a camera
  // raw decoder does, including thumbnails kept inside another preview's metadata.
  if (auto preview = largest_jpeg_nested(bytes)) {
    Colour colour;
    auto image = decode_jpeg(preview->bytes(bytes), want_edge, max_pixels, &colour);
    if (image) {
      to_srgb(*image, colour);
      return image;
    }
  }
  return developed;
}

namespace {

std::expected<Rgb8, Error> develop(std::span<const std::uint8_t> bytes, std::uint32_t want_edge, bool apply_flip,
                                   std::uint64_t max_pixels) {
  try {
    auto raw = std::make_unique<LibRaw>(LIBRAW_OPTIONS_NONE);
    int data_errors = 0;
    raw->set_dataerror_handler(on_data_error, &data_errors);
    // LibRaw only reads through the buffer it is given.
    int rc = raw->open_buffer(const_cast<std::uint8_t*>(bytes.data()), bytes.size());
    if (rc != LIBRAW_SUCCESS) return std::unexpected(raw_failure(rc));
    const auto& sizes = raw->imgdata.sizes;
    if (sizes.raw_width == 0 || sizes.raw_height == 0 || sizes.width == 0 || sizes.height == 0)
      return std::unexpected(Error::decode("raw file without image data"));
    if (auto e = check_pixels(sizes.raw_width, sizes.raw_height, max_pixels)) return std::unexpected(*e);
    // Metadata stubs and truncated files point their raw data past the end of the bytes; LibRaw
    // would hand back zeros or garbage for them.
    const auto& unpacker = raw->get_internal_data_pointer()->unpacker_data;
    if (unpacker.data_offset <= 0 || static_cast<std::uint64_t>(unpacker.data_offset) >= bytes.size())
      return std::unexpected(Error::decode("raw image data lies outside the file"));
    if (auto e = check_length(*raw, bytes.size())) return std::unexpected(*e);
    Pieces pieces;
    if (auto e = check_dng_pieces(bytes, sizes.raw_width, sizes.raw_height, pieces)) return std::unexpected(*e);
    const char* loader_name = raw->unpack_function_name();
    const std::string_view loader = loader_name ? loader_name : "";
    if (loader.starts_with("kodak_jpeg_load_raw")) {
      const auto at = static_cast<std::uint64_t>(unpacker.data_offset);
      const std::uint64_t n = std::min<std::uint64_t>(
          static_cast<std::uint64_t>(std::max<std::int64_t>(unpacker.data_size, 0)), bytes.size() - at);
      // This loader reads the stream with each pair of bytes swapped (it starts D8 FF): check what it will decode.
      std::vector<std::uint8_t> swapped(bytes.begin() + static_cast<std::ptrdiff_t>(at),
                                        bytes.begin() + static_cast<std::ptrdiff_t>(at + n));
      for (std::size_t i = 0; i + 1 < swapped.size(); i += 2) std::swap(swapped[i], swapped[i + 1]);
      if (auto e = check_jpeg_data(swapped)) return std::unexpected(*e);
    } else if (loader.starts_with("lossy_dng_load_raw")) {
      for (const auto& [at, n] : pieces)
        if (auto e = check_jpeg_data(bytes.subspan(at, n))) return std::unexpected(*e);
    }

    auto& p = raw->imgdata.params;
    p.output_bps = 8;
    p.output_color = 1;     // sRGB primaries
    p.gamm[0] = 1.0 / 2.4;  // sRGB transfer curve
    p.gamm[1] = 12.92;
    p.use_camera_wb = 1;
    p.user_flip = apply_flip ? -1 : 0;
    const std::uint32_t long_edge = sizes.width > sizes.height ? sizes.width : sizes.height;
    p.half_size = want_edge > 0 && long_edge / 2 >= want_edge ? 1 : 0;

    rc = raw->unpack();
    if (rc != LIBRAW_SUCCESS) return std::unexpected(raw_failure(rc));
    if (data_errors > 0) return std::unexpected(Error::decode("raw image data is truncated or corrupt"));
    rc = raw->dcraw_process();
    if (rc != LIBRAW_SUCCESS) return std::unexpected(raw_failure(rc));
    if (data_errors > 0) return std::unexpected(Error::decode("raw image data is truncated or corrupt"));
    int err = 0;
    std::unique_ptr<libraw_processed_image_t, ImageFree> img{raw->dcraw_make_mem_image(&err)};
    if (!img || err != LIBRAW_SUCCESS) return std::unexpected(raw_failure(err ? err : LIBRAW_UNSPECIFIED_ERROR));
    if (img->type != LIBRAW_IMAGE_BITMAP || img->bits != 8 || (img->colors != 3 && img->colors != 1) ||
        img->width == 0 || img->height == 0)
      return std::unexpected(Error::decode("unexpected raw output format"));
    const std::size_t n = std::size_t{img->width} * img->height;
    if (img->data_size < n * img->colors) return std::unexpected(Error::decode("short raw output"));
    Rgb8 out(img->width, img->height);
    if (img->colors == 3) {
      std::memcpy(out.pixels.data(), img->data, n * 3);
    } else {
      for (std::size_t i = 0; i < n; ++i)
        out.pixels[i * 3] = out.pixels[i * 3 + 1] = out.pixels[i * 3 + 2] = img->data[i];
    }
    return out;
  } catch (const std::bad_alloc&) {
    return std::unexpected(Error::decode("out of memory decoding raw data"));
  } catch (const std::exception& e) {
    return std::unexpected(Error::decode(e.what()));
  }
}

}  // namespace

}  // namespace brisolt::imaging::internal
