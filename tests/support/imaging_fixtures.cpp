/*
 * Builds pictures in memory and encodes them as JPEG, PNG, TIFF, WebP, HEIF and DNG bytes, plus
 * files that are damaged or misdeclared on purpose. Pixel makers return packed RGB,
 * stored_for_orientation rearranges it to match an orientation tag, and the writers turn it into a
 * file. One small TIFF block from exif_tiff_orientation carries the orientation for JPEG, PNG and
 * WebP. The last group patches finished files so that their headers declare another size than the
 * data holds. The TIFF writers go through a temporary file, the others work in memory.
 */
#include "support/imaging_fixtures.h"

#include <libheif/heif.h>
#include <png.h>
#include <tiffio.h>
#include <turbojpeg.h>
#include <unistd.h>
#include <webp/encode.h>
#include <webp/mux.h>
#include <functional>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string_view>
#include <utility>

#include "support/metadata_tiff_writer.h"

namespace brisolt::testing {
namespace {

// Appends the low 16 bits, low byte first, and drops higher bits without an error.
void put16(Bytes& b, std::uint32_t v) {
  b.push_back(static_cast<unsigned char>(v & 0xFF));
  b.push_back(static_cast<unsigned char>((v >> 8) & 0xFF));
}
// Low half first, so 0x12345678 is appended as 78 56 34 12.
void put32(Bytes& b, std::uint32_t v) {
  put16(b, v & 0xFFFF);
  put16(b, v >> 16);
}
// Overwrites four bytes that must already exist. write_dng uses it to fill in an offset that is
// unknown while the directory is being written.
void set32(Bytes& b, std::size_t at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + i] = static_cast<unsigned char>((v >> (8 * i)) & 0xFF);
}

// Displayed (x, y) of an upright picture comes from stored (sx, sy), per the EXIF definition.
void stored_coords(int o, std::uint32_t x, std::uint32_t y, std::uint32_t W, std::uint32_t H, std::uint32_t& sx,
                   std::uint32_t& sy) {
  // W and H are the stored size, not the displayed one. For a displayed 4x3 picture with
  // orientation 6 the stored size is 3x4: displayed (0, 0) comes from stored (0, 3), and displayed
  // (3, 0) from stored (0, 0). Cases 5 to 8 exchange the axes; 1 and unknown values leave the
  // coordinates as they are.
  switch (o) {
    case 2:
      sx = W - 1 - x;
      sy = y;
      break;
    case 3:
      sx = W - 1 - x;
      sy = H - 1 - y;
      break;
    case 4:
      sx = x;
      sy = H - 1 - y;
      break;
    case 5:
      sx = y;
      sy = x;
      break;
    case 6:
      sx = y;
      sy = H - 1 - x;
      break;
    case 7:
      sx = W - 1 - y;
      sy = H - 1 - x;
      break;
    case 8:
      sx = W - 1 - y;
      sy = x;
      break;
    default:
      sx = x;
      sy = y;
      break;
  }
}

// Releases the compressor on both ways out of jpeg_of, the normal return and the exception.
struct TjFree {
  tjhandle h;
  ~TjFree() { tjDestroy(h); }
};

// Copies the JPEG and, when an orientation is given, adds an Exif segment holding the block from
// exif_tiff_orientation. Without one the bytes stay as the encoder made them, which lets a test
// cover a file with no tag at all.
Bytes with_app1(const unsigned char* jpeg, unsigned long size, std::optional<int> orientation) {
  Bytes out(jpeg, jpeg + size);
  if (!orientation) return out;
  Bytes exif = {'E', 'x', 'i', 'f', 0, 0};
  Bytes tiff = exif_tiff_orientation(*orientation);
  exif.insert(exif.end(), tiff.begin(), tiff.end());
  // The segment length counts its own two bytes but not the marker: 6 bytes of Exif header, 26 of
  // TIFF and 2 make 34, stored high byte first as 00 22.
  const std::size_t len = exif.size() + 2;
  Bytes app1 = {0xFF, 0xE1, static_cast<unsigned char>(len >> 8), static_cast<unsigned char>(len & 0xFF)};
  app1.insert(app1.end(), exif.begin(), exif.end());
  // The segment goes straight after the two-byte start marker, where readers look for Exif.
  out.insert(out.begin() + 2, app1.begin(), app1.end());
  return out;
}

// Common path of the three JPEG writers. The pixel format pf must match the layout of the buffer,
// as nothing here checks its size.
Bytes jpeg_of(const unsigned char* pixels, std::uint32_t w, std::uint32_t h, int pf, int subsamp, int quality,
              std::optional<int> orientation, int flags = 0) {
  TjFree tj{tjInitCompress()};
  // A null buffer and zero size make TurboJPEG allocate the output, which is why it is given back
  // with tjFree after being copied. The 0 passed as pitch means rows without padding.
  unsigned char* out = nullptr;
  unsigned long size = 0;
  if (tjCompress2(tj.h, pixels, static_cast<int>(w), 0, static_cast<int>(h), pf, &out, &size, subsamp, quality,
                  flags) != 0)
    throw std::runtime_error(std::string("tjCompress2: ") + tjGetErrorStr2(tj.h));
  Bytes result = with_app1(out, size, orientation);
  tjFree(out);
  return result;
}

// A file that cannot be opened yields empty bytes here, unlike read_file, which throws.
Bytes read_all(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return Bytes((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

}  // namespace

std::vector<std::uint8_t> quadrant_rgb(std::uint32_t w, std::uint32_t h) {
  std::vector<std::uint8_t> p(std::size_t{w} * h * 3);
  for (std::uint32_t y = 0; y < h; ++y)
    for (std::uint32_t x = 0; x < w; ++x) {
      // Halves are rounded down, so with an odd size the right and bottom parts are larger: for
      // width 5, columns 0 and 1 are left and 2 to 4 are right.
      const bool right = x >= w / 2, bottom = y >= h / 2;
      const Rgb c = bottom ? (right ? kBottomRight : kBottomLeft) : (right ? kTopRight : kTopLeft);
      auto* d = &p[(std::size_t{y} * w + x) * 3];
      d[0] = static_cast<std::uint8_t>(c.r);
      d[1] = static_cast<std::uint8_t>(c.g);
      d[2] = static_cast<std::uint8_t>(c.b);
    }
  return p;
}

std::vector<std::uint8_t> gradient_rgb(std::uint32_t w, std::uint32_t h, std::uint32_t seed) {
  std::vector<std::uint8_t> p(std::size_t{w} * h * 3);
  // Red depends on x alone, green on y, blue on x + y: one division or sine per column, row or
  // diagonal rather than per pixel (camera-sized pictures took seconds under the sanitizers).
  std::vector<std::uint8_t> blue(std::size_t{w} + h);
  // The sine keeps the values between 28 and 228, within a byte. The seed shifts the wave, giving
  // pictures that differ in blue alone.
  for (std::uint32_t i = 0; i < blue.size(); ++i)
    blue[i] = static_cast<std::uint8_t>(128 + 100 * std::sin((i + seed) * 0.05));
  std::vector<std::uint8_t> red(w);
  // Runs from 0 in the first column to 255 in the last; at width 256 the value equals x. A width
  // of 1 divides by 1 rather than by 0 and gives 0.
  for (std::uint32_t x = 0; x < w; ++x) red[x] = static_cast<std::uint8_t>((x * 255) / (w > 1 ? w - 1 : 1));
  for (std::uint32_t y = 0; y < h; ++y) {
    const auto green = static_cast<std::uint8_t>((y * 255) / (h > 1 ? h - 1 : 1));
    std::uint8_t* d = p.data() + std::size_t{y} * w * 3;
    for (std::uint32_t x = 0; x < w; ++x, d += 3) {
      d[0] = red[x];
      d[1] = green;
      d[2] = blue[x + y];
    }
  }
  return p;
}

// Turns an upright picture into the pixels a file must hold so that a reader applying the
// orientation tag shows it upright again. Reports the stored size through the last two arguments,
// which callers need for the writer.
std::vector<std::uint8_t> stored_for_orientation(const std::vector<std::uint8_t>& upright, std::uint32_t w,
                                                 std::uint32_t h, int orientation, std::uint32_t& stored_w,
                                                 std::uint32_t& stored_h) {
  // Orientations 5 to 8 include a quarter turn, so a 4x3 picture is stored as 3x4.
  const bool swap = orientation >= 5 && orientation <= 8;
  stored_w = swap ? h : w;
  stored_h = swap ? w : h;
  std::vector<std::uint8_t> stored(upright.size());
  for (std::uint32_t y = 0; y < h; ++y)
    for (std::uint32_t x = 0; x < w; ++x) {
      std::uint32_t sx, sy;
      // Takes the stored size, so stored_w and stored_h must be set before the loop. The mapping
      // is one to one, hence no stored pixel is left unfilled.
      stored_coords(orientation, x, y, stored_w, stored_h, sx, sy);
      std::memcpy(&stored[(std::size_t{sy} * stored_w + sx) * 3], &upright[(std::size_t{y} * w + x) * 3], 3);
    }
  return stored;
}

// Makes a complete 26-byte little-endian TIFF without pixels: an 8-byte header, the entry count,
// one 12-byte entry and the end marker. The 8 written first is the offset of the directory, right
// behind the header.
Bytes exif_tiff_orientation(int orientation) {
  Bytes b = {'I', 'I', 42, 0};
  put32(b, 8);
  put16(b, 1);  // one entry
  put16(b, 0x0112);
  put16(b, 3);  // SHORT
  put32(b, 1);
  // A SHORT takes the first two bytes of the four-byte value field; the zero after it fills the
  // rest, so that the end marker lands at its proper offset.
  put16(b, static_cast<std::uint32_t>(orientation));
  put16(b, 0);
  put32(b, 0);  // no next IFD
  return b;
}

// 4:2:0 sampling stores colour at half the width and height, so decoded pixels near a colour edge
// differ from the input even at high quality. Compare away from the edges or with a tolerance.
Bytes write_jpeg(const std::vector<std::uint8_t>& rgb, std::uint32_t w, std::uint32_t h, int quality,
                 std::optional<int> exif_orientation) {
  return jpeg_of(rgb.data(), w, h, TJPF_RGB, TJSAMP_420, quality, exif_orientation);
}

Bytes write_jpeg_progressive(const std::vector<std::uint8_t>& rgb, std::uint32_t w, std::uint32_t h, int quality) {
  return jpeg_of(rgb.data(), w, h, TJPF_RGB, TJSAMP_420, quality, std::nullopt, TJFLAG_PROGRESSIVE);
}

// Takes one byte per pixel, not three.
Bytes write_jpeg_grey(const std::vector<std::uint8_t>& grey, std::uint32_t w, std::uint32_t h, int quality) {
  return jpeg_of(grey.data(), w, h, TJPF_GRAY, TJSAMP_GRAY, quality, std::nullopt);
}

namespace {

// A PNG written into memory by `body` (IHDR, rows); libpng's errors jump back here and throw.
Bytes png_written(const std::function<void(png_structp, png_infop)>& body) {
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(png);
  Bytes out;
  // Must be set before the first libpng call that can fail. Both structs are released here before
  // the throw, because the normal cleanup at the end is skipped.
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, &info);
    throw std::runtime_error("libpng write failed");
  }
  png_set_write_fn(
      png, &out,
      [](png_structp p, png_bytep data, png_size_t n) {
        auto* o = static_cast<Bytes*>(png_get_io_ptr(p));
        o->insert(o->end(), data, data + n);
      },
      nullptr);
  // The body has to write the header, the info block and the rows in that order, since
  // png_write_end follows at once.
  body(png, info);
  png_write_end(png, info);
  png_destroy_write_struct(&png, &info);
  return out;
}

}  // namespace

// Encodes 1 to 4 channels at 8 or 16 bits. Samples are 16-bit values in row order, with the
// channels of a pixel side by side, whatever the depth of the file.
Bytes write_png(const TestImage& image, std::optional<int> exif_orientation) {
  return png_written([&](png_structp png, png_infop info) {
    const int type = image.channels == 1   ? PNG_COLOR_TYPE_GRAY
                     : image.channels == 2 ? PNG_COLOR_TYPE_GRAY_ALPHA
                     : image.channels == 3 ? PNG_COLOR_TYPE_RGB
                                           : PNG_COLOR_TYPE_RGB_ALPHA;
    png_set_IHDR(png, info, image.width, image.height, image.bits, type, PNG_INTERLACE_NONE,
                 PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    Bytes exif;
    if (exif_orientation) {
      exif = exif_tiff_orientation(*exif_orientation);
      // Has to come before png_write_info, which writes out the chunks set so far.
      png_set_eXIf_1(png, info, static_cast<png_uint_32>(exif.size()), exif.data());
    }
    png_write_info(png, info);
    const std::size_t row_samples = std::size_t{image.width} * image.channels;
    // Bytes per row: 10 pixels of 3 channels at 16 bits take 60. A depth below 8 would make this
    // zero, so write_png_1bit packs its own rows.
    Bytes row(row_samples * (image.bits / 8));
    for (std::uint32_t y = 0; y < image.height; ++y) {
      for (std::size_t i = 0; i < row_samples; ++i) {
        const std::uint16_t v = image.samples[y * row_samples + i];
        if (image.bits == 16) {
          row[i * 2] = static_cast<unsigned char>(v >> 8);  // PNG is big-endian
          row[i * 2 + 1] = static_cast<unsigned char>(v & 0xFF);
        } else {
          // At 8 bits the low byte alone is kept, so samples are expected in 0 to 255.
          row[i] = static_cast<unsigned char>(v);
        }
      }
      png_write_row(png, row.data());
    }
  });
}

// Writes an uncompressed TIFF through a temporary file and returns its bytes. mkstemp reserves a
// unique name, so tests running side by side do not share a file; the descriptor is closed because
// TIFFOpen opens the file by name.
Bytes write_tiff(const TestImage& image, std::optional<int> orientation) {
  char name[] = "/tmp/brisolt-fixture-XXXXXX";
  int fd = mkstemp(name);
  if (fd < 0) throw std::runtime_error("mkstemp failed");
  ::close(fd);
  TIFF* tif = TIFFOpen(name, "w");
  if (!tif) throw std::runtime_error("TIFFOpen failed");
  TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, image.width);
  TIFFSetField(tif, TIFFTAG_IMAGELENGTH, image.height);
  TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, image.channels);
  TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, image.bits);
  TIFFSetField(tif, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
  // One or two channels are grey with 0 as black, three or four are RGB.
  TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, image.channels >= 3 ? PHOTOMETRIC_RGB : PHOTOMETRIC_MINISBLACK);
  TIFFSetField(tif, TIFFTAG_COMPRESSION, COMPRESSION_NONE);
  // One strip holds the whole picture.
  TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, image.height);
  // The channel beyond grey or RGB must be declared, otherwise a reader cannot tell what it means.
  // Unassociated alpha says that the colours are not multiplied by it.
  if (image.channels == 2 || image.channels == 4) {
    std::uint16_t extra = EXTRASAMPLE_UNASSALPHA;
    TIFFSetField(tif, TIFFTAG_EXTRASAMPLES, 1, &extra);
  }
  if (orientation) TIFFSetField(tif, TIFFTAG_ORIENTATION, static_cast<std::uint16_t>(*orientation));
  const std::size_t row_samples = std::size_t{image.width} * image.channels;
  Bytes row(row_samples * (image.bits / 8));
  for (std::uint32_t y = 0; y < image.height; ++y) {
    for (std::size_t i = 0; i < row_samples; ++i) {
      const std::uint16_t v = image.samples[y * row_samples + i];
      if (image.bits == 16) std::memcpy(&row[i * 2], &v, 2);  // native order, as libtiff expects
      else row[i] = static_cast<unsigned char>(v);
    }
    TIFFWriteScanline(tif, row.data(), y, 0);
  }
  // Closing writes the remaining data and the directory, so the file is complete just after this
  // and must not be read earlier.
  TIFFClose(tif);
  Bytes out = read_all(name);
  ::unlink(name);
  return out;
}

