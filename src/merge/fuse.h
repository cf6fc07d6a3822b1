// Exposure fusion (Mertens): per-pixel weights from contrast, saturation and well-exposedness,
// normalised across frames and blended band by band in Laplacian pyramids.
#pragma once

#include <span>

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

// Frames: at least one, all of one size.
RgbF32 fuse(std::span<const RgbView> frames, const FuseWeights& weights);

Plane weight_map(RgbView frame, const FuseWeights& weights);

// One channel (0 R, 1 G, 2 B) divided by 255.
Plane channel(RgbView frame, int index);

}  // namespace fuse
}  // namespace brisolt::merge
