/*
 * Pulls camera metadata out of a photo held in memory. read_exif first lets find_container_block
 * recognise the format by its leading bytes and hand back the TIFF-structured EXIF block, which
 * open_block splits into directories and read_fields turns into an AssetMeta. If that gives
 * nothing, the CR3 boxes are tried, and last comes a search for a bare TIFF header. A Block either
 * views the caller's bytes or owns a decoded buffer and views that, so the input must outlive it.
 * Single values that are absent or malformed are left out without failing the whole read.
 */
#include "metadata/exif.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <memory>

#include <libheif/heif.h>
#include <zlib.h>

#include "base/text.h"
#include "imaging/jpeg_segments.h"
#include "metadata/internal/heif_items.h"
#include "metadata/internal/search.h"

namespace brisolt::metadata::exif {
namespace {

using Bytes = std::span<const std::uint8_t>;

// Directory tags.
constexpr std::uint16_t kDateTime = 306;
constexpr std::uint16_t kMake = 271;
constexpr std::uint16_t kModel = 272;
constexpr std::uint16_t kOrientation = 274;
constexpr std::uint16_t kExposureTime = 33434;
constexpr std::uint16_t kFNumber = 33437;
constexpr std::uint16_t kIso = 34855;
constexpr std::uint16_t kDateTimeOriginal = 36867;
constexpr std::uint16_t kDateTimeDigitized = 36868;
constexpr std::uint16_t kOffsetTime = 36880;
constexpr std::uint16_t kOffsetTimeOriginal = 36881;
constexpr std::uint16_t kFocalLength = 37386;
constexpr std::uint16_t kPixelXDimension = 40962;
constexpr std::uint16_t kPixelYDimension = 40963;
constexpr std::uint16_t kLensModel = 42036;
constexpr std::uint16_t kGpsLatitudeRef = 1;
constexpr std::uint16_t kGpsLatitude = 2;
constexpr std::uint16_t kGpsLongitudeRef = 3;
constexpr std::uint16_t kGpsLongitude = 4;

constexpr std::size_t kScanLimit = 1 << 20;
// The most an EXIF block pulled out of a PNG text chunk may take once inflated.
constexpr std::size_t kMaxProfileText = 16 << 20;

std::uint32_t be32(const std::uint8_t* p) {
  return std::uint32_t(p[0]) << 24 | std::uint32_t(p[1]) << 16 | std::uint32_t(p[2]) << 8 | p[3];
}
std::uint32_t le32(const std::uint8_t* p) {
  return std::uint32_t(p[3]) << 24 | std::uint32_t(p[2]) << 16 | std::uint32_t(p[1]) << 8 | p[0];
}

bool starts_with(Bytes b, std::string_view prefix) {
  return b.size() >= prefix.size() && std::memcmp(b.data(), prefix.data(), prefix.size()) == 0;
}

// The test is the same parse that open_block starts with, so a block that passes here gets past
// that step too.
bool tiff_magic(Bytes b) { return tiff::Tiff::parse(b).has_value(); }

// The three directories of the primary image.
struct Directories {
  tiff::Tiff tiff;
  tiff::Ifd main;
  // None when the pointer is absent or its directory cannot be read; the other directories still
  // count.
  std::optional<tiff::Ifd> exif;
  std::optional<tiff::Ifd> gps;
};

// A sub-directory pointer. Some cameras (Canon PowerShot S5 IS) store the GPS pointer as SLONG;
// a non-negative one is taken like LONG.
std::optional<std::uint32_t> pointer(const tiff::Ifd& dir, std::uint16_t tag) {
  if (const auto at = dir.uint(tag)) return at;
  const auto e = dir.find(tag);
  if (!e || e->type != tiff::type::kSLong || e->count == 0) return std::nullopt;
  const auto d = dir.data(*e);
  if (!d) return std::nullopt;
  // The stored bits are read again as signed: 0xFFFFFFF0 becomes -16 and is refused.
  const auto v = static_cast<std::int32_t>(dir.unsigned_at(*d, e->type, 0));
  if (v < 0) return std::nullopt;
  return static_cast<std::uint32_t>(v);
}

// Only the main directory is required. Directory offsets count from the start of the TIFF header,
// so `block` must begin exactly there.
std::optional<Directories> open_block(Bytes block) {
  const auto t = tiff::Tiff::parse(block);
  if (!t) return std::nullopt;
  const auto main = t->ifd_lenient(t->first_ifd_offset());
  if (!main) return std::nullopt;
  Directories d{*t, *main, std::nullopt, std::nullopt};
  if (const auto at = pointer(*main, kExifIfdPointer)) d.exif = t->ifd_lenient(*at);
  if (const auto at = pointer(*main, kGpsIfdPointer)) d.gps = t->ifd_lenient(*at);
  return d;
}

// First value of a LONG, SHORT or BYTE field.
std::optional<std::uint32_t> first_unsigned(const tiff::Ifd& dir, std::uint16_t tag) {
  const auto e = dir.find(tag);
  if (!e || e->count == 0) return std::nullopt;
  if (e->type != tiff::type::kLong && e->type != tiff::type::kShort && e->type != tiff::type::kByte) {
    return std::nullopt;
  }
  const auto d = dir.data(*e);
  if (!d) return std::nullopt;
  return static_cast<std::uint32_t>(dir.unsigned_at(*d, e->type, 0));
}

// First value of an unsigned or signed RATIONAL field with a non-zero denominator.
std::optional<double> first_rational(const tiff::Ifd& dir, std::uint16_t tag) {
  const auto e = dir.find(tag);
  if (!e || e->count == 0) return std::nullopt;
  if (e->type != tiff::type::kRational && e->type != tiff::type::kSRational) return std::nullopt;
  const auto d = dir.data(*e);
  if (!d) return std::nullopt;
  const tiff::Rational r = dir.rational_at(*d, e->type, 0);
  if (r.den == 0) return std::nullopt;
  return static_cast<double>(r.num) / static_cast<double>(r.den);
}

// Hands over the raw bytes untrimmed, because parse_datetime works by fixed positions.
std::optional<model::CaptureTime> time_of(const std::optional<tiff::Ifd>& dir, std::uint16_t tag) {
  if (!dir) return std::nullopt;
  const auto strings = dir->ascii_strings(tag);
  if (!strings || strings->empty()) return std::nullopt;
  return parse_datetime(strings->front());
}

std::optional<std::int16_t> offset_of(const std::optional<tiff::Ifd>& dir, std::uint16_t tag) {
  if (!dir) return std::nullopt;
  const auto text = ascii(*dir, tag);
  if (!text) return std::nullopt;
  return parse_offset(*text);
}

model::AssetMeta read_fields(const Directories& d) {
  model::AssetMeta m;
  m.capture_time = time_of(d.exif, kDateTimeOriginal);
  // A tag that is present but does not parse falls through just like an absent one, so a blanked
  // original date gives way to the digitised date and then to the main directory's.
  if (!m.capture_time) m.capture_time = time_of(d.exif, kDateTimeDigitized);
  if (!m.capture_time) m.capture_time = time_of(d.main, kDateTime);
  if (m.capture_time) {
    // An offset means nothing without a time, so it is read only when one was found.
    m.capture_offset_minutes = offset_of(d.exif, kOffsetTimeOriginal);
    if (!m.capture_offset_minutes) m.capture_offset_minutes = offset_of(d.exif, kOffsetTime);
  }
  m.camera_make = ascii(d.main, kMake);
  m.camera_model = ascii(d.main, kModel);
  // EXIF defines orientations 1 to 8; any other value leaves the field at its default.
  if (const auto o = first_unsigned(d.main, kOrientation); o && *o >= 1 && *o <= 8) {
    m.orientation = static_cast<std::uint8_t>(*o);
  }
  if (d.exif) {
    const tiff::Ifd& x = *d.exif;
    m.lens = ascii(x, kLensModel);
    m.width = first_unsigned(x, kPixelXDimension);
    m.height = first_unsigned(x, kPixelYDimension);
    m.iso = first_unsigned(x, kIso);
    if (const auto t = first_rational(x, kExposureTime)) m.exposure = exposure_text(*t);
    if (const auto f = first_rational(x, kFNumber)) m.aperture = static_cast<float>(*f);
    if (const auto f = first_rational(x, kFocalLength)) m.focal_length = static_cast<float>(*f);
  }
  if (d.gps) {
    const auto lat = gps(*d.gps, kGpsLatitude, kGpsLatitudeRef, 'S');
    const auto lon = gps(*d.gps, kGpsLongitude, kGpsLongitudeRef, 'W');
    // Both coordinates must be present and in range, as half a position is no use. Exactly 0, 0 is
    // treated as no position at all.
    if (lat && lon && std::fabs(*lat) <= 90.0 && std::fabs(*lon) <= 180.0 && !(*lat == 0.0 && *lon == 0.0)) {
      m.gps = model::GpsPosition{*lat, *lon};
    }
  }
  return m;
}

// --- containers -------------------------------------------------------------------------------

std::optional<Block> jpeg_block(Bytes b) {
  imaging::JpegSegments segments(b);
  // EXIF comes before the scan; a segment cut off by the end of the file keeps what is there.
  while (auto s = segments.next()) {
    // Other data, such as XMP, also travels in APP1 segments, so both the prefix and a parsable
    // header are asked for; a segment that fails is skipped and the search goes on. Only five
    // prefix bytes are compared, the sixth may hold anything, and the size test keeps subspan(6)
    // valid.
    if (s->marker == 0xE1 && s->data.size() >= 6 && starts_with(s->data, std::string_view("Exif\0", 5)) &&
        tiff_magic(s->data.subspan(6))) {
      return Block{{}, s->data.subspan(6)};
    }
  }
  return std::nullopt;
}

// Walks the RIFF chunks after the 12-byte file header. The first EXIF chunk decides: if its
// content does not parse as TIFF, no later chunk is tried.
std::optional<Block> webp_block(Bytes b) {
  std::size_t pos = 12;
  while (pos + 8 <= b.size()) {
    const std::uint32_t size = le32(b.data() + pos + 4);
    const std::size_t start = pos + 8;
    if (size > b.size() - start) return std::nullopt;
    if (std::memcmp(b.data() + pos, "EXIF", 4) == 0) {
      Bytes data = b.subspan(start, size);
      // Some writers keep the JPEG segment's "Exif\0\0" prefix.
      if (starts_with(data, std::string_view("Exif\0\0", 6))) data = data.subspan(6);
      if (!tiff_magic(data)) return std::nullopt;
      return Block{{}, data};
    }
    // RIFF pads odd chunks to an even length: 5 bytes of data starting at 20 end at 25, and the
    // next chunk starts at 26.
    pos = start + size + (size & 1);
  }
  return std::nullopt;
}

// zlib-inflates at most `limit` bytes; none when the stream is corrupt or larger.
std::optional<std::string> inflate_bounded(Bytes in, std::size_t limit) {
  z_stream z{};
  if (inflateInit(&z) != Z_OK) return std::nullopt;
  // Frees zlib's state on whichever return ends the loop.
  std::unique_ptr<z_stream, decltype(&inflateEnd)> guard(&z, inflateEnd);
  std::string out;
  z.next_in = const_cast<Bytef*>(in.data());
  z.avail_in = static_cast<uInt>(std::min<std::size_t>(in.size(), UINT32_MAX));
  char buffer[16384];
  for (;;) {
    z.next_out = reinterpret_cast<Bytef*>(buffer);
    z.avail_out = sizeof buffer;
    const int rc = inflate(&z, Z_NO_FLUSH);
    // Z_BUF_ERROR ends here as well, so a call that makes no progress cannot keep the loop going.
    if (rc != Z_OK && rc != Z_STREAM_END) return std::nullopt;
    out.append(buffer, sizeof buffer - z.avail_out);
    // Tested after each 16 KiB piece, so the output outgrows the limit by at most one buffer
    // before it is refused.
    if (out.size() > limit) return std::nullopt;
    if (rc == Z_STREAM_END) return out;
    if (z.avail_in == 0 && z.avail_out != 0) return std::nullopt;  // truncated stream
  }
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// ImageMagick's text form of a profile: "\n<name>\n<decimal length>\n<hex digits, wrapped>".
std::optional<std::vector<std::uint8_t>> decode_raw_profile(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size() && (text[i] == '\n' || text[i] == ' ')) ++i;
  while (i < text.size() && text[i] != '\n') ++i;  // the profile's name
  while (i < text.size() && (text[i] == '\n' || text[i] == ' ')) ++i;
  std::size_t length = 0;
  const auto [end, ec] = std::from_chars(text.data() + i, text.data() + text.size(), length);
  // A byte takes two hex digits, so a length above half the text can never be met; refusing it
  // here also bounds the reserve below.
  if (ec != std::errc() || length == 0 || length > text.size() / 2) return std::nullopt;
  i = static_cast<std::size_t>(end - text.data());
  std::vector<std::uint8_t> out;
  out.reserve(length);
  // Holds the first digit of a pair, or -1 between pairs. "4d" stores 4, then pushes 4 << 4 | 13 =
  // 77. Whitespace between the two digits leaves the stored one in place.
  int high = -1;
  for (; i < text.size() && out.size() < length; ++i) {
    const int v = hex_value(text[i]);
    if (v < 0) {
      if (text[i] == '\n' || text[i] == ' ' || text[i] == '\r' || text[i] == '\t') continue;
      return std::nullopt;
    }
    if (high < 0) {
      high = v;
    } else {
      out.push_back(static_cast<std::uint8_t>(high << 4 | v));
      high = -1;
    }
  }
  if (out.size() != length) return std::nullopt;
  return out;
}

std::optional<Block> profile_block(std::vector<std::uint8_t> payload) {
  std::size_t skip = 0;
  if (starts_with(payload, std::string_view("Exif\0\0", 6))) skip = 6;
  if (!tiff_magic(Bytes(payload).subspan(skip))) return std::nullopt;
  Block block{std::move(payload), {}};
  // Made only after the move, so that the view points into the buffer the block owns. Moving a
  // vector hands over its heap buffer, so the view stays valid when the block is returned.
  block.tiff = Bytes(block.owned).subspan(skip);
  return block;
}

// A "Raw profile type exif" (or APP1) text chunk: tEXt, zTXt or iTXt.
std::optional<Block> png_text_profile(std::string_view type, Bytes data) {
  const auto nul = std::find(data.begin(), data.end(), std::uint8_t{0});
  if (nul == data.end()) return std::nullopt;
  const std::string_view keyword(reinterpret_cast<const char*>(data.data()), nul - data.begin());
  if (keyword != "Raw profile type exif" && keyword != "Raw profile type APP1") return std::nullopt;
  Bytes rest = data.subspan(keyword.size() + 1);
  std::optional<std::string> text;
  if (type == "tEXt") {
    text = std::string(reinterpret_cast<const char*>(rest.data()), rest.size());
  } else if (type == "zTXt") {
    if (rest.empty() || rest[0] != 0) return std::nullopt;
    text = inflate_bounded(rest.subspan(1), kMaxProfileText);
  } else {  // iTXt: flag, method, language\0, translated keyword\0, text
    if (rest.size() < 2) return std::nullopt;
    const bool compressed = rest[0] != 0;
    Bytes tail = rest.subspan(2);
    // Steps over the language tag and the translated keyword, each ended by a NUL; either may be
    // empty.
    for (int field = 0; field < 2; ++field) {
      const auto z = std::find(tail.begin(), tail.end(), std::uint8_t{0});
      if (z == tail.end()) return std::nullopt;
      tail = tail.subspan(static_cast<std::size_t>(z - tail.begin()) + 1);
    }
    text = compressed ? inflate_bounded(tail, kMaxProfileText)
                      : std::string(reinterpret_cast<const char*>(tail.data()), tail.size());
  }
  if (!text || text->size() > kMaxProfileText) return std::nullopt;
  auto payload = decode_raw_profile(*text);
  if (!payload) return std::nullopt;
  return profile_block(std::move(*payload));
}

// Walks the chunks after the 8-byte signature. A usable eXIf chunk wins even when it follows a
// text profile; the first text profile that decodes is only held in reserve.
std::optional<Block> png_block(Bytes b) {
  std::size_t pos = 8;
  std::optional<Block> from_text;
  while (pos + 8 <= b.size()) {
    const std::uint32_t size = be32(b.data() + pos);
    const std::string_view type(reinterpret_cast<const char*>(b.data() + pos + 4), 4);
    const std::size_t start = pos + 8;
    // Leaves the loop instead of returning none, so a profile found before a cut-off chunk is
    // still used.
    if (size > b.size() - start) break;
    const Bytes data = b.subspan(start, size);
    if (type == "eXIf") {
      if (tiff_magic(data)) return Block{{}, data};
    } else if (!from_text && (type == "zTXt" || type == "tEXt" || type == "iTXt")) {
      from_text = png_text_profile(type, data);
    } else if (type == "IEND") {
      break;
    }
    // An IHDR chunk at 8 with 13 data bytes gives 16 + 13 + 4 = 33 as the next position.
    pos = start + size + 4;  // data and CRC
  }
  return from_text;
}

struct HeifContextDeleter {
  void operator()(heif_context* c) const { heif_context_free(c); }
};
struct HeifHandleDeleter {
  void operator()(heif_image_handle* h) const { heif_image_handle_release(h); }
};

// An Exif item of a HEIF file: a 4-byte offset to the TIFF header after those 4 bytes, then the
// block (some writers point at an "Exif\0\0" prefix instead; the header is then searched for).
std::optional<Block> block_from_item(Bytes item, std::vector<std::uint8_t> owned) {
  if (item.size() < 4) return std::nullopt;
  // Summed in 64 bits so that an offset near 4 GiB cannot wrap. An offset of 6 gives skip = 10,
  // past the 4 bytes and a 6-byte "Exif\0\0" prefix.
  const std::uint64_t skip = 4ull + be32(item.data());
  std::size_t at = SIZE_MAX;
  if (skip < item.size() && tiff_magic(item.subspan(skip))) {
    at = skip;
  } else {
    // The search starts right after the offset field, tries positions up to 63 and asks for at
    // least 8 bytes at each.
    for (std::size_t i = 4; i + 8 <= item.size() && i < 64; ++i) {
      if (tiff_magic(item.subspan(i))) {
        at = i;
        break;
      }
    }
  }
  if (at == SIZE_MAX) return std::nullopt;
  // An empty `owned` means that the item lies in the caller's bytes, so the block can view them
  // directly.
  if (owned.empty()) return Block{{}, item.subspan(at)};
  const std::size_t length = item.size() - at;
  Block block{std::move(owned), {}};
  // The start is counted back from the end, which needs an `item` that ends where `owned` ends.
  // With 100 owned bytes and at = 10, length is 90 and the view starts at 10.
  block.tiff = Bytes(block.owned).subspan(block.owned.size() - length);
  return block;
}

std::optional<Block> libheif_block(Bytes b) {
  // The context reads `b` in place, so `b` has to outlive it; it does, as the context ends with
  // this function.
  std::unique_ptr<heif_context, HeifContextDeleter> ctx(heif_context_alloc());
  if (!ctx) return std::nullopt;
  if (heif_context_read_from_memory_without_copy(ctx.get(), b.data(), b.size(), nullptr).code != heif_error_Ok) {
    return std::nullopt;
  }
  heif_image_handle* raw_handle = nullptr;
  if (heif_context_get_primary_image_handle(ctx.get(), &raw_handle).code != heif_error_Ok) return std::nullopt;
  std::unique_ptr<heif_image_handle, HeifHandleDeleter> handle(raw_handle);
  heif_item_id id = 0;
  if (heif_image_handle_get_list_of_metadata_block_IDs(handle.get(), "Exif", &id, 1) < 1) return std::nullopt;
  const std::size_t size = heif_image_handle_get_metadata_size(handle.get(), id);
  // An item cannot hold more than the file; refuse before allocating what a header claims.
  if (size < 4 || size > b.size()) return std::nullopt;
  std::vector<std::uint8_t> item(size);
  if (heif_image_handle_get_metadata(handle.get(), id, item.data()).code != heif_error_Ok) return std::nullopt;
  // The view is taken before the move. The heap buffer passes to the `owned` parameter unchanged,
  // so the view still points at live bytes inside block_from_item.
  const Bytes view(item);
  return block_from_item(view, std::move(item));
}

// HEIF and AVIF: the boxes are read directly (a few microseconds); layouts that reader does not
// follow go to libheif's metadata API.
std::optional<Block> heif_block(Bytes b) {
  internal::HeifExif found = internal::find_heif_exif(b);
  switch (found.outcome) {
    case internal::HeifExif::Outcome::Found: {
      const Bytes item = found.data;
      return block_from_item(item, std::move(found.owned));
    }
    // Ends here without a libheif call, though read_exif still goes on to its later fallbacks.
    case internal::HeifExif::Outcome::NoExif: return std::nullopt;
    case internal::HeifExif::Outcome::Unreadable: return libheif_block(b);
  }
  return std::nullopt;
}

std::optional<model::AssetMeta> read_block(Bytes block) {
  const auto d = open_block(block);
  if (!d) return std::nullopt;
  return read_fields(*d);
}

// --- CR3 ----------------------------------------------------------------------------------------

// One ISO base media box: where its payload lies and its type.
struct Box {
  std::string_view type;
  Bytes payload;
};

// The boxes directly inside `b`, stopping at the first one that does not fit.
std::vector<Box> boxes(Bytes b) {
  std::vector<Box> out;
  std::size_t pos = 0;
  // At most 256 boxes are listed, which bounds the work on a long run of tiny ones.
  while (pos + 8 <= b.size() && out.size() < 256) {
    std::uint64_t size = be32(b.data() + pos);
    std::size_t header = 8;
    // Size 1 means that a 64-bit size follows the type, which makes the header 16 bytes; size 0
    // means that the box runs to the end of `b`.
    if (size == 1) {
      if (pos + 16 > b.size()) break;
      size = std::uint64_t{be32(b.data() + pos + 8)} << 32 | be32(b.data() + pos + 12);
      header = 16;
    } else if (size == 0) {
      size = b.size() - pos;
    }
    // A size below the header would make the payload length wrap, and one past the end would read
    // outside `b`.
    if (size < header || size > b.size() - pos) break;
    out.push_back({std::string_view(reinterpret_cast<const char*>(b.data() + pos + 4), 4),
                   b.subspan(pos + header, static_cast<std::size_t>(size) - header)});
    pos += static_cast<std::size_t>(size);
  }
  return out;
}

bool is_cr3(Bytes b) { return b.size() >= 12 && std::memcmp(b.data() + 4, "ftypcrx ", 8) == 0; }

// Canon's CR3 keeps its EXIF as separate TIFF structures in boxes of the moov box's Canon uuid
// box: CMT1 the main directory, CMT2 the Exif directory, CMT4 the GPS directory.
std::optional<model::AssetMeta> cr3_meta(Bytes b) {
  static constexpr std::uint8_t kCanonUuid[16] = {0x85, 0xc0, 0xb6, 0x87, 0x82, 0x0f, 0x11, 0xe0,
                                                  0x81, 0x11, 0xf4, 0xce, 0x46, 0x2b, 0x6a, 0x48};
  std::optional<Bytes> cmt[4];
  for (const Box& top : boxes(b)) {
    if (top.type != "moov") continue;
    for (const Box& inner : boxes(top.payload)) {
      if (inner.type != "uuid" || inner.payload.size() < 16 || std::memcmp(inner.payload.data(), kCanonUuid, 16) != 0)
        continue;
      for (const Box& c : boxes(inner.payload.subspan(16))) {
        // The digit picks the slot: CMT1 goes to cmt[0], CMT4 to cmt[3]. The first box of each
        // kind wins.
        if (c.type.substr(0, 3) == "CMT" && c.type[3] >= '1' && c.type[3] <= '4' && !cmt[c.type[3] - '1'])
          cmt[c.type[3] - '1'] = c.payload;
      }
    }
    break;
  }
  if (!cmt[0]) return std::nullopt;
  // Each box carries its own TIFF header, so each is parsed alone and its offsets count from its
  // own start.
  auto first_dir = [](std::optional<Bytes> block) -> std::optional<tiff::Ifd> {
    if (!block) return std::nullopt;
    const auto t = tiff::Tiff::parse(*block);
    if (!t) return std::nullopt;
    return t->ifd_lenient(t->first_ifd_offset());
  };
  const auto t = tiff::Tiff::parse(*cmt[0]);
  const auto main = first_dir(cmt[0]);
  if (!t || !main) return std::nullopt;
  Directories d{*t, *main, first_dir(cmt[1]), first_dir(cmt[3])};
  return read_fields(d);
}

// The fallback: a TIFF header with its first directory at 8 anywhere in the first MiB.
std::optional<model::AssetMeta> scan_for_header(Bytes b) {
  const std::size_t limit = std::min(b.size(), kScanLimit);
  constexpr std::string_view kLittle("II\x2A\0\x08\0\0\0", 8);
  constexpr std::string_view kBig("MM\0\x2A\0\0\0\x08", 8);
  const Bytes head = b.first(limit);
  for (const auto pattern : {kLittle, kBig}) {
    std::size_t pos = 0;
    while (pos + 8 <= limit) {
      const std::size_t at = internal::find_bytes(head, pattern, pos);
      if (at == internal::kNotFound) break;
      // Opens from the full input rather than `head`: only the header must lie in the first MiB,
      // while directories and values may lie beyond it.
      if (const auto d = open_block(b.subspan(at))) {
        // The eight bytes can turn up by chance, so a hit counts only with a Make or an original
        // date; otherwise the search resumes one byte further on.
        const bool counts =
            d->main.find(kMake).has_value() || (d->exif && d->exif->find(kDateTimeOriginal).has_value());
        if (counts) return read_fields(*d);
      }
      pos = at + 1;
    }
  }
  return std::nullopt;
}

}  // namespace

std::optional<Block> find_container_block(std::span<const std::uint8_t> b) {
  if (b.size() >= 4 && b[0] == 0xFF && b[1] == 0xD8) return jpeg_block(b);
  if (tiff_magic(b)) return Block{{}, b};
  if (b.size() >= 8 && std::memcmp(b.data(), "\x89PNG\r\n\x1a\n", 8) == 0) return png_block(b);
  if (b.size() >= 12 && std::memcmp(b.data(), "RIFF", 4) == 0 && std::memcmp(b.data() + 8, "WEBP", 4) == 0) {
    return webp_block(b);
  }
  // Catches CR3 files too, since they also begin with an ftyp box; read_exif has its own step for
  // them when this one yields nothing.
  if (b.size() >= 12 && std::memcmp(b.data() + 4, "ftyp", 4) == 0) return heif_block(b);
  return std::nullopt;
}

std::optional<model::AssetMeta> read_exif(std::span<const std::uint8_t> bytes) {
  if (const auto block = find_container_block(bytes)) {
    // A block whose main directory cannot be read does not end the search; the later steps still
    // run.
    if (auto meta = read_block(block->tiff)) return meta;
  }
  if (is_cr3(bytes)) {
    if (auto meta = cr3_meta(bytes)) return meta;
  }
  return scan_for_header(bytes);
}

std::optional<std::string> ascii(const tiff::Ifd& dir, std::uint16_t tag) {
  const auto strings = dir.ascii_strings(tag);
  if (!strings || strings->empty()) return std::nullopt;
  const auto& raw = strings->front();
  const std::string decoded = base::lossy_utf8(std::string_view(reinterpret_cast<const char*>(raw.data()), raw.size()));
  // Spaces can stand before the closing NULs, hence two trims: "ABC \0\0" loses nothing in the
  // first, then its NULs, and its space in the second.
  std::string_view text = base::trim_unicode(decoded);
  while (!text.empty() && text.back() == '\0') text.remove_suffix(1);
  text = base::trim_unicode(text);
  // An empty string is never returned, which gps relies on when it calls front() on the reference.
  if (text.empty()) return std::nullopt;
  return std::string(text);
}

std::optional<double> gps(const tiff::Ifd& dir, std::uint16_t value_tag, std::uint16_t ref_tag, char negative) {
  const auto e = dir.find(value_tag);
  if (!e || e->type != tiff::type::kRational || e->count < 3) return std::nullopt;
  const auto d = dir.data(*e);
  if (!d) return std::nullopt;
  // One zero denominator rejects the whole coordinate, even past the third value, so the loop
  // below cannot divide by zero.
  for (std::uint32_t i = 0; i < e->count; ++i) {
    if (dir.rational_at(*d, e->type, i).den == 0) return std::nullopt;
  }
  double value = 0;
  constexpr double kScale[3] = {1.0, 60.0, 3600.0};
  for (std::uint32_t i = 0; i < 3; ++i) {
    const tiff::Rational r = dir.rational_at(*d, e->type, i);
    // Degrees, minutes and seconds add up: 48, 30 and 36 give 48 + 0.5 + 0.01 = 48.51.
    value += static_cast<double>(r.num) / static_cast<double>(r.den) / kScale[i];
  }
  if (const auto ref = ascii(dir, ref_tag); ref && ref->front() == negative) value = -value;
  return value;
}

// Expects "YYYY:MM:DD hh:mm:ss" in the first 19 bytes and ignores what follows.
std::optional<model::CaptureTime> parse_datetime(std::span<const std::uint8_t> t) {
  if (t.size() < 19) return std::nullopt;
  if (t[4] != ':' || t[7] != ':' || t[10] != ' ' || t[13] != ':' || t[16] != ':') return std::nullopt;
  auto number = [&](std::size_t at, std::size_t n) -> std::optional<unsigned> {
    unsigned v = 0;
    for (std::size_t i = at; i < at + n; ++i) {
      if (t[i] < '0' || t[i] > '9') return std::nullopt;
      v = v * 10 + (t[i] - '0');
    }
    return v;
  };
  const auto year = number(0, 4), month = number(5, 2), day = number(8, 2);
  const auto hour = number(11, 2), minute = number(14, 2), second = number(17, 2);
  if (!year || !month || !day || !hour || !minute || !second) return std::nullopt;
  // Only the time of day is range-checked here, and second 60 is refused; the date goes to
  // CaptureTime::make as read.
  if (*hour >= 24 || *minute >= 60 || *second >= 60) return std::nullopt;
  return model::CaptureTime::make(static_cast<std::int32_t>(*year), *month, *day, *hour, *minute, *second);
}

namespace {
// A signed 16-bit decimal: an optional sign, then digits only.
std::optional<std::int32_t> parse_i16(std::string_view s) {
  bool minus = false;
  if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
    minus = s.front() == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return std::nullopt;
  std::int32_t v = 0;
  for (const char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + (c - '0');
    // Tested after each digit, so v cannot pass 327689 and never overflows. 32768 is let through
    // for now because it is valid with a minus sign.
    if (v > 32768) return std::nullopt;
  }
  v = minus ? -v : v;
  if (v > 32767) return std::nullopt;
  return v;
}
}  // namespace

std::optional<std::int16_t> parse_offset(std::string_view text) {
  if (text.empty() || (text.front() != '+' && text.front() != '-')) return std::nullopt;
  // The sign applies to hours and minutes together: "-03:30" gives -(3 × 60 + 30) = -210.
  const int sign = text.front() == '-' ? -1 : 1;
  const std::string_view rest = text.substr(1);
  const auto colon = rest.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  const auto hours = parse_i16(rest.substr(0, colon));
  const auto minutes = parse_i16(rest.substr(colon + 1));
  if (!hours || !minutes) return std::nullopt;
  // Computed wide: an absurd offset is refused instead of wrapping.
  const std::int32_t total = sign * (*hours * 60 + *minutes);
  if (total < INT16_MIN || total > INT16_MAX) return std::nullopt;
  return static_cast<std::int16_t>(total);
}

namespace {
// The shortest decimal text that reads back to `v`, never in exponent form.
std::string shortest(double v) {
  if (v == 0.0) v = 0.0;  // no "-0"
  // Fixed notation takes over 300 characters for the largest and the smallest doubles; 400 hold
  // either.
  char buffer[400];
  const auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, v, std::chars_format::fixed);
  if (ec != std::errc()) return "0";
  return std::string(buffer, end);
}
}  // namespace

// From one second up the value is rounded to a tenth: 2.54 gives "2.5". Shorter times become a
// unit fraction: 0.004 gives 1 / 0.004 = 250 and "1/250". Zero takes the first path, which keeps
// it from being a divisor.
std::string exposure_text(double t) {
  if (t >= 1.0 || t <= 0.0 || !std::isfinite(t)) return shortest(std::round(10.0 * t) / 10.0);
  return "1/" + shortest(std::round(1.0 / t));
}

}  // namespace brisolt::metadata::exif
