/*
 * Keeps track of the pointer shape asked for in a frame and rasterises the shapes that have to be
 * drawn. A request passes through set, which lends ImGui its pointing hand for the two extra
 * kinds, and wanted turns that back into the real kind. The drawing side builds each cursor from
 * capsules and triangles on a 32 × 32 grid and samples their signed distances.
 */
#include "toolkit/cursors.h"

#include <algorithm>
#include <cmath>

namespace brisolt::desktop::cursors {

namespace {

// Meaningful only while hand_frame equals ImGui's frame count; -1 matches no frame.
ImGuiMouseCursor hand = ImGuiMouseCursor_Arrow;
int hand_frame = -1;

struct P {
  float x = 0, y = 0;
};

// A capsule (segment a–b grown by r) or a convex polygon.
struct Shape {
  P a, b;
  float r = 0;
  std::vector<P> poly;
};

float segment_distance(P p, P a, P b) {
  const float dx = b.x - a.x, dy = b.y - a.y;
  const float len2 = dx * dx + dy * dy;
  // The clamp holds the nearest point between the ends. For the segment (8,16)–(24,16) and the
  // point (28,19), t is 1.25 before clamping and 1 after, which gives a distance of 5. A segment
  // of no length counts as its point a.
  const float t = len2 > 0 ? std::clamp(((p.x - a.x) * dx + (p.y - a.y) * dy) / len2, 0.0f, 1.0f) : 0.0f;
  return std::hypot(p.x - (a.x + t * dx), p.y - (a.y + t * dy));
}

// Signed distance, negative inside (the polygon's is exact inside and close enough outside).
float distance(const Shape& s, P p) {
  if (s.poly.empty()) return segment_distance(p, s.a, s.b) - s.r;
  P c;
  for (P q : s.poly) c.x += q.x, c.y += q.y;
  c.x /= static_cast<float>(s.poly.size()), c.y /= static_cast<float>(s.poly.size());
  float d = -INFINITY;
  for (std::size_t i = 0; i < s.poly.size(); ++i) {
    const P e0 = s.poly[i], e1 = s.poly[(i + 1) % s.poly.size()];
    float nx = e1.y - e0.y, ny = e0.x - e1.x;
    const float len = std::hypot(nx, ny);
    if (len == 0) continue;
    nx /= len, ny /= len;
    // Normals are turned away from the centroid, so the corners may come in either order;
    // mirroring a triangle in diagonal reverses its winding.
    if ((c.x - e0.x) * nx + (c.y - e0.y) * ny > 0) nx = -nx, ny = -ny;
    d = std::max(d, (p.x - e0.x) * nx + (p.y - e0.y) * ny);
  }
  return d;
}

// The shapes filled with `fill` and ringed 1.4 points wide with `ring`, 4 × 4 samples a pixel.
Image draw(const std::vector<Shape>& shapes, int hot_x, int hot_y, std::uint8_t fill, std::uint8_t ring) {
  constexpr int kSize = 32, kSamples = 4;
  Image img{kSize, kSize, hot_x, hot_y, std::vector<std::uint8_t>(kSize * kSize * 4)};
  for (int y = 0; y < kSize; ++y) {
    for (int x = 0; x < kSize; ++x) {
      float inside = 0, near = 0;
      for (int sy = 0; sy < kSamples; ++sy) {
        for (int sx = 0; sx < kSamples; ++sx) {
          const P p{static_cast<float>(x) + (static_cast<float>(sx) + 0.5f) / kSamples,
                    static_cast<float>(y) + (static_cast<float>(sy) + 0.5f) / kSamples};
          float d = INFINITY;
          // The smallest distance joins the shapes into one outline, so no ring shows where they
          // overlap.
          for (const Shape& s : shapes) d = std::min(d, distance(s, p));
          if (d <= 0) inside += 1;
          else if (d <= 1.4f) near += 1;
        }
      }
      inside /= kSamples * kSamples, near /= kSamples * kSamples;
      const float a = inside + near;
      std::uint8_t* px = &img.rgba[static_cast<std::size_t>(y * kSize + x) * 4];
      // Dividing by the coverage keeps the colour unpremultiplied. With 8 samples inside, 4 in the
      // ring, fill 0 and ring 255, the coverage is 0.75, the grey 85 and the alpha 191.
      const float v = a > 0 ? (inside * fill + near * ring) / a : 0;
      px[0] = px[1] = px[2] = static_cast<std::uint8_t>(std::lround(v));
      px[3] = static_cast<std::uint8_t>(std::lround(255 * std::min(a, 1.0f)));
    }
  }
  return img;
}

Shape capsule(P a, P b, float r) { return {a, b, r, {}}; }
Shape triangle(P a, P b, P c) { return {{}, {}, 0, {a, b, c}}; }

std::vector<Shape> diagonal(bool mirrored) {
  // Mirroring maps x to 32 - x, so (10,10) becomes (22,10) and the centre stays at 16, where the
  // hot spot is.
  auto m = [mirrored](float x, float y) { return P{mirrored ? 32 - x : x, y}; };
  return {capsule(m(10, 10), m(22, 22), 1.1f), triangle(m(5, 5), m(14, 5), m(5, 14)),
          triangle(m(27, 27), m(18, 27), m(27, 18))};
}

// The tips stop at 3 and 29, which leaves room for the ring inside the image.
std::vector<Shape> four_ways() {
  return {capsule({8, 16}, {24, 16}, 1.1f),    capsule({16, 8}, {16, 24}, 1.1f),
          triangle({3, 16}, {9, 11}, {9, 21}), triangle({29, 16}, {23, 11}, {23, 21}),
          triangle({16, 3}, {11, 9}, {21, 9}), triangle({16, 29}, {11, 23}, {21, 23})};
}

std::vector<Shape> hand_shape(bool closed) {
  std::vector<Shape> s;
  // The palm as a thick capsule, then the fingers (long when open, knuckles when closed) and thumb.
  s.push_back(capsule({14, closed ? 17.0f : 19.0f}, {19, closed ? 20.0f : 22.0f}, 6));
  const float top = closed ? 10.5f : 6.5f;
  // The finger at x 23 starts 2 lower than the rest. All run down to y 16, where they merge with
  // the palm.
  for (float x : {11.0f, 15.0f, 19.0f, 23.0f}) s.push_back(capsule({x, top + (x == 23 ? 2.0f : 0.0f)}, {x, 16}, 1.7f));
  s.push_back(closed ? capsule({8.5f, 17}, {7.5f, 15}, 1.7f) : capsule({8.5f, 20}, {5.5f, 15.5f}, 1.7f));
  return s;
}

}  // namespace

// The last call in a frame wins: an ordinary cursor also cancels a hand set earlier.
void set(ImGuiMouseCursor cursor) {
  if (cursor >= ImGuiMouseCursor_COUNT) {
    hand = cursor;
    hand_frame = ImGui::GetFrameCount();
    ImGui::SetMouseCursor(ImGuiMouseCursor_Hand);
  } else {
    hand_frame = -1;
    ImGui::SetMouseCursor(cursor);
  }
}

ImGuiMouseCursor wanted() {
  const ImGuiMouseCursor c = ImGui::GetMouseCursor();
  // Both tests matter: a widget may have changed ImGui's cursor since, and a hand from an earlier
  // frame must not return. Ask before the next NewFrame, which raises the frame count.
  if (c == ImGuiMouseCursor_Hand && hand_frame == ImGui::GetFrameCount()) return hand;
  return c;
}

std::optional<Image> image(ImGuiMouseCursor cursor) {
  switch (cursor) {
    case ImGuiMouseCursor_ResizeNWSE: return draw(diagonal(false), 16, 16, 0, 255);
    case ImGuiMouseCursor_ResizeNESW: return draw(diagonal(true), 16, 16, 0, 255);
    case ImGuiMouseCursor_ResizeAll: return draw(four_ways(), 16, 16, 0, 255);
    // The hands are white with a black ring, the arrows above black with a white one.
    case kGrab: return draw(hand_shape(false), 16, 16, 255, 0);
    case kGrabbing: return draw(hand_shape(true), 16, 16, 255, 0);
    default: return std::nullopt;
  }
}

}  // namespace brisolt::desktop::cursors
