/*
 * Collects directories of encoded fields and separate blobs, then serialises them in two passes.
 * Fields that hold positions store only the indices of their targets, because no position is known
 * until everything has been added. The first pass in build assigns a position to each directory
 * and blob, and the second writes the bytes and fills those positions in. Both passes must compute
 * sizes alike, or the stored offsets would point to the wrong bytes.
 */
#include "support/metadata_tiff_writer.h"

#include <bit>
#include <cassert>

namespace brisolt::testing {

TiffWriter::TiffWriter(bool little_endian) : little_(little_endian), dirs_(1) {}

int TiffWriter::add_dir() {
  dirs_.emplace_back();
  return static_cast<int>(dirs_.size()) - 1;
}

void TiffWriter::put16(std::vector<std::uint8_t>& out, std::uint16_t v) const {
  if (little_) {
    // 0x0102 becomes 02 01 here and 01 02 in the other branch.
    out.push_back(v & 0xFF), out.push_back(v >> 8);
  } else {
    out.push_back(v >> 8), out.push_back(v & 0xFF);
  }
}

void TiffWriter::put32(std::vector<std::uint8_t>& out, std::uint32_t v) const {
  if (little_) {
    for (int i = 0; i < 4; ++i) out.push_back((v >> (8 * i)) & 0xFF);
  } else {
    for (int i = 3; i >= 0; --i) out.push_back((v >> (8 * i)) & 0xFF);
  }
}

void TiffWriter::add(int dir, Field f) { dirs_.at(dir).fields.push_back(std::move(f)); }

void TiffWriter::ascii(int dir, std::uint16_t tag, std::string_view text) {
  std::vector<std::uint8_t> d(text.begin(), text.end());
  d.push_back(0);
  // The count includes the terminating NUL, so "abc" has count 4 and still fits inside the entry.
  // It is taken before d is moved away.
  const auto n = static_cast<std::uint32_t>(d.size());
  add(dir, {tag, 2, n, std::move(d)});
}

void TiffWriter::bytes(int dir, std::uint16_t tag, std::uint16_t type, std::uint32_t count,
                       std::vector<std::uint8_t> raw) {
  add(dir, {tag, type, count, std::move(raw)});
}

void TiffWriter::u8s(int dir, std::uint16_t tag, std::vector<std::uint8_t> values, std::uint16_t type) {
  const auto n = static_cast<std::uint32_t>(values.size());
  add(dir, {tag, type, n, std::move(values)});
}

void TiffWriter::shorts(int dir, std::uint16_t tag, std::vector<std::uint16_t> values, std::uint16_t type) {
  std::vector<std::uint8_t> d;
  for (auto v : values) put16(d, v);
  add(dir, {tag, type, static_cast<std::uint32_t>(values.size()), std::move(d)});
}

void TiffWriter::longs(int dir, std::uint16_t tag, std::vector<std::uint32_t> values, std::uint16_t type) {
  std::vector<std::uint8_t> d;
  for (auto v : values) put32(d, v);
  add(dir, {tag, type, static_cast<std::uint32_t>(values.size()), std::move(d)});
}

void TiffWriter::rationals(int dir, std::uint16_t tag, std::vector<std::pair<std::uint32_t, std::uint32_t>> values) {
  std::vector<std::uint8_t> d;
  // Each pair counts as one value but takes eight bytes, so even a single rational is stored
  // outside its entry.
  for (auto [n, m] : values) put32(d, n), put32(d, m);
  add(dir, {tag, 5, static_cast<std::uint32_t>(values.size()), std::move(d)});
}

void TiffWriter::srationals(int dir, std::uint16_t tag, std::vector<std::pair<std::int32_t, std::int32_t>> values) {
  std::vector<std::uint8_t> d;
  for (auto [n, m] : values) put32(d, static_cast<std::uint32_t>(n)), put32(d, static_cast<std::uint32_t>(m));
  add(dir, {tag, 10, static_cast<std::uint32_t>(values.size()), std::move(d)});
}

void TiffWriter::floats(int dir, std::uint16_t tag, std::vector<float> values) {
  std::vector<std::uint8_t> d;
  for (auto v : values) put32(d, std::bit_cast<std::uint32_t>(v));
  add(dir, {tag, 11, static_cast<std::uint32_t>(values.size()), std::move(d)});
}

void TiffWriter::doubles(int dir, std::uint16_t tag, std::vector<double> values) {
  std::vector<std::uint8_t> d;
  for (auto v : values) {
    const auto bits = std::bit_cast<std::uint64_t>(v);
    if (little_) {
      // The halves must follow the byte order too: the low half comes first in little-endian
      // output, the high half first in big-endian.
      put32(d, bits & 0xFFFFFFFF), put32(d, bits >> 32);
    } else {
      put32(d, bits >> 32), put32(d, bits & 0xFFFFFFFF);
    }
  }
  add(dir, {tag, 12, static_cast<std::uint32_t>(values.size()), std::move(d)});
}

void TiffWriter::raw_entry(int dir, std::uint16_t tag, std::uint16_t type, std::uint32_t count,
                           std::uint32_t value_field) {
  Field f{tag, type, count, {}};
  put32(f.data, value_field);
  f.raw_value = true;
  add(dir, std::move(f));
}

void TiffWriter::link(int dir, std::uint16_t tag, int child, std::uint16_t type) {
  // The four zero bytes only reserve room; build replaces them with the child's position. The
  // child's index is looked up there, so the child may be added after this call.
  Field f{tag, type, 1, {0, 0, 0, 0}};
  f.fixup = Fixup::Dir;
  f.targets = {child};
  add(dir, std::move(f));
}

void TiffWriter::link_list(int dir, std::uint16_t tag, std::vector<int> children) {
  // The placeholder needs its final size now, because the layout pass measures data before any
  // position is known. Three children take 12 bytes and go outside the entry, while one child
  // takes 4 and stays inside.
  Field f{tag, 4, static_cast<std::uint32_t>(children.size()), std::vector<std::uint8_t>(4 * children.size())};
  f.fixup = Fixup::Dir;
  f.targets = std::move(children);
  add(dir, std::move(f));
}

void TiffWriter::set_next(int dir, int next) { dirs_.at(dir).next = next; }

int TiffWriter::add_blob(std::vector<std::uint8_t> data) {
  blobs_.push_back(std::move(data));
  return static_cast<int>(blobs_.size()) - 1;
}

void TiffWriter::blob_offsets(int dir, std::uint16_t tag, std::vector<int> blobs) {
  Field f{tag, 4, static_cast<std::uint32_t>(blobs.size()), std::vector<std::uint8_t>(4 * blobs.size())};
  f.fixup = Fixup::BlobOffsets;
  f.targets = std::move(blobs);
  add(dir, std::move(f));
}

// Sizes are read at once, so the blobs must already have been added; an unknown index throws.
// blob_offsets, in contrast, resolves its indices in build.
void TiffWriter::blob_sizes(int dir, std::uint16_t tag, std::vector<int> blobs) {
  std::vector<std::uint32_t> sizes;
  for (int b : blobs) sizes.push_back(static_cast<std::uint32_t>(blobs_.at(b).size()));
  longs(dir, tag, std::move(sizes));
}

std::vector<std::uint8_t> TiffWriter::build() const {
  // Layout pass: each directory, then its out-of-line data (word aligned), then the blobs.
  std::vector<std::uint32_t> dir_pos(dirs_.size());
  std::uint32_t pos = 8;
  for (std::size_t d = 0; d < dirs_.size(); ++d) {
    dir_pos[d] = pos;
    // An entry count of 2 bytes, 12 bytes per entry and a 4-byte next link. With two fields the
    // directory takes 30 bytes, so one starting at 8 has its out-of-line data at 38.
    pos += 2 + 12 * static_cast<std::uint32_t>(dirs_[d].fields.size()) + 4;
    for (const auto& f : dirs_[d].fields) {
      // Odd lengths are rounded up to even: 5 bytes of data take 6. The writing pass must apply
      // the same size test and padding.
      if (!f.raw_value && f.data.size() > 4) pos += static_cast<std::uint32_t>(f.data.size() + (f.data.size() & 1));
    }
  }
  std::vector<std::uint32_t> blob_pos(blobs_.size());
  for (std::size_t b = 0; b < blobs_.size(); ++b) {
    blob_pos[b] = pos;
    pos += static_cast<std::uint32_t>(blobs_[b].size() + (blobs_[b].size() & 1));
  }

  std::vector<std::uint8_t> out;
  out.reserve(pos);
  static constexpr std::uint8_t kLittle[4] = {'I', 'I', 0x2A, 0};
  static constexpr std::uint8_t kBig[4] = {'M', 'M', 0, 0x2A};
  const std::uint8_t* header = little_ ? kLittle : kBig;
  for (int i = 0; i < 4; ++i) out.push_back(header[i]);
  put32(out, 8);
  for (std::size_t d = 0; d < dirs_.size(); ++d) {
    assert(out.size() == dir_pos[d]);
    const auto& dir = dirs_[d];
    put16(out, static_cast<std::uint16_t>(dir.fields.size()));
    // Position of the next out-of-line value, starting just past this directory's next link.
    std::uint32_t extra = dir_pos[d] + 2 + 12 * static_cast<std::uint32_t>(dir.fields.size()) + 4;
    std::vector<std::uint8_t> tail;
    for (const auto& f : dir.fields) {
      std::vector<std::uint8_t> data = f.data;
      if (f.fixup == Fixup::Dir) {
        data.clear();
        // All directory positions are known by now, so links may point forwards, backwards or to
        // the directory itself.
        for (int t : f.targets) put32(data, t < 0 ? 0xFFFFFF00u : dir_pos.at(t));
      } else if (f.fixup == Fixup::BlobOffsets) {
        data.clear();
        for (int b : f.targets) put32(data, blob_pos.at(b));
      }
      put16(out, f.tag);
      put16(out, f.type);
      put32(out, f.count);
      if (f.raw_value || data.size() <= 4) {
        // Short values sit at the start of the value field and zeros fill the rest, in either byte
        // order: a single SHORT 1 in big-endian gives 00 01 00 00. Empty data gives four zeros.
        data.resize(4, 0);
        out.insert(out.end(), data.begin(), data.end());
      } else {
        put32(out, extra);
        // Held back until the entries and the next link are written, since those must stay
        // contiguous.
        tail.insert(tail.end(), data.begin(), data.end());
        if (data.size() & 1) tail.push_back(0);
        extra += static_cast<std::uint32_t>(data.size() + (data.size() & 1));
      }
    }
    // Zero marks the end of the directory chain.
    put32(out, dir.next >= 0 ? dir_pos.at(dir.next) : 0);
    out.insert(out.end(), tail.begin(), tail.end());
  }
  for (std::size_t b = 0; b < blobs_.size(); ++b) {
    assert(out.size() == blob_pos[b]);
    out.insert(out.end(), blobs_[b].begin(), blobs_[b].end());
    // Matches the rounding in the layout pass, so the next blob starts at its computed position.
    if (blobs_[b].size() & 1) out.push_back(0);
  }
  return out;
}

}  // namespace brisolt::testing
