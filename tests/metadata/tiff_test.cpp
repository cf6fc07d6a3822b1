/*
 * Exercises the TIFF reader on small files held in memory. Apart from the header table, the tests
 * build their bytes with TiffWriter, open a directory and read values by tag. A value that cannot
 * be read gives an empty optional for that tag alone, while an unreadable directory gives no
 * directory at all. The typed and raw reads run in both byte orders with the same expectations.
 */
#include "metadata/tiff.h"

#include <cmath>

#include <gtest/gtest.h>

#include "support/metadata_tiff_writer.h"

namespace brisolt::metadata {
namespace {

using brisolt::testing::TiffWriter;
using Bytes = std::vector<std::uint8_t>;

TEST(Tiff, Header) {
  struct Row {
    const char* name;
    Bytes bytes;
    bool ok;
  };
  // A good header is eight bytes: the order mark, the number 42 in that same order, and a
  // four-byte offset. In the mixed row the bytes 0, 0x2A read in little order as 0x2A00, so
  // parsing must refuse it.
  const Row rows[] = {
      {"little", {'I', 'I', 0x2A, 0, 8, 0, 0, 0}, true},
      {"big", {'M', 'M', 0, 0x2A, 0, 0, 0, 8}, true},
      {"seven bytes", {'I', 'I', 0x2A, 0, 8, 0, 0}, false},
      {"mixed order", {'I', 'I', 0, 0x2A, 8, 0, 0, 0}, false},
      {"Panasonic magic", {'I', 'I', 0x55, 0, 8, 0, 0, 0}, false},
      {"BigTIFF", {'I', 'I', 0x2B, 0, 8, 0, 0, 0}, false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(tiff::Tiff::parse(row.bytes).has_value(), row.ok);
  }
}

TEST(Tiff, TypedReads) {
  for (bool little : {true, false}) {
    SCOPED_TRACE(little ? "II" : "MM");
    TiffWriter w(little);
    w.u8s(0, 1, {7, 8});
    w.shorts(0, 2, {300, 301, 302});
    w.longs(0, 3, {70000});
    w.longs(0, 4, {0x12345678}, 13);  // IFD type reads like LONG
    w.longs(0, 5, {5}, 9);            // SLONG: not unsigned
    w.bytes(0, 6, 3, 0, {});          // no values
    w.rationals(0, 7, {{3, 2}, {5, 0}});
    w.srationals(0, 8, {{-3, 2}, {5, 0}});
    w.floats(0, 9, {0.25f});
    w.doubles(0, 10, {0.5});
    // Four LONG values need 16 bytes at that offset. The entry itself is well formed, so the
    // directory still opens and only reading tag 11 gives nothing.
    w.raw_entry(0, 11, 4, 4, 0xFFFFFF00);  // data past the end
    w.bytes(0, 12, 0, 1, {1});             // type 0
    w.bytes(0, 13, 14, 1, {1});            // type 14
    w.ascii(0, 14, "ab");
    w.bytes(0, 15, 2, 6, {'a', 0, 0, 'b', 'c', 0});
    w.shorts(0, 16, {9}, 8);  // SSHORT
    const Bytes file = w.build();
    const auto t = tiff::Tiff::parse(file);
    ASSERT_TRUE(t);
    const auto d = t->ifd(t->first_ifd_offset());
    ASSERT_TRUE(d);
    // uint takes the first of several values, here 7 out of {7, 8}.
    EXPECT_EQ(d->uint(1), 7u);
    EXPECT_EQ(d->uints(2), (std::vector<std::uint32_t>{300, 301, 302}));
    EXPECT_EQ(d->uint(3), 70000u);
    EXPECT_EQ(d->uint(4), 0x12345678u);
    EXPECT_EQ(d->uint(5), std::nullopt);
    // A count of zero leaves no first value for uint, yet uints succeeds with an empty list, so
    // callers can tell "no values" from "unreadable".
    EXPECT_EQ(d->uint(6), std::nullopt);
    EXPECT_EQ(d->uints(6), std::vector<std::uint32_t>{});
    EXPECT_EQ(d->uint(7), std::nullopt);
    EXPECT_EQ(d->reals(7), (std::vector<double>{1.5, 5.0}));   // RATIONAL: zero denominator counts as 1
    EXPECT_EQ(d->reals(8), (std::vector<double>{-1.5, 0.0}));  // SRATIONAL: zero denominator gives 0
    EXPECT_EQ(d->reals(9), (std::vector<double>{0.25}));
    EXPECT_EQ(d->reals(10), std::nullopt);  // DOUBLE is not among the real types
    EXPECT_EQ(d->reals(2), (std::vector<double>{300, 301, 302}));
    EXPECT_EQ(d->reals(1), std::nullopt);  // BYTE is not either
    EXPECT_EQ(d->reals(16), std::nullopt);
    EXPECT_EQ(d->uints(11), std::nullopt);
    EXPECT_EQ(d->uint(12), std::nullopt);
    EXPECT_EQ(d->uint(13), std::nullopt);
    EXPECT_EQ(d->uint(99), std::nullopt);
    // The six bytes split at the zeros into "a", an empty string and "bc". The last zero ends "bc"
    // and does not start a fourth string.
    const auto strings = d->ascii_strings(15);
    ASSERT_TRUE(strings);
    ASSERT_EQ(strings->size(), 3u);
    EXPECT_EQ((*strings)[0].size(), 1u);
    EXPECT_EQ((*strings)[1].size(), 0u);
    EXPECT_EQ((*strings)[2].size(), 2u);
    EXPECT_EQ(d->ascii_strings(14)->size(), 1u);
    EXPECT_EQ(d->ascii_strings(2), std::nullopt);
  }
}

// The strict reader needs the first 8 bytes of every counted entry and otherwise gives no
// directory. The lenient one keeps the entries whose 12 bytes are all present and drops the rest.
TEST(Tiff, StrictAndLenientDirectories) {
  TiffWriter w(true);
  w.shorts(0, 1, {1});
  w.shorts(0, 2, {2});
  w.shorts(0, 3, {3});
  const Bytes whole = w.build();
  struct Row {
    const char* name;
    std::size_t size;
    std::optional<std::uint32_t> strict;  // entries, none when unreadable
    std::optional<std::uint32_t> lenient;
  };
  // The sizes add up an 8-byte header, a 2-byte count and 12 bytes per entry, so the third entry
  // starts at 34. Cut at 43, it has its tag, type and count plus one value byte: enough for
  // strict, not for lenient. Cut at 41, it lacks a byte of its count and strict fails.
  const Row rows[] = {
      {"whole", whole.size(), 3, 3},
      {"last value field cut", 8 + 2 + 12 * 2 + 9, 3, 2},
      {"last entry's first 8 bytes cut", 8 + 2 + 12 * 2 + 7, std::nullopt, 2},
      {"count only", 10, std::nullopt, 0},
      {"count cut", 9, std::nullopt, std::nullopt},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const Bytes cut(whole.begin(), whole.begin() + static_cast<std::ptrdiff_t>(row.size));
    const tiff::Tiff t(cut, tiff::ByteOrder::Little);
    const auto strict = t.ifd(8);
    const auto lenient = t.ifd_lenient(8);
    EXPECT_EQ(strict ? std::optional(strict->size()) : std::nullopt, row.strict);
    EXPECT_EQ(lenient ? std::optional(lenient->size()) : std::nullopt, row.lenient);
  }
  // A value field that does not fit makes that tag unreadable, not the directory.
  const Bytes cut(whole.begin(), whole.begin() + 8 + 2 + 12 * 2 + 9);
  const auto d = tiff::Tiff(cut, tiff::ByteOrder::Little).ifd(8);
  ASSERT_TRUE(d);
  EXPECT_EQ(d->uint(1), 1u);
  EXPECT_EQ(d->uint(3), std::nullopt);
  // Offsets far past the buffer.
  const tiff::Tiff t(whole, tiff::ByteOrder::Little);
  // With the largest 64-bit offset, adding the 2 bytes of the count would wrap around to 1, so a
  // bounds check made on that sum would wrongly pass.
  EXPECT_FALSE(t.ifd(0xFFFFFFFFull).has_value());
  EXPECT_FALSE(t.ifd_lenient(0xFFFFFFFFFFFFFFFFull).has_value());
}

// The reader keeps at most 1000 entries. Tags run from 1 to 1001 in file order, so 1000 is the
// last one found and 1001 is dropped without making the directory fail.
TEST(Tiff, EntryCap) {
  TiffWriter w(false);
  for (int i = 0; i < 1001; ++i) w.shorts(0, static_cast<std::uint16_t>(i + 1), {1});
  const Bytes file = w.build();
  const auto t = tiff::Tiff::parse(file);
  const auto d = t->ifd(8);
  ASSERT_TRUE(d);
  EXPECT_EQ(d->size(), 1000u);
  EXPECT_TRUE(d->uint(1000).has_value());
  EXPECT_FALSE(d->uint(1001).has_value());
}

TEST(Tiff, RawBytesOfAnyType) {
  for (bool little : {true, false}) {
    TiffWriter w(little);
    w.bytes(0, 51009, 7, 6, {1, 2, 3, 4, 5, 6});
    w.longs(0, 51010, {0x01020304, 0x05060708});  // LONG type: still `count` bytes
    const Bytes file = w.build();
    const auto d = tiff::Tiff::parse(file)->ifd(8);
    ASSERT_TRUE(d);
    const auto a = d->raw(51009);
    ASSERT_TRUE(a);
    EXPECT_EQ(Bytes(a->begin(), a->end()), (Bytes{1, 2, 3, 4, 5, 6}));
    const auto b = d->raw(51010);
    ASSERT_TRUE(b);
    // The two LONG values fill eight bytes in the file, but the count of 2 is taken as the length
    // in bytes.
    EXPECT_EQ(b->size(), 2u);
  }
}

}  // namespace
}  // namespace brisolt::metadata
