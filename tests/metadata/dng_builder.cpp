/*
 * Assembles complete DNG files from a DngSpec. build_dng picks the directory that holds the raw
 * image, writes its tags, then the colour tags of IFD0, then encodes each tile as a JPEG blob and
 * links the blobs by offset and size. The order of writing matters, because a reader takes the
 * first entry of a repeated tag: hooks that run early override the defaults. Opcode lists are
 * built separately as raw bytes and may carry deliberately false counts.
 */
#include "metadata/dng_builder.h"

#include <algorithm>
#include <bit>
#include <cmath>

#include "metadata/containers.h"

namespace brisolt::metadata::testing {
namespace {
void be32(Bytes& out, std::uint32_t v) {
  for (int s = 24; s >= 0; s -= 8) out.push_back((v >> s) & 0xFF);
}
void be64(Bytes& out, std::uint64_t v) {
  be32(out, static_cast<std::uint32_t>(v >> 32));
  be32(out, static_cast<std::uint32_t>(v));
}
// Rounds rather than truncates, since a product such as 0.6461 * 10000 may land just under 6461.
// -0.43 becomes -4300 / 10000.
std::pair<std::int32_t, std::int32_t> fixed(double v) {
  return {static_cast<std::int32_t>(std::lround(v * 10000)), 10000};
}
}  // namespace

// The bytes are big-endian whatever the byte order of the file around them. The extra opcode is
// included in the count and comes first, so a reader has to step over it by its size to reach the
// maps.
Bytes opcode_list(const std::vector<MapPolynomial>& maps, std::uint32_t extra_opcode_id) {
  Bytes out;
  be32(out, static_cast<std::uint32_t>(maps.size() + (extra_opcode_id ? 1 : 0)));
  if (extra_opcode_id) {
    be32(out, extra_opcode_id), be32(out, 0x01030000), be32(out, 0), be32(out, 4), be32(out, 0xDEADBEEF);
  }
  for (const auto& m : maps) {
    Bytes params;
    // Eight words and the degree make 36 bytes, followed by 8 bytes per coefficient: two
    // coefficients give 52.
    for (std::uint32_t v : {0u, 0u, 100u, 100u, m.plane, m.planes, 1u, 1u}) be32(params, v);
    be32(params, m.degree.value_or(static_cast<std::uint32_t>(m.coefficients.size()) - 1));
    for (double c : m.coefficients) be64(params, std::bit_cast<std::uint64_t>(c));
    be32(out, 8), be32(out, 0x01030000), be32(out, 0);
    // An override changes just the written count; all parameter bytes still follow, so the two can
    // disagree on purpose.
    be32(out, m.param_bytes.value_or(static_cast<std::uint32_t>(params.size())));
    out.insert(out.end(), params.begin(), params.end());
  }
  return out;
}

void default_colour(brisolt::testing::TiffWriter& w, int ifd0) {
  const double cm1[9] = {0.6461, -0.0907, -0.0882, -0.4300, 1.2184, 0.2378, -0.0819, 0.1944, 0.5931};
  const double cm2[9] = {0.6722, -0.0635, -0.0963, -0.4287, 1.2460, 0.2028, -0.0908, 0.2162, 0.5668};
  std::vector<std::pair<std::int32_t, std::int32_t>> a, b;
  for (int i = 0; i < 9; ++i) a.push_back(fixed(cm1[i])), b.push_back(fixed(cm2[i]));
  w.srationals(ifd0, 50721, a);
  w.srationals(ifd0, 50722, b);
  w.shorts(ifd0, 50778, {17});
  w.shorts(ifd0, 50779, {21});
  w.rationals(ifd0, 50728, {{5000, 10000}, {10000, 10000}, {7000, 10000}});
  w.srationals(ifd0, 50730, {{0, 100}});
}

Bytes build_dng(const DngSpec& spec) {
  brisolt::testing::TiffWriter w(spec.little);
  const int ifd0 = 0;
  int image = ifd0;
  if (spec.in_subifd) {
    image = w.add_dir();
    w.longs(ifd0, 254, {1});
    w.shorts(ifd0, 256, {8});
    w.shorts(ifd0, 257, {8});
    w.shorts(ifd0, 259, {7});
    w.shorts(ifd0, 262, {6});
    w.shorts(ifd0, 277, {3});
    if (spec.bad_subifd_first) {
      w.link_list(ifd0, 330, {-1, image});
    } else {
      w.link(ifd0, 330, image);
    }
  }
  // Runs ahead of the standard image tags so that its entries win on lookup. It changes what the
  // file declares, not the tiles, which are still cut from the sizes in spec.
  if (spec.before) spec.before(w, image);
  w.longs(image, 254, {0});
  w.longs(image, 256, {spec.width});
  w.longs(image, 257, {spec.height});
  w.shorts(image, 259, {34892});
  w.shorts(image, 262, {34892});
  w.shorts(image, 277, {3});
  w.longs(image, 322, {spec.tile_w});
  w.longs(image, 323, {spec.tile_h});
  if (spec.white_level) w.longs(image, 50717, {*spec.white_level});
  if (spec.opcodes_chosen)
    w.bytes(image, 51009, 7, static_cast<std::uint32_t>(spec.opcodes_chosen->size()), *spec.opcodes_chosen);
  if (spec.opcodes_ifd0)
    w.bytes(ifd0, 51009, 7, static_cast<std::uint32_t>(spec.opcodes_ifd0->size()), *spec.opcodes_ifd0);
  if (spec.colour) {
    spec.colour(w, ifd0);
  } else {
    default_colour(w, ifd0);
  }

  // Rounds up so that a partial tile counts: 64 × 48 with 32 × 32 tiles gives 2 across and 2 down.
  const std::uint32_t across = (spec.width + spec.tile_w - 1) / spec.tile_w;
  const std::uint32_t down = (spec.height + spec.tile_h - 1) / spec.tile_h;
  std::vector<int> blobs;
  for (std::uint32_t t = 0; t < across * down; ++t) {
    std::optional<Bytes> jpeg;
    // Returned bytes are stored unchecked, so they need not be a JPEG; nullopt falls back to
    // sampling spec.pixel.
    if (spec.tile_override) jpeg = spec.tile_override(t);
    if (!jpeg) {
      // Tiles are numbered row by row. With 2 across, tile 3 starts at (32, 32).
      const std::uint32_t x0 = (t % across) * spec.tile_w, y0 = (t / across) * spec.tile_h;
      Bytes rgb(std::size_t{spec.tile_w} * spec.tile_h * 3);
      for (std::uint32_t y = 0; y < spec.tile_h; ++y) {
        for (std::uint32_t x = 0; x < spec.tile_w; ++x) {
          // Edge tiles are whole tiles; the part past the image repeats its last pixel.
          const auto px = spec.pixel(std::min(x0 + x, spec.width - 1), std::min(y0 + y, spec.height - 1));
          std::copy(px.begin(), px.end(), &rgb[(std::size_t{y} * spec.tile_w + x) * 3]);
        }
      }
      jpeg = encode_jpeg(rgb, static_cast<int>(spec.tile_w), static_cast<int>(spec.tile_h), spec.jpeg_quality);
    }
    blobs.push_back(w.add_blob(std::move(*jpeg)));
  }
  w.blob_offsets(image, 324, blobs);
  w.blob_sizes(image, 325, blobs);
  if (spec.after) spec.after(w, image);
  return w.build();
}

}  // namespace brisolt::metadata::testing
