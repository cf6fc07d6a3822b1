/*
 * Decodes HEIF data to packed 8-bit RGB through libheif. decode_heif opens the bytes, takes the
 * primary image, checks its size, records its colours through describe(), and then decodes either
 * that image or, for very large pictures, a thumbnail chosen by thumbnail(). The interleaved
 * result is shrunk row by row when a smaller edge is wanted, otherwise copied, with alpha
 * composited over black on both paths. libheif's objects are held by unique_ptrs with matching
 * deleters, so early error returns release them.
 */
#include <libheif/heif.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "imaging/internal/codecs.h"
#include "imaging/internal/row_shrink.h"
#include "imaging/pixels.h"

namespace brisolt::imaging::internal {
namespace {

// Concurrent decodes may arrive here together; call_once lets one of them initialise while the
// others wait.
void init_once() {
  static std::once_flag once;
  std::call_once(once, [] {
    // Reference-counted by libheif; kept for the life of the process.
    heif_error e = heif_init(nullptr);
    (void)e.code;  // without plugins libheif still decodes with its built-in codecs
  });
}

// These deleters pair libheif's C release functions with unique_ptr, which skips them for a null
// pointer.
struct CtxFree {
  void operator()(heif_context* c) const { heif_context_free(c); }
};
struct HandleFree {
  void operator()(heif_image_handle* h) const { heif_image_handle_release(h); }
};
struct ImageFree {
  void operator()(heif_image* i) const { heif_image_release(i); }
};
struct OptionsFree {
  void operator()(heif_decoding_options* o) const { heif_decoding_options_free(o); }
};

// A null or empty message falls back to a generic text, so the string is never built from null.
Error heif_failure(const heif_error& e) { return Error::decode(e.message && *e.message ? e.message : "HEIF error"); }

struct NclxFree {
  void operator()(heif_color_profile_nclx* n) const { heif_nclx_color_profile_free(n); }
};

// An ICC profile (prof or rICC) wins over the coded description, as libheif reports them.
void describe(const heif_image_handle* handle, Colour& colour) {
  const auto type = heif_image_handle_get_color_profile_type(handle);
  if (type == heif_color_profile_type_prof || type == heif_color_profile_type_rICC) {
    const std::size_t size = heif_image_handle_get_raw_color_profile_size(handle);
    // An empty profile or one above 64 MiB leaves the colour empty, which means sRGB; the coded
    // description is not consulted instead.
    if (size == 0 || size > (64u << 20)) return;
    colour.icc.resize(size);
    // The buffer is already sized, so a failed read must empty it or its zero bytes would pass for
    // a profile.
    if (heif_image_handle_get_raw_color_profile(handle, colour.icc.data()).code != heif_error_Ok) colour.icc.clear();
    return;
  }
  heif_color_profile_nclx* raw = nullptr;
  const heif_error got = heif_image_handle_get_nclx_color_profile(handle, &raw);
  // libheif may hand over the struct and still report an error: it is ours to free either way.
  std::unique_ptr<heif_color_profile_nclx, NclxFree> nclx{raw};
  if (got.code != heif_error_Ok || !nclx) return;
  Nclx n;
  n.primaries = static_cast<std::uint16_t>(nclx->color_primaries);
  n.transfer = static_cast<std::uint16_t>(nclx->transfer_characteristics);
  // The order is red, green, blue, white, x before y, as Nclx::xy requires.
  const float xy[8] = {nclx->color_primary_red_x,   nclx->color_primary_red_y,  nclx->color_primary_green_x,
                       nclx->color_primary_green_y, nclx->color_primary_blue_x, nclx->color_primary_blue_y,
                       nclx->color_primary_white_x, nclx->color_primary_white_y};
  std::copy(std::begin(xy), std::end(xy), n.xy);
  colour.nclx = n;
}

}  // namespace

bool looks_like_heif(std::span<const std::uint8_t> bytes) {
  if (bytes.size() < 12) return false;
  // The length parameter is an int, so it is capped before the cast; the file type box stands at
  // the start, and 4096 bytes are enough to look at.
  const int len = bytes.size() > 4096 ? 4096 : static_cast<int>(bytes.size());
  auto r = heif_check_filetype(bytes.data(), len);
  return r == heif_filetype_yes_supported || r == heif_filetype_maybe;
}

namespace {

// libheif decodes the whole picture (planes of YUV, then interleaved RGB): above this many pixels a
// preview comes from the file's own thumbnail instead.
constexpr std::uint64_t kHeifWholePixels = 50'000'000;

// The largest thumbnail of at most `most` pixels; none when there is none.
std::unique_ptr<heif_image_handle, HandleFree> thumbnail(heif_image_handle* main, std::uint64_t most) {
  const int n = heif_image_handle_get_number_of_thumbnails(main);
  // An unusual count above 64 is treated like having no thumbnail, which also bounds the
  // allocation and the loop.
  if (n <= 0 || n > 64) return nullptr;
  std::vector<heif_item_id> ids(static_cast<std::size_t>(n));
  // The loop runs to the number of IDs actually written, which may be below n.
  const int got = heif_image_handle_get_list_of_thumbnail_IDs(main, ids.data(), n);
  std::unique_ptr<heif_image_handle, HandleFree> best;
  std::uint64_t best_area = 0;
  for (int i = 0; i < got; ++i) {
    heif_image_handle* raw = nullptr;
    if (heif_image_handle_get_thumbnail(main, ids[static_cast<std::size_t>(i)], &raw).code != heif_error_Ok || !raw)
      continue;
    std::unique_ptr<heif_image_handle, HandleFree> t{raw};
    const int w = heif_image_handle_get_width(t.get()), h = heif_image_handle_get_height(t.get());
    if (w <= 0 || h <= 0) continue;
    const std::uint64_t area = std::uint64_t(w) * std::uint64_t(h);
    // The strict comparison keeps the first of equally large thumbnails and rejects none for a
    // zero start; moving into best releases the handle it held before.
    if (area <= most && area > best_area) best_area = area, best = std::move(t);
  }
  return best;
}

}  // namespace

std::expected<Rgb8, Error> decode_heif(std::span<const std::uint8_t> bytes, std::uint64_t max_pixels, Colour* colour,
                                       std::uint32_t want_edge) {
  init_once();
  std::unique_ptr<heif_context, CtxFree> ctx{heif_context_alloc()};
  if (!ctx) return std::unexpected(Error::decode("cannot start the HEIF decoder"));
  // Each side of every image, tile and derived image: libheif refuses larger ones as it reads the
  // boxes, before any decoding; the total is checked against max_pixels below.
  heif_context_set_maximum_image_size_limit(ctx.get(), 65536);
  // The context reads from the caller's bytes instead of a copy, so they must outlive it; both
  // last until this function returns.
  heif_error err = heif_context_read_from_memory_without_copy(ctx.get(), bytes.data(), bytes.size(), nullptr);
  if (err.code != heif_error_Ok) return std::unexpected(heif_failure(err));
  heif_image_handle* raw_handle = nullptr;
  err = heif_context_get_primary_image_handle(ctx.get(), &raw_handle);
  // Ownership is taken before the error check so that a handle returned along with an error is
  // still released.
  std::unique_ptr<heif_image_handle, HandleFree> handle{raw_handle};
  if (err.code != heif_error_Ok || !handle) return std::unexpected(heif_failure(err));
  const int hw = heif_image_handle_get_width(handle.get()), hh = heif_image_handle_get_height(handle.get());
  if (hw <= 0 || hh <= 0) return std::unexpected(Error::decode("HEIF image has no pixels"));
  if (auto e = check_pixels(static_cast<std::uint64_t>(hw), static_cast<std::uint64_t>(hh), max_pixels))
    return std::unexpected(*e);
  // The colours come from the primary image, even when a thumbnail is decoded in its place below.
  if (colour) describe(handle.get(), *colour);
  heif_image_handle* source = handle.get();
  std::unique_ptr<heif_image_handle, HandleFree> small;
  if (std::uint64_t(hw) * std::uint64_t(hh) > kHeifWholePixels) {
    small = thumbnail(handle.get(), kHeifWholePixels);
    const int tw = small ? heif_image_handle_get_width(small.get()) : 0;
    const int th = small ? heif_image_handle_get_height(small.get()) : 0;
    // A thumbnail may fall short of the wanted edge by a tenth: for 1600 its long edge must be at
    // least 1440, since 1440 * 10 equals 1600 * 9. With want_edge 0 the full picture was asked
    // for, so a thumbnail is no substitute and the decode fails.
    if (want_edge == 0 || !small || static_cast<std::uint64_t>(std::max(tw, th)) * 10 < std::uint64_t{want_edge} * 9)
      return std::unexpected(Error::decode("HEIF image of " + std::to_string(hw) + "x" + std::to_string(hh) +
                                           " pixels is too large to decode whole, and has no thumbnail to use"));
    // source only borrows the handle; small is declared outside this block to keep it alive
    // through the decode.
    source = small.get();
  }
  const bool alpha = heif_image_handle_has_alpha_channel(source) != 0;
  const bool premultiplied = alpha && heif_image_handle_is_premultiplied_alpha(source) != 0;
  std::unique_ptr<heif_decoding_options, OptionsFree> options{heif_decoding_options_alloc()};
  if (!options) return std::unexpected(Error::decode("cannot start the HEIF decoder"));
  // Zero keeps libheif applying the container's rotation, mirror and crop, so the caller must not
  // turn the picture again.
  options->ignore_transformations = 0;
  options->convert_hdr_to_8bit = 1;
  heif_image* raw_image = nullptr;
  err = heif_decode_image(source, &raw_image, heif_colorspace_RGB,
                          alpha ? heif_chroma_interleaved_RGBA : heif_chroma_interleaved_RGB, options.get());
  std::unique_ptr<heif_image, ImageFree> image{raw_image};
  if (err.code != heif_error_Ok || !image) return std::unexpected(heif_failure(err));
  const int w = heif_image_get_width(image.get(), heif_channel_interleaved);
  const int h = heif_image_get_height(image.get(), heif_channel_interleaved);
  if (w <= 0 || h <= 0) return std::unexpected(Error::decode("HEIF image has no pixels"));
  // The output buffer is sized from the decoded picture and not from the handle, so these
  // dimensions get their own check.
  if (auto e = check_pixels(static_cast<std::uint64_t>(w), static_cast<std::uint64_t>(h), max_pixels))
    return std::unexpected(*e);
  // The row loops below read one byte per sample, and deeper samples would be misread.
  if (heif_image_get_bits_per_pixel_range(image.get(), heif_channel_interleaved) != 8)
    return std::unexpected(Error::decode("HEIF image did not convert to 8 bits"));
  // The stride may exceed the pixel bytes of a row, so rows are located by stride and never copied
  // as one block.
  int stride = 0;
  const std::uint8_t* plane = heif_image_get_plane_readonly(image.get(), heif_channel_interleaved, &stride);
  if (!plane) return std::unexpected(Error::decode("HEIF image without pixel data"));
  const auto uw = static_cast<std::uint32_t>(w), uh = static_cast<std::uint32_t>(h);
  // A reduced decode goes straight from libheif's picture to the reduced one.
  if (want_edge > 0 && std::max(uw, uh) > want_edge) {
    const auto [ow, oh] = fit_size(uw, uh, want_edge);
    // Rows go in once each from the top, and only the reduced picture is allocated here.
    RowShrinker shrink(uw, uh, ow, oh);
    for (std::uint32_t y = 0; y < uh; ++y) {
      const std::uint8_t* s = plane + static_cast<std::ptrdiff_t>(y) * stride;
      if (alpha) shrink.add_rgba(s, premultiplied);
      else shrink.add_rgb(s);
    }
    return shrink.take();
  }
  // Full decodes arrive here, as do pictures already within want_edge, which are not enlarged.
  Rgb8 out(uw, uh);
  for (int y = 0; y < h; ++y) {
    const std::uint8_t* s = plane + static_cast<std::ptrdiff_t>(y) * stride;
    std::uint8_t* d = out.row(static_cast<std::uint32_t>(y));
    if (!alpha) {
      std::memcpy(d, s, std::size_t(w) * 3);
    } else if (premultiplied) {
      // These colours are already scaled by alpha, so dropping the alpha byte composites over
      // black. Scaling again would darken them: a stored 100 at alpha 128 would fall to 50.
      for (int x = 0; x < w; ++x, s += 4, d += 3) d[0] = s[0], d[1] = s[1], d[2] = s[2];
    } else {
      rgba_to_rgb_over_black(s, static_cast<std::size_t>(w), d);
    }
  }
  return out;
}

}  // namespace brisolt::imaging::internal
