/*
 * Feeds short hand-made byte streams to JpegSegments and checks which segments it reports and
 * where it stops. walk() drains one parser through next() until it gives nothing, and the table
 * test compares the result with expected rows. The second test calls next() directly to check
 * whole() and end() on a complete and a cut segment.
 */
#include "imaging/jpeg_segments.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace brisolt::imaging {
namespace {

struct Seen {
  std::uint8_t marker;
  std::size_t offset, length, data_size;
  bool operator==(const Seen&) const = default;
};

std::vector<Seen> walk(const std::vector<std::uint8_t>& bytes) {
  std::vector<Seen> out;
  JpegSegments segments(bytes);
  while (auto s = segments.next()) {
    // The data is a view into the caller's buffer, past two marker bytes and two length bytes.
    EXPECT_EQ(s->data.data(), bytes.data() + s->offset + 4);
    out.push_back({s->marker, s->offset, s->length, s->data.size()});
  }
  EXPECT_FALSE(segments.next());  // stays ended
  return out;
}

TEST(JpegSegments, Walk) {
  struct Row {
    const char* name;
    std::vector<std::uint8_t> bytes;
    std::vector<Seen> want;
  };
  // Offsets count from the first byte. FF E0 at 2 with length 4 leaves 2 data bytes, as the length
  // counts its own two.
  const std::vector<Row> rows = {
      {"app0 then sos",
       {0xFF, 0xD8, 0xFF, 0xE0, 0, 4, 1, 2, 0xFF, 0xDA, 0, 2, 9, 9, 0xFF, 0xE1, 0, 2},
       {{0xE0, 2, 4, 2}, {0xDA, 8, 2, 0}}},
      {"fill bytes and standalone markers",
       {0xFF, 0xD8, 0xFF, 0xFF, 0xD0, 0xFF, 0x01, 0xFF, 0xD8, 0xFF, 0xE2, 0, 3, 7},
       {{0xE2, 9, 3, 1}}},
      {"end of image", {0xFF, 0xD8, 0xFF, 0xD9, 0xFF, 0xE0, 0, 2}, {}},
      {"no marker where one should be", {0xFF, 0xD8, 0xFF, 0xE0, 0, 2, 0x00, 0xFF, 0xE1, 0, 2}, {{0xE0, 2, 2, 0}}},
      {"length below two", {0xFF, 0xD8, 0xFF, 0xE0, 0, 1, 0xFF, 0xE1, 0, 2}, {}},
      {"length two", {0xFF, 0xD8, 0xFF, 0xE0, 0, 2}, {{0xE0, 2, 2, 0}}},
      {"cut off by the end", {0xFF, 0xD8, 0xFF, 0xE1, 0, 10, 1, 2, 3}, {{0xE1, 2, 10, 3}}},
      {"too short for a length", {0xFF, 0xD8, 0xFF, 0xE1, 0}, {}},
      {"empty", {}, {}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(walk(row.bytes), row.want);
  }
}

TEST(JpegSegments, WholeAndEnd) {
  const std::vector<std::uint8_t> bytes = {0xFF, 0xD8, 0xFF, 0xDA, 0, 3, 1, 0xAB, 0xCD};
  JpegSegments segments(bytes);
  auto sos = segments.next();
  ASSERT_TRUE(sos);
  EXPECT_TRUE(sos->whole());
  // Offset 2 + 2 marker bytes + length 3 = 7, the index of 0xAB.
  EXPECT_EQ(sos->end(), 7u);  // the entropy-coded data
  const std::vector<std::uint8_t> cut = {0xFF, 0xD8, 0xFF, 0xE1, 0, 9, 1};
  JpegSegments cut_segments(cut);
  auto app1 = cut_segments.next();
  ASSERT_TRUE(app1);
  EXPECT_FALSE(app1->whole());
}

}  // namespace
}  // namespace brisolt::imaging
