// The interactive crop frame of the develop view: dragging its edges, corners or the whole frame,
// with or without a fixed aspect ratio, refitting it to a ratio, and turning it into a Crop.
#pragma once

#include <cstdint>
#include <optional>
#include <ostream>

#include "model/develop.h"

namespace brisolt::develop::crop {

enum class Handle : std::uint8_t {
  Move = 0,
  Top = 1,
  Bottom = 2,
  Right = 3,
  Left = 4,
  TopRight = 5,
  TopLeft = 6,
  BottomRight = 7,
  BottomLeft = 8,
};

// Corners in the caller's unit (on-screen points, or image width / height by 1 for refits).
struct Frame {
  float x0 = 0.0f;
  float y0 = 0.0f;
  float x1 = 0.0f;
  float y1 = 0.0f;

  // Fractions of a width by height image, through Crop::clamped (so a frame covering the whole
  // image within 1e-4 becomes exactly the full crop).
  model::Crop to_crop(float width, float height) const;

  friend bool operator==(const Frame&, const Frame&) = default;
};

std::ostream& operator<<(std::ostream& os, const Frame& f);

// The largest frame of `ratio` (width / height) inside a width by height image, centred on the old
// frame's centre as far as the image allows. A ratio that is not a positive number keeps the frame.
Frame fit_aspect(const Frame& frame, float width, float height, float ratio);

// The frame after the pointer moved by (dx, dy) since the drag began on `handle` of `start`.
// `aspect` locks the ratio (width / height). Never fails; a frame that starts outside the image or an
// image smaller than the minimum side still gives a frame inside the image.
Frame drag(const Frame& start, Handle handle, std::optional<float> aspect, float dx, float dy, float width,
           float height, float min_side);

}  // namespace brisolt::develop::crop
