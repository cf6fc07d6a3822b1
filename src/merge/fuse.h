// Exposure fusion (Mertens): per-pixel weights from contrast, saturation and well-exposedness,
// normalised across frames and blended band by band in Laplacian pyramids.
#pragma once

#include <array>
#include <span>
#include <vector>

#include "merge/image.h"
#include "merge/plane.h"

namespace brisolt::merge {

struct FuseWeights {
  float contrast_power = 1.0f;
  float saturation_power = 1.0f;
  float exposure_power = 1.0f;
  float exposure_sigma = 0.2f;
  float contrast_offset = 0.01f;
  float saturation_offset = 0.05f;
};

namespace fuse {

// The planes of one fusion. Kept between calls of the same size, a caller fusing many brackets
// spends nothing on fresh memory and its page faults after the first.
struct Workspace {
  Plane sum;                                // the frames' weights added up
  std::vector<Plane> weights;               // one frame's normalised weights, Gaussian pyramid
  std::vector<Plane> levels;                // one channel's Gaussian pyramid; level 0 stays empty
  std::array<std::vector<Plane>, 3> blend;  // per channel the blended Laplacian pyramid
};

// Frames: at least one, all of one size.
RgbF32 fuse(std::span<const RgbView> frames, const FuseWeights& weights);
RgbF32 fuse(std::span<const RgbView> frames, const FuseWeights& weights, Workspace& workspace);

Plane weight_map(RgbView frame, const FuseWeights& weights);

// One channel (0 R, 1 G, 2 B) divided by 255.
Plane channel(RgbView frame, int index);

}  // namespace fuse
}  // namespace brisolt::merge