// Encodes RGBA when channels is 4 and RGB otherwise; the pixel buffer must match. Being lossless,
// it allows exact comparison, though RGB under fully transparent pixels may change.
Bytes write_webp_lossless(const std::vector<std::uint8_t>& pixels, std::uint32_t w, std::uint32_t h, int channels,
                          std::optional<int> exif_orientation) {
  std::uint8_t* out = nullptr;
  const int stride = static_cast<int>(w) * channels;
  const std::size_t size =
      channels == 4 ? WebPEncodeLosslessRGBA(pixels.data(), static_cast<int>(w), static_cast<int>(h), stride, &out)
                    : WebPEncodeLosslessRGB(pixels.data(), static_cast<int>(w), static_cast<int>(h), stride, &out);
  // The encoder reports failure as a size of zero, and out then holds nothing to copy.
  if (size == 0) throw std::runtime_error("WebP encode failed");
  Bytes plain(out, out + size);
  WebPFree(out);
  if (!exif_orientation) return plain;
  WebPData image{plain.data(), plain.size()};
  // The 1 asks the muxer to copy the data. An Exif chunk needs the extended container, which the
  // muxer builds around the encoded picture.
  WebPMux* mux = WebPMuxCreate(&image, 1);
  Bytes exif = exif_tiff_orientation(*exif_orientation);
  WebPData chunk{exif.data(), exif.size()};
  WebPMuxSetChunk(mux, "EXIF", &chunk, 1);
  WebPData assembled;
  WebPDataInit(&assembled);
  if (WebPMuxAssemble(mux, &assembled) != WEBP_MUX_OK) throw std::runtime_error("WebP mux failed");
  // Copied out first, because WebPDataClear frees the assembled bytes.
  Bytes result(assembled.bytes, assembled.bytes + assembled.size);
  WebPDataClear(&assembled);
  WebPMuxDelete(mux);
  return result;
}

