/*
 * Builds JPEG byte streams by hand and checks the offset, length and dimensions that
 * embedded::find_jpegs and embedded::largest_jpeg report for them. Marker segments all come from
 * seg(), cat() joins the parts, and stream() assembles a complete picture whose length is known in
 * advance. The tests place such streams between runs of garbage(), so expected offsets are plain
 * sums of part sizes. One test uses encoder output from the fixtures instead, to check the search
 * against streams not assembled here.
 */
#include "imaging/embedded.h"

#include <gtest/gtest.h>

#include <string>

#include "support/imaging_fixtures.h"

namespace brisolt::imaging {
namespace {

using testing::Bytes;

// The big-endian length counts its own two bytes but not the marker, so 600 payload bytes give
// 602, written 0x02 0x5A, and 604 bytes in total. A payload above 65533 bytes would overflow the
// field.
Bytes seg(std::uint8_t marker, const Bytes& payload) {
  const std::size_t n = payload.size() + 2;
  Bytes b = {0xFF, marker, static_cast<unsigned char>(n >> 8), static_cast<unsigned char>(n & 0xFF)};
  b.insert(b.end(), payload.begin(), payload.end());
  return b;
}
// Height goes before width in a frame header, the reverse of the parameter order. The nine payload
// bytes make a 13-byte segment, which kOverhead relies on.
Bytes sof(std::uint8_t marker, std::uint16_t w, std::uint16_t h) {
  return seg(marker, {8, static_cast<unsigned char>(h >> 8), static_cast<unsigned char>(h & 0xFF),
                      static_cast<unsigned char>(w >> 8), static_cast<unsigned char>(w & 0xFF), 1, 1, 0x11, 0});
}
Bytes pad(std::size_t n) { return seg(0xE0, Bytes(n, 0x20)); }
// A scan header followed by entropy-coded bytes.
Bytes sos(const Bytes& entropy = {0x12, 0x34, 0xFF, 0x00, 0x56, 0xFF, 0xD3, 0x78, 0xFF, 0xFF}) {
  // The default entropy holds a stuffed FF 00, a restart marker FF D3 and trailing FF fill bytes,
  // none of which may be taken for the end of the scan.
  Bytes b = seg(0xDA, {1, 1, 0, 0, 63, 0});
  b.insert(b.end(), entropy.begin(), entropy.end());
  return b;
}
Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes b;
  for (const auto& p : parts) b.insert(b.end(), p.begin(), p.end());
  return b;
}
const Bytes kSoi = {0xFF, 0xD8};
const Bytes kEoi = {0xFF, 0xD9};

// Bytes of stream() besides the padding: SOI 2, APP0 header 4, SOF 13, SOS 10 + 10 entropy, EOI 2.
constexpr std::size_t kOverhead = 41;

// A structurally complete stream of at least 512 bytes.
Bytes stream(std::uint16_t w, std::uint16_t h, std::size_t padding = 600) {
  // With the default padding this is 600 + 41 = 641 bytes, whatever the dimensions.
  return cat({kSoi, pad(padding), sof(0xC0, w, h), sos(), kEoi});
}

// Values stay below 200, so no 0xFF occurs and garbage can never form a marker by accident.
Bytes garbage(std::size_t n) {
  Bytes b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<unsigned char>((i * 13 + 5) % 200);
  return b;
}

// Expected entries are in order of offset, since the whole vector is compared.
struct FindCase {
  std::string name;
  Bytes data;
  std::vector<EmbeddedJpeg> expected;
};

TEST(Embedded, FindJpegsTable) {
  const Bytes ok = stream(1620, 1080);
  // Other cases reuse this length of 641 because they swap in parts of equal size; those with
  // extra bytes add them, such as 2 + 2 + 3 = 7 for the fill and restart bytes, or 13 for a second
  // frame header.
  const std::uint64_t ok_len = ok.size();
  // Most rejected cases keep the padding at 600 so that the 512-byte minimum cannot be what
  // rejects them. The rejected candidate case expects offset 2, so the search has to resume right
  // after a failed start instead of skipping ahead.
  const FindCase cases[] = {
      {"valid stream alone", ok, {{0, ok_len, 1620, 1080}}},
      {"valid stream after garbage", cat({garbage(100), ok, garbage(50)}), {{100, ok_len, 1620, 1080}}},
      {"shorter than 512 bytes", stream(100, 100, 20), {}},
      {"exactly 512 bytes", stream(100, 100, 512 - kOverhead), {{0, 512, 100, 100}}},
      {"511 bytes", stream(100, 100, 511 - kOverhead), {}},
      {"lossless frame", cat({kSoi, pad(600), sof(0xC3, 100, 100), sos(), kEoi}), {}},
      {"arithmetic frame", cat({kSoi, pad(600), sof(0xC9, 100, 100), sos(), kEoi}), {}},
      {"extended frame", cat({kSoi, pad(600), sof(0xC1, 10, 20), sos(), kEoi}), {{0, ok_len, 10, 20}}},
      {"progressive frame", cat({kSoi, pad(600), sof(0xC2, 30, 40), sos(), kEoi}), {{0, ok_len, 30, 40}}},
      {"end before any frame header", cat({kSoi, pad(600), kEoi}), {}},
      {"end before scan data", cat({kSoi, pad(600), sof(0xC0, 100, 100), kEoi}), {}},
      {"scan before frame", cat({kSoi, pad(600), sos(), sof(0xC0, 100, 100), kEoi}), {}},
      {"zero width", stream(0, 100), {}},
      {"zero height", stream(100, 0), {}},
      {"no end of image", cat({kSoi, pad(600), sof(0xC0, 100, 100), sos()}), {}},
      {"segment running past the end", cat({kSoi, pad(600), Bytes{0xFF, 0xE1, 0x40, 0x00, 1, 2, 3}}), {}},
      {"frame header too short", cat({kSoi, pad(600), seg(0xC0, {8, 0, 1, 0}), sos(), kEoi}), {}},
      {"marker 00 after start", cat({kSoi, Bytes{0xFF, 0x00}, pad(600), sof(0xC0, 1, 1), sos(), kEoi}), {}},
      {"rejected candidate then a valid stream", cat({Bytes{0xFF, 0xD8}, ok}), {{2, ok_len, 1620, 1080}}},
      {"fill bytes before markers and restart markers",
       cat({kSoi, Bytes{0xFF, 0xFF}, pad(600), Bytes{0xFF, 0xD0}, sof(0xC0, 64, 48), sos(), Bytes{0xFF, 0xFF, 0xFF},
            kEoi}),
       {{0, ok_len + 7, 64, 48}}},
      {"last frame header wins",
       cat({kSoi, pad(600), sof(0xC0, 10, 10), sof(0xC0, 20, 30), sos(), kEoi}),
       {{0, ok_len + 13, 20, 30}}},
      {"two streams",
       cat({ok, garbage(10), stream(160, 120)}),
       {{0, ok_len, 1620, 1080}, {ok_len + 10, ok_len, 160, 120}}},
      {"empty", {}, {}},
      {"start pattern at the very end", Bytes{0, 0, 0xFF, 0xD8, 0xFF}, {}},
      {"start marker at the very end", Bytes{0xFF, 0xD8}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(embedded::find_jpegs(c.data), c.expected);
  }
}

TEST(Embedded, NestedThumbnailIsNotReported) {
  // The thumbnail is itself a valid 641-byte stream, so it would be reported if the search looked
  // inside the APP1 segment rather than stepping over it by its length.
  const Bytes thumb = stream(160, 120);
  Bytes app1_payload = {'E', 'x', 'i', 'f', 0, 0};
  app1_payload.insert(app1_payload.end(), thumb.begin(), thumb.end());
  const Bytes outer = cat({kSoi, seg(0xE1, app1_payload), sof(0xC0, 1620, 1080), sos(), kEoi});
  const Bytes file = cat({garbage(64), outer});
  const auto found = embedded::find_jpegs(file);
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0], (EmbeddedJpeg{64, outer.size(), 1620, 1080}));
}

