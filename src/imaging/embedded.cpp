/*
 * Finds complete JPEG streams inside a larger block of bytes, such as previews in a camera file.
 * Each start marker found is a candidate, and walk follows its segments to the end marker, giving
 * the extent and frame size or rejecting it. scan collects the accepted streams, stepping over or
 * into each one as asked, and largest_of picks one by area.
 */
#include "imaging/embedded.h"

#include <cassert>
#include <cstring>
#include <string_view>

namespace brisolt::imaging {
namespace {

constexpr std::uint64_t kMinLength = 512;

// Position of the next FF D8 FF at or after `from`, or npos.
std::size_t find_soi(std::span<const std::uint8_t> b, std::size_t from) {
  static constexpr std::string_view kSoi{"\xFF\xD8\xFF", 3};
  std::string_view text(reinterpret_cast<const char*>(b.data()), b.size());
  return text.find(kSoi, from);
}

// Walks the stream starting at S; the accepted stream, or none.
std::optional<EmbeddedJpeg> walk(std::span<const std::uint8_t> b, std::size_t S) {
  const std::size_t n = b.size();
  std::size_t pos = S + 2;
  bool frame = false, scan = false;
  std::uint16_t width = 0, height = 0;
  for (;;) {
    // Each round must begin on an 0xFF. Further 0xFF bytes are legal fill before the marker code
    // and are skipped.
    if (pos >= n || b[pos] != 0xFF) return std::nullopt;
    while (pos < n && b[pos] == 0xFF) ++pos;
    if (pos >= n) return std::nullopt;
    const std::uint8_t m = b[pos++];
    if (m == 0x00 || m == 0xD8) return std::nullopt;
    // TEM and the restart markers stand alone, with no length field to read.
    if (m == 0x01 || (m >= 0xD0 && m <= 0xD7)) {
      if (pos >= n) return std::nullopt;
      continue;
    }
    if (m == 0xD9) {
      if (!frame) return std::nullopt;
      const std::uint64_t length = pos - S;
      if (length < kMinLength || !scan || width == 0 || height == 0) return std::nullopt;
      return EmbeddedJpeg{S, length, width, height};
    }
    if (pos + 2 > n) return std::nullopt;
    // The length counts its own two bytes: 00 10 means 16, which is 14 bytes of data.
    const std::size_t len = (std::size_t{b[pos]} << 8) | b[pos + 1];
    if (len < 2 || pos + len > n) return std::nullopt;
    switch (m) {
      case 0xC0:
      case 0xC1:
      case 0xC2:
        // The data starts with a precision byte, then two bytes each for height and width.
        if (len - 2 < 5) return std::nullopt;
        height = static_cast<std::uint16_t>((b[pos + 3] << 8) | b[pos + 4]);
        width = static_cast<std::uint16_t>((b[pos + 5] << 8) | b[pos + 6]);
        frame = true;
        break;
      // Lossless, differential and arithmetic-coded frames reject the whole stream.
      case 0xC3:
      case 0xC5:
      case 0xC6:
      case 0xC7:
      case 0xC9:
      case 0xCA:
      case 0xCB:
      case 0xCD:
      case 0xCE:
      case 0xCF: return std::nullopt;
      // Scan data has no stored length, so its end is found by searching. FF 00 is a stuffed data
      // byte and FF D0 to FF D7 are restarts, both stepped over; another code such as FF D9 ends
      // the scan.
      case 0xDA: {
        if (!frame) return std::nullopt;
        std::size_t q = pos + len;
        for (;;) {
          if (q >= n) return std::nullopt;
          const void* hit = std::memchr(b.data() + q, 0xFF, n - q);
          if (!hit) return std::nullopt;
          const std::size_t f = static_cast<std::size_t>(static_cast<const std::uint8_t*>(hit) - b.data());
          if (f + 1 >= n) return std::nullopt;
          const std::uint8_t next = b[f + 1];
          if (next == 0x00 || (next >= 0xD0 && next <= 0xD7)) {
            q = f + 2;
          } else if (next == 0xFF) {
            // Moves one byte only, as the second 0xFF may itself begin the marker.
            q = f + 1;
          } else {
            scan = true;
            pos = f;
            break;
          }
        }
        // pos already stands on the next marker, so the step by len below must not run.
        continue;
      }
      default: break;
    }
    // Skipping by length keeps a thumbnail inside a metadata segment from being taken for this
    // stream's own markers.
    pos += len;
  }
}

std::vector<EmbeddedJpeg> scan(std::span<const std::uint8_t> bytes, bool nested);
std::optional<EmbeddedJpeg> largest_of(const std::vector<EmbeddedJpeg>& streams);

}  // namespace

// `file` must be the same bytes that were scanned, since offset counts from their start.
std::span<const std::uint8_t> EmbeddedJpeg::bytes(std::span<const std::uint8_t> file) const {
  assert(offset <= file.size() && length <= file.size() - offset);
  return file.subspan(static_cast<std::size_t>(offset), static_cast<std::size_t>(length));
}

namespace {

std::vector<EmbeddedJpeg> scan(std::span<const std::uint8_t> bytes, bool nested) {
  std::vector<EmbeddedJpeg> found;
  std::size_t p = 0;
  for (;;) {
    const std::size_t S = find_soi(bytes, p);
    if (S == std::string_view::npos) break;
    if (auto j = walk(bytes, S)) {
      found.push_back(*j);
      // For a stream at 100 of length 5000, the search resumes at 101 when nested and at 5100
      // otherwise.
      p = nested ? S + 1 : S + static_cast<std::size_t>(j->length);
    } else {
      p = S + 1;
    }
  }
  return found;
}

std::optional<EmbeddedJpeg> largest_of(const std::vector<EmbeddedJpeg>& streams) {
  std::optional<EmbeddedJpeg> best;
  for (const auto& j : streams) {
    // Two 16-bit sides give at most 65535 * 65535 = 4294836225, which fits in 32 bits.
    const std::uint32_t area = std::uint32_t{j.width} * j.height;
    if (!best) {
      best = j;
      continue;
    }
    const std::uint32_t best_area = std::uint32_t{best->width} * best->height;
    // Equal areas go to the longer stream, and equal lengths to the later one.
    if (area > best_area || (area == best_area && j.length >= best->length)) best = j;
  }
  return best;
}

}  // namespace

namespace internal {
std::optional<EmbeddedJpeg> largest_jpeg_nested(std::span<const std::uint8_t> bytes) {
  return largest_of(scan(bytes, true));
}
}  // namespace internal

namespace embedded {

std::vector<EmbeddedJpeg> find_jpegs(std::span<const std::uint8_t> bytes) { return scan(bytes, false); }

std::optional<EmbeddedJpeg> largest_jpeg(std::span<const std::uint8_t> bytes) { return largest_of(find_jpegs(bytes)); }

}  // namespace embedded
}  // namespace brisolt::imaging