// The answer depends on the encoders present in the installed libheif, so it can differ between
// machines; write_heif asks it first.
bool have_heif_encoder(bool avif) {
  return heif_have_encoder_for_format(avif ? heif_compression_AV1 : heif_compression_HEVC) != 0;
}

// Returns none when no encoder is available, which lets a test skip, but throws when an encoder
// was found and encoding or writing fails. Primaries of 0 mean that no colour profile is attached,
// and the transfer value is then ignored.
std::optional<Bytes> write_heif(const std::vector<std::uint8_t>& rgb, std::uint32_t w, std::uint32_t h, bool avif,
                                int nclx_primaries, int nclx_transfer) {
  if (!have_heif_encoder(avif)) return std::nullopt;
  heif_context* ctx = heif_context_alloc();
  heif_encoder* enc = nullptr;
  heif_error err = heif_context_get_encoder_for_format(ctx, avif ? heif_compression_AV1 : heif_compression_HEVC, &enc);
  if (err.code != heif_error_Ok) {
    heif_context_free(ctx);
    return std::nullopt;
  }
  heif_encoder_set_lossy_quality(enc, 90);
  heif_image* img = nullptr;
  heif_image_create(static_cast<int>(w), static_cast<int>(h), heif_colorspace_RGB, heif_chroma_interleaved_RGB, &img);
  heif_image_add_plane(img, heif_channel_interleaved, static_cast<int>(w), static_cast<int>(h), 8);
  int stride = 0;
  std::uint8_t* plane = heif_image_get_plane(img, heif_channel_interleaved, &stride);
  // Copied row by row because libheif may pad its rows: at width 100 a row has 300 bytes of
  // pixels, while stride can be larger.
  for (std::uint32_t y = 0; y < h; ++y)
    std::memcpy(plane + std::size_t(y) * stride, &rgb[std::size_t{y} * w * 3], w * 3);
  heif_encoding_options* options = heif_encoding_options_alloc();
  heif_color_profile_nclx* nclx = nullptr;
  if (nclx_primaries != 0) {
    nclx = heif_nclx_color_profile_alloc();
    heif_nclx_color_profile_set_color_primaries(nclx, static_cast<std::uint16_t>(nclx_primaries));
    heif_nclx_color_profile_set_transfer_characteristics(nclx, static_cast<std::uint16_t>(nclx_transfer));
    heif_nclx_color_profile_set_matrix_coefficients(nclx, 6);
    nclx->full_range_flag = 1;
    // The profile goes on the image and also into the encoding options, which choose what is
    // written to the file.
    heif_image_set_nclx_color_profile(img, nclx);
    options->output_nclx_profile = nclx;
    // With this workaround on, libheif leaves the profile out of the file, and a test of the
    // colour values would find none.
    options->macOS_compatibility_workaround_no_nclx_profile = 0;
  }
  err = heif_context_encode_image(ctx, img, enc, options, nullptr);
  // The options point to the profile, so both are released after the encoding that uses them.
  heif_encoding_options_free(options);
  if (nclx) heif_nclx_color_profile_free(nclx);
  heif_encoder_release(enc);
  heif_image_release(img);
  if (err.code != heif_error_Ok) {
    heif_context_free(ctx);
    throw std::runtime_error(std::string("heif encode: ") + err.message);
  }
  Bytes out;
  heif_writer writer{};
  writer.writer_api_version = 1;
  // libheif hands over the finished file through this callback; user is the address of out, passed
  // to heif_context_write below.
  writer.write = [](heif_context*, const void* data, size_t size, void* user) {
    auto* o = static_cast<Bytes*>(user);
    o->insert(o->end(), static_cast<const unsigned char*>(data), static_cast<const unsigned char*>(data) + size);
    return heif_error{heif_error_Ok, heif_suberror_Unspecified, "ok"};
  };
  err = heif_context_write(ctx, &writer, &out);
  heif_context_free(ctx);
  if (err.code != heif_error_Ok) throw std::runtime_error(std::string("heif write: ") + err.message);
  return out;
}

