// The AVX2 straighten kernel against the scalar one.
#include "develop/internal/straighten.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>

#include "develop/internal/pipeline.h"
#include "develop/test_images.h"

namespace brisolt::develop::internal {
namespace {

TEST(StraightenKernels, VectorAndScalarGiveIdenticalBytes) {
  if (!cpu_has_avx2()) GTEST_SKIP() << "no AVX2 on this processor";
  std::mt19937 rng(31);
  std::uniform_real_distribution<float> angle(-45.0f, 45.0f), frac(0.0f, 1.0f);
  for (int trial = 0; trial < 60; ++trial) {
    const std::uint32_t w = 1 + rng() % 150, h = 1 + rng() % 90;
    const Image im = testing::noise(w, h, static_cast<std::uint32_t>(trial));
    // Six of the 60 trials use a quarter turn, which the random range cannot produce.
    const float a = trial % 10 == 0 ? 90.0f : angle(rng);
    const geometry::Size full = geometry::straightened_size(w, h, a);
    // The corner stays in the first half of the frame, so the subtractions below cannot wrap and
    // at least one pixel remains.
    Rect r{static_cast<std::uint32_t>(frac(rng) * full.width * 0.5f),
           static_cast<std::uint32_t>(frac(rng) * full.height * 0.5f), 0, 0};
    // Takes 30 to 100 % of what is left of the frame. One remaining column times 0.3 would
    // truncate to 0, hence the minimum of 1.
    r.width = std::max(1u, static_cast<std::uint32_t>((full.width - r.left) * (0.3f + 0.7f * frac(rng))));
    r.height = std::max(1u, static_cast<std::uint32_t>((full.height - r.top) * (0.3f + 0.7f * frac(rng))));
    SCOPED_TRACE(::testing::Message() << w << "x" << h << " angle " << a);
    // The last argument selects the kernel. No tolerance is given, so both have to round alike.
    ASSERT_EQ(straighten_rect(im, a, full, r, true), straighten_rect(im, a, full, r, false));
    // Also the whole image, whose last pixel the vector kernel must not read past.
    const Rect all{0, 0, full.width, full.height};
    ASSERT_EQ(straighten_rect(im, a, full, all, true), straighten_rect(im, a, full, all, false));
  }
}

}  // namespace
}  // namespace brisolt::develop::internal
