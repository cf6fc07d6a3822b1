/*
 * Builds small JPEG, PNG and WebP byte buffers in memory for the metadata tests. Pixels come from
 * a computed gradient, go through the library encoder of the format, and are copied into a vector
 * before the library's own buffer is released. JPEG metadata is spliced in by hand after encoding,
 * while libpng and WebPMux place the PNG and WebP blocks. Encoder failures are thrown as
 * std::runtime_error.
 */
#include "metadata/containers.h"

#include <algorithm>
#include <csetjmp>
#include <stdexcept>

#include <png.h>
#include <turbojpeg.h>
#include <webp/encode.h>
#include <webp/mux.h>

namespace brisolt::metadata::testing {

Bytes bytes_of(std::string_view text) { return Bytes(text.begin(), text.end()); }

// Red runs from 0 to 255 across and green from 0 to 255 down. With width 16, x = 15 gives 15 * 255
// / 15 = 255. The max(1, ...) keeps a picture one pixel wide or high from dividing by zero.
Bytes gradient(int width, int height) {
  Bytes rgb(static_cast<std::size_t>(width) * height * 3);
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      auto* p = &rgb[(static_cast<std::size_t>(y) * width + x) * 3];
      p[0] = static_cast<std::uint8_t>(x * 255 / std::max(1, width - 1));
      p[1] = static_cast<std::uint8_t>(y * 255 / std::max(1, height - 1));
      p[2] = 128;
    }
  }
  return rgb;
}

Bytes encode_jpeg(std::span<const std::uint8_t> rgb, int width, int height, int quality) {
  tjhandle tj = tjInitCompress();
  unsigned char* out = nullptr;
  unsigned long size = 0;
  // Pitch 0 means tightly packed rows. The null output pointer lets TurboJPEG allocate the buffer,
  // hence tjFree below. 4:4:4 keeps chroma at full resolution, so colours do not bleed between
  // pixels.
  if (tjCompress2(tj, rgb.data(), width, 0, height, TJPF_RGB, &out, &size, TJSAMP_444, quality, 0) != 0) {
    tjDestroy(tj);
    throw std::runtime_error("tjCompress2 failed");
  }
  Bytes jpeg(out, out + size);
  tjFree(out);
  tjDestroy(tj);
  return jpeg;
}

Bytes jpeg_with_app1(std::span<const std::uint8_t> payload) {
  const Bytes plain = encode_jpeg(gradient(16, 8), 16, 8);
  Bytes out(plain.begin(), plain.begin() + 2);
  // The segment length counts its own two bytes and is stored high byte first: 300 payload bytes
  // give 302, written 0x01 0x2E. Two bytes limit the payload to 65533.
  const std::size_t length = payload.size() + 2;
  out.insert(out.end(), {0xFF, 0xE1, static_cast<std::uint8_t>(length >> 8), static_cast<std::uint8_t>(length & 0xFF)});
  out.insert(out.end(), payload.begin(), payload.end());
  out.insert(out.end(), plain.begin() + 2, plain.end());
  return out;
}

Bytes jpeg_with_exif(std::span<const std::uint8_t> tiff) {
  // The explicit length 6 keeps the two NUL bytes; a view made from the bare literal would stop
  // after "Exif".
  Bytes payload = bytes_of(std::string_view("Exif\0\0", 6));
  payload.insert(payload.end(), tiff.begin(), tiff.end());
  return jpeg_with_app1(payload);
}

namespace {
void png_write(png_structp png, png_bytep data, png_size_t n) {
  auto* out = static_cast<Bytes*>(png_get_io_ptr(png));
  out->insert(out->end(), data, data + n);
}
void png_flush(png_structp) {}

Bytes encode_png(const Bytes* exif) {
  Bytes out;
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(png);
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, &info);
    throw std::runtime_error("libpng failed");
  }
  png_set_write_fn(png, &out, png_write, png_flush);
  const int w = 8, h = 4;
  png_set_IHDR(png, info, w, h, 8, PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
               PNG_FILTER_TYPE_DEFAULT);
  if (exif) png_set_eXIf_1(png, info, static_cast<png_uint_32>(exif->size()), const_cast<png_bytep>(exif->data()));
  png_write_info(png, info);
  Bytes rgb = gradient(w, h);
  for (int y = 0; y < h; ++y) png_write_row(png, &rgb[static_cast<std::size_t>(y) * w * 3]);
  png_write_end(png, info);
  png_destroy_write_struct(&png, &info);
  return out;
}

Bytes encode_webp(const Bytes* exif) {
  const int w = 16, h = 8;
  Bytes rgb = gradient(w, h);
  std::uint8_t* encoded = nullptr;
  const std::size_t size = WebPEncodeRGB(rgb.data(), w, h, w * 3, 80, &encoded);
  if (size == 0) throw std::runtime_error("WebPEncodeRGB failed");
  Bytes image(encoded, encoded + size);
  WebPFree(encoded);
  if (!exif) return image;
  WebPMux* mux = WebPMuxNew();
  const WebPData picture{image.data(), image.size()};
  const WebPData chunk{exif->data(), exif->size()};
  WebPData assembled{nullptr, 0};
  // The 1 makes the mux copy its input, so it does not depend on the caller's buffers.
  if (WebPMuxSetImage(mux, &picture, 1) != WEBP_MUX_OK || WebPMuxSetChunk(mux, "EXIF", &chunk, 1) != WEBP_MUX_OK ||
      WebPMuxAssemble(mux, &assembled) != WEBP_MUX_OK) {
    WebPMuxDelete(mux);
    throw std::runtime_error("WebPMux failed");
  }
  // The assembled buffer belongs to libwebp's allocator, so it is copied before WebPDataClear
  // releases it.
  Bytes out(assembled.bytes, assembled.bytes + assembled.size);
  WebPDataClear(&assembled);
  WebPMuxDelete(mux);
  return out;
}
}  // namespace

Bytes png_with_exif(std::span<const std::uint8_t> tiff) {
  // A non-null pointer is what asks for the chunk, so even an empty span takes the metadata path,
  // unlike png_plain.
  const Bytes exif(tiff.begin(), tiff.end());
  return encode_png(&exif);
}
Bytes png_plain() { return encode_png(nullptr); }

Bytes webp_with_exif(std::span<const std::uint8_t> tiff) {
  const Bytes exif(tiff.begin(), tiff.end());
  return encode_webp(&exif);
}
Bytes webp_plain() { return encode_webp(nullptr); }

}  // namespace brisolt::metadata::testing