// Builds a linear DNG by hand: header, directory, values too long for the directory, 16-bit
// samples, then the trailer. The input is sRGB at 8 bits and is stored as linear light, so a raw
// developer should arrive near the original colours.
Bytes write_dng(const std::vector<std::uint8_t>& rgb, std::uint32_t w, std::uint32_t h, std::optional<int> orientation,
                const Bytes& trailer) {
  // IFD entries (tag, type, count, inline value or offset to data placed after the IFD).
  struct Entry {
    std::uint16_t tag, type;
    // Counts values, not bytes: three SHORTs have count 3 and six bytes of data. It has to agree
    // with data, as nothing below compares them.
    std::uint32_t count;
    Bytes data;  // little-endian value bytes
  };
  auto shorts = [](std::initializer_list<std::uint32_t> v) {
    Bytes b;
    for (auto x : v) put16(b, x);
    return b;
  };
  auto longs = [](std::initializer_list<std::uint32_t> v) {
    Bytes b;
    for (auto x : v) put32(b, x);
    return b;
  };
  auto srationals = [](std::initializer_list<double> v) {
    Bytes b;
    for (double x : v) {
      // Stored as a fraction over 10000: 3.2406 becomes 32406/10000. The step through a signed
      // integer keeps negative values in two's complement, so -1.5372 is written as -15372.
      put32(b, static_cast<std::uint32_t>(static_cast<std::int32_t>(std::lround(x * 10000))));
      put32(b, 10000);
    }
    return b;
  };
  auto text = [](const char* s) {
    // The closing zero is part of a TIFF string and of its count, which is why "Brisolt" has count
    // 8.
    Bytes b(s, s + std::strlen(s) + 1);
    return b;
  };
  // Three samples of two bytes per pixel, so a 4x2 picture takes 48 bytes.
  const std::uint32_t image_bytes = w * h * 3 * 2;
  // TIFF wants entries in ascending tag order, so a new one belongs at its sorted place.
  std::vector<Entry> entries = {
      {254, 4, 1, longs({0})},                                                     // NewSubFileType: main image
      {256, 4, 1, longs({w})},                                                     // ImageWidth
      {257, 4, 1, longs({h})},                                                     // ImageLength
      {258, 3, 3, shorts({16, 16, 16})},                                           // BitsPerSample
      {259, 3, 1, shorts({1})},                                                    // Compression: none
      {262, 3, 1, shorts({34892})},                                                // Photometric: LinearRaw
      {271, 2, 8, text("Brisolt")},                                                // Make
      {272, 2, 5, text("Test")},                                                   // Model
      {273, 4, 1, longs({0})},                                                     // StripOffsets (patched)
      {274, 3, 1, shorts({static_cast<std::uint32_t>(orientation.value_or(1))})},  // Orientation
      {277, 3, 1, shorts({3})},                                                    // SamplesPerPixel
      {278, 4, 1, longs({h})},                                                     // RowsPerStrip
      {279, 4, 1, longs({image_bytes})},                                           // StripByteCounts
      {284, 3, 1, shorts({1})},                                                    // PlanarConfiguration
      {50706, 1, 4, Bytes{1, 4, 0, 0}},                                            // DNGVersion
      {50707, 1, 4, Bytes{1, 1, 0, 0}},                                            // DNGBackwardVersion
      {50708, 2, 13, text("Brisolt Test")},                                        // UniqueCameraModel
      {50717, 4, 3, longs({65535, 65535, 65535})},                                 // WhiteLevel
      {50721, 10, 9,  // ColorMatrix1: XYZ (D65) to linear sRGB
       srationals({3.2406, -1.5372, -0.4986, -0.9689, 1.8758, 0.0415, 0.0557, -0.2040, 1.0570})},
      {50728, 5, 3, Bytes{}},       // AsShotNeutral 1 1 1 (filled below)
      {50778, 3, 1, shorts({21})},  // CalibrationIlluminant1: D65
  };
  for (auto& e : entries)
    if (e.tag == 50728)
      for (int i = 0; i < 3; ++i) {
        // A RATIONAL is a numerator and a denominator; three times 1/1 says that the light was
        // neutral.
        put32(e.data, 1);
        put32(e.data, 1);
      }
  Bytes b = {'I', 'I', 42, 0};
  put32(b, 8);
  // A two-byte count, 12 bytes per entry and the four-byte end marker: 21 entries take 258 bytes,
  // so the long values start at 8 + 258 = 266.
  const std::size_t ifd_size = 2 + entries.size() * 12 + 4;
  std::size_t extra_at = 8 + ifd_size;
  Bytes extra;
  put16(b, static_cast<std::uint32_t>(entries.size()));
  std::size_t strip_value_at = 0;
  for (auto& e : entries) {
    put16(b, e.tag);
    put16(b, e.type);
    put32(b, e.count);
    // Values of up to four bytes sit in the entry itself, padded with zeros; longer ones are
    // replaced by their offset. BitsPerSample is the first long one, with 6 bytes at 266, so Make
    // follows at 272.
    if (e.data.size() <= 4) {
      // Remembers where the placeholder for the strip offset lies, to be patched once the size of
      // the long values is known.
      if (e.tag == 273) strip_value_at = b.size();
      Bytes v = e.data;
      v.resize(4, 0);
      b.insert(b.end(), v.begin(), v.end());
    } else {
      put32(b, static_cast<std::uint32_t>(extra_at + extra.size()));
      extra.insert(extra.end(), e.data.begin(), e.data.end());
      // TIFF values start at even offsets. The 5-byte Model at 280 gets one byte of padding, and
      // the next value begins at 286.
      if (extra.size() % 2) extra.push_back(0);
    }
  }
  put32(b, 0);
  b.insert(b.end(), extra.begin(), extra.end());
  // At this point b ends where the samples begin, so its size is the strip offset: 266 plus 142
  // bytes of long values gives 408. Appending anything between here and the samples would make it
  // wrong.
  set32(b, strip_value_at, static_cast<std::uint32_t>(b.size()));
  // Linear samples: undo the sRGB transfer curve.
  for (std::size_t i = 0; i < std::size_t{w} * h * 3; ++i) {
    // Dark values lie on the straight part of the curve, others on the power part: 255 gives
    // 65535, and 128 gives about 0.216 of full scale.
    const double c = rgb[i] / 255.0;
    const double lin = c <= 0.04045 ? c / 12.92 : std::pow((c + 0.055) / 1.055, 2.4);
    put16(b, static_cast<std::uint32_t>(std::lround(lin * 65535)));
  }
  // Lies beyond the strip, and no directory entry points to it.
  b.insert(b.end(), trailer.begin(), trailer.end());
  return b;
}

