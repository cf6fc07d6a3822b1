// The marker segments of a JPEG stream's header, for the readers that look for one segment (ICC
// profile, EXIF, frame size, the start of the scan) without decoding.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <utility>

namespace brisolt::imaging {

// One segment with a length field.
struct JpegSegment {
  std::uint8_t marker = 0;             // the byte after 0xFF
  std::size_t offset = 0;              // of the 0xFF
  std::size_t length = 0;              // as declared: the length field and the data, at least 2
  std::span<const std::uint8_t> data;  // the bytes after the length field, cut at the end of the stream
  // Whether the stream holds all `length` bytes.
  bool whole() const { return data.size() == length - 2; }
  // Where the next segment (or, after the scan header, the entropy-coded data) starts.
  std::size_t end() const { return offset + 2 + length; }
};

// Walks the segments that follow the start-of-image marker, skipping fill bytes and the markers
// that stand alone (TEM, RSTn, a repeated SOI). The walk ends at the end-of-image marker, at a
// byte where a marker should be, at a length below 2, past a segment cut off by the end of the
// stream, or after the scan header (SOS, which it yields: the scan follows, not segments).
class JpegSegments {
 public:
  explicit JpegSegments(std::span<const std::uint8_t> bytes) : b_(bytes) {}

  std::optional<JpegSegment> next() {
    while (pos_ + 4 <= b_.size()) {
      if (b_[pos_] != 0xFF) break;
      const std::uint8_t m = b_[pos_ + 1];
      if (m == 0xFF) {  // fill byte
        ++pos_;
        continue;
      }
      if (m == 0x01 || (m >= 0xD0 && m <= 0xD8)) {
        pos_ += 2;
        continue;
      }
      if (m == 0xD9) break;
      const std::size_t length = (std::size_t{b_[pos_ + 2]} << 8) | b_[pos_ + 3];
      if (length < 2) break;
      const std::size_t start = pos_ + 4;
      const std::size_t stop = std::min(b_.size(), pos_ + 2 + length);
      JpegSegment s{m, pos_, length, b_.subspan(start, stop - start)};
      pos_ = m == 0xDA ? b_.size() : s.end();
      return s;
    }
    pos_ = b_.size();
    return std::nullopt;
  }

 private:
  std::span<const std::uint8_t> b_;
  std::size_t pos_ = 2;
};

// (width, height) from the first frame header before the scan; none when there is none or it is
// cut short, or a side is 0.
inline std::optional<std::pair<std::uint32_t, std::uint32_t>> jpeg_frame_size(std::span<const std::uint8_t> bytes) {
  JpegSegments segments(bytes);
  while (auto s = segments.next()) {
    const std::uint8_t m = s->marker;
    const bool sof = m >= 0xC0 && m <= 0xCF && m != 0xC4 && m != 0xC8 && m != 0xCC;
    if (!sof) continue;
    if (s->data.size() < 5) return std::nullopt;
    const std::uint32_t h = (std::uint32_t{s->data[1]} << 8) | s->data[2];
    const std::uint32_t w = (std::uint32_t{s->data[3]} << 8) | s->data[4];
    if (w == 0 || h == 0) return std::nullopt;
    return std::pair{w, h};
  }
  return std::nullopt;  // no frame header before the scan
}

}  // namespace brisolt::imaging
