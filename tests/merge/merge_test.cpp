/*
 * Runs merging and placing on rendered scenes whose exposure, shift and turn are known, so the
 * results can be checked against the inputs. Merging picks a reference by brightness, fits the
 * other frames to it, refuses sets that don't match, cuts the rest to a common crop and fuses
 * them. Placements and frame indices follow the input order. Reference pixel (x, y) corresponds to
 * (x + dx, y + dy) in an unturned frame, so a scene rendered with a shift of 6 is placed with dx =
 * 6.
 */
#include "merge/merge.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <variant>
#include <vector>

#include "merge/align.h"
#include "merge/synthetic_scene.h"

namespace brisolt::merge {
namespace {

using merge::testing::Scene;

// px replaces the buffer the constructor made, with no check, so it must hold exactly w * h * 3
// bytes.
imaging::Rgb8 bytes_frame(std::uint32_t w, std::uint32_t h, std::vector<std::uint8_t> px) {
  imaging::Rgb8 f(w, h);
  f.pixels = std::move(px);
  return f;
}

// The views borrow the frames' pixels, so the vector passed in must stay alive and unchanged while
// they are used.
std::vector<RgbView> views(const std::vector<imaging::Rgb8>& frames) {
  std::vector<RgbView> v;
  for (const auto& f : frames) v.push_back(view(f));
  return v;
}

TEST(Mean, EverySeventhByteOverFloorOfLengthBySeven) {
  struct Case {
    std::string name;
    imaging::Rgb8 frame;
    float mean;
  };
  // Bytes 0, 7 and 14 are sampled, but 15 / 7 gives a divisor of 2, so the result is 210 / 2 =
  // 105, above the plain average of the samples.
  std::vector<std::uint8_t> fifteen(15);
  for (int i = 0; i < 15; ++i) fifteen[i] = static_cast<std::uint8_t>(10 * i);
  // Stride 7 lands on channels 0, 1 and 2 in turn, as 7 % 3 = 1 and 14 % 3 = 2. The ones elsewhere
  // expose a wrong stride.
  std::vector<std::uint8_t> twentyone(21, 1);
  twentyone[0] = 7;
  twentyone[7] = 14;
  twentyone[14] = 21;
  const std::vector<Case> cases = {
      {"empty frame", imaging::Rgb8(0, 0), 0.0f},
      {"one pixel: divisor at least one", bytes_frame(1, 1, {10, 20, 30}), 10.0f},
      {"three samples over a divisor of two", bytes_frame(5, 1, fifteen), (0 + 70 + 140) / 2.0f},
      {"samples cycle through the channels", bytes_frame(7, 1, twentyone), (7 + 14 + 21) / 3.0f},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FLOAT_EQ(mean(view(c.frame)), c.mean);
  }
  // A large bright frame: the sum is exact, not a drifting float accumulation.
  imaging::Rgb8 big(4000, 3000);
  std::fill(big.pixels.begin(), big.pixels.end(), 201);
  // 36,000,000 bytes make 5,142,858 samples over a divisor of 5,142,857, about 201.00004, which
  // EXPECT_FLOAT_EQ accepts within its four units in the last place. The sum, about 1.03e9, is
  // past 2^24, where a float can no longer hold every integer.
  EXPECT_FLOAT_EQ(mean(view(big)), 201.0f);
}

TEST(Merge, ReferenceIsTheMiddleByBrightness) {
  const Scene s(31);
  const imaging::Rgb8 dark = s.render(240, 180, 0.5f), mid = s.render(240, 180, 1.0f),
                      bright = s.render(240, 180, 2.0f);
  struct Case {
    std::string name;
    std::vector<const imaging::Rgb8*> frames;
    std::size_t reference;
  };
  // The answers all fit one rule: sort by mean, keep input order for ties, take entry n / 2. For
  // the four frames the order is dark, dark, mid, bright, so entry 2 is mid, which is input 2.
  const std::vector<Case> cases = {
      {"two: the brighter", {&dark, &bright}, 1},
      {"two, reversed", {&bright, &dark}, 0},
      {"two equal keys: the second", {&mid, &mid}, 1},
      {"three in order", {&dark, &mid, &bright}, 1},
      {"three, middle first", {&mid, &bright, &dark}, 0},
      {"three, middle last", {&bright, &dark, &mid}, 2},
      {"four: the brighter middle one", {&dark, &bright, &mid, &dark}, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<RgbView> v;
    for (const auto* f : c.frames) v.push_back(view(*f));
    const auto merged = merge(v);
    // The streamed text is evaluated only when the assertion fails, so error() isn't called on a
    // successful merge.
    ASSERT_TRUE(merged.has_value()) << merged.error().text();
    EXPECT_EQ(merged->reference, c.reference);
    ASSERT_EQ(merged->placements.size(), c.frames.size());
    EXPECT_EQ(merged->placements[c.reference], Placement{});
  }
}

TEST(Merge, RefusalsInOrderWithTheirTexts) {
  const Scene s(41), other(42), third(43);
  const imaging::Rgb8 a = s.render(300, 200, 1.0f);
  const imaging::Rgb8 a_bright = s.render(300, 200, 2.0f);
  const imaging::Rgb8 far = s.render(300, 200, 1.0f, 12.0f, 0.0f);  // beyond 3% of 300 = 9 pixels
  // The exposures choose the reference: a lies between b_dark and c_bright, so it is the reference
  // where the three meet, and the failing frame is the first of the other two in input order.
  const imaging::Rgb8 b_dark = other.render(300, 200, 0.5f);
  const imaging::Rgb8 c_bright = third.render(300, 200, 2.0f);
  // Around 100 pixels the 2-pixel floor is above the 1 percent tolerance.
  const imaging::Rgb8 small = s.render(100, 80, 1.0f);
  const imaging::Rgb8 small_other = other.render(100, 80, 0.5f);
  const imaging::Rgb8 wide = s.render(103, 80, 1.0f);
  const imaging::Rgb8 wider_ok = s.render(102, 80, 1.0f);
  const imaging::Rgb8 one_percent = s.render(303, 200, 1.0f);  // 3 of 303 is within 1 percent
  const imaging::Rgb8 tiny = s.render(15, 15, 1.0f);
  const imaging::Rgb8 empty(0, 0);
  // Their pixels don't matter: 60 of 4000 rows is 1.5 percent, and the sizes settle it.
  const imaging::Rgb8 tall(6000, 4000), short_frame(5990, 3940);
  // 40 rows keep the strips cheap, while 40 extra columns are well over 2 pixels but only 0.7
  // percent.
  const imaging::Rgb8 strip = s.render(6000, 40, 1.0f), strip_wider = s.render(6040, 40, 1.0f);

  const std::string_view too_few = "needs at least two frames";
  const std::string_view sizes = "the frames have different sizes";
  const std::string_view apart = "the frames don't line up; they look like separate shots";
  struct Case {
    std::string name;
    std::vector<const imaging::Rgb8*> frames;
    std::string_view text;  // empty: merged
    std::size_t failing = 0;
  };
  const std::vector<Case> cases = {
      {"no frame", {}, too_few},
      {"one frame", {&a}, too_few},
      {"two pixels wider passes", {&small, &wider_ok}, ""},
      {"three pixels wider fails", {&small, &wide}, sizes},
      {"one percent wider passes", {&a, &one_percent}, ""},
      {"size is checked before line-up", {&small_other, &wide, &small}, sizes},
      {"40 of 6000 columns passes", {&strip, &strip_wider}, ""},
      {"60 of 4000 rows fails", {&tall, &short_frame}, sizes},
      {"separate shots, first failing in input order", {&a, &b_dark, &c_bright}, apart, 1},
      {"separate shots, reference last", {&c_bright, &b_dark, &a}, apart, 0},
      {"offset beyond three percent", {&a_bright, &far}, apart, 1},
      {"common rectangle under 16 pixels", {&tiny, &tiny}, sizes},
      {"empty frames", {&empty, &empty}, sizes},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<RgbView> v;
    for (const auto* f : c.frames) v.push_back(view(*f));
    const auto merged = merge(v);
    if (c.text.empty()) {
      EXPECT_TRUE(merged.has_value()) << merged.error().text();
      continue;
    }
    ASSERT_FALSE(merged.has_value());
    EXPECT_EQ(merged.error().text(), c.text);
    // Only a line-up refusal carries a frame index, so failing is ignored for the other texts.
    if (const auto* d = std::get_if<Refused::DoesNotLineUp>(&merged.error().reason)) {
      EXPECT_EQ(d->frame, c.failing);
    }
  }
}

TEST(Merge, RefusalCarriesTheMeasuredOffset) {
  const Scene s(41);
  // The brighter exposure makes a the reference of the two, so far is the frame that gets
  // measured.
  const imaging::Rgb8 a = s.render(300, 200, 2.0f);
  const imaging::Rgb8 far = s.render(300, 200, 1.0f, 12.0f, -2.0f);
  const std::vector<RgbView> v = {view(a), view(far)};
  const auto merged = merge(v);
  ASSERT_FALSE(merged.has_value());
  const auto& d = std::get<Refused::DoesNotLineUp>(merged.error().reason);
  EXPECT_EQ(d.frame, 1u);
  EXPECT_EQ(d.dx, 12);
  EXPECT_EQ(d.dy, -2);
  EXPECT_LT(d.distinctness, 0.2f);  // it matched well, only too far away
  EXPECT_EQ(merged.error().text().find("12"), std::string_view::npos);
}

TEST(Merge, IdenticalFramesGiveTheFrameBack) {
  const Scene s(5);
  const imaging::Rgb8 f = s.render(200, 150, 1.0f);
  const std::vector<RgbView> v = {view(f), view(f), view(f)};
  const auto merged = merge(v);
  ASSERT_TRUE(merged.has_value());
  EXPECT_EQ(merged->crop, (Crop{0, 0, 200, 150}));
  for (const Placement& p : merged->placements) EXPECT_EQ(p, Placement{});
  ASSERT_EQ(merged->image.samples.size(), f.pixels.size());
  for (std::size_t i = 0; i < f.pixels.size(); ++i) ASSERT_NEAR(merged->image.samples[i], f.pixels[i] / 255.0f, 1e-5f);
}

TEST(Merge, BracketWithShiftAndRotation) {
  const Scene s(21);
  const std::uint32_t w = 800, h = 600;
  // Input order: bright, dark (rotated and shifted), reference.
  const std::vector<imaging::Rgb8> frames = {s.render(w, h, 2.0f, -5.0f, 3.0f), s.render(w, h, 0.5f, 6.0f, -4.0f, 0.6f),
                                             s.render(w, h, 1.0f)};
  const auto merged = merge(views(frames));
  ASSERT_TRUE(merged.has_value()) << merged.error().text();
  EXPECT_EQ(merged->reference, 2u);
  EXPECT_EQ(merged->placements[0], (Placement{-5, 3, 0.0f}));
  const Placement& rolled = merged->placements[1];
  EXPECT_NEAR(rolled.angle, 0.6f, 0.05f);
  EXPECT_LE(std::abs(rolled.dx - 6), 1);
  EXPECT_LE(std::abs(rolled.dy + 4), 1);
  // The crop leaves out what the shifts and the rotation leave empty.
  const float s_ = std::sin(rolled.angle * 0.017453292f), c_ = std::cos(rolled.angle * 0.017453292f);
  // How far a turn about the centre pulls the edges inwards, rounded up to whole pixels. At 0.6
  // degrees 0.02 + 3.14 gives ex = 4, and 4.19 + 0.02 gives ey = 5.
  const auto ex = static_cast<std::int64_t>(std::ceil((1 - c_) * w * 0.5f + std::fabs(s_) * h * 0.5f));
  const auto ey = static_cast<std::int64_t>(std::ceil(std::fabs(s_) * w * 0.5f + (1 - c_) * h * 0.5f));
  // Each edge takes the strictest of reference, shifted frame and turned frame. With the rendered
  // values left is max(0, 5, 4 - 6) = 5, top max(0, -3, 5 + 4) = 9, right min(800, 805, 790) = 790
  // and bottom min(600, 597, 599) = 597.
  const std::int64_t left = std::max<std::int64_t>({0, 5, ex - rolled.dx});
  const std::int64_t top = std::max<std::int64_t>({0, -3, ey - rolled.dy});
  const std::int64_t right = std::min<std::int64_t>({w, w + 5, w - rolled.dx - ex});
  const std::int64_t bottom = std::min<std::int64_t>({h, h - 3, h - rolled.dy - ey});
  EXPECT_EQ(merged->crop, (Crop{static_cast<std::uint32_t>(left), static_cast<std::uint32_t>(top),
                                static_cast<std::uint32_t>(right - left), static_cast<std::uint32_t>(bottom - top)}));
  EXPECT_EQ(merged->image.width, merged->crop.width);
  EXPECT_EQ(merged->image.height, merged->crop.height);
  // A NaN fails this too, as both comparisons with it are false.
  for (float v : merged->image.samples) ASSERT_TRUE(v >= 0.0f && v <= 1.0f);

  // Each placed frame shows the reference's scene: compare structure through the bitmaps.
  for (std::size_t j : {0u, 1u}) {
    SCOPED_TRACE(j);
    const Placed p = place(view(frames[j]), merged->placements[j], merged->crop);
    const Placed r = place(view(frames[2]), {}, merged->crop);
    const align::Bitmaps pb = align::bitmaps(align::gray(p.view()).view(), 0.5f);
    const align::Bitmaps rb = align::bitmaps(align::gray(r.view()).view(), 0.5f);
    EXPECT_LT(align::mismatch_fraction(rb, pb, 0, 0), 0.01f);
  }
}

TEST(Place, BorrowsCopiesOrResamples) {
  const Scene s(2);
  const imaging::Rgb8 f = s.render(50, 40, 1.0f);
  // Nothing to move or cut, so the source pixels are handed on uncopied and f has to outlive same.
  const Placed same = place(view(f), {}, Crop{0, 0, 50, 40});
  EXPECT_TRUE(same.borrowed());
  EXPECT_EQ(same.view().pixels.data(), f.pixels.data());

  const Placed shifted = place(view(f), {3, -2, 0.0f}, Crop{4, 5, 20, 10});
  EXPECT_FALSE(shifted.borrowed());
  ASSERT_EQ(shifted.view().width, 20u);
  ASSERT_EQ(shifted.view().height, 10u);
  for (std::uint32_t y = 0; y < 10; ++y) {
    // Crop and placement add up: column 4 + 3 = 7 starts at byte 21, and the first row is 5 - 2 =
    // 3.
    for (std::uint32_t x = 0; x < 20 * 3; ++x) ASSERT_EQ(shifted.view().row(y)[x], f.row(y + 3)[x + 21]);
  }
  // Cropping alone copies too.
  EXPECT_FALSE(place(view(f), {}, Crop{1, 0, 49, 40}).borrowed());

  // A rotation of 180 degrees about the centre with bilinear sampling lands on pixel centres.
  const Placed turned = place(view(f), {0, 0, 180.0f}, Crop{0, 0, 50, 40});
  // Half a turn sends column x to 49 - x and row y to 39 - y. The tolerance of 1 covers rounding,
  // as the sine of pi isn't exactly 0 in floating point.
  for (std::uint32_t y = 0; y < 40; ++y) {
    for (std::uint32_t x = 0; x < 50; ++x) {
      for (int c = 0; c < 3; ++c) {
        ASSERT_NEAR(turned.view().row(y)[3 * x + c], f.row(39 - y)[3 * (49 - x) + c], 1) << x << "," << y;
      }
    }
  }
}

TEST(Place, RotatedFrameMatchesWhatTheAlignmentMeasured) {
  // A large offset with a rotation: the offset was measured on the turned frame, so the placed
  // frame must agree with the reference pixel for pixel, not just near the centre.
  const Scene s(77);
  const imaging::Rgb8 ref = s.render(600, 400, 1.0f);
  const imaging::Rgb8 frame = s.render(600, 400, 1.0f, 17.0f, -11.0f, 0.9f);
  // A border of 40 exceeds the shift of 17 plus the 5 pixels or so that the turn adds, so each
  // sample comes from inside the frame.
  const Crop crop{40, 40, 520, 320};
  const Placed p = place(view(frame), {17, -11, 0.9f}, crop);
  double diff = 0;
  for (std::uint32_t y = 0; y < crop.height; ++y) {
    for (std::uint32_t x = 0; x < crop.width * 3; ++x) {
      // Only the reference needs the crop origin added; the placed frame already starts there.
      diff += std::abs(int{p.view().row(y)[x]} - int{ref.row(y + crop.y)[x + 3 * crop.x]});
    }
  }
  // Sampling with the offset applied before the turn is off by (R - I)(17, -11), about a third of
  // a pixel here, and doubles this mean difference.
  EXPECT_LT(diff / (crop.width * crop.height * 3.0), 0.45);
}

}  // namespace
}  // namespace brisolt::merge
