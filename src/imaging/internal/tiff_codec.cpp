#include <tiffio.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "imaging/internal/codecs.h"

namespace brisolt::imaging::internal {
namespace {

struct TiffInput {
  std::span<const std::uint8_t> data;
  toff_t pos = 0;
  std::string error;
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

int warning_handler(TIFF*, void*, const char* module, const char* fmt, va_list ap) {
  char text[512];
  std::vsnprintf(text, sizeof text, fmt, ap);
  codec_warning("tiff", module && *module ? std::string(module) + ": " + text : std::string(text));
  return 1;
}

// The most bytes one byte of a compressed strip or tile can give back, by compression scheme;
// schemes without a tight bound (JPEG, fax) get a loose one.
std::uint64_t max_ratio(std::uint16_t compression) {
  switch (compression) {
    case COMPRESSION_NONE: return 1;
    case COMPRESSION_PACKBITS: return 64;
    case COMPRESSION_ADOBE_DEFLATE:
    case COMPRESSION_DEFLATE: return 1032;
    case COMPRESSION_LZW: return 4096;
    default: return 1u << 16;
  }
}

// Before the raster is allocated: the strips or tiles present in the data must be able to hold
// the pixels the directory declares.
std::optional<Error> check_backed(TIFF* tif, std::uint64_t size, std::uint32_t w, std::uint32_t h) {
  std::uint16_t compression = COMPRESSION_NONE, spp = 1, bps = 1;
  TIFFGetFieldDefaulted(tif, TIFFTAG_COMPRESSION, &compression);
  TIFFGetFieldDefaulted(tif, TIFFTAG_SAMPLESPERPIXEL, &spp);
  TIFFGetFieldDefaulted(tif, TIFFTAG_BITSPERSAMPLE, &bps);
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
  const std::uint64_t needed = std::uint64_t{h} * ((std::uint64_t{w} * spp * bps + 7) / 8);
  if (present == 0 || present * max_ratio(compression) < needed)
    return Error::decode("TIFF image data of " + std::to_string(present) + " bytes is too short for " +
                         std::to_string(w) + "x" + std::to_string(h) + " pixels");
  return std::nullopt;
}

struct TiffClose {
  void operator()(TIFF* t) const { TIFFClose(t); }
};
struct OptionsFree {
  void operator()(TIFFOpenOptions* o) const { TIFFOpenOptionsFree(o); }
};

}  // namespace

std::expected<Rgb8, Error> decode_tiff(std::span<const std::uint8_t> bytes, std::uint64_t max_pixels, Colour* colour) {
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
  std::vector<std::uint32_t> raster;
  try {
    raster.resize(std::size_t{w} * h);
  } catch (const std::bad_alloc&) {
    return std::unexpected(
        Error::decode("out of memory for a " + std::to_string(w) + "x" + std::to_string(h) + " TIFF"));
  }
  // Asking for the file's own orientation makes libtiff leave the rows as stored; the caller
  // decides about turning the picture.
  if (!TIFFReadRGBAImageOriented(tif.get(), w, h, raster.data(), orientation, 0))
    return std::unexpected(Error::decode(in.error.empty() ? "cannot read TIFF pixels" : in.error));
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
  Rgb8 out(w, h);
  std::uint8_t* d = out.pixels.data();
  // The RGBA interface gives associated (premultiplied) alpha: that is the picture over black.
  for (std::uint32_t p : raster) {
    d[0] = static_cast<std::uint8_t>(TIFFGetR(p));
    d[1] = static_cast<std::uint8_t>(TIFFGetG(p));
    d[2] = static_cast<std::uint8_t>(TIFFGetB(p));
    d += 3;
  }
  return out;
}

}  // namespace brisolt::imaging::internal
