// How far a photo is tilted: a long level edge with different brightness above and below (a
// horizon), or else the photo's near-vertical lines. Runs on the calling thread.
#pragma once

#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "develop/develop.h"

namespace brisolt::develop::level {

enum class LevelKind : std::uint8_t { Horizon = 0, Verticals = 1 };

// The catalog's text for a kind: "horizon" or "verticals".
const char* kind_text(LevelKind kind);

struct Level {
  float angle = 0.0f;                                // the straighten angle that levels the photo, degrees
  float confidence = 0.0f;                           // 0..1
  float x0 = 0.0f, y0 = 0.0f, x1 = 0.0f, y1 = 0.0f;  // the found segment, fractions of the image
  LevelKind kind = LevelKind::Horizon;
  friend bool operator==(const Level&, const Level&) = default;
};

// In reduced-image pixels; angle in degrees (0 horizontal, positive descending to the right).
struct EdgePoint {
  float x = 0.0f, y = 0.0f, angle = 0.0f;
};

struct Segment {
  float x0 = 0.0f, y0 = 0.0f, x1 = 0.0f, y1 = 0.0f;  // x0 <= x1
  float angle = 0.0f;
  float strength = 0.0f;  // fraction of the width the supporting points cover
};

struct Edges {
  std::vector<float> grey;  // 0..1 per pixel of the reduced image
  std::vector<EdgePoint> points;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

std::optional<Level> find_level(const Image& image);

// The steps of find_level, in calling order.
Edges edges(const Image& image);
std::vector<Segment> lines(const std::vector<EdgePoint>& points, std::uint32_t width, std::uint32_t height,
                           std::size_t at_most);
// Consistency and contrast of the brightness step across the segment.
std::pair<float, float> boundary(const Edges& edges, const Segment& segment);
std::optional<Level> verticals(const Edges& edges);

}  // namespace brisolt::develop::level
