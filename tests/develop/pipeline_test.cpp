// The AVX2 kernel against the scalar libm kernel on the same random images and settings.
#include "develop/internal/pipeline.h"

#include <gtest/gtest.h>

#include <memory>
#include <random>

#include "develop/test_images.h"

namespace brisolt::develop::internal {
namespace {

struct Outcome {
  std::size_t bytes = 0, equal = 0, worst = 0;
};

Outcome compare(const model::Develop& d, const std::vector<std::uint8_t>& in) {
  auto p = std::make_unique<Pipeline>();
  make_pipeline(d.clamped(), *p);
  const std::size_t n = in.size() / 3;
  std::vector<std::uint8_t> scalar(in.size()), vector(in.size());
  run_scalar(*p, in.data(), scalar.data(), n);
  run_avx2(*p, in.data(), vector.data(), n);
  Outcome o;
  o.bytes = in.size();
  for (std::size_t i = 0; i < in.size(); ++i) {
    const std::size_t diff = static_cast<std::size_t>(std::abs(int(scalar[i]) - int(vector[i])));
    o.equal += diff == 0;
    o.worst = std::max(o.worst, diff);
  }
  return o;
}

TEST(PipelineKernels, VectorStaysWithinOneByteOfScalarOnRandomImagesAndSettings) {
  if (!cpu_has_avx2()) GTEST_SKIP() << "no AVX2 on this processor";
  std::mt19937 rng(2024);
  std::uniform_real_distribution<float> slider(-100.0f, 100.0f), ev(-5.0f, 5.0f), unit(0.0f, 1.0f);
  std::size_t bytes = 0, equal = 0;
  for (int trial = 0; trial < 300; ++trial) {
    model::Develop d;
    // Each field is neutral, extreme or random, so every branch and flag combination is met.
    auto pick = [&](float lo, float hi, auto random) {
      const float u = unit(rng);
      return u < 0.25f ? 0.0f : (u < 0.35f ? lo : (u < 0.45f ? hi : random()));
    };
    d.exposure = pick(-5.0f, 5.0f, [&] { return ev(rng); });
    for (float* f : {&d.contrast, &d.highlights, &d.shadows, &d.whites, &d.blacks, &d.temperature, &d.tint, &d.vibrance,
                     &d.saturation}) {
      *f = pick(-100.0f, 100.0f, [&] { return slider(rng); });
    }
    // Sizes that are not multiples of eight exercise the padded tail.
    const std::uint32_t w = 1 + rng() % 97, h = 1 + rng() % 13;
    Image im = testing::noise(w, h, static_cast<std::uint32_t>(trial));
    // Some greys and extremes in every image.
    for (std::size_t i = 0; i + 3 <= im.pixels.size(); i += 3 * 7) {
      const std::uint8_t v = static_cast<std::uint8_t>(rng() % 3 == 0 ? 0 : (rng() % 2 ? 255 : rng() & 0xff));
      im.pixels[i] = im.pixels[i + 1] = im.pixels[i + 2] = v;
    }
    SCOPED_TRACE(::testing::Message() << "trial " << trial << " " << ::testing::PrintToString(d));
    const Outcome o = compare(d, im.pixels);
    ASSERT_LE(o.worst, 1u);
    bytes += o.bytes;
    equal += o.equal;
  }
  // Off by one only where a value sits on a rounding boundary.
  EXPECT_GE(static_cast<double>(equal) / static_cast<double>(bytes), 0.999);
}

TEST(PipelineKernels, EveryByteValueThroughEveryStage) {
  if (!cpu_has_avx2()) GTEST_SKIP() << "no AVX2 on this processor";
  // All 2^24 colours would be slow under the sanitizers; every grey and a dense colour lattice will do.
  std::vector<std::uint8_t> in;
  for (int v = 0; v < 256; ++v) in.insert(in.end(), {std::uint8_t(v), std::uint8_t(v), std::uint8_t(v)});
  for (int r = 0; r < 256; r += 5)
    for (int g = 0; g < 256; g += 5)
      for (int b = 0; b < 256; b += 5) in.insert(in.end(), {std::uint8_t(r), std::uint8_t(g), std::uint8_t(b)});
  const model::Develop settings[] = {
      [] {
        model::Develop d;
        d.exposure = 5.0f;
        d.contrast = 100.0f;
        d.saturation = 100.0f;
        return d;
      }(),
      [] {
        model::Develop d;
        d.exposure = -5.0f;
        d.blacks = 100.0f;
        d.vibrance = 100.0f;
        return d;
      }(),
      [] {
        model::Develop d;
        d.contrast = -100.0f;
        d.highlights = 100.0f;
        d.shadows = -100.0f;
        d.whites = 100.0f;
        return d;
      }(),
      [] {
        model::Develop d;
        d.highlights = -100.0f;
        d.shadows = 100.0f;
        d.whites = -100.0f;
        d.blacks = -100.0f;
        d.temperature = 100.0f;
        d.tint = -100.0f;
        return d;
      }(),
      [] {
        model::Develop d;
        d.saturation = -100.0f;
        d.vibrance = -100.0f;
        d.temperature = -100.0f;
        d.tint = 100.0f;
        return d;
      }(),
  };
  for (const auto& d : settings) {
    SCOPED_TRACE(::testing::PrintToString(d));
    EXPECT_LE(compare(d, in).worst, 1u);
  }
}

}  // namespace
}  // namespace brisolt::develop::internal
