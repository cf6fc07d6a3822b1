#include <png.h>

#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "imaging/internal/codecs.h"
#include "imaging/internal/row_shrink.h"
#include "imaging/pixels.h"

namespace brisolt::imaging::internal {
namespace {

struct PngInput {
  std::span<const std::uint8_t> data;
  std::size_t pos = 0;
  char error[256] = {0};
};

void read_fn(png_structp png, png_bytep out, png_size_t n) {
  auto* in = static_cast<PngInput*>(png_get_io_ptr(png));
  if (n > in->data.size() - in->pos) png_error(png, "unexpected end of PNG data");
  std::memcpy(out, in->data.data() + in->pos, n);
  in->pos += n;
}

void error_fn(png_structp png, png_const_charp message) {
  auto* in = static_cast<PngInput*>(png_get_error_ptr(png));
  std::snprintf(in->error, sizeof in->error, "%s", message ? message : "PNG error");
  png_longjmp(png, 1);
}

void warning_fn(png_structp, png_const_charp message) { codec_warning("png", message ? message : ""); }

std::uint32_t be32(const std::uint8_t* p) {
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3];
}

// Before libpng allocates anything: every chunk up to IEND must lie inside the data, and the
// compressed image data must be able to inflate to the rows the header declares (deflate gives
// at most 1032 bytes per input byte).
std::optional<Error> check_chunks(std::span<const std::uint8_t> b, std::uint64_t max_pixels) {
  std::size_t pos = 8;
  std::uint64_t idat = 0;
  std::uint64_t row_bytes_total = 0;
  bool header = false;
  while (pos + 8 <= b.size()) {
    const std::uint64_t length = be32(&b[pos]);
    const std::string type(reinterpret_cast<const char*>(&b[pos + 4]), 4);
    if (length > 0x7FFFFFFFu || length + 12 > b.size() - pos)
      return Error::decode("PNG chunk " + type + " of " + std::to_string(length) +
                           " bytes runs past the end of the data");
    if (type == "IHDR" && length >= 13) {
      const std::uint64_t w = be32(&b[pos + 8]), h = be32(&b[pos + 12]);
      if (auto e = check_pixels(w, h, max_pixels)) return e;
      const unsigned depth = b[pos + 16], colour = b[pos + 17];
      const unsigned channels = colour == 2 ? 3 : colour == 4 ? 2 : colour == 6 ? 4 : 1;
      row_bytes_total = h * (1 + (w * channels * depth + 7) / 8);
      header = true;
    } else if (type == "IDAT") {
      idat += length;
    } else if (type == "IEND") {
      break;
    }
    pos += static_cast<std::size_t>(length) + 12;
  }
  if (header && row_bytes_total > idat * 1032 + 1024)
    return Error::decode("PNG image data of " + std::to_string(idat) +
                         " bytes is too short for the declared image size");
  return std::nullopt;
}

// What read_body gives back; it lives in the caller's frame because libpng may jump out of
// read_body, past any destructor there.
struct PngOut {
  std::vector<std::uint8_t> pixels;
  std::vector<png_bytep> rows;
  std::vector<std::uint8_t> row;      // one row, for the reduced read
  std::optional<RowShrinker> shrink;  // set: the picture was reduced while read
  std::uint32_t width = 0, height = 0;
  int channels = 0;
};

// A large picture reduced while its rows are read. Of an interlaced picture only the last pass
// (every odd row, all columns) is kept: the others are read and dropped.
void read_reduced(png_structp png, png_infop info, PngOut& out, std::uint32_t w, std::uint32_t h,
                  std::uint32_t want_edge, bool interlaced, int ch) {
  const std::uint32_t kept = interlaced ? h / 2 : h;
  auto [ow, oh] = fit_size(w, h, want_edge);
  oh = std::min(oh, kept);
  out.shrink.emplace(w, kept, ow, oh);
  out.row.resize(png_get_rowbytes(png, info));
  auto feed = [&] {
    if (ch == 1) out.shrink->add_grey(out.row.data());
    else if (ch == 3) out.shrink->add_rgb(out.row.data());
    else out.shrink->add_rgba(out.row.data(), false);
  };
  if (!interlaced) {
    for (std::uint32_t y = 0; y < h; ++y) {
      png_read_row(png, out.row.data(), nullptr);
      feed();
    }
    return;
  }
  for (int pass = 0; pass < 7; ++pass) {
    if (PNG_PASS_COLS(w, pass) == 0) continue;
    const std::uint32_t rows = PNG_PASS_ROWS(h, pass);
    for (std::uint32_t y = 0; y < rows; ++y) {
      png_read_row(png, out.row.data(), nullptr);
      if (pass == 6) feed();
    }
  }
}

// Everything libpng may jump out of lives in the caller's frame; nothing with a destructor is
// created between setjmp and the end of this function.
bool read_body(png_structp png, png_infop info, PngInput& in, std::uint64_t max_pixels, std::uint32_t want_edge,
               std::uint64_t whole_pixels, PngOut& out, std::vector<std::uint8_t>* icc) {
  if (setjmp(png_jmpbuf(png))) return false;
  png_set_read_fn(png, &in, read_fn);
  // Ancillary chunks (text, profiles) never buy more than this, whatever they declare.
  png_set_chunk_malloc_max(png, 16u << 20);
  png_set_chunk_cache_max(png, 1000);
  png_set_user_limits(png, 0x7FFFFFFFu, 0x7FFFFFFFu);
  png_read_info(png, info);
  const png_uint_32 w = png_get_image_width(png, info);
  const png_uint_32 h = png_get_image_height(png, info);
  if (std::uint64_t{w} * h > max_pixels || w == 0 || h == 0) {
    std::snprintf(in.error, sizeof in.error, "image of %ux%u pixels exceeds the limit of %llu megapixels", w, h,
                  static_cast<unsigned long long>(max_pixels / 1'000'000));
    return false;
  }
  png_charp icc_name = nullptr;
  png_bytep icc_data = nullptr;
  png_uint_32 icc_size = 0;
  int icc_compression = 0;
  const int colour_type = png_get_color_type(png, info);
  // A grey image's profile describes grey values; only colour profiles apply to the RGB result.
  if (icc && (colour_type & PNG_COLOR_MASK_COLOR) &&
      png_get_iCCP(png, info, &icc_name, &icc_compression, &icc_data, &icc_size) == PNG_INFO_iCCP && icc_data)
    icc->assign(icc_data, icc_data + icc_size);
  const bool interlaced = png_get_interlace_type(png, info) != PNG_INTERLACE_NONE;
  const bool reduce = want_edge > 0 && std::uint64_t{w} * h > whole_pixels && std::max(w, h) > want_edge &&
                      (!interlaced || h / 2 >= fit_size(w, h, want_edge).second);
  png_set_expand(png);
  png_set_scale_16(png);
  // Grey stays one byte a pixel while a large picture is reduced.
  if (!reduce || colour_type != PNG_COLOR_TYPE_GRAY || png_get_valid(png, info, PNG_INFO_tRNS))
    png_set_gray_to_rgb(png);
  if (!reduce) png_set_interlace_handling(png);
  png_read_update_info(png, info);
  const int ch = png_get_channels(png, info);
  if (ch != 3 && ch != 4 && !(reduce && ch == 1)) png_error(png, "unexpected PNG channel count");
  out.width = w;
  out.height = h;
  out.channels = ch;
  if (reduce) {
    read_reduced(png, info, out, w, h, want_edge, interlaced, ch);
    return true;
  }
  out.pixels = pixel_buffer(std::size_t{w} * h * static_cast<std::size_t>(ch));
  out.rows.resize(h);
  for (png_uint_32 y = 0; y < h; ++y)
    out.rows[y] = out.pixels.data() + std::size_t{y} * w * static_cast<std::size_t>(ch);
  png_read_image(png, out.rows.data());
  return true;
}

}  // namespace

