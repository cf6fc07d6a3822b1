// Which photos look alike: image fingerprints, duplicate groups and stacks of brackets and bursts.
// Pure functions without state; they never touch files, the catalog or the clock.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "imaging/image.h"
#include "model/ids.h"
#include "model/meta.h"
#include "model/values.h"

namespace brisolt::similar {

struct Fingerprint {
  std::uint64_t dhash = 0;  // difference hash of a 9 x 8 reduction; bit 63 is the top-left comparison
  float luma = 0.0f;        // mean brightness in linear light, 0..1
  float detail = 0.0f;      // standard deviation of the encoded grey values, 0..0.5

  friend bool operator==(const Fingerprint&, const Fingerprint&) = default;
};

// An 8-bit grey image, one byte per pixel, rows from the top.
struct GrayView {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::span<const std::uint8_t> pixels;
};

Fingerprint fingerprint(const imaging::Rgb8& image);
Fingerprint fingerprint(GrayView image);

// One photo as the grouping functions see it.
struct Candidate {
  std::optional<std::string> camera_model;
  model::AssetId id;
  std::uint64_t dhash = 0;
  float luma = 0.0f;
  float detail = 0.0f;
  model::CaptureTime capture_time;
  bool landscape = true;
  std::uint8_t rating = 0;
};

struct Params {
  std::int64_t gap_secs = 2;
  std::uint32_t max_distance = 18;
  float bracket_spread = 0.6f;
};

struct Group {
  std::vector<model::AssetId> members;  // at least two, in time order
  model::AssetId cover;
  model::StackKind kind = model::StackKind::burst;
};

std::uint32_t hamming(std::uint64_t a, std::uint64_t b);

// Whole seconds between two capture times, the fraction dropped; never negative.
std::int64_t whole_seconds_between(const model::CaptureTime& a, const model::CaptureTime& b);

// Groups of separate files that show the same picture. The Hamming limit is used as at most 4.
std::vector<std::vector<model::AssetId>> find_duplicates(std::span<const Candidate> candidates,
                                                         std::uint32_t hamming_limit, const Params& params);

// Runs of shots in quick succession, as exposure brackets or bursts, each with its cover.
std::vector<Group> find_stacks(std::span<const Candidate> candidates, const Params& params);

}  // namespace brisolt::similar
