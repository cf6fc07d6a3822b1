// Builds TIFF-structured bytes (EXIF blocks, small DNG files) in either byte order for tests:
// directories of typed fields, links between directories, and out-of-line blobs (tile data)
// whose file positions are filled in when the bytes are laid out.
#pragma once

#include <cstdint>
#include <string_view>
#include <utility>
#include <vector>

namespace brisolt::testing {

class TiffWriter {
 public:
  explicit TiffWriter(bool little_endian = true);

  bool little_endian() const { return little_; }

  // A new directory; directory 0 (IFD0, the first one) exists from the start.
  int add_dir();

  // Typed fields, values encoded in the writer's byte order. Fields are written in the order
  // they are added (not sorted), so tests can make duplicates or disorder.
  void ascii(int dir, std::uint16_t tag, std::string_view text);  // text plus one NUL
  void bytes(int dir, std::uint16_t tag, std::uint16_t type, std::uint32_t count, std::vector<std::uint8_t> raw);
  void u8s(int dir, std::uint16_t tag, std::vector<std::uint8_t> values, std::uint16_t type = 1);
  void shorts(int dir, std::uint16_t tag, std::vector<std::uint16_t> values, std::uint16_t type = 3);
  void longs(int dir, std::uint16_t tag, std::vector<std::uint32_t> values, std::uint16_t type = 4);
  void rationals(int dir, std::uint16_t tag, std::vector<std::pair<std::uint32_t, std::uint32_t>> values);
  void srationals(int dir, std::uint16_t tag, std::vector<std::pair<std::int32_t, std::int32_t>> values);
  void floats(int dir, std::uint16_t tag, std::vector<float> values);
  void doubles(int dir, std::uint16_t tag, std::vector<double> values);
  // A field whose count says `count` but whose value field holds `value_field` (4 raw bytes,
  // in file order): for offsets pointing anywhere.
  void raw_entry(int dir, std::uint16_t tag, std::uint16_t type, std::uint32_t count, std::uint32_t value_field);

  // A LONG field (type `type`, 4 or 13) holding the position of another directory.
  void link(int dir, std::uint16_t tag, int child, std::uint16_t type = 4);
  // A LONG field listing directory positions; -1 stands for an offset past any file (0xFFFFFF00).
  void link_list(int dir, std::uint16_t tag, std::vector<int> children);
  // The next-directory link of `dir`.
  void set_next(int dir, int next);

  // Out-of-line data placed after the directories; returns its index.
  int add_blob(std::vector<std::uint8_t> data);
  // A LONG field listing the positions of blobs, and one listing their sizes.
  void blob_offsets(int dir, std::uint16_t tag, std::vector<int> blobs);
  void blob_sizes(int dir, std::uint16_t tag, std::vector<int> blobs);

  // The bytes: 8-byte header with IFD0 at 8, then each directory followed by its
  // out-of-line values, then the blobs.
  std::vector<std::uint8_t> build() const;

  // Encoders in the writer's byte order.
  void put16(std::vector<std::uint8_t>& out, std::uint16_t v) const;
  void put32(std::vector<std::uint8_t>& out, std::uint32_t v) const;

 private:
  enum class Fixup { None, Dir, BlobOffsets };
  struct Field {
    Field(std::uint16_t t, std::uint16_t ty, std::uint32_t n, std::vector<std::uint8_t> d)
        : tag(t), type(ty), count(n), data(std::move(d)) {}
    std::uint16_t tag = 0;
    std::uint16_t type = 0;
    std::uint32_t count = 0;
    std::vector<std::uint8_t> data;  // encoded values
    Fixup fixup = Fixup::None;
    std::vector<int> targets;  // directory or blob indices
    bool raw_value = false;    // data is the 4-byte value field itself
  };
  struct Dir {
    std::vector<Field> fields;
    int next = -1;
  };
  void add(int dir, Field f);

  bool little_;
  std::vector<Dir> dirs_;
  std::vector<std::vector<std::uint8_t>> blobs_;
};

}  // namespace brisolt::testing
