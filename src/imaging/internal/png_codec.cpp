#include <png.h>

#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "imaging/internal/codecs.h"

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

void warning_fn(png_structp, png_const_charp) {}

// Everything libpng may jump out of lives in the caller's frame; nothing with a destructor is
// created between setjmp and the end of this function.
bool read_body(png_structp png, png_infop info, PngInput& in, std::uint64_t max_pixels, std::vector<std::uint8_t>& pixels,
               std::vector<png_bytep>& rows, std::uint32_t& width, std::uint32_t& height, int& channels) {
  if (setjmp(png_jmpbuf(png))) return false;
  png_set_read_fn(png, &in, read_fn);
  png_read_info(png, info);
  const png_uint_32 w = png_get_image_width(png, info);
  const png_uint_32 h = png_get_image_height(png, info);
  if (std::uint64_t{w} * h > max_pixels || w == 0 || h == 0) {
    std::snprintf(in.error, sizeof in.error, "image of %ux%u pixels exceeds the limit of %llu megapixels", w, h,
                  static_cast<unsigned long long>(max_pixels / 1'000'000));
    return false;
  }
  png_set_expand(png);
  png_set_scale_16(png);
  png_set_gray_to_rgb(png);
  png_set_interlace_handling(png);
  png_read_update_info(png, info);
  const int ch = png_get_channels(png, info);
  if (ch != 3 && ch != 4) png_error(png, "unexpected PNG channel count");
  pixels.resize(std::size_t{w} * h * static_cast<std::size_t>(ch));
  rows.resize(h);
  for (png_uint_32 y = 0; y < h; ++y) rows[y] = pixels.data() + std::size_t{y} * w * static_cast<std::size_t>(ch);
  png_read_image(png, rows.data());
  width = w;
  height = h;
  channels = ch;
  return true;
}

}  // namespace

std::expected<Rgb8, Error> decode_png(std::span<const std::uint8_t> bytes, std::uint64_t max_pixels) {
  if (bytes.size() < 8 || png_sig_cmp(bytes.data(), 0, 8) != 0) return std::unexpected(Error::decode("not PNG data"));
  PngInput in;
  in.data = bytes;
  png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, &in, error_fn, warning_fn);
  if (!png) return std::unexpected(Error::decode("cannot start the PNG decoder"));
  png_infop info = png_create_info_struct(png);
  if (!info) {
    png_destroy_read_struct(&png, nullptr, nullptr);
    return std::unexpected(Error::decode("cannot start the PNG decoder"));
  }
  std::vector<std::uint8_t> pixels;
  std::vector<png_bytep> rows;
  std::uint32_t width = 0, height = 0;
  int channels = 0;
  bool ok = false;
  try {
    ok = read_body(png, info, in, max_pixels, pixels, rows, width, height, channels);
  } catch (const std::bad_alloc&) {
    std::snprintf(in.error, sizeof in.error, "out of memory");
  }
  png_destroy_read_struct(&png, &info, nullptr);
  if (!ok) return std::unexpected(Error::decode(in.error[0] ? in.error : "PNG error"));
  Rgb8 out;
  out.width = width;
  out.height = height;
  if (channels == 3) {
    out.pixels = std::move(pixels);
  } else {
    out.pixels.resize(std::size_t{width} * height * 3);
    rgba_to_rgb_over_black(pixels.data(), std::size_t{width} * height, out.pixels.data());
  }
  return out;
}

}  // namespace brisolt::imaging::internal
