// The exposure merge driver: order the frames by brightness, align them to the middle one, refuse
// brackets that do not line up, cut all frames to their common rectangle and fuse them.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string_view>
#include <variant>
#include <vector>

#include "merge/fuse.h"
#include "merge/image.h"

namespace brisolt::merge {

// How well one frame lines up with the reference.
struct Fit {
  std::int32_t dx = 0;
  std::int32_t dy = 0;
  float angle = 0.0f;
  float mismatch = 0.0f;
  float distinctness = 0.0f;

  static Fit of(GrayView reference, GrayView frame);
  // The frame lines up when its offset is clearly better than its surroundings and within 3 percent
  // of the reference's longer side.
  static bool lines_up(const Fit& fit, std::uint32_t reference_width, std::uint32_t reference_height);
};

struct Crop {
  std::uint32_t x = 0;
  std::uint32_t y = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  friend bool operator==(const Crop&, const Crop&) = default;
};

struct Merged {
  RgbF32 image;
  std::vector<Placement> placements;  // one per input frame, in input order
  std::size_t reference = 0;          // input index of the reference frame
  Crop crop;                          // the common rectangle in reference coordinates
};

// Why a merge was refused.
struct Refused {
  struct TooFewFrames {};
  struct SizesDiffer {};
  struct DoesNotLineUp {
    std::size_t frame = 0;  // input index of the first frame that failed
    std::int32_t dx = 0;
    std::int32_t dy = 0;
    float distinctness = 0.0f;
  };
  std::variant<TooFewFrames, SizesDiffer, DoesNotLineUp> reason;

  // The display text; never includes the payload.
  std::string_view text() const;
};

[[nodiscard]] std::expected<Merged, Refused> merge(std::span<const RgbView> frames);

// Brightness key: the mean of every seventh byte of the interleaved samples.
float mean(RgbView frame);

// A frame placed into the crop: the input's own view when nothing changes, else an owned copy.
class Placed {
 public:
  explicit Placed(RgbView borrowed) : view_(borrowed) {}
  explicit Placed(RgbImage owned) : owned_(std::move(owned)), view_(merge::view(*owned_)) {}
  Placed(const Placed&) = delete;
  Placed& operator=(const Placed&) = delete;
  Placed(Placed&& o) noexcept : owned_(std::move(o.owned_)), view_(owned_ ? merge::view(*owned_) : o.view_) {}
  Placed& operator=(Placed&&) = delete;

  RgbView view() const { return view_; }
  bool borrowed() const { return !owned_.has_value(); }

 private:
  std::optional<RgbImage> owned_;
  RgbView view_;
};

Placed place(RgbView frame, Placement placement, Crop crop);

// The weights the driver fuses with.
inline constexpr FuseWeights kMergeWeights{1.0f, 1.0f, 1.0f, 0.2f, 0.01f, 0.05f};

}  // namespace brisolt::merge