// Wraps JPEGs in bytes that belong to no real format, so they can be found just by searching. The
// first one starts at offset 1008, after 8 bytes of header and 1000 of filler, and 300 bytes of
// filler follow each.
Bytes fake_raw(const std::vector<Bytes>& jpegs) {
  Bytes b = {'B', 'R', 'S', 'L', 'R', 'A', 'W', 0};
  auto filler = [&](std::size_t n) {
    // The remainder stays at 250 or below, so the filler holds no 0xFF byte and cannot be mistaken
    // for a JPEG marker. It begins 3, 10, 17 on each call.
    for (std::size_t i = 0; i < n; ++i) b.push_back(static_cast<unsigned char>((i * 7 + 3) % 251));
  };
  filler(1000);
  for (const auto& j : jpegs) {
    b.insert(b.end(), j.begin(), j.end());
    filler(300);
  }
  return b;
}

TestImage rgb_image(const std::vector<std::uint8_t>& rgb, std::uint32_t w, std::uint32_t h) {
  TestImage t;
  t.width = w;
  t.height = h;
  t.channels = 3;
  t.bits = 8;
  t.samples.assign(rgb.begin(), rgb.end());
  return t;
}

namespace {

// The CRC-32 that PNG chunks use, computed bit by bit. It is needed when a header is edited after
// libpng has finished the file.
std::uint32_t crc32_of(const unsigned char* p, std::size_t n) {
  std::uint32_t c = 0xFFFFFFFFu;
  for (std::size_t i = 0; i < n; ++i) {
    c ^= p[i];
    // The subtraction gives a mask of ones when the lowest bit is set and zero otherwise, so the
    // polynomial is applied without a branch.
    for (int k = 0; k < 8; ++k) c = (c >> 1) ^ (0xEDB88320u & (0u - (c & 1u)));
  }
  return c ^ 0xFFFFFFFFu;
}

// Overwrites four existing bytes, high byte first, the order of numbers in PNG.
void put_be32(Bytes& b, std::size_t at, std::uint32_t v) {
  b[at] = static_cast<unsigned char>(v >> 24);
  b[at + 1] = static_cast<unsigned char>(v >> 16);
  b[at + 2] = static_cast<unsigned char>(v >> 8);
  b[at + 3] = static_cast<unsigned char>(v);
}

}  // namespace

