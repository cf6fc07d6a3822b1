/*
 * Encodes RGBA rows as a PNG in memory through libpng. Output and error text collect in one Sink
 * on the caller's stack, which libpng reaches through its io and error pointers. A libpng error
 * jumps back to the setjmp point, where the structs are freed and the stored message is returned.
 */
#include "imaging/png_write.h"

#include <png.h>

#include <csetjmp>

namespace brisolt::imaging {

namespace {

struct Sink {
  std::vector<std::byte> bytes;
  std::string error;
};

void write_bytes(png_structp png, png_bytep data, png_size_t n) {
  auto* sink = static_cast<Sink*>(png_get_io_ptr(png));
  const auto* p = reinterpret_cast<const std::byte*>(data);
  sink->bytes.insert(sink->bytes.end(), p, p + n);
}

// Nothing to flush, as the bytes go straight into memory.
void flush(png_structp) {}

void on_error(png_structp png, png_const_charp message) {
  // The text is stored first, because the jump below abandons the failing call. libpng requires
  // that this handler does not return.
  static_cast<Sink*>(png_get_error_ptr(png))->error = message ? message : "png error";
  png_longjmp(png, 1);
}

void on_warning(png_structp, png_const_charp) {}

}  // namespace

std::expected<std::vector<std::byte>, std::string> encode_png_rgba(std::uint32_t width, std::uint32_t height,
                                                                   std::span<const std::uint8_t> rgba) {
  if (width == 0 || height == 0) return std::unexpected(std::string("empty image"));
  // The row loop reads width * 4 bytes for each of height rows without further checks, so the span
  // must match exactly.
  if (rgba.size() != std::size_t{width} * height * 4) return std::unexpected(std::string("pixel count mismatch"));
  Sink sink;
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, &sink, on_error, on_warning);
  if (!png) return std::unexpected(std::string("out of memory"));
  png_infop info = png_create_info_struct(png);
  if (!info) {
    png_destroy_write_struct(&png, nullptr);
    return std::unexpected(std::string("out of memory"));
  }
  // Nothing with a destructor lives between setjmp and the calls that may jump.
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, &info);
    return std::unexpected(sink.error);
  }
  png_set_write_fn(png, &sink, write_bytes, flush);
  png_set_IHDR(png, info, width, height, 8, PNG_COLOR_TYPE_RGBA, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
               PNG_FILTER_TYPE_DEFAULT);
  png_set_compression_level(png, 6);
  png_write_info(png, info);
  for (std::uint32_t y = 0; y < height; ++y)
    png_write_row(png, const_cast<png_bytep>(rgba.data() + std::size_t{y} * width * 4));
  png_write_end(png, info);
  png_destroy_write_struct(&png, &info);
  // The move is needed: a member of a local is not moved implicitly on return.
  return std::move(sink.bytes);
}

}  // namespace brisolt::imaging
