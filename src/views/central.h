// The central panel's overlay: while the focused photo's original is missing from this machine, a
// small pill over the photo says where the original is and how its download goes.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "model/ids.h"
#include "runners/media.h"

namespace brisolt::desktop {
class App;
}

namespace brisolt::desktop::central {

// "12 MB" above 9,999,999 bytes, else "1.2 MB".
std::string megabytes(std::uint64_t bytes);

enum class Mark : std::uint8_t { Spinner, Ring };

struct Pill {
  std::string text;
  Mark mark = Mark::Spinner;
  std::optional<float> progress;  // received / total, may exceed 1
  friend bool operator==(const Pill&, const Pill&) = default;
};

// The original being fetched, as the media status tells it.
struct Fetch {
  model::AssetId asset;
  std::chrono::steady_clock::time_point started;
  std::uint64_t received = 0, total = 0;
  bool from_peer = false;
};

// What the pill says for the wanted photo; `media` is none without a running sync.
struct MediaView {
  std::optional<Fetch> fetch;
  std::string peer_name;
  std::optional<model::AssetId> only_elsewhere;
};
MediaView media_view(const media::MediaStatus& status);
Pill original_pill_state(const model::AssetId& wanted, const std::optional<MediaView>& media,
                         std::chrono::steady_clock::time_point now);

// Draws the pill over `App::image_rect` when an original is wanted, then clears `image_rect`.
void original_pill(App& app);

}  // namespace brisolt::desktop::central
