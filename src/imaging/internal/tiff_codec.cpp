#include <tiffio.h>

#include <algorithm>
#include <cassert>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "imaging/internal/codecs.h"
#include "imaging/internal/row_shrink.h"
#include "imaging/pixels.h"

namespace brisolt::imaging::internal {
namespace {

struct TiffInput {
  std::span<const std::uint8_t> data;
  toff_t pos = 0;
  std::string error;
  // Fax data that ends before the rows its directory declares: libtiff warns and invents the
  // missing rows; such a picture is refused.
  std::string premature;
};

tmsize_t read_proc(thandle_t h, void* buf, tmsize_t n) {
  auto* in = static_cast<TiffInput*>(h);
  if (n <= 0 || in->pos >= in->data.size()) return 0;
  const auto avail = static_cast<tmsize_t>(in->data.size() - in->pos);
  const tmsize_t take = n < avail ? n : avail;
  std::memcpy(buf, in->data.data() + in->pos, static_cast<std::size_t>(take));
  in->pos += static_cast<toff_t>(take);
  return take;
}

tmsize_t write_proc(thandle_t, void*, tmsize_t) { return 0; }

toff_t seek_proc(thandle_t h, toff_t off, int whence) {
  auto* in = static_cast<TiffInput*>(h);
  toff_t base = whence == SEEK_CUR ? in->pos : whence == SEEK_END ? in->data.size() : 0;
  in->pos = base + off;
  return in->pos;
}

int close_proc(thandle_t) { return 0; }
toff_t size_proc(thandle_t h) { return static_cast<TiffInput*>(h)->data.size(); }

int map_proc(thandle_t h, void** base, toff_t* size) {
  auto* in = static_cast<TiffInput*>(h);
  *base = const_cast<std::uint8_t*>(in->data.data());
  *size = in->data.size();
  return 1;
}
void unmap_proc(thandle_t, void*, toff_t) {}

int error_handler(TIFF*, void* user, const char* module, const char* fmt, va_list ap) {
  auto* in = static_cast<TiffInput*>(user);
  if (in->error.empty()) {
    char text[512];
    std::vsnprintf(text, sizeof text, fmt, ap);
    in->error = module && *module ? std::string(module) + ": " + text : text;
  }
  return 1;  // handled: nothing goes to stderr
}

int warning_handler(TIFF*, void* user, const char* module, const char* fmt, va_list ap) {
  auto* in = static_cast<TiffInput*>(user);
  char text[512];
  std::vsnprintf(text, sizeof text, fmt, ap);
  if (in->premature.empty() && std::strstr(text, "Premature EO")) in->premature = text;
  codec_warning("tiff", module && *module ? std::string(module) + ": " + text : std::string(text));
  return 1;
}

// The most bytes one byte of a compressed strip or tile can give back. Deflate's limit is 1032;
// an LZW code of at least 9 bits gives at most 4096 bytes; PackBits turns 2 bytes into at most
// 128. Fax and JPEG are bounded by rows and blocks instead (below); other schemes get a loose bound
// (their pictures are still never held whole for a preview).
std::uint64_t max_ratio(std::uint16_t compression) {
  switch (compression) {
    case COMPRESSION_NONE: return 1;
    case COMPRESSION_PACKBITS: return 64;
    case COMPRESSION_ADOBE_DEFLATE:
    case COMPRESSION_DEFLATE: return 1032;
    case COMPRESSION_LZW: return 4096 * 8 / 9;
    default: return 1u << 15;
  }
}

bool is_fax(std::uint16_t compression) {
  return compression == COMPRESSION_CCITTRLE || compression == COMPRESSION_CCITTRLEW ||
         compression == COMPRESSION_CCITTFAX3 || compression == COMPRESSION_CCITTFAX4;
}

// Before the raster is allocated: the strips or tiles present in the data must be able to hold
// the pixels the directory declares.
std::optional<Error> check_backed(TIFF* tif, std::uint64_t size, std::uint32_t w, std::uint32_t h) {
  std::uint16_t compression = COMPRESSION_NONE, spp = 1, bps = 1, planar = PLANARCONFIG_CONTIG;
  TIFFGetFieldDefaulted(tif, TIFFTAG_COMPRESSION, &compression);
  TIFFGetFieldDefaulted(tif, TIFFTAG_SAMPLESPERPIXEL, &spp);
  TIFFGetFieldDefaulted(tif, TIFFTAG_BITSPERSAMPLE, &bps);
  TIFFGetFieldDefaulted(tif, TIFFTAG_PLANARCONFIG, &planar);
  const bool tiled = TIFFIsTiled(tif) != 0;
  const std::uint32_t pieces = tiled ? TIFFNumberOfTiles(tif) : TIFFNumberOfStrips(tif);
  std::uint64_t* offsets = nullptr;
  std::uint64_t* counts = nullptr;
  if (!TIFFGetField(tif, tiled ? TIFFTAG_TILEOFFSETS : TIFFTAG_STRIPOFFSETS, &offsets) ||
      !TIFFGetField(tif, tiled ? TIFFTAG_TILEBYTECOUNTS : TIFFTAG_STRIPBYTECOUNTS, &counts) || !offsets || !counts)
    return Error::decode("TIFF without image data");
  std::uint64_t present = 0;
  for (std::uint32_t i = 0; i < pieces; ++i) {
    if (offsets[i] >= size) continue;
    present += std::min<std::uint64_t>(counts[i], size - offsets[i]);
  }
  const std::uint64_t planes = planar == PLANARCONFIG_SEPARATE ? spp : 1;
  bool backed = present > 0;
  if (is_fax(compression)) {
    backed = backed && present * 8 >= std::uint64_t{h} * planes;  // at least one bit a row
  } else if (compression == COMPRESSION_JPEG || compression == COMPRESSION_OJPEG) {
    // At least one bit for each 8x8 block of the first component.
    backed = backed && present * 8 >= ((std::uint64_t{w} + 7) / 8) * ((std::uint64_t{h} + 7) / 8);
  } else {
    const std::uint64_t needed = std::uint64_t{h} * ((std::uint64_t{w} * spp * bps + 7) / 8);
    backed = backed && present * max_ratio(compression) >= needed;
  }
  if (!backed)
    return Error::decode("TIFF image data of " + std::to_string(present) + " bytes is too short for " +
                         std::to_string(w) + "x" + std::to_string(h) + " pixels");
  return std::nullopt;
}

Error failure(const TiffInput& in, const char* otherwise) {
  if (!in.error.empty()) return Error::decode(in.error);
  if (!in.premature.empty()) return Error::decode("TIFF image data ends early: " + in.premature);
  return Error::decode(otherwise);
}

void rgba_row_to_rgb(const std::uint32_t* raster, std::uint32_t w, std::uint8_t* d) {
  // The RGBA interface gives associated (premultiplied) alpha: that is the picture over black.
  for (std::uint32_t x = 0; x < w; ++x, d += 3) {
    const std::uint32_t p = raster[x];
    d[0] = static_cast<std::uint8_t>(TIFFGetR(p));
    d[1] = static_cast<std::uint8_t>(TIFFGetG(p));
    d[2] = static_cast<std::uint8_t>(TIFFGetB(p));
  }
}

// The most bytes one band of rows may take while a large picture is reduced.
constexpr std::uint64_t kBandBytes = std::uint64_t{32} << 20;

struct RgbaImageEnd {
  void operator()(TIFFRGBAImage* img) const { TIFFRGBAImageEnd(img); }
};

// A strip layout by_scanlines reads: contiguous grey (1, 8, 16 bits), RGB or RGBA (8, 16 bits),
// 8-bit palette, or JPEG-compressed YCbCr (read as RGB).
struct ScanLayout {
  std::uint16_t spp = 1, bps = 1, planar = PLANARCONFIG_CONTIG, photometric = PHOTOMETRIC_MINISBLACK,
                compression = COMPRESSION_NONE;
  bool jpeg_ycbcr = false;
  bool grey = false, rgb = false, palette = false;
  std::uint16_t *red = nullptr, *green = nullptr, *blue = nullptr;  // the palette, owned by libtiff
  bool readable() const { return planar == PLANARCONFIG_CONTIG && (grey || rgb || palette); }
};

ScanLayout scan_layout(TIFF* tif) {
  ScanLayout l;
  TIFFGetFieldDefaulted(tif, TIFFTAG_SAMPLESPERPIXEL, &l.spp);
  TIFFGetFieldDefaulted(tif, TIFFTAG_BITSPERSAMPLE, &l.bps);
  TIFFGetFieldDefaulted(tif, TIFFTAG_PLANARCONFIG, &l.planar);
  TIFFGetFieldDefaulted(tif, TIFFTAG_COMPRESSION, &l.compression);
  if (!TIFFGetField(tif, TIFFTAG_PHOTOMETRIC, &l.photometric)) l.photometric = PHOTOMETRIC_MINISBLACK;
  if (l.compression == COMPRESSION_JPEG && l.photometric == PHOTOMETRIC_YCBCR) {
    l.jpeg_ycbcr = true;
    l.photometric = PHOTOMETRIC_RGB;
  }
  l.grey = (l.photometric == PHOTOMETRIC_MINISBLACK || l.photometric == PHOTOMETRIC_MINISWHITE) && l.spp == 1 &&
           (l.bps == 1 || l.bps == 8 || l.bps == 16);
  l.rgb = l.photometric == PHOTOMETRIC_RGB && (l.spp == 3 || l.spp == 4) && (l.bps == 8 || l.bps == 16);
  l.palette = l.photometric == PHOTOMETRIC_PALETTE && l.spp == 1 && l.bps == 8 &&
              TIFFGetField(tif, TIFFTAG_COLORMAP, &l.red, &l.green, &l.blue) && l.red && l.green && l.blue;
  return l;
}

// Large pictures of simple layouts stored in a few big strips: decoded one row at a time.
std::expected<Rgb8, Error> by_scanlines(TIFF* tif, TiffInput& in, std::uint32_t w, std::uint32_t h,
                                        RowShrinker& shrink) {
  const ScanLayout l = scan_layout(tif);
  assert(l.readable());
  if (l.jpeg_ycbcr) TIFFSetField(tif, TIFFTAG_JPEGCOLORMODE, JPEGCOLORMODE_RGB);
  const std::uint16_t spp = l.spp, bps = l.bps, photometric = l.photometric;
  const bool grey = l.grey, rgb = l.rgb, palette = l.palette;
  const std::uint16_t *red = l.red, *green = l.green, *blue = l.blue;
  std::uint16_t extra = 0;
  std::uint16_t* extra_kinds = nullptr;
  TIFFGetFieldDefaulted(tif, TIFFTAG_EXTRASAMPLES, &extra, &extra_kinds);
  const bool premultiplied = spp == 4 && extra >= 1 && extra_kinds && extra_kinds[0] == EXTRASAMPLE_ASSOCALPHA;
  in.error.clear();  // only errors of reading the pixels count from here
  const tmsize_t line = TIFFScanlineSize(tif);
  if (line <= 0) return std::unexpected(Error::decode(in.error.empty() ? "TIFF without rows" : in.error));
  std::vector<std::uint8_t> raw(static_cast<std::size_t>(line));
  std::vector<std::uint8_t> pixels(std::size_t{w} * (rgb ? spp : palette ? 3 : 1));
  for (std::uint32_t y = 0; y < h; ++y) {
    if (TIFFReadScanline(tif, raw.data(), y, 0) < 0 || !in.error.empty() || !in.premature.empty())
      return std::unexpected(failure(in, "cannot read TIFF rows"));
    std::uint8_t* d = pixels.data();
    if (grey) {
      const bool invert = photometric == PHOTOMETRIC_MINISWHITE;
      for (std::uint32_t x = 0; x < w; ++x) {
        std::uint8_t v = bps == 1 ? ((raw[x >> 3] >> (7 - (x & 7))) & 1 ? 255 : 0)
                         : bps == 8
                             ? raw[x]
                             : static_cast<std::uint8_t>(reinterpret_cast<const std::uint16_t*>(raw.data())[x] >> 8);
        d[x] = invert ? static_cast<std::uint8_t>(255 - v) : v;
      }
      shrink.add_grey(d);
    } else if (palette) {
      for (std::uint32_t x = 0; x < w; ++x) {
        const std::uint8_t i = raw[x];
        d[x * 3] = static_cast<std::uint8_t>(red[i] >> 8);
        d[x * 3 + 1] = static_cast<std::uint8_t>(green[i] >> 8);
        d[x * 3 + 2] = static_cast<std::uint8_t>(blue[i] >> 8);
      }
      shrink.add_rgb(d);
    } else {
      const std::size_t n = std::size_t{w} * spp;
      if (bps == 8) std::memcpy(d, raw.data(), n);
      else
        for (std::size_t i = 0; i < n; ++i)
          d[i] = static_cast<std::uint8_t>(reinterpret_cast<const std::uint16_t*>(raw.data())[i] >> 8);
      if (spp == 3) shrink.add_rgb(d);
      else shrink.add_rgba(d, premultiplied);
    }
  }
  return shrink.take();
}

// A picture too large to hold whole, reduced while it is read band by band (a strip or a row of
// tiles at a time) through the RGBA interface, or row by row when its strips are too large.
// want_edge 0: the whole picture, collected as its rows are read. None: a whole picture whose
// layout only the RGBA interface reads, in strips too large for bands (read whole instead).
std::optional<std::expected<Rgb8, Error>> by_rows(TIFF* tif, TiffInput& in, std::uint32_t w, std::uint32_t h,
                                                  std::uint16_t orientation, std::uint32_t want_edge) {
  const auto [ow, oh] = want_edge == 0 ? std::pair{w, h} : fit_size(w, h, want_edge);
  RowShrinker shrink(w, h, ow, oh);
  std::uint32_t band = h;
  if (TIFFIsTiled(tif)) {
    std::uint32_t tl = 0;
    TIFFGetField(tif, TIFFTAG_TILELENGTH, &tl);
    band = tl;
  } else {
    std::uint32_t rps = h;
    TIFFGetFieldDefaulted(tif, TIFFTAG_ROWSPERSTRIP, &rps);
    band = rps;
  }
  band = std::clamp<std::uint32_t>(band, 1, h);
  const std::uint64_t band_bytes =
      std::uint64_t{w} * band * 4 +
      static_cast<std::uint64_t>(TIFFIsTiled(tif) ? TIFFTileSize64(tif) : TIFFStripSize64(tif));
  if (band_bytes > kBandBytes) {
    const bool readable = !TIFFIsTiled(tif) && scan_layout(tif).readable();
    if (!readable && want_edge == 0) return std::nullopt;
    if (!readable)
      return std::unexpected(Error::decode("TIFF of " + std::to_string(w) + "x" + std::to_string(h) +
                                           " pixels in strips or tiles too large to read in parts"));
    return by_scanlines(tif, in, w, h, shrink);
  }
  // Whole bands of a few rows each, so that no strip is decoded twice.
  band = static_cast<std::uint32_t>(
      std::clamp<std::uint64_t>(kBandBytes / 2 / (std::uint64_t{w} * 4) / band * band, band, h));
  in.error.clear();  // only errors of reading the pixels count from here
  char message[1024] = {0};
  TIFFRGBAImage img{};
  if (!TIFFRGBAImageBegin(&img, tif, 0, message)) return std::unexpected(Error::decode(message));
  std::unique_ptr<TIFFRGBAImage, RgbaImageEnd> end{&img};
  img.req_orientation = orientation;
  std::vector<std::uint32_t> raster(std::size_t{w} * band);
  std::vector<std::uint8_t> rgb(std::size_t{w} * 3);
  for (std::uint32_t y = 0; y < h; y += band) {
    const std::uint32_t n = std::min(band, h - y);
    img.row_offset = static_cast<int>(y);
    img.col_offset = 0;
    if (!TIFFRGBAImageGet(&img, raster.data(), w, n) || !in.error.empty() || !in.premature.empty())
      return std::unexpected(failure(in, "cannot read TIFF pixels"));
    for (std::uint32_t r = 0; r < n; ++r) {
      rgba_row_to_rgb(raster.data() + std::size_t{r} * w, w, rgb.data());
      shrink.add_rgb(rgb.data());
    }
  }
  return shrink.take();
}

struct TiffClose {
  void operator()(TIFF* t) const { TIFFClose(t); }
};
struct OptionsFree {
  void operator()(TIFFOpenOptions* o) const { TIFFOpenOptionsFree(o); }
};

}  // namespace

std::expected<Rgb8, Error> decode_tiff(std::span<const std::uint8_t> bytes, std::uint64_t max_pixels, Colour* colour,
                                       std::uint32_t want_edge, std::uint64_t whole_pixels) {
  TiffInput in;
  in.data = bytes;
  std::unique_ptr<TIFFOpenOptions, OptionsFree> opts{TIFFOpenOptionsAlloc()};
  if (!opts) return std::unexpected(Error::decode("cannot start the TIFF decoder"));
  TIFFOpenOptionsSetErrorHandlerExtR(opts.get(), error_handler, &in);
  TIFFOpenOptionsSetWarningHandlerExtR(opts.get(), warning_handler, &in);
  std::unique_ptr<TIFF, TiffClose> tif{TIFFClientOpenExt("memory", "rm", &in, read_proc, write_proc, seek_proc,
                                                         close_proc, size_proc, map_proc, unmap_proc, opts.get())};
  if (!tif) return std::unexpected(Error::decode(in.error.empty() ? "not TIFF data" : in.error));
  std::uint32_t w = 0, h = 0;
  if (!TIFFGetField(tif.get(), TIFFTAG_IMAGEWIDTH, &w) || !TIFFGetField(tif.get(), TIFFTAG_IMAGELENGTH, &h) || w == 0 ||
      h == 0)
    return std::unexpected(Error::decode(in.error.empty() ? "TIFF without image size" : in.error));
  if (auto e = check_pixels(w, h, max_pixels)) return std::unexpected(*e);
  char message[1024] = {0};
  if (!TIFFRGBAImageOK(tif.get(), message)) return std::unexpected(Error::decode(message));
  if (auto e = check_backed(tif.get(), bytes.size(), w, h)) return std::unexpected(*e);
  std::uint16_t orientation = ORIENTATION_TOPLEFT;
  TIFFGetFieldDefaulted(tif.get(), TIFFTAG_ORIENTATION, &orientation);
  if (orientation < ORIENTATION_TOPLEFT || orientation > ORIENTATION_LEFTBOT) orientation = ORIENTATION_TOPLEFT;
  std::uint16_t photometric = PHOTOMETRIC_RGB;
  TIFFGetFieldDefaulted(tif.get(), TIFFTAG_PHOTOMETRIC, &photometric);
  std::uint32_t icc_size = 0;
  void* icc = nullptr;
  // Profiles of CMYK or Lab data describe values the RGBA interface has already converted.
  if (colour && (photometric == PHOTOMETRIC_RGB || photometric == PHOTOMETRIC_YCBCR) &&
      TIFFGetField(tif.get(), TIFFTAG_ICCPROFILE, &icc_size, &icc) && icc && icc_size > 0) {
    const auto* p = static_cast<const std::uint8_t*>(icc);
    colour->icc.assign(p, p + icc_size);
  }
  // Large pictures are read band by band, reduced for a preview or else collected whole; either
  // way data that ends early stops the read before the whole picture's memory is taken.
  if (std::uint64_t{w} * h > whole_pixels && (want_edge == 0 || std::max(w, h) > want_edge)) {
    try {
      if (auto read = by_rows(tif.get(), in, w, h, orientation, want_edge)) return std::move(*read);
    } catch (const std::bad_alloc&) {
      return std::unexpected(
          Error::decode("out of memory reading a " + std::to_string(w) + "x" + std::to_string(h) + " TIFF"));
    }
  }
  std::vector<std::uint32_t> raster;
  try {
    raster.resize(std::size_t{w} * h);
  } catch (const std::bad_alloc&) {
    return std::unexpected(
        Error::decode("out of memory for a " + std::to_string(w) + "x" + std::to_string(h) + " TIFF"));
  }
  // Asking for the file's own orientation makes libtiff leave the rows as stored; the caller
  // decides about turning the picture.
  in.error.clear();  // only errors of reading the pixels count from here
  if (!TIFFReadRGBAImageOriented(tif.get(), w, h, raster.data(), orientation, 0) || !in.error.empty() ||
      !in.premature.empty())
    return std::unexpected(failure(in, "cannot read TIFF pixels"));
  Rgb8 out(w, h);
  rgba_row_to_rgb(raster.data(), static_cast<std::uint32_t>(raster.size()), out.pixels.data());
  return out;
}

}  // namespace brisolt::imaging::internal