// Makes a tiny file whose text chunk claims about 1.7 GB, so a test can see that a reader does not
// allocate by the declared length. The string view is given its length of 16 because the text ends
// in a zero byte that would otherwise be lost.
Bytes png_text_bomb() {
  Bytes png = write_png(rgb_image({90, 120, 200}, 1, 1));
  // 8 bytes of signature and 25 of IHDR chunk: length, type, 13 bytes of data and checksum.
  Bytes out(png.begin(), png.begin() + 33);  // signature and IHDR
  // A tEXt chunk declaring 0x66666666 bytes, then its keyword and nothing more.
  for (const char c : std::string_view("\x66\x66\x66\x66tEXtComment\0", 16))
    out.push_back(static_cast<unsigned char>(c));
  return out;
}

// Decides whether a pixel is dark. stroke_rgb, write_tiff_coded and write_png_1bit all draw from
// it, so their pictures can be compared with one another. (200, 70) is dark, since 270 % 256 is
// 14, while (20, 20) is light. The frame covers the left and top 16 pixels, not the right and
// bottom.
bool stroke(std::uint32_t x, std::uint32_t y) {
  // Diagonal bands 24 pixels wide every 256, and a frame: previews of them are easy to check.
  return ((x + y) % 256) < 24 || x < 16 || y < 16;
}

std::vector<std::uint8_t> stroke_rgb(std::uint32_t w, std::uint32_t h) {
  std::vector<std::uint8_t> rgb(std::size_t{w} * h * 3);
  for (std::uint32_t y = 0; y < h; ++y)
    for (std::uint32_t x = 0; x < w; ++x) {
      // Dark pixels are 20, 20, 120 rather than grey, so exchanged red and blue channels would
      // show.
      const std::uint8_t v = stroke(x, y) ? 20 : 235;
      std::uint8_t* p = &rgb[(std::size_t{y} * w + x) * 3];
      p[0] = v, p[1] = v, p[2] = static_cast<std::uint8_t>(stroke(x, y) ? 120 : 235);
    }
  return rgb;
}

