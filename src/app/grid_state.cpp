/*
 * Turns a frame time into a clamped fraction and eases it; halfway, 0.5, comes out as 0.875.
 */
#include "app/grid_state.h"

#include <algorithm>

namespace brisolt::desktop::grid {

float progress(double now, double start, double duration) {
  return static_cast<float>(std::clamp((now - start) / duration, 0.0, 1.0));
}

float ease_out(float t) {
  const float u = 1 - t;
  return 1 - u * u * u;
}

}  // namespace brisolt::desktop::grid