TEST(Embedded, RealEncodedJpegsAreFoundWhole) {
  const auto a = testing::write_jpeg(testing::gradient_rgb(96, 64), 96, 64, 90, 6);
  const auto b = testing::write_jpeg(testing::gradient_rgb(40, 30, 7), 40, 30, 90);
  const Bytes file = cat({garbage(333), a, garbage(17), b});
  const auto found = embedded::find_jpegs(file);
  // Stops the test here on a wrong count, as the lines below index into the vector.
  ASSERT_EQ(found.size(), 2u);
  EXPECT_EQ(found[0], (EmbeddedJpeg{333, a.size(), 96, 64}));
  EXPECT_EQ(found[1], (EmbeddedJpeg{333 + a.size() + 17, b.size(), 40, 30}));
  const auto slice = found[0].bytes(file);
  // The four-iterator form also compares lengths, so a truncated slice fails.
  EXPECT_TRUE(std::equal(slice.begin(), slice.end(), a.begin(), a.end()));
}

TEST(Embedded, LargestBreaksTiesByLengthThenPosition) {
  // Both orientations have the same area, 1620 * 1080 = 1749600, which leaves length and then
  // position to decide. The small stream is the longest at 941 bytes but has the least area.
  const Bytes wide = stream(1620, 1080, 600);
  const Bytes tall_longer = stream(1080, 1620, 700);
  const Bytes tall_same = stream(1080, 1620, 600);
  const Bytes small = stream(160, 120, 900);
  struct Case {
    std::string name;
    Bytes data;
    std::optional<EmbeddedJpeg> expected;
  };
  const Case cases[] = {
      {"none", garbage(1000), std::nullopt},
      {"greatest area wins over length", cat({small, wide}), EmbeddedJpeg{small.size(), wide.size(), 1620, 1080}},
      {"equal area: the longer wins", cat({tall_longer, wide}), EmbeddedJpeg{0, tall_longer.size(), 1080, 1620}},
      {"equal area: the longer wins when later", cat({wide, tall_longer}),
       EmbeddedJpeg{wide.size(), tall_longer.size(), 1080, 1620}},
      {"complete tie: the later wins", cat({wide, tall_same}), EmbeddedJpeg{wide.size(), tall_same.size(), 1080, 1620}},
  };
  // The longer stream is tried both first and last, which shows that length is weighed before
  // position.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(embedded::largest_jpeg(c.data), c.expected);
  }
}

}  // namespace
}  // namespace brisolt::imaging