// Writes the stroke pattern with a chosen compression, in tiles of the given side when tile is
// above 0, otherwise in strips. rows_per_strip is ignored for tiles, and 0 means one strip for the
// whole picture.
Bytes write_tiff_coded(std::uint32_t w, std::uint32_t h, int compression, std::uint32_t rows_per_strip,
                       std::uint32_t tile) {
  char name[] = "/tmp/brisolt-fixture-XXXXXX";
  int fd = mkstemp(name);
  if (fd < 0) throw std::runtime_error("mkstemp failed");
  ::close(fd);
  TIFF* tif = TIFFOpen(name, "w");
  if (!tif) throw std::runtime_error("TIFFOpen failed");
  // The fax codecs take black and white alone, so they get one sample of one bit per pixel.
  const bool fax = compression == COMPRESSION_CCITTFAX3 || compression == COMPRESSION_CCITTFAX4 ||
                   compression == COMPRESSION_CCITTRLE;
  TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, w);
  TIFFSetField(tif, TIFFTAG_IMAGELENGTH, h);
  TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, fax ? 1 : 3);
  TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, fax ? 1 : 8);
  TIFFSetField(tif, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
  TIFFSetField(tif, TIFFTAG_COMPRESSION, compression);
  if (fax) {
    TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_MINISWHITE);
  } else if (compression == COMPRESSION_JPEG) {
    TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_YCBCR);
    // Lets the codec accept RGB rows and convert them to the YCbCr declared above. This setting
    // and the quality belong to the JPEG codec, so they must follow the compression tag.
    TIFFSetField(tif, TIFFTAG_JPEGCOLORMODE, JPEGCOLORMODE_RGB);
    TIFFSetField(tif, TIFFTAG_JPEGQUALITY, 85);
  } else {
    TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_RGB);
  }
  // One bit per pixel rounded up to whole bytes: a fax row 10 pixels wide takes 2 bytes.
  const std::size_t line = fax ? (std::size_t{w} + 7) / 8 : std::size_t{w} * 3;
  // Draws columns x0 up to but not including x1 of picture row y, placing x0 at the start of out.
  // Fax bits are added with OR, so out must be zeroed beforehand or dark pixels of the previous
  // row would remain.
  auto fill = [&](std::uint32_t y, std::uint32_t x0, std::uint32_t x1, unsigned char* out) {
    for (std::uint32_t x = x0; x < x1; ++x) {
      const bool dark = stroke(x, y);
      if (fax) {
        // The highest bit is the leftmost pixel: in a tile starting at 64, column 70 sets 0x02 in
        // byte 0.
        if (dark) out[(x - x0) >> 3] |= static_cast<unsigned char>(0x80 >> ((x - x0) & 7));  // 1 is black
      } else {
        unsigned char* p = out + std::size_t{x - x0} * 3;
        p[0] = p[1] = dark ? 20 : 235;
        p[2] = dark ? 120 : 235;
      }
    }
  };
  if (tile > 0) {
    TIFFSetField(tif, TIFFTAG_TILEWIDTH, tile);
    TIFFSetField(tif, TIFFTAG_TILELENGTH, tile);
    const std::size_t tile_line = fax ? (std::size_t{tile} + 7) / 8 : std::size_t{tile} * 3;
    Bytes buf(tile_line * tile);
    for (std::uint32_t ty = 0; ty < h; ty += tile)
      for (std::uint32_t tx = 0; tx < w; tx += tile) {
        // Tiles are written whole even at the right and bottom edges. At width 100 with tiles of
        // 64, the second tile has pixels for columns 64 to 99, and the rest stays zero.
        std::fill(buf.begin(), buf.end(), 0);
        for (std::uint32_t r = 0; r < tile && ty + r < h; ++r)
          fill(ty + r, tx, std::min(tx + tile, w), &buf[r * tile_line]);
        if (TIFFWriteTile(tif, buf.data(), tx, ty, 0, 0) < 0) throw std::runtime_error("TIFFWriteTile failed");
      }
  } else {
    TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, rows_per_strip == 0 ? h : rows_per_strip);
    Bytes row(line);
    for (std::uint32_t y = 0; y < h; ++y) {
      std::fill(row.begin(), row.end(), 0);
      fill(y, 0, w, row.data());
      if (TIFFWriteScanline(tif, row.data(), y, 0) < 0) throw std::runtime_error("TIFFWriteScanline failed");
    }
  }
  // As in write_tiff, the file is complete only after closing.
  TIFFClose(tif);
  Bytes out = read_all(name);
  ::unlink(name);
  return out;
}

