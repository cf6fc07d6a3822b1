// Frame alignment by median-threshold bitmaps (Ward), with a small rotation search for hand-held
// brackets, and the two measures that decide whether a frame lines up at all.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "merge/image.h"

namespace brisolt::merge::align {

// Grey image of an RGB frame: (54 R + 183 G + 19 B) >> 8.
GrayImage gray(RgbView frame);

// One halving step: each output pixel is the floor of the mean of a 2x2 block, edges clamped.
GrayImage halve(GrayView image);

// An image reduced by halving until its longer side is at most a limit. Holds the input's view
// when no halving was needed.
class Shrunk {
 public:
  Shrunk(GrayView input, std::uint32_t limit);
  Shrunk(const Shrunk&) = delete;
  Shrunk& operator=(const Shrunk&) = delete;
  Shrunk(Shrunk&&) = default;
  Shrunk& operator=(Shrunk&&) = default;

  GrayView view() const { return owned_ ? owned_->view() : borrowed_; }
  std::uint32_t factor() const { return factor_; }
  bool reduced() const { return owned_.has_value(); }

 private:
  GrayView borrowed_;
  std::optional<GrayImage> owned_;
  std::uint32_t factor_ = 1;
};

inline Shrunk shrink(GrayView image, std::uint32_t limit) { return Shrunk(image, limit); }

// The two flags per pixel, packed into one byte: bit 0 "above the threshold value", bit 1
// "usable in comparisons".
struct Bitmaps {
  std::vector<std::uint8_t> flags;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint8_t threshold = 0;  // the grey value that splits the pixels

  static constexpr std::uint8_t kAbove = 1;
  static constexpr std::uint8_t kUsable = 2;
  bool above(std::size_t i) const { return (flags[i] & kAbove) != 0; }
  bool usable(std::size_t i) const { return (flags[i] & kUsable) != 0; }
};

Bitmaps bitmaps(GrayView image, float level);

// The same two flags, 64 pixels to a word per row: what the search and the measures count on.
// Each row has one zero word before and after its bits, and the bits past the width are zero, so
// a row read at any shift of at most 64 pixels beyond its ends sees unusable pixels there.
struct PackedBitmaps {
  std::vector<std::uint64_t> above;
  std::vector<std::uint64_t> usable;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::size_t stride = 0;  // words per row, the two padding words included

  const std::uint64_t* above_row(std::size_t y) const { return above.data() + y * stride + 1; }
  const std::uint64_t* usable_row(std::size_t y) const { return usable.data() + y * stride + 1; }
};

PackedBitmaps packed_bitmaps(GrayView image, float level);

// The grey value at which a quantile of the image's pixels is reached.
std::uint8_t threshold_value(GrayView image, float level);

// One or two quantile levels at which to compare two images; 0.5 first when there are two.
std::vector<float> split_levels(GrayView a, GrayView b);

struct Counts {
  std::uint64_t counted = 0;
  std::uint64_t mismatched = 0;
};

// Comparable and differing pixel counts of two bitmaps at an offset.
Counts count(const Bitmaps& reference, const Bitmaps& frame, std::int32_t dx, std::int32_t dy);

Counts count(const PackedBitmaps& reference, const PackedBitmaps& frame, std::int32_t dx, std::int32_t dy);

// The mismatch fraction: mismatched / max(counted, 1).
float mismatch_fraction(const Bitmaps& reference, const Bitmaps& frame, std::int32_t dx, std::int32_t dy);
float mismatch_fraction(const PackedBitmaps& reference, const PackedBitmaps& frame, std::int32_t dx, std::int32_t dy);

struct Offset {
  std::int32_t dx = 0;
  std::int32_t dy = 0;
  friend bool operator==(const Offset&, const Offset&) = default;
};

// Pyramid search for the frame's offset at one quantile level, in full-resolution pixels.
Offset search(GrayView reference, GrayView frame, float level);

// The frame's offset against the reference over the levels of `split_levels`.
Offset offset(GrayView reference, GrayView frame);

// The image moved so that output (x, y) shows input (x + rx, y + ry); the last row and column
// repeat where the input runs out.
GrayImage advance(GrayView image, std::uint32_t rx, std::uint32_t ry);

// Mismatch of a reference and a frame at offsets, measured on copies of at most 320 pixels.
// An offset that is not a whole number of reduced pixels is measured exactly: the frame is moved
// by the remainder at full size before it is reduced, so the result does not depend on it.
class Coarse {
 public:
  using Pairs = std::vector<std::pair<PackedBitmaps, PackedBitmaps>>;

  Coarse(GrayView reference, GrayView frame);
  // From the (reference, frame) bitmaps of each level, already made on copies at full size.
  Coarse(Pairs pairs, std::uint32_t factor) : pairs_(std::move(pairs)), factor_(factor) {}
  float at(std::int32_t dx, std::int32_t dy) const;

  const Pairs& pairs() const { return pairs_; }
  std::uint32_t factor() const { return factor_; }

 private:
  Pairs pairs_;
  std::uint32_t factor_ = 1;
  std::vector<float> levels_;
  std::optional<GrayImage> frame_;  // the full-size frame, when the copies are reduced
};

float mismatch(GrayView reference, GrayView frame, std::int32_t dx, std::int32_t dy);

// How much better the offset is than its surroundings: near 0 for a clear match, near 1 for
// separate shots.
float distinctness(GrayView reference, GrayView frame, std::int32_t dx, std::int32_t dy);
// The same from an evaluator already made for the pair (reference size in full-resolution pixels).
float distinctness(const Coarse& coarse, std::uint32_t reference_width, std::uint32_t reference_height, std::int32_t dx,
                   std::int32_t dy);

struct Sweep {
  float cost = 0.0f;
  float angle = 0.0f;
  std::optional<float> cost_at_zero;
};

// Tries angles center + i * step for i = -n..n (those within one degree) on copies reduced to
// `limit` pixels and returns the best.
Sweep sweep(GrayView reference, GrayView frame, std::uint32_t limit, std::int32_t n, float center, float step);

struct RolledEstimate {
  std::int32_t dx = 0;
  std::int32_t dy = 0;
  float angle = 0.0f;
  std::optional<GrayImage> rotated;  // the frame turned by `angle`, present exactly when angle != 0
};

RolledEstimate estimate_rolled(GrayView reference, GrayView frame);

// `estimate_rolled` that also hands back, when the reference and the compared frame (the rotated
// one when there is one) are both at most `coarse_limit` pixels on their longer sides, their
// coarse evaluator made from the full-size bitmaps the estimate already has.
RolledEstimate estimate_rolled(GrayView reference, GrayView frame, std::uint32_t coarse_limit,
                               std::optional<Coarse>& coarse);

// Nearest-neighbour warp of the image by a placement; pixels from outside the image are 0.
GrayImage warp_gray(GrayView image, Placement placement);

}  // namespace brisolt::merge::align
