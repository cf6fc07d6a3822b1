/*
 * Checks image fingerprints and the photo groups built from them. The Fingerprint tests pass
 * synthetic or decoded pictures to fingerprint() and compare hash, brightness and detail with
 * fixed values or with an independent resample. The Grouping tests use no pictures: cand() builds
 * candidates with chosen hashes, times and brightness, and find_duplicates and find_stacks are
 * judged by the identifiers they return. One time boundary shows in both: two shots of one camera
 * up to 2 whole seconds apart can form a stack but are not duplicates.
 */
#include "similar/similar.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <string>
#include <vector>

#include "imaging/decode.h"
#include "support/fixtures.h"

namespace brisolt::similar {
namespace {

using model::AssetId;
using model::CaptureTime;
using model::StackKind;

imaging::Rgb8 solid(std::uint32_t w, std::uint32_t h, std::uint8_t v) {
  imaging::Rgb8 img(w, h);
  std::fill(img.pixels.begin(), img.pixels.end(), v);
  return img;
}

// A grey ramp from 0 to 255 across the width, or from 255 to 0 when not rising. The width must be
// at least 2 because w - 1 divides: at w = 320, column 0 gives 0, column 160 gives 127 and column
// 319 gives 255.
imaging::Rgb8 ramp(std::uint32_t w, std::uint32_t h, bool rising) {
  imaging::Rgb8 img(w, h);
  for (std::uint32_t y = 0; y < h; ++y) {
    for (std::uint32_t x = 0; x < w; ++x) {
      const auto v = static_cast<std::uint8_t>(255 * x / (w - 1));
      std::fill_n(img.row(y) + 3 * x, 3, rising ? v : static_cast<std::uint8_t>(255 - v));
    }
  }
  return img;
}

// The sRGB decoding curve, linear near black and a power above it. Grey 128 is 0.502 encoded but
// about 0.216 linear, so expected brightness has to go through this first.
float srgb_to_linear(float v) { return v <= 0.04045f ? v / 12.92f : std::pow((v + 0.055f) / 1.055f, 2.4f); }

TEST(Fingerprint, EdgeCases) {
  struct Case {
    std::string name;
    imaging::Rgb8 image;
    std::uint64_t dhash;
    // A negative value means the case does not check that field.
    float luma, detail;
  };
  // White from column 40 of 72: the 9 samples are 0, 0, 0, 0, 32, 223, 255, 255, 255.
  imaging::Rgb8 edge(72, 64);
  // At three bytes a pixel, offset 120 is column 40, and 96 bytes fill columns 40 to 71, the end
  // of the row.
  for (std::uint32_t y = 0; y < 64; ++y) std::fill_n(edge.row(y) + 120, 96, std::uint8_t{255});
  // A hash bit is set where a sample is darker than its right neighbour, so equal or falling pairs
  // give 0. The edge's samples rise at 0 to 32, 32 to 223 and 223 to 255, the 4th to 6th of a
  // row's eight pairs: 00011100, or 0x1C, repeated for eight rows.
  const std::vector<Case> cases = {
      {"uniform grey", solid(320, 213, 128), 0, srgb_to_linear(128 / 255.0f), 0.0f},
      {"black", solid(50, 50, 0), 0, 0.0f, 0.0f},
      {"white", solid(50, 50, 255), 0, 1.0f, 0.0f},
      {"ramp brightening to the right", ramp(320, 200, true), ~std::uint64_t{0}, -1, -1},
      {"ramp darkening to the right", ramp(320, 200, false), 0, -1, -1},
      {"one pixel", solid(1, 1, 77), 0, srgb_to_linear(77 / 255.0f), 0.0f},
      {"black and white edge", edge, 0x1C1C1C1C1C1C1C1Cull, -1, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Fingerprint fp = fingerprint(c.image);
    EXPECT_EQ(fp.dhash, c.dhash) << std::hex << fp.dhash;
    if (c.luma >= 0) {
      EXPECT_NEAR(fp.luma, c.luma, 1e-6f);
    }
    if (c.detail >= 0) {
      // Compared exactly: a flat picture must give precisely 0, with no rounding residue left
      // over.
      EXPECT_EQ(fp.detail, c.detail);
    }
  }
}

// A triangle-filter resample written independently in doubles, to check the rows-then-columns
// reduction within one grey level.
std::vector<int> naive_resample(const std::vector<std::uint8_t>& g, int W, int H, int w, int h) {
  // Collects the source pixels and weights behind output sample i. For 72 columns reduced to 9,
  // sample 4 has s = 8 and centre c = 36, so it reads columns 28 to 43. In the edge picture above,
  // columns 40 to 43 weigh 0.4375, 0.3125, 0.1875 and 0.0625, together 1 of a total of 8, which
  // gives 255 / 8, or 32. When enlarging, r stays at 1 so that the triangle still reaches
  // neighbouring pixels.
  auto axis = [](int src, int dst, int i, std::vector<std::pair<int, double>>& taps) {
    const double s = static_cast<double>(src) / dst, r = std::max(s, 1.0), c = (i + 0.5) * s;
    double sum = 0;
    for (int j = std::max(0, static_cast<int>(std::floor(c - r)));
         j < std::min(src, static_cast<int>(std::ceil(c + r))); ++j) {
      // Pixel j has its centre at j + 0.5, hence the half taken from c. The max cuts off pixels
      // that the rounded-out range includes but the triangle does not reach.
      const double wt = std::max(0.0, 1 - std::fabs(j - (c - 0.5)) / r);
      taps.push_back({j, wt});
      sum += wt;
    }
    // Dividing by the sum also makes up for taps clipped at the picture's border, which would
    // otherwise come out darker.
    for (auto& t : taps) t.second /= sum;
  };
  std::vector<int> out;
  for (int y = 0; y < h; ++y) {
    std::vector<std::pair<int, double>> ty;
    axis(H, h, y, ty);
    for (int x = 0; x < w; ++x) {
      std::vector<std::pair<int, double>> tx;
      axis(W, w, x, tx);
      // Both axes are combined before the one rounding, so no intermediate rounding enters the
      // reference.
      double v = 0;
      for (auto [yy, wy] : ty) {
        for (auto [xx, wx] : tx) v += wy * wx * g[static_cast<std::size_t>(yy) * W + xx];
      }
      out.push_back(static_cast<int>(std::lround(v)));
    }
  }
  return out;
}

TEST(Fingerprint, HashFollowsTheResampledGrey) {
  // The fixed seed gives the same noise on each run, so a failure can be repeated.
  std::mt19937 rng(3);
  // The sizes cover reduction in both orientations, 9x8 where the hash grid maps pixel for pixel,
  // and pictures with fewer rows than the grid, which must be enlarged in height.
  for (auto [W, H] : {std::pair{320, 213}, {213, 320}, {9, 8}, {40, 5}, {1000, 3}}) {
    SCOPED_TRACE(std::to_string(W) + "x" + std::to_string(H));
    std::vector<std::uint8_t> g(static_cast<std::size_t>(W) * H);
    for (auto& v : g) v = static_cast<std::uint8_t>(rng() & 0xff);
    const Fingerprint fp = fingerprint(GrayView{static_cast<std::uint32_t>(W), static_cast<std::uint32_t>(H), g});
    const std::vector<int> small = naive_resample(g, W, H, 9, 8);
    // Bits may only differ where two neighbours are within a rounding step of each other.
    for (int y = 0; y < 8; ++y) {
      for (int x = 0; x < 8; ++x) {
        const int a = small[y * 9 + x], b = small[y * 9 + x + 1];
        if (std::abs(a - b) <= 1) continue;
        // The top left pair is bit 63 and the bottom right pair bit 0, row by row: x = 3, y = 1 is
        // bit 52.
        const bool bit = (fp.dhash >> (63 - (y * 8 + x))) & 1;
        EXPECT_EQ(bit, a < b) << x << "," << y;
      }
    }
    // Brightness and detail come from a 32x32 reduction, 1024 samples. Brightness is the mean of
    // the linear values, while detail is the standard deviation of the encoded ones.
    const std::vector<int> tile = naive_resample(g, W, H, 32, 32);
    double lin = 0, enc = 0;
    for (int v : tile) {
      lin += srgb_to_linear(v / 255.0f);
      enc += v / 255.0;
    }
    double var = 0;
    for (int v : tile) var += (v / 255.0 - enc / 1024) * (v / 255.0 - enc / 1024);
    // The tolerance is about one grey level, 1 / 255 = 0.0039, the amount by which the two
    // resamples may differ.
    EXPECT_NEAR(fp.luma, lin / 1024, 0.004);
    EXPECT_NEAR(fp.detail, std::sqrt(var / 1024), 0.004);
  }
}

// One red and one blue pixel. The weights apply to the encoded bytes, rounded to a grey level per
// pixel before any resampling; linearising first would give other greys.
TEST(Fingerprint, RgbUsesLuma) {
  imaging::Rgb8 rgb(2, 1);
  rgb.pixels = {255, 0, 0, 0, 0, 255};
  const std::vector<std::uint8_t> g = {54, 18};  // 0.2126 * 255 and 0.0722 * 255, rounded
  EXPECT_EQ(fingerprint(rgb), fingerprint(GrayView{2, 1, g}));
}

TEST(Fingerprint, SamePhotoAtTwoSizesIsADuplicate) {
  const auto real = REAL_FIXTURES_OR_SKIP();
  const auto full = imaging::decode_file(real / "brackets" / "merianos_searock" / "SeaRock2.jpg");
  ASSERT_TRUE(full.has_value());
  imaging::DecodeOptions small_opts;
  small_opts.max_edge = 320;
  const auto small = imaging::decode_file(real / "brackets" / "merianos_searock" / "SeaRock2.jpg", small_opts);
  ASSERT_TRUE(small.has_value());
  ASSERT_LE(small->long_edge(), 320u);
  const Fingerprint a = fingerprint(*full), b = fingerprint(*small);
  // These are the limits of the duplicate rule itself: 4 bits of hash, 0.35 stop of brightness
  // (log2 of the ratio) and at least 0.05 of detail.
  EXPECT_LE(hamming(a.dhash, b.dhash), 4u);
  EXPECT_LT(std::fabs(std::log2(a.luma / b.luma)), 0.35f);
  EXPECT_GE(a.detail, 0.05f);
  // Another exposure of the same scene is not: its brightness is far apart.
  const auto dark = imaging::decode_file(real / "brackets" / "merianos_searock" / "SeaRock1.jpg");
  ASSERT_TRUE(dark.has_value());
  EXPECT_GT(std::fabs(std::log2(fingerprint(*dark).luma / a.luma)), 0.35f);
}

// Grouping fixtures: identifiers are made in order, so ids[i] < ids[i + 1].
class Grouping : public ::testing::Test {
 protected:
  Grouping() {
    for (int i = 0; i < 12; ++i) ids.push_back(AssetId::generate());
  }

  // A time counted from 12:00 on a fixed day. Seconds must run from 0 to below 3600, as whole / 60
  // becomes the minute.
  static CaptureTime at(double seconds) {
    const auto whole = static_cast<unsigned>(seconds);
    // Rounded because 2.9 - 2 falls slightly short of 0.9 in binary; truncating would lose a
    // nanosecond.
    const auto nanos = static_cast<std::uint32_t>(std::lround((seconds - whole) * 1e9));
    return *CaptureTime::make(2024, 5, 1, 12, whole / 60, whole % 60, nanos);
  }

  // The id is an index into ids, 0 to 11. The defaults describe an unrated landscape shot from one
  // camera with enough detail to be a duplicate, so a case spells out just what it varies.
  Candidate cand(int id, std::uint64_t dhash, double t, float luma = 0.2f, std::optional<std::string> camera = "A7",
                 bool landscape = true, std::uint8_t rating = 0, float detail = 0.2f) const {
    Candidate c;
    c.camera_model = std::move(camera);
    c.id = ids[id];
    c.dhash = dhash;
    c.luma = luma;
    c.detail = detail;
    c.capture_time = at(t);
    c.landscape = landscape;
    c.rating = rating;
    return c;
  }

  // Keeps the order given, so comparing with its result also checks the order of members.
  std::vector<AssetId> pick(std::initializer_list<int> which) const {
    std::vector<AssetId> out;
    for (int i : which) out.push_back(ids[i]);
    return out;
  }

  std::vector<AssetId> ids;
};

constexpr std::uint64_t kHash = 0xA5C3F00F5A3C0FF0ull;
// Inverts count bits from bit first upwards, so the result is exactly count bits from h. Flips of
// separate ranges add up; flipping a range twice restores it. first + count must not exceed 64.
std::uint64_t flip(std::uint64_t h, int first, int count) {
  for (int b = first; b < first + count; ++b) h ^= std::uint64_t{1} << b;
  return h;
}

TEST_F(Grouping, DuplicateDistanceRule) {
  const Params p;  // 2-second gap
  struct Case {
    std::string name;
    std::vector<Candidate> cands;
    std::uint32_t limit;
    bool duplicate;
  };
  // The time gap matters just for matching cameras, counting none on both sides as a match. A
  // limit above 4 is cut to 4, while a lower one holds. For brightness, 0.2 may meet 0.253 (0.34
  // stop) but not 0.257 (0.36 stop). The NaN case guards the form of the detail check: NaN < 0.05
  // is false, so a test that merely rejects low values would let it through.
  const std::vector<Case> cases = {
      {"same camera 1.5 s apart", {cand(0, kHash, 0), cand(1, kHash, 1.5)}, 4, false},
      {"same camera 2.9 s apart (2 whole seconds)", {cand(0, kHash, 0), cand(1, kHash, 2.9)}, 4, false},
      {"same camera 3 s apart", {cand(0, kHash, 0), cand(1, kHash, 3.0)}, 4, true},
      {"no camera on either counts as the same",
       {cand(0, kHash, 0, 0.2f, std::nullopt), cand(1, kHash, 1, 0.2f, std::nullopt)},
       4,
       false},
      {"different cameras at the same time", {cand(0, kHash, 0), cand(1, kHash, 0, 0.2f, "X100")}, 4, true},
      {"only one has a camera", {cand(0, kHash, 0), cand(1, kHash, 0, 0.2f, std::nullopt)}, 4, true},
      {"landscape and portrait", {cand(0, kHash, 0), cand(1, kHash, 0, 0.2f, "X100", false)}, 4, false},
      {"landscape and portrait, apart in time", {cand(0, kHash, 0), cand(1, kHash, 10, 0.2f, "A7", false)}, 4, false},
      {"4 bits apart", {cand(0, kHash, 0), cand(1, flip(kHash, 0, 4), 10)}, 4, true},
      {"5 bits apart", {cand(0, kHash, 0), cand(1, flip(kHash, 0, 5), 10)}, 4, false},
      {"limit 10 acts as 4", {cand(0, kHash, 0), cand(1, flip(kHash, 0, 5), 10)}, 10, false},
      {"limit 2", {cand(0, kHash, 0), cand(1, flip(kHash, 20, 3), 10)}, 2, false},
      {"bits spread over every band", {cand(0, kHash, 0), cand(1, flip(flip(kHash, 5, 1), 60, 1), 10)}, 4, true},
      {"brightness 0.34 stop apart", {cand(0, kHash, 0, 0.2f), cand(1, kHash, 10, 0.2f * std::exp2(0.34f))}, 4, true},
      {"brightness 0.36 stop apart", {cand(0, kHash, 0, 0.2f), cand(1, kHash, 10, 0.2f * std::exp2(0.36f))}, 4, false},
      {"black frames compare at the floor", {cand(0, kHash, 0, 0.0f), cand(1, kHash, 10, 0.00005f)}, 4, true},
      {"flat picture never", {cand(0, kHash, 0, 0.2f, "A7", true, 0, 0.049f), cand(1, kHash, 10)}, 4, false},
      {"NaN detail never", {cand(0, kHash, 0, 0.2f, "A7", true, 0, NAN), cand(1, kHash, 10)}, 4, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto groups = find_duplicates(c.cands, c.limit, p);
    if (c.duplicate) {
      EXPECT_EQ(groups, (std::vector<std::vector<AssetId>>{pick({0, 1})}));
    } else {
      EXPECT_TRUE(groups.empty());
    }
  }
}

TEST_F(Grouping, DuplicateChainKeepsTheMedoidsNeighbours) {
  // a, b, c, d: each 4 bits from the next, 8 from the one after, 12 from the last.
  const std::vector<Candidate> line = {cand(0, kHash, 0, 0.2f, "A"), cand(1, flip(kHash, 0, 4), 0, 0.2f, "B"),
                                       cand(2, flip(kHash, 0, 8), 0, 0.2f, "C"),
                                       cand(3, flip(kHash, 0, 12), 0, 0.2f, "D")};
  // Within 4 bits, a has one neighbour, b and c two, d one. The tie between b and c goes to b,
  // which keeps a and c. d is 8 bits from b, so it drops out, and alone it makes no group. The
  // cameras differ so that the equal times do not rule the pairs out.
  EXPECT_EQ(find_duplicates(line, 4, Params{}), (std::vector<std::vector<AssetId>>{pick({0, 1, 2})}));
  // Two members within the limit always keep each other.
  const std::vector<Candidate> pair = {cand(0, kHash, 0, 0.2f, "A"), cand(1, flip(kHash, 0, 4), 0, 0.2f, "B")};
  EXPECT_EQ(find_duplicates(pair, 4, Params{}).size(), 1u);
}

TEST_F(Grouping, DuplicateGroupsAreOrderedByFirstIdentifier) {
  // Input order runs against identifier order; two independent groups.
  const std::uint64_t other = ~kHash;
  // The two hashes are complements, 64 bits apart, so the groups cannot mix. Candidate 7 matches
  // neither and must be missing from the result.
  const std::vector<Candidate> cands = {cand(9, other, 0, 0.2f, "A"), cand(5, kHash, 0, 0.2f, "A"),
                                        cand(8, other, 0, 0.2f, "B"), cand(4, kHash, 0, 0.2f, "B"),
                                        cand(7, 0x123456789ull, 0, 0.2f, "A")};
  const auto groups = find_duplicates(cands, 4, Params{});
  // Members stay in input order; groups sort by their first member.
  EXPECT_EQ(groups, (std::vector<std::vector<AssetId>>{pick({5, 4}), pick({9, 8})}));
  // The same candidates in reverse give the same groups, members in their new input order.
  std::vector<Candidate> reversed(cands.rbegin(), cands.rend());
  EXPECT_EQ(find_duplicates(reversed, 4, Params{}), (std::vector<std::vector<AssetId>>{pick({4, 5}), pick({8, 9})}));
  EXPECT_TRUE(find_duplicates({}, 4, Params{}).empty());
}

TEST_F(Grouping, BracketOrBurstAndTheirCovers) {
  const Params p;
  // Builds frames one second apart. Frame i flips its own three bits, so two frames differ by 6:
  // too far for duplicates, well within a stack. ratings needs at least as many entries as lumas,
  // since both advance together.
  auto five = [&](std::initializer_list<float> lumas, std::initializer_list<std::uint8_t> ratings) {
    std::vector<Candidate> out;
    int i = 0;
    auto r = ratings.begin();
    for (float l : lumas) {
      out.push_back(cand(i, flip(kHash, i * 3, 3), i * 1.0, l, "A7", true, *r++));
      ++i;
    }
    return out;
  };
  struct Case {
    std::string name;
    std::vector<Candidate> cands;
    StackKind kind;
    int cover;
  };
  // The kind depends on the brightness spread, log2 of brightest over darkest: 0.16 / 0.1 is 0.68
  // stop, 0.15 / 0.1 is 0.58. A bracket's middle exposure is not the median. Sorted, the 0.68 stop
  // case is 0.1, 0.1, 0.1, 0.12, 0.16 with median 0.1, yet the cover is the 0.12 frame, close to
  // the geometric middle of 0.126. In a burst with two frames rated 3, the earlier is the cover.
  const std::vector<Case> cases = {
      {"bracket: cover is the middle exposure", five({0.05f, 0.1f, 0.2f, 0.4f, 0.8f}, {0, 0, 0, 0, 0}),
       StackKind::bracket, 2},
      {"bracket ignores ratings", five({0.8f, 0.4f, 0.2f, 0.1f, 0.05f}, {5, 0, 0, 0, 5}), StackKind::bracket, 2},
      {"burst: first when unrated", five({0.2f, 0.21f, 0.22f, 0.25f, 0.27f}, {0, 0, 0, 0, 0}), StackKind::burst, 0},
      {"burst: highest rated", five({0.2f, 0.21f, 0.22f, 0.25f, 0.27f}, {1, 3, 2, 3, 0}), StackKind::burst, 1},
      {"spread 0.68 stop is a bracket", five({0.1f, 0.12f, 0.16f, 0.1f, 0.1f}, {0, 0, 0, 0, 0}), StackKind::bracket, 1},
      {"spread 0.58 stop is a burst", five({0.1f, 0.1f, 0.15f, 0.1f, 0.1f}, {0, 0, 0, 2, 0}), StackKind::burst, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto groups = find_stacks(c.cands, p);
    // Must stop the test here, because groups[0] is read next.
    ASSERT_EQ(groups.size(), 1u);
    EXPECT_EQ(groups[0].kind, c.kind);
    EXPECT_EQ(groups[0].members, pick({0, 1, 2, 3, 4}));
    EXPECT_EQ(groups[0].cover, ids[c.cover]);
  }
}

TEST_F(Grouping, BurstCoverAmongIdenticalTimesIsTheLast) {
  // Same time and rating: time order falls back to identifier order, and the last of the run wins.
  const std::vector<Candidate> cands = {cand(2, kHash, 5, 0.2f, "A7", true, 1), cand(0, kHash, 5, 0.2f, "A7", true, 1),
                                        cand(1, kHash, 5, 0.2f, "A7", true, 1)};
  const auto groups = find_stacks(cands, Params{});
  ASSERT_EQ(groups.size(), 1u);
  EXPECT_EQ(groups[0].members, pick({0, 1, 2}));
  // The opposite of the tie between frames at different times, where the earliest of the highest
  // rated wins.
  EXPECT_EQ(groups[0].cover, ids[2]);
}

TEST_F(Grouping, RunsBreakOnGapCameraOrientationAndDistance) {
  const Params p;
  struct Case {
    std::string name;
    std::vector<Candidate> cands;
    std::vector<std::vector<AssetId>> runs;
  };
  // Frames are taken in time order and compared with the one before, so a run may last longer than
  // the gap. In the 19-bit case the last frame has the first hash again but is 19 bits from its
  // predecessor, so it starts a run of its own instead of rejoining the first.
  const std::vector<Case> cases = {
      {"2.9 s apart join", {cand(0, kHash, 0), cand(1, kHash, 2.9)}, {pick({0, 1})}},
      {"3.0 s apart do not", {cand(0, kHash, 0), cand(1, kHash, 3.0)}, {}},
      {"gap is measured to the previous shot",
       {cand(0, kHash, 0), cand(1, kHash, 2), cand(2, kHash, 4), cand(3, kHash, 6)},
       {pick({0, 1, 2, 3})}},
      {"another camera", {cand(0, kHash, 0), cand(1, kHash, 1, 0.2f, "X100")}, {}},
      {"a camera and none", {cand(0, kHash, 0), cand(1, kHash, 1, 0.2f, std::nullopt)}, {}},
      {"no camera on both",
       {cand(0, kHash, 0, 0.2f, std::nullopt), cand(1, kHash, 1, 0.2f, std::nullopt)},
       {pick({0, 1})}},
      {"orientation changes", {cand(0, kHash, 0), cand(1, kHash, 1, 0.2f, "A7", false)}, {}},
      {"18 bits is close enough", {cand(0, kHash, 0), cand(1, flip(kHash, 0, 18), 1)}, {pick({0, 1})}},
      {"19 bits splits the burst; the run of one is dropped",
       {cand(0, kHash, 0), cand(1, kHash, 1), cand(2, flip(kHash, 0, 19), 2), cand(3, flip(kHash, 0, 19), 3),
        cand(4, kHash, 4)},
       {pick({0, 1}), pick({2, 3})}},
      {"input order does not matter",
       {cand(3, kHash, 30), cand(1, kHash, 1), cand(2, kHash, 29), cand(0, kHash, 0)},
       {pick({0, 1}), pick({2, 3})}},
      {"nothing", {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::vector<AssetId>> runs;
    for (const Group& g : find_stacks(c.cands, p)) {
      runs.push_back(g.members);
      EXPECT_NE(std::find(g.members.begin(), g.members.end(), g.cover), g.members.end());
    }
    EXPECT_EQ(runs, c.runs);
  }
}

TEST_F(Grouping, TimesAcrossMidnightAndYears) {
  struct Case {
    std::string name;
    CaptureTime a, b;
    std::int64_t secs;
  };
  // The fraction is dropped from the difference, not from each time: 23:59:59.5 to 00:00:01 is 1.5
  // s and gives 1, where whole seconds alone would give 2. The leap day case crosses 29 February,
  // hence two days.
  const std::vector<Case> cases = {
      {"across midnight", *CaptureTime::make(2023, 12, 31, 23, 59, 59, 500'000'000),
       *CaptureTime::make(2024, 1, 1, 0, 0, 1, 0), 1},
      {"leap day", *CaptureTime::make(2024, 2, 28, 12, 0, 0), *CaptureTime::make(2024, 3, 1, 12, 0, 0), 2 * 86400},
      {"fraction dropped, either order", *CaptureTime::make(2024, 1, 1, 0, 0, 3, 0),
       *CaptureTime::make(2024, 1, 1, 0, 0, 0, 100), 2},
      {"same instant", *CaptureTime::make(1999, 7, 7, 7, 7, 7, 7), *CaptureTime::make(1999, 7, 7, 7, 7, 7, 7), 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(whole_seconds_between(c.a, c.b), c.secs);
    EXPECT_EQ(whole_seconds_between(c.b, c.a), c.secs);
  }
}

}  // namespace
}  // namespace brisolt::similar
