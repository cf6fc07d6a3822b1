/*
 * Recognises a picture format from its leading bytes and either reads facts from the header or
 * decodes the pixels. decode picks a codec by format and, where the bytes leave doubt, by the type
 * hint; it then reduces, converts colour and turns the image, in that order. The codec calls share
 * one colour description, which the conversion uses afterwards. decode_file adds reading the file
 * and deriving a missing hint from its path.
 */
#include "imaging/decode.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "imaging/internal/codecs.h"
#include "imaging/internal/tiff_dirs.h"
#include "imaging/jpeg_segments.h"
#include "imaging/kind.h"
#include "imaging/pixels.h"

namespace brisolt::imaging {
namespace {

// The caller must have checked that four bytes exist at `at`; the span does not check its index.
std::uint32_t be32(std::span<const std::uint8_t> b, std::size_t at) {
  return (std::uint32_t{b[at]} << 24) | (std::uint32_t{b[at + 1]} << 16) | (std::uint32_t{b[at + 2]} << 8) | b[at + 3];
}
std::uint32_t le32(std::span<const std::uint8_t> b, std::size_t at) {
  return std::uint32_t{b[at]} | (std::uint32_t{b[at + 1]} << 8) | (std::uint32_t{b[at + 2]} << 16) |
         (std::uint32_t{b[at + 3]} << 24);
}

// The six-byte prefix is optional here, so a block that starts directly with the TIFF header works
// too.
std::optional<std::uint8_t> exif_block_orientation(std::span<const std::uint8_t> block) {
  static constexpr std::uint8_t kExif[] = {'E', 'x', 'i', 'f', 0, 0};
  if (block.size() >= 6 && std::memcmp(block.data(), kExif, 6) == 0) block = block.subspan(6);
  return internal::tiff_orientation(block);
}

std::optional<std::uint8_t> jpeg_orientation(std::span<const std::uint8_t> b) {
  JpegSegments segments(b);
  while (auto s = segments.next()) {
    if (!s->whole()) return std::nullopt;
    // The marker alone is not enough, since 0xE1 segments also carry other metadata such as XMP;
    // those are passed over.
    if (s->marker == 0xE1 && s->data.size() >= 6 && std::memcmp(s->data.data(), "Exif\0\0", 6) == 0)
      return exif_block_orientation(s->data);
  }
  return std::nullopt;
}

// A chunk is a 4-byte length, a 4-byte type, the data and a 4-byte CRC, hence the 12. Chunks start
// after the 8-byte signature: an IHDR with 13 data bytes at 8 leads to the next chunk at 33. The
// length is held in 64 bits so that the bounds check cannot wrap.
std::optional<std::uint8_t> png_orientation(std::span<const std::uint8_t> b) {
  std::size_t pos = 8;
  while (pos + 12 <= b.size()) {
    const std::uint64_t len = be32(b, pos);
    if (pos + 12 + len > b.size()) return std::nullopt;
    if (std::memcmp(&b[pos + 4], "eXIf", 4) == 0) return exif_block_orientation(b.subspan(pos + 8, len));
    if (std::memcmp(&b[pos + 4], "IEND", 4) == 0) return std::nullopt;
    pos += 12 + len;
  }
  return std::nullopt;
}

std::optional<std::uint8_t> webp_orientation(std::span<const std::uint8_t> b) {
  std::size_t pos = 12;
  while (pos + 8 <= b.size()) {
    const std::uint64_t len = le32(b, pos + 4);
    if (pos + 8 + len > b.size()) return std::nullopt;
    if (std::memcmp(&b[pos], "EXIF", 4) == 0) return exif_block_orientation(b.subspan(pos + 8, len));
    // RIFF pads chunk data to an even length without counting the pad byte: a length of 5 moves on
    // by 14.
    pos += 8 + len + (len & 1);
  }
  return std::nullopt;
}

bool is_raw_hint(std::optional<std::string_view> hint) {
  return hint && hint->find("raw-image") != std::string_view::npos;
}

bool is_heif_hint(std::optional<std::string_view> hint) {
  return hint && (*hint == "public.heic" || *hint == "public.heif" || *hint == "public.avif");
}

}  // namespace

Format sniff(std::span<const std::uint8_t> b) {
  if (b.size() >= 3 && b[0] == 0xFF && b[1] == 0xD8 && b[2] == 0xFF) return Format::Jpeg;
  if (b.size() >= 8 && std::memcmp(b.data(), "\x89PNG\r\n\x1a\n", 8) == 0) return Format::Png;
  if (b.size() >= 12 && std::memcmp(b.data(), "RIFF", 4) == 0 && std::memcmp(b.data() + 8, "WEBP", 4) == 0)
    return Format::Webp;
  // Many camera raw files carry this same TIFF signature, so decode needs the hint to tell them
  // apart.
  if (b.size() >= 4 && ((b[0] == 'I' && b[1] == 'I' && b[2] == 42 && b[3] == 0) ||
                        (b[0] == 'M' && b[1] == 'M' && b[2] == 0 && b[3] == 42)))
    return Format::Tiff;
  if (internal::looks_like_heif(b)) return Format::Heif;
  return Format::Unknown;
}

std::optional<std::pair<std::uint32_t, std::uint32_t>> declared_size(std::span<const std::uint8_t> b) {
  using Size = std::pair<std::uint32_t, std::uint32_t>;
  auto nonzero = [](std::uint32_t w, std::uint32_t h) -> std::optional<Size> {
    if (w == 0 || h == 0) return std::nullopt;
    return Size{w, h};
  };
  auto le24 = [&](std::size_t at) {
    return std::uint32_t{b[at]} | (std::uint32_t{b[at + 1]} << 8) | (std::uint32_t{b[at + 2]} << 16);
  };
  switch (sniff(b)) {
    case Format::Jpeg: return jpeg_frame_size(b);
    case Format::Png:
      // IHDR must be the first chunk: its type stands at 12, after the signature and the length,
      // with width at 16 and height at 20.
      if (b.size() < 24 || std::memcmp(&b[12], "IHDR", 4) != 0) return std::nullopt;
      return nonzero(be32(b, 16), be32(b, 20));
    case Format::Webp: {
      // The furthest byte read in the three layouts below is 29, so this one check covers them
      // all.
      if (b.size() < 30) return std::nullopt;
      const std::size_t c = 12;
      // VP8X stores each side less one in 24 bits, after four bytes of flags and reserved bits.
      if (std::memcmp(&b[c], "VP8X", 4) == 0) return nonzero(le24(c + 12) + 1, le24(c + 15) + 1);
      if (std::memcmp(&b[c], "VP8L", 4) == 0) {
        if (b[c + 8] != 0x2F) return std::nullopt;
        // Two 14-bit fields, each holding a side less one: a low field of 639 means a width of
        // 640.
        const std::uint32_t bits = le32(b, c + 9);
        return nonzero((bits & 0x3FFF) + 1, ((bits >> 14) & 0x3FFF) + 1);
      }
      if (std::memcmp(&b[c], "VP8 ", 4) == 0) {
        if (b[c + 11] != 0x9D || b[c + 12] != 0x01 || b[c + 13] != 0x2A) return std::nullopt;
        // The top two bits of each field are a scaling hint and are masked off: 0x4280 becomes
        // 0x0280, a width of 640.
        return nonzero((b[c + 14] | (b[c + 15] << 8)) & 0x3FFF, (b[c + 16] | (b[c + 17] << 8)) & 0x3FFF);
      }
      return std::nullopt;
    }
    case Format::Tiff: {
      const auto view = internal::tiffdir::View::parse(b);
      const auto first = view ? view->first() : std::nullopt;
      if (!first) return std::nullopt;
      // Tags 256 and 257 are ImageWidth and ImageLength. Values beyond 32 bits are refused before
      // the casts below could cut them.
      const auto w = view->uint(*first, 256), h = view->uint(*first, 257);
      if (!w || !h || *w > 0xFFFFFFFFu || *h > 0xFFFFFFFFu) return std::nullopt;
      return nonzero(static_cast<std::uint32_t>(*w), static_cast<std::uint32_t>(*h));
    }
    case Format::Heif:
    case Format::Unknown: return std::nullopt;
  }
  return std::nullopt;
}

std::optional<std::uint8_t> embedded_orientation(std::span<const std::uint8_t> bytes) {
  switch (sniff(bytes)) {
    case Format::Jpeg: return jpeg_orientation(bytes);
    case Format::Png: return png_orientation(bytes);
    case Format::Webp: return webp_orientation(bytes);
    case Format::Tiff: return internal::tiff_orientation(bytes);
    case Format::Heif:
    case Format::Unknown: return std::nullopt;
  }
  return std::nullopt;
}

std::expected<Rgb8, Error> decode(std::span<const std::uint8_t> bytes, const DecodeOptions& o) {
  if (bytes.empty()) return std::unexpected(Error::decode("empty data"));
  const Format format = sniff(bytes);
  std::expected<Rgb8, Error> image = std::unexpected(Error::decode("unsupported image format"));
  bool oriented = false;  // the decoder already turned the picture
  internal::Colour colour;
  switch (format) {
    case Format::Jpeg: image = internal::decode_jpeg(bytes, o.max_edge, o.max_pixels, &colour, o.strict); break;
    case Format::Png: image = internal::decode_png(bytes, o.max_pixels, &colour, o.max_edge, o.whole_pixels); break;
    case Format::Webp: image = internal::decode_webp(bytes, o.max_edge, o.max_pixels, &colour); break;
    case Format::Tiff:
      if (is_raw_hint(o.hint)) {
        image = internal::decode_raw(bytes, o.max_edge, o.apply_orientation, o.max_pixels);
        // Set even when apply_orientation is off: the raw decoder was given that option, so the
        // last step must not turn the image again.
        oriented = true;
      } else {
        image = internal::decode_tiff(bytes, o.max_pixels, &colour, o.max_edge, o.whole_pixels);
      }
      break;
    case Format::Heif:
      image = internal::decode_heif(bytes, o.max_pixels, &colour, o.max_edge);
      oriented = true;
      break;
    case Format::Unknown:
      // The hint is only a first guess. If the HEIF decoder fails, the raw decoder gets the same
      // bytes, and its result or error is the one returned.
      if (is_heif_hint(o.hint)) {
        image = internal::decode_heif(bytes, o.max_pixels, &colour, o.max_edge);
        oriented = true;
        if (image) break;
        colour = {};  // the raw decoder's output is sRGB already
      }
      image = internal::decode_raw(bytes, o.max_edge, o.apply_orientation, o.max_pixels);
      oriented = true;
      break;
  }
  if (!image) return image;
  // Catches codecs that reduced only partly or not at all. Turning the image later swaps its sides
  // at most, so the long edge stays within the limit.
  if (o.max_edge > 0 && image->long_edge() > o.max_edge) {
    auto [w, h] = fit_size(image->width, image->height, o.max_edge);
    *image = resize_area(*image, w, h);
  }
  // After the reduction: converting a preview costs a fraction of converting the full image.
  if (o.to_srgb) internal::to_srgb(*image, colour);
  // The tag is read from the file bytes, since the decoded pixels no longer carry it.
  if (o.apply_orientation && !oriented) *image = orient(std::move(*image), embedded_orientation(bytes));
  return image;
}

std::expected<std::vector<std::uint8_t>, Error> read_file(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(Error::io("open " + path.string() + ": " + std::strerror(errno), errno));
  // Closes the descriptor on every way out, including an exception from growing the buffer.
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat st{};
  if (::fstat(fd, &st) != 0)
    return std::unexpected(Error::io("stat " + path.string() + ": " + std::strerror(errno), errno));
  if (!S_ISREG(st.st_mode)) return std::unexpected(Error::io("read " + path.string() + ": not a regular file", EINVAL));
  std::vector<std::uint8_t> bytes(static_cast<std::size_t>(st.st_size));
  std::size_t have = 0;
  for (;;) {
    // Also runs for a file that did not grow, because only a read of 0 ends the loop. A 1000-byte
    // file fills the buffer, which grows to 66536; the next read returns 0 and the final resize
    // restores 1000.
    if (have == bytes.size()) bytes.resize(bytes.size() + (1 << 16));  // the file grew meanwhile
    ssize_t n = ::read(fd, bytes.data() + have, bytes.size() - have);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(Error::io("read " + path.string() + ": " + std::strerror(errno), errno));
    }
    if (n == 0) break;
    have += static_cast<std::size_t>(n);
  }
  bytes.resize(have);
  return bytes;
}

std::expected<Rgb8, Error> decode_file(const std::filesystem::path& path, DecodeOptions options) {
  auto bytes = read_file(path);
  if (!bytes) return std::unexpected(bytes.error());
  // A hint given by the caller wins over the one from the path.
  if (!options.hint) options.hint = kind::type_hint(path);
  return decode(*bytes, options);
}

}  // namespace brisolt::imaging
