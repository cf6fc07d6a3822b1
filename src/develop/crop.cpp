/*
 * Computes crop frames, held as left, top, right and bottom edges in the same units as the image
 * size. `drag` cleans its numbers, hands the start frame to the free or the ratio-locked variant,
 * and passes the result through `inside`. Offsets apply to the given start frame and nothing is
 * remembered between calls. `fit_aspect` builds a frame of a new ratio, and `to_crop` turns a
 * frame into fractions of the image.
 */
#include "develop/crop.h"

#include <algorithm>
#include <cmath>

#include "develop/internal/numeric.h"

namespace brisolt::develop::crop {
namespace {

using internal::clampf;

float finite_or(float v, float fallback) { return std::isfinite(v) ? v : fallback; }

// Whatever happened above, the frame ends inside the image with its corners in order.
Frame inside(Frame f, float w, float h) {
  // Non-finite values are replaced before clamping, and each far edge is clamped against the near
  // edge just fixed, so this order matters.
  f.x0 = clampf(finite_or(f.x0, 0.0f), 0.0f, w);
  f.x1 = clampf(finite_or(f.x1, w), f.x0, w);
  f.y0 = clampf(finite_or(f.y0, 0.0f), 0.0f, h);
  f.y1 = clampf(finite_or(f.y1, h), f.y0, h);
  return f;
}

Frame drag_free(Frame f, Handle handle, float dx, float dy, float w, float h, float m) {
  const Frame s = f;
  bool left = false, right = false, top = false, bottom = false;
  switch (handle) {
    case Handle::Move: {
      // The offset is clamped rather than the edges, so the frame keeps its size at the border.
      // With edges 100 and 300 in a width of 400, a `dx` of 150 becomes 100.
      const float mx = clampf(dx, -s.x0, w - s.x1);
      const float my = clampf(dy, -s.y0, h - s.y1);
      return {s.x0 + mx, s.y0 + my, s.x1 + mx, s.y1 + my};
    }
    case Handle::Top: top = true; break;
    case Handle::Bottom: bottom = true; break;
    case Handle::Right: right = true; break;
    case Handle::Left: left = true; break;
    case Handle::TopRight: top = right = true; break;
    case Handle::TopLeft: top = left = true; break;
    case Handle::BottomRight: bottom = right = true; break;
    case Handle::BottomLeft: bottom = left = true; break;
  }
  // A dragged side stops `m` short of the opposite one, so the frame can't turn inside out.
  if (left) f.x0 = clampf(s.x0 + dx, 0.0f, s.x1 - m);
  if (right) f.x1 = clampf(s.x1 + dx, s.x0 + m, w);
  if (top) f.y0 = clampf(s.y0 + dy, 0.0f, s.y1 - m);
  if (bottom) f.y1 = clampf(s.y1 + dy, s.y0 + m, h);
  return f;
}

Frame drag_locked(const Frame& s, Handle handle, float q, float dx, float dy, float w, float h, float m) {
  // The smallest width at which both sides reach `m`. With `m` 20, a ratio of 1.5 gives 30 by 20,
  // and 0.5 gives 20 by 40.
  const float mw = std::max(m, q * m);
  Frame f = s;
  // An edge: the dragged side sets one dimension, the other is centred on the old centre line.
  auto width_set = [&](float nw, bool keep_left) {
    const float nh = nw / q;
    if (keep_left) {
      f.x1 = s.x0 + nw;
    } else {
      f.x0 = s.x1 - nw;
    }
    f.y0 = clampf((s.y0 + s.y1) / 2.0f - nh / 2.0f, 0.0f, h - nh);
    f.y1 = f.y0 + nh;
  };
  auto height_set = [&](float nh, bool keep_top) {
    const float nw = q * nh;
    if (keep_top) {
      f.y1 = s.y0 + nh;
    } else {
      f.y0 = s.y1 - nh;
    }
    f.x0 = clampf((s.x0 + s.x1) / 2.0f - nw / 2.0f, 0.0f, w - nw);
    f.x1 = f.x0 + nw;
  };
  // A corner: the opposite corner (fx, fy) stays; the frame grows toward (sx, sy) = (+-1, +-1).
  auto corner = [&](float dragged_w, float dragged_h, float room_x, float room_y, float fx, float fy, float sx,
                    float sy) {
    // The direction dragged further decides, with height converted to width: at ratio 1.5 a drag
    // to 300 by 240 gives max(300, 360), so 360 by 240. The minimum yields to `cap` when there is
    // little room, and also catches negative sizes from dragging past the fixed corner.
    const float candidate = std::max(dragged_w, q * dragged_h);
    const float cap = std::min(room_x, q * room_y);
    const float nw = std::max(std::min(candidate, cap), std::min(mw, cap));
    const float nh = nw / q;
    const float ox = fx + sx * nw, oy = fy + sy * nh;
    // The moving corner may lie on either side of the fixed one, so min and max restore the edge
    // order.
    f = {std::min(fx, ox), std::min(fy, oy), std::max(fx, ox), std::max(fy, oy)};
  };
  switch (handle) {
    case Handle::Move: return drag_free(s, handle, dx, dy, w, h, m);
    case Handle::Right:
      // The width is limited by the drag, the room to the right and the width whose height fills
      // the image. From x0 = 100, a requested 600 in a 640 by 300 image at ratio 1.5 gives
      // min(600, 540, 450) = 450.
      width_set(std::max(std::min({s.x1 + dx - s.x0, w - s.x0, q * h}), std::min(mw, w - s.x0)), true);
      break;
    case Handle::Left:
      width_set(std::max(std::min({s.x1 - (s.x0 + dx), s.x1, q * h}), std::min(mw, s.x1)), false);
      break;
    case Handle::Bottom:
      height_set(std::max(std::min({s.y1 + dy - s.y0, h - s.y0, w / q}), std::min(mw / q, h - s.y0)), true);
      break;
    case Handle::Top:
      height_set(std::max(std::min({s.y1 - (s.y0 + dy), s.y1, w / q}), std::min(mw / q, s.y1)), false);
      break;
    case Handle::BottomRight:
      corner(s.x1 + dx - s.x0, s.y1 + dy - s.y0, w - s.x0, h - s.y0, s.x0, s.y0, 1.0f, 1.0f);
      break;
    case Handle::TopLeft: corner(s.x1 - (s.x0 + dx), s.y1 - (s.y0 + dy), s.x1, s.y1, s.x1, s.y1, -1.0f, -1.0f); break;
    case Handle::TopRight: corner(s.x1 + dx - s.x0, s.y1 - (s.y0 + dy), w - s.x0, s.y1, s.x0, s.y1, 1.0f, -1.0f); break;
    case Handle::BottomLeft:
      corner(s.x1 - (s.x0 + dx), s.y1 + dy - s.y0, s.x1, h - s.y0, s.x1, s.y0, -1.0f, 1.0f);
      break;
  }
  return f;
}

}  // namespace

model::Crop Frame::to_crop(float width, float height) const {
  // Width and height must be the ones the frame was computed for, or the fractions describe
  // another area.
  return model::Crop{x0 / width, y0 / height, (x1 - x0) / width, (y1 - y0) / height}.clamped();
}

std::ostream& operator<<(std::ostream& os, const Frame& f) {
  return os << "Frame{" << f.x0 << ", " << f.y0 << ", " << f.x1 << ", " << f.y1 << "}";
}

Frame fit_aspect(const Frame& frame, float width, float height, float ratio) {
  // Written as a negated test so that NaN is rejected too.
  if (!(ratio > 0.0f) || !std::isfinite(ratio)) return frame;
  const float q = ratio;
  float sw = 0.0f, sh = 0.0f;
  // Takes the largest frame of this ratio that fits; only the centre of the old frame matters, not
  // its size. At ratio 1, a 400 by 300 image gives 300 by 300.
  if (width / height > q) {
    sw = q * height;
    sh = height;
  } else {
    sw = width;
    sh = width / q;
  }
  // Rounding in the ratio arithmetic could exceed the image slightly, which would make the
  // position limits below negative.
  sw = std::min(sw, width);
  sh = std::min(sh, height);
  const float ox = std::min(std::max((frame.x0 + frame.x1) / 2.0f - sw / 2.0f, 0.0f), width - sw);
  const float oy = std::min(std::max((frame.y0 + frame.y1) / 2.0f - sh / 2.0f, 0.0f), height - sh);
  return {ox, oy, ox + sw, oy + sh};
}

Frame drag(const Frame& start, Handle handle, std::optional<float> aspect, float dx, float dy, float width,
           float height, float min_side) {
  // An unusable size becomes zero and an unusable offset means no movement, so the limits built
  // from them stay finite.
  const float w = std::isfinite(width) ? std::max(width, 0.0f) : 0.0f;
  const float h = std::isfinite(height) ? std::max(height, 0.0f) : 0.0f;
  dx = finite_or(dx, 0.0f);
  dy = finite_or(dy, 0.0f);
  const float m = std::isfinite(min_side) ? std::max(min_side, 0.0f) : 0.0f;
  Frame f;
  // A missing, non-positive or non-finite ratio falls back to free dragging, because the locked
  // variant divides by it.
  if (aspect && *aspect > 0.0f && std::isfinite(*aspect)) {
    f = drag_locked(start, handle, *aspect, dx, dy, w, h, m);
  } else {
    f = drag_free(start, handle, dx, dy, w, h, m);
  }
  return inside(f, w, h);
}

}  // namespace brisolt::develop::crop
