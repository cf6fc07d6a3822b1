// What the Sync window's Overview tab says, made from one snapshot of the sync and media status:
// the Photos, Previews and Originals rows, the nearby computers' lines and the keep-mode hint.
// Plain texts and numbers, so that the drawing code only places them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/clock.h"
#include "peers/nearby.h"
#include "runners/media.h"
#include "runners/sync_runner.h"

namespace brisolt::desktop {

// One frame's copy of what the tab shows.
struct OverviewData {
  std::optional<sync::Status> status;  // none without a sync runner
  std::string email;
  media::MediaStatus media;
};

// The dot beside a row's value.
enum class Dot : std::uint8_t { None, Accent, Good, Quiet, Bad };

struct RowText {
  std::string value;
  Dot dot = Dot::None;
  std::optional<float> fraction;  // a progress bar
  std::string detail;
  std::optional<std::string> error;
  friend bool operator==(const RowText&, const RowText&) = default;
};

struct OverviewText {
  RowText photos, previews, originals;
  std::string originals_tip;
  std::vector<std::string> macs;  // one line per nearby computer, when the peers run
  bool keep_control = false;      // the account has a backup
  friend bool operator==(const OverviewText&, const OverviewText&) = default;
};

// Below 1,000,000,000 bytes whole megabytes rounded ("850 MB"), else gigabytes with one decimal.
std::string overview_size(std::uint64_t bytes);
// As overview_size, but a transfer under a megabyte still reads "1 MB".
std::string nearby_size(std::uint64_t bytes);
// "1 original", "1,234 originals".
std::string nearby_traffic(std::uint64_t count);
// "Studio is reachable · 12 originals from it (340 MB) since Brisolt started".
std::string nearby_line(const peers::NearbyMac& mac);
inline constexpr const char* kUnreachableTip =
    "Asleep, offline, or behind a network that blocks direct connections (mobile networks, some offices). Tailscale "
    "on both computers, or Backup, brings originals over anyway.";

// The sentence for a media error text, or none for one that is not worth showing.
std::optional<std::string> friendly_media_error(std::string_view error);

// "Synced just now", "Synced 3 min ago", "Synced 2 h ago", or "Synced" without a time.
std::string synced_text(const std::optional<base::WallTime>& last, base::WallTime now);

OverviewText overview_text(const OverviewData& d, base::WallTime now);

// The keep-mode control's hint for the choice (1 Optimize, 0 Keep all).
std::string keep_hint(std::uint8_t keep_mode);

}  // namespace brisolt::desktop