std::expected<Rgb8, Error> decode_png(std::span<const std::uint8_t> bytes, std::uint64_t max_pixels, Colour* colour,
                                      std::uint32_t want_edge, std::uint64_t whole_pixels) {
  if (bytes.size() < 8 || png_sig_cmp(bytes.data(), 0, 8) != 0) return std::unexpected(Error::decode("not PNG data"));
  if (auto e = check_chunks(bytes, max_pixels)) return std::unexpected(*e);
  PngInput in;
  in.data = bytes;
  png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, &in, error_fn, warning_fn);
  if (!png) return std::unexpected(Error::decode("cannot start the PNG decoder"));
  png_infop info = png_create_info_struct(png);
  if (!info) {
    png_destroy_read_struct(&png, nullptr, nullptr);
    return std::unexpected(Error::decode("cannot start the PNG decoder"));
  }
  PngOut body;
  bool ok = false;
  try {
    ok = read_body(png, info, in, max_pixels, want_edge, whole_pixels, body, colour ? &colour->icc : nullptr);
  } catch (const std::bad_alloc&) {
    std::snprintf(in.error, sizeof in.error, "out of memory");
  }
  png_destroy_read_struct(&png, &info, nullptr);
  if (!ok) return std::unexpected(Error::decode(in.error[0] ? in.error : "PNG error"));
  if (body.shrink) return body.shrink->take();
  Rgb8 out;
  out.width = body.width;
  out.height = body.height;
  if (body.channels == 3) {
    out.pixels = std::move(body.pixels);
  } else {
    out.pixels = pixel_buffer(std::size_t{body.width} * body.height * 3);
    rgba_to_rgb_over_black(body.pixels.data(), std::size_t{body.width} * body.height, out.pixels.data());
  }
  return out;
}

}  // namespace brisolt::imaging::internal
