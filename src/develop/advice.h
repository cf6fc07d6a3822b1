// Develop advice: problems the image still shows with the current settings, each with one
// sentence and complete settings that fix it, strongest first.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "develop/develop.h"

namespace brisolt::develop::advice {

enum class AdviceKind : std::uint8_t {
  Backlit = 0,
  BrightSky = 1,
  DarkShadows = 2,
  Flat = 3,
  ColourCast = 4,
  Underexposed = 5,
};

struct Advice {
  std::string title;
  std::string text;
  Develop settings;
  float score = 0.0f;
  AdviceKind kind = AdviceKind::Flat;
};

// The measurements of the working image (at most 400 pixels on its longer side).
struct Stats {
  std::vector<float> colours;  // r, g, b per pixel: byte / 255, still sRGB-encoded
  std::vector<float> lumas;    // (0.2126 r + 0.7152 g) + 0.0722 b per pixel
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

Stats stats(const Image& image);

// `image` is the photo rendered with `current`. Never fails; no pixels give no advice.
std::vector<Advice> advise(const Image& image, const Develop& current);

}  // namespace brisolt::develop::advice