// Draws the stroke pattern in black and white at one bit per pixel, so even a very large picture
// makes a small file.
Bytes write_png_1bit(std::uint32_t w, std::uint32_t h, bool interlaced) {
  return png_written([&](png_structp png, png_infop info) {
    png_set_IHDR(png, info, w, h, 1, PNG_COLOR_TYPE_GRAY, interlaced ? PNG_INTERLACE_ADAM7 : PNG_INTERLACE_NONE,
                 PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    png_set_compression_level(png, 9);
    png_write_info(png, info);
    // Gives 7 for Adam7 and 1 without interlacing. libpng wants the full set of full-width rows in
    // each pass and picks the pixels of that pass itself.
    const int passes = png_set_interlace_handling(png);
    Bytes row((std::size_t{w} + 7) / 8);
    for (int pass = 0; pass < passes; ++pass)
      for (std::uint32_t y = 0; y < h; ++y) {
        // The bits are set with OR, so what remains of the previous row has to be cleared.
        std::fill(row.begin(), row.end(), 0);
        for (std::uint32_t x = 0; x < w; ++x)
          if (!stroke(x, y)) row[x >> 3] |= static_cast<unsigned char>(0x80 >> (x & 7));  // 1 is white
        png_write_row(png, row.data());
      }
  });
}

// Changes the size a HEIF or AVIF file declares and leaves its coded picture alone. Each "ispe"
// match is patched, since a file can describe several items; without a match the bytes come back
// unchanged.
Bytes with_heif_extent(Bytes b, std::uint32_t w, std::uint32_t h) {
  auto put = [&](std::size_t at, std::uint32_t v) {
    // Big-endian, high byte first. From the type name, width is 8 bytes on and height 12, past the
    // version and flags.
    for (int k = 0; k < 4; ++k) b[at + k] = static_cast<unsigned char>(v >> (24 - 8 * k));
  };
  // 'ispe' box: size, type, version and flags, then width and height.
  for (std::size_t i = 4; i + 16 <= b.size(); ++i)
    if (std::memcmp(&b[i], "ispe", 4) == 0) put(i + 8, w), put(i + 12, h);
  return b;
}

// Rewrites the declared size of a PNG, JPEG or little-endian TIFF and keeps the pixel data, giving
// files whose header and content disagree. Unknown formats and a JPEG without a matching frame
// header throw.
Bytes with_declared_size(Bytes b, std::uint32_t w, std::uint32_t h) {
  if (b.size() > 33 && std::memcmp(b.data(), "\x89PNG", 4) == 0) {
    put_be32(b, 16, w);
    put_be32(b, 20, h);
    // The checksum at 29 covers the chunk type and its 13 data bytes, 17 in total from offset 12.
    // Without the update a reader would reject the header before looking at the size.
    put_be32(b, 29, crc32_of(&b[12], 17));
    return b;
  }
  if (b.size() > 4 && b[0] == 0xFF && b[1] == 0xD8) {
    for (std::size_t i = 2; i + 9 < b.size(); ++i) {
      // Baseline and progressive frame headers. Behind the marker come two bytes of length and one
      // of precision, then height before width, in 16 bits each, so larger sizes lose their high
      // bits.
      if (b[i] == 0xFF && (b[i + 1] == 0xC0 || b[i + 1] == 0xC2)) {
        b[i + 5] = static_cast<unsigned char>(h >> 8), b[i + 6] = static_cast<unsigned char>(h);
        b[i + 7] = static_cast<unsigned char>(w >> 8), b[i + 8] = static_cast<unsigned char>(w);
        return b;
      }
    }
    throw std::runtime_error("no frame header");
  }
  if (b.size() > 8 && b[0] == 'I' && b[1] == 'I') {
    auto u16 = [&](std::size_t at) { return static_cast<std::uint32_t>(b[at] | (b[at + 1] << 8)); };
    // The offset of the first directory is a 32-bit value at byte 4, put together from two halves.
    const std::uint32_t ifd = u16(4) | (u16(6) << 16);
    const std::uint32_t count = u16(ifd);
    for (std::uint32_t i = 0; i < count; ++i) {
      // Entries of 12 bytes follow the two-byte count: tag at 0, type at 2, count at 4 and value
      // at 8.
      const std::size_t e = ifd + 2 + std::size_t{i} * 12;
      const std::uint32_t tag = u16(e), type = u16(e + 2);
      if (tag != 256 && tag != 257 && tag != 278) continue;  // width, length, rows per strip
      // Rows per strip gets the new height as well, so a picture in one strip still claims one
      // strip.
      const std::uint32_t v = tag == 256 ? w : h;
      // Type 3 is a SHORT of two bytes; the other type expected for these tags is a four-byte
      // LONG.
      const int n = type == 3 ? 2 : 4;
      for (int k = 0; k < n; ++k) b[e + 8 + k] = static_cast<unsigned char>(v >> (8 * k));
    }
    return b;
  }
  throw std::runtime_error("not a PNG, JPEG or little-endian TIFF");
}

}  // namespace brisolt::testing

// libx265 keeps one allocation for the life of the process on purpose; the leak checker of the
// sanitizer builds is told so (tests that encode HEIC pull this in with the encoder).
extern "C" const char* __lsan_default_suppressions() { return "leak:libx265.so\n"; }

namespace brisolt::testing {

// Builds a raw file around a JPEG stream with swapped byte pairs. The input must be 848x488 RGB,
// while the directory declares 976 rows, twice the coded height.
Bytes kodak_dc120_raw(const std::vector<std::uint8_t>& rgb) {
  Bytes stream = write_jpeg(rgb, 848, 488, 90);
  // An odd last byte would have no partner in the swap below, so a zero is added.
  if (stream.size() % 2) stream.push_back(0);
  // The start marker FF D8 is thus stored as D8 FF, and a reader has to swap the pairs back before
  // decoding.
  for (std::size_t i = 0; i + 1 < stream.size(); i += 2) std::swap(stream[i], stream[i + 1]);
  TiffWriter w(true);
  w.ascii(0, 271, "Eastman Kodak Company");
  w.ascii(0, 272, "Kodak DC120 ZOOM Digital Camera");
  w.longs(0, 256, {848});
  w.longs(0, 257, {976});
  w.shorts(0, 258, {8});
  w.shorts(0, 259, {7});  // JPEG
  w.shorts(0, 262, {2});
  // Moves the stream away, so it must not be used after this; the number returned ties the offset
  // and size entries below to the same data.
  const int strip = w.add_blob(std::move(stream));
  w.blob_offsets(0, 273, {strip});
  w.longs(0, 278, {976});
  w.blob_sizes(0, 279, {strip});
  return w.build();
}

}  // namespace brisolt::testing
